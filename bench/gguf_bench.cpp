// The GGUF reader on a file of about 8 MB of metadata (a vocabulary of 152,000 tokens with
// their scores and kinds), against reading the same bytes in plain 64 KiB reads.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dunmar/gguf/GGUF.hpp"
#include "support/GgufWriter.hpp"

namespace {

using tevra::test::GgufType;
using tevra::test::GgufWriter;

constexpr size_t kTokens = 152000;

// The file is generated on the first call and reused afterwards. Both benchmarks ask for the path
// before their loop, so generation is not timed. The process id in the name keeps concurrent runs
// apart.
const std::string& vocabularyFile() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / ("tevra-gguf-bench-" + std::to_string(::getpid()) + ".gguf");
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> kinds;
    tokens.reserve(kTokens);
    // Lengths and letters vary with i but are the same in every run. For i = 1, 7919 % 60 is 59,
    // so "tok1" is followed by 64 letters b, 68 bytes in all.
    for (size_t i = 0; i < kTokens; ++i) {
      // Texts of 8 to 71 bytes, about 40 on average.
      tokens.push_back("tok" + std::to_string(i) + std::string(5 + (i * 7919) % 60, static_cast<char>('a' + i % 26)));
      scores.push_back(-static_cast<float>(i));
      // The kinds cycle through 1, 2 and 3.
      kinds.push_back(static_cast<int32_t>(1 + i % 3));
    }
    GgufWriter w;
    w.string("general.architecture", "llama")
        .scalar("llama.block_count", GgufType::UInt32, uint32_t{32})
        .string("tokenizer.ggml.model", "gpt2")
        .stringArray("tokenizer.ggml.tokens", tokens)
        .array("tokenizer.ggml.scores", GgufType::Float32, scores)
        .array("tokenizer.ggml.token_type", GgufType::Int32, kinds);
    for (int l = 0; l < 32; ++l)
      w.tensor("blk." + std::to_string(l) + ".attn_q.weight", {4096, 4096}, 1);
    w.write(p);
    std::atexit([] { std::filesystem::remove(vocabularyFile()); });
    return p.string();
  }();
  return path;
}

void BM_ReadFile(benchmark::State& state) {
  const std::string& path = vocabularyFile();
  for (auto _ : state) {
    gguf::GGUFContext* context = nullptr;
    if (!gguf::readFile(path.c_str(), &context)) {
      state.SkipWithError("readFile failed");
      // SkipWithError does not leave the loop by itself, so the break is needed to keep the null
      // context from being used below.
      break;
    }
    benchmark::DoNotOptimize(context->metadataCount);
    // Freed in every iteration, so the time includes releasing the parsed metadata.
    gguf::freeContext(context);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

void BM_Fread64KiB(benchmark::State& state) {
  const std::string& path = vocabularyFile();
  std::vector<unsigned char> buffer(64 * 1024);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // The total is passed to DoNotOptimize so that the byte counts remain in use.
    size_t total = 0, n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) total += n;
    std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_Fread64KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
