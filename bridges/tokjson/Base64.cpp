#include "tokjson/Base64.hpp"

#include <array>
#include <cstdint>

namespace tokjson::base64 {

namespace {

constexpr uint8_t kBad = 0xFF;

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

size_t decode(std::string_view in, char* out) {
  const size_t n = in.size();
  if (n % 4 != 0) return kInvalid;
  if (n == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t pad = (p[n - 1] == '=') + (p[n - 1] == '=' && p[n - 2] == '=');
  const size_t full = (pad ? n - 4 : n);
  size_t o = 0;
  for (size_t i = 0; i < full; i += 4) {
    uint32_t a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
    if ((a | b | c | d) & 0xC0) return kInvalid;  // kBad is the only value with these bits
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = static_cast<char>(v >> 16);
    out[o++] = static_cast<char>((v >> 8) & 0xFF);
    out[o++] = static_cast<char>(v & 0xFF);
  }
  if (pad) {
    const unsigned char* q = p + n - 4;
    uint32_t a = kTable[q[0]], b = kTable[q[1]];
    uint32_t c = pad == 2 ? 0 : kTable[q[2]];
    if ((a | b | c) & 0xC0) return kInvalid;
    uint32_t v = (a << 18) | (b << 12) | (c << 6);
    out[o++] = static_cast<char>(v >> 16);
    if (pad == 1) out[o++] = static_cast<char>((v >> 8) & 0xFF);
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
