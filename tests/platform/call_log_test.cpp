// The stand-ins' call log keeps only the last records (4096 unless set), so that long runs
// measure the library and not the log; the per-entry counts go on counting every call.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendExtensionsInterface.hpp"
#include "QnnInterface.h"
#include "QnnSystemInterface.h"
#include "RpcMem.h"
#include "SimLib.hpp"

namespace {
namespace call_log_test {

using nlohmann::json;
using tevra::test::SimLib;

// A stand-in, its control prefix and one entry that logs a call and does nothing else
// (called with null arguments).
struct Case {
  const char* library;
  const char* prefix;
  const char* entry;
  void (*callOnce)(const SimLib&);
};

const Case kCases[] = {
    {"libQnnSystem.so", "TvSimSystem", "getProviders",
     [](const SimLib& lib) {
       lib.sym<Qnn_ErrorHandle_t (*)(const QnnSystemInterface_t***, uint32_t*)>("QnnSystemInterface_getProviders")(
           nullptr, nullptr);
     }},
    {"libQnnHtp.so", "TvSimHtp", "getProviders",
     [](const SimLib& lib) {
       lib.sym<Qnn_ErrorHandle_t (*)(const QnnInterface_t***, uint32_t*)>("QnnInterface_getProviders")(nullptr,
                                                                                                      nullptr);
     }},
    {"libcdsprpc.so", "TvSimRpc", "rpcmem_to_fd",
     [](const SimLib& lib) { lib.sym<RpcMemToFdFn_t>("rpcmem_to_fd")(nullptr); }},
    {"libQnnHtpNetRunExtensions.so", "TvSimExt", "destroyBackendInterface",
     [](const SimLib& lib) {
       lib.sym<void (*)(qnn::tools::netrun::BackendExtensionsInterface*)>("destroyBackendInterface")(nullptr);
     }},
};

// Test names show the prefix, not the bytes of the case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.prefix; }

class CallLog : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    m_lib = std::make_unique<SimLib>(c.library);
    ASSERT_TRUE(m_lib->loaded());
    const std::string p = c.prefix;
    m_log = m_lib->sym<const char* (*)()>((p + "_callLog").c_str());
    m_count = m_lib->sym<uint64_t (*)(const char*)>((p + "_callCount").c_str());
    m_limit = m_lib->sym<void (*)(size_t)>((p + "_setLogLimit").c_str());
    m_reset = m_lib->sym<void (*)()>((p + "_reset").c_str());
    ASSERT_FALSE(HasFailure());
    m_reset();
  }
  void TearDown() override {
    if (m_reset) m_reset();
  }

  void call(int times) {
    for (int i = 0; i < times; ++i) GetParam().callOnce(*m_lib);
  }
  // The "call" numbers of the records kept, oldest first.
  std::vector<uint64_t> callsLogged() {
    std::vector<uint64_t> calls;
    for (const json& record : json::parse(m_log())) {
      EXPECT_EQ(record["entry"], GetParam().entry);
      calls.push_back(record["call"].get<uint64_t>());
    }
    return calls;
  }

  std::unique_ptr<SimLib> m_lib;
  const char* (*m_log)() = nullptr;
  uint64_t (*m_count)(const char*) = nullptr;
  void (*m_limit)(size_t) = nullptr;
  void (*m_reset)() = nullptr;
};

TEST_P(CallLog, KeepsTheLastRecordsUpToItsLimit) {
  call(5000);
  std::vector<uint64_t> calls = callsLogged();
  ASSERT_EQ(calls.size(), 4096u);
  EXPECT_EQ(calls.front(), 5000u - 4096u + 1u);
  EXPECT_EQ(calls.back(), 5000u);
  EXPECT_EQ(m_count(GetParam().entry), 5000u);

  // A lower limit drops the oldest at once and from then on; zero keeps one.
  m_limit(3);
  EXPECT_EQ(callsLogged(), (std::vector<uint64_t>{4998, 4999, 5000}));
  call(2);
  EXPECT_EQ(callsLogged(), (std::vector<uint64_t>{5000, 5001, 5002}));
  m_limit(0);
  EXPECT_EQ(callsLogged(), (std::vector<uint64_t>{5002}));

  // A reset empties the log and restores the default limit.
  m_reset();
  EXPECT_EQ(callsLogged(), std::vector<uint64_t>{});
  call(4100);
  calls = callsLogged();
  ASSERT_EQ(calls.size(), 4096u);
  EXPECT_EQ(calls.back(), 4100u);
}

INSTANTIATE_TEST_SUITE_P(StandIns, CallLog, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.prefix); });

}  // namespace call_log_test
}  // namespace
