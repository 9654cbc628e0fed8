/*
 * Checks how configuration values are looked up in JSON. A mandatory lookup throws when its key is
 * absent, while an optional one falls back to the caller's default. Calls expected to fail mostly
 * go through a helper that turns the exception into its text, so the exact wording is part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/common/ConfigUtils.hpp"

namespace {
namespace config_utils_test {

using nlohmann::json;

// Gives a marker text when nothing is thrown, so a call that wrongly succeeds shows up as a
// mismatch.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(ConfigUtils, MandatoryKeys) {
  const json config = {{"prefix", "past_"}, {"n", 3}, {"obj", {{"a", 1}}}};
  EXPECT_EQ(dunmar::mandatoryConfigString(config, "prefix"), "past_");
  EXPECT_EQ(dunmar::mandatoryConfig(config, "obj"), (json{{"a", 1}}));
  EXPECT_EQ(dunmar::mandatoryConfig(config, "n"), json(3));

  // The first call finds its key and fails on the conversion, so the JSON library's own error
  // comes through. The others fail the lookup. The dump lists keys in sorted order, hence n, obj,
  // prefix.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { dunmar::mandatoryConfigString(config, "n"); },
       "[json.exception.type_error.302] type must be string, but is number"},
      {[&] { dunmar::mandatoryConfigString(config, "x"); },
       R"(dunmar: mandatory config key : (x) not found in : {"n":3,"obj":{"a":1},"prefix":"past_"})"
       "\n"},
      {[&] { dunmar::mandatoryConfig(json::array({1, "ü"}), "x"); },
       "dunmar: mandatory config key : (x) not found in : [1,\"ü\"]\n"},
      {[&] { dunmar::mandatoryConfigString(json(), "type"); },
       "dunmar: mandatory config key : (type) not found in : null\n"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(messageOf(call), message);
}

// A present key of the wrong type throws instead of yielding the default: 1 is not accepted as a
// boolean.
TEST(ConfigUtils, DefaultsApplyOnlyToAbsentKeysAndNonObjects) {
  const json config = {{"flag", 1}, {"name", "n"}, {"list", {"a", 2}}};
  EXPECT_EQ(dunmar::optionalConfig<std::string>(config, "name", "d"), "n");
  EXPECT_EQ(dunmar::optionalConfig<std::string>(config, "other", "d"), "d");
  EXPECT_EQ(dunmar::optionalConfig<std::string>(json::array({1}), "name", "d"), "d");
  EXPECT_EQ(dunmar::optionalConfig<bool>(json("x"), "flag", true), true);
  EXPECT_EQ(messageOf([&] { dunmar::optionalConfig<bool>(config, "flag", false); }),
            "[json.exception.type_error.302] type must be boolean, but is number");
  EXPECT_EQ(messageOf([&] { dunmar::optionalConfig<std::string>(config, "flag", ""); }),
            "[json.exception.type_error.302] type must be string, but is number");
  EXPECT_THROW(dunmar::optionalConfig<std::vector<std::string>>(config, "list", {}),
               json::type_error);
}

}  // namespace config_utils_test
}  // namespace
