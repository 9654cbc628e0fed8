// The preloading entries' common road: load and decode every package file, read the NPU
// count and the metadata texts, then create and register the configuration (Dialog::Config
// or Embedding::Config) from the package's own configuration text, handing it the buffers
// and the decoder. On every failure `*config` is untouched and everything loaded released.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TevraCommon.h"
#include "support/Exception.hpp"
#include "support/model/MetaRecord.hpp"
#include "support/model/ModelBuffer.hpp"
#include "support/model/ModelDecoder.hpp"
#include "tanzo_ex/PackageFiles.hpp"

namespace tanzo::sorvik {

// A package set's loaded files and their decoder; releases both (decoder first) unless they
// were handed on.
struct LoadedPackage {
  std::unique_ptr<tanzo::model::ModelDecoder> decoder;
  std::vector<ModelBuffer> buffers;
  ~LoadedPackage() {
    decoder.reset();
    releaseModelBuffers(buffers);
  }
};

inline constexpr size_t kMaxPackageFiles = 32767;

template <class Config, class Params, class Handle>
Tevra_Status_t createFromPackage(const Params& params, Handle* config, const char* entryFile) {
  const std::vector<std::string>& paths = params.model_paths;
  if (paths.empty() || paths.size() > kMaxPackageFiles) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  LoadedPackage package;
  try {
    package.decoder = std::make_unique<tanzo::model::ModelDecoder>(static_cast<int16_t>(paths.size()));
    package.buffers.reserve(paths.size());
  } catch (const std::bad_alloc&) {
    return TEVRA_STATUS_ERROR_GENERAL;
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    ModelBuffer buffer;
    if (!loadPackageFile(paths[i], i, params.use_mmap, entryFile, buffer)) return TEVRA_STATUS_ERROR_GENERAL;
    package.buffers.push_back(buffer);
    // A file that does not decode ends the entry: its payload would be empty.
    if (package.decoder->decode(buffer.data, buffer.size, static_cast<int32_t>(i)) != 0) {
      return TEVRA_STATUS_ERROR_GENERAL;
    }
  }

  uint8_t* payload = nullptr;
  uint64_t payloadSize = 0;
  int32_t numNsps = -1;
  if (package.decoder->get_model_data(payload, payloadSize, 0) == 0 && payload != nullptr && payloadSize != 0) {
    numNsps = scanNumNsps(payload, payloadSize);
  }

  const tanzo::model::MetaManager* meta = package.decoder->get_meta_manager();
  if (meta == nullptr) return TEVRA_STATUS_ERROR_GENERAL;
  std::string backendText = tanzo::model::readTevraKey(*meta, "htp_backend_cfg");
  std::string configText = tanzo::model::readTevraKey(*meta, "htp_cfg");
  std::string tokenizerText = tanzo::model::readTevraKey(*meta, "tokenizer_cfg");
  if (configText.empty() || config == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;

  Tevra_Status_t status = TEVRA_STATUS_ERROR_GENERAL;
  try {
    auto made = std::make_shared<Config>(configText.c_str());
    PreloadedModels& preloaded = made->getPreloadedModels();
    preloaded.tevra_dialog_ex_ver = 2;
    preloaded.tokenizer_cfg = std::move(tokenizerText);
    preloaded.htp_backend_cfg = std::move(backendText);
    preloaded.num_nsps = numNsps;
    releaseModelBuffers(preloaded.buffers);
    preloaded.decoder.reset();
    preloaded.prefix_path = params.prefix_path;
    preloaded.decoder = std::move(package.decoder);
    preloaded.buffers = std::move(package.buffers);
    package.buffers.clear();
    *config = reinterpret_cast<Handle>(Config::add(std::move(made)));
    return TEVRA_STATUS_SUCCESS;
  } catch (const nlohmann::json::parse_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = TEVRA_STATUS_ERROR_JSON_FORMAT;
  } catch (const tevra::Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = e.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = TEVRA_STATUS_ERROR_GENERAL;
  }
  std::fflush(stderr);
  return status;
}

}  // namespace tanzo::sorvik
