// A paused text answer, resumed, streams the same bytes as the answer without a pause, also
// when the pause falls inside a multi-byte character. The scripted engine answers byte by byte
// over the byte-level tokenizer of tevra-run's tiny model (id b is byte b), with an answer made
// mostly of multi-byte characters; the pause comes after every piece in turn from the
// callback, and at random times from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Dialog.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace dialog_resume_text_concurrency_test {

using nlohmann::json;

const std::string kAnswer = "h\u00e9 \u20ac\U0001F600 \u4e2d\u6587 \u00fc\u00df \u2603!";

struct Stream {
  std::string text;
  int last = -1;
  std::atomic<size_t> pieces{0};
  Dialog* dialog = nullptr;
  size_t pauseAfter = 0;  // 0: no pause from the callback
  std::chrono::microseconds perPiece{0};

  static void callback(const char* response, TevraDialog_SentenceCode_t code, const void* user) {
    auto* self = static_cast<Stream*>(const_cast<void*>(user));
    if (response != nullptr) self->text += response;
    self->last = code;
    const size_t n = self->pieces.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (n == self->pauseAfter) self->dialog->signal(TEVRA_DIALOG_SIGNAL_PAUSE);
    if (self->perPiece.count() > 0) std::this_thread::sleep_for(self->perPiece);
  }
};

class ResumedText : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::copy_file(fs::path(::tevra::test::sourceDir()) / "apps" / "tevra-run" / "tokenizer.json",
                  m_fixture.dir() / "tokenizer.json", fs::copy_options::overwrite_existing);
    std::vector<int32_t> script;
    for (const unsigned char byte : kAnswer) script.push_back(byte);
    setScriptedBackend({{"script", script}});
    const json context = {{"version", 1}, {"size", 128}, {"n-vocab", 258}, {"bos-token", 256}, {"eos-token", 257}};
    m_config = m_fixture.makeConfig(m_fixture.config({{"context", context}}));
    ASSERT_NE(m_config, nullptr);
  }
  void TearDown() override {
    if (m_config != nullptr) TevraDialogConfig_free(m_config);
  }

  // A new dialog (the scripted answer starts over), or null after a failed assertion.
  TevraDialog_Handle_t open() {
    TevraDialog_Handle_t handle = nullptr;
    EXPECT_EQ(TevraDialog_create(m_config, &handle), TEVRA_STATUS_SUCCESS);
    return handle;
  }
  static Dialog* object(TevraDialog_Handle_t handle) { return Dialog::get(reinterpret_cast<uint64_t>(handle)).get(); }
  static bool paused(TevraDialog_Handle_t handle) {
    return dunmar::DialogTestAccess::pausedQuery(object(handle)->inner()).held();
  }

  DialogApiFixture m_fixture;
  TevraDialogConfig_Handle_t m_config = nullptr;
};

Tevra_Status_t ask(TevraDialog_Handle_t handle, Stream& stream, TevraDialog_SentenceCode_t code) {
  return TevraDialog_query(handle, code == TEVRA_DIALOG_SENTENCE_RESUME ? nullptr : "q", code, &Stream::callback,
                           &stream);
}

TEST_F(ResumedText, PauseAfterEveryPieceLosesNoByte) {
  const size_t pieces = kAnswer.size();  // one piece per byte
  for (size_t k = 1; k < pieces; ++k) {
    SCOPED_TRACE("pause after piece " + std::to_string(k));
    TevraDialog_Handle_t handle = open();
    ASSERT_NE(handle, nullptr);
    Stream first;
    first.dialog = object(handle);
    first.pauseAfter = k;
    EXPECT_EQ(ask(handle, first, TEVRA_DIALOG_SENTENCE_COMPLETE), TEVRA_STATUS_QUERY_PAUSED);
    EXPECT_EQ(first.pieces.load(), k);
    Stream rest;
    EXPECT_EQ(ask(handle, rest, TEVRA_DIALOG_SENTENCE_RESUME), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(first.text + rest.text, kAnswer);
    EXPECT_EQ(rest.last, TEVRA_DIALOG_SENTENCE_END);
    EXPECT_EQ(TevraDialog_free(handle), TEVRA_STATUS_SUCCESS);
  }
}

// Any other text query starts decoding afresh: a character left unfinished at the end of one
// answer is not completed by the bytes that open the next.
TEST_F(ResumedText, OtherCodesStartTheDecoderAfresh) {
  setScriptedBackend({{"script", {'a', 0xC3, 257, 0xA9, 'b'}}});
  TevraDialog_Handle_t handle = open();
  ASSERT_NE(handle, nullptr);
  Stream first;
  EXPECT_EQ(ask(handle, first, TEVRA_DIALOG_SENTENCE_COMPLETE), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(first.text, "a");
  Stream next;
  EXPECT_EQ(ask(handle, next, TEVRA_DIALOG_SENTENCE_COMPLETE), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(next.text.find("\xC3\xA9"), std::string::npos) << next.text;
  EXPECT_EQ(next.text.back(), 'b');
  EXPECT_EQ(TevraDialog_free(handle), TEVRA_STATUS_SUCCESS);
}

TEST_F(ResumedText, PauseFromAnotherThreadAtRandomTimesLosesNoByte) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr std::chrono::microseconds kPerPiece{40};
  // Up to about the time the answer takes to stream.
  std::uniform_int_distribution<int> delayUs(0, static_cast<int>(kAnswer.size() * kPerPiece.count()));
  int pausedRuns = 0;
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TevraDialog_Handle_t handle = open();
    ASSERT_NE(handle, nullptr);
    Dialog* dialog = object(handle);
    Stream first;
    first.perPiece = kPerPiece;
    const std::chrono::microseconds delay{delayUs(random)};
    std::atomic<bool> started{false};
    std::thread pauser([&] {
      while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
      std::this_thread::sleep_for(delay);
      dialog->signal(TEVRA_DIALOG_SIGNAL_PAUSE);
    });
    started.store(true, std::memory_order_release);
    const Tevra_Status_t status = ask(handle, first, TEVRA_DIALOG_SENTENCE_COMPLETE);
    pauser.join();
    std::string text = first.text;
    // A pause that came after the answer ended leaves nothing to resume.
    if (status == TEVRA_STATUS_QUERY_PAUSED && paused(handle)) {
      ++pausedRuns;
      Stream rest;
      EXPECT_EQ(ask(handle, rest, TEVRA_DIALOG_SENTENCE_RESUME), TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(rest.last, TEVRA_DIALOG_SENTENCE_END);
      text += rest.text;
    } else {
      EXPECT_EQ(first.last, TEVRA_DIALOG_SENTENCE_END);
    }
    EXPECT_EQ(text, kAnswer);
    EXPECT_EQ(TevraDialog_free(handle), TEVRA_STATUS_SUCCESS);
  }
  // The delays fall mostly inside the answer.
  EXPECT_GT(pausedRuns, 0);
}

}  // namespace dialog_resume_text_concurrency_test
}  // namespace
}  // namespace tevra::test
