// What the probe decoder answers, computed from the entries each row attends: an entry
// (token t, position p) contributes k + v + 1 in every layer l, with k = t(p+1)(l+1) mod V and
// v = 3k + l + 1 mod V; a row's next token is the sum mod V.
#pragma once

#include <cstdint>
#include <vector>

namespace tevra::test {

struct ProbeEntry {
  int32_t token;
  int64_t position;
};

struct ProbeOracle {
  uint32_t vocab = 0;
  uint32_t layers = 0;
  // Sliding-window layers ((l + 1) a multiple of windowEvery) see only the entries of the
  // last `window` positions up to the row's own.
  uint32_t windowEvery = 0;
  int64_t window = 0;

  int64_t mod(int64_t x) const { return ((x % vocab) + vocab) % vocab; }
  // The key code an entry leaves in layer l, and what it adds to a row's sum there.
  int64_t key(const ProbeEntry& e, uint32_t l) const { return mod(mod(mod(e.token) * (e.position + 1)) * (l + 1)); }
  int64_t term(const ProbeEntry& e, uint32_t l) const {
    const int64_t k = key(e, l);
    return k + mod(3 * k + l + 1) + 1;
  }
  int32_t next(const std::vector<ProbeEntry>& attended, int64_t position) const {
    int64_t sum = 0;
    for (uint32_t l = 0; l < layers; ++l)
      for (const ProbeEntry& e : attended) {
        if (windowEvery != 0 && (l + 1) % windowEvery == 0 && e.position <= position - window) continue;
        sum += term(e, l);
      }
    return static_cast<int32_t>(mod(sum));
  }
};

}  // namespace tevra::test
