// The records that the KV planner, the long-context policies, the cache managers and the
// update jobs hand to each other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dunmar {

class CacheGroup;
class KVTensor;

// A stretch of `count` consecutive cache positions from `source` to `destination`.
struct Range {
  int32_t source = 0;
  int32_t destination = 0;
  uint64_t count = 0;
  bool operator==(const Range&) const = default;
};

// A long-context policy's answer for one cache group.
struct UpdateStrategy {
  enum Kind : uint32_t { NONE = 0, RANGES = 1, PER_HEAD = 2, OVER_BUDGET = 3 };

  uint32_t kind = NONE;
  std::vector<Range> ranges;                                     // kind 1: same for every head
  std::function<std::vector<Range>(KVTensor&, int)> rangesFor;  // kind 2: per tensor and head
  std::function<bool()> prepare;                                 // run before any job of the update
};

// Which splits a job covers.
struct Scope {
  bool single_split = false;
  int32_t split_idx = -1;
};

// One unit of background KV work: `fn` runs once per (group, tensor) pair.
struct Job {
  std::string name;
  std::function<void(CacheGroup&, KVTensor&)> fn;
};

}  // namespace dunmar
