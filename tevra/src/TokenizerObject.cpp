#include <utility>

#include "Registry.hpp"
#include "Tokenizer.hpp"
#include "dunmar/Tokenizer.hpp"

namespace tevra {

Tokenizer::Tokenizer(std::shared_ptr<dunmar::Tokenizer> tokenizer) : m_tokenizer(std::move(tokenizer)) {}

uint64_t Tokenizer::add(std::shared_ptr<Tokenizer> tokenizer) {
  return HandleRegistry<Tokenizer>::instance().add(std::move(tokenizer));
}

std::shared_ptr<Tokenizer> Tokenizer::get(uint64_t handle) {
  return HandleRegistry<Tokenizer>::instance().get(handle);
}

void Tokenizer::remove(uint64_t handle) { HandleRegistry<Tokenizer>::instance().remove(handle); }

}  // namespace tevra
