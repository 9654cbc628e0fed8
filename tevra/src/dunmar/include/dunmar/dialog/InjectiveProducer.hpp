// The producer end of a wildcard connection: after every inference step of its engine, the
// step's outputs whose names the connection carries are appended to their sequences, at the
// position the pipeline's input-sequence tracker has reached.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "dunmar/dialog/InputSequenceTracker.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/dialog/TensorSequence.hpp"

namespace dunmar {

// The tensors one wildcard connection carries, by name; shared by its two adaptors. Only the
// consumer's set-up adds names.
using TensorSequenceMap = std::unordered_map<std::string, TensorSequence>;

class InjectiveProducer : public ModelIOAdaptor {
 public:
  InjectiveProducer(std::shared_ptr<InputSequenceTracker> tracker, std::shared_ptr<TensorSequenceMap> sequences);

  // Remembers the model's description (not owned; the model keeps it while the adaptor is
  // registered).
  bool setup(std::shared_ptr<Env> env, ModelIOSpec* spec) override;
  // Each carried output becomes a segment [t, t + its entry count) owning a copy of the
  // output's data, t the tracker's position; an overlapping segment throws (Exception -1)
  // and ends the call.
  void handleOutputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& outputs) override;
  // Empties every sequence of the connection.
  void reset() override;
  const std::string& getName() const override;

  // The description given to `setup`; null before it.
  const ModelIOSpec* spec() const noexcept { return m_spec; }

 private:
  std::shared_ptr<InputSequenceTracker> m_tracker;
  std::shared_ptr<TensorSequenceMap> m_sequences;
  ModelIOSpec* m_spec = nullptr;
};

}  // namespace dunmar
