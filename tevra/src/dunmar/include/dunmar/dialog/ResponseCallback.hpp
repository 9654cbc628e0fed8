// The holder of a query's output callback. Generation code hands it new token ids with a
// sentence code; the holder turns them into what its kind of callback takes (text, ids, one
// text per batch row) and returns the callback's keep-going answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/dialog/Sentence.hpp"

namespace dunmar {

class Tokenizer;

struct ResponseCallback {
  enum Kind : int32_t { TEXT = 1, TOKENS = 2, BATCH = 3 };

  using TokenFn = std::function<bool(const int32_t* tokens, uint32_t count, Sentence::Code code)>;
  using TextFn = std::function<bool(const std::string& text, Sentence::Code code)>;
  using BatchFn = std::function<bool(const std::vector<std::string>& texts,
                                     const std::vector<bool>& finished, Sentence::Code code)>;

  // Each holder gets an empty function of its own; copies share the holders.
  ResponseCallback();

  // Any value other than the three kinds delivers nothing.
  int32_t kind = 0;
  std::shared_ptr<TokenFn> tokenCallback;
  std::shared_ptr<TextFn> textCallback;
  std::shared_ptr<BatchFn> batchCallback;
  // One flag per batch row, true once the row has ended (written by batched generation).
  std::vector<bool> finished;
  // Not read by the dialog core.
  bool reserved = false;

  // Hands ids (null or a count of 0: nothing) to the callback: decoded text in one call for
  // the text kind, the ids unchanged for the token kind, one decoded id per row for the batch
  // kind (empty for finished rows). Throws std::bad_function_call for an empty text or token
  // function; a batch holder without a function delivers nothing and answers true; any other
  // kind answers false.
  bool deliver(const int32_t* tokens, uint32_t count, Sentence::Code code, Tokenizer& tokenizer);
  // Hands the code with empty content; the answer is ignored.
  void sendCode(Sentence::Code code, Tokenizer& tokenizer);

  static ResponseCallback text(TextFn fn);
  static ResponseCallback tokens(TokenFn fn);
  static ResponseCallback batch(BatchFn fn);
};

}  // namespace dunmar
