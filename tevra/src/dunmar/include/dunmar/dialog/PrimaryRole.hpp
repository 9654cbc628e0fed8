// The entry of role "primary" in a dialog's engine or sampler map.
#pragma once

#include <string_view>

namespace dunmar::detail {

inline constexpr std::string_view kPrimaryRole = "primary";

// The "primary" entry of a map of any size, looked up (the key built once).
template <class Map>
typename Map::const_iterator lookUpPrimary(const Map& map) {
  static const typename Map::key_type kPrimary(kPrimaryRole);
  return map.find(kPrimary);
}

// The map's "primary" entry (or its end). A map of one role, the common case, has its only
// key compared without hashing, inline; any other size is looked up.
template <class Map>
typename Map::const_iterator findPrimary(const Map& map) {
  if (map.size() != 1) return lookUpPrimary(map);
  const auto only = map.begin();
  return std::string_view(only->first) == kPrimaryRole ? only : map.end();
}

// The mapped pointer, or null when the map has no "primary" entry.
template <class Map>
typename Map::mapped_type primaryOf(const Map& map) {
  const auto it = findPrimary(map);
  return it == map.end() ? nullptr : it->second;
}

// The same entry as a plain pointer (the map keeps ownership): for paths that run once per
// generated token.
template <class Map>
typename Map::mapped_type::element_type* primaryPtrOf(const Map& map) {
  const auto it = findPrimary(map);
  return it == map.end() ? nullptr : it->second.get();
}

}  // namespace dunmar::detail
