// Roles, headers and messages of the chat format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chatfmt {

enum class Role : uint8_t { User, Assistant, System, Developer, Tool };

// "user", "assistant", "system", "developer" or "tool".
std::string_view roleName(Role role);
// The role with exactly this name (case-sensitive), if any.
std::optional<Role> roleFromName(std::string_view name);

struct Author {
  Role role = Role::User;
  std::optional<std::string> name;  // a tool's name, e.g. "functions.get_weather"
};

// A parsed message header; every text is valid UTF-8.
struct Header {
  Author author;
  std::optional<std::string> recipient;
  std::optional<std::string> channel;
  std::optional<std::string> contentType;  // whole, e.g. "<|constrain|>json"
};

// A completed message: its header and its content as one text part (valid UTF-8).
struct Message {
  Header header;
  std::string content;
};

}  // namespace chatfmt
