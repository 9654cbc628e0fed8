// The GPIO marker over a stand-in tool that appends its arguments (after the first, the file
// it writes) as one line per run: what construction, set and clear run, how the configuration
// reaches the tool untouched by any shell, and the markers of a dialog's queries.
#include "dunmar/common/GpioMarker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/dialog/Dialog.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace gpio_marker_test {

using nlohmann::json;

std::string toolPath() { return std::string(outputDir()) + "/tevra-gpio-fixture"; }

// A missing file gives an empty list, the same as a tool that never ran.
std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own temporary directory, and the command names a file in it, so the lines
// found there come from that test's runs alone.
class GpioMarker : public ::testing::Test {
 protected:
  // A null number leaves the key out altogether, which is how the tests reach the default line
  // number of -1.
  json config(json gpioNum = 23) const {
    json c = {{"tool-path", toolPath()}, {"command", runs.string()}};
    if (!gpioNum.is_null()) c["gpio-num"] = gpioNum;
    return c;
  }

  TempDir dir;
  // Must be declared after dir, because its initializer uses that directory and members are
  // initialized in declaration order.
  std::filesystem::path runs = dir.path() / "runs";
};

// Traced by value: construction writes 0, the three sets write 1, 0 and 1, and clear writes 0,
// which makes five runs.
TEST_F(GpioMarker, ConstructionClearsThenEachSetFlipsAndClearDrivesLow) {
  auto marker = dunmar::GpioMarker::create(config());
  ASSERT_TRUE(marker->isEnabled());
  EXPECT_EQ(linesOf(runs), (std::vector<std::string>{"23=0"}));
  marker->set();
  EXPECT_EQ(marker->value, 1);
  marker->set();
  EXPECT_EQ(marker->value, 0);
  marker->set();
  marker->clear();
  EXPECT_EQ(marker->value, 0);
  EXPECT_EQ(linesOf(runs), (std::vector<std::string>{"23=0", "23=1", "23=0", "23=1", "23=0"}));
}

TEST_F(GpioMarker, CommandWordsReachTheToolUnchangedWithoutAShell) {
  const std::filesystem::path other = dir.path() / "other";
  json c = config();
  // The command is split at spaces and tabs, and blanks at either end are dropped. The first word
  // is the file to write and the rest arrive as separate arguments, so the tab shows up as a
  // single space in the recorded line. A shell would have run the touch and created the other
  // file.
  c["command"] = "  " + runs.string() + " ; $(touch " + other.string() + ")\ta;b `x` 'q'  ";
  auto marker = dunmar::GpioMarker::create(c);
  marker->set();
  EXPECT_EQ(linesOf(runs),
            (std::vector<std::string>{"; $(touch " + other.string() + ") a;b `x` 'q' 23=0",
                                      "; $(touch " + other.string() + ") a;b `x` 'q' 23=1"}));
  EXPECT_FALSE(std::filesystem::exists(other));
}

// Fractions are cut toward zero, so -7.9 gives -7, and values beyond the 32-bit range stop at its
// limits.
TEST_F(GpioMarker, LineNumberConversions) {
  const std::pair<json, std::string> cases[] = {
      {7.9, "7=0"},   {-7.9, "-7=0"}, {nullptr, "-1=0"}, {true, "1=0"}, {false, "0=0"},
      {1e300, "2147483647=0"}, {-1e300, "-2147483648=0"}, {0, "0=0"},
  };
  for (const auto& [number, line] : cases) {
    // The tool appends, so lines from the previous case would otherwise remain in the file.
    std::filesystem::remove(runs);
    // The marker is dropped at once. The single expected line is its construction's clear, so
    // destroying it must run nothing.
    dunmar::GpioMarker::create(config(number));
    EXPECT_EQ(linesOf(runs), (std::vector<std::string>{line})) << number.dump();
  }
}

TEST_F(GpioMarker, WithoutAnExistingToolNothingEverRuns) {
  const json configs[] = {
      {{"tool-path", (dir.path() / "missing").string()}, {"command", runs.string()}, {"gpio-num", 23}},
      {{"command", runs.string()}, {"gpio-num", 23}},
      json(),
      json(5),
      json::array({toolPath(), runs.string()}),
  };
  for (const json& c : configs) {
    auto marker = dunmar::GpioMarker::create(c);
    EXPECT_FALSE(marker->isEnabled()) << c.dump();
    marker->set();
    marker->clear();
    marker->set();
  }
  EXPECT_FALSE(std::filesystem::exists(runs));
}

// The error must come before the tool is first run, so the file may not exist even though the tool
// path is valid in most cases.
TEST_F(GpioMarker, KeysOfAWrongTypeAreTypeErrors) {
  const std::pair<const char*, json> cases[] = {
      {"gpio-num", "x"}, {"gpio-num", json::array()}, {"tool-path", 5}, {"command", json::object()}};
  for (const auto& [key, value] : cases) {
    json c = config();
    c[key] = value;
    try {
      dunmar::GpioMarker::create(c);
      ADD_FAILURE() << key << " accepted";
    } catch (const json::type_error& e) {
      EXPECT_EQ(e.id, 302) << key;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(runs));
}

TEST_F(GpioMarker, ADialogFlipsTheLineAtItsTimingPointsAndEndsLow) {
  registerScriptedEngine();
  DialogFixture fixture;
  json dialogConfig = fixture.config();
  dialogConfig["gpio"] = config();
  // The engine is scripted to answer with two characters and the end token, which gives the query
  // a short, fixed course.
  dialogConfig["engine"]["script"] = {charToken('o'), charToken('k'), kEosToken};
  auto dialog = dunmar::Dialog::create(fixture.env(), "dialog0", dialogConfig);
  // Construction: the marker's own clear, then the dialog's first set.
  EXPECT_EQ(linesOf(runs), (std::vector<std::string>{"23=0", "23=1"}));

  ASSERT_TRUE(dialog->query("hi", dunmar::Sentence::COMPLETE, [](const std::string&, dunmar::Sentence::Code) {
    return true;
  }));
  const std::vector<std::string> lines = linesOf(runs);
  ASSERT_GE(lines.size(), 5u);
  // Every line but the last is a set, flipping the line; the answer ends with set, clear.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], i % 2 == 1 ? "23=1" : "23=0") << "line " << i;
  }
  EXPECT_EQ(lines.back(), "23=0");
}

}  // namespace gpio_marker_test
}  // namespace
}  // namespace tevra::test
