// The position-keyed decoder (kind 6): a graph with the decoder's tensors whose logits row r
// peaks at T[position_ids[r]], T being the graph's "position_table" weight. The tokens and
// the cache do not matter, so a window of rows at later positions predicts the tokens a
// greedy decoder would give one by one there.
#pragma once

#include <memory>

#include "SimModelSpec.hpp"
#include "SimModels.hpp"

namespace tevra::sim::model {

std::unique_ptr<Runner> makePositionKeyedRunner(const GraphDesc& graph, const Config& config);

}  // namespace tevra::sim::model
