// The bytes of the current message's content, decoded as they arrive: each append yields
// the text of the characters it completes (invalid bytes as U+FFFD, one per maximal
// invalid subpart); a character cut by the end waits for the next append.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tokjson/Unicode.hpp"

namespace chatfmt {

class ContentText {
 public:
  void clear();

  // Appends `bytes`; `delta` is replaced by the text of the characters they complete ("" if
  // none). Allocates only when the content or `delta` outgrows its capacity.
  void append(std::string_view bytes, std::string& delta);

  // The content as strict UTF-8: false with the first fault's description when it is not.
  bool strict(std::string_view& out, std::string& err) const;

  // The content with every invalid or cut sequence as U+FFFD.
  std::string lossy() const;

  // Whether the content holds a NUL byte.
  bool hasNul() const { return m_hasNul; }

 private:
  std::string m_bytes;
  size_t m_decoded = 0;  // bytes [0, m_decoded) have been handed out as deltas
  bool m_faulty = false;
  bool m_hasNul = false;
  tokjson::uni::Utf8Fault m_fault{};  // the first invalid subpart, when m_faulty
};

}  // namespace chatfmt
