/*
 * Helpers shared by the cache managers, and the manager for groups without tensors.
 */
#include "dunmar/kv/CacheManager.hpp"

#include <algorithm>
#include <ostream>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"

namespace dunmar {

// The result refers to the strategy's own ranges or to `scratch`, so both must outlive its use.
const std::vector<Range>& CacheManager::headRuns(const UpdateStrategy& strategy, KVTensor& tensor, int head,
                                                 std::vector<Range>& scratch) {
  if (strategy.kind == UpdateStrategy::RANGES) return strategy.ranges;
  scratch = strategy.rangesFor(tensor, head);
  return scratch;
}

// Writes in pieces of at most 4096 bytes: 10000 become 4096, 4096 and 1808.
void CacheManager::writeZeros(std::ostream& out, uint64_t bytes) {
  static const char zeros[4096] = {};
  while (bytes > 0) {
    const uint64_t piece = std::min<uint64_t>(bytes, sizeof(zeros));
    out.write(zeros, static_cast<std::streamsize>(piece));
    bytes -= piece;
  }
}

void EmptyManager::completeInit(CacheGroup&) {
  if (env) tevra::logf(env->getLogger(), kVerbose, "Initializing Empty KV Manager");
}

}  // namespace dunmar
