// The NPU model of a vision encoder: one or more QNN graphs that turn "pixel_values" (plus, for
// some encoders, rotary position tables, attention masks and tile embeddings) into
// "image_features". The engine builds it for "model-type" "image" and drives it through the
// base model's set-up steps; each image is then encoded by runImageInference.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "QnnTypes.h"
#include "dunmar/models/LayerType.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

namespace dunmar {

class QnnNspImageModel : public QnnNspBaseModel {
 public:
  // Layer kinds the image model names besides its input (0) and output (1).
  static constexpr LayerType kLayerPositionSin = static_cast<LayerType>(5);
  static constexpr LayerType kLayerPositionCos = static_cast<LayerType>(6);
  static constexpr LayerType kLayerFullMask = static_cast<LayerType>(13);
  static constexpr LayerType kLayerWindowMask = static_cast<LayerType>(14);
  static constexpr LayerType kLayerPretile = static_cast<LayerType>(27);
  static constexpr LayerType kLayerPosttile = static_cast<LayerType>(28);
  static constexpr LayerType kLayerGatedPos = static_cast<LayerType>(29);

  // The rotary tables of one positional-encoding prefix.
  struct RopeTensors {
    int32_t dim = 0;
    Qnn_DataType_t dataType = QNN_DATATYPE_UNDEFINED;
    QnnUtils::Tensor* sin = nullptr;  // not owned: points into a variant
    QnnUtils::Tensor* cos = nullptr;
  };

  // Window order of the merged patch grid and the cumulative window lengths (in positions).
  struct WindowIndex {
    std::vector<uint32_t> order;
    std::vector<uint32_t> cumulative;
  };

  // Throws std::runtime_error for an architecture other than "encoder", a model file that is
  // not a regular file, or a debug directory that cannot be made.
  QnnNspImageModel(std::shared_ptr<Env> env, const NspEngineParams& params);
  ~QnnNspImageModel() override;

  const char* getTraceName() const override { return "QnnNspImageModel"; }

  bool initializeModel() override;
  bool validateModel() override;
  bool initializeIOTensors() override;
  bool initializeTensorPointers() override;
  bool calculate_rope_embeddings() override;

  // Writes the caller's float32 values (each input's bytes: 4 x the tensor's element count)
  // into the input tensors, runs every graph once and puts the output tensor's bytes in front
  // of what `output` holds. A refused input runs nothing; a failed run leaves `output` alone.
  bool runImageInference(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                         std::vector<uint8_t>& output) override;

  bool applyEngineState(const std::shared_ptr<EngineState>& state) override;
  void reset() override;
  void setHigherVariant() override {}
  size_t getEmbeddingVectors() override { return 0; }

  // Layer 1 only: the output tensor's type name, first scale and offset, element size.
  void getTensorParam(LayerType layer, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& elementSize) override;
  // Layer 1 only: appends the output's height, width and channel.
  void getTensorDimensions(LayerType layer, std::vector<uint32_t>& dims) override;
  // Replaces the set's content with the names of the inputs bound by name.
  void getInputTensorNames(std::set<std::string>& names) override;

  // Float32 values into a fixed-point input (8 or 16 bits) from element `start` on.
  bool quantizeInput(const float* values, const std::string& name, uint64_t start, uint64_t count);

  // Window order and cumulative lengths for t frames of H x W patches under the encoder's
  // merge, patch and window sizes.
  static WindowIndex computeWindowIndex(uint32_t t, uint32_t height, uint32_t width, uint32_t mergeSize,
                                        uint32_t patchSize, uint32_t windowSize);
  // Writes the full and the window mask (N x N each) for `images` images of N positions.
  // False when a mask tensor does not hold exactly N x N elements of the type written.
  bool fillVisionAttentionMasks(uint32_t images, uint32_t positions, const std::vector<uint32_t>& cumulative);
  // Applies "mask-type"; false when the aspect-ratio mask tensor is not a square of 16-bit
  // elements.
  bool prepareAttentionMask();

  const LayerNameMap& getLayerNames() const noexcept { return layerNames; }
  const std::vector<std::string>& getModelFiles() const noexcept { return modelFiles; }
  uint32_t getIteration() const noexcept { return iteration; }

 protected:
  friend struct QnnNspModelTestAccess;
  bool setupInputTensors(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs);
  bool bindTensor(GraphVariant& variant, const std::string& name, QnnUtils::Tensor*& slot);
  // The sine / cosine input name of a positional-encoding prefix.
  std::string ropeTensorName(const std::string& prefix, bool sine) const;
  // The buffer of a bound tensor, or null.
  void* bufferOf(const QnnUtils::Tensor* tensor) const;

  std::string inputDataType = "QNN_DATATYPE_FLOAT_32";
  LayerNameMap layerNames;
  std::vector<std::string> modelFiles;
  std::vector<std::string> executeSelectGraphs;
  bool loadSelectGraphs = false;
  bool encoderArchitecture = false;
  std::string maskType;
  std::unordered_map<std::string, Qnn_DataType_t> inputDataTypes;
  Qnn_DataType_t outputDataType = QNN_DATATYPE_INT_32;
  uint32_t graphCount = 0;
  std::unordered_map<std::string, QnnUtils::Tensor*> namedInputTensors;
  QnnUtils::Tensor* outputTensor = nullptr;
  bool hasPositionalEncoding = false;
  QnnUtils::Tensor* fullAttentionMaskTensor = nullptr;
  QnnUtils::Tensor* windowAttentionMaskTensor = nullptr;
  bool hasVisionParam = false;
  uint32_t visionHeight = 0;
  uint32_t visionWidth = 0;
  std::unordered_map<std::string, RopeTensors> ropeTensors;
};

}  // namespace dunmar
