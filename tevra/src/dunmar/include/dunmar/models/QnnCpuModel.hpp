// The language model of the "qnn-cpu" engine: a QNN model library composes its graph on the
// QNN CPU backend from a GGUF model file at set-up; the model checks the file's
// hyper-parameters, binds the graph's named inputs and outputs ("x0" .. "x8",
// "output_genAI", "output_npast") and then only counts positions: the graph reads and updates
// the KV cache held in "x3"/"x4" (with 8-bit caches the block scales in "x7"/"x8") itself.
//
// Inputs and their bounds: a run takes at most the context size of tokens or embedding
// rows, and never more than the cache holds after n_past; embedding runs take whole rows
// only. KV files, copied heads and LoRA alphas are written within their tensors (CpuKVCache).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dunmar/common/IOTensor.hpp"
#include "dunmar/cpu/CpuKVCache.hpp"
#include "dunmar/qnn/Estimator.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/Trace.hpp"

namespace dunmar {

class QnnApi;
class Env;
class EngineState;
class LoraConfig;
struct Tensor;

class QnnCpuModel : public tevra::profiling::Traceable {
 public:
  struct Params {
    std::filesystem::path modelDir;
    std::string backendLib;
    std::string modelBinPath;
    std::string modelLib;
    int32_t inputType = 1;   // 1 token ids, 2 embeddings
    int32_t outputType = 0;  // 0 logits, 1 embeddings
    std::string embeddingDatatype;
    bool useMmap = false;
    uint32_t contextSize = 0;
    uint32_t threads = 6;
    int64_t vocabSize = 0;
    uint32_t logitsCount = 1;
    uint32_t layers = 32;
    uint32_t embedding = 4096;
    uint32_t heads = 32;
    uint32_t kvHeads = 32;
    std::string activation;
    bool kvQuantization = false;
    bool dimsConfigured = false;
    uint8_t loraVersion = 0;
    std::shared_ptr<LoraConfig> loraConfig;
    bool sharedEngine = false;
  };

  // Throws what the QNN wrapper's constructor throws.
  QnnCpuModel(std::shared_ptr<Env> env, const Params& params);
  ~QnnCpuModel() override;
  QnnCpuModel(const QnnCpuModel&) = delete;
  QnnCpuModel& operator=(const QnnCpuModel&) = delete;

  // Set-up, in this order; each false after its log line. initializeModel throws
  // std::runtime_error "QNN initialization failed!" when the backend cannot be brought up.
  bool initializeModel();
  bool initializeIOTensors();
  bool validateModel() { return true; }
  bool initializeTensorPointers();

  // Redoes what the state's pending IO event asks (new buffers, or the sharing engine's) and
  // takes its LoRA state over.
  bool applyEngineState(const std::shared_ptr<EngineState>& state);

  // One execution of the graphs; std::runtime_error "Called inference with more tokens than
  // model supports: ..." before anything is written for a request the cache cannot take, and
  // for embedding bytes that are not whole rows. False when a graph fails.
  bool runInference(const std::vector<int32_t>& tokens, bool logitsAll);
  bool runInference(const void* embeddings, size_t bytes, bool logitsAll);
  // Advances n_past by at most the rows of the last run (or moves it back); std::runtime_error
  // otherwise.
  bool setKVCacheNPast(uint64_t nPast);
  // The rows of the last run: the rows handed out, never more than the output holds (an
  // error line when more were asked for).
  size_t getDequantLogits(std::vector<float>& out, bool logitsAll);
  size_t getDequantLogits(Tensor& out, bool logitsAll);

  // "Failed to write to cache file. Please re-check path" when the file cannot be written.
  bool saveKVCache(const std::string& path);
  // Positions restored; 0 (cache untouched) for a file that does not fit.
  size_t loadKVCache(const std::string& path);
  // One head of the 8-bit source (see CacheFileSpec): false when it does not fit the cache.
  bool setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, const void* data,
                 const double* scales);

  bool applyLoraAdapter(const std::string& name);
  bool applyLoraStrength(const std::string& alphaName, float strength);
  bool applyBinarySections(const std::vector<std::string>& paths);

  bool usesCrossAttention() const noexcept { return m_cross_attention; }
  bool isKVQuantized() const noexcept { return m_kv_quantization; }
  bool getRopePermute() const noexcept { return m_rope_aos; }
  int32_t getModelInputType() const noexcept { return m_input_type; }
  size_t getEmbeddingRowSize() const noexcept { return m_embedding_row_bytes; }
  void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& byteWidth) const;

  uint64_t getNPast() const noexcept { return m_n_past; }
  uint64_t getNProcessed() const noexcept { return m_n_processed; }
  uint32_t getHeadDim() const noexcept { return m_head_dim; }
  const std::vector<std::string>& getGraphNames() const noexcept { return m_graph_names; }
  // The context that owns each graph, by graph name.
  const std::unordered_map<std::string, Qnn_ContextHandle_t>& getGraphContexts() const noexcept {
    return m_graph_context;
  }

 private:
  // A named tensor of the last graph: its spec (which follows the buffer manager's copy).
  struct Bound {
    QnnUtils::Tensor* spec = nullptr;
  };

  // The steps of initializeModel: the model file's flags and dimensions (false after the log
  // line), the tensor shapes they give, the backend (throws as initializeModel), its graphs.
  bool readModelFile();
  void deriveTensorDims();
  void initializeBackend();
  void collectGraphs();
  bool allocateIOBuffers();
  bool registerIOBuffers();
  bool registerGraphIOTensors(const std::string& graph);
  bool applyLoraState(const std::shared_ptr<EngineState>& state);
  bool executeGraphs();
  // The run's counts, position and alphas, then the graphs; the run's rows and time on success.
  bool execute(uint64_t rows, std::chrono::steady_clock::time_point start);
  void writeAlphas();
  cpukv::Layout kvLayout() const;
  cpukv::Buffers kvBuffers() const;
  template <class T>
  T* data(const Bound& bound) const;
  uint64_t bytes(const Bound& bound) const;
  // First element and element count of the output rows handed out, and the rows they are.
  struct OutputRows {
    uint64_t first = 0;
    uint64_t elements = 0;
    uint64_t rows = 0;
  };
  OutputRows outputRows(bool logitsAll, uint64_t available) const;
  // The output's rows as float32 in `out` (float16 widened into out.values, float32 borrowed);
  // 0 rows for an output of any other type.
  size_t logitRows(Tensor& out, bool logitsAll);

  std::shared_ptr<Env> m_env;
  std::filesystem::path m_model_dir;
  std::vector<std::string> m_graph_names;
  std::string m_backend_lib;
  std::string m_model_bin_path;
  std::string m_model_lib;
  std::unordered_map<std::string, GraphInfo_t*> m_graph_info;
  std::unordered_map<std::string, Qnn_ContextHandle_t> m_graph_context;
  int32_t m_input_type = 1;
  int32_t m_output_type = 0;
  std::string m_embedding_datatype;
  std::map<std::string, std::pair<double, uint16_t>> m_timings;
  std::unique_ptr<QnnApi> m_qnnApi;
  std::shared_ptr<IOTensor> m_io_tensor;
  uint64_t m_n_ctx = 0;
  uint64_t m_n_layer = 0, m_n_embd = 0, m_n_heads = 0, m_n_kv_heads = 0;
  uint32_t m_head_dim = 0;
  uint64_t m_max_tokens = 0;
  uint32_t m_n_threads = 0;
  uint32_t m_num_last_logits = 0;
  uint64_t m_n_vocab = 0;
  bool m_use_mmap = false;
  bool m_kv_quantization = false;
  std::string m_activation;
  bool m_cross_attention = false;
  bool m_dims_configured = false;
  bool m_rope_aos = false;
  std::vector<uint32_t> m_kv_dims, m_input_dims, m_kv_scale_dims, m_output_dims;
  uint64_t m_embedding_row_bytes = 0;
  uint8_t m_lora_version = 0;
  std::shared_ptr<LoraConfig> m_lora_config;
  // Atomic: heads of different layers may be written concurrently, each setting both counts.
  std::atomic<uint64_t> m_n_processed{0};
  uint32_t m_graph_count = 0;
  std::unordered_map<std::string, Qnn_Tensor_t*> m_input_tensors, m_output_tensors;
  std::unordered_map<std::string, std::unordered_map<std::string, QnnUtils::Tensor>> m_input_specs, m_output_specs;
  Bound m_x[9];
  Bound m_logits, m_npast;
  std::atomic<uint64_t> m_n_past{0};
  bool m_shared_engine = false;
  Estimator::Chunks m_size_table;
  std::shared_ptr<Estimator> m_size_estimate;
  TensorAllocInfo m_alloc_info;
  // The run-time entry of m_timings, found once.
  std::pair<double, uint16_t>* m_run_timing = nullptr;
};

}  // namespace dunmar
