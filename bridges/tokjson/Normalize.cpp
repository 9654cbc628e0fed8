// Unicode normal forms. Only the stretches of text a form can change go through the
// normaliser: text may be cut before a starter whose decomposition begins with a starter
// that joins nothing before it, each piece normalises alone, and a piece of one character
// that the form maps to itself stays as it is. Per-character facts come from the
// normaliser, one 256-character page at a time on first use.
#include <utf8proc.h>

#include <atomic>
#include <memory>
#include <vector>

#include "tokjson/Unicode.hpp"

namespace tokjson::uni {
namespace {

constexpr uint32_t kPages = 0x110000 / 256;
constexpr uint8_t kBoundary = 1;  // text may be cut before the character
constexpr uint8_t kSelf = 2;      // the form maps the character to itself

utf8proc_option_t options(Form form) {
  int opts = UTF8PROC_STABLE;
  switch (form) {
    case Form::NFC: opts |= UTF8PROC_COMPOSE; break;
    case Form::NFD: opts |= UTF8PROC_DECOMPOSE; break;
    case Form::NFKC: opts |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case Form::NFKD: opts |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  return static_cast<utf8proc_option_t>(opts);
}

bool isCompat(Form form) { return form == Form::NFKC || form == Form::NFKD; }

}  // namespace

bool normalizeWhole(std::string_view in, Form form, std::string& out) {
  thread_local std::vector<utf8proc_int32_t> buf;
  const auto* src = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
  const auto len = static_cast<utf8proc_ssize_t>(in.size());
  const utf8proc_option_t opts = options(form);
  utf8proc_ssize_t count = utf8proc_decompose(src, len, nullptr, 0, opts);
  if (count < 0) return false;
  buf.resize(static_cast<size_t>(count) + 1);
  count = utf8proc_decompose(src, len, buf.data(), count, opts);
  if (count < 0) return false;
  const utf8proc_ssize_t bytes = utf8proc_reencode(buf.data(), count, opts);
  if (bytes < 0) return false;
  out.assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(bytes));
  return true;
}

namespace {

// The characters a canonical decomposition has after its first place: those a
// composition may join to what comes before them.
const std::vector<bool>& laterInDecompositions() {
  static const std::vector<bool> later = [] {
    std::vector<bool> v(0x110000, false);
    for (utf8proc_int32_t c = 0; c < 0x110000; ++c) {
      if (c >= 0xD800 && c < 0xE000) continue;
      const bool hangul = c >= 0xAC00 && c <= 0xD7A3;  // decomposed by rule, not by table
      if (utf8proc_get_property(c)->decomp_seqindex == UINT16_MAX && !hangul) continue;
      utf8proc_int32_t d[8];
      int boundclass = 0;
      const utf8proc_ssize_t n = utf8proc_decompose_char(c, d, 8, UTF8PROC_DECOMPOSE, &boundclass);
      for (utf8proc_ssize_t k = 1; k < n && k < 8; ++k) v[static_cast<size_t>(d[k])] = true;
    }
    return v;
  }();
  return later;
}

uint8_t flagsOf(utf8proc_int32_t c, Form form) {
  const std::vector<bool>& later = laterInDecompositions();
  utf8proc_int32_t d[8];
  int boundclass = 0;
  const auto decomp = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | (isCompat(form) ? UTF8PROC_COMPAT : 0));
  const utf8proc_ssize_t n = utf8proc_decompose_char(c, d, 8, decomp, &boundclass);
  const utf8proc_int32_t first = n >= 1 ? d[0] : c;
  uint8_t f = 0;
  if (utf8proc_get_property(c)->combining_class == 0 && !later[static_cast<size_t>(c)] &&
      utf8proc_get_property(first)->combining_class == 0 && !later[static_cast<size_t>(first)])
    f |= kBoundary;
  std::string one;
  append(one, static_cast<uint32_t>(c));
  std::string mapped;
  if (normalizeWhole(one, form, mapped) && mapped == one) f |= kSelf;
  return f;
}

class CharFlags {
 public:
  explicit CharFlags(Form form) : m_form(form), m_pages(new std::atomic<uint8_t*>[kPages]) {
    for (uint32_t p = 0; p < kPages; ++p) m_pages[p].store(nullptr, std::memory_order_relaxed);
  }
  ~CharFlags() {
    for (uint32_t p = 0; p < kPages; ++p) delete[] m_pages[p].load(std::memory_order_relaxed);
  }
  uint8_t of(uint32_t c) const {
    const uint8_t* page = m_pages[c >> 8].load(std::memory_order_acquire);
    if (!page) page = fill(c >> 8);
    return page[c & 0xFF];
  }

 private:
  const uint8_t* fill(uint32_t page) const {
    std::unique_ptr<uint8_t[]> flags(new uint8_t[256]());
    for (uint32_t k = 0; k < 256; ++k) {
      const uint32_t c = page * 256 + k;
      if (c < 0xD800 || c >= 0xE000) flags[k] = flagsOf(static_cast<utf8proc_int32_t>(c), m_form);
    }
    uint8_t* expected = nullptr;
    if (!m_pages[page].compare_exchange_strong(expected, flags.get(), std::memory_order_acq_rel)) return expected;
    return flags.release();
  }
  Form m_form;
  std::unique_ptr<std::atomic<uint8_t*>[]> m_pages;
};

const CharFlags& charFlags(Form form) {
  static const CharFlags nfc(Form::NFC), nfd(Form::NFD), nfkc(Form::NFKC), nfkd(Form::NFKD);
  switch (form) {
    case Form::NFC: return nfc;
    case Form::NFD: return nfd;
    case Form::NFKC: return nfkc;
    case Form::NFKD: break;
  }
  return nfkd;
}

}  // namespace

bool normalize(std::string& s, Form form) {
  if (isAscii(s)) return true;  // every form leaves ASCII unchanged
  const CharFlags& flags = charFlags(form);
  thread_local std::string out, piece;
  bool changed = false;
  size_t copied = 0;  // s[0, copied) is in out
  const size_t n = s.size();
  size_t i = 0;  // always a place where the text may be cut
  while (i < n) {
    size_t j = i;
    const uint8_t f = flags.of(next(s, j));
    size_t k = j;
    while (k < n) {
      size_t m = k;
      if (flags.of(next(s, m)) & kBoundary) break;
      k = m;
    }
    if (k == j && (f & kSelf)) {
      i = j;
      continue;
    }
    if (!normalizeWhole(std::string_view(s).substr(i, k - i), form, piece)) return false;
    if (piece.compare(0, std::string::npos, s, i, k - i) != 0) {
      if (!changed) out.clear();
      changed = true;
      out.append(s, copied, i - copied);
      out += piece;
      copied = k;
    }
    i = k;
  }
  if (changed) {
    out.append(s, copied, std::string::npos);
    s.swap(out);
  }
  return true;
}

}  // namespace tokjson::uni
