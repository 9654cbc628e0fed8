/*
 * Builds ordered JSON objects from messages and from a parser's current state, then writes them
 * through one shared dump(). Keys come out in the order they are assigned, so moving an assignment
 * changes the output text. Absent values are treated differently by the two functions:
 * messagesJson() leaves the key out, while stateJson() writes null, except for the author's name.
 */
#include "chatfmt/Json.hpp"

#include <nlohmann/json.hpp>

namespace chatfmt {

namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json optional(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Indent -1 puts everything on one line, and false leaves non-ASCII text unescaped. The library's
// default error handling throws on invalid UTF-8, so strings must be valid before they get here.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false); }

}  // namespace

std::string messagesJson(const std::vector<Message>& messages) {
  ordered_json list = ordered_json::array();
  for (const Message& m : messages) {
    ordered_json o = ordered_json::object();
    o["role"] = roleName(m.header.author.role);
    if (m.header.author.name) o["name"] = *m.header.author.name;
    if (m.header.recipient) o["recipient"] = *m.header.recipient;
    o["content"] = m.content;
    if (m.header.channel) o["channel"] = *m.header.channel;
    if (m.header.contentType) o["content_type"] = *m.header.contentType;
    list.push_back(std::move(o));
  }
  return dump(list);
}

std::string stateJson(const StreamParser& parser) {
  ordered_json o = ordered_json::object();
  o["state"] = stateName(parser.state());
  if (parser.state() == StreamParser::State::Header) {
    o["header_tokens"] = parser.headerTokens();
  } else if (const Header* h = parser.currentHeader()) {
    ordered_json author = ordered_json::object();
    author["role"] = roleName(h->author.role);
    if (h->author.name) author["name"] = *h->author.name;
    ordered_json header = ordered_json::object();
    header["author"] = std::move(author);
    header["recipient"] = optional(h->recipient);
    header["channel"] = optional(h->channel);
    header["content_type"] = optional(h->contentType);
    o["header"] = std::move(header);
    o["content_tokens"] = parser.contentTokens();
  }
  return dump(o);
}

}  // namespace chatfmt
