// The chat-format bridge: loading the encoding against reading and hashing its file, a
// parser's copy of the encoding, feeding content tokens, and taking the current content
// against a malloc and memcpy of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chatfmt/Markers.hpp"
#include "chatfmt/Sha256.hpp"
#include "harmony/harmony_c.h"
#include "support/CountingNew.hpp"

namespace {

std::string vocabDir() {
  const char* dir = std::getenv("TEVRA_HARMONY_VOCAB_DIR");
  return dir ? dir : TEVRA_HARMONY_BENCH_VOCAB_DIR;
}

std::string vocabFile() { return vocabDir() + "/o200k_base.tiktoken"; }

bool haveVocab(benchmark::State& state) {
  if (::access(vocabFile().c_str(), R_OK) == 0) return true;
  state.SkipWithError("no rank file: run ctest -R bridges_harmony_vocab or set TEVRA_HARMONY_VOCAB_DIR");
  return false;
}

HarmonyEncodingHandle* encoding() {
  static HarmonyEncodingHandle* e = harmony_encoding_new("HarmonyGptOss", vocabFile().c_str());
  return e;
}

// A parser inside an assistant message's content.
HarmonyParserHandle* contentParser();

// Content tokens of ordinary text: a thousand ids that decode to printable ASCII, repeated.
std::vector<uint32_t> contentTokens(size_t n) {
  static const std::vector<uint32_t> ascii = [] {
    std::vector<uint32_t> ids;
    for (uint32_t id = 1000; ids.size() < 1000; ++id) {
      HarmonyParserHandle* p = contentParser();
      harmony_parser_process(p, id);
      char* text = harmony_parser_current_content(p);
      bool printable = text && *text;
      for (const char* c = text; printable && *c; ++c) printable = *c >= 0x20 && *c < 0x7f;
      if (printable) ids.push_back(id);
      harmony_free_string(text);
      harmony_parser_free(p);
    }
    return ids;
  }();
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = ascii[i % ascii.size()];
  return out;
}

// A parser inside an assistant message's content.
HarmonyParserHandle* contentParser() {
  HarmonyParserHandle* p = harmony_parser_new(encoding(), "assistant", 0);
  harmony_parser_process(p, chatfmt::ids::kMessage);
  return p;
}

void BM_ReadAndHashVocabFile(benchmark::State& state) {
  if (!haveVocab(state)) return;
  for (auto _ : state) {
    const int fd = ::open(vocabFile().c_str(), O_RDONLY | O_CLOEXEC);
    std::string data(3613922, '\0');
    size_t got = 0;
    for (ssize_t n; got < data.size() && (n = ::read(fd, data.data() + got, data.size() - got)) > 0;)
      got += size_t(n);
    ::close(fd);
    benchmark::DoNotOptimize(chatfmt::sha256Hex(data));
  }
}
BENCHMARK(BM_ReadAndHashVocabFile)->Unit(benchmark::kMillisecond);

void BM_EncodingLoad(benchmark::State& state) {
  if (!haveVocab(state)) return;
  for (auto _ : state) {
    HarmonyEncodingHandle* e = harmony_encoding_new("HarmonyGptOss", vocabFile().c_str());
    if (!e) state.SkipWithError("load failed");
    harmony_encoding_free(e);
  }
}
BENCHMARK(BM_EncodingLoad)->Unit(benchmark::kMillisecond);

void BM_ParserCopiesTheEncoding(benchmark::State& state) {
  if (!haveVocab(state)) return;
  for (auto _ : state) harmony_parser_free(harmony_parser_new(encoding(), "assistant", 0));
}
BENCHMARK(BM_ParserCopiesTheEncoding);

void BM_FeedContentTokens(benchmark::State& state) {
  if (!haveVocab(state)) return;
  const auto ids = contentTokens(size_t(state.range(0)));
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    HarmonyParserHandle* p = contentParser();
    const uint64_t before = tevra::test::allocationsSoFar();
    state.ResumeTiming();
    for (uint32_t id : ids) benchmark::DoNotOptimize(harmony_parser_process(p, id));
    state.PauseTiming();
    allocations += tevra::test::allocationsSoFar() - before;
    harmony_parser_free(p);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["allocs_per_token"] =
      double(allocations) / double(state.iterations()) / double(state.range(0));
}
BENCHMARK(BM_FeedContentTokens)->Arg(32768)->Unit(benchmark::kMicrosecond);

void BM_CurrentContent(benchmark::State& state) {
  if (!haveVocab(state)) return;
  HarmonyParserHandle* p = contentParser();
  for (uint32_t id : contentTokens(size_t(state.range(0)))) harmony_parser_process(p, id);
  size_t bytes = 0;
  for (auto _ : state) {
    char* s = harmony_parser_current_content(p);
    bytes = std::strlen(s);
    harmony_free_string(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["content_bytes"] = double(bytes);
  harmony_parser_free(p);
}
BENCHMARK(BM_CurrentContent)->Arg(16384);

// The yardstick of BM_CurrentContent: one malloc and a memcpy of the same content.
void BM_MallocAndCopyContent(benchmark::State& state) {
  if (!haveVocab(state)) return;
  HarmonyParserHandle* p = contentParser();
  for (uint32_t id : contentTokens(size_t(state.range(0)))) harmony_parser_process(p, id);
  char* content = harmony_parser_current_content(p);
  const size_t n = std::strlen(content);
  for (auto _ : state) {
    char* s = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(s, content, n + 1);
    benchmark::DoNotOptimize(s);
    std::free(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  harmony_free_string(content);
  harmony_parser_free(p);
}
BENCHMARK(BM_MallocAndCopyContent)->Arg(16384);

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays in the heap, so that repeated loads and parsers measure the library
  // rather than the first-touch page faults of memory returned to the system (costly on
  // virtual machines); the allocations themselves are counted as before.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
