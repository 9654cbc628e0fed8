// What the maker's plug-in host and a backend share: the create-info record, the generation
// event and its C form, the timing and output records, and the four backend interfaces with
// their virtual operations in the host's table order. Host and library are built against the
// same standard library, so texts and vectors pass by reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tanzo::sorvik {

// Handed to the backend's constructor; the host keeps it alive until init has returned.
struct BackendCreateInfo {
  std::string config_json;
  bool stream = true;
  bool enable_profiler = false;
  bool enable_prompt_cache = true;
};

// Event types of a generation.
inline constexpr uint8_t kEventBegin = 1;
inline constexpr uint8_t kEventContinue = 2;
inline constexpr uint8_t kEventEnd = 3;
inline constexpr uint8_t kEventFailure = 5;

struct GenEvent {
  uint8_t type = 0;
  std::string text;
};

// The generator's event sink: (event, user data).
using GenCallback = std::function<void(const GenEvent&, void*)>;

// Generator timing; the first 52 bytes reach the host.
struct GeneratorPerf {
  uint64_t create_time_us = 0;
  uint64_t prompt_tokens = 0;
  uint64_t prefill_time_us = 0;
  float prefill_speed = 0;
  uint64_t generated_tokens = 0;
  uint64_t decode_time_us = 0;
  float decode_speed = 0;
};
static_assert(sizeof(GeneratorPerf) == 56);
static_assert(offsetof(GeneratorPerf, prefill_speed) == 24 && offsetof(GeneratorPerf, generated_tokens) == 32 &&
              offsetof(GeneratorPerf, decode_speed) == 48);
inline constexpr size_t kGeneratorPerfBytes = 52;

// Extractor timing; the first 28 bytes reach the host.
struct ExtractorPerf {
  uint64_t create_time_us = 0;
  uint64_t tokens = 0;
  uint64_t extract_time_us = 0;
  float tokens_per_second = 0;
};
static_assert(sizeof(ExtractorPerf) == 32);
static_assert(offsetof(ExtractorPerf, tokens_per_second) == 24);
inline constexpr size_t kExtractorPerfBytes = 28;

// The host's output block of an extraction: `release` frees `data` (capacity bytes).
struct EmbeddingBuffer {
  void (*release)(void*) = nullptr;
  void* data = nullptr;
  uint64_t capacity = 0;
};
static_assert(sizeof(EmbeddingBuffer) == 24);
static_assert(offsetof(EmbeddingBuffer, data) == 8 && offsetof(EmbeddingBuffer, capacity) == 16);

// Slots 0-5 of the backend's primary table.
class BackendEncoder {
 public:
  virtual int32_t create_encoder() = 0;
  virtual int32_t encode(const std::string& text, std::vector<int32_t>& tokens) = 0;
  virtual int32_t decode(const std::vector<int32_t>& tokens, std::string& text) = 0;
  virtual int32_t free_encoder() = 0;
  virtual ~BackendEncoder() = default;
};

class BackendExtractor {
 public:
  virtual int32_t create_extractor() = 0;
  virtual int32_t extract(const char* text, const std::vector<int32_t>& tokens, EmbeddingBuffer& out) = 0;
  virtual int32_t get_extractor_perf(ExtractorPerf& out) = 0;
  virtual int32_t free_extractor() = 0;

 protected:
  ~BackendExtractor() = default;
};

class BackendGenerator {
 public:
  virtual int32_t create_generator() = 0;
  virtual int32_t run_generator(const char* prompt, const void* embeddings, uint64_t size, GenCallback callback,
                                void* userData) = 0;
  virtual int32_t process_prompt(const char* prompt, const std::vector<int32_t>& tokens, const void* embeddings,
                                 uint64_t size, std::vector<int32_t>& next) = 0;
  virtual int32_t decode_step(const std::vector<int32_t>& input, std::vector<int32_t>& next) = 0;
  virtual int32_t get_generator_perf(GeneratorPerf& out) = 0;
  virtual int32_t get_generator_state(uint8_t* state) = 0;
  virtual bool is_eos(int32_t token) = 0;
  virtual int32_t get_n_past() = 0;
  virtual int32_t free_generator() = 0;

 protected:
  ~BackendGenerator() = default;
};

// Slots 6-11 follow the encoder's; a backend's overrides of the extractor's and the
// generator's operations take slots 12-24, declared in that order.
class BackendInterface : public BackendEncoder, public BackendExtractor, public BackendGenerator {
 public:
  virtual int32_t init() = 0;
  virtual int32_t get_config(const char* name, const char* key, char* buffer, uint32_t size) = 0;
  virtual int32_t set_config(const char* name, const char* key, const char* value) = 0;
  virtual int32_t get_embedding_lut(const void** data, uint64_t* size) = 0;
  virtual int32_t signal(const char* name) = 0;
  virtual int32_t unload() = 0;
};

}  // namespace tanzo::sorvik

// The event as the host's callback receives it; `text` is valid during the call only.
struct SorvikPluginGenEvent_t {
  uint8_t type;
  const char* text;
};
static_assert(sizeof(SorvikPluginGenEvent_t) == 16 && offsetof(SorvikPluginGenEvent_t, text) == 8);

using SorvikPluginGenCallback_t = void (*)(const SorvikPluginGenEvent_t* event, void* userData);
