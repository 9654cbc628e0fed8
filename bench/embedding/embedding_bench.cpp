// The embedding paths against a memcpy of the bytes they write:
//   T2E: 4096 ids of 8 KiB rows from a 1 GiB mapped table (counter: allocations per call);
//   requantisation of 4096 x 4096 table elements (u8 -> u16, s16 -> s8, u4 -> u16);
//   the text encoder's query around its engine (512 rows of 1024 floats), against the
//   engine's run alone;
//   table construction over 64 MiB and 1 GiB files.
// Tables are sparse files in a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/encoders/Embedding.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/encoders/EncoderSetup.hpp"
#include "dunmar/encoders/LUT.hpp"
#include "support/Capture.hpp"
#include "support/CountingNew.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ScriptedEngine.hpp"

namespace {

using nlohmann::json;

constexpr uint64_t kRowBytes = 8192;  // 2048 float32 elements
constexpr size_t kIds = 4096;

// The constructor prepares everything the LUT and Embedding benchmarks share: the scripted engine
// type named in their configs, a tokenizer file in the temporary directory and an environment
// whose models path is that directory, so a config can name "tokenizer.json" without a path.
struct Workspace {
  Workspace() {
    tevra::test::registerScriptedEngine();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any encoder can open the file.
    std::ofstream(dir.path() / "tokenizer.json") << tevra::test::perCharTokenizerJson();
    env = tevra::test::makeTestEnv(json{{"path", {{"models", dir.path().string()}}}});
  }
  // A sparse table of `bytes` bytes whose first 4096 rows hold data.
  std::string table(const std::string& name, uint64_t bytes) {
    const auto path = (dir.path() / name).string();
    // An existing file is returned as it is, whatever size is asked for, so a name must stand for
    // one size. This also spares the rewrite when the library calls a benchmark function again to
    // settle its iteration count.
    if (std::filesystem::exists(path)) return path;
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    // ftruncate sets the length without writing data, so even the 1 GiB table takes little disk
    // space. A failure aborts the run, since a short table would make later row offsets invalid.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::abort();
    std::vector<uint8_t> row(kRowBytes);
    for (uint64_t r = 0; r < 64; ++r) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(r + i);
      // The 64 written rows are spread evenly over the file: in a 1 GiB table they lie 16 MiB
      // apart, in a 64 MiB table 1 MiB apart. The ranges between them are holes that read as
      // zeros.
      if (::pwrite(fd, row.data(), row.size(), static_cast<off_t>(r * (bytes / 64))) < 0) std::abort();
    }
    ::close(fd);
    return path;
  }
  // n-embd is kRowBytes / 4 = 2048 elements, which at four bytes each gives the 8192-byte rows
  // that the benchmarks size their buffers for. Change the row size through kRowBytes only, so
  // that both stay in step.
  json lutConfig(const std::string& path) const {
    return {{"type", "lut"},
            {"lut-path", path},
            {"tokenizer", "tokenizer.json"},
            {"context", {{"n-embd", kRowBytes / 4}, {"n-vocab", 97}}}};
  }

  // Declared before env, so the directory outlives the environment when the members are destroyed
  // in reverse order.
  tevra::test::TempDir dir;
  std::shared_ptr<dunmar::Env> env;
};

// Built on the first call and kept until exit, so the benchmarks share one directory and
// environment, and tables made by one can be reused by another.
Workspace& workspace() {
  static Workspace w;
  return w;
}

std::vector<int32_t> randomIds(uint64_t rows) {
  // The fixed seed gives BM_T2E and BM_T2EMemcpy the same ids in the same order, so both touch the
  // same rows.
  std::mt19937 random(7);
  // The distribution includes its upper bound, hence rows - 1. For the 1 GiB table, 2^30 / 8192 =
  // 131072 rows give ids from 0 to 131071.
  std::uniform_int_distribution<int32_t> pick(0, static_cast<int32_t>(rows - 1));
  std::vector<int32_t> ids(kIds);
  for (auto& id : ids) id = pick(random);
  return ids;
}

constexpr uint64_t kTableBytes = uint64_t{1} << 30;

void BM_T2E(benchmark::State& state) {
  Workspace& w = workspace();
  dunmar::LUT lut(w.env, w.lutConfig(w.table("t1g.bin", kTableBytes)));
  const auto ids = randomIds(kTableBytes / kRowBytes);
  std::vector<uint8_t> out(kIds * kRowBytes);
  lut.encode(ids, out);  // pages in
  size_t allocations = 0;
  for (auto _ : state) {
    // A new count for each iteration covers the encode call alone; the sum is divided by the
    // iteration count after the loop.
    tevra::test::AllocationCount count;
    lut.encode(ids, out);
    allocations += count.value();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocations/call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kIds * kRowBytes));
}
BENCHMARK(BM_T2E)->Unit(benchmark::kMicrosecond);

// The same rows copied by hand from the same mapping.
void BM_T2EMemcpy(benchmark::State& state) {
  Workspace& w = workspace();
  dunmar::LUT lut(w.env, w.lutConfig(w.table("t1g.bin", kTableBytes)));
  const auto ids = randomIds(kTableBytes / kRowBytes);
  std::vector<uint8_t> out(kIds * kRowBytes);
  const uint8_t* table = lut.getEmbeddingLut();
  lut.encode(ids, out);  // pages in
  for (auto _ : state) {
    uint8_t* to = out.data();
    for (int32_t id : ids) {
      // The offset is computed in 64 bits. The highest id, 131071, starts at byte 1073733632,
      // exactly one row before the end of the table.
      std::memcpy(to, table + static_cast<uint64_t>(id) * kRowBytes, kRowBytes);
      to += kRowBytes;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kIds * kRowBytes));
}
BENCHMARK(BM_T2EMemcpy)->Unit(benchmark::kMicrosecond);

// ---- requantisation -----------------------------------------------------------------------

constexpr size_t kElements = 4096 * 4096;

// One conversion, by datatype name. toBytes is the width of one destination element and sizes both
// the output buffer and the engine's tensor, so it must agree with the type in to.
struct Pair {
  const char* from;
  const char* to;
  size_t toBytes;
};
constexpr Pair kPairs[] = {
    {"QNN_DATATYPE_UFIXED_POINT_8", "QNN_DATATYPE_UFIXED_POINT_16", 2},
    {"QNN_DATATYPE_SFIXED_POINT_16", "QNN_DATATYPE_SFIXED_POINT_8", 1},
    {"QNN_DATATYPE_UFIXED_POINT_4", "QNN_DATATYPE_UFIXED_POINT_16", 2},
};

// Builds an encoder whose own datatype is the pair's source and whose scripted engine declares the
// destination. Scale and offset differ between the two sides (0.02 and -3 against 0.01 and 5).
std::unique_ptr<dunmar::Embedding> requantizer(const Pair& pair) {
  Workspace& w = workspace();
  json config{{"tokenizer", "tokenizer.json"},
              {"context", {{"size", 8}, {"n-vocab", 97}, {"n-embd", 4}, {"embedding-datatype", pair.from},
                           {"quant-param", {{"scale", 0.02}, {"offset", -3}}}}},
              {"engine", {{"type", "scripted"}, {"features", 2},
                          {"tensor-param", {{"datatype", pair.to}, {"scale", 0.01}, {"offset", 5}, {"bytes", pair.toBytes}}}}}};
  return std::make_unique<dunmar::Embedding>(w.env, config);
}

void BM_Requantize(benchmark::State& state) {
  const Pair& pair = kPairs[state.range(0)];
  auto encoder = requantizer(pair);
  // Two bytes per element suit the widest source, the 16-bit one; the 8-bit and 4-bit sources need
  // less of the buffer.
  std::vector<uint8_t> in(kElements * 2);
  // As 31 is odd, the pattern runs through all 256 byte values before it repeats: 7, 38, 69 and so
  // on, reaching 255 at i = 8 and wrapping to 30 at i = 9.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 31 + 7);
  std::vector<uint8_t> out(kElements * pair.toBytes);
  for (auto _ : state) {
    encoder->requantizeEmbeddings(in.data(), out.data(), kElements);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(pair.from + 14) + " -> " + (pair.to + 14));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
// DenseRange includes both ends, so 0 to 2 are the indices of kPairs. A new pair needs a higher
// upper bound here to be run.
BENCHMARK(BM_Requantize)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_MemcpyBytes(benchmark::State& state) {
  // The largest argument, kElements * 2 = 33554432 bytes, is also kIds * kRowBytes, so one run
  // serves as the bound for both the 16-bit destinations and the lookup.
  const auto bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in(bytes, 7);
  std::vector<uint8_t> out(bytes);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// The requantisation destinations (16- and 8-bit), the text encoder's rows and the rows of
// the lookup.
BENCHMARK(BM_MemcpyBytes)->Arg(kElements * 2)->Arg(kElements)->Arg(512 * 1024 * 4)->Unit(benchmark::kMicrosecond);

// ---- the text encoder's query ---------------------------------------------------------------

std::unique_ptr<dunmar::Embedding> textEncoder() {
  Workspace& w = workspace();
  // The context size of 512 matches kText, whose 512 characters become one token each. No
  // embedding datatype or tensor parameters are set here, unlike in requantizer.
  json config{{"tokenizer", "tokenizer.json"},
              {"context", {{"size", 512}, {"n-vocab", 97}, {"n-embd", 1024}}},
              {"engine", {{"type", "scripted"}, {"features", 2}}}};
  return std::make_unique<dunmar::Embedding>(w.env, config);
}

const std::string kText(512, 'a');

void BM_EncodeQuery(benchmark::State& state) {
  auto encoder = textEncoder();
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    encoder->encode(kText, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_EncodeQuery)->Unit(benchmark::kMicrosecond);

// The engine's run alone, on the same ids.
void BM_EncodeEngineOnly(benchmark::State& state) {
  auto encoder = textEncoder();
  const std::vector<int32_t> ids(512, tevra::test::charToken('a'));
  std::vector<float> out;
  for (auto _ : state) {
    encoder->engine()->process(ids, std::vector<int32_t>(), out, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeEngineOnly)->Unit(benchmark::kMicrosecond);

// The tokenizer's part of the query alone: the same text into ids as the encoder reads it. The
// query's cost beyond engine and tokenizer is BM_EncodeQuery less this and BM_EncodeEngineOnly.
void BM_EncodeTokenizerOnly(benchmark::State& state) {
  Workspace& w = workspace();
  const json config{{"tokenizer", "tokenizer.json"}};
  auto context = dunmar::Context::create(w.env, "tok", json{{"size", 512}, {"n-vocab", 97}, {"n-embd", 1024}});
  auto tokenizer = dunmar::detail::makeTokenizer(w.env, *context, config);
  const std::vector<std::string> tags(2);
  std::vector<int32_t> ids;
  ids.reserve(512);
  for (auto _ : state) {
    // clear keeps the reserved capacity, so growth of the vector up to 512 ids stays out of the
    // measurement.
    ids.clear();
    dunmar::detail::tokenizeQuery(nullptr, *tokenizer, tags, kText, ids);
    benchmark::DoNotOptimize(ids.data());
  }
}
BENCHMARK(BM_EncodeTokenizerOnly)->Unit(benchmark::kMicrosecond);

// ---- table construction ---------------------------------------------------------------------

void BM_LutConstruction(benchmark::State& state) {
  Workspace& w = workspace();
  // The argument is in MiB: 64 << 20 is 67108864 bytes. It is also part of the file name, which
  // gives each size its own table.
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  const std::string path = w.table("c" + std::to_string(state.range(0)) + ".bin", bytes);
  for (auto _ : state) {
    // The table is destroyed at the end of each iteration, so the time covers teardown as well as
    // construction.
    dunmar::LUT lut(w.env, w.lutConfig(path));
    benchmark::DoNotOptimize(lut.getEmbeddingLut());
  }
  state.SetLabel(std::to_string(state.range(0)) + " MiB");
}
BENCHMARK(BM_LutConstruction)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
