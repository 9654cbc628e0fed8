// The GPU model the kv_dump target loads cache files into (geometry in KvDumpModel.hpp), on
// the GPU backend stand-in and the dma-buf heap stand-in, with the device probe answering
// that the heap exists and a cache sync that succeeds.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "KvDumpModel.hpp"
#include "SimFixtures.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/models/QnnGpuModel.hpp"
#include "dunmar/qnn/DmaSystem.hpp"
#include "support/ResourceManager.hpp"

namespace tevra::fuzz::kvdump {

class GpuCache {
 public:
  GpuCache() {
    keepOneCallRecord(openStandIn("libQnnGpu.so"), "TvSimHtp");
    keepOneCallRecord(openStandIn("libdmabufheap.so"), "TvSimDmaHeap");
    // Installed before the model is made, so its initialisation already runs against these
    // answers; any path but /dev/dma_heap is reported absent.
    dunmar::detail::setDmaSystemForTest([](const char* path) { return std::string(path) == "/dev/dma_heap"; },
                                        [](int, uint64_t) { return 0; });
    const std::filesystem::path dir = runDirectory();
    // Hidden size is heads times head size, 2 x 16 = 32, which gives back 16 per head. The
    // vocabulary and context length must match those in the parameters below.
    const nlohmann::json decoder = {{"kind", "decoder"}, {"prefix", "gpu"}, {"layers", kGpuLayers},
                                    {"hidden", kGpuHeads * kGpuDim}, {"heads", kGpuHeads},
                                    {"kv_heads", kGpuHeads}, {"vocab", 32}, {"ar", {1}},
                                    {"cl", {kGpuPositions}}, {"seed", 7}, {"kv", {{"layout", "gpu"}}}};
    tevra::sim::fixtures::writeBytes(dir / "gpu.bin",
                                     tevra::sim::fixtures::makeContextBinary(nlohmann::json{{"models", {decoder}}}));
    dunmar::QnnGpuModel::Params p;
    p.modelDir = dir;
    p.modelList = {"gpu.bin"};
    p.contextSize = kGpuPositions;
    p.vocabSize = 32;
    m_model = std::make_unique<dunmar::QnnGpuModel>(m_env, p);
    check(m_model->initializeModel() && m_model->initializeIOTensors() && m_model->initializeTensorPointers(),
          "the fuzz GPU model did not initialise");
    // gpuFile() writes these same constants into its headers, so a full file of 16 positions has a
    // body of 4 x 2 x 16 x 16 x 2 = 4096 bytes.
    check(m_model->kvHeads() == kGpuHeads && m_model->headDim() == kGpuDim, "the fuzz GPU model has another geometry");
  }
  dunmar::QnnGpuModel& model() { return *m_model; }

 private:
  // Declared before the model, so it exists when the constructor body passes it on.
  std::shared_ptr<dunmar::Env> m_env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  std::unique_ptr<dunmar::QnnGpuModel> m_model;
};

}  // namespace tevra::fuzz::kvdump
