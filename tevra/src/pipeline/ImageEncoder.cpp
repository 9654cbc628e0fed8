/*
 * Gathers the raw bytes of the model's inputs over several setImageInputData calls and runs the
 * embedding once the last missing one arrives. The constructor asks the model for its input names,
 * and that set decides when an image is complete. The result goes to the pipeline's data loader if
 * there is one, otherwise to the accumulator over a primary connection. It also stays in m_output
 * until execute delivers it or the next encoding replaces it.
 */
#include "pipeline/ImageEncoder.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "Embedding.hpp"
#include "config/EmbeddingValidation.hpp"
#include "pipeline/DataLoader.hpp"
#include "support/Exception.hpp"

namespace tevra::pipeline {

namespace {

using nlohmann::json;

[[noreturn]] void refuse(const char* message) { throw Exception(TEVRA_STATUS_ERROR_GENERAL, message); }

// The model inputs the node understands, with the IO name each one takes.
const std::unordered_map<std::string, int32_t>& inputTable() {
  static const std::unordered_map<std::string, int32_t> kTable = {
      {"pixel_values", TEVRA_NODE_IMAGE_ENCODER_PIXEL_VALUES_INPUT},
      {"position_ids_sin", TEVRA_NODE_IMAGE_ENCODER_POSITION_IDS_SIN_INPUT},
      {"position_ids_cos", TEVRA_NODE_IMAGE_ENCODER_POSITION_IDS_COS_INPUT},
      {"full_attention_mask", TEVRA_NODE_IMAGE_ENCODER_FULL_ATTENTION_MASK_INPUT},
      {"window_attention_mask", TEVRA_NODE_IMAGE_ENCODER_WINDOW_ATTENTION_MASK_INPUT},
      {"pretile_embedding", TEVRA_NODE_IMAGE_ENCODER_PRETILE_EMBEDDING_INPUT},
      {"posttile_embedding", TEVRA_NODE_IMAGE_ENCODER_POSTTILE_EMBEDDING_INPUT},
      {"gated_pos_embedding", TEVRA_NODE_IMAGE_ENCODER_GATED_POS_EMBEDDING_INPUT},
  };
  return kTable;
}

}  // namespace

ImageEncoder::ImageEncoder(const json& config, const Context& context)
    : EncoderNode(config, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT,
                  "setEmbeddingOutputCallback can only be set for TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT") {
  // Takes the first value of `config`, which must therefore not be empty. It is a copy, so the
  // forced settings below do not reach the caller's object.
  json e = {{"embedding", config.begin().value()}};
  json& embedding = e["embedding"];
  embedding["type"] = "image-encoder";
  // Each level is checked before it is entered, because operator[] on a mutable json would create
  // a missing key and throws on a value of the wrong kind.
  if (embedding.contains("engine")) {
    json& engine = embedding["engine"];
    if (engine.is_object() && engine.contains("backend")) {
      json& backend = engine["backend"];
      if (backend.is_object() && backend.contains("QnnHtp") && backend["QnnHtp"].is_object()) {
        backend["QnnHtp"]["pooled-output"] = false;
        backend["QnnHtp"]["disable-kv-cache"] = true;
      }
    }
    if (engine.is_object() && engine.contains("type")) m_mode = engine.at("type").get<std::string>();
  }
  // Runs after the edits, so the validator sees the forced type and backend settings.
  config::validateEmbeddingConfig(embedding, false);
  m_embedding = std::make_shared<Embedding>(e, context.stat, context.logger, context.env);
  const json::json_pointer vision("/engine/model/vision-param");
  if (embedding.contains(vision)) {
    const json& param = embedding.at(vision);
    // A missing key yields a null json, whose conversion to int32_t throws, so a vision-param must
    // hold both numbers. Without a vision-param both stay 0 and route adds no segment record.
    m_visionHeight = param.value("height", json()).get<int32_t>();
    m_visionWidth = param.value("width", json()).get<int32_t>();
  }
  std::unordered_set<std::string> names;
  m_embedding->getInputNames(names);
  for (const std::string& name : names) {
    const auto it = inputTable().find(name);
    if (it == inputTable().end()) refuse("ImageEncoder meet unsupported input layer of model");
    // Maps the IO name the caller uses to the tensor name the model uses.
    m_inputs[it->second] = name;
  }
}

ImageEncoder::~ImageEncoder() = default;

int32_t ImageEncoder::setImageInputData(int32_t name, const void* data, uint64_t size,
                                        const std::shared_ptr<ProfileStat>&) {
  const auto input = m_inputs.find(name);
  if (input == m_inputs.end()) refuse("Unsupported IOName in setImageInputData");
  if (data == nullptr) refuse("setImageInputData get nullptr imageData");
  if (size == 0) refuse("setImageInputData get imageSize 0");
  const auto* bytes = static_cast<const uint8_t*>(data);
  // True if this call fills the last gap. With 3 inputs and 2 pending, a new one gives 2 + 1 = 3,
  // while resending a pending one gives 2 + 0 = 2 and only replaces its bytes.
  const bool completes = m_pending.size() + (m_pending.count(input->second) == 0 ? 1 : 0) == m_inputs.size();
  // A connected encoder needs somewhere to send its rows before it spends an encoding.
  Accumulator* accumulator = nullptr;
  // Done before the bytes are stored, so a refusal leaves the pending set unchanged. A data loader
  // takes precedence in route, so no accumulator is needed then.
  if (completes && boundDataLoader() == nullptr && hasPrimaryConnection()) {
    accumulator = &boundAccumulator("setImageInputData");
  }
  m_pending[input->second].assign(bytes, bytes + size);
  if (m_pending.size() < m_inputs.size()) return 0;
  const int32_t status = m_embedding->encodeImage(m_pending, m_output);
  // Cleared before the status check, so after a failed status every input must be set again.
  m_pending.clear();
  if (status != 0) throw Exception(status, "ImageEncoder::setImageInputData failed");
  m_embedding->getOutputDimensions(m_dimensions);
  route(accumulator);
  return 0;
}

void ImageEncoder::route(Accumulator* accumulator) {
  if (DataLoader* loader = boundDataLoader()) {
    const OutputQuantization q = outputQuantization();
    loader->addTensorData("image_embeddings", m_output.data(), m_output.size(), q.dataType, q.offset, m_dimensions,
                          q.scale);
    return;
  }
  if (accumulator == nullptr) return;
  const OutputQuantization q = outputQuantization();
  // Checked before the segment record, so a refused embedding leaves the accumulator as it was.
  if (m_dimensions.empty() || m_dimensions.back() == 0) refuse("setImageInputData get embedding size 0");
  // total() is read before append, so the record carries the total from before this image's rows.
  if (m_visionHeight != 0 && m_visionWidth != 0) {
    accumulator->addSegment(accumulator->total(), 1, m_visionHeight, m_visionWidth);
  }
  const uint64_t count = q.elements(m_output.size());
  // The last dimension is the row width: 8192 bytes at 4 bytes per element are 2048 elements, and
  // a width of 1024 gives 2 rows.
  const auto rows = static_cast<int32_t>(count / m_dimensions.back());
  accumulator->append(m_output.data(), q.dataType, q.offset, count, rows, q.scale);
}

bool ImageEncoder::registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) {
  return m_embedding->registerModelAdaptor(std::move(adaptor));
}

}  // namespace tevra::pipeline
