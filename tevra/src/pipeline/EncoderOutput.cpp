/*
 * Collects an embedding's output type, scale, offset and element size into one OutputQuantization
 * value.
 */
#include "pipeline/EncoderOutput.hpp"

#include "Embedding.hpp"

namespace tevra::pipeline {

OutputQuantization outputQuantization(Embedding& embedding) {
  OutputQuantization q;
  embedding.getOutputQuantParam(q.dataType, q.scale, q.offset, q.bytesPerElement);
  return q;
}

}  // namespace tevra::pipeline
