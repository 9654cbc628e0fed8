/*
 * Checks vocabulary data against a size and SHA-256 digest fixed when the library is built. Both
 * must match, and a failure's reason names the source and shows the actual and pinned values.
 */
#include "chatfmt/PinnedVocab.hpp"

#include "chatfmt/Sha256.hpp"

#ifndef TEVRA_HARMONY_VOCAB_SIZE
#error "TEVRA_HARMONY_VOCAB_SIZE must be defined by the build"
#endif
#ifndef TEVRA_HARMONY_VOCAB_SHA256
#error "TEVRA_HARMONY_VOCAB_SHA256 must be defined by the build"
#endif

namespace chatfmt::pinned {

size_t fileSize() { return TEVRA_HARMONY_VOCAB_SIZE; }

const std::string& sha256() {
  static const std::string digest = TEVRA_HARMONY_VOCAB_SHA256;
  return digest;
}

std::string sizeMismatch(std::string_view source, size_t size) {
  return "\"" + std::string(source) + "\" holds " + std::to_string(size) +
         " bytes, not the pinned " + std::to_string(fileSize());
}

bool check(std::string_view data, std::string_view source, std::string& err) {
  // The size goes first because it costs nothing, while the digest has to read all the data.
  if (data.size() != fileSize()) {
    err = sizeMismatch(source, data.size());
    return false;
  }
  const std::string got = sha256Hex(data);
  // This compares text exactly, so the build's digest must use the same letter case as sha256Hex.
  if (got != sha256()) {
    err = "SHA-256 of \"" + std::string(source) + "\" is " + got + ", not the pinned " + sha256();
    return false;
  }
  return true;
}

}  // namespace chatfmt::pinned
