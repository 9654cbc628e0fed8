// The DDPM noise scheduler: its schedule and mixed samples against published goldens (bit for
// bit), its refusals with the exact lines it logs, its settings file and the factory's cache.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/CapturingLogger.hpp"
#include "support/Capture.hpp"
#include "support/DiffusionFixtures.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/diffusion/DDPMScheduler.hpp"
#include "dunmar/diffusion/DiffusionScheduler.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/sampler/sampler-utils.hpp"

namespace {
namespace diffusion_scheduler_test {

using dunmar::DDPMScheduler;
using dunmar::DiffusionScheduler;
using dunmar::Tensor;
using nlohmann::json;
using tevra::test::bitsOf;
using tevra::test::CapturingLogger;
using tevra::test::floatsOf;
using tevra::test::floatTensor;
using tevra::test::halfTensor;
using tevra::test::halvesOf;
using tevra::test::TempDir;
using tevra::test::writeTextFile;

using Lines = std::vector<CapturingLogger::Line>;

// A scheduler read from its own settings file, logging into a capturing logger.
class SchedulerTest : public ::testing::Test {
 protected:
  // Attached before a test makes a scheduler, so lines logged during construction are captured
  // too.
  SchedulerTest() : m_env(tevra::test::makeTestEnv()) { m_env->addLogger(m_log.logger()); }

  // The factory finds schedulers by path, so a test that needs several has to give each its own
  // name. The directory belongs to the single test, which keeps the default name from meeting
  // another test's scheduler.
  std::filesystem::path settings(const json& content, const std::string& name = "scheduler.json") {
    return writeTextFile(m_dir.path(), name, content.dump());
  }

  // Writes to the default file name, so a second call in one test would meet the scheduler kept
  // for that path and miss its new settings. The result is null if the factory gives another kind
  // of scheduler.
  std::shared_ptr<DDPMScheduler> make(const json& content) {
    auto scheduler = DiffusionScheduler::create(m_env, settings(content));
    return std::dynamic_pointer_cast<DDPMScheduler>(scheduler);
  }

  TempDir m_dir;
  CapturingLogger m_log;
  std::shared_ptr<dunmar::Env> m_env;
};

// The form in which add_noise reports a refusal: no data, no type, no shape. It counts as
// borrowed, since there is no buffer to free.
void expectEmpty(const Tensor& tensor) {
  EXPECT_EQ(tensor.data, nullptr);
  EXPECT_EQ(tensor.type, Tensor::NO_TYPE);
  EXPECT_EQ(tensor.count, 0u);
  EXPECT_TRUE(tensor.dims.empty());
  EXPECT_TRUE(tensor.borrowed);
}

// Each entry is the running product of 1 - beta. With the defaults, the first is 1 - 0.0001 =
// 0.9999 and the second multiplies it by 1 - 0.00011992, which gives about 0.99978. Zero timesteps
// still give a scheduler, with an empty schedule.
TEST_F(SchedulerTest, SchedulesMatchTheGoldens) {
  struct Case {
    json settings;
    size_t steps;
    std::vector<std::pair<size_t, float>> alphas;
  };
  const Case cases[] = {
      {{{"num_train_timesteps", 1000}}, 1000, {{0, 0.999899983f}, {1, 0.999780059f}, {999, 4.03582817e-05f}}},
      {{{"num_train_timesteps", 1000}, {"beta_schedule", "scaled_linear"}}, 1000, {{999, 0.000733413501f}}},
      // The defaults written out give the same schedule.
      {{{"_class_name", "DDPMScheduler"}, {"num_train_timesteps", 1000}, {"beta_start", 0.0001}, {"beta_end", 0.02},
        {"beta_schedule", "linear"}},
       1000,
       {{1, 0.999780059f}, {999, 4.03582817e-05f}}},
      // A fraction is cut: 12.9 gives 12 timesteps; one timestep is beta_start alone.
      {{{"num_train_timesteps", 12.9}}, 12, {{0, 0.999899983f}}},
      {{{"num_train_timesteps", 1}, {"beta_start", 0.5}}, 1, {{0, 0.5f}}},
      {{{"num_train_timesteps", 0}}, 0, {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // Each case its own file: the factory keeps one scheduler per path.
    const auto scheduler = std::dynamic_pointer_cast<DDPMScheduler>(
        DiffusionScheduler::create(m_env, settings(c.settings, "case" + std::to_string(index++))));
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(scheduler->num_train_timesteps(), static_cast<int32_t>(c.steps));
    ASSERT_EQ(scheduler->cumulative_alphas().size(), c.steps);
    // Compared by bit pattern, so even a change in the last place fails. Reordering the float
    // arithmetic of the schedule may be enough to cause one.
    for (const auto& [t, alpha] : c.alphas) EXPECT_EQ(bitsOf(scheduler->cumulative_alphas()[t]), bitsOf(alpha)) << t;
  }
}

// The scaled-linear schedule against its definition in double precision: betas evenly spaced
// in square root from sqrt(beta_start) to sqrt(beta_end), squared; every cumulative product
// within the float arithmetic's drift of the exact one.
TEST_F(SchedulerTest, ScaledLinearScheduleIsItsDefinition) {
  struct Case {
    int steps;
    double start, end;
    double tolerance;  // relative, over the whole schedule
  };
  // The last case can be done by hand: the roots are 0.1 and 0.3, the betas 0.01 and 0.09, and the
  // products 0.99 and 0.99 * 0.91 = 0.9009. Longer schedules get a wider tolerance because
  // rounding errors build up along the product.
  const Case cases[] = {
      {1000, 0.00085, 0.012, 1e-4},
      {50, 0.0001, 0.02, 2e-5},
      {2, 0.01, 0.09, 1e-6},  // betas 0.01 and 0.09
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    const auto scheduler = std::dynamic_pointer_cast<DDPMScheduler>(DiffusionScheduler::create(
        m_env, settings({{"_class_name", "DDPMScheduler"}, {"num_train_timesteps", c.steps},
                         {"beta_schedule", "scaled_linear"}, {"beta_start", c.start}, {"beta_end", c.end}},
                        "scaled" + std::to_string(index++))));
    ASSERT_NE(scheduler, nullptr);
    ASSERT_EQ(scheduler->cumulative_alphas().size(), static_cast<size_t>(c.steps));
    const double from = std::sqrt(c.start), to = std::sqrt(c.end);
    double product = 1.0;
    for (int t = 0; t < c.steps; ++t) {
      // Starting from a double keeps the whole expression in floating point, so t / (steps - 1) is
      // not cut to an integer. A case needs at least two steps, or the divisor would be zero.
      const double root = from + (to - from) * t / (c.steps - 1);
      product *= 1.0 - root * root;
      // The tolerance is scaled by the product, which shrinks towards the end of the schedule. A
      // fixed margin would check the small late entries hardly at all.
      EXPECT_NEAR(scheduler->cumulative_alphas()[static_cast<size_t>(t)], product, c.tolerance * product) << t;
    }
  }
  // The settings name the expected class, so even the warning about the class name must be
  // missing.
  EXPECT_TRUE(m_log.lines().empty());
}

// The mix is sqrt(a) * sample + sqrt(1 - a) * noise, with a taken from the schedule at the
// timestep. The first element has no noise, so it shows sqrt(a) itself: 0.00635 at timestep 999,
// where almost nothing of the sample is left, and 0.99995 at timestep 0.
TEST_F(SchedulerTest, MixesSamplesAsThePublishedGoldens) {
  const auto scheduler = make({{"_class_name", "DDPMScheduler"}, {"num_train_timesteps", 1000}});
  ASSERT_NE(scheduler, nullptr);
  struct Case {
    int32_t timestep;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {999, {0.00635281671f, 0.512695551f, 0.243642136f}},
      {0, {0.999949992f, 2.00490046f, -0.997449756f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestep);
    Tensor samples = floatTensor({1.0f, 2.0f, -1.0f}, {1, 3});
    // Scale and offset play no part in mixing floats, but the result has to carry over those of
    // the samples.
    samples.scale = 0.5;
    samples.offset = 7;
    Tensor noise = floatTensor({0.0f, 0.5f, 0.25f}, {1, 3});
    const Tensor mixed = scheduler->add_noise(samples, noise, {c.timestep});
    EXPECT_EQ(mixed.type, Tensor::FLOAT_32);
    EXPECT_EQ(mixed.count, 3u);
    EXPECT_EQ(mixed.dims, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(mixed.scale, 0.5);
    EXPECT_EQ(mixed.offset, 7);
    EXPECT_FALSE(mixed.borrowed);
    // The result owns its buffer: the inputs may change or go.
    std::memset(samples.data, 0xFF, 12);
    noise = Tensor();
    EXPECT_EQ(bitsOf(floatsOf(mixed)), bitsOf(c.expected));
  }
  // Float16 in, float16 out: widened exactly, narrowed to nearest even.
  const Tensor mixed = scheduler->add_noise(halfTensor({0x3C00, 0x4000, 0xBC00}, {1, 3}),
                                            halfTensor({0x0000, 0x3800, 0x3400}, {1, 3}), {999});
  // The element type of the result follows the inputs, so half-precision tensors are not returned
  // as 32-bit floats.
  EXPECT_EQ(mixed.type, Tensor::FLOAT_16);
  EXPECT_EQ(halvesOf(mixed), (std::vector<uint16_t>{0x1E81, 0x381A, 0x33CC}));
  EXPECT_TRUE(m_log.lines().empty());
}

// Every element is fma(sqrt(a), x, round(sqrt(1 - a) * n)) whatever path computed it: sizes
// around the vector width, special values and subnormals included, in both element types.
TEST_F(SchedulerTest, EveryElementIsTheScalarFormula) {
  const auto scheduler = make({{"num_train_timesteps", 1000}, {"beta_schedule", "scaled_linear"}});
  ASSERT_NE(scheduler, nullptr);
  // A fixed seed, so a failing run can be repeated with the same values.
  std::mt19937 random(7);
  std::uniform_int_distribution<uint32_t> anyBits;
  std::normal_distribution<float> normal;
  // Sizes just below, at and above 8 cover the elements left over after whole vectors. The larger
  // ones do the same for long rows.
  for (const uint32_t perItem : {1u, 7u, 8u, 9u, 1023u, 1025u, 3000u}) {
    SCOPED_TRACE(perItem);
    const uint32_t batch = 3;
    std::vector<float> x(batch * perItem);
    std::vector<float> n(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      uint32_t w = anyBits(random);
      float pattern;
      std::memcpy(&pattern, &w, sizeof pattern);
      // Every fifth sample is a random bit pattern, so NaN, infinities and extreme exponents can
      // turn up. The others are ordinary values.
      x[i] = i % 5 == 0 ? pattern : normal(random);
      // A factor of 1e-40 puts the noise below the smallest normal float, so results differ if one
      // path flushes subnormals to zero.
      n[i] = i % 7 == 0 ? normal(random) * 1e-40f : normal(random);
    }
    // One timestep per item, in no sorted order. Using the first one for the whole batch would
    // give wrong values in the second and third item.
    const std::vector<int32_t> steps{0, 999, 500};
    const Tensor mixed = scheduler->add_noise(floatTensor(x, {batch, perItem}), floatTensor(n, {batch, perItem}), steps);
    std::vector<float> expected(x.size());
    std::vector<uint16_t> xh(x.size());
    std::vector<uint16_t> nh(x.size());
    std::vector<uint16_t> expectedHalves(x.size());
    for (uint32_t b = 0; b < batch; ++b) {
      const float a = scheduler->cumulative_alphas()[steps[b]];
      const float sa = std::sqrt(a);
      const float so = std::sqrt(1.0f - a);
      for (uint32_t k = 0; k < perItem; ++k) {
        const size_t i = size_t{b} * perItem + k;
        // The noise product is rounded first and the fma rounds once more at the end. Writing it
        // as two products and a sum, or swapping the roles of the two terms, could change the last
        // bit.
        expected[i] = std::fma(sa, x[i], so * n[i]);
        xh[i] = dunmar::fp32ToFp16(x[i]);
        nh[i] = dunmar::fp32ToFp16(n[i]);
        // Starts from the narrowed inputs widened again and not from the original floats, since
        // the scheduler never sees the precision lost in narrowing.
        expectedHalves[i] =
            dunmar::fp32ToFp16(std::fma(sa, dunmar::halfToFloat(xh[i]), so * dunmar::halfToFloat(nh[i])));
      }
    }
    // Comparing bits lets a NaN match itself, which a comparison of floats would not.
    EXPECT_EQ(bitsOf(floatsOf(mixed)), bitsOf(expected));
    const Tensor halves = scheduler->add_noise(halfTensor(xh, {batch, perItem}), halfTensor(nh, {batch, perItem}), steps);
    EXPECT_EQ(halvesOf(halves), expectedHalves);
  }
}

// A mismatch of size or type, or an unsupported type, logs a single line. Errors found later, in
// the shape or the timesteps, log their reason followed by the general failure line. A tensor
// without elements logs the general line alone.
TEST_F(SchedulerTest, RefusalsLogTheirLinesAndGiveTheEmptyTensor) {
  const auto scheduler = make({{"num_train_timesteps", 1000}});
  ASSERT_NE(scheduler, nullptr);
  const std::string failed = "Failed to add noise";
  struct Case {
    const char* what;
    Tensor samples;
    Tensor noise;
    std::vector<int32_t> timesteps;
    std::vector<std::string> lines;
  };
  // The first dimension is the batch, and each of its items needs one timestep. Timesteps are
  // checked in order and the first bad one ends the check: of 5, 2000 and -1 just 2000 is
  // reported. In the shape case, 2 * 2 = 4 does not match the 3 elements.
  Case cases[] = {
      {"sizes differ", floatTensor({1, 2, 3}, {3}), floatTensor({1, 2}, {2}), {0},
       {"original_samples and noise must have the same size"}},
      {"types differ", floatTensor({1, 2}, {2}), halfTensor({0, 0}, {2}), {0},
       {"original_samples and noise must have the same data type"}},
      {"int32 tensors", tevra::test::int32Tensor({1, 2}, {2}), tevra::test::int32Tensor({1, 2}, {2}), {0},
       {"Unsupported data type for add_noise. Only float32 and float16 are supported."}},
      {"shape and count differ", floatTensor({1, 2, 3}, {2, 2}), floatTensor({1, 2, 3}, {2, 2}), {0, 0},
       {"original_samples size does not match shape", failed}},
      {"one timestep for two items", floatTensor({1, 2, 3, 4, 5, 6}, {2, 3}), floatTensor({1, 2, 3, 4, 5, 6}, {2, 3}),
       {0},
       {"timesteps size must match batch size", failed}},
      {"only the first bad timestep", floatTensor({1, 2, 3}, {3, 1}), floatTensor({1, 2, 3}, {3, 1}), {5, 2000, -1},
       {"timestep 2000 out of range [0, 1000)", failed}},
      {"a negative timestep", floatTensor({1}, {1}), floatTensor({1}, {1}), {-1},
       {"timestep -1 out of range [0, 1000)", failed}},
      {"no elements, no batch", floatTensor({}, {0}), floatTensor({}, {0}), {}, {failed}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_log.clear();
    expectEmpty(scheduler->add_noise(c.samples, c.noise, c.timesteps));
    Lines expected;
    // Each refusal is logged at error level, and the comparison covers the level and the order of
    // the lines as well as their text.
    for (const std::string& line : c.lines) expected.push_back({tevra::log::kError, line});
    EXPECT_EQ(m_log.lines(), expected);
  }
  // An empty shape holds one element of a batch of one.
  m_log.clear();
  const Tensor single = scheduler->add_noise(floatTensor({1.0f}, {}), floatTensor({0.0f}, {}), {999});
  // With noise of 0 the result is sqrt(a) at timestep 999, the same value as in the goldens above.
  EXPECT_EQ(floatsOf(single), (std::vector<float>{0.00635281671f}));
  EXPECT_TRUE(m_log.lines().empty());
}

// An unknown beta schedule is logged but does not stop construction. The name is case-sensitive,
// so "Linear" is not "linear". The scheduler that results has no entries, and the error comes back
// with each attempt to add noise.
TEST_F(SchedulerTest, AnEmptyScheduleRefusesEveryTimestep) {
  struct Case {
    json settings;
    Lines construction;
  };
  const Case cases[] = {
      {{{"_class_name", "DDPMScheduler"}, {"num_train_timesteps", 1000}, {"beta_schedule", "Linear"}},
       {{tevra::log::kError, "Unsupported beta_schedule: Linear"}}},
      {{{"_class_name", "DDPMScheduler"}, {"num_train_timesteps", 0}}, {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    m_log.clear();
    const auto scheduler = DiffusionScheduler::create(m_env, settings(c.settings, "empty" + std::to_string(index++)));
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(m_log.lines(), c.construction);
    m_log.clear();
    expectEmpty(scheduler->add_noise(floatTensor({1}, {1}), floatTensor({1}, {1}), {0}));
    // The upper limit shown is 0 even in the case whose settings ask for 1000 timesteps: the range
    // reflects the empty schedule.
    EXPECT_EQ(m_log.lines(), (Lines{{tevra::log::kError, "timestep 0 out of range [0, 0)"},
                                    {tevra::log::kError, "Failed to add noise"}}));
  }
}

// A missing name, another scheduler's name and a value that isn't a string are treated alike: one
// warning, and then the default scheduler. A wrong type here does not throw, in contrast to
// "beta_schedule".
TEST_F(SchedulerTest, TheClassNameIsOnlyAWarning) {
  const std::string warning = "DDPMScheduler not found in model; applying default DDPMScheduler.";
  const struct {
    json settings;
    bool warned;
  } cases[] = {
      {{{"num_train_timesteps", 1000}}, true},
      {{{"_class_name", "EulerScheduler"}, {"num_train_timesteps", 1000}}, true},
      {{{"_class_name", 3}, {"num_train_timesteps", 1000}}, true},
      {{{"_class_name", "DDPMScheduler"}, {"num_train_timesteps", 1000}}, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    m_log.clear();
    const auto scheduler = DiffusionScheduler::create(m_env, settings(c.settings, "class" + std::to_string(index++)));
    const Lines expected = c.warned ? Lines{{tevra::log::kWarn, warning}} : Lines{};
    EXPECT_EQ(m_log.lines(), expected);
    const auto ddpm = std::dynamic_pointer_cast<DDPMScheduler>(scheduler);
    ASSERT_NE(ddpm, nullptr);
    // The warning changes nothing in the result. With or without the right name, the last entry is
    // that of the default linear schedule.
    EXPECT_EQ(bitsOf(ddpm->cumulative_alphas()[999]), bitsOf(4.03582817e-05f));
  }
}

TEST_F(SchedulerTest, BadSettingsThrowAndAreNotKept) {
  struct Case {
    const char* text;
    const char* fragment;  // of the exception's text
  };
  // Nested past the bound of outside JSON texts: refused before the parse.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // "num_train_timesteps" has no default in a settings file, so {} is refused, while the beta keys
  // may be left out but not set to null or to another type.
  const Case cases[] = {
      {deep.c_str(), "JSON text nested deeper than 512 levels"},
      {"{}", "type must be number, but is null"},
      {R"({"num_train_timesteps": "1000"})", "type must be number, but is string"},
      {R"({"num_train_timesteps": 10, "beta_start": null})", "type must be number, but is null"},
      {R"({"num_train_timesteps": 10, "beta_end": "0.02"})", "type must be number, but is string"},
      {R"({"num_train_timesteps": 10, "beta_schedule": 5})", "type must be string, but is number"},
      {"[1]", "cannot use operator[] with a string argument with array"},
      {"{", "parse error"},
      {R"({"num_train_timesteps": -1})", "cannot create std::vector larger than max_size()"},
      // Clamped to the lowest 32-bit value, not an undefined conversion.
      {R"({"num_train_timesteps": -1e12})", "cannot create std::vector larger than max_size()"},
      // A few bytes may not ask for gigabytes: past 2^20 timesteps the schedule is refused
      // before its vectors are made (2^31 - 1 after clamping: 8 GiB of betas).
      {R"({"num_train_timesteps": 1048577})",
       "DDPMScheduler: num_train_timesteps 1048577 exceeds the longest schedule, 1048576 timesteps"},
      {R"({"num_train_timesteps": 1e300, "beta_schedule": "scaled_linear"})",
       "DDPMScheduler: num_train_timesteps 2147483647 exceeds the longest schedule, 1048576 timesteps"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters, as the nested text alone is 200000 characters long.
    SCOPED_TRACE(std::string(c.text).substr(0, 40));
    // The same path is used for each case. If a failed construction left something behind for it,
    // the next case would meet that instead of its own text.
    const auto path = writeTextFile(m_dir.path(), "bad.json", c.text);
    try {
      DiffusionScheduler::create(m_env, path);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // Pins down the exception type for a negative count, which the loop above checks by message
  // alone.
  EXPECT_THROW(DiffusionScheduler::create(m_env, writeTextFile(m_dir.path(), "bad.json", R"({"num_train_timesteps": -1})")),
               std::length_error);
  // The longest schedule itself is built.
  EXPECT_EQ(make({{"num_train_timesteps", 1 << 20}})->cumulative_alphas().size(), size_t{1} << 20);
  // Nothing was kept for the path: the mended file is read now.
  const auto scheduler = std::dynamic_pointer_cast<DDPMScheduler>(
      DiffusionScheduler::create(m_env, writeTextFile(m_dir.path(), "bad.json", R"({"num_train_timesteps": 3})")));
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(scheduler->num_train_timesteps(), 3);
}

TEST_F(SchedulerTest, TheFactoryKeepsOneSchedulerPerAbsolutePath) {
  const auto path = settings({{"_class_name", "DDPMScheduler"}, {"num_train_timesteps", 1000}}, "x.json");
  const auto relative = std::filesystem::relative(path, std::filesystem::current_path());
  ASSERT_TRUE(relative.is_relative());

  // Another environment gets the same object, which keeps logging to the first one.
  const auto first = DiffusionScheduler::create(m_env, path);
  CapturingLogger other;
  auto otherEnv = tevra::test::makeTestEnv();
  otherEnv->addLogger(other.logger());
  // The path alone decides which object is returned. The environment passed in has no say once a
  // scheduler is kept for that path.
  EXPECT_EQ(DiffusionScheduler::create(otherEnv, path), first);
  m_log.clear();
  // Timestep 1000 is the first one outside [0, 1000), used here to make the scheduler log its two
  // lines of refusal.
  first->add_noise(floatTensor({1}, {1}), floatTensor({1}, {1}), {1000});
  EXPECT_EQ(m_log.lines().size(), 2u);
  EXPECT_TRUE(other.lines().empty());

  // A relative path and its "./" form differ as absolute texts (nothing is resolved), and
  // later changes to the file are not seen.
  writeTextFile(m_dir.path(), "x.json", R"({"_class_name": "DDPMScheduler", "num_train_timesteps": 5})");
  const auto plain = DiffusionScheduler::create(m_env, relative);
  const auto dotted = DiffusionScheduler::create(m_env, std::filesystem::path(".") / relative);
  EXPECT_NE(plain, first);
  // Both texts lead to the same file, but each gets a scheduler of its own because the paths are
  // compared as written.
  EXPECT_NE(dotted, plain);
  EXPECT_EQ(DiffusionScheduler::create(m_env, relative), plain);
  EXPECT_EQ(dotted->num_train_timesteps(), 5);
  EXPECT_EQ(DiffusionScheduler::create(m_env, path)->num_train_timesteps(), 1000);
}

TEST_F(SchedulerTest, AMissingFileIsNamedAsPassed) {
  const auto missing = std::filesystem::relative(m_dir.path(), std::filesystem::current_path()) / "none.json";
  // The relative path goes first and has to appear in the message as given, not in the absolute
  // form under which schedulers are kept.
  for (const std::filesystem::path& path : {missing, m_dir.path() / "none.json"}) {
    try {
      DiffusionScheduler::create(m_env, path);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path.string() + ": file does not exist");
    }
  }
}

TEST_F(SchedulerTest, TheBaseRefusesToAddNoise) {
  // Built directly and not through the factory, which needs a settings file. Without one the base
  // reports 1000 timesteps.
  const DiffusionScheduler base(m_env);
  EXPECT_EQ(base.num_train_timesteps(), 1000);
  expectEmpty(base.add_noise(floatTensor({1}, {1}), floatTensor({1}, {1}), {0}));
  // The arguments are ones the DDPM scheduler would accept, so the refusal comes from the base
  // itself. It logs this one line without the general failure line, and the leading dash is part
  // of the text.
  EXPECT_EQ(m_log.lines(), (Lines{{tevra::log::kError, "-DiffusionScheduler does not support add_noise"}}));
}

}  // namespace diffusion_scheduler_test
}  // namespace
