// The consumer end of a wildcard connection: at registration it takes every input of its
// model's first variant that the producer's model has as an output (checking that the two
// shapes differ in the sequence dimension at most); before every inference step it fills
// those inputs from their sequences and moves the pipeline's tracker to the step's end.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/dialog/InjectiveProducer.hpp"

namespace dunmar {

class InjectiveConsumer : public ModelIOAdaptor {
 public:
  InjectiveConsumer(std::shared_ptr<InputSequenceTracker> tracker, std::shared_ptr<TensorSequenceMap> sequences,
                    std::shared_ptr<InjectiveProducer> producer);

  // Each carried name's sequence gets its entry size: the elements after the sequence
  // dimension (the one dimension the shapes may differ in, with only 1s before it; with equal
  // shapes the producer's first that is not 1). Throws tevra::Exception -1: a name the
  // connection carries already (taken by another engine), shapes of different rank, shapes
  // differing in more than one dimension or in one that is not the sequence dimension, or a
  // producer without a model description. A second setup by the model that took the names
  // (same names, same shapes: its description rebuilt after a buffer take-over) is accepted
  // and keeps the sequences.
  bool setup(std::shared_ptr<Env> env, ModelIOSpec* spec) override;
  // Delivers n_process entries into each carried input (TensorSequence::copySegment and its
  // refusals) and sets the tracker to n_past + n_process; never asks to skip the step.
  bool prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& inputs) override;
  // Empties every sequence of the connection.
  void reset() override;
  const std::string& getName() const override;

 private:
  std::shared_ptr<InputSequenceTracker> m_tracker;
  std::shared_ptr<TensorSequenceMap> m_sequences;
  std::shared_ptr<InjectiveProducer> m_producer;
  // The names the consumer's model took, with their input shapes there.
  using TakenNames = std::map<std::string, std::vector<uint32_t>>;
  TakenNames m_taken;
};

}  // namespace dunmar
