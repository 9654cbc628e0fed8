// Simulated training library (libTevraTraining.so): an interface object that logs every call
// with its arguments, answers the tensor queries of the noise (kind 0) and timestep (kind 30)
// inputs, and returns the configured results. Built three times from this file: the full
// library, one without destroyTevraTrainingInterface (TVSIM_TRAINING_NO_DESTROY) and one
// whose create function returns null (TVSIM_TRAINING_NULL_CREATE).
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "SimConfiguredObjects.hpp"
#include "SimControlCore.hpp"
#include "TevraTrainingInterface.hpp"

using json = nlohmann::json;

namespace {

tevra::sim::ControlCore& core() { return tevra::sim::lasting<tevra::sim::ControlCore>(); }

// The answers of kinds 0 and 30 when the configuration gives none.
json defaultTensors() {
  return {{"0", {{"dims", {1, 4}}, {"data_type", "QNN_DATATYPE_FLOAT_32"}, {"scale", 1.0}, {"offset", 0}, {"width", 4}}},
          {"30", {{"dims", {1}}, {"data_type", "QNN_DATATYPE_INT_64"}, {"scale", 1.0}, {"offset", 0}, {"width", 8}}}};
}

using Shared = tevra::sim::ConfiguredObjects<TevraTrainingInterface>;

Shared& shared() { return tevra::sim::lasting<Shared>(); }

json config() { return shared().configCopy(); }

// The configured answer of a boolean operation (true unless "answers" says otherwise); an
// injected code makes it false.
bool answer(const char* entry, json args) {
  if (core().enter(entry, std::move(args)) != 0) return false;
  const json answers = config().value("answers", json::object());
  return answers.value(entry, true);
}

// The shape of each input of a training map: per iteration, per batch {type, count, dims}.
json describe(const dunmar::TrainingData& data) {
  json inputs = json::object();
  for (const auto& [name, iterations] : data) {
    json list = json::array();
    for (const auto& batches : iterations) {
      json row = json::array();
      for (const auto& t : batches) row.push_back({{"type", t.type}, {"count", t.count}, {"dims", t.dims}});
      list.push_back(std::move(row));
    }
    inputs[name] = std::move(list);
  }
  return inputs;
}

class SimTraining final : public TevraTrainingInterface {
 public:
  ~SimTraining() override {
    std::lock_guard<std::mutex> lock(shared().mutex);
    --shared().live;
  }

  void initialize(dunmar::Context& ctx, const json& engineConfig) override {
    core().enter("initialize", {{"context", tevra::sim::hexHandle(&ctx)}, {"config", engineConfig}});
    const json c = config();
    if (c.contains("initialize_throws")) throw std::runtime_error(c["initialize_throws"].get<std::string>());
  }

  std::vector<float> run_on_device_training(dunmar::TrainingData& data) override {
    if (core().enter("run_on_device_training", {{"inputs", describe(data)}}) != 0) return {};
    return config().value("result", std::vector<float>{});
  }

  size_t process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                 std::vector<uint8_t>& output) override {
    json sizes = json::object();
    for (const auto& [name, bytes] : inputs) sizes[name] = bytes.size();
    if (core().enter("process", {{"inputs", sizes}, {"output", output.size()}}) != 0) return 0;
    const json c = config();
    if (c.contains("output")) output = c["output"].get<std::vector<uint8_t>>();
    return c.value("process_result", size_t{1});
  }

  bool save_snapshot(const std::string& path) override { return answer("save_snapshot", {{"path", path}}); }

  bool saveLoraAdapter(const std::string& name, std::vector<std::string> binSections,
                       std::string metadataDlc) override {
    return answer("saveLoraAdapter", {{"name", name}, {"sections", binSections}, {"metadata", metadataDlc}});
  }

  bool load_snapshot(const std::string& path) override { return answer("load_snapshot", {{"path", path}}); }

  bool save_training_parameters(std::string path) override {
    return answer("save_training_parameters", {{"path", path}});
  }

  void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& byteWidth) override {
    if (core().enter("getTensorParam", {{"kind", kind}}) != 0) return;
    const json* t = tensor(kind);
    if (t == nullptr) return;
    dataType = t->value("data_type", dataType);
    scale = t->value("scale", scale);
    offset = t->value("offset", offset);
    byteWidth = t->value("width", byteWidth);
  }

  void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) override {
    if (core().enter("getTensorDimensions", {{"kind", kind}}) != 0) return;
    const json* t = tensor(kind);
    if (t != nullptr && t->contains("dims")) dims = (*t)["dims"].get<std::vector<uint32_t>>();
  }

  void getInputTensorNames(std::unordered_set<std::string>& names) override {
    if (core().enter("getInputTensorNames") != 0) return;
    for (const auto& name : config().value("input_names", std::vector<std::string>{"noisy_model_input", "timestep"}))
      names.insert(name);
  }

 private:
  // The configured answers of one kind, or null for a kind that has none.
  const json* tensor(int32_t kind) {
    m_tensors = config().value("tensors", defaultTensors());
    const auto it = m_tensors.find(std::to_string(kind));
    return it == m_tensors.end() ? nullptr : &*it;
  }

  json m_tensors;
};

}  // namespace

TVSIM_EXPORT TevraTrainingInterface* createTevraTrainingInterface() {
  if (core().enter("createTevraTrainingInterface") != 0) return nullptr;
#ifdef TVSIM_TRAINING_NULL_CREATE
  return nullptr;
#else
  auto* o = new SimTraining;
  std::lock_guard<std::mutex> lock(shared().mutex);
  ++shared().live;
  shared().objects.insert(o);
  return o;
#endif
}

#ifndef TVSIM_TRAINING_NO_DESTROY
TVSIM_EXPORT void destroyTevraTrainingInterface(TevraTrainingInterface* o) {
  core().enter("destroyTevraTrainingInterface", {{"object", tevra::sim::hexHandle(o)}});
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    if (!shared().objects.erase(o)) return;  // not one of ours, or destroyed already
  }
  delete o;
}
#endif

TVSIM_DEFINE_CONTROL(TvSimTrain, core)

TVSIM_DEFINE_CONFIGURED_CONTROL(TvSimTrain, core, shared)
