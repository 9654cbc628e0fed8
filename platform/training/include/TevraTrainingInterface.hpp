// The training library's object, as the training engine calls it: libTevraTraining.so
// exports createTevraTrainingInterface / destroyTevraTrainingInterface, and the object's
// virtual operations sit at fixed slots (counted from 0). Slots 0 and 1 are the destructor
// pair, which the engine never calls: the object is released only through the library's
// destroy function. Shared by the library and the simulated training library
// (platform/training); on a device the real library serves instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/Tensor.hpp"

namespace dunmar {
class Context;
}  // namespace dunmar

class TevraTrainingInterface {
 public:
  /* 0, 1 */ virtual ~TevraTrainingInterface() = default;
  // The engine's context and configuration. May throw; the engine then destroys the object.
  /* 2 */ virtual void initialize(dunmar::Context& ctx, const nlohmann::json& config) = 0;
  // One training step over the whole map; the result goes back to the caller unchanged.
  /* 3 */ virtual std::vector<float> run_on_device_training(dunmar::TrainingData& data) = 0;
  // Inputs by tensor name, output bytes; 0 is failure.
  /* 4 */ virtual size_t process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                                 std::vector<uint8_t>& output) = 0;
  /* 5 */ virtual bool save_snapshot(const std::string& path) = 0;
  // The adapter's name, its binary sections and its metadata container path.
  /* 6 */ virtual bool saveLoraAdapter(const std::string& name, std::vector<std::string> binSections,
                                       std::string metadataDlc) = 0;
  /* 7 */ virtual bool load_snapshot(const std::string& path) = 0;
  /* 8 */ virtual bool save_training_parameters(std::string path) = 0;
  // Layer kind 0 the noise input, 30 the timestep input; outputs of other kinds stay as given.
  /* 9 */ virtual void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                                      uint64_t& byteWidth) = 0;
  /* 10 */ virtual void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) = 0;
  /* 11 */ virtual void getInputTensorNames(std::unordered_set<std::string>& names) = 0;
};

extern "C" {
using CreateTevraTrainingInterfaceFn_t = TevraTrainingInterface* (*)();
using DestroyTevraTrainingInterfaceFn_t = void (*)(TevraTrainingInterface*);
}
