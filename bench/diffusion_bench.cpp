// The diffusion training step: the scheduler's mixing per item against a memcpy of the bytes
// it reads and writes, one noise draw, a whole U-Net training step against its draws and
// mixing alone (with its allocations), and the scheduler factory on a cached path.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/OwnedTensor.hpp"
#include "dunmar/diffusion/CPUGenerator.hpp"
#include "dunmar/diffusion/DiffusionScheduler.hpp"
#include "dunmar/encoders/EncoderDecoder.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/CountingNew.hpp"
#include "support/ResourceManager.hpp"

namespace {

using dunmar::Tensor;
using nlohmann::json;

// A training engine that trains nothing: the step's cost is the U-Net's own.
class IdleTrainer : public dunmar::Engine {
 public:
  IdleTrainer(dunmar::Context& ctx, const json& config) : dunmar::Engine(ctx, "libtorch", config) { m_features = 15; }
  using dunmar::Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 0; }
  size_t process(const std::vector<int32_t>&, Tensor&, bool) override { return 0; }
  void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) override {
    if (kind == 0) dims = {1, 4, 128, 128};
  }
  std::vector<float> run_on_device_training(dunmar::TrainingData&) override { return {}; }
};

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("tevra-diffusion-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    settings = dir / "scheduler.json";
    std::ofstream(settings) << R"({"_class_name": "DDPMScheduler", "num_train_timesteps": 1000})";
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json());
    scheduler = dunmar::DiffusionScheduler::create(env, settings);
    dunmar::detail::registerTestEngine("libtorch", [](dunmar::Context& ctx, const json& config) {
      return std::shared_ptr<dunmar::Engine>(std::make_shared<IdleTrainer>(ctx, config));
    });
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::filesystem::path settings;
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::DiffusionScheduler> scheduler;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

Tensor filled(int32_t type, uint64_t count, float value, std::vector<uint32_t> dims) {
  Tensor tensor = dunmar::detail::makeOwnedTensor(type, count);
  tensor.dims = std::move(dims);
  for (uint64_t i = 0; i < count; ++i) {
    if (type == Tensor::FLOAT_32) {
      static_cast<float*>(tensor.data)[i] = value + 1e-3f * static_cast<float>(i % 97);
    } else {
      static_cast<uint16_t*>(tensor.data)[i] = dunmar::fp32ToFp16(value + 1e-3f * static_cast<float>(i % 97));
    }
  }
  return tensor;
}

// One item of range(0) elements (4x64x64 or 4x128x128) at one timestep.
void addNoise(benchmark::State& state, int32_t type) {
  const auto count = static_cast<uint64_t>(state.range(0));
  const Tensor samples = filled(type, count, 0.5f, {1, static_cast<uint32_t>(count)});
  const Tensor noise = filled(type, count, -0.25f, {1, static_cast<uint32_t>(count)});
  const std::vector<int32_t> timestep{617};
  for (auto _ : state) {
    Tensor mixed = setup().scheduler->add_noise(samples, noise, timestep);
    benchmark::DoNotOptimize(mixed.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * 3 * Tensor::elementSize(type)));
}

void BM_AddNoiseF32(benchmark::State& state) { addNoise(state, Tensor::FLOAT_32); }
void BM_AddNoiseF16(benchmark::State& state) { addNoise(state, Tensor::FLOAT_16); }
BENCHMARK(BM_AddNoiseF32)->Arg(16384)->Arg(65536);
BENCHMARK(BM_AddNoiseF16)->Arg(16384)->Arg(65536);

// The reference: a memcpy of as many bytes as add_noise reads and writes (two inputs and the
// result), range(1) bytes per element.
void BM_MemcpyOfMixedBytes(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0) * 3 * state.range(1));
  std::vector<unsigned char> from(bytes, 1);
  std::vector<unsigned char> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyOfMixedBytes)->Args({16384, 4})->Args({65536, 4})->Args({16384, 2})->Args({65536, 2});

// One normal value per iteration (pairs drawn every other call).
void BM_NoiseDraw(benchmark::State& state) {
  dunmar::CPUGenerator generator(0);
  for (auto _ : state) benchmark::DoNotOptimize(static_cast<float>(generator.normal()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NoiseDraw);

constexpr size_t kIterations = 10;
constexpr size_t kBatches = 4;
constexpr uint64_t kItem = 65536;

dunmar::TrainingData trainingData() {
  dunmar::TrainingData data;
  auto& inputs = data["image_embeddings"];
  inputs.resize(kIterations);
  for (auto& iteration : inputs) {
    for (size_t b = 0; b < kBatches; ++b) iteration.push_back(filled(Tensor::FLOAT_32, kItem, 0.5f, {1, 4, 128, 128}));
  }
  return data;
}

// A whole training step of 10 iterations of 4 items of 65536 floats; "allocs" counts the
// operator-new allocations of one step.
void BM_UnetEncode(benchmark::State& state) {
  const json config = {{"engine", {{"type", "libtorch"}}}, {"scheduler", {{"path", setup().settings.string()}}}};
  auto model = dunmar::EncoderDecoder::create(setup().env, "unet", config);
  dunmar::TrainingData data = trainingData();
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = tevra::test::allocationsSoFar();
    benchmark::DoNotOptimize(model->encode(data));
    allocations = tevra::test::allocationsSoFar() - before;
  }
  state.counters["allocs"] = static_cast<double>(allocations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIterations * kBatches));
}
BENCHMARK(BM_UnetEncode)->Unit(benchmark::kMillisecond);

// The same draws and mixing alone: noise and a timestep per item, then add_noise.
void BM_DrawsAndMixingAlone(benchmark::State& state) {
  const dunmar::TrainingData data = trainingData();
  dunmar::CPUGenerator generator(0);
  std::vector<int32_t> timestep(1);
  for (auto _ : state) {
    for (const auto& iteration : data.at("image_embeddings")) {
      for (const Tensor& input : iteration) {
        Tensor noise = dunmar::detail::makeOwnedTensor(Tensor::FLOAT_32, kItem);
        noise.dims = input.dims;
        auto* values = static_cast<float*>(noise.data);
        for (uint64_t i = 0; i < kItem; ++i) values[i] = static_cast<float>(generator.normal());
        timestep[0] = static_cast<int32_t>(generator.uniform() * 1000.0);
        Tensor mixed = setup().scheduler->add_noise(input, noise, timestep);
        benchmark::DoNotOptimize(mixed.data);
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIterations * kBatches));
}
BENCHMARK(BM_DrawsAndMixingAlone)->Unit(benchmark::kMillisecond);

void BM_CreateCached(benchmark::State& state) {
  const auto& path = setup().settings;
  for (auto _ : state) benchmark::DoNotOptimize(dunmar::DiffusionScheduler::create(setup().env, path));
}
BENCHMARK(BM_CreateCached);

// The floor of a cached create: the one file-status query it must make.
void BM_FileStatus(benchmark::State& state) {
  const auto& path = setup().settings;
  for (auto _ : state) benchmark::DoNotOptimize(std::filesystem::status(path));
}
BENCHMARK(BM_FileStatus);

}  // namespace

BENCHMARK_MAIN();
