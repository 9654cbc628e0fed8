/*
 * Checks the tevra::util helpers that parse configuration text, lay one JSON value over another
 * and copy JSON text out of a byte buffer. Table rows pair an input with its expected result, and
 * parse failures are first flattened to strings so that one column holds success and failure
 * alike. The overwriteJson cases pass the overlay as text, the mergeJson cases as parsed values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Utils.hpp"
#include "support/Exception.hpp"

namespace {
namespace utils_test {

using nlohmann::json;
using tevra::util::getJsonFromStr;

// Runs getJsonFromStr and reports "status:message", "parse" or "ok".
std::string outcome(const char* text) {
  json out;
  try {
    getJsonFromStr(text, out);
    return "ok";
  } catch (const tevra::Exception& e) {
    return std::to_string(e.status()) + ":" + e.what();
  } catch (const json::parse_error&) {
    return "parse";
  }
}

TEST(GetJsonFromStr, Table) {
  struct Row {
    const char* text;
    std::string expected;
  };
  // A repeated key is refused only at the top level, and the message shows it escaped again: the
  // key q"k is reported as "q\"k".
  const Row rows[] = {
      {nullptr, "-2:Config buffer cannot be null"},
      {R"({"a":1,"a":2})", "-8:Multiple top level config key: \"a\""},
      {R"({"q\"k":1,"q\"k":2})", "-8:Multiple top level config key: \"q\\\"k\""},
      {"[1]", "-8:Top level config is not an object"},
      {"5", "-8:Top level config is not an object"},
      {"", "parse"},
      {"{} // comment", "parse"},
      {"/* c */ {}", "parse"},
      {"{} {}", "parse"},
      {"{", "parse"},
      {R"({"a":{"b":1,"b":2}})", "ok"},
      {" {\"a\":1} \n", "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(row.text), row.expected) << (row.text ? row.text : "(null)");
  }
  json nested;
  getJsonFromStr(R"({"a":{"b":1,"b":2}})", nested);
  EXPECT_EQ(nested["a"]["b"], 2);  // nested repeats keep the last value
}

TEST(OverwriteJson, NullTextAndEmptyBases) {
  json base = {{"dialog", {{"type", "basic"}}}};
  try {
    tevra::util::overwriteJson(base, nullptr);
    // FAIL returns from the test, so a call that does not throw cannot slip past the handler.
    FAIL();
  } catch (const tevra::Exception& e) {
    EXPECT_EQ(e.status(), -8);
    EXPECT_STREQ(e.what(), "Input Json to overwrite the DLC is empty");
  }
  // An empty base stays empty although the overlay has a member; mergeJson, in contrast, does fill
  // an empty object.
  for (json empty : {json(nullptr), json::object(), json::array()}) {
    json copy = empty;
    tevra::util::overwriteJson(copy, R"({"x":1})");
    EXPECT_EQ(copy, empty);
  }
  json kept = base;
  tevra::util::overwriteJson(kept, "{}");
  EXPECT_EQ(kept, base);
}

TEST(OverwriteJson, MergeExamples) {
  json base = json::parse(R"({"dialog":{"type":"basic","max-num-tokens":200,"n":5,"o":{"k":1}},"s":"x"})");
  // Members merge by key: 200 becomes 10, type stays, extra is added, and n turns from a number
  // into an object. Inside an object null and "" overwrite, while as a whole overlay they are
  // ignored.
  tevra::util::overwriteJson(base, R"({"dialog":{"max-num-tokens":10,"extra":[1],"n":{"z":1},"o":null},"s":""})");
  EXPECT_EQ(base, json::parse(R"({"dialog":{"type":"basic","max-num-tokens":10,"extra":[1],"n":{"z":1},"o":null},"s":""})"));

  // An array replaces an object value.
  json other = json::parse(R"({"a":{"b":1}})");
  tevra::util::mergeJson(other, json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(other, json::parse(R"({"a":[1,2]})"));
}

TEST(MergeJson, NonObjectRules) {
  struct Row {
    json base, overlay, expected;
  };
  // An empty overlay (null, {}, [] or "") leaves the 1 in place, but false and 0 count as values
  // and replace the base.
  const Row rows[] = {
      {json(1), json(nullptr), json(1)},
      {json(1), json::object(), json(1)},
      {json(1), json::array(), json(1)},
      {json(1), json(""), json(1)},
      {json("a"), json("b"), json("b")},
      {json(true), json(false), json(false)},
      {json(1), json(0), json(0)},
      {json::object(), json(3), json(3)},
  };
  for (const Row& row : rows) {
    json base = row.base;
    tevra::util::mergeJson(base, row.overlay);
    EXPECT_EQ(base, row.expected) << row.base << " <- " << row.overlay;
  }
  // Deep copies: a later change of the overlay does not reach the base.
  json base = json::object();
  json overlay = {{"k", {{"v", 1}}}};
  tevra::util::mergeJson(base, overlay);
  overlay["k"]["v"] = 2;
  EXPECT_EQ(base["k"]["v"], 1);
}

TEST(TrimJsonText, Examples) {
  std::shared_ptr<uint8_t[]> out;
  // Ten bytes hold seven of text, then CR, LF and a zero; the returned length leaves out the
  // terminator that EXPECT_STREQ needs.
  const uint8_t record[10] = {'{', '"', 'a', '"', ':', '1', '}', '\r', '\n', 0};
  EXPECT_EQ(tevra::util::trimJsonText(record, 10, out), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.get()), "{\"a\":1}");

  const uint8_t noBrace[] = {'a', '\r', 'b'};
  EXPECT_EQ(tevra::util::trimJsonText(noBrace, 3, out), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.get()), "ab");

  // Empty input still yields a buffer, so index 0 can be read.
  EXPECT_EQ(tevra::util::trimJsonText(nullptr, 0, out), 0u);
  EXPECT_EQ(out[0], 0);
}

}  // namespace utils_test
}  // namespace
