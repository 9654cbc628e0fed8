// Settings: set_config's value syntaxes and refusals, get_config's reports and their cut to
// the buffer, and the NPU selection written into the working copy (SoC 676 and 690), which a
// refused value leaves as it was, in the file and in the report alike.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendTesting.hpp"
#include "Dialog.hpp"
#include "platform/SimLib.hpp"

namespace tevra::test::plugin {
namespace {
namespace settings_test {

using nlohmann::json;
using nlohmann::ordered_json;

// Fills the buffer with a non-zero byte first, so the terminator that ends the returned text must
// have been written by get_config. The second argument is a key the reports do not depend on.
std::string report(Backend& b, const char* module, uint32_t size = 1024) {
  std::string buffer(size, '\x7f');
  EXPECT_EQ(b->get_config(module, "ignored", buffer.data(), size), 0);
  return buffer.substr(0, buffer.find('\0'));
}

// Looks up the dialog configuration behind the backend's handle, so the tests see what set_config
// really stored and not only the status it returned.
const json& dialogJson(const Backend& b) {
  return tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(b->dialog_config()))->getJson();
}

TEST(PluginSettings, ValuesAreParsedOrRefusedWithTheirTexts) {
  // Declared before the backend, and therefore destroyed after it: the simulated SoC id and the
  // files outlast their user.
  SocId soc;
  NativeFiles files;
  Backend b(files.config.dump());
  ASSERT_EQ(b->init(), 0);
  // The cases share one backend and run in order, so a stored value carries over. " -010" is read
  // as octal with leading space and sign, giving -8, and the two refused rows after it still
  // expect -8. 4294967296 is 2^32, one past what 32 bits hold.
  const struct {
    const char* module;
    const char* key;
    const char* value;
    int32_t status;
    std::string error;  // "" for success
    const char* pointer;
    json stored;
  } cases[] = {
      {"context", "generator_n-threads", "0x10", 0, "", "/dialog/engine/n-threads", 16},
      {"context", "generator_n-threads", " -010", 0, "", "/dialog/engine/n-threads", -8},
      {"context", "generator_n-threads", "12abc", -1, "Invalid integer format for key 'generator_n-threads': 12abc",
       "/dialog/engine/n-threads", -8},
      {"context", "generator_n-threads", "4294967296", -1,
       "Invalid integer format for key 'generator_n-threads': 4294967296", "/dialog/engine/n-threads", -8},
      {"context", "generator_use-mmap", "TRUE", 0, "", "/dialog/engine/backend/QnnHtp/use-mmap", true},
      {"context", "generator_use-mmap", "yes", -1,
       "Invalid boolean format for key 'generator_use-mmap': yes. (Expected 'true', 'false', '1', or '0')",
       "/dialog/engine/backend/QnnHtp/use-mmap", true},
      {"context", "generator_allow-async-init", "1", 0, "", "/dialog/engine/backend/QnnHtp/allow-async-init", true},
      {"context", "generator_cpu-mask", "", -1, "Value for key 'generator_cpu-mask' cannot be empty.",
       "/dialog/engine/backend/QnnHtp/cpu-mask", "0x0"},
      {"context", "generator_cpu-mask", "any text", 0, "", "/dialog/engine/backend/QnnHtp/cpu-mask", "any text"},
      {"context", "generator_npu-core", "[0]", -1, "Unknown generator key: generator_npu-core", nullptr, nullptr},
      {"context", "generator_npu-device", "1", -1, "Unknown generator key: generator_npu-device", nullptr, nullptr},
      {"context", "short", "1", -1, "Not support configuration key: short", nullptr, nullptr},
      {"context", "extractor_prompt", "1", -1, "Key 'extractor_prompt' is not allowed.", nullptr, nullptr},
      {"context", "llm_npu-core", "1", -1, "Not support configuration key: llm_npu-core", nullptr, nullptr},
      {"context", "enable_profiler", "maybe", -1,
       "Invalid boolean format for key 'enable_profiler': maybe. (Expected 'true', 'false', '1', or '0')", nullptr,
       nullptr},
      {"generator", "stream", "0", 0, "", nullptr, nullptr},
      {"generator", "temp", "0.5", -1, "Tevra dialog handle is not initialized.", nullptr, nullptr},
      {"other", "stream", "1", -1, "Unknown module name: other", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // A new log for each case, so the lines compared belong to this one call.
    BackendLog log;
    EXPECT_EQ(b->set_config(c.module, c.key, c.value), c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.lines(), (std::vector<BackendLog::Line>{{kError, c.error}}));
    }
    // Also checked for refused values, where the stored entry must still be the earlier one. Cases
    // without a pointer have no entry in the dialog JSON to look at.
    if (c.pointer != nullptr) {
      EXPECT_EQ(dialogJson(b).at(json::json_pointer(c.pointer)), c.stored);
    }
  }
  // Shows the effect of the case stream=0, which has no JSON pointer of its own.
  EXPECT_FALSE(b->stream());
  BackendLog log;
  // A null module is refused before it can be compared with the known names.
  EXPECT_EQ(b->set_config(nullptr, "k", "v"), -1);
  EXPECT_EQ(log.lines(), (std::vector<BackendLog::Line>{{kError, "Name, key, or value pointer is null."}}));
}

TEST(PluginSettings, ReportsAreExactAndCutToTheBuffer) {
  SocId soc;
  NativeFiles files;
  Backend b(files.config.dump());
  // Before init no generator key is allowed.
  EXPECT_EQ(b->set_config("context", "generator_n-threads", "1"), -1);
  ASSERT_EQ(b->init(), 0);
  // Compared as text, so the order of the keys and the absence of spaces count as well. No NPU key
  // appears in this report.
  const std::string context =
      R"({"status":{"context-size":256,"vocab-size":258},"settings":{"generator_n-threads":2,)"
      R"("generator_use-mmap":false,"generator_allow-async-init":false,"generator_cpu-mask":"0x0",)"
      R"("enable_profiler":false,"enable_prompt-cache":true}})";
  EXPECT_EQ(report(b, "context"), context);
  EXPECT_EQ(report(b, "generator"), R"({"stream":true})");
  EXPECT_EQ(report(b, "extractor"), R"({"prompt-template":[]})");
  // An unknown module is reported as JSON null with status 0, whereas set_config refuses one.
  EXPECT_EQ(report(b, "anything"), "null");
  // The terminator takes one of the 8 bytes, leaving the first 7 characters of the report,
  // {"statu.
  EXPECT_EQ(report(b, "context", 8), context.substr(0, 7));
  // With a single byte there is room for the terminator alone, and the call still succeeds.
  char one = 'x';
  EXPECT_EQ(b->get_config("context", "", &one, 1), 0);
  EXPECT_EQ(one, '\0');
}

TEST(PluginSettings, NpuDeviceOn676RewritesTheFirstDevice) {
  SocId soc("676\n");
  NativeFiles files(2, R"({"a": 1, "devices": [{"device_id": 0, "z": [1]}, {"device_id": 5}]})");
  Backend b(files.config.dump());
  ASSERT_EQ(b->init(), 0);
  // The path of the working copy exists only after init, and it is this copy that set_config
  // rewrites.
  const std::string path = b->htp_config_path();
  ASSERT_EQ(b->set_config("context", "generator_npu-device", "1"), 0);
  // ordered_json keeps the keys in file order, so this also shows that device_id was replaced in
  // place ahead of z. The second device keeps its id 5.
  EXPECT_EQ(ordered_json::parse(readText(path)).dump(),
            R"({"a":1,"devices":[{"device_id":1,"z":[1]},{"device_id":5}]})");
  // Parsing and dumping again with an indent of 4 must give the same bytes, which fixes the file's
  // formatting.
  EXPECT_EQ(readText(path), ordered_json::parse(readText(path)).dump(4));
  EXPECT_NE(report(b, "context").find(R"("generator_npu-device":1)"), std::string::npos);

  // A refused id changes neither the file nor the report.
  const std::string before = readText(path);
  BackendLog log;
  // On this SoC llm_npu-core is a known key and takes a device id, so 2 fails on its range and not
  // as an unsupported key.
  EXPECT_EQ(b->set_config("context", "llm_npu-core", "2"), -1);
  EXPECT_EQ(b->set_config("context", "generator_npu-device", "x"), -1);
  EXPECT_EQ(log.lines(), (std::vector<BackendLog::Line>{
                             {kError, "Invalid NPU ID: 2. NPU ID must be 0 or 1."},
                             {kError, "Invalid integer format for key 'generator_npu-device': x"}}));
  EXPECT_EQ(readText(path), before);
  // The selection in memory is checked next to the file and the report, since a refusal must leave
  // all three in agreement.
  EXPECT_EQ(b->npu_device(), 1);
  EXPECT_NE(report(b, "context").find(R"("generator_npu-device":1)"), std::string::npos);
  // The second key drives the same selection as generator_npu-device: npu_device() goes from 1 to
  // 0.
  ASSERT_EQ(b->set_config("context", "llm_npu-core", "0"), 0);
  EXPECT_EQ(b->npu_device(), 0);
}

TEST(PluginSettings, NpuCoresOn690RewriteTheDevicesAndRefusalsChangeNothing) {
  SocId soc("690\n");
  // Three NSPs recorded in the binary; one device holding a core template.
  NativeFiles files(3, R"({"devices": [{"device_id": 0, "core_id": [9], "cores": [{"core_id": 0, "perf": "high"}]}],
                           "tail": true})");
  // Opened before the backend is built, so it catches what init logs.
  BackendLog initLog;
  Backend b(files.config.dump());
  ASSERT_EQ(b->init(), 0);
  // The file lists one core while the binary records three NSPs. Init accepts this with a warning;
  // only a later set_config insists on the full count.
  ASSERT_EQ(b->npu_cores(), std::vector<int32_t>{0});
  EXPECT_FALSE(initLog.lines().empty()) << "the mismatch warning";
  const std::string path = b->htp_config_path();

  ASSERT_EQ(b->set_config("context", "generator_npu-core", "[0,1,2]"), 0);
  // Each chosen core gets a device of its own, copied from the template. The device's old core_id
  // list is gone, perf is kept, and core_id now follows perf because it was added anew. Keys
  // outside devices, such as tail, stay.
  const ordered_json expected = ordered_json::parse(R"({"devices": [
      {"device_id": 0, "cores": [{"perf": "high", "core_id": 0}]},
      {"device_id": 0, "cores": [{"perf": "high", "core_id": 1}]},
      {"device_id": 0, "cores": [{"perf": "high", "core_id": 2}]}], "tail": true})");
  EXPECT_EQ(readText(path), expected.dump(4));
  EXPECT_EQ(b->htp_config_path(), path);
  struct stat st {};
  // lstat describes the path itself, so a symbolic link there would show its own mode and not that
  // of its target. Only the owner may read or write the copy.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string reported = report(b, "context");
  EXPECT_NE(reported.find(R"("num_nsps":3)"), std::string::npos) << reported;
  EXPECT_NE(reported.find(R"("generator_npu-core":[0,1,2])"), std::string::npos) << reported;

  const std::string before = readText(path);
  // The length must equal the three NSPs, while ids may run from 0 to 3. "[1,4,1]" is out of range
  // and also repeats 1; the range error is the one reported. "5" is valid JSON but no array, and
  // an array with a string in it gets the same message.
  const struct {
    const char* value;
    std::string error;
  } refused[] = {
      {"[0,1]", "Core count mismatch for key 'generator_npu-core': size is 2, but m_num_nsps is 3"},
      {"[0,1,4]", "Core ID out of range for key 'generator_npu-core': got 4, expected range [0, 4)"},
      {"[0,1,1]", "Duplicate core ID found for key 'generator_npu-core': 1"},
      {"[1,4,1]", "Core ID out of range for key 'generator_npu-core': got 4, expected range [0, 4)"},
      {"5", "Invalid array format for key 'generator_npu-core': 5"},
      {"[0,\"a\",2]", "Invalid array format for key 'generator_npu-core': [0,\"a\",2]"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.value);
    BackendLog log;
    EXPECT_EQ(b->set_config("context", "generator_npu-core", r.value), -1);
    EXPECT_EQ(log.lines(), (std::vector<BackendLog::Line>{{kError, r.error}}));
    EXPECT_EQ(readText(path), before);
    EXPECT_EQ(b->npu_cores(), (std::vector<int32_t>{0, 1, 2}));
    // The whole report is compared with the one taken after the last accepted value, so no other
    // setting may have moved either.
    EXPECT_EQ(report(b, "context"), reported);
  }
  ASSERT_EQ(b->unload(), 0);
  // Unload deletes the working copy, so the path no longer exists.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace settings_test
}  // namespace
}  // namespace tevra::test::plugin
