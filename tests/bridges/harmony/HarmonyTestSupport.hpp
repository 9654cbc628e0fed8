// Helpers of the chat-format bridge tests. Linking HarmonyTestSupport.cpp into a test
// program also sets up its environment: downloads aimed at a closed loopback port, the
// cache under a fresh temporary XDG_CACHE_HOME, no vocabulary directory variable and no
// remembered directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harmony/harmony_c.h"

namespace tevra::test::harmony {

struct EncodingDeleter {
  void operator()(HarmonyEncodingHandle* e) const { harmony_encoding_free(e); }
};
struct ParserDeleter {
  void operator()(HarmonyParserHandle* p) const { harmony_parser_free(p); }
};
using Encoding = std::unique_ptr<HarmonyEncodingHandle, EncodingDeleter>;
using Parser = std::unique_ptr<HarmonyParserHandle, ParserDeleter>;

// The text of a returned string (released), or nullopt for NULL.
std::optional<std::string> take(char* s);
// This thread's last error, taken out of its slot.
std::optional<std::string> lastError();

// An encoding whose ranks 0-255 are the single bytes 0-255 (test-only hook, no digest).
Encoding byteEncoding();
// Tokens of `text` for byteEncoding(): marker texts ("<|start|>" ...) become their ids,
// every other byte its own rank.
std::vector<uint32_t> byteTokens(std::string_view text);

// The closed-port URL downloads go to unless a test aims them elsewhere.
const std::string& closedPortUrl();
// The temporary XDG_CACHE_HOME of this program, and the cache directory below it.
const std::filesystem::path& cacheHome();
std::filesystem::path cacheDir();
// Back to the program's start: variable unset, nothing remembered, URL at the closed port,
// default download limits, cache directory removed.
void resetVocabSources();

}  // namespace tevra::test::harmony
