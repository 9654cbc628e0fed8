// The backend-information record and the framework's entries: the host stand-in finds the
// 280-byte record in libtevra.so and reads the plug-in's identity through it; log handles;
// every backend entry refuses a null backend without touching its other arguments; the
// backend's virtual operations sit in the host's table order.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackendTesting.hpp"
#include "SorvikHost.hpp"
#include "plugin_side/sorvik/plugin_api_sorvik.hpp"
#include "plugin_side/sorvik/sorvik_log_ops.hpp"
#include "plugin_side/sorvik/sorvik_meta_ops.hpp"
#include "support/Paths.hpp"

// Declared by its unmangled C name so that the PluginRecord test of offsets can take the record's
// address directly. The PluginHost tests reach the record through the library file instead.
extern "C" const tanzo::plugin_framework::sorvik::SorvikBackendInfo zad248_backend_backendinfo_v2;

namespace tevra::test::plugin {
namespace {
namespace record_test {

namespace fw = tanzo::plugin_framework;
namespace fws = tanzo::plugin_framework::sorvik;

std::string libraryPath() { return std::string(outputDir()) + "/libtevra.so"; }

// gtest builds a new fixture for each test, so each one starts with its own sorvik_host::Library
// and looks the record up again.
class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use m_record
    // without a null check. The loader's error text is printed as the reason.
    ASSERT_NE(m_library.record(), nullptr) << m_library.error();
    m_record = m_library.record();
  }
  // Must live as long as m_record, which points at what this object found.
  sorvik_host::Library m_library{libraryPath()};
  const sorvik_host::Record* m_record = nullptr;
};

TEST_F(PluginHost, IsA280ByteSymbolWithTheVersionWord) {
  Dl_info info{};
  void* entry = nullptr;
  // With RTLD_DL_SYMENT, dladdr1 also hands back the ELF symbol table entry. That entry carries
  // the size and type recorded in the library itself, which a sizeof on the host's own struct
  // could not show.
  ASSERT_NE(dladdr1(m_record, &info, &entry, RTLD_DL_SYMENT), 0);
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  ASSERT_NE(symbol, nullptr);
  EXPECT_STREQ(info.dli_sname, "zad248_backend_backendinfo_v2");
  EXPECT_EQ(symbol->st_size, 280u);
  EXPECT_EQ(ELF64_ST_TYPE(symbol->st_info), STT_OBJECT);
  uint64_t version = 0;
  // Copies the first eight bytes raw, so the check rests on the record's layout and not on a field
  // name in the host's struct.
  std::memcpy(&version, m_record, sizeof version);
  EXPECT_EQ(version, 0x10000u);
}

TEST_F(PluginHost, IdentityTextsFillTheBuffer) {
  BackendLog log;
  const struct {
    int32_t (*get)(char*, uint32_t);
    std::string text;
  } cases[] = {
      {m_record->plugin_get_name, "sorvik_zad248"},
      {m_record->plugin_get_version, "V2.4.2.3"},
      {m_record->plugin_get_need_core_version, "Morvek_Sorvik_V2.0.0_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> exact(c.text.size() + 1, 'x');
    ASSERT_EQ(c.get(exact.data(), static_cast<uint32_t>(exact.size())), 0);
    EXPECT_EQ(std::string(exact.data(), exact.size()), c.text + '\0');
    // A larger buffer is zero-filled to its end.
    std::vector<char> large(c.text.size() + 9, 'x');
    ASSERT_EQ(c.get(large.data(), static_cast<uint32_t>(large.size())), 0);
    EXPECT_EQ(std::string(large.data(), large.size()), c.text + std::string(9, '\0'));
    // One byte short: refused, the buffer untouched.
    std::vector<char> small(c.text.size(), 'x');
    EXPECT_EQ(c.get(small.data(), static_cast<uint32_t>(small.size())), -1);
    EXPECT_EQ(std::string(small.data(), small.size()), std::string(c.text.size(), 'x'));
    // Zero size and null buffer share one refusal, which differs from the one for a buffer that is
    // merely too short.
    EXPECT_EQ(c.get(large.data(), 0), -1);
    EXPECT_EQ(c.get(nullptr, 16), -1);
  }
  const std::vector<std::string> all = log.all();
  // Three texts with one short buffer each give 3 messages; three texts with a zero size and a
  // null buffer each give 6. The first message has no closing newline, the second has one.
  EXPECT_EQ(std::count(all.begin(), all.end(), "[] set_string_to_buf(): invalid buf_max_size"), 3);
  EXPECT_EQ(std::count(all.begin(), all.end(), "[] set_string_to_buf(): buf is null or buf_max_size is 0\n"), 6);

  // Forty lowercase hex digits and the terminator.
  char id[41];
  ASSERT_EQ(m_record->plugin_get_build_id(id, sizeof id), 0);
  EXPECT_EQ(std::strlen(id), 40u);
  for (char c : std::string(id)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

// plugin_create succeeds without writing through its argument, so the marker 0x1234 survives.
// plugin_free only has to clear the slot: the marker is no heap address, and passing it to a
// deallocator would crash here.
TEST_F(PluginHost, PluginPointerIsNeitherAllocatedNorKept) {
  BackendLog log;
  uint64_t plugin = 0x1234;
  EXPECT_EQ(m_record->plugin_create(&plugin), 0);
  EXPECT_EQ(plugin, 0x1234u);
  EXPECT_EQ(m_record->plugin_free(reinterpret_cast<void**>(&plugin)), 0);
  EXPECT_EQ(plugin, 0u);
  EXPECT_EQ(m_record->plugin_create(nullptr), -1);
  EXPECT_EQ(m_record->plugin_free(nullptr), -1);
  const std::vector<std::string> all = log.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "[] plugin can't be nullptr\n"), 2);
}

// Does nothing; the test needs only its address, to compare with the callback stored in the
// handle.
void hostLog(int32_t, const char*) {}

TEST_F(PluginHost, LogHandlesAreMarkedAndChecked) {
  BackendLog log;
  void* untouched = reinterpret_cast<void*>(0x77);
  // Both the callback and the output pointer are null here, and the first expected message names
  // the logger: the output pointer is checked before the callback.
  EXPECT_EQ(m_record->plugin_log_create(nullptr, 1, nullptr), -1);
  EXPECT_EQ(m_record->plugin_log_create(nullptr, 1, &untouched), -1);
  // A refused creation must not write to the caller's pointer, not even a null.
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x77));

  void* handle = nullptr;
  ASSERT_EQ(m_record->plugin_log_create(hostLog, 3, &handle), 0);
  ASSERT_NE(handle, nullptr);
  fws::LogHandle fields{};
  // Copies the fields out of the opaque handle, so the stored layout is compared with LogHandle as
  // the plug-in side declares it.
  std::memcpy(&fields, handle, sizeof fields);
  EXPECT_EQ(fields.magic, 0x4C4F4748u);
  EXPECT_EQ(fields.callback, &hostLog);
  EXPECT_EQ(fields.level, 3);
  EXPECT_EQ(fields.enabled, 1);
  EXPECT_EQ(m_record->plugin_log_set_log_level(handle, 5), 0);
  EXPECT_EQ(static_cast<fws::LogHandle*>(handle)->level, 5);

  // Zeroed stack memory without the magic word. Both calls must notice that before they change or
  // release anything, and the refused free must leave the caller's pointer as it was.
  uint64_t block[3] = {0, 0, 0};
  EXPECT_EQ(m_record->plugin_log_set_log_level(block, 1), -1);
  void* unmarked = block;
  EXPECT_EQ(m_record->plugin_log_free(&unmarked), -1);
  EXPECT_EQ(unmarked, static_cast<void*>(block));
  EXPECT_EQ(m_record->plugin_log_set_log_level(nullptr, 1), -1);

  EXPECT_EQ(m_record->plugin_log_free(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  // The first free nulled the handle, so a second one meets a null pointer and is refused instead
  // of releasing the same memory twice.
  EXPECT_EQ(m_record->plugin_log_free(&handle), -1);
  EXPECT_EQ(m_record->plugin_log_free(nullptr), -1);

  // One message for each refused call, in call order: create without output, create without
  // callback, level and free on the unmarked block, level on null, free of the nulled handle, free
  // of null.
  const std::vector<std::string> expected = {
      "[] logger can't be nullptr\n", "[] callback can't be nullptr\n", "[] invalid log handle\n",
      "[] invalid log handle\n",      "[] logger can't be nullptr\n",   "[] logger can't be nullptr\n",
      "[] logger can't be nullptr\n",
  };
  EXPECT_EQ(log.all(), expected);
}

TEST_F(PluginHost, EveryBackendEntryRefusesANullBackend) {
  BackendLog log;
  const sorvik_host::Record& r = *m_record;
  std::string text = "kept";
  std::vector<int32_t> tokens{7};
  std::vector<int32_t> next{9};
  char buffer[4] = {'k', 'e', 'p', 't'};
  // Markers such as 0x1 and 0x2 are not readable addresses: an entry that followed one would
  // crash, and one that overwrote it would fail the comparisons at the end.
  const void* lut = reinterpret_cast<const void*>(0x1);
  uint64_t lutSize = 5;
  sorvik_host::EmbeddingBuffer out{nullptr, reinterpret_cast<void*>(0x2), 3};
  sorvik_host::ExtractorPerf extractorPerf{1, 2, 3, 4};
  sorvik_host::GeneratorPerf generatorPerf{1, 2, 3, 4, 5, 6, 7};
  uint8_t state = 9;
  std::vector<sorvik_host::Event> events;
  const int32_t results[] = {
      r.backend_create(nullptr, nullptr),
      r.backend_destroy(nullptr),
      r.backend_init(nullptr),
      r.backend_unload(nullptr),
      r.backend_get_config(nullptr, "context", "", buffer, sizeof buffer),
      r.backend_set_config(nullptr, "context", "enable_profiler", "true"),
      r.backend_signal(nullptr, "generator_abort"),
      r.backend_get_embedding_lut(nullptr, &lut, &lutSize),
      r.backend_create_encoder(nullptr),
      r.backend_encode(nullptr, text, tokens),
      r.backend_decode(nullptr, tokens, text),
      r.backend_free_encoder(nullptr),
      r.backend_create_extractor(nullptr),
      r.backend_extract(nullptr, "text", tokens, out),
      r.backend_get_extractor_perf(nullptr, extractorPerf),
      r.backend_free_extractor(nullptr),
      r.backend_create_generator(nullptr),
      r.backend_run_generator(nullptr, "text", nullptr, 0, sorvik_host::collectEvent, &events),
      r.backend_process_prompt(nullptr, "text", tokens, nullptr, 0, next),
      r.backend_decode_step(nullptr, tokens, next),
      r.backend_get_generator_perf(nullptr, generatorPerf),
      r.backend_get_generator_state(nullptr, &state),
      r.backend_get_n_past(nullptr),
      r.backend_free_generator(nullptr),
  };
  // The index printed on failure is the call's place in the list above, counted from 0 for
  // backend_create.
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], -1) << i;
  // The end-of-sequence query answers 1 for a null backend, not -1, so it is kept out of the
  // results array.
  EXPECT_EQ(r.backend_is_eos(nullptr, 3), 1);
  const std::vector<std::string> all = log.all();
  // The extra message is the one from backend_is_eos: 24 results and 1 make 25.
  EXPECT_EQ(all, std::vector<std::string>(std::size(results) + 1, "[] backend can't be nullptr\n"));

  EXPECT_EQ(text, "kept");
  EXPECT_EQ(tokens, std::vector<int32_t>{7});
  EXPECT_EQ(next, std::vector<int32_t>{9});
  EXPECT_EQ(std::string(buffer, 4), "kept");
  EXPECT_EQ(lut, reinterpret_cast<const void*>(0x1));
  EXPECT_EQ(lutSize, 5u);
  EXPECT_EQ(out.data, reinterpret_cast<void*>(0x2));
  EXPECT_EQ(out.capacity, 3u);
  // The second of the values 1 to 4 set above; one field stands for the whole struct here and in
  // the next check.
  EXPECT_EQ(extractorPerf.tokens, 2u);
  EXPECT_EQ(generatorPerf.generated_tokens, 5u);
  EXPECT_EQ(state, 9);
  EXPECT_TRUE(events.empty());
}

TEST_F(PluginHost, DestroyLeavesTheHostPointerNull) {
  BackendLog log;
  sorvik_host::CreateInfo info;
  sorvik_host::Backend backend = nullptr;
  ASSERT_EQ(m_record->backend_create(&backend, &info), 0);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(m_record->backend_destroy(&backend), 0);
  EXPECT_EQ(backend, nullptr);
  EXPECT_EQ(m_record->backend_destroy(&backend), -1);
  // The only line logged is the refusal of the second destroy, so a normal create and destroy are
  // silent.
  EXPECT_EQ(log.all(), std::vector<std::string>{"[] backend can't be nullptr\n"});
}

TEST(PluginRecord, EntriesSitAtTheirOffsets) {
  using Backend = SorvikBackendZad248;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&zad248_backend_backendinfo_v2);
  // Reads the pointer stored at a byte offset. Copying the bytes avoids going through a struct
  // type, whose own layout could hide a shift.
  const auto at = [bytes](size_t offset) {
    void* p = nullptr;
    std::memcpy(&p, bytes + offset, sizeof p);
    return p;
  };
  EXPECT_EQ(at(216), reinterpret_cast<void*>(&fws::plugin_backend_run_generator<Backend>));
  // The last entry: 272 plus 8 bytes of pointer ends the record at 280. The first entry sits at 8,
  // right behind the version word.
  EXPECT_EQ(at(272), reinterpret_cast<void*>(&fws::plugin_backend_free_generator<Backend>));
  EXPECT_EQ(at(80), reinterpret_cast<void*>(&fws::plugin_backend_create<Backend>));
  EXPECT_EQ(at(8), reinterpret_cast<void*>(&fw::plugin_create));
}

// The Itanium ABI's pointer to a virtual member holds 1 + its byte offset in the table.
template <class Member>
uint64_t slot(Member member) {
  // A member function pointer is two words in this ABI, the function part and an adjustment to the
  // object pointer; only the first is used.
  uint64_t raw[2];
  static_assert(sizeof member == sizeof raw);
  std::memcpy(raw, &member, sizeof raw);
  // For run_generator the first word is 137: (137 - 1) / 8 = 17. A member that is not virtual
  // would hold a code address there and give a number far from the expected slot.
  return (raw[0] - 1) / 8;
}

// The host calls by position, so a virtual function inserted ahead of one of these would shift the
// later slots and send calls to the wrong operation.
TEST(PluginRecord, VirtualOperationsTakeTheHostsSlots) {
  using B = SorvikBackendZad248;
  EXPECT_EQ(slot(&B::create_encoder), 0u);
  EXPECT_EQ(slot(&B::free_encoder), 3u);
  EXPECT_EQ(slot(&B::init), 6u);
  EXPECT_EQ(slot(&B::get_config), 7u);
  EXPECT_EQ(slot(&B::unload), 11u);
  EXPECT_EQ(slot(&B::create_extractor), 12u);
  EXPECT_EQ(slot(&B::free_extractor), 15u);
  EXPECT_EQ(slot(&B::create_generator), 16u);
  EXPECT_EQ(slot(&B::run_generator), 17u);
  EXPECT_EQ(slot(&B::is_eos), 22u);
  EXPECT_EQ(slot(&B::free_generator), 24u);
}

TEST(PluginRecord, RegistrationHappensOnce) {
  BackendLog log;
  // Value-initialized, hence empty. Had the call replaced the registered operations, the name
  // lookup at the end would have nothing to draw on.
  fw::SorvikMetaOps empty{};
  fw::plugin_api_set_meta(empty);
  fw::SorvikLogOps noLog{};
  fw::plugin_api_set_log(noLog);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"[] plugin_api_set_meta(): already registered, ignoring\n",
                                                 "[] plugin_api_set_log(): already registered, ignoring\n"}));
  char name[32];
  EXPECT_EQ(fw::plugin_get_name(name, sizeof name), 0);
  EXPECT_STREQ(name, "sorvik_zad248");
}

}  // namespace record_test
}  // namespace
}  // namespace tevra::test::plugin
