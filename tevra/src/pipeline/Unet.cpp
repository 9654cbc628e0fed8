/*
 * Stages tensors for a diffusion model in the pipeline's data loader and runs training over them.
 * Each input call asks the encoder-decoder for the matching layer's shape and quantisation and
 * stores the tensor with them under a fixed name. Training then fills up the required tensors by
 * repetition, checks the counts against the configured batch size and iterations, and hands the
 * whole data set to the encoder-decoder. Inputs must therefore be staged before training starts,
 * and a data loader must be bound before either step.
 */
#include "pipeline/Unet.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "EncoderDecoder.hpp"
#include "config/EncoderDecoderValidation.hpp"
#include "pipeline/DataLoader.hpp"
#include "support/Exception.hpp"

namespace tevra::pipeline {

namespace {

using nlohmann::json;

[[noreturn]] void refuse(const std::string& message) { throw Exception(TEVRA_STATUS_ERROR_GENERAL, message); }

struct Input {
  int32_t name;
  const char* tensor;
  dunmar::LayerType layer;
};

// Entries stand in the order of the node's input names, because setEmbeddingInputData finds its
// row by subtracting the first name from the given one. Reordering them would file tensors under
// the wrong name and layer.
constexpr std::array<Input, 4> kInputs{{
    {TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT, "encoder_hidden_states", static_cast<dunmar::LayerType>(12)},
    {TEVRA_NODE_DIFFUSER_IMAGE_EMBEDDING_INPUT, "image_embeddings", static_cast<dunmar::LayerType>(0)},
    {TEVRA_NODE_DIFFUSER_NOISE_INPUT, "noise_input", static_cast<dunmar::LayerType>(0)},
    {TEVRA_NODE_DIFFUSER_TIMESTEP_INPUT, "timestep", static_cast<dunmar::LayerType>(30)},
}};

constexpr std::array<const char*, 2> kRequired{"encoder_hidden_states", "image_embeddings"};
constexpr std::array<const char*, 2> kOptional{"noise_input", "timestep"};

}  // namespace

Unet::Unet(const json& config, const Context& context) : Node(config) {
  // The node's settings are copied under the key the encoder-decoder expects, whatever key they
  // came with, and the type is set before validation so that the validator sees it.
  json object = {{"encoder-decoder", config.begin().value()}};
  json& value = object["encoder-decoder"];
  value["type"] = "unet";
  validateEncoderDecoderConfig(value);
  m_encoderDecoder = std::make_shared<EncoderDecoder>(object, context.stat, context.logger, context.env);
  const auto engine = value.find("engine");
  if (engine == value.end() || !engine->is_object()) return;
  if (const auto type = engine->find("type"); type != engine->end()) m_mode = type->get<std::string>();
  if (const auto training = engine->find("training-config"); training != engine->end()) {
    // An absent key yields a JSON null here, and converting that to a number throws, so a
    // training-config needs both counts.
    m_batchSize = training->value("batch-size", json()).get<uint64_t>();
    m_maxIterations = training->value("max-iterations", json()).get<uint64_t>();
  }
}

Unet::~Unet() { m_encoderDecoder.reset(); }

int32_t Unet::execute(const void*, const std::shared_ptr<ProfileStat>&, const json&) { return 0; }

int32_t Unet::setEmbeddingInputData(int32_t name, const void* data, uint64_t size,
                                    const std::shared_ptr<ProfileStat>&) {
  if (name < TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT || name > TEVRA_NODE_DIFFUSER_TIMESTEP_INPUT) {
    refuse("setEmbeddingInputData can only be set for TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT");
  }
  DataLoader* loader = boundDataLoader();
  // The name is checked first, so a wrong name is refused even when no loader is bound.
  if (loader == nullptr) return 0;
  const Input& input = kInputs[static_cast<size_t>(name - TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT)];
  // A failed query leaves its outputs as they are: no dimensions, or a type the loader refuses.
  std::vector<uint32_t> dims;
  m_encoderDecoder->getDimensions(input.layer, dims);
  std::string dataType;
  double scale = 1.0;
  int32_t offset = 0;
  uint64_t byteWidth = 0;
  m_encoderDecoder->getTensorQuantParam(input.layer, dataType, scale, offset, byteWidth);
  loader->addTensorData(input.tensor, data, size, dataType, offset, dims, scale);
  return 0;
}

// Expects the name to be present, since at() throws otherwise; both callers look it up beforehand.
void Unet::checkTrainingData(DataLoader& loader, const std::string& name) const {
  const auto& iterations = loader.getData().at(name);
  if (iterations.size() != m_maxIterations) {
    refuse("Training data '" + name + "' has an inconsistent number of iterations: expected: " +
           std::to_string(m_maxIterations) + " actual: " + std::to_string(iterations.size()));
  }
  for (size_t i = 0; i < iterations.size(); ++i) {
    if (iterations[i].size() != m_batchSize) {
      refuse("Training data '" + name + "' @ iteration=" + std::to_string(i) +
             " has an inconsistent batch size: expected: " + std::to_string(m_batchSize) +
             " actual: " + std::to_string(iterations[i].size()));
    }
  }
}

void Unet::prepareTrainingData(DataLoader& loader) const {
  DataLoader::Data& data = loader.getData();
  // Both names are looked up before anything is repeated, so a missing one leaves the data
  // untouched.
  for (const char* name : kRequired) {
    if (data.find(name) == data.end()) refuse(std::string("Missing required training data: ") + name);
  }
  for (const char* name : kRequired) {
    auto& iterations = data.at(name);
    const size_t held = iterations.size();
    if (held != 0) {
      for (auto& batch : iterations) {
        const size_t entries = batch.size();
        // An empty batch has nothing to repeat and would make the modulo below divide by zero; a
        // full or oversized one is left for the check to judge.
        if (entries == 0 || entries >= m_batchSize) continue;
        batch.reserve(m_batchSize);
        // Entries repeat in order: with 3 entries and a batch size of 8, positions 3 to 7 copy 0,
        // 1, 2, 0, 1.
        for (size_t j = entries; j < m_batchSize; ++j) batch.push_back(batch[j % entries]);
      }
      iterations.reserve(m_maxIterations);
      // Runs after the batches are filled, so the copied iterations are already complete.
      for (size_t k = held; k < m_maxIterations; ++k) iterations.push_back(iterations[k % held]);
    }
    checkTrainingData(loader, name);
  }
  // Optional tensors are never repeated, so they must arrive with exactly the configured counts.
  for (const char* name : kOptional) {
    if (data.find(name) != data.end()) checkTrainingData(loader, name);
  }
}

int32_t Unet::train() {
  DataLoader* loader = boundDataLoader();
  if (loader == nullptr) refuse("No DataLoader available for training");
  prepareTrainingData(*loader);
  m_encoderDecoder->encode(loader->getData());
  return 0;
}

int32_t Unet::saveLora(const std::string& adapterName, const std::string& role,
                       const std::shared_ptr<ProfileStat>& stat) {
  return m_encoderDecoder->saveLora(adapterName, role, stat);
}

}  // namespace tevra::pipeline
