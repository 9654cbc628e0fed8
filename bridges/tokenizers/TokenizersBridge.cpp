/*
 * Wraps an immutable tokenizer in handles that C callers can hold and read results from. Each
 * creation path passes through one build step that checks for UTF-8 and parses the definition.
 * Encoding and decoding write into buffers in the handle, and the getters lend out pointers to
 * them, so a result is read after the call that produces it and before the next one replaces it.
 * The vocabulary and configuration are built on first request and then kept. Sharing copies only
 * the tokenizer reference, so each handle has its own caches.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "tokenizers/TokenizersShare.hpp"
#include "tokenizers/tokenizers_c.h"
#include "tokjson/Regex.hpp"
#include "tokjson/Tokenizer.hpp"
#include "tokjson/Unicode.hpp"

struct TokenizerHandle {
  std::shared_ptr<const tokjson::Tokenizer> tokenizer;  // immutable, shared by shared handles
  std::vector<uint32_t> encodeIds;
  std::string decodeText;
  std::string vocabBytes;
  // Empty means the vocabulary has not been built yet. Once built it holds at least the leading 0,
  // even for an empty vocabulary or after a failure.
  std::vector<size_t> vocabOffsets;
  std::string configText;
};

namespace {

// The handle of a definition, or null with the reason in `reason` (when given).
TokenizerHandle* build(std::string_view text, std::string* reason = nullptr) {
  if (!tokjson::uni::isValidUtf8(text)) {
    if (reason) *reason = "the definition is not UTF-8 text";
    return nullptr;
  }
  auto tok = tokjson::Tokenizer::fromJson(text, reason);
  if (!tok) return nullptr;
  auto* h = new (std::nothrow) TokenizerHandle();
  if (!h) {
    if (reason) *reason = "out of memory";
    return nullptr;
  }
  h->tokenizer = std::move(tok);
  return h;
}

}  // namespace

extern "C" {

TokenizerHandle* tokenizers_new_from_str(const char* json, size_t len) {
  if (!json) return nullptr;
  try {
    return build(std::string_view(json, len));
  } catch (...) {
    return nullptr;
  }
}

TokenizerHandle* tokenizers_new_from_file(const char* path, size_t path_len) {
  if (!path) return nullptr;
  std::string p(path, path_len);
  // An embedded NUL would make open see a shorter path than the caller passed.
  if (!tokjson::uni::isValidUtf8(p) || p.find('\0') != std::string::npos) return nullptr;
  // Without blocking (a FIFO opens at once), and only a regular file is read.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file maps one byte; the view below still has length 0,
  // and that byte is not read.
  size_t mapLen = std::max<size_t>(size, 1);
  void* m = ::mmap(nullptr, mapLen, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  TokenizerHandle* h = nullptr;
  try {
    h = build(std::string_view(static_cast<const char*>(m), size));
  } catch (...) {
    h = nullptr;
  }
  ::munmap(m, mapLen);
  ::close(fd);
  return h;
}

// Returns 0 on success and 1 on failure. A null text is accepted only with length 0 and encodes as
// the empty string.
int32_t tokenizers_encode(TokenizerHandle* handle, const char* text, size_t len,
                          int32_t add_special_tokens) {
  if (!handle || (!text && len)) return 1;
  try {
    // Replaced only on success (the earlier ids stay readable otherwise); the storage is reused.
    if (!handle->tokenizer->encode(std::string_view(text ? text : "", len), add_special_tokens != 0,
                                   handle->encodeIds))
      return 1;
    return 0;
  } catch (...) {
    return 1;
  }
}

void tokenizers_get_encode_ids(TokenizerHandle* handle, const uint32_t** ids, size_t* count) {
  if (!handle) {
    if (ids) *ids = nullptr;
    if (count) *count = 0;
    return;
  }
  *ids = handle->encodeIds.data();
  *count = handle->encodeIds.size();
}

// Reports no status: a failed decode leaves an empty text, which the getter cannot tell from a
// genuinely empty result. Null ids count as no ids.
void tokenizers_decode(TokenizerHandle* handle, const uint32_t* ids, size_t count,
                       int32_t skip_special_tokens) {
  if (!handle) return;
  if (!ids) count = 0;
  try {
    // Decoded into the handle's text, whose storage is reused.
    if (!handle->tokenizer->decode(ids, count, skip_special_tokens != 0, handle->decodeText))
      handle->decodeText.clear();
  } catch (...) {
    handle->decodeText = std::string();
  }
}

void tokenizers_get_decode_str(TokenizerHandle* handle, const char** text, size_t* len) {
  if (!handle) {
    if (text) *text = nullptr;
    if (len) *len = 0;
    return;
  }
  *text = handle->decodeText.data();
  *len = handle->decodeText.size();
}

// Lends the vocabulary as joined bytes plus offsets indexed by id. With "a" at id 0 and "bc" at id
// 2, the bytes are "abc" and the offsets 0, 1, 1, 3: the unused id 1 is an empty range, and the
// offset count is the highest id plus 2.
void tokenizers_get_vocab(TokenizerHandle* handle, const char** bytes, size_t* byte_count,
                          const size_t** offsets, size_t* offset_count) {
  if (!handle) {
    if (bytes) *bytes = nullptr;
    if (byte_count) *byte_count = 0;
    if (offsets) *offsets = nullptr;
    if (offset_count) *offset_count = 0;
    return;
  }
  if (handle->vocabOffsets.empty()) {
    try {
      // Model tokens first, then added tokens, which take a shared string's place.
      struct Acc {
        std::vector<std::string_view> byId;
        std::vector<std::pair<std::string_view, uint32_t>> all;
      } acc;
      handle->tokenizer->forEachVocab(
          [](void* u, std::string_view t, uint32_t id) {
            static_cast<Acc*>(u)->all.emplace_back(t, id);
          },
          &acc);
      // Merge by string: the last entry for a string wins.
      std::vector<size_t> order(acc.all.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      // Stability keeps equal strings in the order they were collected, which the merge below
      // relies on: for "x" at id 5 and then "x" at id 9, only id 9 survives.
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return acc.all[a].first < acc.all[b].first; });
      uint32_t maxId = 0;
      bool any = false;
      std::vector<std::pair<uint32_t, std::string_view>> merged;
      merged.reserve(order.size());
      for (size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && acc.all[order[k + 1]].first == acc.all[order[k]].first) continue;
        const auto& e = acc.all[order[k]];
        merged.emplace_back(e.second, e.first);
        maxId = std::max(maxId, e.second);
        any = true;
      }
      handle->vocabBytes.clear();
      handle->vocabOffsets.clear();
      if (!any) {
        handle->vocabOffsets.push_back(0);
      } else {
        std::vector<std::string_view> table(size_t(maxId) + 1);
        // Orders by id, then by string, so when two strings claim one id the loop below keeps the
        // bytewise smaller non-empty one, whatever order they arrived in.
        std::sort(merged.begin(), merged.end());
        for (const auto& [id, t] : merged)
          if (table[id].empty()) table[id] = t;
        size_t total = 0;
        for (const auto& t : table) total += t.size();
        handle->vocabBytes.reserve(total);
        handle->vocabOffsets.reserve(table.size() + 1);
        handle->vocabOffsets.push_back(0);
        for (const auto& t : table) {
          handle->vocabBytes.append(t);
          handle->vocabOffsets.push_back(handle->vocabBytes.size());
        }
      }
    } catch (...) {
      // The single 0 offset marks the cache as built, so a failure here is kept and later calls
      // also report an empty vocabulary.
      handle->vocabBytes.clear();
      handle->vocabOffsets.assign(1, 0);
    }
  }
  *bytes = handle->vocabBytes.data();
  *byte_count = handle->vocabBytes.size();
  *offsets = handle->vocabOffsets.data();
  *offset_count = handle->vocabOffsets.size();
}

void tokenizers_get_config_json(TokenizerHandle* handle, const char** text, size_t* len) {
  if (!handle) {
    if (text) *text = nullptr;
    if (len) *len = 0;
    return;
  }
  if (handle->configText.empty()) {
    try {
      handle->configText = handle->tokenizer->toJson();
    } catch (...) {
      // Left empty, the cache still counts as unbuilt, so the next call tries again, unlike the
      // vocabulary.
      handle->configText.clear();
    }
  }
  *text = handle->configText.data();
  *len = handle->configText.size();
}

void tokenizers_free(TokenizerHandle* handle) { delete handle; }

// The tokenizer lives until the last handle referring to it is freed, so the source handle may be
// freed first. Returns null when the new handle cannot be allocated.
TokenizerHandle* tokenizers_share(const TokenizerHandle* handle) {
  if (!handle) return nullptr;
  auto* h = new (std::nothrow) TokenizerHandle();
  if (h) h->tokenizer = handle->tokenizer;
  return h;
}

void tokenizer_cleanup(void) { tokjson::Regex::releaseEngineIfIdle(); }

}  // extern "C"

TokenizerHandle* tokenizers_new_from_str_reason(const char* json, size_t len, std::string& reason) {
  reason.clear();
  if (!json) {
    reason = "no definition";
    return nullptr;
  }
  try {
    TokenizerHandle* h = build(std::string_view(json, len), &reason);
    // Gives the caller a message even when the build failed without recording one.
    if (!h && reason.empty()) reason = "the definition is refused";
    return h;
  } catch (const std::exception& e) {
    reason = e.what();
    return nullptr;
  }
}

// The pointer is borrowed and adds no reference: it stays valid only while some handle sharing the
// tokenizer is alive.
const tokjson::Tokenizer* tokenizers_library(const TokenizerHandle* handle) {
  return handle ? handle->tokenizer.get() : nullptr;
}
