// The stand-ins behind the IO buffers as their tests drive them: DSP shared memory
// (libcdsprpc.so) with its live-allocation count and call log, the dma-buf heap and ION
// libraries with the device probe and cache sync replaced, and a QNN wrapper brought up
// on the HTP stand-in far enough to hand out its function table and contexts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QnnApiTestAccess.hpp"
#include "QnnBuilders.hpp"
#include "QnnSim.hpp"
#include "TevraSimControl.h"
#include "dunmar/qnn/DmaSystem.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "platform/SimLib.hpp"
#include "support/ResourceManager.hpp"

namespace tevra::test {

class RpcSim {
 public:
  RpcSim() : m_lib("libcdsprpc.so") { reset(); }
  ~RpcSim() { reset(); }
  void reset() { m_lib.sym<void (*)()>("TvSimRpc_reset")(); }
  int64_t live() { return m_lib.sym<TvSimRpc_liveCount_t>("TvSimRpc_liveCount")(); }
  uint64_t calls(const char* entry) { return m_lib.sym<uint64_t (*)(const char*)>("TvSimRpc_callCount")(entry); }
  void inject(const char* entry, uint64_t code, uint32_t fromCall = 1) {
    m_lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimRpc_inject")(entry, code, fromCall);
  }
  nlohmann::json callLog() { return nlohmann::json::parse(m_lib.sym<const char* (*)()>("TvSimRpc_callLog")()); }

 private:
  SimLib m_lib;
};

// A zero-copy stand-in (prefix TvSimDmaHeap or TvSimIon) as the tests drive it.
class DmaLibSim {
 public:
  DmaLibSim(const char* file, std::string prefix) : m_lib(file), m_prefix(std::move(prefix)) { reset(); }
  ~DmaLibSim() { reset(); }
  void reset() { m_lib.sym<void (*)()>((m_prefix + "_reset").c_str())(); }
  // Buffers whose descriptor is still open; `what` "Allocators" or "Clients" for the others.
  int64_t live(const char* what = "Count") {
    return m_lib.sym<int64_t (*)()>((m_prefix + "_live" + what).c_str())();
  }
  void inject(const char* entry, uint64_t code, uint32_t fromCall = 1) {
    m_lib.sym<int (*)(const char*, uint64_t, uint32_t)>((m_prefix + "_inject").c_str())(entry, code, fromCall);
  }
  nlohmann::json callLog() {
    return nlohmann::json::parse(m_lib.sym<const char* (*)()>((m_prefix + "_callLog").c_str())());
  }

 private:
  SimLib m_lib;
  std::string m_prefix;
};

// The device as the zero-copy buffers see it while the object lives: which of
// "/dev/dma_heap" and "/dev/ion" exist, and a cache sync that records (fd, flags) and
// answers `syncResult`. The real probe and sync come back at destruction.
class DmaDevice {
 public:
  enum Nodes { None, Heap, Ion, Both };
  explicit DmaDevice(Nodes nodes) {
    s_nodes = nodes;
    takeSyncs();
    s_syncResult = 0;
    dunmar::detail::setDmaSystemForTest(&probe, &sync);
  }
  ~DmaDevice() { dunmar::detail::setDmaSystemForTest(nullptr, nullptr); }
  DmaDevice(const DmaDevice&) = delete;
  DmaDevice& operator=(const DmaDevice&) = delete;

  static void failSyncWith(int result) { s_syncResult = result; }
  static std::vector<std::pair<int, uint64_t>> takeSyncs() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return std::exchange(s_syncs, {});
  }

 private:
  static bool probe(const char* path) {
    const std::string p = path;
    if (p == "/dev/dma_heap") return s_nodes == Heap || s_nodes == Both;
    if (p == "/dev/ion") return s_nodes == Ion || s_nodes == Both;
    return false;
  }
  // Called from every thread that touches a buffer.
  static int sync(int fd, uint64_t flags) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_syncs.emplace_back(fd, flags);
    return s_syncResult;
  }
  static inline std::mutex s_mutex;
  static inline Nodes s_nodes = None;
  static inline std::atomic<int> s_syncResult{0};
  static inline std::vector<std::pair<int, uint64_t>> s_syncs;
};

// A wrapper with its backend and `contexts` plain contexts on the HTP stand-in.
class QnnStack {
 public:
  explicit QnnStack(int contexts = 1)
      : m_api(std::make_unique<dunmar::QnnApi>(nullptr, std::make_shared<tevra::ResourceManager>())) {
    EXPECT_TRUE(m_api->getQnnInterface(htpPath()));
    EXPECT_TRUE(m_api->initializeBackend());
    for (int i = 0; i < contexts; ++i) EXPECT_TRUE(m_api->createContext());
  }
  const QNN_INTERFACE_VER_TYPE* table() { return &dunmar::QnnApiTestAccess::table(*m_api); }
  Qnn_ContextHandle_t context(size_t i = 0) { return dunmar::QnnApiTestAccess::contexts(*m_api).at(i); }
  dunmar::QnnApi& api() { return *m_api; }
  void reset() { m_api.reset(); }

 private:
  std::unique_ptr<dunmar::QnnApi> m_api;
};

inline std::string handleText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// A tensor description with the defaults of TensorSpec (an 8-byte tensor of 4 × u16).
inline TensorSpec named(std::string name) {
  TensorSpec s;
  s.name = std::move(name);
  return s;
}

inline std::string contextText(Qnn_ContextHandle_t c) { return handleText(c); }

// The call-log records of one entry of the HTP stand-in.
inline std::vector<nlohmann::json> records(QnnSim& sim, const std::string& entry) {
  std::vector<nlohmann::json> out;
  for (const auto& r : sim.callLog())
    if (r["entry"] == entry) out.push_back(r);
  return out;
}

}  // namespace tevra::test
