// The entry of role "primary" in a dialog's engine or sampler map.
#pragma once

namespace dunmar::detail {

// The map's "primary" entry (or its end), the key built once.
template <class Map>
typename Map::const_iterator findPrimary(const Map& map) {
  static const typename Map::key_type kPrimary("primary");
  return map.find(kPrimary);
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
