// Profiler: collects the records of profiled calls of the objects it is bound to, optionally
// owns a trace collector, and turns both into one JSON report.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/Logger.hpp"
#include "support/ProfileStat.hpp"

namespace tevra {

namespace profiling {
class TraceLogger;
}

class Profiler {
 public:
  using Loggers = log::LoggerSet;

  // A validated profile configuration text and the loggers bound to it.
  class Config {
   public:
    // Parses and validates the text: the JSON library's parse error for text that is not
    // JSON, tevra::Exception (-8 or -9) for anything the schema refuses.
    explicit Config(const char* text);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

    // Bindings count in the loggers' bound counts, as every binder's do.
    void bindLogger(const std::shared_ptr<log::Logger>& logger) { log::bind(m_loggers, logger); }
    const Loggers& getLoggers() const noexcept { return m_loggers; }
    void unbindLoggers() noexcept { log::unbindAll(m_loggers); }

    const nlohmann::json& getDocument() const noexcept { return *m_document; }
    // "profile"."trace"."enable" is true.
    bool isTraceEnabled() const;

   private:
    std::unique_ptr<nlohmann::json> m_document;
    Loggers m_loggers;
  };

  // Without a configuration, or with one that does not enable tracing, there is no collector.
  explicit Profiler(const std::shared_ptr<Config>& config = nullptr);
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  static uint64_t add(std::shared_ptr<Profiler> profiler);
  static std::shared_ptr<Profiler> get(uint64_t handle);
  // Drops the profiler's records and erases the handle; an unknown handle changes nothing.
  static void remove(uint64_t handle);

  void addProfileStat(std::shared_ptr<ProfileStat> stat);
  std::vector<std::shared_ptr<ProfileStat>> getProfileStats() const;
  void clearStats();

  // A profiler bound anywhere (use count above 0) cannot be freed.
  void incrementUseCount() noexcept { m_useCount.fetch_add(1, std::memory_order_acq_rel); }
  void decrementUseCount() noexcept { m_useCount.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t getUseCount() const noexcept { return m_useCount.load(std::memory_order_acquire); }

  // The trace collector; set only for a profiler whose configuration enables tracing.
  const std::shared_ptr<profiling::TraceLogger>& getTraceLogger() const noexcept {
    return m_traceLogger;
  }

  void bindLoggers(const Loggers& loggers);
  const Loggers& getLoggers() const noexcept { return m_loggers; }
  void unbindLoggers() noexcept { log::unbindAll(m_loggers); }

  uint64_t getCreationTime() const noexcept { return m_creationTime; }

  // Rebuilds the report from every record and trace event so far and returns its length plus
  // one. `built`, when given, receives the text this build produced. On failure the previous
  // report is kept.
  size_t buildJsonReport(std::shared_ptr<const std::string>* built = nullptr);
  // Copies the last report and its NUL into `out`, never more than `size` bytes.
  void copyJsonData(char* out, size_t size) const;

 private:
  std::shared_ptr<profiling::TraceLogger> m_traceLogger;
  std::vector<std::shared_ptr<ProfileStat>> m_stats;
  mutable std::mutex m_statsMutex;
  std::shared_ptr<const std::string> m_reportText;
  mutable std::mutex m_reportMutex;
  std::atomic<int32_t> m_useCount{0};
  uint64_t m_creationTime;
  Loggers m_loggers;
};

}  // namespace tevra
