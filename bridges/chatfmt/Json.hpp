// JSON texts of messages and parser states: compact, keys in a fixed order, UTF-8 written
// as is (only what JSON requires is escaped).
#pragma once

#include <string>
#include <vector>

#include "chatfmt/Message.hpp"
#include "chatfmt/StreamParser.hpp"

namespace chatfmt {

// [{"role":..,"name":..,"recipient":..,"content":"..","channel":..,"content_type":..},..]
// with "name", "recipient", "channel" and "content_type" only when present.
std::string messagesJson(const std::vector<Message>& messages);

// {"state":"ExpectStart"}, {"state":"Header","header_tokens":[..]} or
// {"state":"Content","header":{"author":{"role":..[,"name":..]},"recipient":..,
//  "channel":..,"content_type":..},"content_tokens":[..]} (absent header values as null).
std::string stateJson(const StreamParser& parser);

}  // namespace chatfmt
