// Parsing the decoded text of a message header, e.g.
// "assistant<|channel|>commentary to=functions.get_weather <|constrain|>json".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chatfmt/Message.hpp"

namespace chatfmt {

// The channel is the text after the first "<|channel|>" up to white space, "<" or the end
// (an empty one fails), cut out with its marker; a blank goes before each "<|constrain|>";
// the rest splits on ASCII white space. The role is `given` (a first word equal to its
// name is dropped), else the first word: a role name or, when words follow, "tool" with
// the word as the author's name. Then "to=X" gives the recipient and one other word the
// content type; a second of either fails. False with a reason quoting the header.
bool parseHeader(std::string_view text, std::optional<Role> given, Header& out,
                 std::string& err);

// The role a header names by its first word, if any (the channel cut out first).
std::optional<Role> headerFirstWordRole(std::string_view text);

}  // namespace chatfmt
