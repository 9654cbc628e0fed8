// Grammar-constrained decoding. No implementation exists in this build: dialogs refuse a
// configured grammar at construction and never hold a matcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dunmar {

struct Tensor;

class GrammarMatcher {
 public:
  virtual ~GrammarMatcher() = default;
  // False when the grammar rejects the token.
  virtual bool acceptToken(int32_t token) = 0;
  virtual bool acceptTokens(const std::vector<int32_t>& tokens) = 0;
  // Undoes the last `count` accepted tokens.
  virtual void rollback(uint32_t count) = 0;
  // Masks the tokens the grammar does not allow next, in place.
  virtual bool maskLogits(Tensor& logits) = 0;
  // The text the grammar forces next; empty when none.
  virtual std::string forcedText() = 0;
  virtual bool isTerminated() = 0;
};

}  // namespace dunmar
