/*
 * Keeps a message's raw bytes and walks them once, from m_decoded onward, turning each newly
 * finished character into delta text. Each append resumes where the last one stopped. The first
 * fault is kept until clear(), so strict() can report it at any later time, while lossy() converts
 * the raw bytes afresh.
 */
#include "chatfmt/ContentText.hpp"

namespace chatfmt {

void ContentText::clear() {
  m_bytes.clear();
  m_decoded = 0;
  m_faulty = false;
  m_hasNul = false;
}

void ContentText::append(std::string_view bytes, std::string& delta) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  m_bytes.append(bytes);
  delta.clear();
  const std::string_view all(m_bytes);
  size_t i = m_decoded;
  while (i < all.size()) {
    size_t ascii = i;
    unsigned char zero = 0xFF;  // stays non-zero unless a NUL passes
    while (ascii < all.size() && static_cast<unsigned char>(all[ascii]) < 0x80) {
      zero &= static_cast<unsigned char>(all[ascii] ? 0xFF : 0);
      ++ascii;
    }
    m_hasNul |= zero == 0;
    if (ascii > i) {
      delta.append(all.data() + i, ascii - i);
      i = ascii;
      continue;
    }
    const tokjson::uni::Utf8Step step = tokjson::uni::utf8Step(all, i);
    // The cut bytes stay pending: after E2 82, i remains at E2, and a later AC completes the euro
    // sign in one delta.
    if (step.kind == tokjson::uni::Utf8Step::kIncomplete) break;
    if (step.kind == tokjson::uni::Utf8Step::kChar) {
      delta.append(all.data() + i, step.length);
    } else {
      delta.append(kReplacement);
      if (!m_faulty) {
        m_faulty = true;
        m_fault = {i, step.length};
      }
    }
    i += step.length;
  }
  m_decoded = i;
}

bool ContentText::strict(std::string_view& out, std::string& err) const {
  if (m_faulty) {
    err = tokjson::uni::describeUtf8Fault(m_fault);
    return false;
  }
  // A pending tail sets no fault, yet the content is not valid UTF-8 as it stands.
  if (m_decoded < m_bytes.size()) {
    err = tokjson::uni::describeUtf8Fault({m_decoded, 0});
    return false;
  }
  out = m_bytes;
  return true;
}

std::string ContentText::lossy() const { return tokjson::uni::lossy(m_bytes); }

}  // namespace chatfmt
