/*
 * Decodes padded base64 group by group, either into a caller's buffer or onto the end of a string
 * that is restored on failure.
 */
#include "tokjson/Base64.hpp"

namespace tokjson::base64 {

size_t decode(std::string_view in, char* out) {
  if (in.size() % 4 != 0) return kInvalid;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t o = 0;
  for (size_t i = 0; i < in.size(); i += 4) {
    const size_t n = decodeGroup(p + i, out + o);
    // "TQ==TWFu" fails here: its first group yields 1 byte but is not the last.
    if (n == 0 || (n < 3 && i + 4 != in.size())) return kInvalid;  // padding ends the text
    o += n;
  }
  return o;
}

bool decodeAppend(std::string_view in, std::string& out) {
  const size_t old = out.size();
  out.resize(old + maxDecodedSize(in.size()));
  const size_t got = decode(in, out.data() + old);
  if (got == kInvalid) {
    out.resize(old);
    return false;
  }
  out.resize(old + got);
  return true;
}

}  // namespace tokjson::base64
