// KV cache data movement and the update machinery at model sizes: 32 layers x 8 KV heads,
// 128 elements per head row, CL 4096, 8- and 16-bit elements.
//   - AR-1 updateKV per decode token against a hand-written loop storing the same elements
//   - AR-128 updateKV per prompt step against memcpy of the bytes moved, as one block (apart
//     and paired in one run) and as the same pieces between the same places, and the key
//     rows' floor (a byte per row)
//   - the same prompt update handed out through the manager to 4 KV workers, against the
//     calling thread alone
//   - reshapeCache AR-128 -> AR-1 over 8 layers (64 MiB at 8 bits) against memmove, and
//     clear of the same cache against memset
//   - 4 splits of 1 ms execution each with 1 ms of update per split, against execution alone;
//     hand-over-to-done latency of an empty job, idle workers polling or sleeping
//   - planning plus update processing per decode token (no logger bound)
//   - the native tiled layout: AR-1 updateKV from flat outputs against SmartMask's, AR-128 from
//     native outputs (whole tiles) and from flat ones against memcpy, reshapeCache CL 2048 <->
//     4096 over 8 layers against memmove, dump and load of the whole 256 MiB cache against memcpy
//   - scored eviction: a decode step's policy decision without a scoring run, alone and with
//     the run building of every head (32 x 8), against the plain policy's decision; the
//     selection of 128 of 4096 positions for 256 heads against std::nth_element
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "AllocationCounter.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/GraphType.hpp"
#include "dunmar/common/ThreadPool.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "dunmar/kv/KeyDiff.hpp"
#include "dunmar/kv/MemBuf.hpp"
#include "dunmar/kv/NativeKV.hpp"
#include "dunmar/kv/SmartMask.hpp"
#include "support/CountingNew.hpp"
#include "support/ResourceManager.hpp"

namespace {

using dunmar::CacheGroup;
using dunmar::KVTensor;
using dunmar::QnnUtils::Tensor;
using dunmar::UpdateStrategy;

constexpr uint32_t kHeads = 8;
constexpr uint32_t kEmbed = 128;
constexpr int32_t kCL = 4096;

Tensor descriptor(uint32_t width, uint32_t d2, uint32_t d3) {
  Tensor t;
  t.name = std::string(1, 't');
  t.dtype = width == 1 ? QNN_DATATYPE_UFIXED_POINT_8 : QNN_DATATYPE_UFIXED_POINT_16;
  t.dims = dunmar::QnnUtils::Dims(kHeads, d2, d3, width);
  t.quantParams.push_back({1.0, 0});
  return t;
}

// One concat group of `layers` tensors over plain heap buffers sized for CL 4096 plus
// 128 new rows; `native`: a scatter group in the native tiled layout (8-bit), whose AR-128
// outputs are native and AR-1 outputs flat.
struct Cache {
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  Tensor keyIn, keyOut, valIn, valOut;
  std::unique_ptr<CacheGroup> group;
  // Page-aligned, as the runtime's shared buffers are (a heap vector starts 16 bytes into a
  // page, which puts every key row across one more cache line).
  struct PageFree {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<uint8_t[], PageFree>;
  static Buffer pageBuffer(size_t bytes, uint8_t fill) {
    const size_t rounded = (bytes + 4095) / 4096 * 4096;
    Buffer b(static_cast<uint8_t*>(std::aligned_alloc(4096, rounded)));
    std::memset(b.get(), fill, rounded);
    return b;
  }
  std::vector<Buffer> keys, vals;
  uint32_t width;

  Cache(uint32_t layers, uint32_t width, bool native = false)
      : keyIn(descriptor(width, kEmbed, kCL)),
        keyOut(descriptor(width, kEmbed, 128)),
        valIn(descriptor(width, kCL, kEmbed)),
        valOut(descriptor(width, 128, kEmbed)),
        width(width) {
    group = std::make_unique<CacheGroup>(env, "past_", native, dunmar::ContextManagementConfig{});
    dunmar::KVPairDescriptions d;
    for (uint32_t l = 0; l < layers; ++l)
      d[0][dunmar::makeKVId(l, 0)] = {&keyIn, keyIn.dims.getSize(), &keyOut, &valIn, &valOut};
    group->buildKVTensors(d);
    if (native) {
      group->cacheManager = std::make_unique<dunmar::NativeKV>(env, true);
      group->nativeOutput = {{{1, kCL}, false}, {{128, kCL}, true}};
    }
    group->bindContextManager();
    group->initialize(nullptr);
    const size_t bytes = static_cast<size_t>(kHeads) * kEmbed * (kCL + 128) * width;
    for (KVTensor& t : group->tensors.at(0)) {
      keys.push_back(pageBuffer(bytes, 1));
      vals.push_back(pageBuffer(bytes, 2));
      t.key = keys.back().get();
      t.val = vals.back().get();
    }
  }
  std::vector<KVTensor>& tensors() { return group->tensors.at(0); }
};

UpdateStrategy oneRun(int32_t src, int32_t dst, uint64_t count) {
  UpdateStrategy s;
  s.kind = UpdateStrategy::RANGES;
  s.ranges.push_back({src, dst, count});
  return s;
}

// The bytes a prompt step's update moves: 32 layers of keys and values, 128 positions.
constexpr int64_t promptStepBytes(uint32_t width) { return 32 * 2 * int64_t{kHeads} * kEmbed * 128 * width; }

// One AR-128 prompt step's update of every layer, its 128 new positions at 1024.
void updatePromptStep(Cache& c) {
  static const UpdateStrategy s = oneRun(0, 1024, 128);
  for (KVTensor& t : c.tensors()) c.group->cacheManager->updateKV(*c.group, t, 128, kCL, s);
}

void BM_UpdateKV_Decode(benchmark::State& state) {
  Cache c(32, static_cast<uint32_t>(state.range(0)));
  const UpdateStrategy s = oneRun(0, 1000, 1);
  for (auto _ : state) {
    for (KVTensor& t : c.tensors()) c.group->cacheManager->updateKV(*c.group, t, 1, kCL, s);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UpdateKV_Decode)->Arg(1)->Arg(2);

// The same elements at the same strides, written by hand.
void BM_HandLoop_Decode(benchmark::State& state) {
  Cache c(32, static_cast<uint32_t>(state.range(0)));
  const uint64_t W = c.width, L = kCL - 1, S = static_cast<uint64_t>(kHeads) * kEmbed * L;
  for (auto _ : state) {
    for (KVTensor& t : c.tensors()) {
      for (uint64_t h = 0; h < kHeads; ++h) {
        for (uint64_t j = 0; j < kEmbed; ++j) {
          uint8_t* dst = t.key + ((h * kEmbed + j) * L + 1000) * W;
          const uint8_t* src = t.key + (S + (h * kEmbed + j)) * W;
          if (W == 1) *dst = *src;
          else std::memcpy(dst, src, 2);
        }
        std::memcpy(t.val + (h * L + 1000) * kEmbed * W, t.val + (S + h * kEmbed) * W, kEmbed * W);
      }
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HandLoop_Decode)->Arg(1)->Arg(2);

void BM_UpdateKV_Prompt(benchmark::State& state) {
  Cache c(32, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    updatePromptStep(c);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * promptStepBytes(c.width));
}
BENCHMARK(BM_UpdateKV_Prompt)->Arg(1)->Arg(2);

void BM_Memcpy_PromptBytes(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(promptStepBytes(static_cast<uint32_t>(state.range(0))));
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  for (auto _ : state) {
    std::memcpy(a.data(), b.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memcpy_PromptBytes)->Arg(1)->Arg(2);

// BM_UpdateKV_Prompt and BM_Memcpy_PromptBytes in turn, each iteration both, timed apart:
// the update's time over the copy's ("ratio"), free of the machine's load, which separate
// runs of the two carry (both are bound by memory, which every other core shares). Args:
// element width; warm 1: each timed run follows an untimed one of itself, so each finds the
// caches as its repeated run alone leaves them (the copy's 16 MiB stay in the last level);
// warm 0: each follows the other, as a prompt step's update follows other work.
void BM_UpdateKV_PromptPaired(benchmark::State& state) {
  Cache c(32, static_cast<uint32_t>(state.range(0)));
  const bool warm = state.range(1) != 0;
  const auto bytes = static_cast<size_t>(promptStepBytes(c.width));
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  const auto update = [&] {
    updatePromptStep(c);
    benchmark::ClobberMemory();
  };
  const auto copy = [&] {
    std::memcpy(a.data(), b.data(), bytes);
    benchmark::ClobberMemory();
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration updateTime{}, copyTime{};
  for (auto _ : state) {
    if (warm) update();
    const Clock::time_point t0 = Clock::now();
    update();
    const Clock::time_point t1 = Clock::now();
    if (warm) copy();
    const Clock::time_point t2 = Clock::now();
    copy();
    const Clock::time_point t3 = Clock::now();
    updateTime += t1 - t0;
    copyTime += t3 - t2;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["update_us"] = std::chrono::duration<double, std::micro>(updateTime).count() / n;
  state.counters["memcpy_us"] = std::chrono::duration<double, std::micro>(copyTime).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(updateTime).count() / std::chrono::duration<double>(copyTime).count();
}
BENCHMARK(BM_UpdateKV_PromptPaired)
    ->ArgNames({"width", "warm"})
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The bound of BM_UpdateKV_Prompt on the same buffers: memcpy of the same pieces from the same
// sources to the same places (a 128-element key row per head row, one block of values per
// head). The contiguous copy above keeps all 8 MiB in a few hundred pages; these key rows lie
// on 32,768 pages, one row a page.
void BM_Memcpy_PromptPieces(benchmark::State& state) {
  Cache c(32, static_cast<uint32_t>(state.range(0)));
  const uint64_t W = c.width, A = 128, L = kCL - A, S = uint64_t{kHeads} * kEmbed * L, at = 1024;
  for (auto _ : state) {
    for (KVTensor& t : c.tensors()) {
      for (uint64_t r = 0; r < uint64_t{kHeads} * kEmbed; ++r)
        std::memcpy(t.key + (r * L + at) * W, t.key + (S + r * A) * W, A * W);
      for (uint64_t h = 0; h < kHeads; ++h)
        std::memcpy(t.val + (h * L + at) * kEmbed * W, t.val + (S + h * A * kEmbed) * W, A * kEmbed * W);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * promptStepBytes(c.width));
}
BENCHMARK(BM_Memcpy_PromptPieces)->Arg(1)->Arg(2);

// What the prompt step's key rows cost before any of their bytes: one byte stored in each of
// the 32,768 rows (a page each), from the first byte of its new row.
void BM_TouchPromptKeyRows(benchmark::State& state) {
  Cache c(32, 1);
  const uint64_t A = 128, L = kCL - A, S = uint64_t{kHeads} * kEmbed * L, at = 1024;
  for (auto _ : state) {
    for (KVTensor& t : c.tensors())
      for (uint64_t r = 0; r < uint64_t{kHeads} * kEmbed; ++r) t.key[r * L + at] = t.key[S + r * A];
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TouchPromptKeyRows);

// AR-128 -> AR-1 and back, over 8 layers; bytes: keys and values of the cache.
void BM_Reshape(benchmark::State& state) {
  Cache c(8, 1);
  const int64_t bytes = 8 * 2 * int64_t{kHeads} * kEmbed * kCL;
  bool grown = false;
  for (auto _ : state) {
    for (KVTensor& t : c.tensors()) {
      if (grown) c.group->cacheManager->reshapeCache(*c.group, t, 1, kCL, 128, kCL);
      else c.group->cacheManager->reshapeCache(*c.group, t, 128, kCL, 1, kCL);
    }
    grown = !grown;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Reshape);

void BM_Memmove_64MiB(benchmark::State& state) {
  const size_t bytes = size_t{64} << 20;
  std::vector<uint8_t> a(bytes + 4096, 1);
  bool up = false;
  for (auto _ : state) {
    if (up) std::memmove(a.data() + 4096, a.data(), bytes);
    else std::memmove(a.data(), a.data() + 4096, bytes);
    up = !up;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memmove_64MiB);

void BM_Clear(benchmark::State& state) {
  Cache c(8, 1);
  for (auto _ : state) {
    for (KVTensor& t : c.tensors()) c.group->cacheManager->clear(*c.group, t);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(c.group->nElem) * 8);
}
BENCHMARK(BM_Clear);

void BM_Memset_Cache(benchmark::State& state) {
  Cache c(8, 1);
  const size_t n = c.group->nElem;
  for (auto _ : state) {
    for (KVTensor& t : c.tensors()) {
      std::memset(t.key, 0x80, n);
      std::memset(t.val, 0x80, n);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(n) * 8);
}
BENCHMARK(BM_Memset_Cache);

// Compare with BM_UpdateKV_Decode/1: the same elements, new rows flat.
void BM_NativeUpdateKV_Decode(benchmark::State& state) {
  Cache c(32, 1, true);
  const UpdateStrategy s = oneRun(0, 1000, 1);
  for (auto _ : state) {
    for (KVTensor& t : c.tensors()) c.group->cacheManager->updateKV(*c.group, t, 1, kCL, s);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NativeUpdateKV_Decode);

// Compare with BM_Memcpy_PromptBytes/1; native 0 is the flat outputs' XOR path.
void BM_NativeUpdateKV_Prompt(benchmark::State& state) {
  Cache c(32, 1, true);
  const bool native = state.range(0) != 0;
  c.group->nativeOutput[{128, kCL}] = native;
  for (auto _ : state) {
    updatePromptStep(c);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * promptStepBytes(1));
}
BENCHMARK(BM_NativeUpdateKV_Prompt)->ArgName("native")->Arg(1)->Arg(0);

// CL 2048 -> 4096 and back over 8 layers; bytes: the 2048 entries of keys and values kept.
// Compare with BM_Memmove_64MiB.
void BM_NativeReshape(benchmark::State& state) {
  Cache c(8, 1, true);
  const int64_t bytes = 8 * 2 * int64_t{kHeads} * kEmbed * 2048;
  bool grown = false;
  for (auto _ : state) {
    for (KVTensor& t : c.tensors()) {
      if (grown) c.group->cacheManager->reshapeCache(*c.group, t, 1, kCL, 1, 2048);
      else c.group->cacheManager->reshapeCache(*c.group, t, 1, 2048, 1, kCL);
    }
    grown = !grown;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_NativeReshape);

// The whole 256 MiB cache (32 layers, 4096 entries) flat into memory and back from a stream
// over it. Compare with BM_Memcpy_256MiB.
void BM_NativeDumpLoad(benchmark::State& state) {
  Cache c(32, 1, true);
  const bool load = state.range(0) != 0;
  const uint64_t block = uint64_t{kHeads} * kEmbed * kCL;
  std::vector<uint8_t> flat(2 * 32 * block, 3);
  for (auto _ : state) {
    if (load) {
      dunmar::membuf buffer(flat.data(), flat.size());
      std::istream in(&buffer);
      for (bool keys : {true, false})
        for (KVTensor& t : c.tensors()) c.group->cacheManager->loadCache(*c.group, t, in, keys, kCL, kHeads, 1, kCL);
    } else {
      dunmar::KVCacheBuffer out{flat.data(), flat.size(), 0};
      for (bool keys : {true, false})
        for (KVTensor& t : c.tensors()) c.group->cacheManager->dumpTensor(*c.group, t, out, keys, kCL, kHeads, 1, kCL);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(flat.size()));
}
BENCHMARK(BM_NativeDumpLoad)->ArgName("load")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Memcpy_256MiB(benchmark::State& state) {
  const size_t bytes = size_t{256} << 20;
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  for (auto _ : state) {
    std::memcpy(a.data(), b.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Memcpy_256MiB)->Unit(benchmark::kMillisecond);

void spin(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// A manager over 4 splits of one tiny tensor each; the job functions only burn time.
struct Splits {
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  Tensor key = descriptor(1, 1, 16), keyOut = descriptor(1, 1, 1), val = descriptor(1, 16, 1), valOut = descriptor(1, 1, 1);
  std::shared_ptr<dunmar::ThreadPool> pool = std::make_shared<dunmar::ThreadPool>();
  std::shared_ptr<dunmar::KVManager> kv;
  std::vector<uint8_t> memory = std::vector<uint8_t>(1 << 16, 0);

  Splits(bool poll, uint32_t splits, uint32_t pairs) {
    pool->start(4, 0, poll);
    kv = std::make_shared<dunmar::KVManager>(env, nullptr, nullptr, pool);
    kv->registerVariant(1, 16, dunmar::DECODER);
    kv->registerVariant(4, 16, dunmar::DECODER);
    CacheGroup g(env, "past_", false, {});
    dunmar::KVPairDescriptions d;
    for (uint32_t s = 0; s < splits; ++s)
      for (uint32_t p = 0; p < pairs; ++p)
        d[static_cast<int32_t>(s)][dunmar::makeKVId(s * pairs + p, 0)] = {&key, key.dims.getSize(), &keyOut, &val, &valOut};
    g.buildKVTensors(d);
    CacheGroup& placed = kv->addCacheGroup(std::move(g));
    kv->initialize(16, "past_");
    size_t offset = 0;
    for (auto& [split, list] : placed.tensors)
      for (KVTensor& t : list) {
        t.key = memory.data() + offset;
        t.val = memory.data() + offset + 1024;
        offset += 2048;
      }
  }
  ~Splits() { pool->stop(); }
};

void BM_SplitsWithOverlappedUpdates(benchmark::State& state) {
  Splits s(state.range(0) != 0, 4, 1);
  const bool withUpdates = state.range(1) != 0;
  for (auto _ : state) {
    for (int split = 0; split < 4; ++split) {
      s.kv->block({true, split});
      spin(std::chrono::microseconds(1000));  // the split's execution
      if (withUpdates)
        s.kv->prepareJob({true, split}, {"splitUpdate", [](CacheGroup&, KVTensor&) { spin(std::chrono::microseconds(1000)); }});
    }
  }
  s.kv->block({false, -1});
}
BENCHMARK(BM_SplitsWithOverlappedUpdates)
    ->ArgNames({"poll", "updates"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EmptyJobHandOver(benchmark::State& state) {
  Splits s(state.range(0) != 0, 1, 1);
  for (auto _ : state) {
    s.kv->prepareJob({true, 0}, {"empty", [](CacheGroup&, KVTensor&) {}});
    s.kv->block({true, 0});
  }
}
BENCHMARK(BM_EmptyJobHandOver)->ArgName("poll")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// prepareInferenceStrategy, nextInferenceStep and the first split's unblock (processUpdate
// and the inline hand-over of its one-tensor update) per decode token.
void BM_PlanAndUpdatePerDecodeToken(benchmark::State& state) {
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  Tensor key = descriptor(1, 1, kCL), keyOut = descriptor(1, 1, 1), val = descriptor(1, kCL, 1), valOut = descriptor(1, 1, 1);
  std::vector<uint8_t> memory(4 * (kCL + 8) * kHeads, 0);
  auto kv = std::make_shared<dunmar::KVManager>(env, nullptr, nullptr, nullptr);
  kv->registerVariant(1, kCL, dunmar::DECODER);
  kv->registerVariant(128, kCL, dunmar::DECODER);
  kv->setLogitVariants({{1, kCL}, {128, kCL}});
  CacheGroup g(env, "past_", false, {});
  dunmar::KVPairDescriptions d;
  d[0][0] = {&key, key.dims.getSize(), &keyOut, &val, &valOut};
  g.buildKVTensors(d);
  CacheGroup& placed = kv->addCacheGroup(std::move(g));
  kv->initialize(kCL, "past_");
  placed.tensors.at(0).at(0).key = memory.data();
  placed.tensors.at(0).at(0).val = memory.data() + memory.size() / 2;
  kv->dispatchUpdate(0);
  kv->prepareInferenceStrategy(1, false);  // settle on AR-1
  dunmar::InferenceStep step;
  kv->nextInferenceStep(step);
  kv->unblock({true, 0});
  for (auto _ : state) {
    if (kv->getNPast() >= kCL - 2) {
      state.PauseTiming();
      kv->dispatchUpdate(1);
      state.ResumeTiming();
    }
    kv->prepareInferenceStrategy(1, false);
    kv->nextInferenceStep(step);
    kv->unblock({true, 0});
  }
}
BENCHMARK(BM_PlanAndUpdatePerDecodeToken);

// The model-sized cache (32 layers of 8 heads over 4 splits, u8, CL 4096, page-aligned
// buffers) behind a manager with `workers` KV workers (0: the calling thread), at AR-1 and
// AR-128.
struct ManagedCache {
  static constexpr uint32_t kSplits = 4, kLayers = 32;
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  Tensor keyIn = descriptor(1, kEmbed, kCL), keyOut = descriptor(1, kEmbed, 128);
  Tensor valIn = descriptor(1, kCL, kEmbed), valOut = descriptor(1, 128, kEmbed);
  std::shared_ptr<dunmar::ThreadPool> pool;
  std::shared_ptr<dunmar::KVManager> kv;
  std::vector<Cache::Buffer> memory;

  explicit ManagedCache(uint32_t workers) {
    if (workers > 0) {
      pool = std::make_shared<dunmar::ThreadPool>();
      pool->start(workers);
    }
    kv = std::make_shared<dunmar::KVManager>(env, nullptr, nullptr, pool);
    kv->registerVariant(1, kCL, dunmar::DECODER);
    kv->registerVariant(128, kCL, dunmar::DECODER);
    kv->setLogitVariants({{1, kCL}, {128, kCL}});
    CacheGroup g(env, "past_", false, {});
    dunmar::KVPairDescriptions d;
    for (uint32_t l = 0; l < kLayers; ++l)
      d[static_cast<int32_t>(l / (kLayers / kSplits))][dunmar::makeKVId(l, 0)] = {&keyIn, keyIn.dims.getSize(), &keyOut, &valIn, &valOut};
    g.buildKVTensors(d);
    CacheGroup& placed = kv->addCacheGroup(std::move(g));
    kv->initialize(kCL, "past_");
    const size_t bytes = static_cast<size_t>(kHeads) * kEmbed * (kCL + 128);
    for (auto& [split, list] : placed.tensors)
      for (KVTensor& t : list) {
        t.key = memory.emplace_back(Cache::pageBuffer(bytes, 1)).get();
        t.val = memory.emplace_back(Cache::pageBuffer(bytes, 2)).get();
      }
  }
  ~ManagedCache() {
    kv->block({false, -1});
    if (pool) pool->stop();
  }
  ManagedCache(const ManagedCache&) = delete;
  ManagedCache& operator=(const ManagedCache&) = delete;
};

// BM_UpdateKV_Prompt's update handed out as the manager hands out a prompt step's update:
// each split's tensors in one chunk per worker, the calling thread's block running what no
// worker has taken. Wall time from the hand-out to the last split's block; compare with
// workers:0 (the calling thread) and BM_Memcpy_PromptBytes/1.
void BM_UpdateKV_PromptOnWorkers(benchmark::State& state) {
  ManagedCache cache(static_cast<uint32_t>(state.range(0)));
  const UpdateStrategy s = oneRun(0, 1024, 128);
  for (auto _ : state) {
    cache.kv->prepareJob({false, -1}, {"promptUpdate", [&s](CacheGroup& g, KVTensor& t) {
                                         g.cacheManager->updateKV(g, t, 128, kCL, s);
                                       }});
    cache.kv->block({false, -1});
  }
  state.SetBytesProcessed(state.iterations() * promptStepBytes(1));
}
BENCHMARK(BM_UpdateKV_PromptOnWorkers)->ArgName("workers")->Arg(0)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A decode token through the manager on the model-sized cache (32 layers of 8 heads over 4
// splits, u8, CL 4096): plan, then per split block, the split's execution (a spin of `exec`
// us) and unblock, which hands out the token's update. Arg 0: KV workers (0: the calling
// thread). Reported: the manager's own time per token (total minus the execution spins) and
// the heap allocations per token of every thread once warm.
void BM_DecodeTokenThroughManager(benchmark::State& state) {
  const auto workers = static_cast<uint32_t>(state.range(0));
  const auto exec = std::chrono::microseconds(state.range(1));
  constexpr uint32_t kSplits = ManagedCache::kSplits;
  ManagedCache cache(workers);
  dunmar::KVManager* kv = cache.kv.get();
  const std::shared_ptr<dunmar::ThreadPool>& pool = cache.pool;
  kv->dispatchUpdate(0);
  dunmar::InferenceStep step;
  // The manager's calls timed one by one, so its share is measured, not a difference of
  // totals that a descheduled execution spin would swell.
  double planUs = 0, blockUs = 0, unblockUs = 0;
  using Clock = std::chrono::steady_clock;
  const auto us = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  const auto token = [&] {
    const auto t0 = Clock::now();
    kv->prepareInferenceStrategy(1, false);
    kv->nextInferenceStep(step);
    planUs += us(t0, Clock::now());
    for (int32_t split = 0; split < static_cast<int32_t>(kSplits); ++split) {
      const auto t1 = Clock::now();
      kv->block({true, split});
      const auto t2 = Clock::now();
      blockUs += us(t1, t2);
      if (exec.count() > 0) spin(exec);
      const auto t3 = Clock::now();
      kv->unblock({true, split});
      unblockUs += us(t3, Clock::now());
    }
  };
  for (int i = 0; i < 16; ++i) token();  // warm: records, rings, worker state
  planUs = blockUs = unblockUs = 0;
  double totalUs = 0;
  std::optional<tevra::bench::AllocationCounter> allocations(state);
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  for (auto _ : state) {
    if (kv->getNPast() >= kCL - 2) {
      state.PauseTiming();
      kv->block({false, -1});
      kv->dispatchUpdate(1);
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    token();
    totalUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  allocations.reset();
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  kv->block({false, -1});
  if (pool) pool->stop();
  const double n = static_cast<double>(state.iterations());
  state.counters["manager_us_per_token"] = totalUs / n - static_cast<double>(kSplits * exec.count());
  state.counters["plan_us"] = planUs / n;
  state.counters["vcsw"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / n;
  state.counters["ivcsw"] = static_cast<double>(after.ru_nivcsw - before.ru_nivcsw) / n;
  state.counters["block_us"] = blockUs / n;
  state.counters["unblock_us"] = unblockUs / n;
  state.counters["calls_us"] = (planUs + blockUs + unblockUs) / n;
}
BENCHMARK(BM_DecodeTokenThroughManager)
    ->ArgNames({"workers", "exec_us"})
    ->Args({0, 0})
    ->Args({4, 0})
    ->Args({0, 200})
    ->Args({4, 200})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A group of 32 tensors x 8 heads without buffers, for the policies alone; scores are a
// fixed pseudo-random sequence.
struct PolicyGroup {
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  std::unique_ptr<CacheGroup> group;
  std::vector<uint16_t> scores;

  explicit PolicyGroup(uint8_t type) {
    dunmar::ContextManagementConfig config;
    config.type = type;
    group = std::make_unique<CacheGroup>(env, "past_", true, config);
    group->cacheManager = std::make_unique<dunmar::SmartMask>(env, true);
    group->bindContextManager();
    scores.resize(static_cast<size_t>(kHeads) * kCL);
    uint64_t x = 88172645463325252ull;
    for (uint16_t& v : scores) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = static_cast<uint16_t>(x);
    }
    std::vector<KVTensor>& list = group->tensors[0];
    list.reserve(32);
    for (uint32_t l = 0; l < 32; ++l) {
      KVTensor& t = list.emplace_back(nullptr, dunmar::makeKVId(l, 0), nullptr, nullptr);
      t.n_heads = kHeads;
      t.headQueues.resize(kHeads);
      t.scores = scores.data();
      group->tensorsById[t.id] = &t;
    }
  }
  // Queues as a scoring run of `n` per head leaves them (selected once, then copied).
  void fillQueues(int32_t n) {
    auto& keydiff = dynamic_cast<dunmar::KeyDiff&>(*group->contextManager);
    if (selected.empty()) {
      for (KVTensor& t : group->tensors[0])
        for (uint32_t h = 0; h < kHeads; ++h) keydiff.selectEvictions(t, static_cast<int>(h), kCL - 1, n, kCL);
      for (KVTensor& t : group->tensors[0]) selected.push_back(t.headQueues);
    }
    for (size_t i = 0; i < selected.size(); ++i) group->tensors[0][i].headQueues = selected[i];
    keydiff.budget = n;
  }
  std::vector<std::vector<std::deque<int32_t>>> selected;
};

const dunmar::InferenceStep kDecodeStep{1, kCL, 0, 0, 1, 0, 0};

// The plain policy's decision for one kept row on a cache with room.
void BM_PlainPolicyStep(benchmark::State& state) {
  PolicyGroup p(dunmar::ContextManagementConfig::DISABLED);
  const std::vector<int32_t> kept{0};
  UpdateStrategy s;
  for (auto _ : state) {
    p.group->n_kv = 1000;
    p.group->contextManager->processUpdateInto(kDecodeStep, kept, s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PlainPolicyStep);

// Scored eviction on a full cache served by the queues (no scoring run); with arg 1 also the
// per-head runs every worker job builds (256 pops).
void BM_KeyDiffStepWithoutScoring(benchmark::State& state) {
  PolicyGroup p(dunmar::ContextManagementConfig::KEYDIFF);
  auto& keydiff = dynamic_cast<dunmar::KeyDiff&>(*p.group->contextManager);
  const bool runs = state.range(0) != 0;
  const std::vector<int32_t> kept{0};
  UpdateStrategy s;
  p.fillQueues(2048);
  if (!runs) keydiff.budget = 1 << 30;  // nothing pops: the decision alone
  for (auto _ : state) {
    if (keydiff.budget == 0) {
      state.PauseTiming();
      p.fillQueues(2048);
      state.ResumeTiming();
    }
    p.group->n_kv = kCL - 1;
    keydiff.processUpdateInto(kDecodeStep, kept, s);
    if (runs)
      for (KVTensor& t : p.group->tensors[0])
        for (uint32_t h = 0; h < kHeads; ++h) benchmark::DoNotOptimize(s.rangesFor(t, static_cast<int>(h)));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeyDiffStepWithoutScoring)->ArgName("runs")->Arg(0)->Arg(1);

// Selection of the 128 lowest-scored of 4096 positions for 256 heads (32 tensors x 8).
void BM_SelectEvictions(benchmark::State& state) {
  PolicyGroup p(dunmar::ContextManagementConfig::KEYDIFF);
  auto& keydiff = dynamic_cast<dunmar::KeyDiff&>(*p.group->contextManager);
  for (auto _ : state)
    for (KVTensor& t : p.group->tensors[0])
      for (uint32_t h = 0; h < kHeads; ++h) keydiff.selectEvictions(t, static_cast<int>(h), kCL, 128, kCL);
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_SelectEvictions)->Unit(benchmark::kMicrosecond);

// The same 256 selections by std::nth_element over (score, position) keys, then sorting the
// 128 kept, into a reused buffer.
void BM_NthElementSelection(benchmark::State& state) {
  PolicyGroup p(dunmar::ContextManagementConfig::KEYDIFF);
  std::vector<uint64_t> keys(kCL);
  for (auto _ : state)
    for (uint32_t t = 0; t < 32; ++t)
      for (uint32_t h = 0; h < kHeads; ++h) {
        const uint16_t* score = p.scores.data() + static_cast<size_t>(h) * kCL;
        for (uint32_t i = 0; i < static_cast<uint32_t>(kCL); ++i) keys[i] = uint64_t{score[i]} << 32 | i;
        std::nth_element(keys.begin(), keys.begin() + 128, keys.end());
        std::sort(keys.begin(), keys.begin() + 128);
        benchmark::DoNotOptimize(keys.data());
      }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_NthElementSelection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
