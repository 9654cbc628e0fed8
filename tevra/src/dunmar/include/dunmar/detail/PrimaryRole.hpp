// The entry of role "primary" in a dialog's engine or sampler map.
#pragma once

namespace dunmar::detail {

// The mapped pointer, or null when the map has no "primary" entry.
template <class Map>
typename Map::mapped_type primaryOf(const Map& map) {
  const auto it = map.find("primary");
  return it == map.end() ? nullptr : it->second;
}

// The same entry as a plain pointer (the map keeps ownership), with the key built once: for
// paths that run once per generated token.
template <class Map>
typename Map::mapped_type::element_type* primaryPtrOf(const Map& map) {
  static const typename Map::key_type kPrimary("primary");
  const auto it = map.find(kPrimary);
  return it == map.end() ? nullptr : it->second.get();
}

}  // namespace dunmar::detail
