// Splits a model's output, fed one token at a time, into messages.
//
// States: ExpectStart (between messages; only "<|start|>" is accepted), Header (the header
// tokens so far; "<|message|>" parses them and opens the content) and Content (the parsed
// header and the content tokens so far; a stop marker completes the message). Every fed
// token is kept in order, also one whose processing failed; a failure leaves the state as
// it was, so the parser stays usable. One thread at a time per parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatfmt/ContentText.hpp"
#include "chatfmt/Encoding.hpp"
#include "chatfmt/Message.hpp"

namespace chatfmt {

class StreamParser {
 public:
  enum class State : uint8_t { ExpectStart, Header, Content };

  // With a role the parser starts inside that role's header (the prompt ended with
  // "<|start|>" and the role); without, between messages. `strict` keeps a stop marker that
  // arrives inside a header as a header token; lenient parsing completes the message there
  // when the role is known.
  StreamParser(Encoding encoding, std::optional<Role> role, bool strict);

  // False with a reason naming the token when the format does not allow it here.
  bool process(uint32_t token, std::string& err);
  // End of stream: completes a message in Content, fails inside a header.
  bool processEos(std::string& err);

  State state() const { return m_state; }
  // The header's role in Content, else the creation role until the first header completes.
  std::optional<Role> currentRole() const;
  // The parsed header; only in Content.
  const Header* currentHeader() const { return m_state == State::Content ? &m_header : nullptr; }
  // The content so far as strict UTF-8 ("" outside Content); false with the fault.
  bool currentContent(std::string_view& out, std::string& err) const;
  // Whether that content holds a NUL byte.
  bool currentContentHasNul() const { return m_state == State::Content && m_content.hasNul(); }
  // The text the last token added to the content, or nullptr when that token was none.
  const std::string* lastContentDelta() const { return m_hasDelta ? &m_delta : nullptr; }

  const std::vector<Message>& messages() const { return m_messages; }
  const std::vector<uint32_t>& tokens() const { return m_tokens; }
  const std::vector<uint32_t>& headerTokens() const { return m_headerTokens; }
  const std::vector<uint32_t>& contentTokens() const { return m_contentTokens; }

 private:
  bool processHeaderToken(uint32_t token, std::string& err);
  std::string headerText() const;
  void completeMessage(Header header, std::string content);

  Encoding m_encoding;
  std::optional<Role> m_role;  // the creation role, until the first header completes
  bool m_strict;
  State m_state;
  std::vector<uint32_t> m_tokens;
  std::vector<Message> m_messages;
  std::vector<uint32_t> m_headerTokens;   // Header
  Header m_header;                        // Content
  std::vector<uint32_t> m_contentTokens;  // Content
  ContentText m_content;                  // Content
  std::string m_delta;
  bool m_hasDelta = false;
};

// The state's name: "ExpectStart", "Header" or "Content".
std::string_view stateName(StreamParser::State state);

}  // namespace chatfmt
