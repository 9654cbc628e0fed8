// The training step: the batch completed with labels, attention masks and base-path tensors,
// then handed to the "primary" engine.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "dunmar/common/OwnedTensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"

namespace dunmar {

namespace {

constexpr int64_t kIgnoredLabel = -100;

// An owned tensor of `count` elements of `type` with `dims` (scale 1.0, offset 0).
Tensor ownedTensor(int32_t type, uint64_t count, const std::vector<uint32_t>& dims) {
  Tensor t = detail::makeOwnedTensor(type, count);
  t.dims = dims;
  return t;
}

// `count` copies of `value` from `out`: one written, then block copies of what is there (a
// plain loop of 8-byte stores would cost several times the copy).
void fillWords(int64_t* out, uint64_t count, int64_t value) noexcept {
  if (count == 0) return;
  out[0] = value;
  for (uint64_t done = 1; done < count;) {
    const uint64_t n = std::min(done, count - done);
    std::memcpy(out + done, out, n * sizeof(int64_t));
    done += n;
  }
}

// Whether the target of an input is padded into labels (it is shorter than the input).
bool padded(const Tensor& input, const Tensor& target) noexcept { return target.count < input.count; }

// Labels: -100 where the target does not reach, the target's values (int32 or int64) at the end.
Tensor labels(const Tensor& input, const Tensor& target) {
  Tensor t = ownedTensor(Tensor::INT_64, input.count, input.dims);
  auto* out = static_cast<int64_t*>(t.data);
  const uint64_t lead = input.count - target.count;
  fillWords(out, lead, kIgnoredLabel);
  if (target.type == Tensor::INT_64) {
    if (target.count != 0) std::memcpy(out + lead, target.data, target.count * sizeof(int64_t));
  } else {
    const auto* in = static_cast<const int32_t*>(target.data);
    for (uint64_t k = 0; k < target.count; ++k) out[lead + k] = in[k];
  }
  return t;
}

Tensor ones(const Tensor& input) {
  Tensor t = ownedTensor(Tensor::INT_64, input.count, input.dims);
  fillWords(static_cast<int64_t*>(t.data), input.count, 1);
  return t;
}

Tensor basePath(const std::string& path) {
  Tensor t = ownedTensor(Tensor::UFIXED_8, path.size(), {static_cast<uint32_t>(path.size())});
  if (!path.empty()) std::memcpy(t.data, path.data(), path.size());
  return t;
}

std::vector<std::vector<Tensor>>& batchesOf(TrainingData& data, const char* key, const char* missing) {
  const auto it = data.find(key);
  if (it == data.end()) throw std::runtime_error(std::string("Dialog::train: ") + missing);
  return it->second;
}

}  // namespace

std::vector<float> Dialog::train(TrainingData& data) {
  const auto engine = m_engines.find("primary");
  if (engine == m_engines.end() || !engine->second) throw std::runtime_error("Dialog::train: no primary engine");
  std::vector<std::vector<Tensor>>& inputs = batchesOf(data, "input_ids", "no input_ids batch");
  if (inputs.empty()) throw std::runtime_error("Dialog::train: no input_ids batch");
  std::vector<std::vector<Tensor>>& targets = batchesOf(data, "targets", "no targets");
  const size_t batches = inputs.size();
  const size_t perBatch = inputs[0].size();
  if (targets.size() < batches) throw std::runtime_error("Dialog::train: fewer targets batches than input_ids batches");
  for (size_t b = 0; b < batches; ++b) {
    if (inputs[b].size() < perBatch)
      throw std::runtime_error("Dialog::train: an input_ids batch holds fewer tensors than the first");
    if (targets[b].size() < perBatch)
      throw std::runtime_error("Dialog::train: fewer targets than input_ids in a batch");
    for (size_t i = 0; i < perBatch; ++i) {
      const Tensor& target = targets[b][i];
      if (padded(inputs[b][i], target) && target.type != Tensor::INT_64 && target.type != Tensor::INT_32) {
        throw std::runtime_error("Dialog::train: targets of element type " + std::to_string(target.type) +
                                 " are not supported");
      }
    }
  }

  // Built aside first, so that a failed allocation leaves the map as it was.
  const Tensor path = basePath(m_trainingBasePath);
  std::vector<std::vector<Tensor>> masks(batches), paths(batches);
  std::vector<std::vector<Tensor>> newTargets(batches);
  for (size_t b = 0; b < batches; ++b) {
    masks[b].reserve(perBatch);
    paths[b].reserve(perBatch);
    newTargets[b].resize(perBatch);
    for (size_t i = 0; i < perBatch; ++i) {
      const Tensor& input = inputs[b][i];
      if (padded(input, targets[b][i])) newTargets[b][i] = labels(input, targets[b][i]);
      masks[b].push_back(ones(input));
      paths[b].push_back(path);
    }
  }
  for (size_t b = 0; b < batches; ++b) {
    for (size_t i = 0; i < perBatch; ++i) {
      if (padded(inputs[b][i], targets[b][i])) targets[b][i] = std::move(newTargets[b][i]);
    }
  }
  data["attention_mask"] = std::move(masks);
  data["base_path_tnsr"] = std::move(paths);
  return engine->second->run_on_device_training(data);
}

}  // namespace dunmar
