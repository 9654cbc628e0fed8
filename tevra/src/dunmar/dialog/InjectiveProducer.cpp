/*
 * Turns a model's outputs after a step into tensor segments that own their data and appends them
 * to the named sequences in the shared map, from which the consumer later copies its inputs.
 * Outputs whose name has no sequence there are ignored, so the consumer's setup, which adds the
 * names, has to come first. The tracker's position is read here and not advanced.
 */
#include "dunmar/dialog/InjectiveProducer.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace dunmar {

namespace {

// A copy of a model output that owns its data: the model reuses its buffers at the next
// step. A borrowed buffer is duplicated (zeros without one); an owned one by Tensor's copy.
Tensor ownedCopy(const Tensor& output) {
  if (!output.borrowed) return output;
  Tensor copy;
  copy.type = output.type;
  copy.scale = output.scale;
  copy.offset = output.offset;
  copy.count = output.count;
  copy.dims = output.dims;
  copy.values = output.values;
  const size_t element = Tensor::elementSize(output.type);
  if (element != 0 && output.count != 0) {
    // Dividing the limit instead of multiplying the count keeps the test itself from overflowing.
    // A size too large for ptrdiff_t is reported like a failed allocation.
    if (output.count > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) / element) {
      throw std::bad_alloc();
    }
    const size_t bytes = static_cast<size_t>(output.count) * element;
    void* data = output.data != nullptr ? std::malloc(bytes) : std::calloc(bytes, 1);
    if (data == nullptr) throw std::bad_alloc();
    if (output.data != nullptr) std::memcpy(data, output.data, bytes);
    copy.data = data;
  }
  copy.borrowed = false;
  return copy;
}

}  // namespace

InjectiveProducer::InjectiveProducer(std::shared_ptr<InputSequenceTracker> tracker,
                                     std::shared_ptr<TensorSequenceMap> sequences)
    : m_tracker(std::move(tracker)), m_sequences(std::move(sequences)) {}

bool InjectiveProducer::setup(std::shared_ptr<Env>, ModelIOSpec* spec) {
  // The description is kept by pointer, not copied, so it must outlive its use here.
  m_spec = spec;
  return true;
}

void InjectiveProducer::handleOutputs(const InferenceInfo&, const ModelIOSpec::TensorMap& outputs) {
  const uint32_t t = m_tracker ? m_tracker->position : 0;
  for (auto& [name, sequence] : *m_sequences) {
    const auto it = outputs.find(name);
    if (it == outputs.end() || it->second == nullptr) continue;
    const Tensor& output = *it->second;
    // At position 8 an output of 16 entries becomes the segment [8, 24).
    TensorSegment segment{ownedCopy(output), t, t + sequence.entriesOf(output)};
    sequence.append(std::move(segment));
  }
}

void InjectiveProducer::reset() {
  for (auto& [name, sequence] : *m_sequences) sequence.clear();
}

const std::string& InjectiveProducer::getName() const {
  static const std::string name = "InjectiveProducer";
  return name;
}

}  // namespace dunmar
