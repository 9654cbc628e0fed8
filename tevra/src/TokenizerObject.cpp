// The tokenizer object: encode and decode with results kept until the caller copies them.
#include <cstring>
#include <utility>

#include "Tokenizer.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Exception.hpp"
#include "support/Registry.hpp"

namespace tevra {

Tokenizer::Tokenizer(const dunmar::Tokenizer& dialogTokenizer) : m_tokenizer(dialogTokenizer.sibling()) {}

Tokenizer::~Tokenizer() { unbindLoggers(); }

uint32_t Tokenizer::encode(const char* text) {
  if (text == nullptr) return 0;
  // The text is read up to its first NUL. The ids go straight into the kept vector, behind those
  // already there.
  return static_cast<uint32_t>(m_tokenizer->encode(std::string(text), m_encodedIds));
}

uint32_t Tokenizer::decode(const int32_t* ids, uint32_t count) {
  if (ids == nullptr || count == 0) return 0;
  m_tokenizer->decode(ids, count, m_decodedText);
  return static_cast<uint32_t>(m_decodedText.size() + 1);
}

bool Tokenizer::copyEncodedIds(const int32_t** destination, size_t byteSize) {
  // Taken before the clear below, since the size check at the end still needs it. Three kept ids
  // need 12 bytes.
  const size_t needed = m_encodedIds.size() * sizeof(int32_t);
  const bool copies = byteSize == needed && *destination != nullptr;
  // The test for 0 keeps memcpy away from the data() of an empty vector, which may be null. The
  // const_cast is needed because the interface shows the caller's buffer as const.
  if (copies && needed != 0) std::memcpy(const_cast<int32_t*>(*destination), m_encodedIds.data(), needed);
  // Must stay ahead of the throw, or a mismatch would leave the ids in place for the next encode
  // to append to.
  m_encodedIds.clear();
  if (byteSize != needed) throw Exception(TEVRA_STATUS_ERROR_CREATE_FAILED, "Encoded TokenIds buffer size mismatch.");
  return copies;
}

bool Tokenizer::copyDecodedText(const char** destination, size_t size) {
  // The NUL makes this at least 1, so the copy needs no test for an empty text, and c_str()
  // supplies that last byte.
  const size_t needed = m_decodedText.size() + 1;
  const bool copies = size == needed && *destination != nullptr;
  if (copies) std::memcpy(const_cast<char*>(*destination), m_decodedText.c_str(), needed);
  m_decodedText.clear();
  if (size != needed) throw Exception(TEVRA_STATUS_ERROR_CREATE_FAILED, "Decoded String buffer size mismatch.");
  return copies;
}

uint64_t Tokenizer::add(std::shared_ptr<Tokenizer> tokenizer) {
  // The registry is a template instance for this type, so it is separate from the registries of
  // other types. It holds a share of the tokenizer until remove.
  return HandleRegistry<Tokenizer>::instance().add(std::move(tokenizer));
}

std::shared_ptr<Tokenizer> Tokenizer::get(uint64_t handle) {
  return HandleRegistry<Tokenizer>::instance().get(handle);
}

void Tokenizer::remove(uint64_t handle) { HandleRegistry<Tokenizer>::instance().remove(handle); }

}  // namespace tevra
