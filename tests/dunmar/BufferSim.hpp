// The stand-ins behind the IO buffers as their tests drive them: DSP shared memory
// (libcdsprpc.so) with its live-allocation count and call log, and a QNN wrapper brought up
// on the HTP stand-in far enough to hand out its function table and contexts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QnnApiTestAccess.hpp"
#include "QnnBuilders.hpp"
#include "QnnSim.hpp"
#include "ResourceManager.hpp"
#include "TevraSimControl.h"
#include "dunmar/qnn/QnnApi.hpp"
#include "platform/SimLib.hpp"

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
