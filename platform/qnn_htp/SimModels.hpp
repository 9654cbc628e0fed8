// Execution of model graphs (a program made of one `model` instruction, SimModelSpec.hpp)
// on the CPU: decoder splits, the probe decoder, text and image encoders, the KV scorer.
// One runner per graph keeps its weights as floats and preallocated scratch buffers, so an
// execution allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimFormats.hpp"

namespace tevra::sim::model {

class Runner {
 public:
  // `graph` must stay alive (and checked by the parser) for the runner's life; its tensor
  // quantisation is read at every execution, so refreshed encodings take effect.
  // `weights` are the graph's weight bytes in graph order.
  static std::unique_ptr<Runner> create(const GraphDesc& graph,
                                        const std::vector<const uint8_t*>& weights,
                                        std::string* error);
  virtual ~Runner() = default;

  // Reads the weights (again, after a binary section replaced some of them).
  virtual void loadWeights(const std::vector<const uint8_t*>& weights) = 0;
  // Buffers in graph input and output order, sized as the graph says.
  virtual void run(const std::vector<uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) = 0;
};

}  // namespace tevra::sim::model
