// A model input/output description for adaptor tests: variants with named tensors over
// zeroed buffers the double owns, in place of a loaded NPU model's.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/models/ModelIOSpec.hpp"

namespace tevra::test {

class ModelIOSpecDouble : public dunmar::ModelIOSpec {
 public:
  // A borrowed tensor over a zeroed buffer of the dims' element count, under `name` in the
  // variant's inputs or outputs (the variant is added when new).
  dunmar::Tensor& input(const Key& variant, const std::string& name, int32_t type, std::vector<uint32_t> dims,
                        double scale = 1.0, int32_t offset = 0) {
    return add(m_inputs, variant, name, type, std::move(dims), scale, offset);
  }
  dunmar::Tensor& output(const Key& variant, const std::string& name, int32_t type, std::vector<uint32_t> dims,
                         double scale = 1.0, int32_t offset = 0) {
    return add(m_outputs, variant, name, type, std::move(dims), scale, offset);
  }

  const std::set<Key>& getVariants() const override { return m_variants; }
  const TensorMap* getInputSpec(const Key& key) const override { return find(m_inputs, key); }
  const TensorMap* getOutputSpec(const Key& key) const override { return find(m_outputs, key); }
  TensorMap& inputs(const Key& key) { return m_inputs[key]; }
  TensorMap& outputs(const Key& key) { return m_outputs[key]; }

 private:
  dunmar::Tensor& add(std::map<Key, TensorMap>& maps, const Key& variant, const std::string& name, int32_t type,
                      std::vector<uint32_t> dims, double scale, int32_t offset) {
    m_variants.insert(variant);
    m_inputs[variant];
    m_outputs[variant];
    uint64_t count = 1;
    for (uint32_t d : dims) count *= d;
    auto& buffer = m_buffers.emplace_back(count * dunmar::Tensor::elementSize(type) + 1, 0);
    dunmar::Tensor& t = m_tensors.emplace_back();
    t.type = type;
    t.dims = std::move(dims);
    t.count = count;
    t.scale = scale;
    t.offset = offset;
    t.data = buffer.data();
    maps[variant][name] = &t;
    return t;
  }
  static const TensorMap* find(const std::map<Key, TensorMap>& maps, const Key& key) {
    const auto it = maps.find(key);
    return it == maps.end() ? nullptr : &it->second;
  }

  std::set<Key> m_variants;
  std::map<Key, TensorMap> m_inputs, m_outputs;
  std::deque<dunmar::Tensor> m_tensors;
  std::deque<std::vector<uint8_t>> m_buffers;
};

}  // namespace tevra::test
