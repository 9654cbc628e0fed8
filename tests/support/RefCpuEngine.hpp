// The kv-share dialog's secondary engines for tests: "qnn-cpu" holds a CPU cache in the CPU
// engine's layout (float32, or int8 with one scale per 32 values) with its save and restore
// files "kv-cache.<role>.qnn-cpu", and "qnn-gpu" is the same engine under the GPU engine's type
// name. Configuration: "layers", "heads", "dim", "context" (cache rows per head are context
// + 1), "quantized", "rope-permute" (keys interleaved by setKVHead) and "script" (the token
// whose logit is largest after each step; the end token after the script). setKVHead is the
// CPU cache's head writer, safe for different layers on different threads. Operations named
// in `refused` ("save", "restore", "setKVHead", "process", "updateKV") answer failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/cpu/CpuKVCache.hpp"
#include "dunmar/engines/Engine.hpp"

namespace tevra::test {

class RefCpuEngine : public dunmar::Engine {
 public:
  RefCpuEngine(dunmar::Context& ctx, const std::string& type, const nlohmann::json& config);

  using dunmar::Engine::process;
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits, bool logits_all) override;
  bool updateKV(size_t n_past) override;
  bool save(const std::string& name) override;
  size_t restore(const std::string& name, bool flag) override;
  bool isKVQuantized() override { return layout.quantized; }
  bool getRopePermute() override { return ropePermute; }
  bool setKVHead(const dunmar::CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                 double* scales) override;
  void reset() override;

  // The cache file of `directory` for this engine's role.
  std::string cacheFile(const std::string& directory) const;

  dunmar::cpukv::Layout layout;
  bool ropePermute = false;
  std::vector<uint8_t> keys, values;
  std::vector<float> keyScales, valueScales;
  std::atomic<uint32_t> positions{0};
  std::vector<int32_t> script;
  size_t scriptPos = 0;
  std::vector<int32_t> fed;  // every token the steps received
  std::unordered_set<std::string> refused;
  // A restore answers this count instead of the file's when not 0.
  size_t restoreResult = 0;
  std::mutex setMutex;  // guards `setHeads`
  std::vector<std::pair<uint32_t, uint32_t>> setHeads;

 private:
  dunmar::cpukv::Buffers buffers();
  std::vector<float> m_logits;
};

// Makes dunmar::Engine::create build RefCpuEngine for engine type `type`; with `on` false the
// row is removed again.
void registerRefCpuEngine(const std::string& type, bool on = true);
// Both: "qnn-cpu" and "qnn-gpu".
void registerRefCpuEngines(bool on = true);

}  // namespace tevra::test
