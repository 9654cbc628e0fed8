/*
 * Classifies one graph of a QNN model by its tensor names and works out its input token count and
 * context length. The constructor copies the tensor descriptions into two maps keyed by name,
 * derives the type from them, then both sizes unless the graph is an image encoder. The size
 * methods try tensor shapes first and fall back to numbers in the graph name, so maps and name
 * must be filled before they run.
 */
#include "dunmar/models/GraphVariant.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"

namespace dunmar {

namespace {

bool endsWith(const std::string& s, const char* suffix, size_t n) {
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A cache tensor needs a known prefix, an _in or _out ending, and key or value somewhere in its
// name. With the prefix past_, past_key_0_in passes, while past_key_0 fails on the ending.
bool isKvName(const std::string& name, const std::unordered_set<std::string>& prefixes) {
  if (!QnnUtils::startsWithAnyPrefix(name, prefixes) || name.size() <= 2) return false;
  const bool suffix = endsWith(name, "_in", 3) || (name.size() > 3 && endsWith(name, "_out", 4));
  return suffix && (name.find("key") != std::string::npos || name.find("value") != std::string::npos);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

uint32_t divide(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }

// Callers read the number from capture group 2. The search is not anchored, so ar128 and AR_128
// both give 128 wherever they stand in the name.
const std::regex& arPattern() {
  static const std::regex re("(ar|AR)_?(\\d+)", std::regex::ECMAScript);
  return re;
}
const std::regex& clPattern() {
  static const std::regex re("(cl|CL)_?(\\d+)", std::regex::ECMAScript);
  return re;
}
const std::regex& numberPattern() {
  static const std::regex re("(\\d+)", std::regex::ECMAScript);
  return re;
}

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

}  // namespace

const char* graphTypeName(GraphType type) noexcept {
  switch (type) {
    case NONE: return "NONE";
    case DEFAULT: return "DEFAULT";
    case LUT: return "LUT";
    case DECODER: return "DECODER";
    case DECODER_PREFILL: return "DECODER_PREFILL";
    case LMHEAD: return "LMHEAD";
    case IMAGE_ENCODER: return "IMAGE_ENCODER";
    case KV_SHARE_NO_KV_OUTPUT: return "KV_SHARE_NO_KV_OUTPUT";
  }
  return "ERROR: GraphType not found";
}

// The base class is initialized first, so it reads environment before the env member moves from
// it. names is kept as a bare pointer and must stay valid while layerName is in use.
GraphVariant::GraphVariant(GraphInfo_t* info, const LayerNameMap* names, std::shared_ptr<Env> environment,
                           const std::unordered_set<std::string>& cacheGroupPrefixes,
                           const std::string& kvPrefix, uint32_t batch)
    : Traceable(environment ? environment->getTraceLogger() : nullptr),
      graphName(info && info->graphName ? info->graphName : ""),
      graphInfo(info),
      layerNames(names),
      env(std::move(environment)),
      batchSize(batch) {
  if (graphInfo) {
    for (uint32_t i = 0; i < graphInfo->numInputTensors; ++i) {
      QnnUtils::Tensor t(&graphInfo->inputTensors[i], batchSize);
      inputs.insert_or_assign(t.name, std::move(t));
    }
    for (uint32_t i = 0; i < graphInfo->numOutputTensors; ++i) {
      QnnUtils::Tensor t(&graphInfo->outputTensors[i], batchSize);
      outputs.insert_or_assign(t.name, std::move(t));
    }
  }
  type = determineGraphType(cacheGroupPrefixes);
  // determineGraphInputSize throws when nothing fits, so skipping this block lets an image encoder
  // be built without any token dimension to find.
  if (type != IMAGE_ENCODER) {
    contextSize = determineGraphContextSize(kvPrefix);
    inputSize = determineGraphInputSize(kvPrefix);
  }
  tevra::logf(loggerOf(env), kInfo, "graphName {} and its variant Type {}", graphName, graphTypeName(type));
}

const std::string& GraphVariant::layerName(LayerType layer) const noexcept {
  static const std::string empty;
  if (!layerNames) return empty;
  const auto it = layerNames->find(layer);
  return it == layerNames->end() ? empty : it->second;
}

GraphType GraphVariant::determineGraphType(const std::unordered_set<std::string>& prefixes) const {
  const std::string& idsName = layerName(LAYER_INPUT);
  const std::string& logitsName = layerName(LAYER_OUTPUT);
  const bool ids = !idsName.empty() && inputs.count(idsName) != 0;
  bool kvIn = false;
  for (const auto& [name, t] : inputs)
    if (isKvName(name, prefixes)) {
      kvIn = true;
      break;
    }
  // The output scan stops at the first image output; what it saw is recorded for ALL.
  bool kvOut = false;
  bool image = false;
  std::set<std::string> seen;
  for (const auto& [name, t] : outputs) {
    if (isKvName(name, prefixes)) {
      kvOut = true;
      seen.insert(name);
    }
    if (startsWith(name, "image_features") || startsWith(name, "vision_embedding") ||
        startsWith(name, "cross_attention_states")) {
      image = true;
      seen.insert(name);
      break;
    }
  }
  const bool logits = !logitsName.empty() && outputs.count(logitsName) != 0;
  if (logits) seen.insert(logitsName);
  if (outputs.count("last_hidden_states")) seen.insert("last_hidden_states");
  // True when the recognized names account for every output. Without ids and logits, two cache
  // outputs alone give 2 == 2 and DECODER_PREFILL; one more unrecognized output gives 2 against 3
  // and DECODER.
  const bool all = seen.size() == outputs.size();

  // The order of these tests matters, as the later ones rely on what the earlier ones ruled out.
  // The last line is reached either with both ids and cache outputs, or with no ids, cache tensors
  // or logits at all.
  if (!kvOut && ids) return logits ? (kvIn ? KV_SHARE_NO_KV_OUTPUT : image ? IMAGE_ENCODER : DEFAULT) : LUT;
  if (!ids && kvOut) return logits ? (image ? IMAGE_ENCODER : DEFAULT) : (all ? DECODER_PREFILL : DECODER);
  if (!kvOut && kvIn) return KV_SHARE_NO_KV_OUTPUT;
  if (!kvOut && !ids && !kvIn && logits) return LMHEAD;
  return image ? IMAGE_ENCODER : DEFAULT;
}

int32_t GraphVariant::determineGraphInputSize(const std::string& kvPrefix) const {
  tevra::profiling::TraceScope scope(this, "determineGraphInputSize");
  // With an anchor input, new_keys alone decides: if it is absent the result is -1 and no fallback
  // is tried.
  if (inputs.count("anchor")) {
    const auto* keys = getInput("new_keys");
    return keys ? static_cast<int32_t>(keys->dims.channel) : -1;
  }
  if (const auto* ids = getInput("input_ids")) {
    tevra::logf(loggerOf(env), kVerbose, "found input tensor {}", layerName(LAYER_INPUT));
    return static_cast<int32_t>(divide(ids->dims.getNumElements(), batchSize));
  }
  const QnnUtils::Tensor* embed = getInput("inputs_embeds");
  if (!embed) embed = getInput("_model_embed_tokens_Gather_Gather_output_0");
  if (!embed) embed = getInput("_embed_tokens_Gather_Gather_output_0");
  if (!embed && !layerName(LAYER_ATTENTION_MASK).empty()) embed = getInput(layerName(LAYER_ATTENTION_MASK));
  // Dividing by the largest dimension takes out the embedding or mask width: 1x1x128x2048 has
  // 262144 elements, and 262144 / 2048 leaves 128 tokens. The width must therefore be the largest
  // dimension.
  if (embed) return static_cast<int32_t>(divide(embed->dims.getNumElements(), embed->dims.getMaxDim()));
  for (const auto& [name, t] : outputs)
    if (startsWith(name, kvPrefix) && name.find("key") != std::string::npos)
      return static_cast<int32_t>(t.dims.channel);
  if (!layerName(LAYER_OUTPUT).empty())
    if (const auto* out = getOutput(layerName(LAYER_OUTPUT)))
      return static_cast<int32_t>(divide(out->dims.getNumElements(), out->dims.channel));
  tevra::logf(loggerOf(env), kVerbose,
              "Couldn't determine input token length from tensors. Attempting to parse input token length "
              "from graph name.");
  std::smatch m;
  if (std::regex_search(graphName, m, arPattern())) return std::stoi(m[2].str());
  throw std::runtime_error("Unexpected model. Couldn't determine required input tokens " + graphName);
}

int32_t GraphVariant::determineGraphContextSize(const std::string& kvPrefix) const {
  tevra::profiling::TraceScope scope(this, "determineGraphContextSize");
  if (const auto* score = getOutput("score")) return static_cast<int32_t>(score->dims.channel);
  if (!layerName(LAYER_ATTENTION_MASK).empty())
    if (const auto* mask = getInput(layerName(LAYER_ATTENTION_MASK)))
      return static_cast<int32_t>(mask->dims.channel);
  for (const auto& [name, t] : outputs) {
    if (!startsWith(name, kvPrefix) || name.find("key") == std::string::npos) continue;
    const size_t cut = name.rfind('_');
    // past_key_0_out is cut at its last underscore and paired with past_key_0_in. Past length plus
    // new tokens is the context, for example 3968 + 128 = 4096.
    const std::string partner = (cut == std::string::npos ? name : name.substr(0, cut)) + "_in";
    if (const auto* in = getInput(partner)) return static_cast<int32_t>(in->dims.channel + t.dims.channel);
  }
  tevra::logf(loggerOf(env), kVerbose,
              "Couldn't determine context length from tensors. Attempting to parse context length from graph "
              "name.");
  std::smatch m;
  if (std::regex_search(graphName, m, clPattern())) return std::stoi(m[2].str());
  int32_t largest = 0;
  for (auto it = std::sregex_iterator(graphName.begin(), graphName.end(), numberPattern());
       it != std::sregex_iterator(); ++it)
    largest = std::max(largest, std::stoi((*it)[1].str()));
  // The largest number in the name counts only from 502 up: model_128_4096 gives 4096, while
  // part_2_of_3 gives -1. Unlike a missing input size, this does not throw.
  return largest >= 502 ? largest : -1;
}

// Replaces quantParams only. Dimensions and the sizes derived from them stay as constructed, so
// the batch of 1 passed here does not reach them. A name new to the map would get a default entry.
bool GraphVariant::refreshQuantParams() {
  if (!graphInfo) return true;
  auto refresh = [](TensorMap& map, Qnn_Tensor_t* tensors, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      QnnUtils::Tensor fresh(&tensors[i], 1);
      map[fresh.name].quantParams = std::move(fresh.quantParams);
    }
  };
  refresh(inputs, graphInfo->inputTensors, graphInfo->numInputTensors);
  refresh(outputs, graphInfo->outputTensors, graphInfo->numOutputTensors);
  return true;
}

}  // namespace dunmar
