#include "dunmar/nsp/LeftPad.hpp"

#include <algorithm>
#include <cstddef>

namespace dunmar {

// Queries are moved last to first: a query's destination never starts before its source, so
// nothing is overwritten before it is read.
void leftPadQueries(std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths, uint64_t longest) {
  uint64_t source = tokens.size();
  tokens.resize(lengths.size() * longest);
  for (size_t b = lengths.size(); b-- > 0;) {
    source -= lengths[b];
    const auto first = tokens.begin() + static_cast<std::ptrdiff_t>(source);
    const auto end = tokens.begin() + static_cast<std::ptrdiff_t>((b + 1) * longest);
    std::copy_backward(first, first + static_cast<std::ptrdiff_t>(lengths[b]), end);
    std::fill(end - static_cast<std::ptrdiff_t>(longest), end - static_cast<std::ptrdiff_t>(lengths[b]), 0);
  }
}

}  // namespace dunmar
