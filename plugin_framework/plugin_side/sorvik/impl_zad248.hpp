// The plug-in backend: one object through which the maker's plug-in host uses the library as
// a text generator, a token encoder and an embedding extractor. `init` turns the host's JSON
// (a native dialog or embedding configuration, or an "llm", "vlm" or "embedding" preset) into
// one configuration handle and a private working copy of the HTP backend-extension
// configuration under /tmp. Every message goes to the maker's logging library, prefixed
// "[SORVIK:Backend:ZAD248] "; host texts and paths reach it only as "%s" arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TevraDialog.h"
#include "TevraEmbedding.h"
#include "plugin_side/sorvik/sorvik_backend.hpp"

namespace dunmar {
class Context;
class Dialog;
class Tokenizer;
}  // namespace dunmar

namespace tevra {
class Dialog;
}

namespace tanzo::sorvik {

// The host configuration format `init` recognised.
enum ConfigFormat : int32_t {
  NATIVE_DIALOG = 0,
  NATIVE_EMBEDDING = 1,
  PRESET_LLM = 2,
  PRESET_VLM = 3,
  PRESET_EMBEDDING = 4,
  UNSUPPORTED = 5,
};

// The NPU count a context binary records as "num_nsps=<n>" in its first 10 MiB; -1 when the
// file cannot be mapped or holds no such count.
int32_t read_num_nsps(const std::string& path);

// Eight characters drawn from the 62 letters and digits.
std::string make_random_name();

// Rows of `rowBytes` bytes of `table` (`tableBytes` long), one per id, into `out`
// (count x rowBytes bytes). False, nothing written, when an id is negative or its row does
// not lie wholly inside the table; the offending id in `bad`.
bool gather_embedding_rows(const uint8_t* table, uint64_t tableBytes, const int32_t* ids, size_t count,
                           uint64_t rowBytes, uint8_t* out, int32_t& bad) noexcept;

// `bytes` into the host's buffer record: copied in place when the block holds them, else a
// new block of exactly their size (malloc, release = free) replacing the old one, which its
// own release function frees. False, the record untouched, when no block can be had.
bool deliver_embedding(const std::vector<uint8_t>& bytes, EmbeddingBuffer& out) noexcept;

// Tests linking the static archive read the SoC id from another file; not exported.
void set_soc_id_path_for_testing(const std::string& path);
// Tests linking the static archive make working copies in `directory` instead of "/tmp/"
// (given back as "/tmp/" to restore); not exported.
void set_working_copy_directory_for_testing(const std::string& directory);

}  // namespace tanzo::sorvik

class SorvikBackendZad248 final : public tanzo::sorvik::BackendInterface {
 public:
  using GenCallback = tanzo::sorvik::GenCallback;

  explicit SorvikBackendZad248(tanzo::sorvik::BackendCreateInfo* createInfo);
  ~SorvikBackendZad248() override;
  SorvikBackendZad248(const SorvikBackendZad248&) = delete;
  SorvikBackendZad248& operator=(const SorvikBackendZad248&) = delete;

  // Encoder (slots 0-3).
  int32_t create_encoder() override;
  int32_t encode(const std::string& text, std::vector<int32_t>& tokens) override;
  int32_t decode(const std::vector<int32_t>& tokens, std::string& text) override;
  int32_t free_encoder() override;

  // Backend (slots 6-11). init: 0, -1, or -10 for a missing "vlm" model file; a second call
  // is refused with -1.
  int32_t init() override;
  int32_t get_config(const char* name, const char* key, char* buffer, uint32_t size) override;
  int32_t set_config(const char* name, const char* key, const char* value) override;
  int32_t get_embedding_lut(const void** data, uint64_t* size) override;
  int32_t signal(const char* name) override;
  // Releases every handle, the tokenizer and the working copy this object made; always 0.
  int32_t unload() override;

  // Extractor (slots 12-15), declared before the generator so that the slots follow.
  int32_t create_extractor() override;
  int32_t extract(const char* text, const std::vector<int32_t>& tokens, tanzo::sorvik::EmbeddingBuffer& out) override;
  int32_t get_extractor_perf(tanzo::sorvik::ExtractorPerf& out) override;
  int32_t free_extractor() override;

  // Generator (slots 16-24).
  int32_t create_generator() override;
  int32_t run_generator(const char* prompt, const void* embeddings, uint64_t size, GenCallback callback,
                        void* userData) override;
  int32_t process_prompt(const char* prompt, const std::vector<int32_t>& tokens, const void* embeddings, uint64_t size,
                         std::vector<int32_t>& next) override;
  int32_t decode_step(const std::vector<int32_t>& input, std::vector<int32_t>& next) override;
  int32_t get_generator_perf(tanzo::sorvik::GeneratorPerf& out) override;
  int32_t get_generator_state(uint8_t* state) override;
  bool is_eos(int32_t token) override;
  int32_t get_n_past() override;
  int32_t free_generator() override;

  // Read by tests.
  uint64_t soc_id() const noexcept { return m_soc_id; }
  int32_t num_nsps() const noexcept { return m_num_nsps; }
  int32_t config_format() const noexcept { return m_config_format; }
  const std::string& htp_config_path() const noexcept { return m_htp_config_path; }
  int32_t npu_device() const noexcept { return m_npu_device; }
  const std::vector<int32_t>& npu_cores() const noexcept { return m_npu_cores; }
  uint64_t context_size() const noexcept { return m_context_size; }
  uint64_t vocab_size() const noexcept { return m_vocab_size; }
  uint64_t embedding_size() const noexcept { return m_embedding_size; }
  uint64_t kv_dim() const noexcept { return m_kv_dim; }
  bool stream() const noexcept { return m_stream; }
  TevraDialogConfig_Handle_t dialog_config() const noexcept { return m_dialog_config; }
  TevraDialog_Handle_t dialog_handle() const noexcept { return m_dialog; }
  TevraEmbeddingConfig_Handle_t embedding_config() const noexcept { return m_embedding_config; }

 private:
  int32_t translate(const nlohmann::ordered_json& doc);
  int32_t translate_dialog_config(const nlohmann::ordered_json& doc);
  int32_t translate_embedding_config(const nlohmann::ordered_json& doc);
  int32_t translate_llm_preset(const nlohmann::ordered_json& doc);
  int32_t translate_vlm_preset(const nlohmann::ordered_json& doc);
  int32_t translate_embedding_preset(const nlohmann::ordered_json& doc);
  // The NPU count of the first "ctx-bins" entry under `section`; false when the list is
  // absent, not a list of texts, or empty.
  bool count_nsps_of_bins(const nlohmann::ordered_json& doc, const char* section);
  void take_preloaded_nsps(int32_t count);
  void read_sizes();
  int32_t prepare_htp_config(const std::string& preloaded, nlohmann::json& config, const std::string& pointer);
  void read_npu_selection();
  // Writes `content` to a new file of this process in the working-copy directory and renames
  // it over the working copy; false (nothing changed) on failure.
  bool rewrite_working_copy(const std::string& content);
  void release();

  // The generator's dialog object; empty (after an error line naming `operation`) when no
  // generator exists.
  std::shared_ptr<tevra::Dialog> generator(const char* operation) const;
  bool is_dialog_format() const noexcept;
  void start_timing();
  void end_timing(uint64_t& target);

  int32_t set_context_key(const std::string& key, const char* value);
  int32_t set_npu_device(const std::string& key, const char* value);
  int32_t set_npu_cores(const std::string& key, const char* value);

  tanzo::sorvik::BackendCreateInfo* m_create_info;
  uint64_t m_soc_id = 0;
  int32_t m_num_nsps = 0;
  int32_t m_config_format = tanzo::sorvik::UNSUPPORTED;
  TevraEmbeddingConfig_Handle_t m_embedding_config = nullptr;
  TevraEmbedding_Handle_t m_embedding = nullptr;
  std::string m_htp_config_path;
  int32_t m_npu_device = 0;
  std::vector<int32_t> m_npu_cores{0};
  bool m_enable_profiler = false;
  bool m_enable_prompt_cache = true;
  std::atomic<uint8_t> m_state{0};
  std::atomic<uint8_t> m_abort{0};
  const void* m_lut_data = nullptr;
  uint64_t m_lut_size = 0;
  std::shared_ptr<dunmar::Context> m_tokenizer_context;  // what the encoder's tokenizer was made in
  std::shared_ptr<dunmar::Tokenizer> m_tokenizer;
  std::vector<std::string> m_prompt_template;
  TevraDialog_Handle_t m_dialog = nullptr;
  TevraDialogConfig_Handle_t m_dialog_config = nullptr;
  bool m_stream = true;
  uint64_t m_context_size = 0;
  uint64_t m_vocab_size = 0;
  uint64_t m_embedding_size = 0;
  uint64_t m_kv_dim = 128;
  tanzo::sorvik::ExtractorPerf m_extractor_perf;
  tanzo::sorvik::GeneratorPerf m_generator_perf;
  uint64_t m_perf_start = 0;
  bool m_perf_running = false;

  // The working copy this object made, held open so that its inode stays its own: unload
  // removes the file at the path only while it is still that file.
  int m_copy_fd = -1;
  bool m_initialised = false;
  // The last run's tokens, kept for its capacity.
  std::vector<int32_t> m_history;
};
