// The cached prefix of a prompt, from the engine's token checkpoints ({token, position} of
// every cached token in order): how many leading prompt tokens are cached, the KV length to
// keep, and the cached token that follows them when the whole prompt matched (else -1). With
// nothing matched the cache starts empty: length 0, no token reused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dunmar/common/Context.hpp"

namespace dunmar::detail {

struct PrefixMatch {
  size_t matched = 0;
  uint32_t length = 0;
  int32_t next = -1;
};

inline PrefixMatch matchCachedPrefix(const std::vector<int32_t>& tokens,
                                     const std::vector<std::pair<int32_t, int32_t>>& checkpoints,
                                     const Context& ctx) {
  PrefixMatch m;
  const size_t limit = std::min(tokens.size(), checkpoints.size());
  while (m.matched < limit && tokens[m.matched] == checkpoints[m.matched].first) ++m.matched;
  if (m.matched == 0) return m;
  const auto& last = checkpoints[m.matched - 1];
  const auto position = static_cast<uint32_t>(last.second);
  // An end-of-sequence token is not kept: the next turn writes over its position.
  m.length = ctx.isEos(last.first) ? position : position + 1;
  if (m.matched == tokens.size() && checkpoints.size() > m.matched) m.next = checkpoints[m.matched].first;
  return m;
}

}  // namespace dunmar::detail
