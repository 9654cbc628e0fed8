// The entry of role "primary" in a dialog's engine or sampler map.
#pragma once

namespace dunmar::detail {

// The mapped pointer, or null when the map has no "primary" entry.
template <class Map>
typename Map::mapped_type primaryOf(const Map& map) {
  const auto it = map.find("primary");
  return it == map.end() ? nullptr : it->second;
}

}  // namespace dunmar::detail
