// A model's input/output description for model I/O adaptors: per variant (AR-n, CL-n), the
// tensors by name, each record pointing straight into the model's IO buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace dunmar {

class GraphVariant;
class IOBuffer;

class ModelIOSpec {
 public:
  using Key = std::pair<int32_t, int32_t>;  // (AR-n, CL-n)
  using TensorMap = std::map<std::string, Tensor*>;

  virtual ~ModelIOSpec() = default;
  virtual const std::set<Key>& getVariants() const = 0;
  // Exact key only; null for an unknown variant.
  virtual const TensorMap* getInputSpec(const Key& key) const = 0;
  virtual const TensorMap* getOutputSpec(const Key& key) const = 0;
};

class NspModelIOSpec : public ModelIOSpec {
 public:
  NspModelIOSpec() = default;
  NspModelIOSpec(const NspModelIOSpec&) = delete;
  NspModelIOSpec& operator=(const NspModelIOSpec&) = delete;
  ~NspModelIOSpec() override = default;

  const std::set<Key>& getVariants() const override { return variantKeys; }
  const TensorMap* getInputSpec(const Key& key) const override { return find(inputSpecs, key); }
  const TensorMap* getOutputSpec(const Key& key) const override { return find(outputSpecs, key); }

  // Adds the variant's inputs and outputs under its key; a name already held for that key
  // keeps its first record. Records of buffers `io` has (null without one) are borrowed.
  // Throws std::runtime_error for a tensor with more than one quantisation parameter.
  void addVariant(const GraphVariant& variant, IOBuffer* io);

 private:
  using SpecMap = std::map<Key, std::unique_ptr<TensorMap>>;
  static const TensorMap* find(const SpecMap& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.get();
  }

  std::set<Key> variantKeys;
  SpecMap inputSpecs;
  SpecMap outputSpecs;
  std::vector<std::unique_ptr<Tensor>> tensors;
};

}  // namespace dunmar
