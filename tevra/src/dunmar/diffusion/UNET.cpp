/*
 * Prepares training batches for a diffusion model and passes them to the engine's on-device
 * training. The constructor builds the engine from the configuration, seeds a random generator
 * and, when a path is configured, obtains a noise scheduler. For each input, encode then takes the
 * caller's noise and timestep or generates them, lets the scheduler mix the noise in, and stores
 * the results in the training data under the names the engine is given. Noise and timesteps draw
 * from the same generator, so the order of the draws decides the values.
 */
#include "dunmar/diffusion/UNET.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/OwnedTensor.hpp"
#include "dunmar/diffusion/CPUGenerator.hpp"
#include "dunmar/diffusion/DiffusionScheduler.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/JsonNumber.hpp"
#include "support/Numeric.hpp"

namespace dunmar {

namespace {

using nlohmann::json;

// Generated noise: standard normal values, drawn in double and rounded to float.
constexpr double kNoiseMean = 0.0;
constexpr double kNoiseStddev = 1.0;
// Float16 noise is drawn into blocks of this many floats, then narrowed.
constexpr size_t kDrawBlock = 256;

template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw std::runtime_error(fmt::format(format, std::forward<Args>(args)...));
}

// The generator's seed: "random_seed" of the engine's "training_config" as an unsigned 32-bit
// number (integers by their low bits, floating values cut toward zero and clamped, booleans 1
// or 0). No "training_config", or one without "random_seed", gives 0.
uint32_t readSeed(const json& engine) {
  const json* training = findConfig(engine, "training_config");
  if (training == nullptr) return 0;
  // The JSON library's type error 305 for a value that is not an object.
  if (!training->is_object()) static_cast<void>((*training)["random_seed"]);
  const json* seed = findConfig(*training, "random_seed");
  return seed == nullptr ? 0 : tevra::config::toU32(*seed);
}

}  // namespace

UNET::UNET(const std::shared_ptr<Env>& env, const nlohmann::json& config) : EncoderDecoder(env, "unet", config) {
  const auto start = std::chrono::steady_clock::now();
  m_config = std::make_unique<json>(config);

  const json* contextConfig = findConfig(config, "context");
  // The context section is optional and falls back to a null document, whereas a missing engine
  // section below is an error.
  const std::shared_ptr<Context> context =
      Context::create(env, "unet", contextConfig != nullptr ? *contextConfig : json());
  const json* engineConfig = findConfig(config, "engine");
  if (engineConfig == nullptr) throwMissingConfigKey(config, "engine");
  m_engine = Engine::create(*context, *engineConfig);
  if (!m_engine->hasFeature(Engine::OUTPUT_EMBEDDINGS)) throw std::runtime_error("engine must output embeddings");

  m_randomSeed = readSeed(*engineConfig);
  // A fixed seed makes the generated noise and timesteps repeat from run to run for the same
  // sequence of calls.
  m_generator = std::make_shared<CPUGenerator>(m_randomSeed);
  // The range for generated timesteps when no scheduler is configured; otherwise the scheduler's
  // own count replaces it, so that every drawn step has an entry in its table.
  m_trainTimesteps = 1000;

  const json* scheduler = findConfig(*m_config, "scheduler");
  if (const json* path = scheduler != nullptr ? findConfig(*scheduler, "path") : nullptr) {
    // Schedulers are cached by absolute path, so models that name the same settings file share
    // one. A path that does not exist throws.
    m_scheduler = DiffusionScheduler::create(env, std::filesystem::path(path->get<std::string>()));
    if (m_scheduler) m_trainTimesteps = m_scheduler->num_train_timesteps();
  }

  // Nanoseconds divided by 1000: the KPI is kept in microseconds.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  m_initKpi.add(static_cast<uint64_t>(elapsed.count()) / 1000);
}

UNET::~UNET() = default;

Engine& UNET::engine() const {
  if (!m_engine) throw std::runtime_error("Engine not initialized");
  return *m_engine;
}

// Makes noise with the element type, count, scale and offset of the input, but with the dimensions
// the engine reports for its noise layer. The iteration and batch serve only the error message.
Tensor UNET::makeNoise(const Tensor& input, size_t iteration, size_t batch) {
  if (input.type != Tensor::FLOAT_32 && input.type != Tensor::FLOAT_16) {
    fail("Unsupported model input data type {} for generated noise at iteration {}, batch {}", input.type,
         iteration, batch);
  }
  Tensor noise = detail::makeOwnedTensor(input.type, input.count);
  noise.scale = input.scale;
  noise.offset = input.offset;
  engine().getTensorDimensions(kNoiseLayer, noise.dims);
  // One draw per element in element order, so both types below consume the same sequence and
  // float16 noise is the narrowed float32 noise.
  const auto draw = [this]() { return static_cast<float>(kNoiseMean + kNoiseStddev * m_generator->normal()); };
  if (input.type == Tensor::FLOAT_32) {
    auto* values = static_cast<float*>(noise.data);
    for (uint64_t i = 0; i < noise.count; ++i) values[i] = draw();
    return noise;
  }
  auto* halves = static_cast<uint16_t*>(noise.data);
  std::array<float, kDrawBlock> block;
  for (uint64_t done = 0; done < noise.count; done += kDrawBlock) {
    // The last block may be short: 600 elements are drawn as 256, 256 and 88.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kDrawBlock, noise.count - done));
    for (size_t i = 0; i < length; ++i) block[i] = draw();
    fp32ToFp16(halves + done, block.data(), length);
  }
  return noise;
}

// Returns the timestep twice: as a number for the scheduler and as a one-element INT_64 tensor for
// the engine.
Tensor UNET::makeTimestep(int32_t& timestep) {
  const double u = m_generator->uniform();
  // Scales the draw to the schedule and cuts the fraction: 0.5004 of 1000 steps gives 500. The
  // minimum keeps a product that reaches the step count on the last valid index.
  timestep = std::min(tevra::config::saturatingCast<int32_t>(u * static_cast<double>(m_trainTimesteps)),
                      m_trainTimesteps - 1);
  Tensor step = detail::makeOwnedTensor(Tensor::INT_64, 1);
  const int64_t value = timestep;
  std::memcpy(step.data, &value, sizeof value);
  step.dims.assign(1, 1);
  engine().getTensorDimensions(kTimestepLayer, step.dims);
  // The tensor holds one element, so a layer that reports no dimensions gets the shape {1}.
  if (step.dims.empty()) step.dims.assign(1, 1);
  return step;
}

// Builds noisy input, noise and timestep for each batch of each iteration, then trains on them.
// Bad input throws before data is changed, because the results gather in local vectors and are
// stored only after the loop.
std::vector<float> UNET::encode(TrainingData& data) {
  const auto embeddings = data.find("image_embeddings");
  if (embeddings == data.end() || embeddings->second.empty() || embeddings->second[0].empty()) {
    throw std::runtime_error("Training data is empty");
  }
  const auto& inputs = embeddings->second;
  const size_t iterations = inputs.size();
  // The first iteration sets the batch count for all of them.
  const size_t batches = inputs[0].size();
  const auto givenNoise = data.find("noise_input");
  const auto givenSteps = data.find("timestep");
  const bool hasNoise = givenNoise != data.end();
  const bool hasSteps = givenSteps != data.end();

  std::vector<std::vector<Tensor>> noisy(iterations);
  std::vector<std::vector<Tensor>> noises(iterations);
  std::vector<std::vector<Tensor>> steps(iterations);
  // One element, reused for each batch. The DDPM scheduler wants one timestep per leading
  // dimension, so an input whose first dimension is not 1 comes back as an empty tensor and fails
  // the size check below.
  std::vector<int32_t> timestep(1);
  for (size_t i = 0; i < iterations; ++i) {
    noisy[i].reserve(batches);
    noises[i].reserve(batches);
    steps[i].reserve(batches);
    for (size_t b = 0; b < batches; ++b) {
      // An iteration shorter than the first has no input for this batch.
      if (b >= inputs[i].size() || inputs[i][b].count == 0) {
        fail("Invalid model input data size at iteration {}, batch {}", i, b);
      }
      const Tensor& input = inputs[i][b];

      Tensor noise;
      if (!hasNoise) {
        // The noise is drawn before the timestep of the same batch; swapping the two would change
        // every generated value for a given seed.
        noise = makeNoise(input, i, b);
      } else {
        const auto& given = givenNoise->second;
        if (i >= given.size() || b >= given[i].size())
          fail("User-provided noise missing for iteration {}, batch {}", i, b);
        noise = given[i][b];
        if (noise.count != input.count) {
          fail("User-provided noise size {} doesn't match model input size {} at iteration {}, batch {}", noise.count,
               input.count, i, b);
        }
      }

      Tensor step;
      if (!hasSteps) {
        step = makeTimestep(timestep[0]);
      } else {
        const auto& given = givenSteps->second;
        if (i >= given.size() || b >= given[i].size())
          fail("User-provided timestep missing for iteration {}, batch {}", i, b);
        step = given[i][b];
        if (step.count == 0) fail("User-provided timestep tensor is empty at iteration {}, batch {}", i, b);
        if (step.type != Tensor::INT_64)
          fail("Unsupported timestep data type at iteration {}, batch {}. Expected INT_64", i, b);
        int64_t value = 0;
        std::memcpy(&value, step.data, sizeof value);
        // Keeps the low 32 bits: 4294967301 becomes 5. The DDPM scheduler checks the range
        // afterwards.
        timestep[0] = static_cast<int32_t>(static_cast<uint32_t>(value));
      }

      Tensor mixed;
      if (m_scheduler) {
        mixed = m_scheduler->add_noise(input, noise, timestep);
        // The scheduler reports its errors by logging and returning an empty tensor, so the count
        // is what reveals a failure. Inputs of count 0 were refused above, which keeps the test
        // unambiguous.
        if (mixed.count != input.count) {
          fail("Scheduler returned wrong size: expected {}, got {} at iteration {}, batch {}", input.count, mixed.count,
               i, b);
        }
      }
      noisy[i].push_back(std::move(mixed));
      noises[i].push_back(std::move(noise));
      steps[i].push_back(std::move(step));
    }
  }
  // Replaces any noise and timesteps the caller supplied. This must follow the loop, which still
  // reads them through givenNoise and givenSteps.
  data["noisy_model_input"] = std::move(noisy);
  data["noise_input"] = std::move(noises);
  data["timestep"] = std::move(steps);
  return engine().run_on_device_training(data);
}

void UNET::get_dimensions(std::vector<uint32_t>& dims, LayerType layer) { engine().getTensorDimensions(layer, dims); }

void UNET::get_tensorQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& byteWidth,
                                LayerType layer) {
  engine().getTensorParam(layer, dataType, scale, offset, byteWidth);
}

// Failures are logged and returned as false rather than thrown, which is why m_engine is tested
// here instead of going through engine(). The role appears only in the log.
bool UNET::saveLoraAdapter(const std::string& adapter, const std::string& role) {
  if (!m_engine) {
    tevra::logf(logger(), kError,
                "UNET::saveLoraAdapter: specified {} engine type is invalid for saving LoRA adapters.", role);
    return false;
  }
  if (m_engine->saveLoraAdapter(adapter)) return true;
  tevra::logf(logger(), kWarn, "UNET::saveLoraAdapter: failed for {}", adapter);
  return false;
}

}  // namespace dunmar
