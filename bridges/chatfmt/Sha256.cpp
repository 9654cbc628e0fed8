/*
 * Hashes a byte string with one OpenSSL call and spells the digest in lower-case hexadecimal,
 * throwing std::runtime_error when the library reports failure.
 */
#include "chatfmt/Sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace chatfmt {

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size_t(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: byte 0x3A gives '3', then 'a'.
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace chatfmt
