// Logger and profiler binding rules of configurations and objects: the dialog configuration's
// own binders, and the reusable parts wired into test-only object classes the way the dialog,
// engine, accuracy and DLC objects wire them.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Binding.hpp"
#include "ConfigExpect.hpp"
#include "Dialog.hpp"
#include "Profiler.hpp"
#include "dunmar/common/Env.hpp"
#include "support/Logger.hpp"
#include "support/ResourceManager.hpp"
#include "support/Trace.hpp"

namespace {
namespace binder_test {

using nlohmann::json;
using tevra::Profiler;
using tevra::test::throwsTevra;
namespace binding = tevra::binding;

constexpr int kInvalid = TEVRA_STATUS_ERROR_INVALID_ARGUMENT;

std::shared_ptr<Profiler> profiler(bool tracing) {
  auto config = std::make_shared<Profiler::Config>(
      tracing ? R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})" : R"({"profile":{"version":1}})");
  return std::make_shared<Profiler>(config);
}

std::shared_ptr<tevra::log::Logger> logger() { return std::make_shared<tevra::log::Logger>(); }

std::unique_ptr<tevra::Dialog::Config> dialogConfig() {
  return std::make_unique<tevra::Dialog::Config>(json{{"dialog", tevra::test::validDialog()}}.dump().c_str());
}

// The inner dialog's stand-in: a traced object reporting to the collector it was given.
class TracedInner : public tevra::profiling::Traceable {};

// Wired like tevra::Dialog: loggers also go to the engine environment, profilers follow the
// inner dialog's trace collector.
class TestDialogObject : public tevra::LoggerBindings, public tevra::ProfilerBindings {
 public:
  TestDialogObject() : env(dunmar::Env::create(std::make_shared<tevra::ResourceManager>())) {}
  void bindLoggers(const tevra::LoggerSet& loggers) { binding::bindLoggers(m_loggers, loggers, env.get()); }
  void bindProfilers(const tevra::ProfilerSet& profilers) {
    binding::bindProfilers(m_profilers, profilers, inner, binding::kDialogRule);
  }
  std::shared_ptr<dunmar::Env> env;
  TracedInner inner;
};

// Wired like tevra::Engine and its configuration: no tracing profilers.
class TestEngineConfig : public tevra::LoggerBindings, public tevra::ProfilerBindings {
 public:
  void bindProfiler(const std::shared_ptr<Profiler>& p) {
    binding::bindUntracedProfiler(m_profilers, p, binding::kEngineConfigRefusesTracing);
  }
};

class TestEngineObject : public tevra::LoggerBindings, public tevra::ProfilerBindings {
 public:
  void bindProfilers(const tevra::ProfilerSet& profilers) {
    binding::bindUntracedProfilers(m_profilers, profilers, binding::kEngineRefusesTracing);
  }
};

// Wired like the accuracy and DLC objects: loggers only.
class TestLoggerOnly : public tevra::LoggerBindings {};

TEST(ConfigBinders, ProfilerRules) {
  auto config = dialogConfig();
  auto tracing = profiler(true);
  auto plain = profiler(false);

  config->bindProfiler(tracing);
  EXPECT_TRUE(throwsTevra([&] { config->bindProfiler(plain); }, kInvalid,
                          "Cannot bind profilers with different configurations to the same Dialog config."));
  auto otherTracing = profiler(true);
  EXPECT_TRUE(throwsTevra([&] { config->bindProfiler(otherTracing); }, kInvalid,
                          "Cannot bind multiple trace profilers to the same Dialog config."));
  EXPECT_EQ(config->getProfilers(), tevra::ProfilerSet({tracing}));
  EXPECT_EQ(plain->getUseCount(), 0);
  EXPECT_EQ(otherTracing->getUseCount(), 0);

  // The same profiler again is accepted and counted once.
  config->bindProfiler(tracing);
  config->bindProfiler(nullptr);
  EXPECT_EQ(tracing->getUseCount(), 1);
  config->unbindProfilers();
  EXPECT_EQ(tracing->getUseCount(), 0);
  EXPECT_TRUE(config->getProfilers().empty());

  // Non-tracing profilers of different profile configurations live together.
  auto second = profiler(false);
  config->bindProfiler(plain);
  config->bindProfiler(second);
  EXPECT_TRUE(throwsTevra([&] { config->bindProfiler(tracing); }, kInvalid,
                          "Cannot bind profilers with different configurations to the same Dialog config."));
  EXPECT_EQ(config->getProfilers().size(), 2u);
  config->unbindProfilers();
  EXPECT_EQ(plain->getUseCount() + second->getUseCount() + tracing->getUseCount(), 0);
}

TEST(ConfigBinders, LoggersCountOncePerEntry) {
  auto config = dialogConfig();
  auto first = logger();
  auto second = logger();
  config->bindLogger(first);
  config->bindLogger(first);
  config->bindLogger(second);
  config->bindLogger(nullptr);
  EXPECT_EQ(config->getLoggers().size(), 2u);
  EXPECT_EQ(first->boundCount.load(), 1);

  // A second configuration counts on its own.
  auto other = dialogConfig();
  other->bindLogger(first);
  EXPECT_EQ(first->boundCount.load(), 2);

  config->unbindLoggers();
  other->unbindLoggers();
  EXPECT_EQ(first->boundCount.load(), 0);
  EXPECT_EQ(second->boundCount.load(), 0);
  EXPECT_TRUE(config->getLoggers().empty());
}

TEST(ObjectBinders, DialogTakesConfigurationBindings) {
  auto config = dialogConfig();
  auto log = logger();
  auto tracing = profiler(true);
  config->bindLogger(log);
  config->bindProfiler(tracing);

  TestDialogObject dialog;
  // As at construction: the first profiler's collector reaches the inner dialog.
  dialog.inner.setTraceLogger(tracing->getTraceLogger());
  dialog.bindLoggers(config->getLoggers());
  dialog.bindProfilers(config->getProfilers());
  EXPECT_EQ(dialog.getLoggers(), tevra::LoggerSet({log}));
  EXPECT_EQ(dialog.env->getLoggers(), dunmar::Env::LoggerSet({log}));
  EXPECT_EQ(dialog.inner.getTraceLogger(), tracing->getTraceLogger());
  EXPECT_EQ(log->boundCount.load(), 2);
  EXPECT_EQ(tracing->getUseCount(), 2);

  // Binding the same sets again counts nothing more.
  dialog.bindLoggers(config->getLoggers());
  dialog.bindProfilers(config->getProfilers());
  EXPECT_EQ(log->boundCount.load(), 2);
  EXPECT_EQ(tracing->getUseCount(), 2);

  // Freeing the configuration leaves the dialog's bindings.
  config->unbindProfilers();
  config->unbindLoggers();
  EXPECT_EQ(tracing->getUseCount(), 1);
  dialog.unbindProfilers();
  dialog.unbindLoggers();
  EXPECT_EQ(tracing->getUseCount(), 0);
  EXPECT_EQ(log->boundCount.load(), 0);
  EXPECT_EQ(dialog.env->getLoggers().size(), 1u) << "the environment keeps its loggers until it goes";
}

TEST(ObjectBinders, DialogRefusesAMismatchAndKeepsEarlierProfilers) {
  // The inner dialog reports to one collector; another tracing profiler is refused.
  auto own = profiler(true);
  auto other = profiler(true);
  {
    TestDialogObject dialog;
    dialog.inner.setTraceLogger(own->getTraceLogger());
    dialog.bindProfilers({own});
    EXPECT_TRUE(throwsTevra([&] { dialog.bindProfilers({other}); }, kInvalid,
                            "Cannot bind multiple trace profilers to the same dialog."));
    EXPECT_EQ(dialog.getProfilers(), tevra::ProfilerSet({own}));
    EXPECT_EQ(dialog.inner.getTraceLogger(), own->getTraceLogger());
    dialog.unbindProfilers();
  }

  // Without a collector on the inner dialog: plain profilers bind, a tracing one is refused.
  auto plain = profiler(false);
  TestDialogObject dialog;
  dialog.bindProfilers({plain});
  EXPECT_TRUE(throwsTevra([&] { dialog.bindProfilers({own}); }, kInvalid,
                          "Cannot bind profilers with different configurations to the same Dialog."));
  EXPECT_EQ(dialog.getProfilers(), tevra::ProfilerSet({plain}));
  EXPECT_EQ(plain->getUseCount(), 1);
  EXPECT_EQ(own->getUseCount(), 0);
  EXPECT_FALSE(dialog.inner.getTraceLogger());

  // With a collector on the inner dialog, a plain profiler is refused as well.
  TestDialogObject traced;
  traced.inner.setTraceLogger(own->getTraceLogger());
  EXPECT_TRUE(throwsTevra([&] { traced.bindProfilers({plain}); }, kInvalid,
                          "Cannot bind profilers with different configurations to the same Dialog."));
  dialog.unbindProfilers();
  EXPECT_EQ(plain->getUseCount(), 0);
}

TEST(ObjectBinders, EnginesRefuseTracingProfilers) {
  auto tracing = profiler(true);
  auto plain = profiler(false);

  TestEngineConfig config;
  config.bindProfiler(plain);
  config.bindProfiler(plain);
  config.bindProfiler(nullptr);
  EXPECT_TRUE(throwsTevra([&] { config.bindProfiler(tracing); }, kInvalid,
                          "Engine config does not currently support binding profilers with tracing enabled."));
  EXPECT_EQ(config.getProfilers(), tevra::ProfilerSet({plain}));
  EXPECT_EQ(plain->getUseCount(), 1);

  TestEngineObject engine;
  engine.bindProfilers(config.getProfilers());
  EXPECT_EQ(plain->getUseCount(), 2);
  EXPECT_TRUE(throwsTevra([&] { engine.bindProfilers({tracing}); }, kInvalid,
                          "Engine does not currently support binding profilers with tracing enabled."));
  EXPECT_EQ(tracing->getUseCount(), 0);

  auto log = logger();
  config.bindLogger(log);
  engine.bindLoggers(config.getLoggers());
  engine.bindLoggers(config.getLoggers());
  EXPECT_EQ(log->boundCount.load(), 2);

  config.unbindProfilers();
  config.unbindLoggers();
  engine.unbindProfilers();
  engine.unbindLoggers();
  EXPECT_EQ(plain->getUseCount(), 0);
  EXPECT_EQ(log->boundCount.load(), 0);
}

TEST(ObjectBinders, LoggerOnlyObjects) {
  auto log = logger();
  TestLoggerOnly config;
  TestLoggerOnly object;
  config.bindLogger(log);
  config.bindLogger(log);
  object.bindLoggers(config.getLoggers());
  EXPECT_EQ(object.getLoggers(), tevra::LoggerSet({log}));
  EXPECT_EQ(log->boundCount.load(), 2);
  config.unbindLoggers();
  object.unbindLoggers();
  EXPECT_EQ(log->boundCount.load(), 0);
}

}  // namespace binder_test
}  // namespace
