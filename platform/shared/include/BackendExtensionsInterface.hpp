// The backend-extension object, as the library calls it: an optional library exports
// createBackendInterface / destroyBackendInterface, and the object's virtual operations sit
// at fixed slots (counted from 0; slots 0 and 1 are the destructor pair). Slots marked
// reserved are never called by the library. Shared by the library and the simulated
// extensions library (platform/netrun_ext); on a device the real library serves instead.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QnnInterface.h"

namespace qnn::tools::netrun {

// Performance-profile code handed to the extension (codes 0, 1, 3, 4, 5, 16-19 are used).
enum PerfProfile : uint32_t {};

// One entry of the compose-graphs hook: a graph name and its null-terminated config list.
struct GraphConfigInfo {
  const char* graphName;
  const QnnGraph_Config_t** graphConfigs;
};

// Extra context configurations per binary of a list creation; the n-th entry in key order
// belongs to the n-th binary.
using BinaryContextConfigs = std::map<std::string, std::pair<QnnContext_Config_t**, uint32_t>>;

// Every operation returns true on success. Arrays a hook fills stay owned by the extension
// until the object is destroyed.
class BackendExtensionsInterface {
 public:
  /* 0, 1 */ virtual ~BackendExtensionsInterface() = default;
  /* 2 */ virtual bool setupLogging(QnnLog_Callback_t callback, QnnLog_Level_t level) = 0;
  /* 3 */ virtual bool initialize(void* backendLibraryHandle) = 0;
  /* 4 */ virtual bool reserved4() { return true; }
  /* 5 */ virtual bool setPerfProfile(PerfProfile profile) = 0;
  /* 6 */ virtual bool reserved6() { return true; }
  /* 7 */ virtual bool loadConfig(const std::string& configFilePath) = 0;
  /* 8 */ virtual bool reserved8() { return true; }
  /* 9 */ virtual bool beforeBackendInitialize(QnnBackend_Config_t*** configs, uint32_t* count) = 0;
  /* 10 */ virtual bool afterBackendInitialize() = 0;
  /* 11 */ virtual bool beforeContextCreate(QnnContext_Config_t*** configs, uint32_t* count) = 0;
  /* 12 */ virtual bool afterContextCreate() = 0;
  /* 13 */ virtual bool beforeComposeGraphs(GraphConfigInfo** infos, uint32_t* count) = 0;
  /* 14 */ virtual bool afterComposeGraphs() = 0;
  /* 15 */ virtual bool reserved15() { return true; }
  /* 16 */ virtual bool beforeGraphFinalize() = 0;
  /* 17 */ virtual bool afterGraphFinalize() = 0;
  /* 18 */ virtual bool reserved18() { return true; }
  /* 19 */ virtual bool reserved19() { return true; }
  /* 20 */ virtual bool beforeExecute(const char* graphName, QnnGraph_Config_t*** configs,
                                      uint32_t* count) = 0;
  /* 21 */ virtual bool afterExecute() = 0;
  /* 22 */ virtual bool beforeContextFree(std::vector<Qnn_ContextHandle_t>* contexts) = 0;
  /* 23 */ virtual bool afterContextFree() = 0;
  /* 24 */ virtual bool beforeBackendTerminate() = 0;
  /* 25 */ virtual bool afterBackendTerminate() = 0;
  /* 26 */ virtual bool beforeCreateFromBinary(QnnContext_Config_t*** configs, uint32_t* count) = 0;
  /* 27 */ virtual bool afterCreateFromBinary() = 0;
  /* 28 */ virtual bool reserved28() { return true; }
  /* 29 */ virtual bool beforeCreateContextsFromBinaryList(BinaryContextConfigs* perBinary,
                                                           QnnContext_Config_t*** configs,
                                                           uint32_t* count) = 0;
  /* 30 */ virtual bool afterCreateContextsFromBinaryList() = 0;
  /* 31 */ virtual bool beforeCreateDevice(QnnDevice_Config_t*** configs, uint32_t* count,
                                           uint32_t deviceIndex) = 0;
  /* 32 */ virtual bool afterCreateDevice() = 0;
  /* 33 */ virtual bool beforeFreeDevice() = 0;
  /* 34 */ virtual bool afterfreeDevice() = 0;
  /* 35 */ virtual bool reserved35() { return true; }
  /* 36 */ virtual bool reserved36() { return true; }
  /* 37 */ virtual bool reserved37() { return true; }
  /* 38 */ virtual bool reserved38() { return true; }
  /* 39 */ virtual bool reserved39() { return true; }
  /* 40 */ virtual bool reserved40() { return true; }
  /* 41 */ virtual bool reserved41() { return true; }
  /* 42 */ virtual bool reserved42() { return true; }
  /* 43 */ virtual bool beforeContextApplyBinarySection() = 0;
  /* 44 */ virtual bool afterContextApplyBinarySection() = 0;
};

}  // namespace qnn::tools::netrun

extern "C" {
using CreateBackendInterfaceFn_t = qnn::tools::netrun::BackendExtensionsInterface* (*)();
using DestroyBackendInterfaceFn_t = void (*)(qnn::tools::netrun::BackendExtensionsInterface*);
}
