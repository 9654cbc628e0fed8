// Compact string-to-id and pair-to-value hash tables used on the encode path.
#pragma once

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
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    rehash(cap);
    entries_.reserve(n);
  }
  size_t size() const { return entries_.size(); }

  // Inserts key→value unless the key is present; returns false when it was present.
  bool insert(std::string_view key, uint32_t value) {
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    uint64_t h = hashBytes(key.data(), key.size());
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == kNone) {
        slots_[i] = static_cast<uint32_t>(entries_.size());
        Entry e{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()), value,
                static_cast<uint32_t>(h)};
        arena_.append(key.data(), key.size());
        entries_.push_back(e);
        return true;
      }
      const Entry& e = entries_[s];
      if (e.hash == static_cast<uint32_t>(h) && keyOf(e) == key) return false;
    }
  }
  // Replaces or inserts.
  void set(std::string_view key, uint32_t value) {
    if (!insert(key, value)) entries_[slotOf(key)].value = value;
  }
  uint32_t find(std::string_view key) const {
    if (slots_.empty()) return kNone;
    uint64_t h = hashBytes(key.data(), key.size());
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == kNone) return kNone;
      const Entry& e = entries_[s];
      if (e.hash == static_cast<uint32_t>(h) && keyOf(e) == key) return e.value;
    }
  }
  template <class F>
  void forEach(F&& f) const {
    for (const auto& e : entries_) f(keyOf(e), e.value);
  }

 private:
  struct Entry {
    uint32_t off, len, value, hash;
  };
  std::string_view keyOf(const Entry& e) const { return {arena_.data() + e.off, e.len}; }
  uint32_t slotOf(std::string_view key) const {
    uint64_t h = hashBytes(key.data(), key.size());
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s != kNone && keyOf(entries_[s]) == key) return s;
    }
  }
  void rehash(size_t cap) {
    if (cap < slots_.size()) return;
    slots_.assign(cap, kNone);
    size_t mask = cap - 1;
    for (uint32_t k = 0; k < entries_.size(); ++k) {
      size_t i = entries_[k].hash & mask;
      // Full 64-bit hash is not kept; the low 32 bits address tables up to 2^32 slots.
      while (slots_[i] != kNone) i = (i + 1) & mask;
      slots_[i] = k;
    }
  }
  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;
};

// Open-addressing map from a pair of ids to (rank, merged id).
class PairMap {
 public:
  struct Value {
    uint32_t rank, id;
  };
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    keys_.assign(cap, kEmpty);
    vals_.assign(cap, Value{0, 0});
    mask_ = cap - 1;
  }
  // A later insertion of a pair replaces the earlier one.
  void insert(uint32_t a, uint32_t b, Value v) {
    if ((count_ + 1) * 2 > keys_.size()) grow();
    uint64_t k = key(a, b);
    for (size_t i = mix(k) & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == kEmpty) {
        keys_[i] = k;
        vals_[i] = v;
        ++count_;
        return;
      }
      if (keys_[i] == k) {
        vals_[i] = v;
        return;
      }
    }
  }
  const Value* find(uint32_t a, uint32_t b) const {
    if (keys_.empty()) return nullptr;
    uint64_t k = key(a, b);
    for (size_t i = mix(k) & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == k) return &vals_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }
  size_t size() const { return count_; }

 private:
  static constexpr uint64_t kEmpty = ~0ULL;
  static uint64_t key(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }
  static uint64_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
  }
  void grow() {
    std::vector<uint64_t> ok = std::move(keys_);
    std::vector<Value> ov = std::move(vals_);
    size_t cap = ok.empty() ? 16 : ok.size() * 2;
    keys_.assign(cap, kEmpty);
    vals_.assign(cap, Value{0, 0});
    mask_ = cap - 1;
    for (size_t j = 0; j < ok.size(); ++j) {
      if (ok[j] == kEmpty) continue;
      for (size_t i = mix(ok[j]) & mask_;; i = (i + 1) & mask_) {
        if (keys_[i] == kEmpty) {
          keys_[i] = ok[j];
          vals_[i] = ov[j];
          break;
        }
      }
    }
  }
  std::vector<uint64_t> keys_;
  std::vector<Value> vals_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace tokjson
