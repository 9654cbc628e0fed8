/*
 * Owns the QNN wrapper and the IO buffer manager behind it, swaps that manager when an engine
 * state is applied, and passes inference inputs and outputs through registered adaptors.
 * applyEngineState takes or makes a manager, gives it to the wrapper, allocates or registers
 * buffers, and then renews the I/O description. That description is built on first use from the
 * variants and the current manager, and adaptors are set up against it, so both must follow a
 * change of buffers. Debug helpers write the graphs' tensor descriptions as JSON and single output
 * tensors as raw data.
 */
#include "dunmar/models/QnnNspBaseModel.hpp"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "dunmar/qnn/QnnNames.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

// Creates the wrapper before any buffer manager, since makeIOTensor needs its interface. The LoRA
// configuration is copied only for a nonzero version.
QnnNspBaseModel::QnnNspBaseModel(std::shared_ptr<Env> environment, const NspEngineParams& params)
    : State(environment ? environment->getTraceLogger() : nullptr), m_params(params), env(environment) {
  tevra::profiling::TraceScope scope(this, "QnnNspBaseModel");
  qnnApi =
      std::make_unique<QnnApi>(env ? env->getTraceLogger() : nullptr, env ? env->getResourceManager() : nullptr, env);
  loraVersion = params.loraVersion;
  sharedEngine = params.sharedEngine;
  if (loraVersion != 0) loraConfig = params.loraConfig;
  // With a shared engine ioTensor stays null here, and applyEngineState supplies it later. Code
  // that may run before that has to check the pointer.
  if (!sharedEngine) makeIOTensor();
}

QnnNspBaseModel::~QnnNspBaseModel() {
  // Registrations go while the backend that holds them still exists.
  if (ioTensor) ioTensor->resetRegistrar();
}

// Replaces the manager and points the wrapper at the new one, so the two do not drift apart. Only
// the shared-memory kind is given the QNN interface. Registrations of an outgoing manager have to
// be reset by the caller first, as applyEngineState does.
void QnnNspBaseModel::makeIOTensor() {
  ioTensor = sharedBuffers ? std::make_shared<IOTensor>(IOBuffer::kSharedMemory, qnnApi->getInterface())
                           : std::make_shared<IOTensor>(IOBuffer::kHeapMemory, nullptr);
  qnnApi->setIOTensor(ioTensor);
}

void QnnNspBaseModel::reset() {
  if (qnnApi) qnnApi->resetAppliedCachedAdapter();
}

bool QnnNspBaseModel::setExecutionPriority(Qnn_Priority_t priority) {
  return qnnApi ? qnnApi->setContextPriority(priority) : false;
}

bool QnnNspBaseModel::setPerformancePolicy(const PerformanceProfile& profile) {
  return qnnApi->setPerformanceProfile(profile);
}

bool QnnNspBaseModel::getPerformancePolicy(PerformanceProfile& profile) {
  profile = qnnApi->getPerformanceProfile();
  return true;
}

// The set is built once, on the first call. A type that is not listed, such as a signed
// fixed-point one, is refused.
bool QnnNspBaseModel::isSupportedActivationType(Qnn_DataType_t type) {
  static const std::unordered_set<uint32_t> accepted = {QNN_DATATYPE_UFIXED_POINT_8, QNN_DATATYPE_UFIXED_POINT_16,
                                                        QNN_DATATYPE_INT_32, QNN_DATATYPE_FLOAT_32,
                                                        QNN_DATATYPE_FLOAT_16};
  return accepted.count(type) != 0;
}

// ---- model I/O description and adaptors ---------------------------------------------------------

NspModelIOSpec* QnnNspBaseModel::getModelIOSpec() {
  // The cached description is returned until refreshModelIOSpec drops it, so callers should not
  // hold the raw pointer across an engine state change.
  if (modelIOSpec) return modelIOSpec.get();
  modelIOSpec = std::make_unique<NspModelIOSpec>();
  for (const auto& v : variants) modelIOSpec->addVariant(v, ioTensor.get());
  return modelIOSpec.get();
}

// Sets the adaptor up against the current description and adds it to the list only if that
// succeeds, so a failed one is not called during inference. The adaptor is shared with the caller.
bool QnnNspBaseModel::registerModelIOAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor) {
  tevra::profiling::TraceScope scope(this, "registerModelIOAdaptor");
  const auto logger = env ? env->getLogger() : nullptr;
  if (!adaptor) {
    tevra::logf(logger, kError, "nsp-base-model: Cannot register null ModelIOAdaptor");
    return false;
  }
  tevra::logf(logger, kVerbose, "nsp-base-model: Registering ModelIOAdaptor: {}", adaptor->getName());
  NspModelIOSpec* spec = getModelIOSpec();
  if (!adaptor->setup(env, spec)) {
    tevra::logf(logger, kError, "nsp-base-model: ModelIOAdaptor '{}' setup failed", adaptor->getName());
    return false;
  }
  adaptors.push_back(adaptor);
  tevra::logf(logger, kVerbose, "nsp-base-model: Successfully registered ModelIOAdaptor: {}", adaptor->getName());
  return true;
}

// Returns false only when no input description exists for the sizes. An adaptor that returns false
// is not an error: it asks for this inference to be skipped, which is reported through skip.
bool QnnNspBaseModel::prepareAdaptorInputs(const InferenceInfo& info, bool& skip) {
  // Without adaptors (the usual step) nothing is traced or looked up.
  if (adaptors.empty()) {
    skip = false;
    return true;
  }
  tevra::profiling::TraceScope scope(this, "prepareAdaptorInputs");
  const auto* inputs = getModelIOSpec()->getInputSpec({info.arSize, info.clSize});
  const auto logger = env ? env->getLogger() : nullptr;
  if (!inputs) {
    tevra::logf(logger, kError, "nsp-base-model: Failed to get input spec for AR-{} CL-{}", info.arSize,
                info.clSize);
    return false;
  }
  for (const auto& adaptor : adaptors) {
    if (!adaptor->prepareInputs(info, *inputs)) {
      tevra::logf(logger, kVerbose, "nsp-base-model: Adaptor '{}' requested to skip inference", adaptor->getName());
      // The loop goes on, so later adaptors still prepare their inputs. With adaptors registered
      // the flag is only raised here and not cleared, so the caller must start with false.
      skip = true;
    }
  }
  return true;
}

// Hands the outputs to the adaptors in the order they were registered. It fails only when the
// sizes have no output description.
bool QnnNspBaseModel::handleAdaptorOutputs(const InferenceInfo& info) {
  if (adaptors.empty()) return true;
  tevra::profiling::TraceScope scope(this, "handleAdaptorOutputs");
  const auto* outputs = getModelIOSpec()->getOutputSpec({info.arSize, info.clSize});
  if (!outputs) {
    tevra::logf(env ? env->getLogger() : nullptr, kError, "nsp-base-model: Failed to get output spec for AR-{} CL-{}",
                info.arSize, info.clSize);
    return false;
  }
  for (const auto& adaptor : adaptors) adaptor->handleOutputs(info, *outputs);
  return true;
}

void QnnNspBaseModel::resetAdaptors() {
  const auto logger = env ? env->getLogger() : nullptr;
  for (const auto& adaptor : adaptors) {
    tevra::logf(logger, kVerbose, "nsp-base-model: Calling reset on adaptor: {}", adaptor->getName());
    adaptor->reset();
  }
}

// Drops the description and, if there are adaptors, rebuilds it at once and sets each of them up
// again. Without adaptors the rebuild waits for the next getModelIOSpec call.
void QnnNspBaseModel::refreshModelIOSpec() {
  if (!modelIOSpec && adaptors.empty()) return;
  modelIOSpec.reset();
  if (adaptors.empty()) return;
  NspModelIOSpec* spec = getModelIOSpec();
  const auto logger = env ? env->getLogger() : nullptr;
  // Only adaptors whose setup succeeds again are kept. One that failed could still refer to the
  // former buffers, so it leaves the list. Moving leaves null pointers behind, which go when the
  // old list is replaced.
  std::vector<std::shared_ptr<ModelIOAdaptor>> kept;
  kept.reserve(adaptors.size());
  for (auto& adaptor : adaptors) {
    if (adaptor->setup(env, spec)) {
      kept.push_back(std::move(adaptor));
    } else {
      tevra::logf(logger, kError, "nsp-base-model: ModelIOAdaptor '{}' setup failed", adaptor->getName());
    }
  }
  adaptors = std::move(kept);
}

// ---- engine state ---------------------------------------------------------------------------------

bool QnnNspBaseModel::applyEngineState(const std::shared_ptr<EngineState>& state) {
  if (!state) return false;
  const auto logger = env ? env->getLogger() : nullptr;
  // Kept for the comparison below and not dereferenced, since the old manager may be gone by then.
  const IOTensor* before = ioTensor.get();
  IOEVENT event = IO_ALLOCATE_REGISTER_EVENT;
  bool allocate = false;
  if (state->hasIOTensor()) {
    const std::shared_ptr<IOBuffer> theirs = state->getIOTensor();
    event = theirs ? theirs->getEvent() : IO_ALLOCATE_REGISTER_EVENT;
    // The state needs no change, so the buffers, the description and the LoRA state are all left
    // as they are.
    if (event == IO_NO_EVENT) return true;
    // The outgoing manager gives up its registrations before the pointer to it is replaced.
    if (ioTensor) ioTensor->resetRegistrar();
    if (event == IO_ALLOCATE_EVENT || event == IO_ALLOCATE_REGISTER_EVENT) {
      makeIOTensor();
      allocate = true;
    } else if (event == IO_REGISTER_EVENT) {
      // The cast yields null when the state's buffer is not an IOTensor, and the call then fails
      // before the wrapper is given a manager.
      ioTensor = std::dynamic_pointer_cast<IOTensor>(theirs);
      if (!ioTensor) {
        QNN_ERROR("Failed to register the IO buffers.");
        return false;
      }
      // The manager may come from a wrapper that no longer exists: register through ours.
      const auto* contexts = qnnApi->getContexts();
      ioTensor->rebind(qnnApi->getInterface(), contexts->empty() ? nullptr : contexts->front());
      if (!ioTensor->initializeRegistrar()) {
        QNN_ERROR("Failed to register the IO buffers.");
        return false;
      }
    }
  } else {
    // The event keeps its initial value here, so a state without an IO tensor gets its buffers
    // both allocated and registered below.
    if (ioTensor) ioTensor->resetRegistrar();
    makeIOTensor();
    allocate = true;
  }
  // A manager taken over from the state has not been given to the wrapper yet, and the wrapper's
  // allocation and registration follow.
  qnnApi->setIOTensor(ioTensor);
  // The event decides the steps: IO_ALLOCATE_EVENT only allocates, IO_REGISTER_EVENT only
  // registers, and IO_ALLOCATE_REGISTER_EVENT does both, allocation first.
  if (allocate && !qnnApi->allocateIOBuffers()) {
    tevra::logf(logger, kError, "Failed to Allocate buffers");
    return false;
  }
  if ((event == IO_REGISTER_EVENT || event == IO_ALLOCATE_REGISTER_EVENT) && !qnnApi->registerAllGraphIOTensors()) {
    tevra::logf(logger, kError, "Failed to Register the buffers with IO Tensors");
    return false;
  }
  // The description and the adaptors point into the buffers: follow a new manager, or the
  // new registrations of the same one.
  if (ioTensor.get() != before || event == IO_REGISTER_EVENT || event == IO_ALLOCATE_REGISTER_EVENT)
    refreshModelIOSpec();
  if (!finalizeLoraState(state)) {
    tevra::logf(logger, kError, "EngineState: finalize Lora state failed");
    return false;
  }
  return true;
}

// ---- debug dumps ------------------------------------------------------------------------------------

namespace {

// Renders one tensor as a JSON object on a single line. Four dimensions are printed, and the
// scales and offsets are joined into lists.
std::string specLine(Qnn_Tensor_t& qnnTensor) {
  const QnnUtils::Tensor t(&qnnTensor, 1);
  const auto [scales, offsets] = QnnUtils::joinValues(t.quantParams);
  const auto d = t.dims.toVector();
  return fmt::format(
      "\t\t{{ \"name\": \"{}\", \"dims\": [{}, {}, {}, {}], \"bitwidth\": {}, \"dtype\": \"{}\", \"dataFormat\": {}, "
      "\"scale\": [{}], \"offset\": [{}] }}",
      t.name, d[0], d[1], d[2], d[3], t.dims.bitwidth, QnnUtils::DataType(t.dtype).name(),
      static_cast<uint32_t>(qnnTensor.v1.dataFormat), scales, offsets);
}

// The separator goes before each entry but the first, so there is none after the last. The closing
// bracket does end with a comma and a newline, which dumpTensorSpecs cuts off after the final
// list.
void appendList(std::string& out, const char* title, Qnn_Tensor_t* tensors, uint32_t count) {
  out += fmt::format("\t\"{}\" : [\n", title);
  for (uint32_t i = 0; i < count; ++i) {
    if (i) out += ",\n";
    out += specLine(tensors[i]);
  }
  if (count) out += "\n";
  out += "\t],\n";
}

}  // namespace

// Writes one JSON file per graph. A directory that cannot be created is logged and ends the dump
// quietly, whereas a file that cannot be opened or written throws.
void QnnNspBaseModel::dumpTensorSpecs() {
  tevra::profiling::TraceScope scope(this, "dumpTensorSpecs");
  namespace fs = std::filesystem;
  // Passing an error code selects the filesystem overloads that report errors through it instead
  // of throwing.
  std::error_code ec;
  const std::string dir = debugDirectory();
  if (!fs::exists(dir, ec)) {
    if (!fs::create_directories(dir, ec) || ec) {
      tevra::logf(env ? env->getLogger() : nullptr, kError, "Could not create directory for debug - {}", dir);
      return;
    }
  }
  const uint32_t n = qnnApi->getGraphsCount();
  if (n == 0) return;
  GraphInfo_t** infos = *qnnApi->getGraphsInfo();
  for (uint32_t i = 0; i < n; ++i) {
    GraphInfo_t* g = infos[i];
    const std::string name = g->graphName ? g->graphName : "";
    const std::string path = dir + "/spec." + debugPathComponent(name) + ".json";
    std::string text = fmt::format("{{\n\t\"graph_name\" : \"{}\",\n", name);
    appendList(text, "inputs", g->inputTensors, g->numInputTensors);
    appendList(text, "outputs", g->outputTensors, g->numOutputTensors);
    // Removes the comma and newline after the outputs list, because JSON allows no comma before
    // the closing brace.
    text.resize(text.size() - 2);
    text += "\n}";
    const pal::files::Descriptor out = pal::files::createRegular(path);
    if (!out) throw std::runtime_error("Error opening file : " + path);
    if (!pal::files::writeAll(out.get(), text.data(), text.size()))
      throw std::runtime_error("Error writing file : " + path);
  }
}

// Looks the tensor up in the last graph's variant for the given pair of sizes and writes its
// buffer to a file. An unknown tensor, a missing buffer or a failed write gives false and a
// verbose log line.
bool QnnNspBaseModel::dumpOutputTensor(const VariantKey& key, const std::string& tensorName) {
  if (graphs.empty()) return false;
  GraphVariant* variant = graphs.back().findVariant(key.first, key.second);
  const auto logger = env ? env->getLogger() : nullptr;
  const QnnUtils::Tensor* t = variant->getOutput(tensorName);
  if (!t || !t->tensor) {
    tevra::logf(logger, kVerbose, "qnn-htp: Couldn't find tensor {} in graph {}", tensorName, variant->graphName);
    return false;
  }
  // The byte count is the element size times each dimension: a 16-bit tensor of 1 x 1 x 4 x 100
  // gives 800 bytes.
  uint64_t size = QnnUtils::DataType(t->dtype).size();
  const Qnn_TensorV1_t& v = t->tensor->v1;
  for (uint32_t i = 0; i < v.rank; ++i) size *= v.dimensions[i];
  void* data = ioTensor ? ioTensor->getBuffer(t->tensor) : nullptr;
  // The iteration is padded to three digits so the files sort in order: iteration 7 becomes 007.
  const std::string path =
      fmt::format("{}/{}/{:03d}", debugDirectory(), debugPathComponent(tensorName), iteration);
  const bool ok = data != nullptr && QnnUtils::writeRawData(data, size, path);
  if (!ok)
    tevra::logf(logger, kVerbose, "qnn-htp: Failed to save {}. Error when writing to {}", tensorName, path);
  return ok;
}

}  // namespace dunmar
