// A dialog's tokenizer through the C interface, over the byte-level tokenizer of tevra-run's
// tiny model (id b is byte b): encode and decode into the caller's memory, refused copies,
// and a decoder of its own beside the dialog's streamed answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Dialog.hpp"
#include "TevraDialog.h"
#include "TevraTokenizer.h"
#include "Tokenizer.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace tokenizer_api_test {

using nlohmann::json;

// The allocation callback: each call takes a fresh buffer of the size asked for, or stores
// nothing while `refuse` is set.
struct Buffers {
  // The callback signature has no user pointer, so its state is static and shared by all tests;
  // SetUp and TearDown reset it. When this outer vector grows it moves the inner ones, which keep
  // their heap storage, so pointers handed out earlier stay valid until reset().
  static inline std::vector<std::vector<char>> taken;
  static inline std::vector<size_t> sizes;
  static inline bool refuse = false;
  static void reset() {
    taken.clear();
    sizes.clear();
    refuse = false;
  }
  static void allocate(size_t size, const char** data) {
    sizes.push_back(size);
    // The size is recorded before the refusal, so a test can still see how much was asked for.
    if (refuse) return;
    // The fill byte is not zero, so a text compares equal only if the call under test wrote the
    // terminator itself.
    taken.emplace_back(size, '\x7f');
    *data = taken.back().data();
  }
};

class TokenizerApi : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    Buffers::reset();
    fs::copy_file(fs::path(::tevra::test::sourceDir()) / "apps" / "tevra-run" / "tokenizer.json",
                  m_fixture.dir() / "tokenizer.json", fs::copy_options::overwrite_existing);
    // The vocabulary is the 256 byte values plus id 256 for bos and 257 for eos, 258 in all.
    const json context = {{"version", 1}, {"size", 128}, {"n-vocab", 258}, {"bos-token", 256}, {"eos-token", 257}};
    m_config = m_fixture.makeConfig(m_fixture.config({{"context", context}}));
    answer("hello");
  }
  void TearDown() override {
    // A test that frees the dialog itself must set m_dialog to null, or it would be freed a second
    // time here.
    if (m_dialog != nullptr) TevraDialog_free(m_dialog);
    TevraDialogConfig_free(m_config);
    Buffers::reset();
  }
  // A new dialog whose answers spell `text` byte by byte.
  void answer(const std::string& text) {
    // Freeing the old dialog also ends its tokenizer handle, which is why m_tokenizer is fetched
    // again below.
    if (m_dialog != nullptr) TevraDialog_free(m_dialog);
    std::vector<int32_t> script;
    // The loop variable is unsigned so that bytes above 0x7f keep their id: 0xC3 becomes 195,
    // where a signed char would give -61.
    for (const unsigned char byte : text) script.push_back(byte);
    setScriptedBackend({{"script", script}});
    ASSERT_EQ(TevraDialog_create(m_config, &m_dialog), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_getTokenizer(m_dialog, &m_tokenizer), TEVRA_STATUS_SUCCESS);
  }
  // Reaches the C++ dialog behind the C handle by looking up the handle's integer value. The
  // result is not checked, so m_dialog must be live.
  dunmar::Dialog& inner() { return Dialog::get(reinterpret_cast<uint64_t>(m_dialog))->inner(); }

  Tevra_Status_t encode(const char* text, std::vector<int32_t>& ids, uint32_t& count) {
    const int32_t* out = nullptr;
    // A starting value that no test expects: a count of 0 after a failed call was therefore
    // written by the call.
    count = 99;
    const Tevra_Status_t status = TevraTokenizer_encode(m_tokenizer, text, &Buffers::allocate, &out, &count);
    // Without a buffer both ends of the range are null, so ids becomes empty whatever count says.
    ids.assign(out, out == nullptr ? out : out + count);
    return status;
  }
  Tevra_Status_t decode(const std::vector<int32_t>& ids, std::string& text) {
    const char* out = nullptr;
    const Tevra_Status_t status =
        TevraTokenizer_decode(m_tokenizer, ids.data(), static_cast<uint32_t>(ids.size()), &Buffers::allocate, &out);
    // The placeholder tells a call that delivered no buffer from one that delivered an empty text.
    text = out != nullptr ? std::string(out) : std::string("(none)");
    return status;
  }
  DialogApiFixture m_fixture;
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_dialog = nullptr;
  TevraTokenizer_Handle_t m_tokenizer = nullptr;
};

TEST_F(TokenizerApi, EncodeHandsOutTheDialogTokenizersIdsWithoutBos) {
  // The expected ids come from the tokenizer the dialog itself uses, and the next check pins them
  // to the plain bytes; a leading bos would show up as 256.
  const std::vector<int32_t> expected = dunmar::DialogTestAccess::tokenizer(inner())->encode("abc");
  ASSERT_EQ(expected, (std::vector<int32_t>{'a', 'b', 'c'}));
  for (int call = 0; call < 2; ++call) {
    std::vector<int32_t> ids;
    uint32_t count = 0;
    EXPECT_EQ(encode("abc", ids, count), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids, expected);
  }
  // Sizes are asked for in bytes: 3 ids of 4 bytes make 12, once for each call.
  EXPECT_EQ(Buffers::sizes, (std::vector<size_t>{12, 12}));

  std::vector<int32_t> ids;
  uint32_t count = 0;
  EXPECT_EQ(encode("", ids, count), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(count, 0u);
  // Still the two requests from the loop: an empty text fails before the callback is asked for
  // memory.
  EXPECT_EQ(Buffers::sizes.size(), 2u);
  {
    // Descriptor 2 is standard error. The inner block limits the capture to this one call.
    FdCapture err(2);
    // Neither 0xff nor 0xfe can occur in valid UTF-8.
    EXPECT_EQ(encode("\xff\xfe", ids, count), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(err.take(), "Failed to tokenize prompt, likely contains invalid UTF-8 character(s)\n");
  }
  // A failed encode must leave the tokenizer usable.
  EXPECT_EQ(encode("hi", ids, count), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(ids, (std::vector<int32_t>{'h', 'i'}));
}

TEST_F(TokenizerApi, DecodeWritesTheTextAndItsNul) {
  std::string text;
  EXPECT_EQ(decode({'h', 'i'}, text), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(Buffers::sizes, std::vector<size_t>{3});
  // Compares the whole buffer, since a std::string built from the pointer would stop at the
  // terminator without showing it.
  EXPECT_EQ(Buffers::taken.back(), (std::vector<char>{'h', 'i', '\0'}));
}

TEST_F(TokenizerApi, ArgumentsAndHandlesAreCheckedFirst) {
  const int32_t id = 'a';
  const int32_t* ids = nullptr;
  const char* text = nullptr;
  uint32_t count = 0;
  // Every argument is wrong here, so the status shows that the handle is judged before the rest.
  EXPECT_EQ(TevraTokenizer_encode(nullptr, nullptr, nullptr, nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraTokenizer_decode(nullptr, nullptr, 0, nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraTokenizer_encode(m_tokenizer, "a", &Buffers::allocate, &ids, nullptr),
            TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraTokenizer_encode(m_tokenizer, nullptr, &Buffers::allocate, &ids, &count),
            TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // The id pointer is good, but a count of zero ids is refused as an argument error.
  EXPECT_EQ(TevraTokenizer_decode(m_tokenizer, &id, 0, &Buffers::allocate, &text), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraTokenizer_decode(m_tokenizer, &id, 1, nullptr, &text), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  const auto unregistered = reinterpret_cast<TevraTokenizer_Handle_t>(8);
  EXPECT_EQ(TevraTokenizer_decode(unregistered, &id, 1, &Buffers::allocate, &text), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  // None of the refused calls got as far as asking for memory.
  EXPECT_TRUE(Buffers::sizes.empty());

  // Keeps the handle's value past the dialog's life: freeing the dialog must make its tokenizer
  // handle unknown, not leave it usable.
  const auto freed = m_tokenizer;
  ASSERT_EQ(TevraDialog_free(m_dialog), TEVRA_STATUS_SUCCESS);
  m_dialog = nullptr;
  EXPECT_EQ(TevraTokenizer_encode(freed, "a", &Buffers::allocate, &ids, &count), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraTokenizer_decode(freed, &id, 1, &Buffers::allocate, &text), TEVRA_STATUS_ERROR_INVALID_HANDLE);
}

TEST_F(TokenizerApi, ACallbackThatStoresNoBufferGetsNothingAndSpoilsNoLaterCall) {
  Buffers::refuse = true;
  std::vector<int32_t> ids;
  uint32_t count = 0;
  std::string text;
  EXPECT_EQ(encode("abc", ids, count), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(decode({'o', 'k'}, text), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(text, "(none)");
  // The callback did run both times, with 12 bytes for three ids and 3 for "ok" and its
  // terminator; the calls failed because it stored no pointer.
  EXPECT_EQ(Buffers::sizes, (std::vector<size_t>{12, 3}));

  Buffers::refuse = false;
  EXPECT_EQ(encode("xy", ids, count), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(ids, (std::vector<int32_t>{'x', 'y'}));
  EXPECT_EQ(decode({'!'}, text), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(text, "!");
}

TEST_F(TokenizerApi, ARefusedCopyForgetsTheKeptResult) {
  // Goes below the C interface, where the work has two steps: encode or decode keeps a result and
  // returns its size, then a copy call moves it into the caller's memory.
  auto& tokenizer = *Tokenizer::get(reinterpret_cast<uint64_t>(m_tokenizer));
  int32_t ids[4] = {};
  const int32_t* destination = ids;
  ASSERT_EQ(tokenizer.encode("abc"), 3u);
  // The second argument is a size in bytes. Three ids need 12, so 8 is refused, and the next line
  // shows that not even the first id was written.
  EXPECT_THROW(tokenizer.copyEncodedIds(&destination, 8), Exception);
  EXPECT_EQ(ids[0], 0);
  // Nothing is left over for the next encode's copy.
  ASSERT_EQ(tokenizer.encode("de"), 2u);
  // Two ids fill exactly 8 bytes. Had "abc" been kept after the refusal, this copy could not give
  // 'd' and 'e'.
  EXPECT_TRUE(tokenizer.copyEncodedIds(&destination, 8));
  EXPECT_EQ(ids[0], 'd');
  EXPECT_EQ(ids[1], 'e');

  char text[8] = {};
  const char* out = text;
  // ids still holds 'd' and 'e' from the copy above; the returned 3 counts the terminator.
  ASSERT_EQ(tokenizer.decode(ids, 2), 3u);
  EXPECT_THROW(tokenizer.copyDecodedText(&out, 2), Exception);
  // The refused text is gone, so a single byte is now enough: only the terminator is copied.
  EXPECT_TRUE(tokenizer.copyDecodedText(&out, 1));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(tokenizer.encode(nullptr), 0u);
  EXPECT_EQ(tokenizer.decode(nullptr, 2), 0u);
}

// Half a character decoded here waits for its other half here, whatever the dialog streams
// meanwhile, and never reaches the dialog's answers.
TEST_F(TokenizerApi, DecodingBetweenQueriesKeepsBothStreamsApart) {
  std::string text;
  // 0xC3 opens a two-byte character. Decoding it alone succeeds with an empty text, and the byte
  // is held back.
  EXPECT_EQ(decode({0xC3}, text), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(text, "");
  TextStream stream;
  EXPECT_EQ(queryText(m_dialog, stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "hello");
  // 0xA9 completes the held 0xC3 to U+00E9, although a whole answer was streamed in between.
  EXPECT_EQ(decode({0xA9}, text), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(text, "\u00e9");
}

TEST_F(TokenizerApi, DecodingWhileAnAnswerIsPausedLeavesItsTextAlone) {
  const std::string full = "h\u00e9llo \u20ac";
  // The text is 10 bytes long (1 + 2 + 3 + 1 + 3), so the pause is tried after pieces 1 to 9.
  for (size_t pauseAfter = 1; pauseAfter < full.size(); ++pauseAfter) {
    SCOPED_TRACE("pause after piece " + std::to_string(pauseAfter));
    // Each pass gets a new dialog and tokenizer, so no pause or half character carries over from
    // the pass before.
    answer(full);
    struct Pausing {
      TextStream stream;
      size_t pieces = 0;
      size_t pauseAfter = 0;
      TevraDialog_Handle_t dialog = nullptr;
      static void callback(const char* response, TevraDialog_SentenceCode_t code, const void* user) {
        // The interface passes the user pointer as const; casting that away is valid because
        // `first` is not a const object.
        auto* self = static_cast<Pausing*>(const_cast<void*>(user));
        TextStream::callback(response, code, &self->stream);
        // Testing for equality after the increment sends the signal once, even if more pieces
        // arrive afterwards.
        if (++self->pieces == self->pauseAfter) TevraDialog_signal(self->dialog, TEVRA_DIALOG_SIGNAL_PAUSE);
      }
    } first;
    first.pauseAfter = pauseAfter;
    first.dialog = m_dialog;
    ASSERT_EQ(TevraDialog_query(m_dialog, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, &Pausing::callback, &first),
              TEVRA_STATUS_QUERY_PAUSED);
    std::string text;
    // The first two of the three bytes of U+20AC, left waiting in the tokenizer while the answer
    // is paused.
    EXPECT_EQ(decode({0xE2, 0x82}, text), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(text, "");
    TextStream rest;
    EXPECT_EQ(queryText(m_dialog, rest, TEVRA_DIALOG_SENTENCE_RESUME), TEVRA_STATUS_SUCCESS);
    // Both parts joined must give the answer exactly, with no byte lost at the pause or taken from
    // the decode above.
    EXPECT_EQ(first.stream.text() + rest.text(), full);
    // The last byte arrives after the resumed answer has ended and still finds its two
    // predecessors.
    EXPECT_EQ(decode({0xAC}, text), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(text, "\u20ac");
  }
}

}  // namespace tokenizer_api_test
}  // namespace
}  // namespace tevra::test
