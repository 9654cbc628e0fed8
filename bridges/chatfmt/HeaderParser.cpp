/*
 * Turns header text into role, author name, recipient, channel and content type in two stages.
 * split() first cuts out the channel and breaks the rest into words; parseHeader() then settles
 * the role and sorts the remaining words by their "to=" prefix. The result is built in a local
 * Header and moved to out at the end, so a failure leaves out untouched.
 */
#include "chatfmt/HeaderParser.hpp"

#include <vector>

namespace chatfmt {

namespace {

constexpr std::string_view kChannelMarker = "<|channel|>";
constexpr std::string_view kConstrainMarker = "<|constrain|>";

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

struct Split {
  std::optional<std::string> channel;
  bool emptyChannel = false;
  std::string rest;  // the text without the channel, blanks before "<|constrain|>"
  std::vector<std::string_view> words;  // views into `rest`
};

void split(std::string_view text, Split& s) {
  std::string cut(text);
  const size_t at = cut.find(kChannelMarker);
  if (at != std::string::npos) {
    const size_t from = at + kChannelMarker.size();
    size_t to = from;
    while (to < cut.size() && !isAsciiSpace(cut[to]) && cut[to] != '<') ++to;
    if (to == from) s.emptyChannel = true;
    else s.channel = cut.substr(from, to - from);
    // Marker and channel go together: "assistant<|channel|>final to=x" leaves "assistant to=x".
    cut.erase(at, to - at);
  }
  s.rest.reserve(cut.size() + 8);
  for (size_t i = 0; i < cut.size(); ++i) {
    // The added blank separates a marker glued to the word before it, so "to=f<|constrain|>json"
    // yields "to=f" and "<|constrain|>json".
    if (cut.compare(i, kConstrainMarker.size(), kConstrainMarker) == 0) s.rest.push_back(' ');
    s.rest.push_back(cut[i]);
  }
  // The words point into s.rest, which must not change from here on.
  std::string_view r(s.rest);
  size_t i = 0;
  while (i < r.size()) {
    while (i < r.size() && isAsciiSpace(r[i])) ++i;
    const size_t start = i;
    while (i < r.size() && !isAsciiSpace(r[i])) ++i;
    if (i > start) s.words.push_back(r.substr(start, i - start));
  }
}

}  // namespace

bool parseHeader(std::string_view text, std::optional<Role> given, Header& out,
                 std::string& err) {
  const auto fail = [&](const std::string& why) {
    err = "invalid message header \"" + std::string(text) + "\": " + why;
    return false;
  };
  Split s;
  split(text, s);
  if (s.emptyChannel) return fail("empty channel");
  Header h;
  h.channel = std::move(s.channel);
  size_t next = 0;
  if (given) {
    h.author.role = *given;
    // A first word that differs from the given role is kept and read below as a recipient or
    // content type.
    if (!s.words.empty() && s.words[0] == roleName(*given)) next = 1;
  } else if (s.words.empty()) {
    return fail("no role");
  } else if (auto role = roleFromName(s.words[0])) {
    h.author.role = *role;
    next = 1;
  } else if (s.words.size() > 1) {
    // With no given role, "functions.f to=assistant" makes a tool named functions.f, while
    // "functions.f" alone is an error.
    h.author.role = Role::Tool;
    h.author.name = std::string(s.words[0]);
    next = 1;
  } else {
    return fail("unknown role \"" + std::string(s.words[0]) + "\"");
  }
  for (size_t i = next; i < s.words.size(); ++i) {
    const std::string_view w = s.words[i];
    if (w.substr(0, 3) == "to=") {
      if (h.recipient) return fail("second recipient \"" + std::string(w) + "\"");
      h.recipient = std::string(w.substr(3));
    } else {
      if (h.contentType) return fail("second content type \"" + std::string(w) + "\"");
      h.contentType = std::string(w);
    }
  }
  out = std::move(h);
  return true;
}

std::optional<Role> headerFirstWordRole(std::string_view text) {
  Split s;
  split(text, s);
  if (s.words.empty()) return std::nullopt;
  return roleFromName(s.words[0]);
}

}  // namespace chatfmt
