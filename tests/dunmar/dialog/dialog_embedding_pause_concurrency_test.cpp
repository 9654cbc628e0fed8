// A pause asked for from another thread while an embedding prompt runs, then RESUME through
// the embedding query: the answer is the one the query gives uninterrupted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_embedding_pause_concurrency_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::charToken;
using tevra::test::ScriptedEngine;

// The answer to a four-row prompt; with `pause`, the engine's prompt step asks for a pause from
// a thread of its own after two rows, and RESUME finishes the query.
std::string answer(const tevra::test::DialogFixture& fixture, bool pause) {
  json config = fixture.config();
  std::vector<int32_t> script;
  for (const char c : std::string("hello")) script.push_back(charToken(c));
  config["engine"].update({{"input-type", 2}, {"row-bytes", 32}, {"script", script}});
  std::unique_ptr<dunmar::Dialog> dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  auto& engine = static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  std::string text;
  const auto collect = [&text](const std::string& piece, Code) {
    text += piece;
    return true;
  };
  const dunmar::T2ECallback zeros = [](dunmar::Dialog&, int32_t, void* row, uint32_t bytes) {
    std::memset(row, 0, bytes);
  };
  std::vector<uint8_t> rows(4 * 32, 1);
  std::vector<uint8_t> none;
  if (pause) {
    engine.pauseAt = 2;
    engine.midProcess = [&dialog] {
      std::thread other([&dialog] { dialog->pauseQuery(); });
      other.join();
    };
  }
  EXPECT_TRUE(dialog->query(rows, none, dunmar::Sentence::COMPLETE, zeros, {}, collect));
  if (pause) {
    EXPECT_NE(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
    EXPECT_EQ(dunmar::DialogTestAccess::unprocessedEmbedding(*dialog).size(), 2u * 32u);
    EXPECT_TRUE(text.empty());
    engine.midProcess = nullptr;
    std::vector<uint8_t> resumed;
    EXPECT_TRUE(dialog->query(resumed, none, dunmar::Sentence::RESUME, zeros, {}, collect));
    EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
  }
  return text;
}

TEST(EmbeddingPauseConcurrency, ResumeAfterAPauseFromAnotherThreadGivesTheSameAnswer) {
  tevra::test::DialogFixture fixture;
  const std::string plain = answer(fixture, false);
  EXPECT_EQ(plain, "hello");
  EXPECT_EQ(answer(fixture, true), plain);
}

}  // namespace dialog_embedding_pause_concurrency_test
}  // namespace
