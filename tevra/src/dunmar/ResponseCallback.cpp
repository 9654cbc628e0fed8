#include "dunmar/ResponseCallback.hpp"

#include <string>
#include <utility>
#include <vector>

#include "TevraDialog.h"
#include "dunmar/Tokenizer.hpp"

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

// Marks a thread's scratch as lent for its lifetime and restores the mark after, also when the
// callback throws.
class LendGuard {
 public:
  explicit LendGuard(bool& lent) : m_lent(lent), m_was(lent) { m_lent = true; }
  ~LendGuard() { m_lent = m_was; }
  LendGuard(const LendGuard&) = delete;
  LendGuard& operator=(const LendGuard&) = delete;

 private:
  bool& m_lent;
  bool m_was;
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
      // One scratch vector per thread: a delivery allocates nothing beyond the decoded text.
      thread_local std::vector<int32_t> ids;
      ids.assign(tokens, tokens + count);
      return call(textCallback, tokenizer.decode(ids), code);
    }
    case TOKENS:
      return call(tokenCallback, tokens, count, code);
    case BATCH: {
      if (!batchCallback || !*batchCallback) return true;
      // Scratch vectors per thread, so that a batched step allocates nothing beyond texts too
      // long for a string's own storage. The texts are lent to the callback: a delivery
      // nested in it uses vectors of its own.
      thread_local std::vector<std::string> scratch;
      thread_local std::vector<int32_t> one(1);
      thread_local bool lent = false;
      std::vector<std::string> nested;
      std::vector<std::string>& texts = lent ? nested : scratch;
      texts.clear();
      if (tokens != nullptr) {
        texts.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          if (i < finished.size() && finished[i]) {
            texts.emplace_back();
          } else {
            one.assign(1, tokens[i]);
            texts.push_back(tokenizer.decode(one));
          }
        }
      }
      const LendGuard guard(lent);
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
