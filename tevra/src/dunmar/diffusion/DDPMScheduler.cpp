#include "dunmar/diffusion/DDPMScheduler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/OwnedTensor.hpp"
#include "dunmar/diffusion/NoiseMix.hpp"
#include "dunmar/nsp/StepData.hpp"
#include "support/JsonDepth.hpp"
#include "support/JsonNumber.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

using nlohmann::json;

// n evenly spaced values from a to b: one float step, value i = fma(i, step, a). The last
// value is not forced to b.
// The longest schedule a settings file may ask for: far beyond any trained model's count,
// and a bound on what a few bytes of settings make the scheduler allocate.
constexpr int32_t kMaxTrainTimesteps = 1 << 20;

std::vector<float> linspace(float a, float b, int32_t n) {
  if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  if (n > kMaxTrainTimesteps) {
    throw std::length_error("DDPMScheduler: num_train_timesteps " + std::to_string(n) +
                            " exceeds the longest schedule, " + std::to_string(kMaxTrainTimesteps) + " timesteps");
  }
  std::vector<float> values(static_cast<size_t>(n));
  if (n == 1) values[0] = a;
  if (n <= 1) return values;
  const float step = (b - a) / static_cast<float>(n - 1);
  for (int32_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = std::fma(static_cast<float>(i), step, a);
  return values;
}

// A float setting when present (a number or boolean; anything else, null included, is the
// JSON library's type error 302), else the default.
float floatSetting(const json& settings, const char* key, float fallback) {
  const auto it = settings.find(key);
  return it == settings.end() ? fallback : it->get<float>();
}

// Float16 elements are widened in blocks of this many, on the stack.
constexpr size_t kBlock = 1024;

// The result: `count` elements of the samples' type, with their scale, offset and dimensions.
Tensor resultLike(const Tensor& samples, uint64_t count) {
  Tensor result = detail::makeOwnedTensor(samples.type, count);
  result.scale = samples.scale;
  result.offset = samples.offset;
  result.dims = samples.dims;
  return result;
}

void widen(const uint16_t* halves, size_t count, float* out) noexcept {
  dequantizeToFloat(QNN_DATATYPE_FLOAT_16, halves, count, 1.0, 0, out);
}

}  // namespace

DDPMScheduler::DDPMScheduler(std::shared_ptr<Env> env, const std::string& path)
    : DiffusionScheduler(std::move(env)) {
  std::string text;
  if (!pal::files::readRegular(path, text))
    throw std::runtime_error("Failed to open config file: " + path);
  tevra::checkJsonNesting(text);
  json settings = json::parse(text);
  // The inserting subscript: a null document becomes an object, any other non-object is the
  // library's type error 305.
  if (settings["_class_name"] != "DDPMScheduler") {
    tevra::logf(logger(), kWarn, "DDPMScheduler not found in model; applying default DDPMScheduler.");
  }
  m_numTrainTimesteps = tevra::config::toI32(settings["num_train_timesteps"]);
  const float betaStart = floatSetting(settings, "beta_start", 0.0001f);
  const float betaEnd = floatSetting(settings, "beta_end", 0.02f);
  const auto scheduleIt = settings.find("beta_schedule");
  const std::string schedule = scheduleIt == settings.end() ? "linear" : scheduleIt->get<std::string>();

  std::vector<float> betas;
  if (schedule == "linear") {
    betas = linspace(betaStart, betaEnd, m_numTrainTimesteps);
  } else if (schedule == "scaled_linear") {
    betas = linspace(std::sqrt(betaStart), std::sqrt(betaEnd), m_numTrainTimesteps);
    for (float& beta : betas) beta = beta * beta;
  } else {
    tevra::logf(logger(), kError, "Unsupported beta_schedule: {}", schedule);
    return;
  }
  m_cumulativeAlphas.resize(betas.size());
  float product = 1.0f;
  for (size_t t = 0; t < betas.size(); ++t) {
    const float alpha = 1.0f - betas[t];
    product = t == 0 ? alpha : product * alpha;
    m_cumulativeAlphas[t] = product;
  }
}

DDPMScheduler::~DDPMScheduler() = default;

Tensor DDPMScheduler::add_noise(const Tensor& original_samples, const Tensor& noise,
                                const std::vector<int32_t>& timesteps) const {
  const auto log = logger();
  if (original_samples.count != noise.count) {
    tevra::logf(log, kError, "original_samples and noise must have the same size");
    return Tensor();
  }
  if (original_samples.type != noise.type) {
    tevra::logf(log, kError, "original_samples and noise must have the same data type");
    return Tensor();
  }
  const int32_t type = original_samples.type;
  if (type != Tensor::FLOAT_16 && type != Tensor::FLOAT_32) {
    tevra::logf(log, kError, "Unsupported data type for add_noise. Only float32 and float16 are supported.");
    return Tensor();
  }
  const uint64_t count = original_samples.count;
  const auto fail = [&log]() {
    tevra::logf(log, kError, "Failed to add noise");
    return Tensor();
  };

  // The shape: its product must be the count (an empty shape holds one element); a product
  // that overflows matches no count.
  const std::vector<uint32_t>& dims = original_samples.dims;
  uint64_t product = 1;
  bool overflow = false;
  for (const uint32_t dim : dims) overflow = overflow || __builtin_mul_overflow(product, uint64_t{dim}, &product);
  if (overflow || product != count) {
    tevra::logf(log, kError, "original_samples size does not match shape");
    return fail();
  }
  const uint64_t batch = dims.empty() ? 1 : dims[0];
  if (timesteps.size() != batch) {
    tevra::logf(log, kError, "timesteps size must match batch size");
    return fail();
  }
  const auto steps = static_cast<int32_t>(m_cumulativeAlphas.size());
  for (const int32_t t : timesteps) {
    if (t < 0 || t >= steps) {
      tevra::logf(log, kError, "timestep {} out of range [0, {})", t, steps);
      return fail();
    }
  }
  // Batch and per-item sizes only now: a count of 0 may come with a batch of 0.
  if (count == 0) return fail();

  Tensor result = resultLike(original_samples, count);
  const uint64_t perItem = count / batch;
  for (uint64_t b = 0; b < batch; ++b) {
    const float a = m_cumulativeAlphas[static_cast<size_t>(timesteps[b])];
    const float sa = std::sqrt(a);
    const float so = std::sqrt(1.0f - a);
    const uint64_t first = b * perItem;
    if (type == Tensor::FLOAT_32) {
      detail::mixNoise(static_cast<float*>(result.data) + first,
                       static_cast<const float*>(original_samples.data) + first,
                       static_cast<const float*>(noise.data) + first, perItem, sa, so);
      continue;
    }
    const auto* x = static_cast<const uint16_t*>(original_samples.data) + first;
    const auto* n = static_cast<const uint16_t*>(noise.data) + first;
    auto* out = static_cast<uint16_t*>(result.data) + first;
    std::array<float, kBlock> xs;
    std::array<float, kBlock> ns;
    for (uint64_t done = 0; done < perItem; done += kBlock) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kBlock, perItem - done));
      widen(x + done, length, xs.data());
      widen(n + done, length, ns.data());
      detail::mixNoise(xs.data(), xs.data(), ns.data(), length, sa, so);
      fp32ToFp16(out + done, xs.data(), length);
    }
  }
  return result;
}

}  // namespace dunmar
