// Fixtures of dialog tests: a tokenizer definition with one token per printable ASCII
// character (ids 0 to 94 for ' ' to '~') and the special tokens "<s>" (95) and "</s>" (96),
// written into a directory that serves as the models directory of an environment, and a
// basic dialog configuration over the scripted engine and the greedy sampler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Capture.hpp"

namespace dunmar {
class Env;
}

namespace tevra::test {

constexpr int32_t kBosToken = 95;
constexpr int32_t kEosToken = 96;

// The per-character definition; `extraTokens` more entries ("t0", "t1", ...) enlarge the
// vocabulary without changing how text is tokenised.
std::string perCharTokenizerJson(size_t extraTokens = 0);
// A definition whose vocabulary the engine's own reading accepts and the tokenizer library
// refuses, for the reason kLibraryRefusalReason.
inline constexpr const char* kLibraryRefusedTokenizerJson = R"({"model":{"type":"Neural","vocab":{"a":0}}})";
inline constexpr const char* kLibraryRefusalReason = "unknown model type Neural";
// The id of a printable ASCII character.
inline int32_t charToken(char c) { return static_cast<int32_t>(c) - 32; }

class DialogFixture {
 public:
  DialogFixture();

  // {"context", "tokenizer": "tokenizer.json", "sampler" (greedy), "engine" (scripted,
  // primary)}.
  nlohmann::json config() const;
  // config() of dialog kind `type` over sequence-model engines (see ScriptedEngine.hpp): the
  // "primary" one with `target`, and a "secondary" one with `draft` unless it is null.
  nlohmann::json sequenceConfig(const std::string& type, const nlohmann::json& target,
                                const nlohmann::json& draft = nullptr, uint64_t nCtx = 256) const;
  const std::shared_ptr<dunmar::Env>& env() const { return m_env; }
  const std::filesystem::path& dir() const { return m_dir.path(); }

 private:
  TempDir m_dir;
  std::shared_ptr<dunmar::Env> m_env;
};

}  // namespace tevra::test
