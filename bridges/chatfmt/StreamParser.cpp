/*
 * Turns a token stream into messages by dispatching each token that is in the vocabulary on the
 * current state. process() records the token and handles message starts and content itself, while
 * processHeaderToken() gathers header tokens until one of them ends the header. Stop markers and
 * processEos() both finish a message through completeMessage(), which clears the per-message
 * buffers and returns to ExpectStart.
 */
#include "chatfmt/StreamParser.hpp"

#include "chatfmt/HeaderParser.hpp"
#include "chatfmt/Markers.hpp"
#include "tokjson/Unicode.hpp"

namespace chatfmt {

StreamParser::StreamParser(Encoding encoding, std::optional<Role> role, bool strict)
    : m_encoding(std::move(encoding)), m_role(role), m_strict(strict),
      m_state(role ? State::Header : State::ExpectStart) {}

// m_role is emptied when the first header completes, so inside the header of a later message no
// role is reported.
std::optional<Role> StreamParser::currentRole() const {
  if (m_state == State::Content) return m_header.author.role;
  return m_role;
}

bool StreamParser::currentContent(std::string_view& out, std::string& err) const {
  if (m_state != State::Content) {
    out = {};
    return true;
  }
  return m_content.strict(out, err);
}

bool StreamParser::process(uint32_t token, std::string& err) {
  m_tokens.push_back(token);
  m_hasDelta = false;
  // Checked before any state handles the token, because Vocab::bytes() requires an id below
  // Vocab::size().
  if (!Vocab::contains(token)) {
    err = "token id " + std::to_string(token) + " is outside the vocabulary of " +
          std::to_string(Vocab::size()) + " ids";
    return false;
  }
  switch (m_state) {
    case State::ExpectStart:
      if (token != ids::kStart) {
        err = "token id " + std::to_string(token) + " where <|start|> (id " +
              std::to_string(ids::kStart) + ") must open a message";
        return false;
      }
      m_headerTokens.clear();
      m_state = State::Header;
      return true;
    case State::Header:
      return processHeaderToken(token, err);
    case State::Content:
      if (ids::isStop(token)) {
        // The finished message takes the lossy text, so invalid UTF-8 does not fail it;
        // currentContent() reads the same bytes strictly.
        completeMessage(std::move(m_header), m_content.lossy());
        return true;
      }
      m_contentTokens.push_back(token);
      m_content.append(m_encoding.vocab().bytes(token), m_delta);
      m_hasDelta = true;
      return true;
  }
  return false;
}

bool StreamParser::processHeaderToken(uint32_t token, std::string& err) {
  if (token == ids::kMessage) {
    Header header;
    // Parsing fills a local header, so a refusal leaves m_header, the header tokens and the state
    // untouched.
    if (!parseHeader(headerText(), m_role, header, err)) {
      err += " (at token id " + std::to_string(token) + ")";
      return false;
    }
    m_header = std::move(header);
    // The creation role applies to one header only; later messages must name their own.
    m_role.reset();
    m_contentTokens.clear();
    m_content.clear();
    m_state = State::Content;
    return true;
  }
  if (ids::isStop(token) && !m_strict) {
    // Lenient recovery: a known role completes an empty message with the header so far.
    const std::string text = headerText();
    std::optional<Role> role = m_role ? m_role : headerFirstWordRole(text);
    if (role) {
      Header header;
      std::string ignored;
      // The parse error is dropped: a header that cannot be parsed still gives a message, carrying
      // just the role.
      if (!parseHeader(text, m_role, header, ignored)) header = Header{Author{*role, {}}, {}, {}, {}};
      m_role.reset();
      completeMessage(std::move(header), std::string());
      return true;
    }
  }
  // A stop marker also lands here in strict mode, and in lenient mode when no role can be found.
  m_headerTokens.push_back(token);
  return true;
}

bool StreamParser::processEos(std::string& err) {
  m_hasDelta = false;
  switch (m_state) {
    case State::ExpectStart:
      return true;
    case State::Header:
      err = "end of stream inside a message header of " + std::to_string(m_headerTokens.size()) +
            " tokens";
      return false;
    case State::Content:
      completeMessage(std::move(m_header), m_content.lossy());
      return true;
  }
  return false;
}

std::string StreamParser::headerText() const {
  std::string bytes;
  // The bytes are joined before decoding, as one character's UTF-8 bytes may be spread over
  // several tokens.
  for (uint32_t id : m_headerTokens) bytes.append(m_encoding.vocab().bytes(id));
  return tokjson::uni::lossy(bytes);
}

void StreamParser::completeMessage(Header header, std::string content) {
  m_messages.push_back(Message{std::move(header), std::move(content)});
  m_headerTokens.clear();
  m_contentTokens.clear();
  m_content.clear();
  m_state = State::ExpectStart;
}

std::string_view stateName(StreamParser::State state) {
  switch (state) {
    case StreamParser::State::ExpectStart: return "ExpectStart";
    case StreamParser::State::Header: return "Header";
    case StreamParser::State::Content: return "Content";
  }
  return "";
}

}  // namespace chatfmt
