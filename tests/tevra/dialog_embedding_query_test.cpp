// The embedding queries of the C interface over a scripted embedding model: argument checks,
// the buffer-size check, the closing pieces of failures, the caller's converter and the
// profiling records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Dialog.hpp"
#include "Profiler.hpp"
#include "TevraDialog.h"
#include "TevraProfile.h"
#include "dunmar/dialog/Dialog.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_embedding_query_test {

using nlohmann::json;
using Pieces = std::vector<std::pair<std::string, int>>;

// The C handle's pointer bits, as the integer that Dialog::get and Profiler::get take to find the
// object behind it.
uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// What the token form and the converter saw.
struct TokenStream {
  // One entry per callback. A null id pointer is stored as an empty list, so this field alone
  // cannot tell null from an empty answer.
  std::vector<std::pair<std::vector<uint32_t>, int>> pieces;
  // Runs parallel to pieces: entry i says whether callback i got a null pointer.
  std::vector<bool> nullIds;
  int conversions = 0;
  // Static, so that it fits the C callback type; the stream comes back through userData. That
  // pointer is const, so the const is cast away, which requires the stream itself to be a
  // non-const object.
  static void callback(const uint32_t* ids, uint32_t n, TevraDialog_SentenceCode_t code, const void* userData) {
    auto* self = static_cast<TokenStream*>(const_cast<void*>(userData));
    self->pieces.emplace_back(ids ? std::vector<uint32_t>(ids, ids + n) : std::vector<uint32_t>(), code);
    self->nullIds.push_back(ids == nullptr);
  }
  // Ignores the token and fills exactly the given number of bytes. The count shows that the
  // converter was called and that it got the same user data as the callback.
  static void convert(int32_t, void* row, uint32_t bytes, const void* userData) {
    ++static_cast<TokenStream*>(const_cast<void*>(userData))->conversions;
    std::memset(row, 0x11, bytes);
  }
};

// Logs each conversion into the same list as the text, under code -1, so the test sees conversions
// and answer pieces in the order they happened and can filter the markers out by sign.
void countText(int32_t, void* row, uint32_t bytes, const void* userData) {
  auto* stream = static_cast<TextStream*>(const_cast<void*>(userData));
  stream->pieces.emplace_back("<t2e>", -1);
  std::memset(row, 0, bytes);
}

class EmbeddingQuery : public ::testing::Test {
 protected:
  // Can be called again within a test: the previous dialog and config are freed first. The backend
  // is scripted before the dialog is created. Rows are 32 bytes wide, so 64 bytes make two rows
  // while 33, 31 and 5 bytes are no whole number of rows.
  void make(const json& script, const std::function<void(TevraDialogConfig_Handle_t)>& before = {}) {
    TearDown();
    // TearDown leaves the handles as they were. Cleared here, they cannot be freed a second time
    // if a step below fails before setting new ones.
    m_dialog = nullptr;
    m_config = nullptr;
    setScriptedBackend({{"script", script}, {"input-type", 2}, {"row-bytes", 32}});
    m_config = m_fixture.makeConfig(m_fixture.config());
    // The only point where a test can change the config after it exists and before the dialog is
    // created from it.
    if (before) before(m_config);
    ASSERT_EQ(TevraDialog_create(m_config, &m_dialog), TEVRA_STATUS_SUCCESS);
  }
  // Frees the dialog before the config it was made from. A null handle is skipped, so a test that
  // frees its own handles must set them to null.
  void TearDown() override {
    if (m_dialog != nullptr) {
      EXPECT_EQ(TevraDialog_free(m_dialog), TEVRA_STATUS_SUCCESS);
    }
    if (m_config != nullptr) {
      EXPECT_EQ(TevraDialogConfig_free(m_config), TEVRA_STATUS_SUCCESS);
    }
  }
  // The inner dialog behind the C handle, for tests that set or reset state directly.
  dunmar::Dialog& inner() { return Dialog::get(key(m_dialog))->inner(); }

  DialogApiFixture m_fixture;
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_dialog = nullptr;
};

// All cases run in order on one dialog, so state left by one is seen by the next. The feed that
// succeeds comes last, after the resume that expects nothing paused.
TEST_F(EmbeddingQuery, ChecksArgumentsAndClosesFailedStreams) {
  make(spell("abcdefghijklmnopqrstuvwxyz"));
  const std::vector<uint8_t> rows(64);
  // Lets the cases pass raw numbers, including 7, which the query must reject.
  const auto code = [](int value) { return static_cast<TevraDialog_SentenceCode_t>(value); };
  struct Case {
    const char* name;
    std::function<Tevra_Status_t(TextStream&)> call;
    Tevra_Status_t expected;
    Pieces pieces;  // what the stream received
  };
  // Two kinds of failure are told apart. A bad handle or argument returns an error and leaves the
  // stream untouched; a query that fails later also delivers one empty piece with code 4. So
  // resume with null rows passes the argument checks and fails only because nothing is paused, and
  // 33 bytes fail because 33 % 32 = 1.
  const Case cases[] = {
      {"handle 0",
       [&](TextStream& s) { return TevraDialog_embeddingQuery(nullptr, rows.data(), 64, code(0), nullptr, &TextStream::callback, &s); },
       TEVRA_STATUS_ERROR_INVALID_HANDLE, {}},
      {"resume with rows",
       [&](TextStream& s) { return TevraDialog_embeddingQuery(m_dialog, rows.data(), 64, code(6), nullptr, &TextStream::callback, &s); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT, {}},
      {"code 7",
       [&](TextStream& s) { return TevraDialog_embeddingQuery(m_dialog, rows.data(), 64, code(7), nullptr, &TextStream::callback, &s); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT, {}},
      {"null callback",
       [&](TextStream&) { return TevraDialog_embeddingQuery(m_dialog, rows.data(), 64, code(0), nullptr, nullptr, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT, {}},
      {"null callback, resume",
       [&](TextStream&) { return TevraDialog_embeddingQuery(m_dialog, nullptr, 0, code(6), nullptr, nullptr, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT, {}},
      {"null rows",
       [&](TextStream& s) { return TevraDialog_embeddingQuery(m_dialog, nullptr, 0, code(1), nullptr, &TextStream::callback, &s); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT, {}},
      {"resume, nothing paused",
       [&](TextStream& s) { return TevraDialog_embeddingQuery(m_dialog, nullptr, 0, code(6), nullptr, &TextStream::callback, &s); },
       TEVRA_STATUS_ERROR_QUERY_FAILED, {{"", 4}}},
      {"size not a multiple",
       [&](TextStream& s) { return TevraDialog_embeddingQuery(m_dialog, rows.data(), 33, code(0), nullptr, &TextStream::callback, &s); },
       TEVRA_STATUS_ERROR_GENERAL, {{"", 4}}},
      {"feed only, null t2e",
       [&](TextStream& s) { return TevraDialog_embeddingQuery(m_dialog, rows.data(), 64, code(1), nullptr, &TextStream::callback, &s); },
       TEVRA_STATUS_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextStream stream;
    // Captures stderr (descriptor 2) for this one call, as the size failure is also checked by its
    // message.
    FdCapture err(2);
    EXPECT_EQ(c.call(stream), c.expected);
    EXPECT_EQ(stream.pieces, c.pieces);
    const std::string written = err.take();
    if (c.expected == TEVRA_STATUS_ERROR_GENERAL) {
      EXPECT_NE(written.find("The embeddings buffer size must be an integer multiple of the embedding vector size in "
                             "bytes."),
                std::string::npos);
    }
  }

  // After a paused query only RESUME is taken.
  dunmar::DialogTestAccess::pausedQuery(inner()).setState(dunmar::ProcessState::kInPrompt);
  // The pause is faked by setting the state above, without running a query that really pauses. The
  // rows and code are otherwise valid, so the refusal comes from the state.
  TextStream stream;
  EXPECT_EQ(TevraDialog_embeddingQuery(m_dialog, rows.data(), 64, code(0), nullptr, &TextStream::callback, &stream),
            TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_EQ(stream.pieces, (Pieces{{"", 4}}));
  // Undoes the faked pause, so that the token call below is judged by its size and not by a paused
  // query.
  dunmar::DialogTestAccess::pausedQuery(inner()).setState(dunmar::ProcessState::kNone);
  inner().reset();

  // The token form closes a failure with (null, 0, 4).
  TokenStream tokens;
  {
    FdCapture err(2);
    // 31 bytes are less than one row, so the size check fails here as it does in the text form.
    EXPECT_EQ(TevraDialog_embeddingTokenQuery(m_dialog, rows.data(), 31, code(0), nullptr, &TokenStream::callback, &tokens),
              TEVRA_STATUS_ERROR_GENERAL);
  }
  ASSERT_EQ(tokens.pieces.size(), 1u);
  // The piece's id list is empty either way; only this flag proves that the pointer was null.
  EXPECT_TRUE(tokens.nullIds[0]);
  EXPECT_EQ(tokens.pieces[0].second, 4);
}

TEST_F(EmbeddingQuery, StreamsTextOrIdsAndConvertsWithTheCallersCallback) {
  make(spell("hi"));
  const std::vector<uint8_t> rows(64);
  TextStream text;
  // The same stream serves as user data for both the converter and the callback.
  ASSERT_EQ(TevraDialog_embeddingQuery(m_dialog, rows.data(), 64, TEVRA_DIALOG_SENTENCE_COMPLETE, countText,
                                       &TextStream::callback, &text),
            TEVRA_STATUS_SUCCESS);
  // The converter got the stream's user data; the answer is the script's.
  ASSERT_FALSE(text.pieces.empty());
  // The first entry must be a conversion, so the converter has run before any text is delivered.
  EXPECT_EQ(text.pieces.front(), (std::pair<std::string, int>{"<t2e>", -1}));
  std::string answer;
  for (const auto& [piece, c] : text.pieces) {
    // Skips the markers with code -1, leaving "h" and "i" however the answer was split into
    // pieces.
    if (c >= 0) answer += piece;
  }
  EXPECT_EQ(answer, "hi");

  // A new dialog and script, so that nothing from the text query carries over into the token form.
  make(spell("hi"));
  TokenStream ids;
  ASSERT_EQ(TevraDialog_embeddingTokenQuery(m_dialog, rows.data(), 64, TEVRA_DIALOG_SENTENCE_COMPLETE,
                                            &TokenStream::convert, &TokenStream::callback, &ids),
            TEVRA_STATUS_SUCCESS);
  EXPECT_GT(ids.conversions, 0);
  std::vector<uint32_t> all;
  // Joins the ids of all callbacks, so the check does not depend on how they were grouped. More
  // ids may follow the first two.
  for (const auto& [piece, c] : ids.pieces) all.insert(all.end(), piece.begin(), piece.end());
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], static_cast<uint32_t>(charToken('h')));
  EXPECT_EQ(all[1], static_cast<uint32_t>(charToken('i')));
}

TEST_F(EmbeddingQuery, ProfilerGetsOneQueryEventPerForwardedCall) {
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profile), TEVRA_STATUS_SUCCESS);
  // The profiler is bound before the dialog is created; the create event expected first in the
  // list depends on that.
  make(spell("abc"), [&](TevraDialogConfig_Handle_t config) {
    ASSERT_EQ(TevraDialogConfig_bindProfiler(config, profile), TEVRA_STATUS_SUCCESS);
  });
  const auto profiler = Profiler::get(key(profile));
  // Reads the statistics anew on each call and keeps only the event types, in the profiler's
  // order.
  const auto types = [&] {
    std::vector<int> out;
    for (const auto& stat : profiler->getProfileStats()) out.push_back(stat->eventType());
    return out;
  };
  const std::vector<uint8_t> rows(32);
  TextStream stream;
  EXPECT_EQ(TevraDialog_embeddingQuery(m_dialog, rows.data(), 32, TEVRA_DIALOG_SENTENCE_COMPLETE, nullptr,
                                       &TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialog_embeddingQuery(m_dialog, rows.data(), 32, static_cast<TevraDialog_SentenceCode_t>(7), nullptr,
                                       &TextStream::callback, &stream),
            TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_embeddingQuery(m_dialog, rows.data(), 5, TEVRA_DIALOG_SENTENCE_COMPLETE, nullptr,
                                         &TextStream::callback, &stream),
              TEVRA_STATUS_ERROR_GENERAL);
  }
  TokenStream ids;
  EXPECT_EQ(TevraDialog_embeddingTokenQuery(m_dialog, rows.data(), 32, TEVRA_DIALOG_SENTENCE_BEGIN, nullptr,
                                            &TokenStream::callback, &ids),
            TEVRA_STATUS_SUCCESS);
  // Four queries were made, but only two query events are expected after the create event. The
  // types alone do not show which calls left them.
  EXPECT_EQ(types(), (std::vector<int>{TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY,
                                       TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY}));
  // Freed here and not in TearDown, so that the dialog and the config bound to the profiler are
  // gone before the profile is freed. The handles are then cleared to keep TearDown from freeing
  // them again.
  ASSERT_EQ(TevraDialog_free(m_dialog), TEVRA_STATUS_SUCCESS);
  m_dialog = nullptr;
  ASSERT_EQ(TevraDialogConfig_free(m_config), TEVRA_STATUS_SUCCESS);
  m_config = nullptr;
  EXPECT_EQ(TevraProfile_free(profile), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_embedding_query_test
}  // namespace
}  // namespace tevra::test
