// The preloading entries over package sets on disk: heap and map mode, the NPU count, a
// missing file, refused configurations, and the release of everything loaded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Embedding.hpp"
#include "PackageTesting.hpp"
#include "SimFixtures.hpp"
#include "TevraPreload.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"
#include "support/model/ModelDecoder.hpp"
#include "support/package/PackageWriter.hpp"
#include "tanzo_ex/PackageFiles.hpp"

namespace {
namespace preload_entry_test {

using nlohmann::json;
using tanzo::sorvik::TevraDialogConfigParams;
using tanzo::sorvik::TevraEmbeddingConfigParams;
using tevra::test::FdCapture;
using tevra::test::TempDir;
using tevra::test::package::PackageSpec;
using tevra::test::packages::LogRecord;
using tevra::test::packages::Nektrow;

// Starts from the real tiny dialog configuration and swaps its binary list for three names, one
// for each payload `threeFiles` writes. Apart from that list the configuration stays as the app
// has it, so the refusal cases can break one key at a time. An unreadable source file makes
// `json::parse` throw, which ends the calling test.
json dialogText() {
  json config = json::parse(std::ifstream(std::string(tevra::test::sourceDir()) + "/apps/tevra-run/tiny-dialog.json"));
  config["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = {"a.bin", "b.bin", "c.bin"};
  return config;
}

// Names a single binary although the package built around it holds three payloads; `expectFilled`
// still expects three buffers from it.
json embeddingText() { return tevra::test::packages::embeddingConfig("a.bin", ""); }

// Three files: context binaries of the fixture tool, the first recording 4 NPUs.
PackageSpec threeFiles(const std::string& configText) {
  PackageSpec spec;
  const json context = {{"binary_info_version", 1}, {"graphs", json::array()}};
  // Only payload 0 carries 4 and the others carry 1, so the `num_nsps` of 4 checked in
  // `expectFilled` can't have come from a later payload.
  for (int i = 0; i < 3; ++i) spec.payloads.push_back(tevra::test::package::contextBinary(context, i == 0 ? 4 : 1));
  // The backend and tokenizer texts are fixed strings that `expectFilled` compares character for
  // character; change them in both places together.
  spec.texts = {{"htp_cfg", configText}, {"htp_backend_cfg", "{\"backend\": 1}"}, {"tokenizer_cfg", "{\"tok\": 2}"}};
  return spec;
}

// Turns the opaque handle back into the number that `Config::get` looks up. The result is a shared
// owner, so a test that keeps it in a variable must drop it before it checks that freeing the
// handle released the buffers.
template <class Config>
std::shared_ptr<Config> configOf(void* handle) {
  return Config::get(reinterpret_cast<uint64_t>(handle));
}

// The configuration's record as the entry filled it from `paths` (`mapped` mode).
void expectFilled(const tanzo::sorvik::PreloadedModels& p, const std::vector<std::string>& paths, bool mapped) {
  // The literals below tie this helper to its callers: the package must come from `threeFiles` and
  // the entry must have been given "/prefix".
  EXPECT_EQ(p.tevra_dialog_ex_ver, 2);
  EXPECT_EQ(p.tokenizer_cfg, "{\"tok\": 2}");
  EXPECT_EQ(p.htp_backend_cfg, "{\"backend\": 1}");
  EXPECT_EQ(p.num_nsps, 4);
  EXPECT_EQ(p.prefix_path, "/prefix");
  // A failed ASSERT here returns from this helper only, and the calling test carries on. The size
  // check has to come first because the loop indexes `p.buffers` by path.
  ASSERT_EQ(p.buffers.size(), paths.size());
  ASSERT_NE(p.decoder, nullptr);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& b = p.buffers[i];
    EXPECT_EQ(b.mapped, mapped);
    // A mapped buffer keeps its file descriptor open for as long as it lives, while a heap buffer
    // has a negative one. The callers' descriptor counts rest on this.
    EXPECT_EQ(b.fd >= 0, mapped);
    // The buffer covers the whole package file, with the header and metadata in front of the
    // payload, not just the payload.
    EXPECT_EQ(b.size, std::filesystem::file_size(paths[i]));
    uint8_t* data = nullptr;
    uint64_t size = 0;
    // The decoder returns 0 on success and hands out a pointer and a size. The two checks after it
    // prove that the payload is the tail of buffer i itself: it starts no earlier than the buffer
    // and ends on the same byte, so no copy was made.
    ASSERT_EQ(p.decoder->get_model_data(data, size, static_cast<int32_t>(i)), 0);
    EXPECT_GE(data, b.data);
    EXPECT_EQ(data + size, b.data + b.size) << "payload i ends with buffer i";
    EXPECT_EQ(std::memcmp(data, "TVCTXBIN", 8), 0);
  }
}

// The parameter is the load mode: false reads the files to the heap, true maps them.
class PreloadEntry : public ::testing::TestWithParam<bool> {
 protected:
  // Also serves as the filter for `mappingsOf`, which counts mappings by this directory's path, so
  // other mappings of the process don't disturb the count.
  TempDir dir;
};

TEST_P(PreloadEntry, DialogConfigurationHoldsThePackage) {
  const std::vector<std::string> paths = tevra::test::package::writeFiles(threeFiles(dialogText().dump()), dir.path());
  const size_t fds = tevra::test::packages::openDescriptors();
  // An empty string, broken JSON and JSON of the wrong shape must all succeed with the same
  // result, which shows that the configuration is taken from the package's htp_cfg and not from
  // this argument.
  for (const std::string jsonArgument : {"", "{garbage", "{\"dialog\": 5}"}) {
    SCOPED_TRACE(jsonArgument);
    TevraDialogConfigParams params{paths, "/prefix", GetParam()};
    TevraDialogConfig_Handle_t handle = nullptr;
    Nektrow nektrow;
    ASSERT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(params, &handle, jsonArgument), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(nektrow.records(), std::vector<LogRecord>{});
    auto config = configOf<tevra::Dialog::Config>(handle);
    ASSERT_NE(config, nullptr);
    expectFilled(config->getPreloadedModels(), paths, GetParam());
    EXPECT_EQ(config->getJson()["dialog"]["engine"]["model"]["binary"]["ctx-bins"].size(), 3u);
    // Three files mapped means three more descriptors and three mappings under the directory; in
    // heap mode the files are closed again by now, so both counts stay at their baseline.
    EXPECT_EQ(tevra::test::packages::openDescriptors(), fds + (GetParam() ? 3 : 0));
    EXPECT_EQ(tevra::test::packages::mappingsOf(dir.path().string()), GetParam() ? 3u : 0u);
    // This shared pointer would keep the configuration and its buffers alive past the free below,
    // and the release checks would then fail.
    config.reset();
    // Freeing the unused configuration releases every buffer.
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(tevra::test::packages::openDescriptors(), fds);
    EXPECT_EQ(tevra::test::packages::mappingsOf(dir.path().string()), 0u);
    EXPECT_EQ(nektrow.records(), std::vector<LogRecord>{}) << "the page-cache advice works on files";
  }
}

TEST_P(PreloadEntry, EmbeddingConfigurationHoldsThePackage) {
  const std::vector<std::string> paths = tevra::test::package::writeFiles(threeFiles(embeddingText().dump()), dir.path());
  const size_t fds = tevra::test::packages::openDescriptors();
  TevraEmbeddingConfigParams params{paths, "/prefix", GetParam()};
  TevraEmbeddingConfig_Handle_t handle = nullptr;
  // The last argument isn't valid JSON, yet the call must succeed, as with the dialog entry.
  ASSERT_EQ(tanzo::sorvik::TevraEmbeddingConfig_createFromJson(params, &handle, "ignored"), TEVRA_STATUS_SUCCESS);
  auto config = configOf<tevra::Embedding::Config>(handle);
  ASSERT_NE(config, nullptr);
  expectFilled(config->getPreloadedModels(), paths, GetParam());
  // Drops the test's own share so that the free below is what releases the buffers.
  config.reset();
  EXPECT_EQ(TevraEmbeddingConfig_free(handle), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(tevra::test::packages::openDescriptors(), fds);
  EXPECT_EQ(tevra::test::packages::mappingsOf(dir.path().string()), 0u);
}

TEST_P(PreloadEntry, AMissingSecondFileReleasesTheFirst) {
  const bool mapped = GetParam();
  // The final argument leaves the file at index 1 unwritten while its path stays in the list. The
  // entry therefore loads file 0, fails on file 1 and has to give file 0 back.
  const std::vector<std::string> paths =
      tevra::test::package::writeFiles(threeFiles(dialogText().dump()), dir.path(), "model", {1});
  const size_t fds = tevra::test::packages::openDescriptors();
  // Counts the mappings of the whole process, since a heap buffer has no file path by which
  // `mappingsOf` could find it.
  const size_t maps = tevra::test::packages::mappings();
  TevraDialogConfigParams params{paths, "", mapped};
  // A recognisable non-null value, never dereferenced here, shows that a failing call leaves the
  // caller's handle untouched; a null start value couldn't tell that apart from a handle reset to
  // null.
  TevraDialogConfig_Handle_t handle = reinterpret_cast<TevraDialogConfig_Handle_t>(0x1234);
  Nektrow nektrow;
  EXPECT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(params, &handle, ""), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(handle, reinterpret_cast<TevraDialogConfig_Handle_t>(0x1234));
  const std::string open = "[TevraDialogEx] open file(" + paths[1] + ") failure";
  // The open failure is logged twice with the same text, and the tag of the second record depends
  // on the mode. Map mode adds a third record naming context index 1. The whole list is compared,
  // so order and count matter too.
  std::vector<LogRecord> expected{{2, "tanzo_ex", open}, {2, mapped ? "tanzo_ex" : "TevraDialogEx", open}};
  if (mapped) expected.push_back({2, "tanzo_ex", "[TevraDialogEx] Failed to read binary data for context index = 1"});
  EXPECT_EQ(nektrow.records(), expected);
  EXPECT_EQ(tevra::test::packages::openDescriptors(), fds);
  // File 0's buffer is large enough to be a mapping of its own; under the address sanitizer
  // its allocator maps memory of its own, and its leak check stands for this count.
  if (!tevra::test::packages::addressSanitized()) {
    EXPECT_EQ(tevra::test::packages::mappings(), maps);
  }
  EXPECT_EQ(tevra::test::packages::mappingsOf(dir.path().string()), 0u);
}

// The generator turns the parameter into the test name's suffix: true gives, for example,
// `Modes/PreloadEntry.DialogConfigurationHoldsThePackage/mapped`.
INSTANTIATE_TEST_SUITE_P(Modes, PreloadEntry, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "mapped" : "heap"); });

// One row of the refusal table: a package, the status it must give and the output it must print.
struct Refusal {
  const char* name;
  PackageSpec spec;
  Tevra_Status_t status;
  std::string stdoutText;  // exactly, when not empty
  // Looked for anywhere in the captured stderr; when empty, stderr isn't checked.
  std::string stderrPart;
};

TEST(PreloadEntryRefusals, EveryRefusalReleasesEverything) {
  // Builds the expected line exactly as printed, including its wording, the space after the full
  // stop and the blank line, because stdout is compared as a whole.
  const auto missing = [](const char* key) {
    return std::string("[ERROR] [TevraMeta] obj must contains '") + key + "' and be string. \n\n";
  };
  PackageSpec noConfig = threeFiles("");
  // Replaces all three texts with the tokenizer alone, so two keys are reported missing,
  // htp_backend_cfg before htp_cfg.
  noConfig.texts = {{"tokenizer_cfg", "t"}};
  PackageSpec type3 = threeFiles("");
  // The texts are still set, but under this record type all three keys are reported missing.
  type3.metaType = 3;
  json badSchema = dialogText();
  // Well-formed JSON with an unknown key fails the schema check, whereas the unknown dialog type
  // below sits under a known key and fails as a value. The two give different statuses.
  badSchema["dialog"]["no-such-key"] = 1;
  json badValue = dialogText();
  badValue["dialog"]["type"] = "no-such-dialog";
  PackageSpec unregistered = threeFiles(dialogText().dump());
  // Unlike type 3, this type ends in the general error instead of the invalid-argument one.
  unregistered.metaType = 77;
  PackageSpec garbled = threeFiles(dialogText().dump());
  // The trailing comma makes the record itself invalid JSON. In the "htp_cfg not JSON" case the
  // record is sound and only the text inside it is cut off, which gives the JSON format status
  // instead.
  garbled.privateText = "{\"htp_cfg\": 1,}";
  std::vector<Refusal> cases;
  cases.push_back({"no htp_cfg", noConfig, TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
                   missing("htp_backend_cfg") + missing("htp_cfg"), ""});
  cases.push_back({"type-3 record", type3, TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
                   missing("htp_backend_cfg") + missing("htp_cfg") + missing("tokenizer_cfg"), ""});
  cases.push_back({"htp_cfg not JSON", threeFiles("{\"dialog\": "), TEVRA_STATUS_ERROR_JSON_FORMAT, "", "parse error"});
  cases.push_back({"schema", threeFiles(badSchema.dump()), TEVRA_STATUS_ERROR_JSON_SCHEMA, "", "no-such-key"});
  cases.push_back({"value", threeFiles(badValue.dump()), TEVRA_STATUS_ERROR_JSON_VALUE, "", "no-such-dialog"});
  cases.push_back({"unregistered record type", unregistered, TEVRA_STATUS_ERROR_GENERAL, "", ""});
  cases.push_back({"record that does not decode", garbled, TEVRA_STATUS_ERROR_GENERAL, "", ""});
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool mapped : {false, true}) {
      // A fresh directory for each case and mode keeps the files and the mapping count of one run
      // out of the next.
      TempDir dir;
      const std::vector<std::string> paths = tevra::test::package::writeFiles(c.spec, dir.path());
      const size_t fds = tevra::test::packages::openDescriptors();
      TevraDialogConfigParams params{paths, "", mapped};
      TevraDialogConfig_Handle_t handle = nullptr;
      std::string printed, errors;
      {
        FdCapture err(2);
        FdCapture out(1);
        EXPECT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(params, &handle, ""), c.status);
        // The output is moved to strings that outlive the captures, so the comparisons below run
        // after this scope has closed.
        printed = out.take();
        errors = err.take();
      }
      EXPECT_EQ(handle, nullptr);
      if (!c.stdoutText.empty()) {
        EXPECT_EQ(printed, c.stdoutText);
      }
      if (!c.stderrPart.empty()) {
        EXPECT_NE(errors.find(c.stderrPart), std::string::npos) << errors;
      }
      EXPECT_EQ(tevra::test::packages::openDescriptors(), fds);
      EXPECT_EQ(tevra::test::packages::mappingsOf(dir.path().string()), 0u);
    }
  }
}

TEST(PreloadEntryRefusals, ArgumentsOutsideTheLimitsGiveInvalidArgument) {
  TempDir dir;
  const std::vector<std::string> paths = tevra::test::package::writeFiles(threeFiles(dialogText().dump()), dir.path());
  TevraDialogConfigParams none{{}, "", false};
  TevraDialogConfig_Handle_t handle = nullptr;
  EXPECT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(none, &handle, ""), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // Each entry names a file that exists, so only the length of the list can be the reason for the
  // refusal.
  TevraDialogConfigParams tooMany{std::vector<std::string>(32768, paths[0]), "", false};
  Nektrow nektrow;
  EXPECT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(tooMany, &handle, ""), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nektrow.records(), std::vector<LogRecord>{}) << "refused before any file is opened";
  TevraDialogConfigParams good{paths, "", false};
  const size_t fds = tevra::test::packages::openDescriptors();
  // The package is good and only the output pointer is null; the call must refuse it without
  // leaving a descriptor open.
  EXPECT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(good, nullptr, ""), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tevra::test::packages::openDescriptors(), fds);
  EXPECT_EQ(handle, nullptr);
}

// A file that ends short of its header is refused at once, in either mode; so is an empty one
// (which cannot be mapped).
TEST(PreloadEntryRefusals, FilesThatDoNotDecodeEndTheEntry) {
  for (size_t cut : {size_t{0}, size_t{50}}) {
    for (bool mapped : {false, true}) {
      TempDir dir;
      PackageSpec spec = threeFiles(dialogText().dump());
      const std::vector<std::string> paths = tevra::test::package::writeFiles(spec, dir.path());
      // Rebuilds the second file's bytes and keeps the first `cut` of them: none, or 50. File 0
      // stays whole, so the entry already holds one good buffer when it fails and must release it.
      std::vector<uint8_t> second = tevra::test::package::fileBytes(spec, 1);
      second.resize(cut);
      tevra::sim::fixtures::writeBytes(paths[1], second);
      const size_t fds = tevra::test::packages::openDescriptors();
      TevraDialogConfigParams params{paths, "", mapped};
      TevraDialogConfig_Handle_t handle = nullptr;
      {
        FdCapture out(1);
        EXPECT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(params, &handle, ""), TEVRA_STATUS_ERROR_GENERAL);
      }
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(tevra::test::packages::openDescriptors(), fds);
      EXPECT_EQ(tevra::test::packages::mappingsOf(dir.path().string()), 0u);
    }
  }
}

// The marker "num_nsps=" has 9 characters, and the window is 5 * 1024 * 1024 = 5242880 bytes.
// Placed at window - 9, it fits but leaves no room for a digit, giving -1. At window - 10 one
// digit fits, so "47" reads as 4. At 4096 - 11 both digits of 34 end with the payload. The near
// miss has the marker's length and its first and last characters, so the scan must go on past it.
TEST(NspCount, TheFirstMarkerInsideTheWindowGivesTheCount) {
  constexpr size_t kWindow = 5242880;
  const struct {
    const char* name;
    size_t size;
    size_t offset;
    std::string marker;
    // -1 stands for no usable count: no marker, no digit after it, or a number too large for an
    // int32_t, such as 2147483648.
    int32_t expected;
  } cases[] = {
      {"digit", 4096, 100, "num_nsps=4", 4},
      {"digits then a letter", 4096, 100, "num_nsps=12a", 12},
      {"no digit", 4096, 100, "num_nsps=x", -1},
      {"no marker", 4096, 100, "num_nsp=4", -1},
      {"a near miss first", 4096, 60, "nxxxxxxx=num_nsps=5", 5},
      {"digits to the window's end", 4096, 4096 - 11, "num_nsps=34", 34},
      {"marker starting at 5 MiB", kWindow + 64, kWindow, "num_nsps=4", -1},
      {"marker ending at the window's end", kWindow + 64, kWindow - 9, "num_nsps=4", -1},
      {"marker inside, digits beyond the window", kWindow + 64, kWindow - 10, "num_nsps=47", 4},
      {"largest i32", 4096, 0, "num_nsps=2147483647", 2147483647},
      {"beyond i32", 4096, 0, "num_nsps=2147483648", -1},
      {"20 digits", 4096, 0, "num_nsps=12345678901234567890", -1},
      {"payload of 8 bytes", 8, 0, "num_nsps", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> payload = tevra::test::package::markerPayload(c.size, c.offset, c.marker);
    // Exactly the payload's bytes on the heap: a read past them is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size()]);
    std::memcpy(exact.get(), payload.data(), payload.size());
    EXPECT_EQ(tanzo::sorvik::scanNumNsps(exact.get(), payload.size()), c.expected);
  }
}

// The count reaches the configuration from the package's first payload; a payload without
// a marker gives -1.
TEST(NspCount, TheEntryRecordsTheFirstPayloadsCount) {
  const struct {
    std::vector<uint8_t> payload;
    int32_t expected;
  } cases[] = {{tevra::test::package::markerPayload(4096, 300, "num_nsps=12a"), 12},
               {tevra::test::package::markerPayload(4096, 300, "num_nsps=x"), -1}};
  for (const auto& c : cases) {
    TempDir dir;
    PackageSpec spec = threeFiles(dialogText().dump());
    // Payloads 1 and 2 still record a count of 1, so a result of 1 would mean that the wrong
    // payload was scanned.
    spec.payloads[0] = c.payload;
    TevraDialogConfigParams params{tevra::test::package::writeFiles(spec, dir.path()), "", false};
    TevraDialogConfig_Handle_t handle = nullptr;
    ASSERT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(params, &handle, ""), TEVRA_STATUS_SUCCESS);
    // The shared pointer is a temporary that dies at the end of this statement, so no reset is
    // needed before the free.
    EXPECT_EQ(configOf<tevra::Dialog::Config>(handle)->getPreloadedModels().num_nsps, c.expected);
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  }
}

}  // namespace preload_entry_test
}  // namespace
