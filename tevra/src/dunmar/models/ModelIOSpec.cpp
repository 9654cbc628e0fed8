/*
 * Collects the tensors of graph variants into lookup tables keyed by input size and context size,
 * with inputs and outputs kept apart. Records carry shape, type code, scale and offset, plus a
 * buffer address when an IOBuffer is given.
 */
#include "dunmar/models/ModelIOSpec.hpp"

#include <stdexcept>

#include "dunmar/common/IOBuffer.hpp"
#include "dunmar/models/GraphVariant.hpp"

namespace dunmar {

namespace {

int32_t typeCode(Qnn_DataType_t type) {
  switch (type) {
    case QNN_DATATYPE_UFIXED_POINT_8: return Tensor::UFIXED_8;
    case QNN_DATATYPE_UFIXED_POINT_16: return Tensor::UFIXED_16;
    case QNN_DATATYPE_INT_32: return Tensor::INT_32;
    case QNN_DATATYPE_FLOAT_16: return Tensor::FLOAT_16;
    case QNN_DATATYPE_FLOAT_32: return Tensor::FLOAT_32;
    default: return Tensor::NO_TYPE;
  }
}

}  // namespace

void NspModelIOSpec::addVariant(const GraphVariant& variant, IOBuffer* io) {
  const Key key{variant.inputSize, variant.contextSize};
  variantKeys.insert(key);
  auto fill = [&](SpecMap& specs, const GraphVariant::TensorMap& source) {
    auto& slot = specs[key];
    if (!slot) slot = std::make_unique<TensorMap>();
    for (const auto& [name, t] : source) {
      // Among variants with the same key, the first record for a name stays.
      if (slot->count(name)) continue;
      auto record = std::make_unique<Tensor>();
      record->data = io && t.tensor ? io->getBuffer(t.tensor) : nullptr;
      record->count = t.dims.getNumElements();
      record->type = typeCode(t.dtype);
      if (t.quantParams.size() > 1)
        throw std::runtime_error("only QNN_QUANTIZATION_ENCODING_SCALE_OFFSET is supported!");
      if (!t.quantParams.empty()) {
        record->scale = t.quantParams[0].scale;
        record->offset = t.quantParams[0].offset;
      }
      record->dims = t.dims.toVector();
      record->borrowed = true;
      // The slot holds a bare pointer while tensors owns the record, so records must stay there as
      // long as the maps are used.
      slot->emplace(name, record.get());
      tensors.push_back(std::move(record));
    }
  };
  fill(inputSpecs, variant.inputs);
  fill(outputSpecs, variant.outputs);
}

}  // namespace dunmar
