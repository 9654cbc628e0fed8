// Decoder of the maker's model-package files: finds the context-binary payload and the
// metadata records of each loaded package file.
#pragma once

namespace tanzo::model {

class ModelDecoder {
 public:
  ModelDecoder() = default;
  virtual ~ModelDecoder() = default;
  ModelDecoder(const ModelDecoder&) = delete;
  ModelDecoder& operator=(const ModelDecoder&) = delete;
};

}  // namespace tanzo::model
