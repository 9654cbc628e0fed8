// The tokenizer object a dialog registers for its tokenizer.
#pragma once

#include <cstdint>
#include <memory>

#include "Binding.hpp"

namespace dunmar {
class Tokenizer;
}

namespace tevra {

class Tokenizer : public LoggerBindings {
 public:
  // The dialog keeps owning the tokenizer; this object shares it.
  explicit Tokenizer(std::shared_ptr<dunmar::Tokenizer> tokenizer);
  dunmar::Tokenizer& tokenizer() noexcept { return *m_tokenizer; }

  // The tokenizer handle registry.
  static uint64_t add(std::shared_ptr<Tokenizer> tokenizer);
  static std::shared_ptr<Tokenizer> get(uint64_t handle);
  static void remove(uint64_t handle);

 private:
  std::shared_ptr<dunmar::Tokenizer> m_tokenizer;
};

}  // namespace tevra
