// The IO buffers on the hot path and at load time: getBuffer for one of 2,000 registered
// tensors (shared memory and heap), mapping 8 graphs x 300 tensors with shared names into
// the fused chunks, re-mapping tensors already in place, and allocating a size plan.
// Registration goes to a counting stand-in table, so the figures exclude any backend;
// libcdsprpc.so (the DSP stand-in of the build) serves the allocations.
#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dunmar/common/IOTensor.hpp"

namespace {

using dunmar::Estimator;
using dunmar::IOTensor;

// Counts memRegister calls, not handles: one call with n descriptors adds 1 here and takes n
// handles. It is never reset, so the benchmarks work with differences between two readings.
uint64_t g_registers = 0;
// Handles only have to be distinct and non-null. They count up from 0x1000 and are never
// dereferenced here.
uint64_t g_nextHandle = 0x1000;

Qnn_ErrorHandle_t countRegister(Qnn_ContextHandle_t, const Qnn_MemDescriptor_t*, uint32_t n, Qnn_MemHandle_t* handles) {
  for (uint32_t i = 0; i < n; ++i) handles[i] = reinterpret_cast<Qnn_MemHandle_t>(g_nextHandle++);
  ++g_registers;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t countDeregister(const Qnn_MemHandle_t*, uint32_t) { return QNN_SUCCESS; }

// The table is a function-local static, built on first use, so the pointer stays valid for every
// IOTensor made from it. Value initialization leaves all other entries null, so only memRegister
// and memDeregister can be called through it.
const QNN_INTERFACE_VER_TYPE* countingTable() {
  static QNN_INTERFACE_VER_TYPE table = [] {
    QNN_INTERFACE_VER_TYPE t{};
    t.memRegister = countRegister;
    t.memDeregister = countDeregister;
    return t;
  }();
  return &table;
}

// The library and its counter are looked up once and kept for the whole run. If either is missing
// the result is 0, so the rpcmem_alloc figure then reads 0 and the benchmark still runs.
uint64_t rpcAllocCalls() {
  static void* lib = dlopen("libcdsprpc.so", RTLD_NOW | RTLD_LOCAL);
  static auto count = lib ? reinterpret_cast<uint64_t (*)(const char*)>(dlsym(lib, "TvSimRpc_callCount")) : nullptr;
  return count ? count("rpcmem_alloc") : 0;
}

// Made-up contexts, 0x100 for 0 and 0x101 for 1: distinct and non-null, but not pointers to
// anything.
Qnn_ContextHandle_t context(int i) { return reinterpret_cast<Qnn_ContextHandle_t>(uintptr_t{0x100} + i); }

// Owns descriptors with their names and shapes (4 x u16 = 8 bytes each).
struct Descriptors {
  // The descriptors point into these strings and into dims, so neither may change after
  // construction. Moving a Descriptors keeps both heap arrays in place, which is why the graphs
  // vector in Model may grow; a copy would still point into its source.
  std::vector<std::string> names;
  std::vector<uint32_t> dims = {1, 4};
  std::vector<Qnn_Tensor_t> tensors;

  explicit Descriptors(std::vector<std::string> n) : names(std::move(n)) {
    for (const auto& name : names) {
      Qnn_Tensor_t t{};
      t.version = QNN_TENSOR_VERSION_1;
      t.v1.name = name.c_str();
      t.v1.dataType = QNN_DATATYPE_UFIXED_POINT_16;
      t.v1.rank = 2;
      t.v1.dimensions = dims.data();
      t.v1.memType = QNN_TENSORMEMTYPE_UNDEFINED;
      tensors.push_back(t);
    }
  }
};

// One chunk holding `n` tensors of 8 bytes, each mapped at its own offset.
struct Registered {
  Descriptors d;  // outlives the manager, whose registrar releases the descriptors
  std::shared_ptr<IOTensor> io;
  // Shared memory takes the planned path: the estimator sizes the chunk and one call maps all
  // tensors from the table. Heap memory allocates a single chunk itself and maps each tensor by
  // index and offset.
  explicit Registered(uint8_t memoryType, size_t n) : d(namesOf(n)) {
    Estimator::Chunks chunks;
    IOTensor::AllocationTable table;
    for (size_t i = 0; i < n; ++i) {
      chunks[1][d.names[i]] = 8;
      // Tensors are packed without gaps: tensor 3 covers bytes 24 to 31, and 2,000 tensors fill
      // 16,000 bytes.
      table[d.names[i]] = {1, i * 8, 8};
    }
    io = std::make_shared<IOTensor>(memoryType, countingTable());
    if (!io->initialize(context(0), 0, std::make_shared<Estimator>(chunks))) return;
    if (memoryType == IOTensor::kSharedMemory) {
      io->allocateBuffers();
      GraphInfo_t g{nullptr, nullptr, d.tensors.data(), static_cast<uint32_t>(n), nullptr, 0};
      io->mapTensorsToAllocations(&g, context(0), table);
    } else {
      const uint64_t index = io->allocateChunk(n * 8);
      for (size_t i = 0; i < n; ++i) io->mapFusedBufferOffset(&d.tensors[i], index, i * 8, nullptr, 8);
    }
  }
  static std::vector<std::string> namesOf(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("tensor_" + std::to_string(i));
    return out;
  }
};

// All tensors are registered before the loop, so only the lookup is timed.
void BM_GetBuffer(benchmark::State& state) {
  Registered r(static_cast<uint8_t>(state.range(0)), 2000);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.io->getBuffer(&r.d.tensors[i]));
    // Walks through every descriptor so that lookups do not repeat a single entry. Wrapping by
    // comparison keeps a division out of the timed loop.
    i = i + 1 == 2000 ? 0 : i + 1;
  }
  state.SetLabel(state.range(0) == IOTensor::kSharedMemory ? "shared memory" : "heap");
}
BENCHMARK(BM_GetBuffer)->Arg(IOTensor::kSharedMemory)->Arg(IOTensor::kHeapMemory);

// 8 graphs of 300 tensors: 200 names every graph has, 100 of its own; graphs 0-3 live in
// one context, 4-7 in another. Shared names share one location per context.
struct Model {
  std::vector<Descriptors> graphs;
  // Holds raw pointers into the tensors of graphs, so it is filled only once all graphs exist, and
  // no tensor may be added to them later.
  std::vector<GraphInfo_t> infos;
  IOTensor::AllocationTable table;
  std::shared_ptr<Estimator> estimator;
  uint64_t locations = 0;

  Model() {
    Estimator::Chunks chunks;
    for (int g = 0; g < 8; ++g) {
      std::vector<std::string> names;
      for (int i = 0; i < 200; ++i) names.push_back("shared_" + std::to_string(i));
      for (int i = 0; i < 100; ++i) names.push_back("g" + std::to_string(g) + "_" + std::to_string(i));
      graphs.emplace_back(names);
      // The key is a bit mask of the contexts using the name: 1 for graphs 0-3, 2 for graphs 4-7,
      // and 3 for shared names. Shared names repeat in all graphs but collapse to one map entry,
      // giving 400, 400 and 200 names.
      for (const auto& n : names) chunks[n.rfind("shared_", 0) == 0 ? 3u : (g < 4 ? 1u : 2u)][n] = 8;
    }
    // Offsets restart at 0 in each chunk and grow by tensor size, so masks 1 and 2 take 3,200
    // bytes each and mask 3 takes 1,600.
    for (auto& [mask, tensors] : chunks) {
      uint64_t offset = 0;
      for (auto& [name, size] : tensors) {
        table[name] = {static_cast<int32_t>(mask), offset, size};
        offset += size;
      }
    }
    // 200 shared names in each of two contexts plus 100 own names in each of 8 graphs make 1,200
    // distinct places, reported beside the memRegister calls.
    locations = 200 * 2 + 8 * 100;
    estimator = std::make_shared<Estimator>(chunks);
    for (auto& d : graphs)
      infos.push_back(GraphInfo_t{nullptr, nullptr, d.tensors.data(), static_cast<uint32_t>(d.tensors.size()), nullptr, 0});
  }
  // The allocation indexes follow the plan's order; the table names chunks by mask.
  IOTensor::AllocationTable placed(IOTensor& io) const {
    IOTensor::AllocationTable out;
    const auto& info = *io.getTensorAllocInfo();
    // Index and offset both come from the given IOTensor, so it must have been initialized with
    // this model's estimator; at() throws for a name it does not know.
    for (const auto& [name, where] : table) out[name] = {static_cast<int32_t>(info.at(name).first), info.at(name).second, 8};
    return out;
  }
  bool mapAll(IOTensor& io, const IOTensor::AllocationTable& t) {
    bool ok = true;
    // The call stands left of && so that every graph is mapped even after an earlier one failed.
    for (int g = 0; g < 8; ++g) ok = io.mapTensorsToAllocations(&infos[g], context(g < 4 ? 0 : 1), t) && ok;
    return ok;
  }
};

// Each iteration maps into a fresh IOTensor. Building, allocating and destroying it happen while
// the timer is paused, leaving only mapAll in the figure.
void BM_LoadTimeMapping(benchmark::State& state) {
  Model m;
  uint64_t registers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto io = std::make_shared<IOTensor>(IOTensor::kSharedMemory, countingTable());
    io->initialize(context(0), 4096, m.estimator);
    io->allocateBuffers();
    const auto table = m.placed(*io);
    // Taken anew in each iteration, so the memRegister counter holds the calls of the last
    // iteration alone, not a total.
    const uint64_t before = g_registers;
    state.ResumeTiming();
    if (!m.mapAll(*io, table)) state.SkipWithError("mapping failed");
    state.PauseTiming();
    registers = g_registers - before;
    io.reset();
    state.ResumeTiming();
  }
  state.counters["memRegister"] = static_cast<double>(registers);
  state.counters["locations"] = static_cast<double>(m.locations);
  // 2,400 is 8 graphs times 300 descriptors, counting a shared name once per graph.
  state.SetItemsProcessed(state.iterations() * 2400);
}
BENCHMARK(BM_LoadTimeMapping)->Unit(benchmark::kMicrosecond);

void BM_RemapInPlace(benchmark::State& state) {
  Model m;
  auto io = std::make_shared<IOTensor>(IOTensor::kSharedMemory, countingTable());
  io->initialize(context(0), 4096, m.estimator);
  io->allocateBuffers();
  const auto table = m.placed(*io);
  m.mapAll(*io, table);
  // Read after the first, untimed mapping, so the counter shows only what the repeats registered,
  // summed over all iterations. Zero means that no repeat registered anything again.
  const uint64_t before = g_registers;
  for (auto _ : state) m.mapAll(*io, table);
  state.counters["memRegister"] = static_cast<double>(g_registers - before);
  state.SetItemsProcessed(state.iterations() * 2400);
}
BENCHMARK(BM_RemapInPlace)->Unit(benchmark::kMicrosecond);

// Construction, initialization and the release at the end of each iteration are timed together
// with the allocation, since the IOTensor lives inside the loop body.
void BM_AllocateBuffers(benchmark::State& state) {
  Model m;
  uint64_t calls = 0;
  for (auto _ : state) {
    auto io = std::make_shared<IOTensor>(IOTensor::kSharedMemory, countingTable());
    io->initialize(context(0), 4096, m.estimator);
    const uint64_t before = rpcAllocCalls();
    if (!io->allocateBuffers()) state.SkipWithError("allocation failed");
    calls = rpcAllocCalls() - before;
  }
  state.counters["rpcmem_alloc"] = static_cast<double>(calls);
  // The plan is built from three masks (1, 2 and 3); its chunk count is shown beside the
  // allocation calls of the last iteration.
  state.counters["chunks"] = static_cast<double>(m.estimator->chunks().size());
}
BENCHMARK(BM_AllocateBuffers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
