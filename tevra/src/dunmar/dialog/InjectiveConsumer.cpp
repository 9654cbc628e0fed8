#include "dunmar/dialog/InjectiveConsumer.hpp"

#include <utility>

#include "support/Exception.hpp"

namespace dunmar {

namespace {

[[noreturn]] void refuse(const char* message) { throw tevra::Exception(TEVRA_STATUS_ERROR_GENERAL, message); }

// The first variant's tensors: the smallest (AR-n, CL-n) pair.
const ModelIOSpec::TensorMap* firstVariant(const ModelIOSpec& spec, bool inputs) {
  const auto& variants = spec.getVariants();
  if (variants.empty()) return nullptr;
  return inputs ? spec.getInputSpec(*variants.begin()) : spec.getOutputSpec(*variants.begin());
}

// The elements per entry of a carried tensor. The two shapes may differ in one dimension,
// the sequence one, before which both hold only 1s; with equal shapes the sequence dimension
// is the producer's first that is not 1. An entry is everything after it.
uint64_t checkShapes(const Tensor& output, const Tensor& input) {
  if (output.dims.size() != input.dims.size()) refuse("Mismatched wildcard tensor rank between consumer and producer.");
  const size_t rank = input.dims.size();
  size_t differing = 0, axis = rank;
  for (size_t i = 0; i < rank; ++i) {
    if (output.dims[i] == input.dims[i]) continue;
    ++differing;
    axis = i;
  }
  const char* dimension = "Mismatch in wildcard tensor dimension between consumer and producer.";
  if (differing > 1) refuse(dimension);
  if (differing == 0) {
    axis = 0;
    while (axis + 1 < rank && output.dims[axis] == 1) ++axis;
  }
  // A differing dimension after a longer one is not the sequence one: a copy would read past
  // (or short of) the producer's entries.
  for (size_t i = 0; i < axis; ++i)
    if (output.dims[i] != 1 || input.dims[i] != 1) refuse(dimension);
  uint64_t entry = 1;
  for (size_t i = axis + 1; i < rank; ++i) entry *= output.dims[i];
  return entry;
}

}  // namespace

InjectiveConsumer::InjectiveConsumer(std::shared_ptr<InputSequenceTracker> tracker,
                                     std::shared_ptr<TensorSequenceMap> sequences,
                                     std::shared_ptr<InjectiveProducer> producer)
    : m_tracker(std::move(tracker)), m_sequences(std::move(sequences)), m_producer(std::move(producer)) {}

bool InjectiveConsumer::setup(std::shared_ptr<Env>, ModelIOSpec* spec) {
  const ModelIOSpec* producerSpec = m_producer ? m_producer->spec() : nullptr;
  const ModelIOSpec::TensorMap* outputs = producerSpec ? firstVariant(*producerSpec, false) : nullptr;
  const ModelIOSpec::TensorMap* inputs = spec ? firstVariant(*spec, true) : nullptr;
  if (outputs == nullptr || inputs == nullptr) {
    refuse("Unsupported operation: wildcard connection between models without input/output descriptions.");
  }
  // The names this model would take, with their shapes here.
  TakenNames taking;
  for (const auto& [name, tensor] : *inputs) {
    if (outputs->count(name) != 0) taking.emplace(name, tensor ? tensor->dims : std::vector<uint32_t>());
  }
  // The model set up again after it rebuilt its description asks for what it holds already:
  // it keeps its names and what their sequences hold.
  const bool again = !m_taken.empty() && taking == m_taken;
  if (!again) {
    for (const auto& [name, tensor] : *inputs) {
      if (m_sequences->count(name) != 0) {
        refuse("Unsupported operation: Cannot broadcast wildcard tensors to multiple engines in the same generator.");
      }
    }
    for (const auto& [name, dims] : taking) m_sequences->emplace(name, TensorSequence());
    if (!taking.empty()) m_taken = std::move(taking);
  }
  for (auto& [name, sequence] : *m_sequences) {
    const auto out = outputs->find(name);
    const auto in = inputs->find(name);
    if (out == outputs->end() || in == inputs->end() || out->second == nullptr || in->second == nullptr) continue;
    sequence.setEntrySize(checkShapes(*out->second, *in->second));
  }
  return true;
}

bool InjectiveConsumer::prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& inputs) {
  const auto n = static_cast<uint32_t>(info.n_process);
  for (auto& [name, sequence] : *m_sequences) {
    const auto it = inputs.find(name);
    if (it == inputs.end() || it->second == nullptr) continue;
    sequence.copySegment(*it->second, n);
  }
  if (m_tracker) m_tracker->position = static_cast<uint32_t>(info.n_past) + n;
  return true;
}

void InjectiveConsumer::reset() {
  for (auto& [name, sequence] : *m_sequences) sequence.clear();
}

const std::string& InjectiveConsumer::getName() const {
  static const std::string name = "InjectiveConsumer";
  return name;
}

}  // namespace dunmar
