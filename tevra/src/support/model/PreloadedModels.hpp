// Model-package files preloaded into memory, the leading record of the dialog and embedding
// configurations. Empty for configurations made from text or a DLC; filled by the preloading
// entries and taken over by the first dialog or embedding made from the configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/model/ModelBuffer.hpp"

namespace tanzo::model {
class ModelDecoder;
}

namespace tanzo::sorvik {

struct PreloadedModels {
  int32_t tevra_dialog_ex_ver = 0;  // 2 when a preloading entry filled the record
  std::string tokenizer_cfg;
  std::string htp_backend_cfg;
  int32_t num_nsps = 0;
  std::vector<ModelBuffer> buffers;  // one per model index
  std::unique_ptr<tanzo::model::ModelDecoder> decoder;  // decodes `buffers`; goes before them
  std::string prefix_path;

  PreloadedModels();
  // Releases in reverse field order: prefix_path, decoder, buffers, then the texts.
  ~PreloadedModels();
  PreloadedModels(const PreloadedModels&) = delete;
  PreloadedModels& operator=(const PreloadedModels&) = delete;
};

}  // namespace tanzo::sorvik
