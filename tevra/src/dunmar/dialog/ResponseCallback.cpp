#include "dunmar/dialog/ResponseCallback.hpp"

#include <string>
#include <utility>
#include <vector>

#include "TevraDialog.h"
#include "dunmar/tokenizer/Tokenizer.hpp"

namespace dunmar {

constexpr bool sameCode(Sentence::Code code, TevraDialog_SentenceCode_t c) {
  return static_cast<int>(code) == static_cast<int>(c);
}
static_assert(sameCode(Sentence::COMPLETE, TEVRA_DIALOG_SENTENCE_COMPLETE) &&
              sameCode(Sentence::BEGIN, TEVRA_DIALOG_SENTENCE_BEGIN) &&
              sameCode(Sentence::CONTINUE, TEVRA_DIALOG_SENTENCE_CONTINUE) &&
              sameCode(Sentence::END, TEVRA_DIALOG_SENTENCE_END) &&
              sameCode(Sentence::ABORT, TEVRA_DIALOG_SENTENCE_ABORT) &&
              sameCode(Sentence::REWIND, TEVRA_DIALOG_SENTENCE_REWIND) &&
              sameCode(Sentence::RESUME, TEVRA_DIALOG_SENTENCE_RESUME),
              "sentence codes follow the interface's numbering");

namespace {

const std::string kEmpty;

// A holder that lost its function behaves as an empty function.
template <class Fn, class... Args>
bool call(const std::shared_ptr<Fn>& fn, Args&&... args) {
  if (!fn) throw std::bad_function_call();
  return (*fn)(std::forward<Args>(args)...);
}

// A thread's scratch object of type T, lent to a callback for this holder's lifetime: a
// delivery nested in that callback gets an object of its own. The mark is restored after,
// also when the callback throws.
template <class T>
class LentScratch {
 public:
  LentScratch() : m_lent(lentFlag()), m_was(m_lent) { m_lent = true; }
  ~LentScratch() { m_lent = m_was; }
  LentScratch(const LentScratch&) = delete;
  LentScratch& operator=(const LentScratch&) = delete;
  T& get() {
    thread_local T scratch;
    return m_was ? m_nested : scratch;
  }

 private:
  static bool& lentFlag() {
    thread_local bool lent = false;
    return lent;
  }
  bool& m_lent;
  bool m_was;
  T m_nested;
};

}  // namespace

ResponseCallback::ResponseCallback()
    : tokenCallback(std::make_shared<TokenFn>()),
      textCallback(std::make_shared<TextFn>()),
      batchCallback(std::make_shared<BatchFn>()) {}

bool ResponseCallback::deliver(const int32_t* tokens, uint32_t count, Sentence::Code code,
                               Tokenizer& tokenizer) {
  switch (kind) {
    case TEXT: {
      if (tokens == nullptr || count == 0) return call(textCallback, kEmpty, code);
      // The text is decoded into the thread's reused storage: a delivery allocates nothing
      // once that storage has grown to the texts of the stream.
      LentScratch<std::string> text;
      tokenizer.decode(tokens, count, text.get());
      return call(textCallback, text.get(), code);
    }
    case TOKENS:
      return call(tokenCallback, tokens, count, code);
    case BATCH: {
      if (!batchCallback || !*batchCallback) return true;
      // The rows' texts are decoded into the thread's reused strings, so that a batched step
      // allocates nothing once they have grown to the stream's texts.
      LentScratch<std::vector<std::string>> scratch;
      std::vector<std::string>& texts = scratch.get();
      if (tokens == nullptr) {
        texts.clear();
      } else {
        texts.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
          if (i < finished.size() && finished[i])
            texts[i].clear();
          else
            tokenizer.decode(tokens + i, 1, texts[i]);
        }
      }
      return (*batchCallback)(texts, finished, code);
    }
    default:
      return false;
  }
}

void ResponseCallback::sendCode(Sentence::Code code, Tokenizer& /*tokenizer*/) {
  switch (kind) {
    case TEXT:
      call(textCallback, kEmpty, code);
      break;
    case TOKENS:
      call(tokenCallback, static_cast<const int32_t*>(nullptr), 0u, code);
      break;
    case BATCH:
      if (batchCallback && *batchCallback) (*batchCallback)({}, finished, code);
      break;
    default:
      break;
  }
}

ResponseCallback ResponseCallback::text(TextFn fn) {
  ResponseCallback r;
  r.kind = TEXT;
  *r.textCallback = std::move(fn);
  return r;
}

ResponseCallback ResponseCallback::tokens(TokenFn fn) {
  ResponseCallback r;
  r.kind = TOKENS;
  *r.tokenCallback = std::move(fn);
  return r;
}

ResponseCallback ResponseCallback::batch(BatchFn fn) {
  ResponseCallback r;
  r.kind = BATCH;
  *r.batchCallback = std::move(fn);
  return r;
}

}  // namespace dunmar
