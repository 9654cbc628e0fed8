// The packed token list of a batched run rebuilt into one left-padded row per query.
#pragma once

#include <cstdint>
#include <vector>

namespace dunmar {

// Moves every query's tokens to the end of its own `longest` positions, zeros before them, in
// place: `tokens` holds the queries one after another (their `lengths` add up to its size,
// each at most `longest`) and ends with lengths.size() x longest entries. Writes nothing
// beyond that size.
void leftPadQueries(std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths, uint64_t longest);

}  // namespace dunmar
