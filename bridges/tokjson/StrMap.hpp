// Compact string-to-id and pair-to-value hash tables used on the encode path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tokjson {

inline uint64_t hashBytes(const char* p, size_t n) {
  // FNV-1a over 8-byte words with a final mix; fast for the short keys of vocabularies.
  uint64_t h = 0xcbf29ce484222325ULL ^ (n * 0x9E3779B97F4A7C15ULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  // The last 0 to 7 bytes are padded with zeros. The length is mixed into the seed, so a key and
  // the same key with a trailing zero byte still start from different states.
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0x100000001b3ULL;
  h ^= h >> 32;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Open-addressing map from byte strings to uint32 values. Keys live in one arena.
class StrMap {
 public:
  // Marks a free slot and is also what find returns for a missing key, so it should not be stored
  // as a value.
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // The slot count is a power of two of at least 2n, as the probe masks need: n = 10 gives 32.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    rehash(cap);
    m_entries.reserve(n);
  }
  size_t size() const { return m_entries.size(); }
  // Removes every entry; the storage is kept.
  void clear() {
    std::fill(m_slots.begin(), m_slots.end(), kNone);
    m_entries.clear();
    m_arena.clear();
  }

  // Inserts key→value unless the key is present; returns false when it was present.
  bool insert(std::string_view key, uint32_t value) {
    // Keeps the table at most half full, so a probe meets a free slot and ends. With 16 slots the
    // ninth key doubles the table, as 9 * 2 > 16. The mask below must be taken after this growth.
    if ((m_entries.size() + 1) * 2 > m_slots.size()) rehash(m_slots.empty() ? 16 : m_slots.size() * 2);
    uint64_t h = hashBytes(key.data(), key.size());
    size_t mask = m_slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t s = m_slots[i];
      if (s == kNone) {
        m_slots[i] = static_cast<uint32_t>(m_entries.size());
        // Entries hold an offset and not a pointer, because appending can move the arena.
        Entry e{static_cast<uint32_t>(m_arena.size()), static_cast<uint32_t>(key.size()), value,
                static_cast<uint32_t>(h)};
        m_arena.append(key.data(), key.size());
        m_entries.push_back(e);
        return true;
      }
      const Entry& e = m_entries[s];
      if (e.hash == static_cast<uint32_t>(h) && keyOf(e) == key) return false;
    }
  }
  // Replaces or inserts.
  void set(std::string_view key, uint32_t value) {
    // A false result from insert proves that the key is present, which slotOf relies on.
    if (!insert(key, value)) m_entries[slotOf(key)].value = value;
  }
  uint32_t find(std::string_view key) const {
    if (m_slots.empty()) return kNone;
    uint64_t h = hashBytes(key.data(), key.size());
    size_t mask = m_slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t s = m_slots[i];
      if (s == kNone) return kNone;
      const Entry& e = m_entries[s];
      if (e.hash == static_cast<uint32_t>(h) && keyOf(e) == key) return e.value;
    }
  }
  template <class F>
  void forEach(F&& f) const {
    // Visits entries in insertion order. The key views point into the arena and can dangle after a
    // later insertion.
    for (const auto& e : m_entries) f(keyOf(e), e.value);
  }

 private:
  struct Entry {
    uint32_t off, len, value, hash;
  };
  std::string_view keyOf(const Entry& e) const { return {m_arena.data() + e.off, e.len}; }
  // Returns the index into m_entries. The key must be present, since the loop passes over free
  // slots and has no other exit.
  uint32_t slotOf(std::string_view key) const {
    uint64_t h = hashBytes(key.data(), key.size());
    size_t mask = m_slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t s = m_slots[i];
      if (s != kNone && keyOf(m_entries[s]) == key) return s;
    }
  }
  // `cap` must be a power of two. A smaller one is ignored, so reserve cannot shrink the table.
  void rehash(size_t cap) {
    if (cap < m_slots.size()) return;
    m_slots.assign(cap, kNone);
    size_t mask = cap - 1;
    // The stored keys are distinct, so a free slot is enough and no keys are compared.
    for (uint32_t k = 0; k < m_entries.size(); ++k) {
      size_t i = m_entries[k].hash & mask;
      // Full 64-bit hash is not kept; the low 32 bits address tables up to 2^32 slots.
      while (m_slots[i] != kNone) i = (i + 1) & mask;
      m_slots[i] = k;
    }
  }
  std::string m_arena;
  std::vector<Entry> m_entries;
  std::vector<uint32_t> m_slots;
};

// Open-addressing map from a pair of ids to (rank, merged id).
class PairMap {
 public:
  struct Value {
    uint32_t rank, id;
  };
  // Call it before the first insertion: the tables are assigned afresh and no pairs are carried
  // over.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    m_keys.assign(cap, kEmpty);
    m_vals.assign(cap, Value{0, 0});
    m_mask = cap - 1;
  }
  // A later insertion of a pair replaces the earlier one.
  void insert(uint32_t a, uint32_t b, Value v) {
    if ((m_count + 1) * 2 > m_keys.size()) grow();
    uint64_t k = key(a, b);
    for (size_t i = mix(k) & m_mask;; i = (i + 1) & m_mask) {
      if (m_keys[i] == kEmpty) {
        m_keys[i] = k;
        m_vals[i] = v;
        ++m_count;
        return;
      }
      if (m_keys[i] == k) {
        m_vals[i] = v;
        return;
      }
    }
  }
  // The pointer refers to the table itself, so a later insertion can change its value or, by
  // growing, invalidate it.
  const Value* find(uint32_t a, uint32_t b) const {
    if (m_keys.empty()) return nullptr;
    uint64_t k = key(a, b);
    for (size_t i = mix(k) & m_mask;; i = (i + 1) & m_mask) {
      if (m_keys[i] == k) return &m_vals[i];
      if (m_keys[i] == kEmpty) return nullptr;
    }
  }
  size_t size() const { return m_count; }

 private:
  // Equal to the key of the pair with both ids 0xFFFFFFFF, so that pair cannot be stored.
  static constexpr uint64_t kEmpty = ~0ULL;
  // The order of the pair matters: (1, 2) gives 0x100000002 and (2, 1) gives 0x200000001.
  static uint64_t key(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }
  // Folds the high half into the low bits. The mask keeps only low bits, so without this pairs
  // that share b would start at the same slot.
  static uint64_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
  }
  void grow() {
    std::vector<uint64_t> ok = std::move(m_keys);
    std::vector<Value> ov = std::move(m_vals);
    size_t cap = ok.empty() ? 16 : ok.size() * 2;
    m_keys.assign(cap, kEmpty);
    m_vals.assign(cap, Value{0, 0});
    m_mask = cap - 1;
    // Old keys are distinct and are only placed again, so m_count stays as it is.
    for (size_t j = 0; j < ok.size(); ++j) {
      if (ok[j] == kEmpty) continue;
      for (size_t i = mix(ok[j]) & m_mask;; i = (i + 1) & m_mask) {
        if (m_keys[i] == kEmpty) {
          m_keys[i] = ok[j];
          m_vals[i] = ov[j];
          break;
        }
      }
    }
  }
  std::vector<uint64_t> m_keys;
  std::vector<Value> m_vals;
  size_t m_mask = 0;
  size_t m_count = 0;
};

}  // namespace tokjson
