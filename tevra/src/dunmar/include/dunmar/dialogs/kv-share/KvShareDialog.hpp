// The dialog kind "kv-share": the prompt runs on the "primary" (NPU) engine, its KV cache then
// moves to the "secondary" (CPU or GPU) engine, through converted dump files in a private
// directory or head by head in memory on worker threads, and the secondary generates the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

struct CacheFileSpec;
class Engine;

class KvShareDialog : public Dialog {
 public:
  // Reads "kv-share" / "enable-in-memory-kv-share" (a boolean; another type is the JSON
  // library's type error; absent: false), then checks the engines (see completeInit).
  KvShareDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config);
  ~KvShareDialog() override;

  const char* getTraceName() const override { return "Dialog::KV-Share"; }
  bool supportsGrammar() override { return false; }
  // Whatever the engine count: no "primary" or no "secondary" engine, a "qnn-gpu" secondary
  // without in-memory sharing, or a primary whose KV cache is not 8-bit (unmovableCacheType)
  // leaves the dialog failed with the message.
  void completeInit() override;

  // The base's reset, and nothing left for the primary to catch up on.
  void reset() override;
  // The base restore, then the primary's committed count and the tokens it has to catch up
  // on from "kv-share.json": n-past is their sum. Without that file (a save of an older
  // build) the conversation goes on from the primary's count. False when the base restore
  // fails or the file does not describe the restored primary: another count, a token outside
  // the vocabulary, more tokens than the context leaves; the JSON library's errors for a
  // malformed file pass on.
  bool restore(const std::string& path) override;

  using Dialog::process;
  // Prompt and first token on the primary, the switch, then generation on the secondary.
  // True when the answer ended (end token, declined piece, stop request); false when the
  // dialog is failed or after an abort. tevra::ContextLimitException for a prompt or a step
  // that does not fit, before any engine call of it.
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;

  // File route: rewrites "kv-cache.secondary.qnn-cpu" in `directory` from
  // "kv-cache.primary.qnn-htp" in the secondary's layout. False (dialog error set) for a
  // missing or malformed file, a secondary header of another layer count or head width, or
  // whose attention heads are not a whole multiple of the primary's KV heads, or key
  // interleaving over an odd head width.
  bool convertKV(const std::filesystem::path& directory, Engine& secondary);
  // Memory route: every head from the primary into the secondary on worker threads (two thirds
  // of the hardware threads, at least one, each a contiguous range of layers). The tokens now
  // in the secondary's cache, or 0 when the primary's cache is not 8-bit (nothing is copied),
  // a head could not be fetched or stored or a worker not started.
  uint32_t convertKV(Engine& primary, Engine& secondary);
  // One worker's layers: false after the first head it could not move (logged per head).
  static bool convertLayerRange(Engine& source, Engine& destination, CacheFileSpec spec, uint32_t first,
                                uint32_t count, const std::shared_ptr<Env>& env);
  // The data type of the primary NPU engine's KV cache when it is not the unsigned 8-bit fixed
  // point both routes move; empty for that type, for another engine, or for an NPU engine
  // whose model is not loaded yet.
  static std::string unmovableCacheType(Engine& primary);
  // The worker layout of the memory route: first layer and layer count of each worker.
  static std::vector<std::pair<uint32_t, uint32_t>> layerRanges(uint32_t layers, unsigned hardwareThreads);

  bool enableInMemoryKvShare = false;

 protected:
  // "kv-share.json", saved with the base files: "primary-past" and "secondary-tokens".
  const char* stateFileName() const override;
  void writeState(nlohmann::json& state) const override;
  // The secondary: it holds nothing before the first switch, and every switch rewrites it.
  bool mayRestoreEmpty(const std::string& role) const override;

 private:
  // The cache move of the first token's query; the tokens the secondary then holds, or 0.
  uint32_t switchEngines(Engine& primary, Engine& secondary);
  bool m_rolesChecked = false;
  // After a switch the secondary holds the conversation: the tokens it was fed since (each
  // committed there) and the primary's committed count. The next prompt on the primary
  // starts with them.
  std::vector<int32_t> m_secondaryTokens;
  uint32_t m_primaryPast = 0;
};

}  // namespace dunmar
