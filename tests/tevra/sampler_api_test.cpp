// Samplers through the C interface: standalone samplers and their names, sampling a caller's
// logits, custom sampling callbacks, reconfiguration (also of a dialog's samplers) and the
// loggers a sampler reaches.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Sampler.hpp"
#include "TevraDialog.h"
#include "TevraSampler.h"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/RecordingLogger.hpp"
#include "support/ResourceManager.hpp"

namespace tevra::test {
namespace {
namespace sampler_api_test {

using nlohmann::json;

constexpr const char* kDeprecation =
    "[WARN]  \"This API will soon be deprecated in favor of TevraSampler_registerUserDataCallback\"\n";

// Handles are registry keys carried in a pointer type and not dereferenced here; that lets a test
// make up an unregistered one from the number 8.
uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// Wraps sampler settings in a complete standalone document. The context's vocabulary size of 8
// does not bind the rows below: their length comes from the dimensions passed with each sampling
// call.
std::string standaloneText(const json& sampler) {
  const json context = {{"version", 1}, {"size", 64}, {"n-vocab", 8}, {"bos-token", 0}, {"eos-token", 1}};
  return json{{"standalone-sampler", {{"version", 1}, {"sampler", sampler}, {"context", context}}}}.dump();
}

// Reports a refusal without stopping the test, since ASSERT cannot be used in a function that
// returns a value. The caller frees the handle.
TevraSamplerConfig_Handle_t makeConfig(const std::string& text) {
  TevraSamplerConfig_Handle_t handle = nullptr;
  EXPECT_EQ(TevraSamplerConfig_createFromJson(text.c_str(), &handle), TEVRA_STATUS_SUCCESS) << text;
  return handle;
}

TevraSampler_Handle_t makeSampler(TevraSamplerConfig_Handle_t config) {
  TevraSampler_Handle_t handle = nullptr;
  EXPECT_EQ(TevraSampler_create(config, &handle), TEVRA_STATUS_SUCCESS);
  return handle;
}

std::shared_ptr<Sampler> object(TevraSampler_Handle_t handle) { return Sampler::get(key(handle)); }
// The shared_ptr from object() dies at the end of this statement, so the reference stays valid
// only while something else, normally the handle's registration, keeps the sampler alive. at()
// throws if there is no primary role.
dunmar::Sampler& primary(TevraSampler_Handle_t handle) { return *object(handle)->samplers().at("primary"); }

// What the sampled-token callback received, one entry per call.
struct Sampled {
  std::vector<std::vector<int32_t>> calls;
  // Static, so that it can serve as a plain C function pointer; the recorder itself travels
  // through the user pointer. A count of 0 still appends an empty entry, which keeps an empty
  // callback apart from none at all.
  static void callback(uint32_t count, const int32_t* tokens, const void* user) {
    auto* self = static_cast<Sampled*>(const_cast<void*>(user));
    self->calls.emplace_back(tokens, tokens + count);
  }
};

// A page the sampler may only read.
class ReadOnlyPage {
 public:
  // Fills the page while it is writable and only then drops the write permission, so a later write
  // into the row faults instead of passing unnoticed. The bytes have to fit into one page.
  explicit ReadOnlyPage(const std::vector<unsigned char>& bytes) : m_size(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    m_page = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m_page, MAP_FAILED);
    EXPECT_LE(bytes.size(), m_size);
    std::memcpy(m_page, bytes.data(), bytes.size());
    EXPECT_EQ(mprotect(m_page, m_size, PROT_READ), 0);
  }
  ~ReadOnlyPage() { munmap(m_page, m_size); }
  const void* data() const { return m_page; }

 private:
  size_t m_size;
  void* m_page;
};

template <class T>
std::vector<unsigned char> bytesOf(const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Gives each test a fresh sampler at temperature 0, which picks the largest logit, so expected
// tokens need no seed.
class StandaloneSampler : public ::testing::Test {
 protected:
  void SetUp() override {
    m_config = makeConfig(standaloneText({{"version", 1}, {"temp", 0}}));
    m_sampler = makeSampler(m_config);
    ASSERT_NE(m_sampler, nullptr);
  }
  // Runs even when the ASSERT in SetUp failed; m_sampler is then null, which TevraSampler_free
  // answers with a status.
  void TearDown() override {
    TevraSampler_free(m_sampler);
    TevraSamplerConfig_free(m_config);
  }
  Tevra_Status_t sample(const void* data, size_t size, const std::string& description, Sampled& out) {
    return TevraSampler_sampleData(m_sampler, data, size, description.c_str(), &Sampled::callback, &out);
  }

  TevraSamplerConfig_Handle_t m_config = nullptr;
  TevraSampler_Handle_t m_sampler = nullptr;
};

TEST_F(StandaloneSampler, NamesCountEveryConstructionAlsoAFailedOne) {
  const std::string first = object(m_sampler)->getName();
  ASSERT_EQ(first.rfind("sampler", 0), 0u);
  // Skips the seven letters of "sampler": "sampler4" gives 4. Other tests advance the counter too,
  // so only the distance from this number is checked.
  const unsigned long number = std::stoul(first.substr(7));
  EXPECT_TRUE(object(m_sampler)->isStandalone());

  // A negative repetition factor passes validation and is refused by the engine sampler.
  const auto refused = makeConfig(standaloneText({{"version", 1}, {"token-penalty", {{"version", 1}, {"repetition-penalty", -1}}}}));
  TevraSampler_Handle_t none = nullptr;
  {
    FdCapture err(2);
    EXPECT_EQ(TevraSampler_create(refused, &none), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_FALSE(err.take().empty());
  }
  EXPECT_EQ(none, nullptr);
  const auto next = makeSampler(m_config);
  // The refused creation used up one number and this one the next: after sampler4 comes sampler6.
  EXPECT_EQ(object(next)->getName(), "sampler" + std::to_string(number + 2));

  EXPECT_EQ(TevraSampler_create(m_config, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraSampler_create(nullptr, &none), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSampler_free(next), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraSampler_free(next), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSampler_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  TevraSamplerConfig_free(refused);
}

TEST_F(StandaloneSampler, SettingsChangedLaterReachItThroughApplyConfigOnly) {
  const auto config = makeConfig(standaloneText({{"version", 1}, {"temp", 0.5}, {"top-k", 4}, {"seed", 9}}));
  const auto sampler = makeSampler(config);
  EXPECT_EQ(primary(sampler).temp, 0.5f);
  EXPECT_EQ(primary(sampler).seed, 9);
  // Parameters are set as text, even numeric ones. They change the configuration object, not the
  // samplers already made from it.
  ASSERT_EQ(TevraSamplerConfig_setParam(config, "temp", "0.9"), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraSamplerConfig_setParam(config, "top-k", "1"), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(primary(sampler).temp, 0.5f);
  // A sampler made now still has the settings as parsed.
  const auto later = makeSampler(config);
  EXPECT_EQ(primary(later).temp, 0.5f);
  EXPECT_EQ(primary(later).topK, 4u);

  EXPECT_EQ(TevraSampler_applyConfig(sampler, config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(primary(sampler).temp, 0.9f);
  EXPECT_EQ(primary(sampler).topK, 1u);
  // With top-k 1 a single candidate remains, so the sampler counts as greedy in spite of temp 0.9.
  EXPECT_TRUE(primary(sampler).greedy);
  EXPECT_EQ(primary(later).temp, 0.5f);

  // A "sampler" configuration applies to it too.
  const auto plain = makeConfig(R"({"sampler": {"version": 1, "seed": 3}})");
  EXPECT_EQ(TevraSampler_applyConfig(sampler, plain), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(primary(sampler).seed, 3);
  EXPECT_EQ(TevraSampler_applyConfig(nullptr, plain), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSampler_applyConfig(sampler, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSampler_applyConfig(reinterpret_cast<TevraSampler_Handle_t>(8), plain),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);

  // A refusal of an engine sampler.
  Sampler::SamplerConfig::get(key(plain))->getJson()["sampler"]["seed"] = "x";
  {
    FdCapture err(2);
    // The string put into the stored JSON in place of the seed meets the engine only when it is
    // applied. nlohmann's type error has to end as a status and a line on standard error, not as
    // an exception leaving the C function.
    EXPECT_EQ(TevraSampler_applyConfig(sampler, plain), TEVRA_STATUS_ERROR_APPLY_CONFIG_FAILED);
    EXPECT_NE(err.take().find("type must be number"), std::string::npos);
  }
  for (auto handle : {sampler, later}) TevraSampler_free(handle);
  TevraSamplerConfig_free(config);
  TevraSamplerConfig_free(plain);
}

TEST_F(StandaloneSampler, ArgumentsAreCheckedBeforeTheHandleIsLookedUp) {
  Sampled out;
  const float row[2] = {1.f, 2.f};
  // Everything is wrong here, and the null handle wins: that check is made ahead of the arguments.
  EXPECT_EQ(TevraSampler_sampleData(nullptr, nullptr, 0, nullptr, nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  const auto unregistered = reinterpret_cast<TevraSampler_Handle_t>(8);
  // Handle 8 is unknown too, but the missing callback is reported first; the next call has
  // complete arguments and so gets as far as the lookup.
  EXPECT_EQ(TevraSampler_sampleData(unregistered, row, 8, "{}", nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraSampler_sampleData(unregistered, row, 8, R"({"data-type": "float", "dimensions": [2]})",
                                    &Sampled::callback, &out),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  const struct {
    const void* data;
    size_t size;
    const char* text;
  } refused[] = {{row, 0, "{}"}, {nullptr, 8, "{}"}, {row, 8, nullptr}};
  for (const auto& c : refused) {
    EXPECT_EQ(TevraSampler_sampleData(m_sampler, c.data, c.size, c.text, &Sampled::callback, &out),
              TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_TRUE(out.calls.empty());
}

TEST_F(StandaloneSampler, GreedyRowsOfEachTypeGiveTheirArgmaxAndStayUnchanged) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string description;
    int32_t best;
  };
  // The integer rows hold values above the signed range, with a close runner-up. Read as signed
  // bytes, 10, 200, 201, 7 would be 10, -56, -55, 7 and index 0 would win instead of 2; 65535
  // would likewise become -1 and lose to 12. A positive scale and a common offset keep the order
  // of the raw values.
  const std::vector<Case> cases = {
      {"f32", bytesOf(std::vector<float>{0.5f, -1.f, 3.25f, 2.f, 3.f}),
       R"({"data-type": "float32", "dimensions": [1, 5]})", 2},
      {"u8", bytesOf(std::vector<uint8_t>{10, 200, 201, 7}),
       R"({"data-type": "uint8_t", "dimensions": [4], "quant-params": {"scale": 0.1, "offset": -128}})", 2},
      {"u16", bytesOf(std::vector<uint16_t>{40000, 65535, 12, 65534, 3}),
       R"({"data-type": "uint16_t", "dimensions": [5], "quant-params": {"scale": 0.001, "offset": -32768}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOnlyPage page(c.bytes);
    Sampled out;
    EXPECT_EQ(sample(page.data(), c.bytes.size(), c.description, out), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(out.calls, (std::vector<std::vector<int32_t>>{{c.best}}));
    EXPECT_EQ(std::memcmp(page.data(), c.bytes.data(), c.bytes.size()), 0);
  }
}

TEST_F(StandaloneSampler, ABufferItsDescriptionDoesNotFitIsRefusedAfterOneEmptyCallback) {
  const std::vector<float> row{1.f, 2.f, 3.f, 4.f};
  // The first two fail on size: 4 floats need 16 bytes, not 12, and 2 by 4 floats need 32, not 16.
  // The other two have the right size, 4 times 1 and 4 times 4 bytes, and fail on their type.
  const struct {
    size_t size;
    const char* description;
  } cases[] = {
      {12, R"({"data-type": "float", "dimensions": [4]})"},
      {16, R"({"data-type": "float", "dimensions": [2, 4]})"},
      {4, R"({"data-type": "int8_t", "dimensions": [4]})"},
      {16, R"({"data-type": "int32_t", "dimensions": [4]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Sampled out;
    EXPECT_EQ(sample(row.data(), c.size, c.description, out), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
    // The braces hold one empty entry, meaning a single callback with no tokens, not an absent
    // one.
    EXPECT_EQ(out.calls, (std::vector<std::vector<int32_t>>{{}}));
  }
  // A text that is not JSON never reaches the callback.
  Sampled out;
  {
    FdCapture err(2);
    EXPECT_EQ(sample(row.data(), 16, "{", out), TEVRA_STATUS_ERROR_JSON_FORMAT);
    EXPECT_FALSE(err.take().empty());
  }
  {
    FdCapture err(2);
    // Valid JSON without dimensions gets past the parser, hence a general error rather than a
    // format one.
    EXPECT_EQ(sample(row.data(), 16, R"({"data-type": "float"})", out), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(err.take(), "dimensions not found in the data config.\n");
  }
  EXPECT_TRUE(out.calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Custom sampling callbacks

struct Seen {
  std::vector<float> logits;
  uint32_t bytes = 0;
  uint32_t wanted = 0;
  const void* userData = nullptr;
  int plainCalls = 0;
  int userDataCalls = 0;
};
// Global because the plain callback type has no user pointer to carry a recorder. It keeps its
// contents between tests, so the test that reads it clears it first.
Seen g_seen;

void plainCallback(uint32_t bytes, const void* logits, uint32_t wanted, int32_t* tokens) {
  ++g_seen.plainCalls;
  g_seen.bytes = bytes;
  g_seen.wanted = wanted;
  const auto* values = static_cast<const float*>(logits);
  // The size arrives in bytes, so 12 means three floats. They are copied here because the test
  // looks at them after the call has returned.
  g_seen.logits.assign(values, values + bytes / sizeof(float));
  // 5 here and 6 below tell which callback answered. Both lie outside the three-entry row used
  // later, so picking an index of that row could not produce them.
  tokens[0] = 5;
}

void userDataCallback(uint32_t bytes, const void*, uint32_t wanted, int32_t* tokens, const void* userData) {
  ++g_seen.userDataCalls;
  g_seen.bytes = bytes;
  g_seen.wanted = wanted;
  g_seen.userData = userData;
  tokens[0] = 6;
}

TEST(SamplerCallbacks, RegistrationWritesTheDeprecationLineOnEveryCall) {
  {
    // A null callback is refused before the deprecation line is written, hence the empty capture.
    FdCapture err(2);
    EXPECT_EQ(TevraSampler_registerCallback("cb-a", nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(TevraSampler_registerUserDataCallback("cb-a", nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(err.take(), "");
  }
  // Two rounds under the same name: the line is not limited to the first registration, and
  // registering again is no error.
  for (int call = 0; call < 2; ++call) {
    FdCapture err(2);
    EXPECT_EQ(TevraSampler_registerCallback("cb-a", &plainCallback), TEVRA_STATUS_SUCCESS);
    const std::string text = err.take();
    EXPECT_EQ(text, kDeprecation);
    EXPECT_EQ(text.size(), 93u);
  }
  {
    FdCapture err(2);
    EXPECT_EQ(TevraSampler_registerCallback(nullptr, &plainCallback), TEVRA_STATUS_ERROR_GENERAL);
    // A null name, unlike a null callback, is only noticed after the deprecation line.
    EXPECT_EQ(err.take(), std::string(kDeprecation) + "Callback name cannot be null\n");
  }
  FdCapture err(2);
  EXPECT_EQ(TevraSampler_registerUserDataCallback(nullptr, &userDataCallback, nullptr), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(TevraSampler_registerUserDataCallback("cb-a", &userDataCallback, nullptr), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(err.take(), "Callback name cannot be null\n");
}

TEST(SamplerCallbacks, ACustomSamplerCallsTheLatestRegistrationWithDequantisedFloats) {
  {
    FdCapture err(2);
    ASSERT_EQ(TevraSampler_registerCallback("cb-b", &plainCallback), TEVRA_STATUS_SUCCESS);
  }
  // The configuration holds just the callback's name. The later replacement shows that the name is
  // looked up at sampling, not fixed when the sampler is made.
  const auto config = makeConfig(standaloneText({{"version", 1}, {"type", "custom"}, {"callback-name", "cb-b"}}));
  const auto sampler = makeSampler(config);
  const std::vector<uint8_t> row{0, 10, 255};
  const std::string description =
      R"({"data-type": "uint8_t", "dimensions": [3], "quant-params": {"scale": 0.5, "offset": -10}})";
  g_seen = {};
  Sampled out;
  EXPECT_EQ(TevraSampler_sampleData(sampler, row.data(), row.size(), description.c_str(), &Sampled::callback, &out),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(g_seen.plainCalls, 1);
  EXPECT_EQ(g_seen.bytes, 12u);
  EXPECT_EQ(g_seen.wanted, 1u);
  // Each value becomes (q + offset) * scale: (0 - 10) * 0.5 = -5, (10 - 10) * 0.5 = 0 and (255 -
  // 10) * 0.5 = 122.5.
  EXPECT_EQ(g_seen.logits, (std::vector<float>{-5.f, 0.f, 122.5f}));

  // A user-data registration replaces the plain one at the next sampling call.
  int marker = 0;
  EXPECT_EQ(TevraSampler_registerUserDataCallback("cb-b", &userDataCallback, &marker), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraSampler_sampleData(sampler, row.data(), row.size(), description.c_str(), &Sampled::callback, &out),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(g_seen.plainCalls, 1);
  EXPECT_EQ(g_seen.userDataCalls, 1);
  EXPECT_EQ(g_seen.userData, &marker);
  EXPECT_EQ(out.calls, (std::vector<std::vector<int32_t>>{{5}, {6}}));
  TevraSampler_free(sampler);
  TevraSamplerConfig_free(config);
}

// ---------------------------------------------------------------------------------------------
// Dialog samplers and loggers

TEST(DialogSampler, ApplyConfigReachesEveryEngineSamplerOfTheRoleMap) {
  const auto env = dunmar::Env::create(std::make_shared<ResourceManager>());
  const auto ctx = dunmar::Context::create(env, "ctx", json::object());
  // The test keeps this map as well as handing it to the wrapper. Both have to refer to the same
  // engine samplers, otherwise the loop below would still find 0.2 and 0.3.
  Sampler::Samplers samplers{{"primary", dunmar::Sampler::create(ctx, json{{"temp", 0.2}})},
                             {"secondary", dunmar::Sampler::create(ctx, json{{"temp", 0.3}})}};
  const uint64_t handle = Sampler::add(std::make_shared<Sampler>("sampler_test", samplers));
  const auto config = makeConfig(R"({"sampler": {"version": 1, "temp": 0.7}})");
  EXPECT_EQ(TevraSampler_applyConfig(reinterpret_cast<TevraSampler_Handle_t>(handle), config), TEVRA_STATUS_SUCCESS);
  for (const auto& [role, sampler] : samplers) EXPECT_EQ(sampler->temp, 0.7f) << role;
  Sampler::remove(handle);
  TevraSamplerConfig_free(config);
}

TEST(DialogSampler, ADialogsSamplerIsReconfiguredAndItsHandleMayGoFirst) {
  DialogApiFixture fixture;
  setScriptedBackend({{"script", spell("ok")}});
  const auto dialogConfig = fixture.makeConfig(fixture.config());
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(dialogConfig, &dialog), TEVRA_STATUS_SUCCESS);
  TevraSampler_Handle_t sampler = nullptr;
  ASSERT_EQ(TevraDialog_getSampler(dialog, &sampler), TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(object(sampler)->isStandalone());

  const auto config = makeConfig(R"({"sampler": {"version": 1, "seed": 11}})");
  EXPECT_EQ(TevraSampler_applyConfig(sampler, config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(Dialog::get(key(dialog))->inner().samplers().at("primary")->seed, 11);
  // Freeing the handle leaves the dialog's samplers.
  EXPECT_EQ(TevraSampler_free(sampler), TEVRA_STATUS_SUCCESS);
  // The handle is dead now, while the dialog goes on: the query below still gets its scripted
  // answer.
  EXPECT_EQ(TevraSampler_applyConfig(sampler, config), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  TextStream stream;
  EXPECT_EQ(queryText(dialog, stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "ok");
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  TevraDialogConfig_free(dialogConfig);
  TevraSamplerConfig_free(config);
}

std::vector<std::string> entries(const RecordingLogger& logger) {
  std::vector<std::string> lines;
  // Cuts each line at its first " [", leaving the text before it; a line without one stays whole,
  // as substr then gets npos.
  for (const std::string& line : logger.lines()) lines.push_back(line.substr(0, line.find(" [")));
  return lines;
}

TEST(SamplerLoggers, TheFirstLoggerBoundBeforeCreationGetsTraceAndEngineLines) {
  RecordingLogger before;
  RecordingLogger after;
  const auto config = makeConfig(standaloneText({{"version", 1}, {"temp", 0}}));
  ASSERT_EQ(TevraSamplerConfig_bindLogger(config, before.handle), TEVRA_STATUS_SUCCESS);
  const auto sampler = makeSampler(config);
  // Bound too late: the sampler already took its logger when it was created.
  ASSERT_EQ(TevraSamplerConfig_bindLogger(config, after.handle), TEVRA_STATUS_SUCCESS);

  const std::vector<float> row{1.f, 2.f, 3.f};
  Sampled out;
  // Three floats need 12 bytes and 8 are given, which makes the engine write a line of its own
  // between the trace lines.
  EXPECT_EQ(TevraSampler_sampleData(sampler, row.data(), 8, R"({"data-type": "float", "dimensions": [3]})",
                                    &Sampled::callback, &out),
            TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  const auto unregistered = reinterpret_cast<TevraSamplerConfig_Handle_t>(8);
  // Fails on the configuration handle, yet is traced: the logger comes from the sampler, which is
  // valid.
  EXPECT_EQ(TevraSampler_applyConfig(sampler, unregistered), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSampler_free(sampler), TEVRA_STATUS_SUCCESS);

  // The order is exact. Failing calls get their returning line too, and TevraSampler_free still
  // logs its own return although it releases the sampler the logger came from.
  EXPECT_EQ(entries(before), (std::vector<std::string>{
                                 "Entering TevraSampler_create",
                                 "Returning from TevraSampler_create",
                                 "Entering TevraSampler_sampleData",
                                 "Data size mismatch: expected 12 bytes, got 8 bytes",
                                 "Returning from TevraSampler_sampleData",
                                 "Entering TevraSampler_applyConfig",
                                 "Returning from TevraSampler_applyConfig",
                                 "Entering TevraSampler_free",
                                 "Returning from TevraSampler_free",
                             }));
  EXPECT_TRUE(after.lines().empty());
  TevraSamplerConfig_free(config);
}

}  // namespace sampler_api_test
}  // namespace
}  // namespace tevra::test
