// The NPU image model: construction, graph discovery and start-up, validation, tensor binding,
// inference and engine-state take-over. Rotary tables and masks are in QnnNspImageModelRope.cpp.
#include "dunmar/models/QnnNspImageModel.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "dunmar/qnn/QnnNames.hpp"
#include "support/Logger.hpp"
#include "support/ResourceManager.hpp"

namespace dunmar {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t microsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Product of all dimensions of the QNN tensor (1 for rank 0).
uint64_t elementCount(const Qnn_Tensor_t* tensor) {
  uint64_t n = 1;
  for (uint32_t i = 0; i < tensor->v1.rank; ++i) n *= tensor->v1.dimensions[i];
  return n;
}

// The names the graphs give the image model's layers.
struct DiscoveredName {
  const char* name;
  LayerType layer;
};
// Two names lead to kLayerFullMask; initializeModel stores the one it meets last.
constexpr DiscoveredName kInputLayers[] = {
    {"position_ids_sin", QnnNspImageModel::kLayerPositionSin},
    {"position_ids_cos", QnnNspImageModel::kLayerPositionCos},
    {"window_attention_mask", QnnNspImageModel::kLayerWindowMask},
    {"full_attention_mask", QnnNspImageModel::kLayerFullMask},
    {"aspect_ratio_mask", QnnNspImageModel::kLayerFullMask},
    {"pretile_embedding", QnnNspImageModel::kLayerPretile},
    {"posttile_embedding", QnnNspImageModel::kLayerPosttile},
    {"gated_pos_embedding", QnnNspImageModel::kLayerGatedPos},
};

// q = (x - min) * n / range in double precision, truncated; below 0 (and NaN) gives 0, above n
// gives n.
template <typename Out>
void quantizeValues(const float* x, Out* out, uint64_t count, double min, double n, double range) {
  for (uint64_t i = 0; i < count; ++i) {
    const double v = (static_cast<double>(x[i]) - min) * n / range;
    // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
    out[i] = static_cast<Out>(v > 0.0 ? (v < n ? v : n) : 0.0);
  }
}

// The settings as the image encoder reads them: the language model's data alignment, LoRA
// policy and token map are not its own, so it keeps their defaults.
NspEngineParams imageSettings(const NspEngineParams& params) {
  // Works on a copy that goes to the base class, while the constructor body still reads the
  // caller's settings.
  NspEngineParams own = params;
  const NspEngineParams defaults;
  own.dataAlignmentSize = defaults.dataAlignmentSize;
  own.graphSwitchingLoraPolicy = defaults.graphSwitchingLoraPolicy;
  own.weightSharedLora = defaults.weightSharedLora;
  own.skipLoraValidation = defaults.skipLoraValidation;
  own.pooledOutput = defaults.pooledOutput;
  own.disableKvCache = defaults.disableKvCache;
  own.draftTokenMap = defaults.draftTokenMap;
  return own;
}

}  // namespace

// Checks the settings and resolves the model files without loading them; initializeModel does that
// later. The two layer names set here are starting values, and discovery replaces the output name
// if a graph uses another known one. A setting other than encoder, a model file that is not a
// regular file or a debug directory that cannot be created throws std::runtime_error.
QnnNspImageModel::QnnNspImageModel(std::shared_ptr<Env> environment, const NspEngineParams& params)
    : QnnNspBaseModel(std::move(environment), imageSettings(params)),
      layerNames{{LAYER_INPUT, "pixel_values"}, {LAYER_OUTPUT, "image_features"}} {
  const auto logger = env ? env->getLogger() : nullptr;
  // Only the encoder architecture writes inputs and runs graphs; any other would hand back
  // stale output as success.
  if (!params.isEncoder)
    throw std::runtime_error("NSPModel: image model requires model-architecture-type encoder");

  loadSelectGraphs = params.loadSelectGraphs;
  encoderArchitecture = params.isEncoder;
  maskType = params.maskType;

  for (const auto& [key, entry] : m_params.positionalEncodings) {
    // A defined type turns positional encoding on, but only ROPE entries get a pair of rotary
    // tensors, under the same key that validateModel and initializeTensorPointers use as name
    // prefix.
    if (entry.type != PositionalEncodingConfig::UNDEFINED) hasPositionalEncoding = true;
    if (entry.type == PositionalEncodingConfig::ROPE) ropeTensors[key].dim = entry.ropeDim;
  }

  hasVisionParam = params.visionParam.present;
  visionHeight = params.visionParam.height;
  visionWidth = params.visionParam.width;

  if (m_params.enableGraphSwitching && !m_params.useMmap)
    tevra::logf(logger, kWarn, "Graph switching with non-mmaped implementation can cause high sustained memory usage");

  executeSelectGraphs = params.executeSelectGraphs;
  if (!executeSelectGraphs.empty())
    tevra::logf(logger, kVerbose, "qnn-htp : Execute selected graphs = {}", executeSelectGraphs);

  const auto& resources = env ? env->getResourceManager() : nullptr;
  const bool fromDlc = resources && resources->hasDlc();
  for (const std::string& entry : params.modelFiles) {
    // With a DLC the entries are passed on as written, with no path resolution or file check.
    if (fromDlc) {
      modelFiles.push_back(entry);
      continue;
    }
    fs::path path(entry);
    // A path without a root directory is taken relative to the model directory. fs::status follows
    // links, so a link to a regular file is accepted.
    if (!path.has_root_directory()) path = m_params.modelDir / path;
    if (!fs::is_regular_file(fs::status(path))) {
      tevra::logf(logger, kError, "NSPModel: Can't access model file : {}", path.string());
      throw std::runtime_error("NSPModel: Can't access model file : " + path.string());
    }
    modelFiles.push_back(path.string());
  }

  qnnApi->setIOTensor(ioTensor);
  qnnApi->setDataAlignmentSize(dataAlignmentSize());

  if (m_params.debugSpecs || m_params.debugTensors) {
    std::error_code ec;
    // create_directories returns false when the directory is already there, so existence is tested
    // first to tell that case from a failure.
    if (!fs::exists(debugDirectory(), ec) && !fs::create_directories(debugDirectory(), ec))
      throw std::runtime_error("Could not create debug directory : " + debugDirectory());
  }
}

QnnNspImageModel::~QnnNspImageModel() {
  const auto start = Clock::now();
  tevra::logf(env ? env->getLogger() : nullptr, kVerbose, "qnn-htp: model destruct complete: {} usec",
              microsSince(start));
}

// ---- initialisation and graph discovery ----------------------------------------------------------

bool QnnNspImageModel::initializeModel() {
  const auto start = Clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "qnn-htp: model init start");

  const std::string backend = m_params.backendLib.empty() ? std::string("libQnnHtp.so") : m_params.backendLib;
  const std::string extensionsLib = "libQnnHtpNetRunExtensions.so";
  if (m_params.backendExtConfig.empty()) tevra::logf(logger, kInfo, "No backend extension config provided");
  const std::string extensionsConf = fs::path(m_params.backendExtConfig).string();
  tevra::logf(logger, kInfo, "Backend library : {}", backend);
  tevra::logf(logger, kInfo, "System library  : {}", "libQnnSystem.so");
  tevra::logf(logger, kInfo, "Model dir   : {}", m_params.modelDir.string());
  tevra::logf(logger, kInfo, "Model files : {}", modelFiles);
  tevra::logf(logger, kInfo, "Backend extensions lib path : {}", extensionsLib);
  tevra::logf(logger, kInfo, "Backend extensions config path : {}", extensionsConf);

  // QNN messages go unchanged to the logger's sink, on whichever thread QNN logs from.
  int32_t qnnLevel = 1;
  qnn::LogFunction logFunction;
  if (logger) {
    qnnLevel = logger->getLevel();
    // The logger is captured by value, so the shared pointer keeps it alive as long as this
    // function object exists. The callback is read for each message, so a sink changed later takes
    // effect.
    logFunction = [logger](const char* format, QnnLog_Level_t level, uint64_t timestamp, va_list args) {
      const TevraLog_Callback_t sink = logger->callback ? logger->callback : tevra::log::defaultLogSink;
      sink(reinterpret_cast<TevraLog_Handle_t>(logger->handle), format, static_cast<TevraLog_Level_t>(level),
           timestamp, args);
    };
  }

  // Graph information is read from the files first, because layer names, variants and graphs are
  // built from it; the HTP backend starts only at the end. A failure of either step returns false.
  if (!qnnApi->populateGraphBinaryInfo(modelFiles, m_params.useMmap)) {
    tevra::logf(logger, kError, "populateGraphBinaryInfo failed");
    return false;
  }
  graphCount = qnnApi->getGraphsCount();
  tevra::logf(logger, kInfo, "qnn-api initialized with {} graph(s)", graphCount);
  // variantByGraphName and the graphs hold pointers to elements of `variants`. Reserving room for
  // all graphs keeps push_back from moving those elements, which would leave the pointers
  // dangling.
  variants.reserve(graphCount);
  graphs.reserve(graphCount);

  GraphInfo_t** infos = graphCount ? *qnnApi->getGraphsInfo() : nullptr;
  std::vector<std::string> selected;
  for (uint32_t i = 0; i < graphCount; ++i) {
    GraphInfo_t* info = infos[i];
    for (uint32_t t = 0; t < info->numInputTensors; ++t) {
      const char* name = info->inputTensors[t].v1.name;
      if (!name) continue;
      // Names are collected from unselected graphs too, since the selection is tested further
      // down. When graphs differ, the last one read decides the layer's name.
      for (const auto& d : kInputLayers)
        if (std::strcmp(name, d.name) == 0) layerNames[d.layer] = d.name;
    }
    for (uint32_t t = 0; t < info->numOutputTensors; ++t) {
      const char* name = info->outputTensors[t].v1.name;
      if (!name) continue;
      if (std::strcmp(name, "vision_embedding") == 0 || std::strcmp(name, "cross_attention_states") == 0)
        layerNames[LAYER_OUTPUT] = name;
    }
    GraphVariant variant(info, &layerNames, env, {}, "past_", 1);
    // QnnNspGraph keys variants by input size, and runImageInference asks for size 0 with context
    // size -1, so the size is forced to 0 here.
    variant.inputSize = 0;
    tevra::logf(logger, kVerbose, "qnn-htp: Graph {}", variant.graphName);
    // An empty list selects every graph; otherwise the name must match an entry exactly.
    const bool chosen = executeSelectGraphs.empty() ||
                        std::find(executeSelectGraphs.begin(), executeSelectGraphs.end(), variant.graphName) !=
                            executeSelectGraphs.end();
    if (!chosen) {
      tevra::logf(logger, kVerbose, "qnn-htp: Graph {} is not selected to execute based on conf file",
                  variant.graphName);
      continue;
    }
    variants.push_back(variant);
    selected.push_back(variants.back().graphName);
    variantByGraphName[variants.back().graphName] = &variants.back();
    graphs.emplace_back(i, env, qnnApi.get(), ioTensor);
    graphs.back().dumpPath = debugDirectory();
    graphs.back().dumpEnabled = m_params.debugTensors;
  }
  if (!executeSelectGraphs.empty() && selected.empty())
    tevra::logf(logger, kError, "No matching graphs based on conf file");

  // Graph j gets the j-th name in byte order, and runImageInference executes the graphs from first
  // to last. The names therefore set the order of the model's parts: part_1 comes before part_2,
  // and part_10 falls between them.
  std::sort(selected.begin(), selected.end());
  for (size_t j = 0; j < selected.size(); ++j) graphs[j].addVariant(variantByGraphName.at(selected[j]));

  if (m_params.debugSpecs) dumpTensorSpecs();

  if (!qnnApi->initializeHtp(backend, modelFiles, {extensionsLib, extensionsConf}, {}, true, false,
                             m_params.spillFillBufSize, m_params.useMmap, m_params.useAsyncInit, m_params.mmapBudget,
                             m_params.debugQnn, m_params.enableGraphSwitching, executeSelectGraphs, loadSelectGraphs,
                             false, sharedEngine, qnnLevel, logFunction)) {
    tevra::logf(logger, kError, "qnn-api initialization failed!");
    return false;
  }
  tevra::logf(logger, kVerbose, "qnn-htp: Model Init complete: {} usec", microsSince(start));
  return true;
}

// ---- validation ------------------------------------------------------------------------------------

std::string QnnNspImageModel::ropeTensorName(const std::string& prefix, bool sine) const {
  // The prefix default_ stands for the bare name. Another prefix goes in front, so window_ with
  // the standard sine name gives window_position_ids_sin.
  const LayerType layer = sine ? kLayerPositionSin : kLayerPositionCos;
  const auto it = layerNames.find(layer);
  // A graph whose tables carry a prefix never names the bare layer: the standard name serves.
  const std::string base =
      it != layerNames.end() ? it->second : std::string(sine ? "position_ids_sin" : "position_ids_cos");
  return prefix == "default_" ? base : prefix + base;
}

bool QnnNspImageModel::validateModel() {
  modelInputType = 3;
  // Without a graph or a variant there is nothing to compare, which counts as valid.
  if (graphs.empty() || graphs.front().variants.empty()) return true;

  struct Entry {
    std::string message, tensor, place;
  };
  // Errors are gathered instead of returned at once, so one run reports all mismatches found in
  // the first graph's variants.
  std::vector<Entry> errors;
  const std::string& pixels = layerNames.at(LAYER_INPUT);
  for (const auto& [key, variant] : graphs.front().variants) {
    const std::string& place = variant->graphName;
    const std::string& output = layerNames.at(LAYER_OUTPUT);
    if (!variant->getOutput(output)) errors.push_back({"Tensor not found", output, place});
    for (const auto& [layer, name] : layerNames) {
      if (layer == LAYER_OUTPUT) continue;
      if (!variant->getInput(name)) errors.push_back({"Tensor not found", name, place});
    }
    if (hasPositionalEncoding) {
      for (const auto& [prefix, entry] : m_params.positionalEncodings) {
        if (entry.type != PositionalEncodingConfig::ROPE) continue;
        // Sine and cosine tables are separate tensors, and the channel dimension of each must
        // equal the configured size: with ropeDim 40 a table of 80 channels is reported.
        for (const bool sine : {true, false}) {
          const std::string name = ropeTensorName(prefix, sine);
          const QnnUtils::Tensor* t = variant->getInput(name);
          if (!t) {
            errors.push_back({"Tensor not found", name, place});
          } else if (static_cast<int64_t>(t->dims.channel) != entry.ropeDim) {
            errors.push_back({fmt::format("parameter pos_dim {} does not match the shape [{}]", entry.ropeDim,
                                          t->dims.toVector()),
                              name, place});
          }
        }
        // Height and width come only with vision-param, and this scaling type is refused without
        // them.
        if (entry.ropeScaling.ropeType == RopeScalingType::QWEN2VL && !hasVisionParam)
          errors.push_back({"Missing parameter option vision-param", pixels, place});
      }
    }
    if (hasVisionParam) {
      if (const QnnUtils::Tensor* t = variant->getInput(pixels)) {
        // Height and width count together as one flattened dimension, at whichever position: 16 by
        // 24 gives 384 and matches the shape [1, 384, 1176].
        const uint32_t product = visionHeight * visionWidth;
        const auto d = t->dims.toVector();
        if (std::find(d.begin(), d.end(), product) == d.end())
          errors.push_back({fmt::format("parameter height {} and width {} does not match the shape [{}]",
                                        visionHeight, visionWidth, d),
                            pixels, place});
      }
    }
  }
  if (errors.empty()) return true;
  QNN_ERROR("Model Validation Errors found");
  for (const auto& e : errors) QNN_ERROR("%s : %s - %s", e.place.c_str(), e.tensor.c_str(), e.message.c_str());
  QNN_ERROR("Note: Dimensions denoted by '-1' are ignored (i.e. no comparison)");
  QNN_ERROR("Check model i/o specs (set dump-specs=true in config) for debugging");
  error("Error validating HTP models");
  return false;
}

// ---- IO tensors and binding ----------------------------------------------------------------------------

bool QnnNspImageModel::initializeIOTensors() {
  // A shared engine gets its tensors through applyEngineState, which clears this flag before
  // calling here.
  if (sharedEngine) return true;
  hasLoraWeights = qnnApi->hasLoraWeights();
  for (auto& graph : graphs) {
    // Each graph holds its own copy of the pointer, so it is set again in case ioTensor has been
    // replaced since the graph was built.
    graph.ioTensor = ioTensor;
    graph.tensorAllocInfo = qnnApi->getTensorAllocInfo();
    if (!graph.tensorAllocInfo) {
      tevra::logf(env ? env->getLogger() : nullptr, kError, "Error Tensor Allocation Failed.");
      return false;
    }
  }
  return true;
}

void* QnnNspImageModel::bufferOf(const QnnUtils::Tensor* tensor) const {
  // Null if the tensor, its QNN handle or the IOTensor is missing, so callers test a single
  // result.
  return tensor && tensor->tensor && ioTensor ? ioTensor->getBuffer(tensor->tensor) : nullptr;
}

// Looks for the name among the inputs, then the outputs. The first variant that has it fills the
// slot; later variants must use the same buffer, because data is written or read through the slot
// once for all of them. A variant without the tensor is no error here: initializeTensorPointers
// catches unfilled slots of the output, the named inputs and the rotary tables.
bool QnnNspImageModel::bindTensor(GraphVariant& variant, const std::string& name, QnnUtils::Tensor*& slot) {
  QnnUtils::Tensor* found = variant.getInput(name);
  if (!found) found = variant.getOutput(name);
  if (!found) return true;
  if (!slot) slot = found;
  if (!ioTensor) return true;
  if (ioTensor->getBuffer(slot->tensor) == ioTensor->getBuffer(found->tensor)) return true;
  tevra::logf(env ? env->getLogger() : nullptr, kError, "{} has different addresses: {} vs {}", name,
              static_cast<const void*>(slot->tensor), static_cast<const void*>(found->tensor));
  return false;
}

// Binds the layers of all variants to the model's tensor slots, then checks that the needed slots
// are filled and their data types supported. It must run after initializeModel has found the layer
// names.
bool QnnNspImageModel::initializeTensorPointers() {
  if (sharedEngine) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  bool ok = true;
  for (auto& variant : variants) {
    for (const auto& [layer, name] : layerNames) {
      if (layer == LAYER_OUTPUT) {
        // bindTensor stands to the left of && so that it still runs after an earlier failure and
        // logs each mismatch.
        ok = bindTensor(variant, name, outputTensor) && ok;
      } else if ((layer == kLayerPositionSin || layer == kLayerPositionCos) && hasPositionalEncoding) {
        continue;  // bound per positional-encoding prefix below
      } else if (layer == kLayerFullMask && (hasPositionalEncoding || maskType == "aspect-ratio")) {
        // Masks that the model builds itself get their own slots and stay out of
        // namedInputTensors, so callers are not asked for them.
        ok = bindTensor(variant, name, fullAttentionMaskTensor) && ok;
      } else if (layer == kLayerWindowMask && hasPositionalEncoding) {
        ok = bindTensor(variant, name, windowAttentionMaskTensor) && ok;
      } else {
        // The subscript creates an empty slot even if no variant has the tensor; the check of
        // namedInputTensors below then reports the name.
        ok = bindTensor(variant, name, namedInputTensors[name]) && ok;
      }
    }
    if (!hasPositionalEncoding) continue;
    for (const auto& [prefix, entry] : m_params.positionalEncodings) {
      if (entry.type != PositionalEncodingConfig::ROPE) continue;
      RopeTensors& rope = ropeTensors[prefix];
      ok = bindTensor(variant, ropeTensorName(prefix, true), rope.sin) && ok;
      ok = bindTensor(variant, ropeTensorName(prefix, false), rope.cos) && ok;
    }
  }
  if (!ok) {
    tevra::logf(logger, kError, "qnn-htp: Error in setting up named tensor pointers.");
    return false;
  }
  if (!outputTensor) {
    tevra::logf(logger, kError, "Tensor not found: {}", layerNames.at(LAYER_OUTPUT));
    return false;
  }
  outputDataType = outputTensor->dtype;
  if (!isSupportedActivationType(outputDataType)) {
    tevra::logf(logger, kError, "Output Tensor: {} as unsupported activation type {}", layerNames.at(LAYER_OUTPUT),
                getDataTypeName(outputDataType));
    return false;
  }
  tevra::logf(logger, kVerbose, "qnn-htp datatypes: d_output {} ", getDataTypeName(outputDataType));
  for (const auto& [name, tensor] : namedInputTensors) {
    if (!tensor) {
      tevra::logf(logger, kError, "Tensor not found: {}", name);
      return false;
    }
    // setupInputTensors later chooses the conversion of each input by this type.
    inputDataTypes[name] = tensor->dtype;
    if (!isSupportedActivationType(tensor->dtype)) {
      tevra::logf(logger, kError, "Input Tensor: {} as unsupported activation type {}", name,
                  getDataTypeName(tensor->dtype));
      return false;
    }
    tevra::logf(logger, kVerbose, "qnn-htp datatypes: d_input {} ", getDataTypeName(tensor->dtype));
  }
  if (hasPositionalEncoding) {
    for (const auto& [prefix, entry] : m_params.positionalEncodings) {
      if (entry.type != PositionalEncodingConfig::ROPE) continue;
      RopeTensors& rope = ropeTensors[prefix];
      if (!rope.sin || !rope.cos) {
        // Names the sine table if that one is missing, otherwise the cosine table.
        tevra::logf(logger, kError, "Tensor not found: {}", ropeTensorName(prefix, rope.sin == nullptr));
        return false;
      }
      rope.dataType = rope.sin->dtype;
      if (!isSupportedActivationType(rope.dataType)) {
        tevra::logf(logger, kError, "position encoding tensor has unsupported type {}",
                    getDataTypeName(rope.dataType));
        return false;
      }
    }
  }
  return prepareAttentionMask();
}

// ---- queries -----------------------------------------------------------------------------------------------

void QnnNspImageModel::getTensorParam(LayerType layer, std::string& dataType, double& scale, int32_t& offset,
                                      uint64_t& elementSize) {
  // For another layer, or before the output is bound, the arguments stay as the caller passed
  // them.
  if (layer != LAYER_OUTPUT || !outputTensor) return;
  QnnUtils::describeTensor(*outputTensor, dataType, scale, offset, elementSize);
}

void QnnNspImageModel::getTensorDimensions(LayerType layer, std::vector<uint32_t>& dims) {
  if (layer != LAYER_OUTPUT || !outputTensor) return;
  // Appended in the order height, width, channel; the vector is not cleared first.
  dims.push_back(outputTensor->dims.height);
  dims.push_back(outputTensor->dims.width);
  dims.push_back(outputTensor->dims.channel);
}

void QnnNspImageModel::getInputTensorNames(std::set<std::string>& names) {
  // Lists what the caller supplies: rotary tables and masks with slots of their own do not appear.
  names.clear();
  for (const auto& [name, tensor] : namedInputTensors) names.insert(name);
}

void QnnNspImageModel::reset() {
  if (qnnApi) qnnApi->resetAppliedCachedAdapter();
}

// ---- inference ------------------------------------------------------------------------------------------------

bool QnnNspImageModel::quantizeInput(const float* values, const std::string& name, uint64_t start, uint64_t count) {
  // Writes `count` floats as fixed-point codes from element `start` on. Only the two unsigned
  // fixed-point types are taken here; float tensors are handled in setupInputTensors.
  const auto logger = env ? env->getLogger() : nullptr;
  const auto it = namedInputTensors.find(name);
  QnnUtils::Tensor* tensor = it == namedInputTensors.end() ? nullptr : it->second;
  if (!tensor || !tensor->tensor) {
    tevra::logf(logger, kError, "Input Tensor {} not found during execute", name);
    return false;
  }
  const Qnn_DataType_t type = tensor->dtype;
  if (type != QNN_DATATYPE_UFIXED_POINT_8 && type != QNN_DATATYPE_UFIXED_POINT_16) {
    tevra::logf(logger, kError, "Unsupported input tensor {} dtype {}", name, getDataTypeName(type));
    return false;
  }
  // `start` is tested first so that the subtraction cannot wrap, and no sum of two large values is
  // formed that could overflow. With 100 elements, start 90 leaves room for 10, so a count of 20
  // is refused.
  if (start > elementCount(tensor->tensor) || count > elementCount(tensor->tensor) - start) {
    tevra::logf(logger, kError, "Input Tensor {}: {} values from {} exceed its {} elements", name, count, start,
                elementCount(tensor->tensor));
    return false;
  }
  void* buffer = ioTensor ? ioTensor->getBuffer(tensor->tensor) : nullptr;
  if (!buffer) {
    tevra::logf(logger, kError, "Input Tensor {} not found during execute", name);
    return false;
  }
  const QnnUtils::QuantParam q = tensor->quantParams.empty() ? QnnUtils::QuantParam{} : tensor->quantParams.front();
  const double s = q.scale;
  const int32_t o = q.offset;
  // q = (x - min) * N / range, truncated and clamped to [0, N], in double precision.
  const auto convert = [&](auto* out, uint64_t mask, double n) {
    // `min` is the real value of code 0. For an 8-bit tensor with scale 0.25 and offset -128, min
    // is -32 and range is 0.25 * (255 - 128) + 32 = 63.75, so an input of 1.0 becomes 33 * 255 /
    // 63.75 = 132.
    const double min = -static_cast<double>(static_cast<uint64_t>(-static_cast<int64_t>(o)) & mask) * s;
    const double range = s * (n - static_cast<double>(static_cast<uint64_t>(-static_cast<int64_t>(o)))) - min;
    quantizeValues(values, out, count, min, n, range);
  };
  // The cast comes before the addition, so `start` counts elements, not bytes.
  if (type == QNN_DATATYPE_UFIXED_POINT_16)
    convert(static_cast<uint16_t*>(buffer) + start, 0xFFFFu, 65535.0);
  else
    convert(static_cast<uint8_t*>(buffer) + start, 0xFFu, 255.0);
  return true;
}

bool QnnNspImageModel::setupInputTensors(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs) {
  const auto start = Clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  // Every input is checked before any is written, so a refused one leaves the buffers alone.
  for (const auto& [name, bytes] : inputs) {
    const auto t = inputDataTypes.find(name);
    const Qnn_DataType_t type = t == inputDataTypes.end() ? static_cast<Qnn_DataType_t>(0) : t->second;
    const auto n = namedInputTensors.find(name);
    const QnnUtils::Tensor* tensor = n == namedInputTensors.end() ? nullptr : n->second;
    const bool accepted = tensor && tensor->tensor &&
                          (type == QNN_DATATYPE_FLOAT_32 || type == QNN_DATATYPE_FLOAT_16 ||
                           type == QNN_DATATYPE_UFIXED_POINT_8 || type == QNN_DATATYPE_UFIXED_POINT_16);
    if (!accepted) {
      tevra::logf(logger, kError, "Unsupported input tensor {} dtype {}", name, getDataTypeName(type));
      return false;
    }
    // Callers pass 32-bit floats whatever type the tensor has. A tensor of 1 x 3 x 224 x 224 has
    // 150528 elements and needs 602112 bytes, even if it stores one byte per element.
    const uint64_t expected = elementCount(tensor->tensor) * sizeof(float);
    if (bytes.size() != expected) {
      tevra::logf(logger, kError, "Input tensor {} given {} bytes, expected {}", name, bytes.size(), expected);
      return false;
    }
    if (!bufferOf(tensor)) {
      tevra::logf(logger, kError, "Input Tensor {} not found during execute", name);
      return false;
    }
  }
  // The first pass found each name and buffer, so at() does not throw here. An input missing from
  // the map is not touched and keeps the content of its buffer.
  for (const auto& [name, bytes] : inputs) {
    const QnnUtils::Tensor* tensor = namedInputTensors.at(name);
    const uint64_t count = elementCount(tensor->tensor);
    void* buffer = bufferOf(tensor);
    const float* values = reinterpret_cast<const float*>(bytes.data());
    switch (inputDataTypes.at(name)) {
      case QNN_DATATYPE_FLOAT_32:
        std::memcpy(buffer, bytes.data(), bytes.size());
        break;
      case QNN_DATATYPE_FLOAT_16:
        fp32ToFp16(static_cast<uint16_t*>(buffer), values, count);
        break;
      default:
        if (!quantizeInput(values, name, 0, count)) return false;
        break;
    }
  }
  tevra::logf(logger, kVerbose, "qnn-htp: setup-input-tensors complete : {} usec", microsSince(start));
  return true;
}

bool QnnNspImageModel::runImageInference(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                                         std::vector<uint8_t>& output) {
  // Control runs from the output check through input conversion, prepareAdaptorInputs, the graphs
  // in order and handleAdaptorOutputs to the copy of the output. A step that fails ends the run
  // with false.
  const auto start = Clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  if (!outputTensor || !outputTensor->tensor) {
    tevra::logf(logger, kError, "Tensor not found: {}", layerNames.at(LAYER_OUTPUT));
    return false;
  }
  if (!setupInputTensors(inputs)) return false;
  const InferenceInfo step{0, -1, 0, 0, 1, 1, true};
  bool skip = false;
  // With `skip` set the graphs do not run, yet handleAdaptorOutputs and the output copy still do.
  if (!prepareAdaptorInputs(step, skip)) {
    tevra::logf(logger, kError, "nsp-image-model: prepareAdaptorInputs failed");
    return false;
  }
  if (!skip) {
    // Each graph finds its variant by input size 0 and context size -1, and the first failing
    // graph ends the run.
    for (auto& graph : graphs)
      if (!graph.execute(0, -1, static_cast<int32_t>(iteration), m_params.enableGraphSwitching,
                         m_params.graphSwitchingLoraPolicy, m_params.weightSharedLora))
        return false;
  }
  if (!handleAdaptorOutputs(step)) {
    tevra::logf(logger, kError, "nsp-image-model: handleAdaptorOutputs failed");
    return false;
  }
  // Reached only when the steps above succeeded, so the run after a failed one uses the same
  // number again in its debug file names.
  ++iteration;

  // The result is raw bytes in the tensor's own type: 1000 elements of a 16-bit type give 2000
  // bytes. getTensorParam supplies the scale and offset to turn them into real values.
  const uint64_t bytes = elementCount(outputTensor->tensor) * QnnUtils::DataType(outputTensor->dtype).size();
  const auto* data = static_cast<const uint8_t*>(bufferOf(outputTensor));
  if (!data) {
    tevra::logf(logger, kError, "Tensor not found: {}", layerNames.at(LAYER_OUTPUT));
    return false;
  }
  // Inserted at the front, so bytes already in `output` move behind the new ones.
  output.insert(output.begin(), data, data + bytes);
  tevra::logf(logger, kVerbose, "qnn-htp: run-inference complete : {} usec : wait {} exec {}", microsSince(start), 0,
              0);
  return true;
}

// ---- engine state ------------------------------------------------------------------------------------------------

bool QnnNspImageModel::applyEngineState(const std::shared_ptr<EngineState>& state) {
  // Joins this model to an engine state. The event tells what to do: allocate tensors and publish
  // them in the state, register the tensors already there, or nothing. A state without a tensor
  // counts as a request to allocate.
  if (!state) return false;
  const auto logger = env ? env->getLogger() : nullptr;
  IOEVENT event = IO_ALLOCATE_REGISTER_EVENT;
  if (state->hasIOTensor()) {
    const auto theirs = state->getIOTensor();
    event = theirs ? theirs->getEvent() : IO_ALLOCATE_REGISTER_EVENT;
  }
  const auto name = ioEventNames.find(event);
  tevra::logf(logger, kVerbose, "qnn-htp: Event triggered {}", name == ioEventNames.end() ? "UNKNOWN" : name->second);
  if (event == IO_NO_EVENT) return true;
  if (!QnnNspBaseModel::applyEngineState(state)) return false;
  // Cleared for the time being, because initializeIOTensors and initializeTensorPointers return at
  // once while it is set. It is set again at the end, after success.
  sharedEngine = false;
  if (!initializeIOTensors()) {
    tevra::logf(logger, kError, "Error in re-initializing the Tensors");
    return false;
  }
  if (event == IO_ALLOCATE_REGISTER_EVENT) {
    if (!initializeTensorPointers()) {
      tevra::logf(logger, kError, "Error in initializing Tensor pointers");
      return false;
    }
    state->setIOTensor(ioTensor);
  } else if (event == IO_REGISTER_EVENT) {
    // The state's IOTensor has to be in place before binding, since bindTensor looks up buffers
    // through it.
    ioTensor = std::dynamic_pointer_cast<IOTensor>(state->getIOTensor());
    if (!initializeTensorPointers()) {
      tevra::logf(logger, kError, "Error in initializing Tensor pointers");
      return false;
    }
  }
  // Marks the event as handled once its work is done; IO_NO_EVENT is the value that makes the test
  // near the top return early.
  if (!state->setIOEvent(IO_NO_EVENT)) {
    tevra::logf(logger, kError, "Error: Failed to set IO Event for engine states");
    return false;
  }
  sharedEngine = true;
  return true;
}

}  // namespace dunmar
