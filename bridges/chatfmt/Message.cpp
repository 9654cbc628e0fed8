/*
 * Maps roles to their names and back through one table indexed by the enum's value.
 */
#include "chatfmt/Message.hpp"

#include <array>

namespace chatfmt {

namespace {
// The order must match Role's enumerators: Tool has value 4 and reads "tool".
constexpr std::array<std::string_view, 5> kRoleNames = {"user", "assistant", "system",
                                                        "developer", "tool"};
}

std::string_view roleName(Role role) { return kRoleNames[static_cast<size_t>(role)]; }

std::optional<Role> roleFromName(std::string_view name) {
  for (size_t i = 0; i < kRoleNames.size(); ++i)
    if (kRoleNames[i] == name) return static_cast<Role>(i);
  return std::nullopt;
}

}  // namespace chatfmt
