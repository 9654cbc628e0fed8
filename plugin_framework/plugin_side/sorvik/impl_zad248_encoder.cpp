// The encoder (a tokenizer of its own, from the package's tokenizer text or the file the
// configuration names) and the extractor (one embedding object of the library).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Embedding.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "plugin_side/sorvik/impl_zad248.hpp"
#include "plugin_side/sorvik/impl_zad248_log.hpp"
#include "support/ResourceManager.hpp"
#include "support/pal/RegularFile.hpp"

using nlohmann::json;
using namespace tanzo::sorvik;

// Turns text into token ids and back, and turns either one into an embedding handed to the host.
// Two separate lifetimes meet here: create_encoder sets m_tokenizer and its context,
// create_extractor sets m_embedding, and each pair has its own free method. An encoder must exist
// before encode, decode or an extract that is given text, while extract with ids needs only the
// extractor. The resulting bytes go through deliver_embedding into the host's buffer. Timing
// collects in m_extractor_perf, whose rate is worked out only when the record is read.
int32_t SorvikBackendZad248::create_encoder() {
  std::string tokenizerText;
  const json* doc = nullptr;
  std::string section;
  // Both pointers live to the end of the method because doc points into the configuration object
  // that one of them holds.
  std::shared_ptr<tevra::Dialog::Config> dialogConfig;
  std::shared_ptr<tevra::Embedding::Config> embeddingConfig;
  if (m_dialog_config != nullptr) {
    dialogConfig = tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(m_dialog_config));
    if (!dialogConfig) return 0;
    tokenizerText = dialogConfig->getPreloadedModels().tokenizer_cfg;
    doc = &dialogConfig->getJson();
    section = "dialog";
  } else if (m_embedding_config != nullptr) {
    embeddingConfig = tevra::Embedding::Config::get(reinterpret_cast<uint64_t>(m_embedding_config));
    if (!embeddingConfig) return 0;
    tokenizerText = embeddingConfig->getPreloadedModels().tokenizer_cfg;
    doc = &embeddingConfig->getJson();
    section = "embedding";
  } else {
    // Having no configuration counts as success: no tokenizer is made, and encode and decode
    // return -20 unless an earlier call made one.
    return 0;
  }

  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json(nullptr));
  auto context = dunmar::Context::create(env, "m_tokenizer", json(nullptr));

  if (tokenizerText.empty()) {
    const std::string pointer = "/" + section + "/tokenizer/path";
    const json::json_pointer at(pointer);
    if (!doc->contains(at)) {
      ZAD_LOG(kError, "Tokenizer path configuration missing in JSON at %s", pointer.c_str());
      return -20;
    }
    const std::string path = doc->at(at).get<std::string>();
    if (!pal::files::readRegular(path, tokenizerText)) {
      // errno is saved first, since the logging call may overwrite it before the reason is
      // formatted.
      const int error = errno;
      ZAD_LOG(kError, "Failed to open tokenizer file: %s (Reason: %s)", path.c_str(),
              error == EINVAL ? "not a regular file" : std::strerror(error));
      return -20;
    }
    if (tokenizerText.empty()) {
      ZAD_LOG(kError, "Tokenizer configuration file is empty: %s", path.c_str());
      return -20;
    }
  }
  std::shared_ptr<dunmar::Tokenizer> tokenizer = dunmar::Tokenizer::createFromJson(*context, tokenizerText);
  // Text that yields no tokenizer raises an exception, unlike the path and file errors above,
  // which return -20. The members are still untouched at this point, so an earlier encoder
  // survives.
  if (!tokenizer) throw std::runtime_error("init tokenizer_ex failure by tokenizer-file");
  // The tokenizer is replaced before the context, so an old tokenizer is let go while the context
  // it was created with is still held. free_encoder keeps the same order.
  m_tokenizer = std::move(tokenizer);
  m_tokenizer_context = std::move(context);
  return 0;
}

int32_t SorvikBackendZad248::encode(const std::string& text, std::vector<int32_t>& tokens) {
  if (!m_tokenizer) {
    ZAD_LOG(kError, "encode: no encoder exists; create_encoder comes first.");
    return -20;
  }
  // Ids are gathered in a local, so an exception from the tokenizer leaves the caller's vector as
  // it was.
  std::vector<int32_t> ids;
  m_tokenizer->encode(text, ids);
  tokens = std::move(ids);
  return 0;
}

int32_t SorvikBackendZad248::decode(const std::vector<int32_t>& tokens, std::string& text) {
  if (!m_tokenizer) {
    ZAD_LOG(kError, "decode: no encoder exists; create_encoder comes first.");
    return -20;
  }
  // Clears what an earlier decode left in the decoder, so each call starts afresh.
  m_tokenizer->resetDecoder();
  text = m_tokenizer->decode(tokens);
  return 0;
}

int32_t SorvikBackendZad248::free_encoder() {
  m_tokenizer.reset();
  m_tokenizer_context.reset();
  return 0;
}

int32_t SorvikBackendZad248::create_extractor() {
  // end_timing adds to its target, so the field must be zeroed first. It stays 0 when creation
  // fails or profiling is off.
  m_extractor_perf.create_time_us = 0;
  start_timing();
  if (TevraEmbedding_create(m_embedding_config, &m_embedding) != TEVRA_STATUS_SUCCESS || m_embedding == nullptr) {
    ZAD_LOG(kError, "Failed to create the extractor.");
    return -20;
  }
  end_timing(m_extractor_perf.create_time_us);
  return 0;
}

int32_t SorvikBackendZad248::extract(const char* text, const std::vector<int32_t>& tokens, EmbeddingBuffer& out) {
  const auto embedding =
      m_embedding != nullptr ? tevra::Embedding::get(reinterpret_cast<uint64_t>(m_embedding)) : nullptr;
  if (!embedding) {
    ZAD_LOG(kError, "extract: no extractor exists; create_extractor comes first.");
    return -20;
  }
  // With profiling off the record is left alone and still shows the last profiled extraction.
  if (m_enable_profiler) {
    m_extractor_perf.tokens = 0;
    m_extractor_perf.extract_time_us = 0;
    m_extractor_perf.tokens_per_second = 0;
  }
  std::vector<int32_t> encoded;
  const std::vector<int32_t>* ids = &tokens;
  // A non-empty text wins over the given tokens, which are then ignored. Null and "" both fall
  // back to the tokens.
  if (text != nullptr && text[0] != '\0') {
    if (!m_tokenizer) {
      ZAD_LOG(kError, "extract: a text needs an encoder; create_encoder comes first.");
      return -20;
    }
    m_tokenizer->encode(text, encoded);
    ids = &encoded;
  }
  std::vector<uint8_t> bytes;
  // With no ids the engine is not called, bytes stays empty, and the check below turns that into
  // -20.
  if (!ids->empty()) {
    if (m_enable_profiler) m_extractor_perf.tokens = ids->size();
    start_timing();
    embedding->encoder().encodeTokens(*ids, bytes);
    end_timing(m_extractor_perf.extract_time_us);
  }
  if (bytes.empty()) {
    ZAD_LOG(kError, "Failed to extract embedding from input.");
    return -20;
  }
  if (!deliver_embedding(bytes, out)) {
    ZAD_LOG(kError, "Failed to extract embedding from input.");
    return -20;
  }
  return 0;
}

// Reuses the host's block when it is large enough, else swaps in a new one: 4096 bytes fit a
// capacity of 8192, which stays 8192, but a capacity of 1024 leads to a new block of exactly 4096.
bool tanzo::sorvik::deliver_embedding(const std::vector<uint8_t>& bytes, EmbeddingBuffer& out) noexcept {
  const uint64_t n = bytes.size();
  if (out.data != nullptr && out.capacity >= n) {
    std::memcpy(out.data, bytes.data(), n);
    return true;
  }
  void* block = std::malloc(n);
  // The new block is obtained before the old one is released, so a failed allocation leaves out
  // unchanged.
  if (block == nullptr) return false;
  std::memcpy(block, bytes.data(), n);
  if (out.data != nullptr && out.release != nullptr) out.release(out.data);
  out.data = block;
  out.capacity = n;
  // The release function must match the malloc above, because a later call frees this block
  // through it.
  out.release = std::free;
  return true;
}

int32_t SorvikBackendZad248::get_extractor_perf(ExtractorPerf& out) {
  ExtractorPerf& p = m_extractor_perf;
  // Microseconds are scaled to seconds: 128 tokens in 64000 us give 2000 per second. A zero time
  // gives 0 instead of a division by zero.
  p.tokens_per_second = p.extract_time_us == 0 ? 0.0f
                                               : static_cast<float>(static_cast<double>(p.tokens) * 1000000.0 /
                                                                    static_cast<double>(p.extract_time_us));
  std::memcpy(static_cast<void*>(&out), &p, kExtractorPerfBytes);
  return 0;
}

int32_t SorvikBackendZad248::free_extractor() {
  if (m_embedding != nullptr) {
    TevraEmbedding_free(m_embedding);
    // Nulling the handle makes a second call harmless and lets extract report a missing extractor.
    m_embedding = nullptr;
  }
  return 0;
}
