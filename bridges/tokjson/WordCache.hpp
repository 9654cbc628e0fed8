// The ids of words a model has already split, per thread, so that a word seen again is not
// split again. Keys are a model's serial and the word; a model's results are deterministic,
// so a hit gives exactly what splitting would.
// Bounds: words longer than kMaxWordBytes are not kept; once kMaxWords words are kept, the
// next insertion empties the cache first (storage is kept, so a warm cache allocates nothing).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tokjson/StrMap.hpp"

namespace tokjson {

class WordCache {
 public:
  static constexpr size_t kMaxWords = 10000;
  static constexpr size_t kMaxWordBytes = 128;

  // A serial no other model of the process has had.
  static uint32_t newSerial() {
    static std::atomic<uint32_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // The calling thread's cache.
  static WordCache& local() {
    thread_local WordCache cache;
    return cache;
  }

  // Appends the kept ids of `word` for `model` to out; false (out unchanged) when none kept.
  bool find(uint32_t model, std::string_view word, std::vector<uint32_t>& out) {
    if (word.size() > kMaxWordBytes) return false;
    const uint32_t at = m_map.find(key(model, word));
    if (at == StrMap::kNone) return false;
    const uint32_t n = m_ids[at];
    out.insert(out.end(), m_ids.begin() + at + 1, m_ids.begin() + at + 1 + n);
    return true;
  }

  // Keeps ids[0, n) as the split of `word` for `model`.
  void insert(uint32_t model, std::string_view word, const uint32_t* ids, size_t n) {
    if (word.size() > kMaxWordBytes) return;
    if (m_map.size() >= kMaxWords) {
      m_map.clear();
      m_ids.clear();
    }
    const auto at = static_cast<uint32_t>(m_ids.size());
    if (!m_map.insert(key(model, word), at)) return;
    m_ids.push_back(static_cast<uint32_t>(n));
    m_ids.insert(m_ids.end(), ids, ids + n);
  }

  size_t size() const { return m_map.size(); }

 private:
  std::string_view key(uint32_t model, std::string_view word) {
    m_key.resize(sizeof model + word.size());
    std::memcpy(m_key.data(), &model, sizeof model);
    if (!word.empty()) std::memcpy(m_key.data() + sizeof model, word.data(), word.size());
    return m_key;
  }

  StrMap m_map;                 // key → offset in m_ids of the count followed by the ids
  std::vector<uint32_t> m_ids;
  std::string m_key;            // the key being looked up, reused
};

}  // namespace tokjson
