// Cost of an engine refusal and of a silent default when no logger admits the line.
#include <benchmark/benchmark.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/Logger.hpp"
#include "support/ResourceManager.hpp"

namespace {

// The smallest concrete engine: process reports 1 and leaves its output alone, while save and
// getModelInputType are not overridden, so the benchmarks time the base class.
class BenchEngine : public dunmar::Engine {
 public:
  BenchEngine(dunmar::Context& ctx, const nlohmann::json& config)
      : dunmar::Engine(ctx, "bench", config) {}
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
};

struct Fixture {
  explicit Fixture(bool withLogger) {
    // Needs libQnnSystem.so (the platform stand-in) next to the benchmark.
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), nlohmann::json());
    // The logger joins the environment before the context and engine are built on it, so it is
    // already bound during their construction.
    if (withLogger) {
      logger = std::make_shared<tevra::log::Logger>();
      logger->level.store(0);  // admits nothing
      env->addLogger(logger);
    }
    ctx = dunmar::Context::create(env, "bench", nlohmann::json::object());
    engine = std::make_shared<BenchEngine>(*ctx, nlohmann::json::object());
  }
  // The order of the members matters: destruction runs in reverse, so the engine goes before the
  // context it was given by reference, and the environment goes last.
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<tevra::log::Logger> logger;
  std::shared_ptr<dunmar::Context> ctx;
  std::shared_ptr<dunmar::Engine> engine;
};

void BM_RefusalWithoutLogger(benchmark::State& state) {
  Fixture f(false);
  // Built outside the loop so that the timing holds the refusal and not the making of a string.
  const std::string name = "dir";
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->save(name));
}
BENCHMARK(BM_RefusalWithoutLogger);

// Differs from BM_RefusalWithoutLogger only in the bound logger, so the gap between the two is the
// cost of having one that admits nothing.
void BM_RefusalWithSilentLogger(benchmark::State& state) {
  Fixture f(true);
  const std::string name = "dir";
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->save(name));
}
BENCHMARK(BM_RefusalWithSilentLogger);

void BM_GetModelInputType(benchmark::State& state) {
  Fixture f(true);
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->getModelInputType());
}
BENCHMARK(BM_GetModelInputType);

}  // namespace

BENCHMARK_MAIN();
