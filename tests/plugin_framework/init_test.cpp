// init over generated files: format recognition in its order, the native and preset
// translations, the private working copy of the backend-extension configuration, the NPU
// count of a context binary, the SoC-dependent NPU selection, and unload.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendTesting.hpp"
#include "Dialog.hpp"
#include "Embedding.hpp"

namespace tevra::test::plugin {
namespace {
namespace init_test {

using nlohmann::json;
using tanzo::sorvik::NATIVE_DIALOG;
using tanzo::sorvik::NATIVE_EMBEDDING;
using tanzo::sorvik::PRESET_EMBEDDING;
using tanzo::sorvik::PRESET_LLM;
using tanzo::sorvik::PRESET_VLM;
using tanzo::sorvik::UNSUPPORTED;
using tanzo::sorvik::read_num_nsps;

// The backend's raw handle is the key under which the library finds its config object. Call this
// only between an init that made a dialog config and unload, because a released handle finds
// nothing and the result is dereferenced unchecked.
const json& dialogJson(const Backend& b) {
  return tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(b->dialog_config()))->getJson();
}

// One recognition row: the configuration text, the format init must report for it, and the first
// line it must log on the way to failing.
struct Recognition {
  const char* name;
  std::string text;
  int32_t format;
  std::string message;  // the first error line, "" for none checked
};

// GoogleTest finds this overload by argument type and prints the row's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const Recognition& r, std::ostream* os) { *os << r.name; }

class PluginFormat : public ::testing::TestWithParam<Recognition> {};

// Every row makes init fail, yet the format is still reported. Recognition is thus checked apart
// from the translation that follows it, and no row needs real model files.
TEST_P(PluginFormat, DecidesTheFormatInOrder) {
  SocId soc;
  BackendLog log;
  Backend b(GetParam().text);
  EXPECT_EQ(b->init(), -1);
  EXPECT_EQ(b->config_format(), GetParam().format);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The first line is compared whole, level and text, so a message logged ahead of the expected
  // one fails the row too.
  EXPECT_EQ(lines.front(), (BackendLog::Line{kError, GetParam().message}));
  // The environment is set whatever the format.
  EXPECT_STREQ(std::getenv("ADSP_LIBRARY_PATH"),
               "/usr/local/lib/morvek/nnrt/zad248/;/system/lib/rfsa/adsp;/system/vendor/lib/rfsa/adsp;/dsp");
}

// Carries both a native dialog engine and a preset's model_type, so its result shows which test
// comes first. The native form has to win, and the incomplete dialog is then refused by the
// library.
const char* kNativeMixed = R"({"dialog":{"engine":{"backend":{"QnnHtp":{}}}},"model_type":"embedding"})";

// The rows fix the finer rules. Matching "llm" is case-sensitive, and a backend_type that is a
// number does not count. A vlm_model of any type beside backend_type picks the VLM preset, even
// the number 5, which the message then prints. Any other backend_type text falls to the LLM
// preset. Text that is not JSON prints as an empty line, hence the two newlines in its message.
INSTANTIATE_TEST_SUITE_P(
    Formats, PluginFormat,
    ::testing::Values(
        Recognition{"native_dialog_before_model_type", kNativeMixed, NATIVE_DIALOG,
                    std::string("Failed to create the dialog config from configuration:\n") + kNativeMixed},
        Recognition{"native_embedding", R"({"embedding":{"engine":{"backend":{"QnnHtp":{}}}}})", NATIVE_EMBEDDING,
                    "Failed to create the dialog config from configuration:\n"
                    R"({"embedding":{"engine":{"backend":{"QnnHtp":{}}}}})"},
        Recognition{"llm_upper_case", R"({"model_type":"LLM"})", UNSUPPORTED,
                    "Unsupported configuration format:\n{\"model_type\":\"LLM\"}\n"},
        Recognition{"numeric_backend_type", R"({"backend_type":1})", UNSUPPORTED,
                    "Unsupported configuration format:\n{\"backend_type\":1}\n"},
        Recognition{"not_json", "nope", UNSUPPORTED, "Unsupported configuration format:\n\n"},
        Recognition{"backend_type_with_vlm_model", R"({"backend_type":"x","vlm_model":5})", PRESET_VLM,
                    "Unsupported configuration format. The input JSON structure does not correspond to any known "
                    "preset templates.\n5\n"},
        Recognition{"backend_type_other_model_type", R"({"model_type":"other","backend_type":"x"})", PRESET_LLM,
                    "Configuration missing mandatory field '/model/path'."},
        Recognition{"llm_preset_with_comments", "/* preset */ {\"model_type\": \"llm\" // named\n}", PRESET_LLM,
                    "Configuration missing mandatory field '/model/path'."},
        Recognition{"embedding_preset", R"({"model_type":"embedding","embedding_model":{"path":["/none"]}})",
                    PRESET_EMBEDDING, "No valid model files found in configuration '/embedding_model/path'."},
        Recognition{"vlm_preset", R"({"model_type":"vlm"})", PRESET_VLM,
                    "Unsupported configuration format. The input JSON structure does not correspond to any known "
                    "preset templates.\nnull\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Recognition accepts a leading comment and reports the native dialog format, but creating the
// config from the same text fails. The preset row with comments above gets past parsing, so only
// native configurations have to be free of comments.
TEST(PluginNativeInit, CommentsAreRefusedByTheLibrarysParser) {
  SocId soc;
  NativeFiles files;
  BackendLog log;
  Backend b("// host note\n" + files.config.dump());
  EXPECT_EQ(b->init(), -1);
  EXPECT_EQ(b->config_format(), NATIVE_DIALOG);
  ASSERT_FALSE(log.lines().empty());
  // The logged text starts at the brace, so the message shows the configuration without its
  // leading comment line.
  EXPECT_TRUE(log.lines().front().text.starts_with("Failed to create the dialog config from configuration:\n{"));
}

// A native "spd" dialog lists its engines: "/dialog/engine/backend/QnnHtp" names nothing, so the
// host's recognition finds no format although the library takes the configuration.
TEST(PluginNativeInit, ASpeculativeDialogWithItsEngineListIsNoFormat) {
  SocId soc;
  NativeFiles files;
  json spd = files.config;
  // The single engine is turned into a list of two copies that differ only in their role. With an
  // array under "engine", the key "backend" can no longer be reached by the path that recognition
  // looks up.
  spd["dialog"]["type"] = "spd";
  spd["dialog"]["spd"] = {{"version", 1}, {"draft-len", 3}};
  json target = spd["dialog"]["engine"];
  json draft = target;
  target["role"] = "target";
  draft["role"] = "draft";
  spd["dialog"]["engine"] = json::array({target, draft});
  // Creating the config straight through the library first proves that the text itself is valid,
  // so the refusal further down can come only from the host's recognition.
  TevraDialogConfig_Handle_t accepted = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(spd.dump().c_str(), &accepted), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(accepted), TEVRA_STATUS_SUCCESS);

  BackendLog log;
  Backend b(spd.dump());
  EXPECT_EQ(b->init(), -1);
  EXPECT_EQ(b->config_format(), UNSUPPORTED);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), (BackendLog::Line{kError, "Unsupported configuration format:\n" + spd.dump() + "\n"}));
  // Nothing was made for unload to release.
  EXPECT_EQ(b->dialog_config(), nullptr);
  EXPECT_EQ(b->embedding_config(), nullptr);
  EXPECT_TRUE(b->htp_config_path().empty());
}

TEST(PluginNativeInit, MakesAPrivateWorkingCopyAndReadsTheSizes) {
  SocId soc;
  // The odd spacing and the trailing newline matter: parsing and dumping the text again would lose
  // them, so the comparison with the copy below proves a copy byte for byte.
  NativeFiles files(2, "{\"devices\": [{\"device_id\": 0, \"x\": [1, 2]}]}\n");
  Backend b(files.config.dump());
  // These fields are set before init. They show up afterwards in stream() and in the settings part
  // of the context report.
  b.info.stream = false;
  b.info.enable_profiler = true;
  b.info.enable_prompt_cache = false;
  ASSERT_EQ(b->init(), 0);

  const std::string path = b->htp_config_path();
  // The name is the process id followed by eight alphanumeric characters, directly under /tmp. The
  // process id sets processes apart, and the eight characters set apart backends within one
  // process.
  EXPECT_TRUE(std::regex_match(path, std::regex("^/tmp/" + std::to_string(getpid()) + "[0-9A-Za-z]{8}$"))) << path;
  // lstat does not follow links, so a symbolic link at the path would fail the regular-file check
  // instead of passing as its target. Mode 0600 keeps the copy readable and writable by its owner
  // alone.
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readText(path), readText(files.extensions));
  // The library is pointed at the copy, so later edits to the copy reach it while the user's own
  // file stays as it was.
  EXPECT_EQ(dialogJson(b).at(json::json_pointer("/dialog/engine/backend/extensions")), path);

  EXPECT_EQ(b->config_format(), NATIVE_DIALOG);
  EXPECT_EQ(b->num_nsps(), 2);
  EXPECT_EQ(b->context_size(), 256u);
  EXPECT_EQ(b->vocab_size(), 258u);
  EXPECT_EQ(b->embedding_size(), 0u);
  EXPECT_EQ(b->kv_dim(), 16u);
  EXPECT_FALSE(b->stream());
  EXPECT_EQ(b->soc_id(), 0u);
  // get_config writes its text into the caller's buffer, and the lambda turns that into a string
  // for searching. The two keys are spelled differently, one with an underscore and one with a
  // hyphen, and the test holds both spellings.
  const std::string reported = [&] {
    char buffer[512];
    b->get_config("context", "", buffer, sizeof buffer);
    return std::string(buffer);
  }();
  EXPECT_NE(reported.find("\"enable_profiler\":true,\"enable_prompt-cache\":false"), std::string::npos) << reported;

  // A second backend draws its own name; a second init is refused.
  Backend other(files.config.dump());
  ASSERT_EQ(other->init(), 0);
  EXPECT_NE(other->htp_config_path(), path);
  // Cutting the last eight characters leaves the same directory and process id for both backends,
  // so the two names differ only in their drawn part.
  EXPECT_EQ(other->htp_config_path().substr(0, path.size() - 8), path.substr(0, path.size() - 8));
  EXPECT_EQ(other->init(), -1);

  // unload twice releases each handle once and removes the file; destruction then does nothing.
  const auto config = reinterpret_cast<uint64_t>(b->dialog_config());
  EXPECT_EQ(b->unload(), 0);
  EXPECT_EQ(b->dialog_config(), nullptr);
  // The handle value was saved before unload cleared the getter. That it no longer resolves shows
  // the library object was released, not merely forgotten by the backend.
  EXPECT_FALSE(tevra::Dialog::Config::get(config));
  EXPECT_TRUE(b->htp_config_path().empty());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(b->unload(), 0);
  b.object.reset();
  // The other backend's config outlives both the release of the first and its own refused second
  // init, so neither step touches a handle it should leave alone.
  EXPECT_TRUE(tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(other->dialog_config())));
}

// The working copies of a redirected backend (its rewrite included) stay in that directory,
// and unload leaves the directory empty.
TEST(PluginNativeInit, WorkingCopiesStayInTheRedirectedDirectory) {
  SocId soc("676\n");
  NativeFiles files;
  TempDir copies;
  const std::string directory = copies.path().string();
  // Counts the directory's entries at the moment of the call, so it can be run once while the copy
  // exists and again after unload.
  const auto entries = [&copies] {
    return std::distance(std::filesystem::directory_iterator(copies.path()), std::filesystem::directory_iterator());
  };
  // The directory setting is shared by the whole process. Results are therefore gathered into
  // locals and checked only after the setting is back at /tmp/, since a failing ASSERT returns at
  // once and would leave later tests redirected.
  tanzo::sorvik::set_working_copy_directory_for_testing(directory);
  Backend b(files.config.dump());
  const int32_t status = b->init();
  const std::string path = b->htp_config_path();
  // Changing the device rewrites the working copy. One entry counted right afterwards means the
  // rewrite left no temporary file beside it.
  const int32_t changed = b->set_config("context", "generator_npu-device", "1");
  const auto held = entries();
  // The text has to be read before unload, which deletes the file.
  const std::string copy = readText(path);
  b->unload();
  const auto left = entries();
  tanzo::sorvik::set_working_copy_directory_for_testing("/tmp/");

  ASSERT_EQ(status, 0);
  EXPECT_TRUE(path.starts_with(directory + "/" + std::to_string(getpid()))) << path;
  EXPECT_EQ(changed, 0);
  EXPECT_NE(copy.find("\"device_id\": 1"), std::string::npos) << copy;
  EXPECT_EQ(held, 1);
  EXPECT_EQ(left, 0);
}

TEST(PluginNativeInit, UnloadRemovesOnlyTheFileItMade) {
  SocId soc;
  NativeFiles files;
  Backend b(files.config.dump());
  ASSERT_EQ(b->init(), 0);
  const std::string path = b->htp_config_path();
  // Someone else's file now stands at the path.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The path is the same but the file is a new one, so unload has to recognise its own file by
  // more than the name before deleting it.
  writeText(path, "theirs");
  EXPECT_EQ(b->unload(), 0);
  EXPECT_EQ(readText(path), "theirs");
  // unload left this file alone, so the test removes it itself to keep /tmp tidy.
  unlink(path.c_str());
}

// One extension-file row: the text is written as the file the configuration names. The message is
// looked at only when the expected status is not 0.
struct Extension {
  const char* name;
  std::string text;
  int32_t status;
  std::string message;  // with %s for the file's path
};

void PrintTo(const Extension& e, std::ostream* os) { *os << e.name; }

class PluginExtensionFile : public ::testing::TestWithParam<Extension> {};

TEST_P(PluginExtensionFile, IsCheckedBeforeItIsCopied) {
  SocId soc;
  NativeFiles files(2, GetParam().text);
  BackendLog log;
  Backend b(files.config.dump());
  EXPECT_EQ(b->init(), GetParam().status);
  // The accepted row has to return here. Its message is empty, so the search for %s below would
  // find nothing and replace would throw.
  if (GetParam().status == 0) {
    EXPECT_EQ(readText(b->htp_config_path()), GetParam().text);
    return;
  }
  std::string message = GetParam().message;
  message.replace(message.find("%s"), 2, files.extensions);
  ASSERT_FALSE(log.lines().empty());
  // Only the start is compared, because the parse error row ends in the JSON library's own
  // wording, which is not fixed here.
  EXPECT_TRUE(log.lines().back().text.starts_with(message)) << log.lines().back().text;
}

// The array must exist and hold at least one entry, and an entry must be an object, with its index
// named when it is not. An object without a single key is enough, so device_id is optional.
INSTANTIATE_TEST_SUITE_P(
    Devices, PluginExtensionFile,
    ::testing::Values(
        Extension{"empty_devices", R"({"devices": []})", -1,
                  "Invalid JSON structure in %s: missing or empty 'devices' array"},
        Extension{"no_devices", R"({"other": 1})", -1, "Invalid JSON structure in %s: missing or empty 'devices' array"},
        Extension{"number_device", R"({"devices": [1]})", -1, "Invalid JSON structure in %s: 'devices[0]' is not an object"},
        Extension{"not_json", R"({"devices": )", -1, "Invalid JSON format in HTP backend configuration file: %s, parse error: "},
        Extension{"empty_object_device", R"({"devices": [{}]})", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginNativeInit, RefusesMissingPiecesWithTheirTexts) {
  SocId soc;
  // Each edit breaks one piece of a configuration that is otherwise complete. The library still
  // accepts the result, so all four failures come after the dialog config was made, which is why
  // the handle is expected to be set.
  const struct {
    const char* name;
    std::function<void(NativeFiles&)> edit;
    std::string message;
  } cases[] = {
      {"missing extension file", [](NativeFiles& f) { f.config["dialog"]["engine"]["backend"]["extensions"] = f.extensions + ".none"; },
       "Failed to open HTP backend configuration input file: "},
      {"no extensions", [](NativeFiles& f) { f.config["dialog"]["engine"]["backend"].erase("extensions"); },
       "Failed to get HTP backend config: neither content nor valid file path was provided."},
      {"empty ctx-bins", [](NativeFiles& f) { f.config["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = json::array(); },
       "Failed to create the dialog, 'ctx-bins' exists, but is empty."},
      {"embedding without lut-path", [](NativeFiles& f) { f.config["dialog"]["embedding"] = {{"version", 1}, {"size", 64}}; },
       "Failed to create the dialog, 'embedding' exists, but 'type' or 'lut-path' is missing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeFiles files;
    c.edit(files);
    BackendLog log;
    Backend b(files.config.dump());
    EXPECT_EQ(b->init(), -1);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_TRUE(log.lines().back().text.starts_with(c.message)) << log.lines().back().text;
    EXPECT_EQ(log.lines().back().level, kError);
    // What was made stays for unload.
    EXPECT_NE(b->dialog_config(), nullptr);
    // unload has to work after a failed init as well, releasing the config although the later
    // steps were never reached.
    EXPECT_EQ(b->unload(), 0);
    EXPECT_EQ(b->dialog_config(), nullptr);
  }
}

TEST(PluginNumNsps, IsTheFirstMarkerWithinTenMebibytes) {
  TempDir dir;
  // Only the first 10 * 1024 * 1024 = 10485760 bytes are searched, so both the marker and its
  // digits must lie inside that window to count.
  constexpr size_t kWindow = 10u * 1024u * 1024u;
  // The marker "num_nsps=" is nine bytes long. At window - 10 it leaves room for one digit, so
  // "25" reads as 2. At window - 8 its "=" falls just outside and nothing is found. The count must
  // fit a signed 32-bit integer: 2147483647 is returned, one more gives -1. Zero is a valid count,
  // distinct from the -1 for no count.
  const struct {
    const char* name;
    size_t size, offset;
    std::string marker;
    int32_t expected;
  } cases[] = {
      {"at the start", 4096, 0, "num_nsps=2", 2},
      {"digits end at the window", kWindow + 16, kWindow - 10, "num_nsps=25", 2},
      {"marker past the window", kWindow + 16, kWindow - 8, "num_nsps=2", -1},
      {"leading zeros", 64, 3, "num_nsps=007;", 7},
      {"zero", 64, 3, "num_nsps=0", 0},
      {"largest", 64, 3, "num_nsps=2147483647", 2147483647},
      {"too large", 64, 3, "num_nsps=2147483648", -1},
      {"letter", 64, 3, "num_nsps=x2", -1},
      {"nine bytes", 9, 0, "num_nsps=", -1},
      {"eight bytes", 8, 0, "num_nsps", -1},
      {"empty", 0, 0, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = package::markerPayload(c.size, c.offset, c.marker);
    const std::string path = (dir.path() / "bin").string();
    // All cases reuse one path, so truncation keeps a long earlier file from showing through a
    // short one. The stream is a temporary, closed at the end of the statement, so the bytes are
    // written out before the read.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(read_num_nsps(path), c.expected);
  }
  // A file that cannot be opened gives the same -1 as a file without a marker, so callers cannot
  // tell the two apart.
  EXPECT_EQ(read_num_nsps((dir.path() / "absent").string()), -1);
}

TEST(PluginNumNsps, AbsentCountFallsBackToOne) {
  SocId soc;
  NativeFiles files;
  const auto bytes = package::markerPayload(64, 0, "no marker");
  // Overwrites the binary that the fixture wrote with its own count, leaving one without a marker.
  std::ofstream(files.bin, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  BackendLog log;
  Backend b(files.config.dump());
  // A missing count does not stop init: the -1 from the reader becomes 1 and a warning is logged.
  ASSERT_EQ(b->init(), 0);
  EXPECT_EQ(b->num_nsps(), 1);
  EXPECT_TRUE(log.has(kWarning, "Failed to find num_nsps in bins, falling back to default value 1."));
}

// One selection row: the text of the SoC id file, the count in the binary and the extension text
// go in; the parsed id, the device, the cores and whether a warning is logged come out.
struct SocCase {
  const char* name;
  std::string soc;
  int numNsps;
  std::string extensions;
  uint64_t socId;
  int32_t device;
  std::vector<int32_t> cores;
  bool warned;
};

void PrintTo(const SocCase& c, std::ostream* os) { *os << c.name; }

class PluginSoc : public ::testing::TestWithParam<SocCase> {};

TEST_P(PluginSoc, SelectsTheNpuFromTheWorkingCopy) {
  const SocCase& c = GetParam();
  SocId soc(c.soc);
  NativeFiles files(c.numNsps, c.extensions);
  BackendLog log;
  Backend b(files.config.dump());
  ASSERT_EQ(b->init(), 0);
  EXPECT_EQ(b->soc_id(), c.socId);
  EXPECT_EQ(b->npu_device(), c.device);
  EXPECT_EQ(b->npu_cores(), c.cores);
  // The warning is built from the row's own core list and count, and has() must agree with the
  // flag either way, so a warning that should not appear fails the row as well. For
  // "no_cores_on_690" it names sizes 1 and 3.
  const std::string warning = "Configured core_id size (" + std::to_string(c.cores.size()) +
                              ") does not match num_nsps (" + std::to_string(c.numNsps) +
                              "). Please use set_config (e.g., context.set_config(\"generator_npu-core\", "
                              "\"[0,1,2]\")) to set the appropriate core_id.";
  EXPECT_EQ(log.has(kWarning, warning), c.warned);
}

// On 677 the configured device_id is ignored and device 0 is used. On 690 cores come from "cores"
// entries, as an array or a single object, or from a core_id list. A fractional 1.5 in a "cores"
// entry is dropped, while 1.7 in a list becomes 1. The 676 rows hold one core against a count of 2
// without a warning, unlike the 690 row with too few cores. A leading space and plus sign are
// accepted in the id.
INSTANTIATE_TEST_SUITE_P(
    Selection, PluginSoc,
    ::testing::Values(
        SocCase{"device_on_676", "676\n", 2, R"({"devices": [{"device_id": 1}]})", 676, 1, {0}, false},
        SocCase{"no_device_id_on_676", "676\n", 2, R"({"devices": [{"x": 1}]})", 676, 0, {0}, false},
        SocCase{"device_ignored_elsewhere", "677\n", 2, R"({"devices": [{"device_id": 1}]})", 677, 0, {0}, false},
        SocCase{"cores_in_devices_on_690", " +690\n", 2,
                R"({"devices": [{"cores": [{"core_id": 2}]}, {"cores": {"core_id": 3}}, {"cores": [{"core_id": 1.5}]}]})",
                690, 0, {2, 3}, false},
        SocCase{"core_id_list_on_690", "690", 2, R"({"devices": [{"core_id": [0, 1.7]}]})", 690, 0, {0, 1}, false},
        SocCase{"no_cores_on_690", "690\n", 3, R"({"devices": [{"device_id": 1}]})", 690, 1, {0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginSocIdFile, UnparsableLineIsLoggedAndInitGoesOn) {
  // Leading digits are enough, so "42abc" gives 42. Text without digits and a number too large for
  // 64 bits both give 0 with an error carrying the system's reason, while an empty line gives 0
  // and no error is expected.
  const struct {
    std::string text;
    uint64_t socId;
    std::string error;
  } cases[] = {
      {"abc\n", 0, "Failed to parse soc_id 'abc': Invalid argument"},
      {"99999999999999999999999\n", 0, "Failed to parse soc_id '99999999999999999999999': Numerical result out of range"},
      {"\n", 0, ""},
      {"42abc\n", 42, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SocId soc(c.text);
    NativeFiles files;
    BackendLog log;
    Backend b(files.config.dump());
    EXPECT_EQ(b->init(), 0);
    EXPECT_EQ(b->soc_id(), c.socId);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.has(kError, c.error));
    }
  }
}

}  // namespace init_test
}  // namespace
}  // namespace tevra::test::plugin
