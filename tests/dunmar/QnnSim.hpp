// The QNN stand-ins as the wrapper's tests drive them: the HTP backend and system library
// loaded from the build's binary directory, reset around each test.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TevraSimControl.h"
#include "platform/SimLib.hpp"
#include "support/Paths.hpp"

namespace tevra::test {

inline std::string htpPath() { return std::string(::tevra::test::outputDir()) + "/libQnnHtp.so"; }

class QnnSim {
 public:
  QnnSim() : m_htp("libQnnHtp.so"), m_system("libQnnSystem.so") {
    reset();
  }
  ~QnnSim() { reset(); }

  void reset() {
    m_htp.sym<void (*)()>("TvSimHtp_reset")();
    m_system.sym<void (*)()>("TvSimSystem_reset")();
  }
  void setProviders(const std::string& json) {
    ASSERT_EQ(m_htp.sym<TvSimHtp_setProviders_t>("TvSimHtp_setProviders")(json.c_str()), 0) << json;
  }
  void setSystemProviders(const std::string& json) {
    ASSERT_EQ(m_system.sym<TvSimSystem_setProviders_t>("TvSimSystem_setProviders")(json.c_str()), 0);
  }
  void inject(const char* entry, uint64_t code) {
    m_htp.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_inject")(entry, code, 1);
  }
  int64_t live(const char* kind) {
    return m_htp.sym<TvSimHtp_liveCount_t>("TvSimHtp_liveCount")(kind);
  }
  void emitLog(uint32_t level, const char* text, bool fromWorker) {
    m_htp.sym<TvSimHtp_emitLog_t>("TvSimHtp_emitLog")(level, text, fromWorker ? 1 : 0);
  }
  TvSimHtp_emitLog_t emitLogFn() { return m_htp.sym<TvSimHtp_emitLog_t>("TvSimHtp_emitLog"); }
  // Executions of the named graph answer `code` from the execution-th on (0 disarms).
  void failGraph(const char* graph, uint64_t code, uint32_t execution) {
    m_htp.sym<TvSimHtp_failGraph_t>("TvSimHtp_failGraph")(graph, code, execution);
  }
  uint64_t executions(const char* graph) {
    return m_htp.sym<TvSimHtp_executionCount_t>("TvSimHtp_executionCount")(graph);
  }
  nlohmann::json callLog() {
    return nlohmann::json::parse(m_htp.sym<const char* (*)()>("TvSimHtp_callLog")());
  }
  // The entries of the call log, in call order, keeping only those named in `of`.
  std::vector<std::string> calls(const std::vector<std::string>& of) {
    std::vector<std::string> out;
    for (const auto& r : callLog()) {
      const std::string e = r["entry"];
      for (const auto& o : of)
        if (o == e) out.push_back(e);
    }
    return out;
  }

 private:
  SimLib m_htp;
  SimLib m_system;
};

}  // namespace tevra::test
