// Whole answers of a dialog over the tests' scripted engines: a models directory holding a
// tokenizer with one token per printable ASCII character (ids 0 to 94) and "<s>" (95) and
// "</s>" (96), the environment over it, and the figures every answer benchmark reports.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ResourceManager.hpp"

namespace tevra::bench {

constexpr int32_t kAnswerBos = tevra::test::kBosToken;
constexpr int32_t kAnswerEos = tevra::test::kEosToken;

struct AnswerEnv {
  // `name` keeps the directory apart from other benchmarks' in the temporary directory.
  explicit AnswerEnv(const std::string& name) {
    using nlohmann::json;
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson();
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", dir.string()}}}});
  }
  ~AnswerEnv() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  AnswerEnv(const AnswerEnv&) = delete;
  AnswerEnv& operator=(const AnswerEnv&) = delete;

  std::filesystem::path dir;
  std::shared_ptr<dunmar::Env> env;
};

// Tokens per second, tokens per engine step and tokens per answer of a run.
inline void setAnswerCounters(benchmark::State& state, uint64_t tokens, uint64_t steps) {
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["tokens/step"] = steps == 0 ? 0.0 : static_cast<double>(tokens) / static_cast<double>(steps);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

}  // namespace tevra::bench
