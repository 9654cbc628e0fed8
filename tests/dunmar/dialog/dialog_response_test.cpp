// Response delivery: what each kind of callback holder receives from deliver and sendCode,
// shared holders between copies, and the context-limit exception.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/dialog/ResponseCallback.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/CountingNew.hpp"
#include "support/Exception.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogFixtures.hpp"

namespace {
namespace dialog_response_test {

using dunmar::ResponseCallback;
using dunmar::Sentence::Code;
using tevra::test::charToken;

// Runs the callbacks against a real tokenizer without a dialog or an engine. The environment is
// declared first and so is destroyed last.
class Response : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = dunmar::Context::create(env, "ctx", nlohmann::json::object());
    tokenizer = dunmar::Tokenizer::createFromJson(*ctx, tevra::test::perCharTokenizerJson());
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // tokenizer.
    ASSERT_NE(tokenizer, nullptr);
  }
  // Supplies the expected text for ids whose characters the test does not spell out.
  std::string dec(int32_t id) { return tokenizer->decode({id}); }

  std::shared_ptr<dunmar::Env> env = tevra::test::makeTestEnv();
  std::shared_ptr<dunmar::Context> ctx;
  std::unique_ptr<dunmar::Tokenizer> tokenizer;
};

TEST_F(Response, TextKindDecodesEachDeliveryAlone) {
  std::vector<std::pair<std::string, int>> got;
  ResponseCallback r = ResponseCallback::text([&](const std::string& text, Code code) {
    got.emplace_back(text, code);
    return code != dunmar::Sentence::END;
  });
  const int32_t hi[] = {charToken('h'), charToken('i')};
  EXPECT_TRUE(r.deliver(hi, 2, dunmar::Sentence::BEGIN, *tokenizer));
  // A null pointer gives empty text even with a count of 3, so the count alone never causes a
  // read. The next line covers the opposite case, a valid pointer with a count of 0.
  EXPECT_TRUE(r.deliver(nullptr, 3, dunmar::Sentence::CONTINUE, *tokenizer));
  EXPECT_TRUE(r.deliver(hi, 0, dunmar::Sentence::CONTINUE, *tokenizer));
  // The callback returns false for END, and deliver hands that answer back to its caller.
  EXPECT_FALSE(r.deliver(hi + 1, 1, dunmar::Sentence::END, *tokenizer));
  r.sendCode(dunmar::Sentence::ABORT, *tokenizer);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"hi", 1}, {"", 2}, {"", 2}, {"i", 3}, {"", 4}}));
}

TEST_F(Response, TokenKindPassesIdsUnchanged) {
  // Keeps the pointers themselves, so the checks below prove that the caller's array is passed on
  // without a copy.
  std::vector<std::tuple<const int32_t*, uint32_t, int>> got;
  ResponseCallback r = ResponseCallback::tokens([&](const int32_t* ids, uint32_t n, Code code) {
    got.emplace_back(ids, n, code);
    return false;
  });
  const int32_t ids[] = {5, 6};
  EXPECT_FALSE(r.deliver(ids, 2, dunmar::Sentence::BEGIN, *tokenizer));
  r.sendCode(dunmar::Sentence::END, *tokenizer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_tuple(static_cast<const int32_t*>(ids), 2u, 1));
  // A code sent alone arrives as a null pointer with a count of 0, so a token callback must look
  // at the count before it reads.
  EXPECT_EQ(got[1], std::make_tuple(static_cast<const int32_t*>(nullptr), 0u, 3));
}

TEST_F(Response, BatchKindDecodesPerRowAndSkipsFinishedRows) {
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<bool>> flags;
  ResponseCallback r = ResponseCallback::batch(
      [&](const std::vector<std::string>& t, const std::vector<bool>& f, Code) {
        texts.push_back(t);
        flags.push_back(f);
        return true;
      });
  r.finished = {false, true};  // the third row has no flag: not finished
  // Each id belongs to one row. Row 1 is finished, so its id 9 is not decoded and its text is
  // empty, but it keeps its place and row 2 stays at index 2.
  const int32_t ids[] = {7, 9, 11};
  EXPECT_TRUE(r.deliver(ids, 3, dunmar::Sentence::CONTINUE, *tokenizer));
  EXPECT_TRUE(r.deliver(nullptr, 3, dunmar::Sentence::END, *tokenizer));
  r.sendCode(dunmar::Sentence::ABORT, *tokenizer);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], (std::vector<std::string>{dec(7), "", dec(11)}));
  // Without ids the callback gets an empty list and not three empty strings, so it must not index
  // the texts by row when only a code arrives.
  EXPECT_EQ(texts[1], std::vector<std::string>{});
  EXPECT_EQ(texts[2], std::vector<std::string>{});
  // The flags are passed as they are stored, two for three rows, and are not padded to the number
  // of rows.
  for (const auto& f : flags) EXPECT_EQ(f, (std::vector<bool>{false, true}));

  // A batch holder without a function accepts the delivery and returns true, whereas kinds 1 and 2
  // throw in that state.
  ResponseCallback none;
  none.kind = ResponseCallback::BATCH;
  EXPECT_TRUE(none.deliver(ids, 3, dunmar::Sentence::CONTINUE, *tokenizer));
  none.sendCode(dunmar::Sentence::END, *tokenizer);
}

// Once warm, batched deliveries of short texts allocate nothing of their own; a delivery made
// from inside the callback gets texts of its own and leaves the outer ones as they were.
TEST_F(Response, BatchDeliveryReusesItsTextsAndNestsSafely) {
  std::vector<std::string> inner;
  std::vector<std::string> outerAfter;
  ResponseCallback nestedOne = ResponseCallback::batch(
      [&](const std::vector<std::string>& t, const std::vector<bool>&, Code) {
        inner = t;
        return true;
      });
  bool nest = false;
  ResponseCallback r = ResponseCallback::batch([&](const std::vector<std::string>& t, const std::vector<bool>&, Code) {
    // The nested delivery goes through a second holder, so the test also covers reused texts that
    // two holders might share. If they did, t would read "z" afterwards instead of a to d.
    if (nest) {
      const int32_t z[] = {charToken('z')};
      nestedOne.deliver(z, 1, dunmar::Sentence::CONTINUE, *tokenizer);
      outerAfter = t;
    }
    return true;
  });
  const int32_t ids[] = {charToken('a'), charToken('b'), charToken('c'), charToken('d')};
  // The first delivery may allocate while it sets up its texts, so it is kept out of the count.
  EXPECT_TRUE(r.deliver(ids, 4, dunmar::Sentence::CONTINUE, *tokenizer));  // warm
  size_t allocations = 0;
  {
    const tevra::test::AllocationCount count;
    for (int step = 0; step < 64; ++step) r.deliver(ids, 4, dunmar::Sentence::CONTINUE, *tokenizer);
    // The value is read before the counting scope ends and before any test macro can add
    // allocations of its own.
    allocations = count.value();
  }
  // The tokenizer's incremental decoder grows its history now and then; the delivery itself
  // allocates nothing (it made two per call before).
  EXPECT_LT(allocations, 8u);
  nest = true;
  EXPECT_TRUE(r.deliver(ids, 4, dunmar::Sentence::CONTINUE, *tokenizer));
  EXPECT_EQ(inner, std::vector<std::string>{"z"});
  EXPECT_EQ(outerAfter, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(Response, UnknownKindAndEmptyFunctions) {
  const int32_t ids[] = {1};
  // For kinds outside the known range the text function is set but must not run: deliver returns
  // false and sendCode does nothing.
  for (int32_t kind : {0, 4, -1}) {
    ResponseCallback r;
    r.kind = kind;
    *r.textCallback = [](const std::string&, Code) -> bool { ADD_FAILURE(); return true; };
    EXPECT_FALSE(r.deliver(ids, 1, dunmar::Sentence::BEGIN, *tokenizer));
    r.sendCode(dunmar::Sentence::END, *tokenizer);
  }
  // A new holder has its function objects in place but empty, so calling through one throws
  // std::bad_function_call, for a delivery and for a lone code alike.
  for (int32_t kind : {1, 2}) {
    ResponseCallback r;
    r.kind = kind;
    EXPECT_THROW(r.deliver(ids, 1, dunmar::Sentence::BEGIN, *tokenizer), std::bad_function_call);
    EXPECT_THROW(r.sendCode(dunmar::Sentence::END, *tokenizer), std::bad_function_call);
  }
}

TEST_F(Response, CopiesShareTheHolders) {
  int calls = 0;
  ResponseCallback a = ResponseCallback::text([&](const std::string&, Code) {
    ++calls;
    return true;
  });
  // The copy is made before the function is replaced through a. It sees the new function because
  // both point to the same function object.
  ResponseCallback b = a;
  *a.textCallback = [&](const std::string&, Code) {
    calls += 10;
    return true;
  };
  b.deliver(nullptr, 0, dunmar::Sentence::BEGIN, *tokenizer);
  // The result is 10 and not 1, so only the replacement ran, although the call went through b.
  EXPECT_EQ(calls, 10);
  b.finished.push_back(true);
  // The finished flags are stored by value, so each copy tracks its own rows.
  EXPECT_TRUE(a.finished.empty());
  EXPECT_FALSE(a.reserved);
}

TEST(ContextLimit, CarriesStatusFourAndTheMessage) {
  try {
    // Thrown as the derived type and caught by reference to the base, so the status and the text
    // must both be reachable through tevra::Exception.
    throw tevra::ContextLimitException("Context Size was exceeded.");
  } catch (const tevra::Exception& e) {
    EXPECT_EQ(e.status(), 4);
    EXPECT_STREQ(e.what(), "Context Size was exceeded.");
  }
  // The default constructor supplies the same text as the one passed explicitly above.
  EXPECT_STREQ(tevra::ContextLimitException().what(), "Context Size was exceeded.");
}

}  // namespace dialog_response_test
}  // namespace
