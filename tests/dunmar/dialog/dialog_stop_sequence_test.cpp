// The stop-sequence filter: pieces held while a sequence may be forming, what goes out when
// a candidate dies or completes, the pieces kept for their removal from the KV cache, and
// replacing the list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/dialog/Dialog.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"

namespace {
namespace dialog_stop_sequence_test {

using dunmar::Sentence::Code;
using nlohmann::json;
constexpr Code C = dunmar::Sentence::CONTINUE;
constexpr Code E = dunmar::Sentence::END;

using Delivery = std::pair<std::string, int>;

class StopSequences : public ::testing::Test {
 protected:
  // The engine section is removed: the tests hand pieces straight to the filter and need no model.
  std::unique_ptr<dunmar::Dialog> dialog(const std::vector<std::string>& sequences) {
    json config = fixture.config();
    config.erase("engine");
    config["prompt"] = {{"stop-sequence", sequences}};
    return dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }

  // Filters the pieces in order; returns each piece's result.
  std::vector<bool> run(dunmar::Dialog& d, const std::vector<std::pair<std::string, Code>>& pieces) {
    // The shared callback returns true each time, so a false result here comes from a completed
    // sequence and not from a refusal.
    std::vector<bool> results;
    for (const auto& [text, code] : pieces) {
      results.push_back(d.filterStopSequences(text, code, callback));
    }
    return results;
  }

  tevra::test::DialogFixture fixture;
  std::vector<Delivery> out;
  dunmar::Dialog::TextCallback callback = [this](const std::string& text, Code code) {
    out.emplace_back(text, static_cast<int>(code));
    return true;
  };
};

struct Case {
  const char* name;
  std::vector<std::string> sequences;
  std::vector<std::pair<std::string, Code>> pieces;
  std::vector<Delivery> delivered;
  std::vector<bool> results;
  bool hit;
  // Whole pieces kept after a hit, beginning with the one in which the match starts; the rows
  // without a hit end with none.
  std::vector<std::string> held;
};

TEST_F(StopSequences, FilterTable) {
  // In the first row "xy" passes at once. "z#" and "#" may begin "###" and are held, and each is
  // answered with an empty delivery. "#w" completes the sequence: "z" goes out, then an empty END,
  // the w is dropped and the result is false.
  const std::vector<Case> cases = {
      {"held across pieces, completed in the last",
       {"###"},
       {{"xy", C}, {"z#", C}, {"#", C}, {"#w", C}},
       {{"xy", C}, {"", C}, {"", C}, {"z", C}, {"", E}},
       {true, true, true, false},
       true,
       {"z#", "#", "#w"}},
      {"whole sequence after text in one piece",
       {"###"},
       {{"done.###", C}},
       {{"done.", C}, {"", E}},
       {false},
       true,
       {"done.###"}},
      {"failed candidate goes out with the new piece",
       {"###"},
       {{"##", C}, {"a", C}},
       {{"", C}, {"##a", C}},
       {true, true},
       false,
       {}},
      {"END while a candidate is pending",
       {"###"},
       {{"x", C}, {"#", C}, {"#", E}},
       {{"x", C}, {"", C}, {"##", C}, {"", E}},
       {true, true, true},
       false,
       {}},
      {"shorter sequence that prefixes a longer one ends first",
       {"abc", "ab"},
       {{"xab", C}},
       {{"x", C}, {"", E}},
       {false},
       true,
       {"xab"}},
      {"text after a dead candidate in the completing piece",
       {"###"},
       {{"a#b###", C}},
       {{"a#b", C}, {"", E}},
       {false},
       true,
       {"a#b###"}},
      {"text after dead candidates in held pieces",
       {"###"},
       {{"a#", C}, {"#b#", C}, {"##", C}},
       {{"", C}, {"", C}, {"a##b", C}, {"", E}},
       {true, true, false},
       true,
       {"#b#", "##"}},
      {"earlier candidates die at the first byte of a piece that starts a new one",
       {"###"},
       {{"##", C}, {"a#", C}, {"b", C}},
       {{"", C}, {"##", C}, {"", C}, {"a#b", C}},
       {true, true, true},
       false,
       {}},
      {"an empty sequence never matches",
       {""},
       {{"abc", C}, {"", E}},
       {{"abc", C}, {"", E}},
       {true, true},
       false,
       {}},
      {"a sequence across token pieces of one byte",
       {"</s>"},
       {{"ok<", C}, {"/", C}, {"s", C}, {">", C}},
       {{"", C}, {"", C}, {"", C}, {"ok", C}, {"", E}},
       {true, true, true, false},
       true,
       {"ok<", "/", "s", ">"}},
  };
  // In the row with dead candidates in held pieces, "a#", "#b#" and "##" join to "a##b###". The
  // first two # die at b, and the match starts at the last byte of "#b#". So "a##b" is delivered,
  // and "a#" is not kept because it lies wholly before the match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    auto d = dialog(c.sequences);
    EXPECT_EQ(run(*d, c.pieces), c.results);
    EXPECT_EQ(out, c.delivered);
    EXPECT_EQ(dunmar::DialogTestAccess::heldStop(*d).hit, c.hit);
    EXPECT_EQ(dunmar::DialogTestAccess::heldStop(*d).pieces, c.held);
    // The two lists run in parallel, one start per kept piece.
    EXPECT_EQ(dunmar::DialogTestAccess::heldStop(*d).matchStarts.size(),
              dunmar::DialogTestAccess::heldStop(*d).pieces.size());
  }
}

TEST_F(StopSequences, MatchStartOfTheFirstKeptPiece) {
  auto d = dialog({"###"});
  run(*d, {{"xy", C}, {"z#", C}, {"#", C}, {"#w", C}});
  // In "z#" the match starts at byte 1, after the z that was delivered. The later pieces belong to
  // the match from their first byte, so their start is 0.
  EXPECT_EQ(dunmar::DialogTestAccess::heldStop(*d).matchStarts, (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_EQ(d->heldText(), "z###w");
  d->clearStopSequenceHold();
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*d).pieces.empty());
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*d).matchStarts.empty());
}

TEST_F(StopSequences, CallbackRefusalOfAPassedPiece) {
  auto d = dialog({"###"});
  int calls = 0;
  const dunmar::Dialog::TextCallback refuse = [&calls](const std::string&, Code) {
    ++calls;
    return false;
  };
  // This false is the callback's answer, with no match. The return value alone does not tell a
  // refusal from a completed sequence; the hit flag does.
  EXPECT_FALSE(d->filterStopSequences("abc", C, refuse));
  EXPECT_EQ(calls, 1);
  // A held piece answers with the empty delivery's result.
  EXPECT_FALSE(d->filterStopSequences("#", C, refuse));
  EXPECT_EQ(dunmar::DialogTestAccess::heldStop(*d).pieces.size(), 1u);
}

// An answer that ends early (callback refusal, full context, abort) leaves pieces held; the
// start of the next answer and reset drop them with the partial match.
TEST_F(StopSequences, HeldPiecesDoNotOutliveTheirAnswer) {
  auto d = dialog({"###"});
  // Leaves "##" pending. If it survived the reset, the "#" of the next "#b" would complete "###"
  // and end that answer.
  run(*d, {{"a#", C}, {"#", C}});
  ASSERT_EQ(dunmar::DialogTestAccess::heldStop(*d).pieces.size(), 2u);
  d->resetStopSequenceFilter();
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*d).pieces.empty());
  out.clear();
  run(*d, {{"#b", C}});
  EXPECT_EQ(out, (std::vector<Delivery>{{"#b", C}}));

  // The same check for the dialog's full reset, here with one piece that holds two of the three
  // bytes.
  run(*d, {{"x##", C}});
  ASSERT_EQ(dunmar::DialogTestAccess::heldStop(*d).pieces.size(), 1u);
  d->reset();
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*d).pieces.empty());
  out.clear();
  run(*d, {{"#c", C}});
  EXPECT_EQ(out, (std::vector<Delivery>{{"#c", C}}));
}

TEST_F(StopSequences, SetStopSequenceReplacesOrKeepsTheList) {
  auto d = dialog({"###"});
  EXPECT_FALSE(dunmar::DialogTestAccess::stopSequences(*d).empty());
  // A wrongly typed entry changes nothing.
  EXPECT_THROW(d->setStopSequence(json{{"stop-sequence", 5}}), json::type_error);
  // The "ok" before the bad entry must not get in either, so the entries have to be read in full
  // before the old list is replaced. The "#" held below shows that "###" is still in force.
  EXPECT_THROW(d->setStopSequence(json{{"stop-sequence", {"ok", 1}}}), json::type_error);
  EXPECT_FALSE(dunmar::DialogTestAccess::stopSequences(*d).empty());
  run(*d, {{"#", C}});
  EXPECT_EQ(dunmar::DialogTestAccess::heldStop(*d).pieces.size(), 1u);
  d->resetStopSequenceFilter();

  d->setStopSequence(json{{"stop-sequence", {"!!"}}});
  out.clear();
  run(*d, {{"##", C}, {"a!!", C}});
  EXPECT_EQ(out, (std::vector<Delivery>{{"##", C}, {"a", C}, {"", E}}));

  for (const json& value : {json{{"stop-sequence", json::array()}}, json("x"), json()}) {
    // A list is set again so that each value has something to clear: an empty array, a bare string
    // and null all empty it.
    d->setStopSequence(json{{"stop-sequence", {"!!"}}});
    d->setStopSequence(value);
    EXPECT_TRUE(dunmar::DialogTestAccess::stopSequences(*d).empty()) << value.dump();
  }
  // The next answer starts without the pieces held for removal.
  d->resetStopSequenceFilter();
  // The match on "a!!" set the flag; clearing it makes the last check speak for this run alone.
  dunmar::DialogTestAccess::heldStop(*d).hit = false;
  out.clear();
  run(*d, {{"!!", C}, {"###", E}});
  // With nothing pending, END goes out together with its text. In the table's row with a pending
  // candidate the text goes first and an empty END follows.
  EXPECT_EQ(out, (std::vector<Delivery>{{"!!", C}, {"###", E}}));
  EXPECT_FALSE(dunmar::DialogTestAccess::heldStop(*d).hit);
}

}  // namespace dialog_stop_sequence_test
}  // namespace
