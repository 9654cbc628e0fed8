// What the CPU model library stand-in and the CPU backend stand-in agree on: the node that
// carries the model, its scalar parameters (and their form in the call logs), and the size
// of the LoRA-alpha input.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "QnnTypes.h"

namespace tevra::sim::genai {

inline constexpr char kPackage[] = "tevra.sim.genai";
inline constexpr char kOpType[] = "GenAiTransformer";

// Scalar parameters of the node (the CPU model's six).
inline constexpr char kModelBinPath[] = "model_bin_path";
inline constexpr char kNumThread[] = "num_thread";
inline constexpr char kNumContext[] = "num_context";
inline constexpr char kNumLastLogits[] = "num_last_logits";
inline constexpr char kUseMmap[] = "use_mmap";
inline constexpr char kInputType[] = "input_type";

// "x6": the alpha values of an applied adapter (float32).
inline constexpr uint32_t kAlphaSlots = 32;

// A scalar parameter's value for the call logs (null for a type neither stand-in reads).
inline nlohmann::json scalarJson(const Qnn_Scalar_t& s) {
  switch (s.dataType) {
    case QNN_DATATYPE_STRING: return s.stringValue ? nlohmann::json(s.stringValue) : nlohmann::json(nullptr);
    case QNN_DATATYPE_BOOL_8: return nlohmann::json(s.bool8Value != 0);
    case QNN_DATATYPE_UINT_32: return nlohmann::json(s.uint32Value);
    case QNN_DATATYPE_INT_32: return nlohmann::json(s.int32Value);
    case QNN_DATATYPE_FLOAT_32: return nlohmann::json(s.floatValue);
    default: return nlohmann::json(nullptr);
  }
}

}  // namespace tevra::sim::genai
