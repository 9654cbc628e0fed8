// What the CPU model library stand-in and the CPU backend stand-in agree on: the node that
// carries the model, its scalar parameters, and the size of the LoRA-alpha input.
#pragma once

#include <cstdint>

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

}  // namespace tevra::sim::genai
