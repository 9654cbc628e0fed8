/*
 * Aims vocabulary downloads at a closed loopback port and the cache at a temporary directory, and
 * gives the bridge tests helpers for returned strings, errors and byte tokens. A static
 * initializer registers the environment, whose SetUp fills the two globals before the first test
 * runs. closedPortUrl, cacheHome and resetVocabSources read those globals, so they must not be
 * used earlier.
 */
#include "HarmonyTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ByteRanks.hpp"
#include "chatfmt/Download.hpp"
#include "chatfmt/Markers.hpp"
#include "chatfmt/VocabDir.hpp"
#include "harmony/HarmonyTestHooks.hpp"
#include "support/Capture.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace tevra::test::harmony {

namespace {

std::unique_ptr<TempDir> g_cacheHome;
std::string g_closedPortUrl;

class HarmonyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_cacheHome = std::make_unique<TempDir>();
    g_closedPortUrl =
        "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/o200k_base.tiktoken";
    ::setenv("XDG_CACHE_HOME", g_cacheHome->path().c_str(), 1);
    // Comes last because it reads both globals set above.
    resetVocabSources();
  }
  void TearDown() override { g_cacheHome.reset(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new HarmonyEnvironment);

}  // namespace

std::optional<std::string> take(char* s) {
  if (!s) return std::nullopt;
  // Copied first, since the release below ends the life of s.
  std::string out(s);
  harmony_free_string(s);
  return out;
}

std::optional<std::string> lastError() { return take(harmony_get_last_error()); }

Encoding byteEncoding() {
  std::string err;
  Encoding e(harmonyTestEncodingFromRankText(byteRankText(), err));
  if (!e) ADD_FAILURE() << err;
  return e;
}

std::vector<uint32_t> byteTokens(std::string_view text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    bool marker = false;
    for (uint32_t id = chatfmt::ids::kRankCount; text[i] == '<' && id < chatfmt::ids::kCount && !marker;
         ++id) {
      const std::string_view m = chatfmt::ids::markerText(id);
      // An empty marker text would match anywhere without moving i forward.
      if (!m.empty() && text.substr(i, m.size()) == m) {
        out.push_back(id);
        i += m.size();
        marker = true;
      }
    }
    // The cast keeps bytes from 0x80 up at 128 to 255 where char is signed.
    if (!marker) out.push_back(static_cast<unsigned char>(text[i++]));
  }
  return out;
}

const std::string& closedPortUrl() { return g_closedPortUrl; }

const std::filesystem::path& cacheHome() { return g_cacheHome->path(); }

std::filesystem::path cacheDir() { return cacheHome() / "tevra" / "harmony"; }

void resetVocabSources() {
  ::unsetenv(chatfmt::kVocabDirVariable);
  chatfmt::testing::forgetVocabDir();
  chatfmt::testing::setVocabUrl(g_closedPortUrl);
  chatfmt::testing::resetDownloadLimits();
  std::error_code ec;
  std::filesystem::remove_all(cacheHome() / "tevra", ec);
}

}  // namespace tevra::test::harmony
