// The engine's token sampler: "basic" (penalties, top-k, top-p, temperature, then a draw,
// a Gumbel-max draw or the argmax) over its own MT19937 generator, or "custom" (a callback
// registered under a name). One per dialog role, held by shared ownership.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/State.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/sampler/sampler-utils.hpp"

namespace dunmar {

class Context;
class Env;

// (byte count of the float32 logits, logits, tokens wanted, output ids)
using SamplerCallback = std::function<void(uint32_t, const void*, uint32_t, int32_t*)>;
// The same, followed by the registered user data.
using SamplerUserDataCallback =
    std::function<void(uint32_t, const void*, uint32_t, int32_t*, const void*)>;

class Sampler : public State {
 public:
  struct CallbackEntry {
    SamplerCallback callback;
    SamplerUserDataCallback userDataCallback;
    const void* userData = nullptr;
  };
  // The process-wide registry of custom callbacks, created on first use. An entry is never
  // changed once registered: a registration under the same name replaces it whole, so that a
  // sampling call holds its entry by reference count without copying the functions.
  struct CallbackRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const CallbackEntry>> entries;
  };
  static CallbackRegistry& callbackRegistry();

  // Throws the JSON library's type errors for wrongly typed values and the mandatory-key
  // error for a "custom" sampler without "callback-name".
  Sampler(std::shared_ptr<Context> context, const std::string& type, const nlohmann::json& config);
  ~Sampler() override;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  const char* getTraceName() const override { return "Sampler"; }

  // A sampler of the configuration's "type" (default "basic"). The text and stream forms
  // parse first; parse errors pass on.
  static std::shared_ptr<Sampler> create(const std::shared_ptr<Context>& context,
                                         const nlohmann::json& config);
  static std::shared_ptr<Sampler> create(const std::shared_ptr<Context>& context,
                                         const std::string& config);
  static std::shared_ptr<Sampler> create(const std::shared_ptr<Context>& context,
                                         std::istream& config);

  void applyConfig(const nlohmann::json& config);
  void reset();
  // The generator state file "sampler.<role>.rng" in `directory`.
  bool save(const std::string& directory);
  bool restore(const std::string& directory);

  void updateTokenHistory(int32_t token, int32_t row) { penalty.updateTokenHistory(token, row); }
  void updateTokenHistory(const std::vector<int32_t>& tokens, int32_t row) {
    for (const int32_t token : tokens) penalty.updateTokenHistory(token, row);
  }

  static void registerCallback(const std::string& name, SamplerCallback callback);
  static void registerUserDataCallback(const std::string& name, SamplerUserDataCallback callback,
                                       const void* userData);
  static bool isCallbackRegistered(const std::string& name);

  // Token ids for one logits row; empty when nothing was sampled. With `probs`, one row of
  // probabilities (log-probabilities plus noise with Gumbel) is appended: the kept candidates
  // in their order, or n-vocab values by token id when `fullVocab`. The ids are the sampler's
  // own buffer, valid until its next call: a caller that reads them at once allocates nothing.
  const std::vector<int32_t>& process(const Tensor& logits, std::vector<float>* probs, int32_t numTokens,
                               int32_t row = 0, uint64_t topKOverride = 0, bool fullVocab = false);
  // One token, or -1 when none was sampled. The greedy shortcut allocates nothing.
  int32_t process(const Tensor& logits, int32_t row = 0);

  // Samples from a caller's raw buffer described by a data-configuration JSON text; the
  // buffer is only read. `fits`, when given, tells whether the buffer fits its description
  // (a sampled element type and exactly the described byte size); a buffer that does not
  // is logged and gives no token.
  std::vector<int32_t> sampleData(const void* data, size_t byteSize, std::string_view dataConfig,
                                  int32_t numTokens, bool* fits = nullptr);

  // Read and changed directly by the dialogs; nothing is re-derived when they are.
  std::string type;
  std::string role;
  std::shared_ptr<Context> context;
  std::shared_ptr<Env> env;
  std::mt19937 rng{5489u};
  int32_t seed = -1;
  bool greedy = false;
  bool gumbel = false;
  float temp = 0.f;
  uint64_t topK = 0;
  float topP = 1.f;
  TokenPenalty penalty;
  std::string callbackName;

 private:
  // The sampled ids of one row into m_result (cleared first).
  void sampleInto(const Tensor& logits, std::vector<float>* probs, int32_t numTokens, int32_t row,
                  uint64_t topKOverride, bool fullVocab);
  template <class T>
  void processBasic(const Tensor& logits, std::vector<float>* probs, int32_t numTokens,
                    int32_t row, uint64_t topKOverride, bool fullVocab);
  void processCustom(const Tensor& logits, int32_t numTokens);
  template <class T>
  void logInput(const T* values, uint64_t count) const;
  bool logs(int32_t level) const;
  void refreshGreedy() noexcept { greedy = temp <= 0.f || topK == 1; }
  void checkCallbackName() const;
  std::string statePath(const std::string& directory) const;

  // Buffers reused from one row to the next: once they have grown, sampling allocates nothing.
  KernelWorkspace m_kernels;
  std::vector<float> m_widened;  // float32 values of a half-precision row
  Tensor m_widenedView;
  std::vector<float> m_values;   // the dequantised row a callback reads
  std::vector<int32_t> m_result;
};

}  // namespace dunmar
