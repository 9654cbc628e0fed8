// The heap allocations the simulated NPU backend makes inside its graph executions, counted
// apart from the library's: the entry of the stand-in's function table is swapped for a
// counting forwarder (once per process, before the library reads the table). For programs
// that count allocations (support/CountingNew.hpp).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "QnnInterface.h"
#include "support/CountingNew.hpp"

namespace tevra::test {

namespace detail {
inline std::atomic<uint64_t> g_executeAllocations{0};
inline decltype(QNN_INTERFACE_VER_TYPE::graphExecute) g_graphExecute = nullptr;

inline Qnn_ErrorHandle_t countedGraphExecute(Qnn_GraphHandle_t graph, const Qnn_Tensor_t* inputs, uint32_t numInputs,
                                             Qnn_Tensor_t* outputs, uint32_t numOutputs, Qnn_ProfileHandle_t profile,
                                             Qnn_SignalHandle_t signal) {
  const uint64_t before = allocationsSoFar();
  const Qnn_ErrorHandle_t result = g_graphExecute(graph, inputs, numInputs, outputs, numOutputs, profile, signal);
  g_executeAllocations.fetch_add(allocationsSoFar() - before, std::memory_order_relaxed);
  return result;
}
}  // namespace detail

// Swaps the forwarder into the stand-in libQnnHtp.so of `outputDir`; false when the library
// or its providers cannot be had.
inline bool countExecuteAllocations(const std::string& outputDir) {
  if (detail::g_graphExecute != nullptr) return true;
  void* lib = dlopen((outputDir + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) return false;
  auto get = reinterpret_cast<QnnInterfaceGetProvidersFn_t>(dlsym(lib, "QnnInterface_getProviders"));
  const QnnInterface_t** list = nullptr;
  uint32_t n = 0;
  if (get == nullptr || get(&list, &n) != QNN_SUCCESS || n == 0) return false;
  // The provider records are the stand-in's own heap data.
  auto& table = const_cast<QnnInterface_t*>(list[0])->QNN_INTERFACE_VER_NAME;
  detail::g_graphExecute = table.graphExecute;
  table.graphExecute = detail::countedGraphExecute;
  return true;
}

// Allocations inside the executions since the forwarder was swapped in.
inline uint64_t executeAllocations() noexcept { return detail::g_executeAllocations.load(std::memory_order_relaxed); }

}  // namespace tevra::test
