// Inputs a caller supplies from outside instead of text: the caller's token ids with their
// data description, written into the model's main input tensor step by step by the prefill run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/IODataConfig.hpp"
#include "dunmar/engines/NspEngineParams.hpp"

namespace dunmar {

class Env;
class IOBuffer;
struct InferenceStep;
namespace QnnUtils {
struct Tensor;
}

// An externally supplied model input.
class HtpIO {
 public:
  // Writes the step's next n_process elements into the model's input; returns the elements
  // written so far.
  virtual uint32_t writeInput(const InferenceStep& step) = 0;
  virtual ~HtpIO() = default;
};

// Token ids in a caller's buffer. Invariant: `cursor() <= total()`, and `total()` 32-bit
// elements are readable at the caller's pointer while the buffer is set. The buffer is
// borrowed, not copied ("persistent" buffer type): the caller keeps it alive and unchanged
// until the prefill run has consumed it.
class TokenEmbedIO : public HtpIO {
 public:
  // `inputType` 1 token ids, 2 embeddings; `input` is the model's main input tensor, whose
  // buffer `buffers` holds.
  TokenEmbedIO(ExternalBufferType bufferType, int32_t inputType, int32_t padToken, std::shared_ptr<Env> env,
               std::shared_ptr<IOBuffer> buffers, QnnUtils::Tensor* input);

  // Validates and stores the caller's buffer of `byteSize` bytes described by `config` (null,
  // {} or [] reuse the last description); returns its element count. Throws
  // std::runtime_error (and the JSON library's type errors) before anything but the
  // description changes; `byteSize` must be exactly the described elements times 4 bytes.
  uint64_t updateDataConfig(const void* data, size_t byteSize, const nlohmann::json& config);

  // Writes elements cursor .. cursor + n_process - 1 into rows 0 .. n_process - 1 of the
  // input tensor, the pad token into rows n_process .. variant - 1. Never writes beyond
  // `variant` elements nor beyond the tensor's buffer, never reads beyond `total()`: throws
  // std::runtime_error instead.
  uint32_t writeInput(const InferenceStep& step) override;

  uint64_t total() const noexcept { return m_total; }
  uint32_t cursor() const noexcept { return m_cursor; }
  const std::optional<IODataConfig>& config() const noexcept { return m_config; }

 private:
  ExternalBufferType m_bufferType;
  uint64_t m_total = 0;
  std::shared_ptr<Env> m_env;
  QnnUtils::Tensor* m_input;  // not owned
  std::optional<IODataConfig> m_config;
  int32_t m_inputType;
  const int32_t* m_data = nullptr;  // borrowed
  uint32_t m_cursor = 0;
  int32_t m_padToken;
  std::shared_ptr<IOBuffer> m_buffers;
};

}  // namespace dunmar
