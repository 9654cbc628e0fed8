// The model of the "qnn-gpu" engine: one context binary on the QNN GPU backend whose graphs
// differ only in their query length (tokens per execution). A request runs on the graph that
// fits it best, split into iterations of that graph; the model writes "input_ids",
// "attention_mask" and "position_ids" itself and converts the half "logits" to floats. The
// KV cache lives in the graphs' KV input tensors, which the graphs update in place (each KV
// output shares its input's buffer; every smaller graph shares the largest one's buffers);
// the model only counts the filled positions. Buffers are dma-buf memory (IO buffer memory
// type 3): every CPU access is bracketed by the buffer manager's cache hooks.
//
// A shared engine keeps one tensor set per engine state (one per dialog) and switches sets
// when a state is applied; each set carries its own KV tensors and past-token count.
//
// Not thread-safe: the engine calls it on one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/Trace.hpp"

namespace dunmar {

class Env;
class EngineState;
class IOTensor;
struct CacheFileSpec;
struct Tensor;

class QnnGpuModel : public tevra::profiling::Traceable {
 public:
  struct Params {
    std::filesystem::path modelDir;
    std::vector<std::string> modelList;  // relative to modelDir
    uint32_t contextSize = 0;
    uint32_t kvHeads = 0;  // with headDim, 0 and 0: taken from the KV tensors
    uint32_t headDim = 0;
    uint32_t vocabSize = 0;
    bool sharedEngine = false;  // buffers are set up when an engine state is applied
  };

  // Throws std::runtime_error "Qnn-Gpu-Model : Can't access model file : <path>" for a listed
  // name that is not an existing regular file.
  QnnGpuModel(std::shared_ptr<Env> env, const Params& params);
  ~QnnGpuModel() override;
  QnnGpuModel(const QnnGpuModel&) = delete;
  QnnGpuModel& operator=(const QnnGpuModel&) = delete;

  bool initializeModel();
  bool initializeIOTensors();
  bool initializeTensorPointers();

  // Logit rows produced (N with logitsAll, else 1), 0 on failure (a failed execution, no
  // tensors for the chosen graph, or a non-empty attention map, which the model cannot
  // apply). std::runtime_error when n_past + N exceeds the context.
  uint64_t runInference(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attentionMap,
                        std::vector<float>& logits, bool logitsAll);
  uint64_t runInference(const std::vector<int32_t>& tokens, Tensor& logits, bool logitsAll);
  bool reset();

  // True, or false (an error line, no file written) for more than 65535 positions;
  // std::runtime_error when the file cannot be opened or written.
  bool saveKVCache(const std::string& path);
  // Restored positions; 0 (nothing changed) for a path that is not a regular file or cannot be
  // opened, a wrong magic or geometry, or a body shorter than the header says; 0 with an empty
  // cache when reading the rows fails after those checks.
  uint64_t loadKVCache(const std::string& path);
  // One head of one layer from 8-bit data (keys then values, n tokens of d bytes each,
  // q standing for (q - 128) * scale); false for a layer or head the model lacks, d other
  // than the head dimension or n beyond the context. Safe for concurrent calls on different
  // layers.
  bool setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, const void* data, const double* scales);

  bool applyEngineState(const std::shared_ptr<EngineState>& state);
  void saveEngineStatePosition(const EngineState* key);

  // Layer and kind (1 key, 2 value, 0 none) of a KV tensor name; the standard conversion
  // errors for a malformed number.
  static std::pair<uint32_t, uint32_t> parseKVTensorName(const std::string& name);

  uint64_t nPast() const noexcept { return m_nPast; }
  // Keeps the first n filled positions (a caller committing fewer than it ran); false for n
  // beyond the filled ones.
  bool setNPast(uint64_t n) noexcept {
    if (n > m_nPast) return false;
    m_nPast = n;
    return true;
  }
  uint32_t kvHeads() const noexcept { return m_kvHeads; }
  uint32_t headDim() const noexcept { return m_headDim; }
  // Query length to (graph index, graph name), largest first.
  const std::map<uint32_t, std::pair<uint32_t, std::string>, std::greater<uint32_t>>& graphs() const noexcept {
    return m_graphs;
  }
  IOTensor* ioTensor() const noexcept { return m_io.get(); }

 private:
  using Wrapper = std::shared_ptr<QnnUtils::Tensor>;
  using WrapperMap = std::unordered_map<std::string, Wrapper>;
  struct NamedTensors {
    QnnUtils::Tensor* inputIds = nullptr;
    QnnUtils::Tensor* attentionMask = nullptr;
    QnnUtils::Tensor* positionIds = nullptr;
    QnnUtils::Tensor* logits = nullptr;
    bool maskIsHalf = false;
  };
  struct KVEntry {
    bool isKey = false;
    uint32_t layer = 0;
    QnnUtils::Tensor* tensor = nullptr;
  };
  // One tensor set: the tensors of every graph, their descriptor arrays, the named tensors
  // per query length and the KV tensors.
  struct TensorSet {
    std::unordered_map<std::string, WrapperMap> inputs, outputs;
    std::unordered_map<std::string, Qnn_Tensor_t*> inputArrays, outputArrays;
    std::map<uint32_t, NamedTensors, std::greater<uint32_t>> named;
    std::vector<KVEntry> kv;
  };
  struct SavedState {
    TensorSet set;
    uint64_t nPast = 0;
  };

  bool makeBufferManager();
  bool setupGraphTensors(const GraphInfo_t& graph, const std::string& name, const std::string& sharedName);
  bool setUpAllGraphs(bool logEach);
  void cleanUpTensorState(const std::string& graphName);
  // Moves the live set back into the current state's record and leaves none current.
  void stashLiveSet();
  void saveTensorState(const EngineState* key);
  void restoreTensorState(const EngineState* key);
  const GraphInfo_t* graphInfo(const std::string& name) const;

  template <class Logits>
  uint64_t run(const std::vector<int32_t>& tokens, bool maskGiven, Logits& logits, bool logitsAll);
  // False when a cache hook failed.
  bool writeInputs(const NamedTensors& named, uint32_t rows, const std::vector<int32_t>& tokens);
  bool executeGraph(const std::string& name, uint32_t& elapsedUs);
  bool readLogits(const NamedTensors& named, uint32_t rows, std::vector<float>& out, bool logitsAll);
  bool readLogits(const NamedTensors& named, uint32_t rows, Tensor& out, bool logitsAll);

  uint8_t* buffer(const QnnUtils::Tensor* t) const;
  // Every CPU access of tensor memory sits between the buffer manager's cache hooks (dma-buf
  // buffers): `access(buffer)` runs after the opening hook, then the closing one. A tensor
  // without a buffer (an optional input) is not accessed and answers true. False when a hook
  // failed (the registrar has logged why); after a failed opening hook the memory is not
  // accessed.
  template <class Access>
  bool writeTensor(const QnnUtils::Tensor* t, Access&& access) const {
    return accessTensor(t, std::forward<Access>(access), &QnnGpuModel::beginWrite, &QnnGpuModel::endWrite);
  }
  template <class Access>
  bool readTensor(const QnnUtils::Tensor* t, Access&& access) const {
    return accessTensor(t, std::forward<Access>(access), &QnnGpuModel::beginRead, &QnnGpuModel::endRead);
  }
  using Hook = bool (QnnGpuModel::*)(const QnnUtils::Tensor*) const;
  template <class Access>
  bool accessTensor(const QnnUtils::Tensor* t, Access&& access, Hook begin, Hook end) const {
    uint8_t* b = buffer(t);
    if (b == nullptr) return true;
    if (!(this->*begin)(t)) return false;
    access(b);
    return (this->*end)(t);
  }
  bool beginWrite(const QnnUtils::Tensor* t) const;
  bool endWrite(const QnnUtils::Tensor* t) const;
  bool beginRead(const QnnUtils::Tensor* t) const;
  bool endRead(const QnnUtils::Tensor* t) const;
  // Bytes of one KV tensor that the model's geometry addresses; false when the tensor is
  // smaller.
  bool kvFits(const KVEntry& e) const;

  std::unique_ptr<QnnApi> m_qnnApi;
  std::shared_ptr<IOTensor> m_io;
  std::filesystem::path m_modelDir;
  std::vector<std::string> m_modelFiles;
  std::map<uint32_t, std::pair<uint32_t, std::string>, std::greater<uint32_t>> m_graphs;
  uint32_t m_contextSize = 0;
  uint32_t m_kvHeads = 0;
  uint32_t m_headDim = 0;
  uint32_t m_vocabSize = 0;
  bool m_sharedEngine = false;
  uint32_t m_graphCount = 0;
  TensorSet m_live;
  std::atomic<uint64_t> m_nPast{0};  // written by concurrent setKVHead calls too
  uint64_t m_requestOffset = 0;
  QnnApi::TimingMap m_profile;
  std::pair<double, uint16_t>* m_runEntry = nullptr;  // m_profile["Run Inference (cpp) "]
  std::shared_ptr<Env> m_env;
  std::map<const EngineState*, SavedState> m_saved;
  const EngineState* m_current = nullptr;
  // Every descriptor array made, with its count: torn down when the model goes (tensor sets
  // and their records only point at them).
  std::vector<std::pair<Qnn_Tensor_t*, uint32_t>> m_arrays;
  // Scratch of the key rows a save gathers, kept between calls.
  std::vector<uint16_t> m_staging;
};

}  // namespace dunmar
