/*
 * Checks which profile configuration texts are accepted, and the status and standard-error line
 * each refused one gives. A table feeds texts to the C entry point one at a time, with standard
 * error captured around the call. Texts that are not JSON and null arguments are tested apart,
 * because the exact parser message is not compared there. The last test builds the configuration
 * object directly and follows the trace setting from it into a profiler.
 */
#include <gtest/gtest.h>

#include <string>

#include "Profiler.hpp"
#include "TevraProfile.h"
#include "support/Capture.hpp"

namespace {
namespace profile_config_test {

using tevra::test::FdCapture;

// With a null message the row expects a handle and silence; otherwise it expects no handle and
// this text followed by one newline.
struct ConfigCase {
  const char* text;
  Tevra_Status_t status;
  const char* message;  // exact standard-error line; null for success
};

// Fractional versions from 1 up to 2 pass, so 1.7 is accepted while 0.99 and 2 are not. Both
// 4294967297 and -4294967295 would become 1 if cut to 32 bits, so they show that the range is
// checked on the full value. Structural errors give -8 and unsupported versions -9. The row with a
// trace block lacking its version and an outer version of 7 expects the trace error, which fixes
// the order of those two checks.
const ConfigCase kCases[] = {
    {R"({"profile":{"version":1}})", 0, nullptr},
    {R"({"profile":{"version":1.7}})", 0, nullptr},
    {R"({"profile":{"version":1,"trace":{"enable":false,"version":1}}})", 0, nullptr},
    {R"({"profile":{"version":1,"trace":{"enable":true,"version":1.2}}})", 0, nullptr},
    // Repeated keys below the top level keep the last value.
    {R"({"profile":{"version":2,"version":1}})", 0, nullptr},
    {R"({"profile":{"version":2}})", -9, "Invalid profile config: unsupported version: 2"},
    {R"({"profile":{"version":2.5}})", -9, "Invalid profile config: unsupported version: 2.5"},
    {R"({"profile":{"version":0.99}})", -9, "Invalid profile config: unsupported version: 0.99"},
    // Out of the 32-bit range: refused, never truncated into range.
    {R"({"profile":{"version":4294967297}})", -9,
     "Invalid profile config: unsupported version: 4294967297"},
    {R"({"profile":{"version":-4294967295}})", -9,
     "Invalid profile config: unsupported version: -4294967295"},
    {R"({"profile":{"version":1e300}})", -9, "Invalid profile config: unsupported version: 1e+300"},
    {R"({"profile":{"version":"1"}})", -8, "Invalid profile config: version is not numeric"},
    {R"({"profile":{"version":true}})", -8, "Invalid profile config: version is not numeric"},
    {"{}", -8, "Missing profile field: profile"},
    {"[]", -8, "Profile config is not an object"},
    {"1", -8, "Profile config is not an object"},
    {R"({"profile":{}})", -8, "Missing profile field: version"},
    {R"({"profile":{"version":1},"profile":{"version":1}})", -8,
     R"(Multiple profile config key: "profile")"},
    // The repeated key is met before the syntax error after it.
    {R"({"profile":{"version":1},"profile":)", -8, R"(Multiple profile config key: "profile")"},
    {R"({"extra":1,"profile":{"version":1}})", -8, "Unknown profile config key: extra"},
    {R"({"profile":{"version":1,"x":1}})", -8, "Unknown profile config key: x"},
    {R"({"profile":[1]})", -8, "Invalid profile config: profile is not an object"},
    {R"({"profile":{"version":1,"trace":true}})", -8,
     "Invalid profile config: trace is not an object"},
    {R"({"profile":{"trace":{"enable":true},"version":7}})", -8, "Missing trace field: version"},
    {R"({"profile":{"version":1,"trace":{}}})", -8, "Missing trace field: enable"},
    {R"({"profile":{"version":1,"trace":{"enable":1,"version":1}}})", -8,
     "Invalid trace config: enable is not boolean"},
    {R"({"profile":{"version":1,"trace":{"enable":true,"version":1,"x":0}}})", -8,
     "Unknown trace config key: x"},
    {R"({"profile":{"version":1,"trace":{"enable":true,"version":"1"}}})", -8,
     "Invalid trace config: version is not numeric"},
    {R"({"profile":{"version":1,"trace":{"enable":true,"version":3}}})", -9,
     "Invalid trace config: unsupported version: 3"},
    {R"({"profile":{"version":1,"trace":{"enable":true,"version":2147483648}}})", -9,
     "Invalid trace config: unsupported version: 2147483648"},
};

TEST(ProfileConfig, EveryRowOfTheValidationTable) {
  for (const ConfigCase& row : kCases) {
    // The text is added to failure messages, since the rows share the same assertions.
    SCOPED_TRACE(row.text);
    TevraProfileConfig_Handle_t handle = nullptr;
    // Capture has to start before the call, or the error line would miss the string compared
    // below.
    FdCapture err(2);
    const Tevra_Status_t status = TevraProfileConfig_createFromJson(row.text, &handle);
    const std::string written = err.take();
    EXPECT_EQ(status, row.status);
    if (row.message == nullptr) {
      EXPECT_NE(handle, nullptr);
      EXPECT_EQ(written, "");
      EXPECT_EQ(TevraProfileConfig_free(handle), 0);
    } else {
      // A refused text must leave the caller's handle as it was, here null.
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(written, std::string(row.message) + "\n");
    }
  }
}

TEST(ProfileConfig, TextThatIsNotJsonAndNullArguments) {
  // These cover no input, an unclosed object, a missing value and a cut-off literal.
  for (const char* text : {"", "{", "{\"profile\":", "nul"}) {
    SCOPED_TRACE(text);
    TevraProfileConfig_Handle_t handle = nullptr;
    FdCapture err(2);
    EXPECT_EQ(TevraProfileConfig_createFromJson(text, &handle), TEVRA_STATUS_ERROR_JSON_FORMAT);
    // Only the exception's kind is searched for, so the test does not depend on the library's full
    // wording.
    EXPECT_NE(err.take().find("parse_error"), std::string::npos);
    EXPECT_EQ(handle, nullptr);
  }
  TevraProfileConfig_Handle_t handle = nullptr;
  // Either pointer being null gives -2, even when the other argument is valid.
  EXPECT_EQ(TevraProfileConfig_createFromJson(nullptr, &handle), -2);
  EXPECT_EQ(TevraProfileConfig_createFromJson(R"({"profile":{"version":1}})", nullptr), -2);
}

TEST(ProfileConfig, TracingIsOnOnlyWhenEnableIsTrue) {
  const struct {
    const char* text;
    bool traced;
  } rows[] = {
      {R"({"profile":{"version":1}})", false},
      {R"({"profile":{"version":1,"trace":{"enable":false,"version":1}}})", false},
      {R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto config = std::make_shared<tevra::Profiler::Config>(row.text);
    // A missing trace block and an explicit false have the same effect.
    EXPECT_EQ(config->isTraceEnabled(), row.traced);
    tevra::Profiler profiler(config);
    // The trace logger exists only when tracing is on, so callers can use the null pointer as the
    // test for it.
    EXPECT_EQ(profiler.getTraceLogger() != nullptr, row.traced);
    // A new profiler starts unbound and without loggers, whatever its trace setting.
    EXPECT_EQ(profiler.getUseCount(), 0);
    EXPECT_TRUE(profiler.getLoggers().empty());
  }
  EXPECT_EQ(tevra::Profiler().getTraceLogger(), nullptr);
}

}  // namespace profile_config_test
}  // namespace
