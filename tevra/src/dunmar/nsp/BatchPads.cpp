/*
 * Keeps, for each batch row, the runs of padding put before its shorter queries. add truncates at
 * its start first, so runs stay sorted and disjoint, which before relies on to stop early.
 */
#include "dunmar/nsp/BatchPads.hpp"

#include <algorithm>

namespace dunmar {

void BatchPads::add(uint64_t first, const std::vector<uint64_t>& lengths, uint64_t longest) {
  truncate(first);
  if (m_rows.size() < lengths.size()) m_rows.resize(lengths.size());
  // With first 10 and lengths 3 and 5, longest 5, row 0 gets the run {10, 2} and row 1 none.
  for (size_t b = 0; b < lengths.size(); ++b)
    if (lengths[b] < longest) m_rows[b].push_back({first, longest - lengths[b]});
}

void BatchPads::truncate(uint64_t nPast) {
  for (std::vector<MaskRun>& row : m_rows) {
    while (!row.empty() && row.back().start >= nPast) row.pop_back();
    // A run {10, 4} cut at 12 becomes {10, 2}.
    if (!row.empty() && row.back().start + row.back().length > nPast) row.back().length = nPast - row.back().start;
  }
}

uint64_t BatchPads::before(size_t row, uint64_t index) const noexcept {
  uint64_t count = 0;
  for (const MaskRun& run : runs(row)) {
    if (run.start >= index) break;
    count += std::min(run.length, index - run.start);
  }
  return count;
}

std::span<const MaskRun> BatchPads::runs(size_t row) const noexcept {
  if (row >= m_rows.size()) return {};
  return m_rows[row];
}

}  // namespace dunmar
