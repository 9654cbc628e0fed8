// Simulated QNN HTP backend (libQnnHtp.so). The same sources, built with TVSIM_GPU_BACKEND,
// are the simulated GPU backend (libQnnGpu.so): its own provider and no device. It creates
// contexts from the project's context binaries, retrieves their graphs and executes each graph's op program on the caller's
// buffers, registered shared memory included. Every entry checks its arguments the way a
// device does (null or unknown handles, wrong tensors, unregistered memory) and answers
// QNN-style error codes; the control functions at the end let tests choose the providers,
// inject failures and read the call log.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QnnHtp.h"
#include "QnnInterface.h"
#include "SimControlCore.hpp"
#include "SimLogHandles.hpp"
#include "SimFormats.hpp"
#include "SimModels.hpp"

using json = nlohmann::json;
using tevra::sim::ControlCore;
using tevra::sim::hexHandle;

// The backend this build stands for: its provider id and name, and whether it has a device.
#ifdef TVSIM_GPU_BACKEND
constexpr uint32_t kSimBackendId = 4u;
constexpr const char* kSimProviderName = "tevra-sim-gpu";
constexpr bool kSimHasDevice = false;
#else
constexpr uint32_t kSimBackendId = QNN_BACKEND_ID_HTP;
constexpr const char* kSimProviderName = "tevra-sim-htp";
// False makes deviceCreate answer not supported, so in that build no device handle is ever live,
// and other entries that look one up refuse whatever non-null handle they get.
constexpr bool kSimHasDevice = true;
#endif

namespace {

// Entries report here first, and a nonzero answer from enter becomes the entry's result. Calls to
// enter are made without the state lock, which is why entries that need the state for their log
// text take the lock twice.
ControlCore& core() { return tevra::sim::lasting<ControlCore>(); }
tevra::sim::LogHandles& logs() { return tevra::sim::lasting<tevra::sim::LogHandles>(); }

// ---- objects ---------------------------------------------------------------------------

struct Backend {};
struct Device {};
struct Profile {};
struct Context;

// A graph comes either from a context binary, ready to run, or from graphCreate, which clears
// finalized. Its context owns it; State::graphs only registers its address as a live handle.
struct Graph {
  Context* context = nullptr;
  tevra::sim::GraphDesc desc;
  // Weight bytes: in the caller's binary for persistent binaries, else owned copies.
  std::vector<const uint8_t*> weights;
  // Parallel to weights and to desc.weights. A slot stays empty while its weight is read in place;
  // contextApplyBinarySection fills it when it replaces that weight.
  std::vector<std::vector<uint8_t>> ownedWeights;
  // False for a graph that an enable list left out. It still exists in its context, but
  // graphRetrieve answers as if it did not, and no notification is sent for it.
  bool enabled = true;
  bool finalized = true;
  // Doubles as the version number of the weights: runProgram compares it with modelSections to see
  // whether the model has to read them again.
  uint64_t sectionsApplied = 0;
  Qnn_Priority_t priority = QNN_PRIORITY_NORMAL;
  // Model graphs: the network, made at the first execution; its weights are read again
  // after a binary section replaced some.
  mutable std::unique_ptr<tevra::sim::model::Runner> model;
  // Starts at a value that sectionsApplied, counting up from 0, does not hold at the first run, so
  // that run loads the weights even when no section was applied.
  mutable uint64_t modelSections = ~uint64_t{0};
  std::vector<uint8_t*> inputAddresses, outputAddresses;
};

// Owns its graphs and, through fileView, keeps the mapped weights alive as long as they are.
// dropContext has to unregister the graphs and memory records before the context is deleted.
struct Context {
  Backend* backend = nullptr;
  // The context's own read-only mapping of the file behind a binary the caller handed in a
  // file mapping: its graphs' weights are read there in place (see mapCallerFile).
  std::shared_ptr<const uint8_t> fileView;
  std::vector<std::unique_ptr<Graph>> graphs;
  bool persistent = false;
  // Lets a binary section name tensors this context's graph does not have;
  // contextApplyBinarySection then passes over them instead of refusing the section.
  bool skipSectionValidation = false;
  Qnn_Priority_t priority = QNN_PRIORITY_NORMAL;
};

// One registered shared buffer, used as the memory handle. It owns its mapping, which is released
// by memDeregister or together with the context. Registration makes sure that offset does not
// exceed mapSize, so their difference cannot wrap.
struct MemRecord {
  Context* context;
  uint8_t* base;      // mapping of the whole allocation behind fd
  uint64_t mapSize;
  uint64_t offset;    // the tensor's bytes start here
  uint64_t bytes;     // size of the tensor it was registered for
};

// What the control call can change about the simulated device. TvSimHtp_setDevice replaces the
// whole set, so a setting it is not given returns to the default shown here.
struct DeviceSettings {
  uint32_t hwDevices = 1;
  uint32_t cores = 1;
  uint32_t asyncThreads = 1;
  // The answer for each property key, 0 being success. A key that is not in the map is reported as
  // not supported.
  std::map<uint32_t, Qnn_ErrorHandle_t> capabilities = {{205, 0}, {212, 0}};
  uint32_t createDelayMs = 0;        // each context made from a binary takes this long
  bool reverseAsync = false;         // the list's contexts are made last to first
  bool strayNotifications = false;   // each list context also notifies an unknown type and graph
  std::string executeThrows;         // graphExecute throws std::runtime_error with this text
};

// One element of a named input overwritten before an execution (TvSimHtp_corrupt).
struct Corruption {
  std::string tensor;
  uint64_t element = 0;
  uint64_t bits = 0;
  uint32_t remaining = 0;  // executions of graphs holding the input, this one included; 0 = off
};

// Injected failure of one named graph (TvSimHtp_failGraph).
struct GraphFailure {
  std::string graph;
  uint64_t code = 0;
  uint32_t from = 0;  // executions of that graph until the first failing one, this one included; 0 = off
};

// The sets are the registry of live handles: an address from the caller is looked up here before
// it is followed. One non-recursive mutex guards all of it, so code that holds it must not call
// anything that takes it again.
struct State {
  std::mutex mutex;
  std::set<Backend*> backends;
  std::set<Device*> devices;
  std::set<Profile*> profiles;
  std::set<Context*> contexts;
  std::set<Graph*> graphs;
  std::set<MemRecord*> mems;
  // Holds the address of each block's info record, since that is the pointer the caller gets and
  // later gives back.
  std::set<const QnnDevice_PlatformInfo_t*> platformInfos;
  DeviceSettings device;
  Corruption corruption;
  GraphFailure graphFailure;
  // Keyed by name alone, so graphs of the same name in different contexts share one count.
  // Executions that fail do not reach it.
  std::map<std::string, uint64_t> executions;  // completed executions per graph name
};

State& state() { return tevra::sim::lasting<State>(); }


// Only these four levels are accepted; QNN_PRIORITY_UNDEFINED is not one of them, which lets other
// code use it to mean that no priority was given.
bool priorityAllowed(Qnn_Priority_t p) {
  return p == QNN_PRIORITY_LOW || p == QNN_PRIORITY_NORMAL || p == QNN_PRIORITY_NORMAL_HIGH ||
         p == QNN_PRIORITY_HIGH;
}

// Rank 0 leaves the size of one element. Float32 with dimensions {1, 128} gives 4 * 1 * 128 = 512
// bytes.
uint64_t tensorBytes(uint32_t dataType, const uint32_t* dims, uint32_t rank) {
  uint64_t n = tevra::sim::elementBytes(dataType);
  for (uint32_t i = 0; i < rank; ++i) n *= dims[i];
  return n;
}

// ---- context configuration -------------------------------------------------------------

struct ContextSettings {
  bool persistent = false;
  bool skipSectionValidation = false;
  // Kept apart from the set itself, because a list that is given but empty disables every graph,
  // while no list enables all of them.
  bool hasEnableList = false;
  std::set<std::string> enabled;
  Qnn_Priority_t priority = QNN_PRIORITY_NORMAL;
};

// Describes one context configuration for the call log and answers whether it is
// accepted. Called with the state lock held (group handles are checked against live
// contexts).
Qnn_ErrorHandle_t readContextConfig(const QnnContext_Config_t& c, ContextSettings& s, json& d) {
  // Each case writes what it read into d before it can refuse it, so the call log shows the
  // refused value. Settings are gathered in s; options without a field there are only described.
  switch (c.option) {
    case QNN_CONTEXT_CONFIG_OPTION_CUSTOM: {
      const auto* h = static_cast<const QnnHtpContext_CustomConfig_t*>(c.customConfig);
      if (!h) return QNN_CONTEXT_ERROR_INVALID_CONFIG;
      d["htp"] = h->option;
      switch (h->option) {
        case QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS: {
          auto* first = static_cast<Context*>(h->groupRegistration.firstGroupHandle);
          d["firstGroupHandle"] = hexHandle(first);
          d["maxSpillFillBuffer"] = h->groupRegistration.maxSpillFillBuffer;
          // A null first handle is accepted; any other must be a live context. The handle is
          // compared, not followed.
          if (first && !state().contexts.count(first)) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
          break;
        }
        case QNN_HTP_CONTEXT_CONFIG_OPTION_FILE_READ_MEMORY_BUDGET:
          d["value"] = h->fileReadMemoryBudgetInMb;
          break;
        case QNN_HTP_CONTEXT_CONFIG_OPTION_SKIP_VALIDATION_ON_BINARY_SECTION:
          d["value"] = h->skipValidationOnBinarySection;
          s.skipSectionValidation = h->skipValidationOnBinarySection;
          break;
        case QNN_HTP_CONTEXT_CONFIG_OPTION_WEIGHT_SHARING_ENABLED:
        case QNN_HTP_CONTEXT_CONFIG_OPTION_DSP_MEMORY_PROFILING_ENABLED:
        case QNN_HTP_CONTEXT_CONFIG_OPTION_SHARE_RESOURCES:
        case QNN_HTP_CONTEXT_CONFIG_OPTION_IO_MEM_ESTIMATION:
        case QNN_HTP_CONTEXT_CONFIG_OPTION_PREPARE_ONLY:
        case QNN_HTP_CONTEXT_CONFIG_OPTION_INIT_ACCELERATION:
          d["value"] = h->ioMemEstimation;  // every one of these is a single bool
          break;
        default:
          return QNN_CONTEXT_ERROR_INVALID_CONFIG;
      }
      break;
    }
    case QNN_CONTEXT_CONFIG_OPTION_PRIORITY:
      d["priority"] = c.priority;
      if (!priorityAllowed(c.priority)) return QNN_CONTEXT_ERROR_INVALID_CONFIG;
      s.priority = c.priority;
      break;
    case QNN_CONTEXT_CONFIG_ENABLE_GRAPHS: {
      json names = json::array();
      s.hasEnableList = true;
      // The names form an array of C strings that ends with a null pointer. Several enable lists
      // add up in the same set.
      for (size_t k = 0; c.enableGraphs && c.enableGraphs[k]; ++k) {
        names.push_back(c.enableGraphs[k]);
        s.enabled.insert(c.enableGraphs[k]);
      }
      d["graphs"] = names;
      break;
    }
    case QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT:
      d["memoryLimitHint"] = c.memoryLimitHint;
      break;
    case QNN_CONTEXT_CONFIG_PERSISTENT_BINARY:
      d["persistent"] = c.isPersistentBinary;
      s.persistent = c.isPersistentBinary != 0;
      break;
    case QNN_CONTEXT_CONFIG_OPTION_ERROR_REPORTING:
    case QNN_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH:
    case QNN_CONTEXT_CONFIG_BINARY_COMPATIBILITY:
    case QNN_CONTEXT_CONFIG_OPTION_DEFER_GRAPH_INIT:
      break;
    default:
      return QNN_CONTEXT_ERROR_INVALID_CONFIG;
  }
  return QNN_SUCCESS;
}

// Checks a null-terminated configuration list, describing every entry (refused ones too).
Qnn_ErrorHandle_t readContextConfigs(const QnnContext_Config_t** list, ContextSettings& s,
                                     json& summary) {
  summary = json::array();
  if (!list) return QNN_SUCCESS;
  for (size_t i = 0; list[i]; ++i) {
    // Stops the walk if the terminating null does not turn up: entries 0 to 256 are read, and one
    // more refuses the whole list.
    if (i > 256) return QNN_CONTEXT_ERROR_INVALID_CONFIG;
    json d = {{"option", list[i]->option}};
    const Qnn_ErrorHandle_t e = readContextConfig(*list[i], s, d);
    // The refused entry is marked and still added to the summary before the walk ends, so it is
    // the last one in the log.
    if (e) d["refused"] = e;
    summary.push_back(std::move(d));
    if (e) return e;
  }
  return QNN_SUCCESS;
}

// The process's mappings, one line each as /proc/self/maps lists them; empty if unreadable.
std::string readMappings() {
  std::string text;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[16384];
  // The kernel may hand the text over in pieces, so reading goes on until a read returns 0 or
  // fails.
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The same bytes as [bytes, bytes + size) in a read-only mapping of their own, when the caller's
// bytes lie in one read-only mapping (bytes the caller cannot have changed) of a regular file
// that is still there (its device and inode checked against the caller's mapping in
// `mappings`, readMappings()'s text); else null. Like a device reading a binary from its
// file, the context then needs neither a copy nor the caller's mapping once created: the
// caller may unmap its own at once. The pages are the page cache's, shared with the caller's.
std::shared_ptr<const uint8_t> mapCallerFile(const std::string& mappings, const uint8_t* bytes, uint64_t size) {
  if (bytes == nullptr || size == 0) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(bytes);
  for (size_t line = 0; line < mappings.size();) {
    // On a last line without a newline, find returns npos and the minimum turns that into the end
    // of the text. The next start then lies past the end and the loop stops.
    const size_t end = std::min(mappings.find('\n', line), mappings.size());
    const char* text = mappings.c_str() + line;
    line = end + 1;
    unsigned long long start = 0, stop = 0;
    // Looks for the mapping that contains the first byte. The end address is exclusive: in
    // 7000-9000 the address 8fff matches and 9000 does not.
    if (std::sscanf(text, "%llx-%llx", &start, &stop) != 2 || at < start || at >= stop) continue;
    const std::string entry(text, mappings.c_str() + end);
    unsigned long long offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[8] = {};
    int pathAt = 0;
    // Five values are counted here, since the skipped addresses and %n do not add to the result.
    // The mapping must hold the whole range, not be writable, and name a file by an absolute path.
    // Anonymous memory and names in brackets fail these tests, and null then makes the caller fall
    // back to copying.
    if (std::sscanf(entry.c_str(), "%*x-%*x %7s %llx %x:%x %llu %n", perms, &offset, &major, &minor, &inode, &pathAt) <
            5 ||
        size > stop - at || perms[1] != '-' || inode == 0 || pathAt <= 0 ||
        static_cast<size_t>(pathAt) >= entry.size() || entry[static_cast<size_t>(pathAt)] != '/' ||
        entry.find(" (deleted)") != std::string::npos)
      return nullptr;
    const int fd = ::open(entry.c_str() + pathAt, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The buffer's position in the file: the mapping's own file offset plus the distance from its
    // start. A buffer 0x1200 into a mapping at offset 0x3000 begins at 0x4200.
    const uint64_t from = offset + (at - start);
    // mmap takes only page-aligned offsets, so the new mapping starts lead bytes early. With
    // 4096-byte pages, 0x4200 gives a lead of 0x200 and a mapping from 0x4000.
    const uint64_t lead = from % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    void* view = MAP_FAILED;
    // The path may by now lead to another file, so the opened one must have the same device and
    // inode as the caller's mapping. It must also still reach to the end of the range, because
    // touching pages beyond the end of a file raises a signal. The mapping outlives the descriptor
    // closed below.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == inode && ::major(st.st_dev) == major &&
        ::minor(st.st_dev) == minor && static_cast<uint64_t>(st.st_size) >= from + size)
      view = ::mmap(nullptr, size + lead, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(from - lead));
    ::close(fd);
    if (view == MAP_FAILED) return nullptr;
    const uint64_t length = size + lead;
    // The pointer given out skips the lead bytes, while the deleter unmaps from the true start
    // with the full length. Passing the visible pointer to munmap instead would fail whenever lead
    // is not 0.
    return std::shared_ptr<const uint8_t>(static_cast<const uint8_t*>(view) + lead,
                                          [view, length](const uint8_t*) { ::munmap(view, length); });
  }
  return nullptr;
}

// Whether a context from this binary reads weights the caller's buffer holds: not when the
// binary is persistent (read in place) or has none.
bool readsCallerWeights(const tevra::sim::ContextBinary& binary, const ContextSettings& s) {
  // Answering this first spares a binary without weights, or a persistent one, the reading of the
  // process's mappings.
  if (s.persistent) return false;
  for (const auto& g : binary.graphs)
    if (!g.weights.empty()) return true;
  return false;
}

// Builds a context from a parsed binary (state lock held). A persistent binary is read in
// place; any other either through the context's own mapping of the caller's file or, for
// bytes in memory, from copies of its weights.
Context* makeContext(Backend* backend, const tevra::sim::ContextBinary& binary, const uint8_t* bytes,
                     const ContextSettings& s, std::shared_ptr<const uint8_t> fileView = nullptr) {
  auto ctx = std::make_unique<Context>();
  ctx->fileView = std::move(fileView);
  // Null here selects copies. For a persistent binary this is the caller's buffer itself, which
  // therefore has to stay valid and unchanged as long as the context lives.
  const uint8_t* inPlace = s.persistent ? bytes : ctx->fileView.get();
  ctx->backend = backend;
  ctx->persistent = s.persistent;
  ctx->skipSectionValidation = s.skipSectionValidation;
  ctx->priority = s.priority;
  for (const auto& gd : binary.graphs) {
    auto g = std::make_unique<Graph>();
    g->context = ctx.get();
    g->desc = gd;
    // One enable list serves every binary of a model: names of other binaries' graphs
    // are simply not found here.
    g->enabled = !s.hasEnableList || s.enabled.count(gd.name) > 0;
    g->priority = s.priority;
    // Sized once for all weights, even those read in place, so that a binary section can later put
    // its bytes in any slot. The vector is not resized afterwards, and weights may point into its
    // elements.
    g->ownedWeights.resize(gd.weights.size());
    for (size_t i = 0; i < gd.weights.size(); ++i) {
      const auto& w = gd.weights[i];
      // Data offsets count from the start of the binary, which is also where fileView points, so
      // the same sum works for both in-place sources.
      if (inPlace) {
        g->weights.push_back(inPlace + w.dataOffset);
      } else {
        g->ownedWeights[i].assign(bytes + w.dataOffset, bytes + w.dataOffset + w.dataSize);
        g->weights.push_back(g->ownedWeights[i].data());
      }
    }
    state().graphs.insert(g.get());
    ctx->graphs.push_back(std::move(g));
  }
  // From here on the registry holds the only reference; dropContext is what deletes the context.
  Context* raw = ctx.release();
  state().contexts.insert(raw);
  return raw;
}

// Releases a context, its graphs and any memory still registered with it (lock held).
void dropContext(Context* ctx) {
  // The graphs are unregistered while they still exist, since deleting the context destroys them
  // together with their weights and file view.
  for (auto& g : ctx->graphs) state().graphs.erase(g.get());
  // Memory still registered with the context is unmapped here, so its handles end with the
  // context. erase returns the next position, because the old iterator is no longer valid.
  for (auto it = state().mems.begin(); it != state().mems.end();) {
    if ((*it)->context == ctx) {
      munmap((*it)->base, (*it)->mapSize);
      delete *it;
      it = state().mems.erase(it);
    } else {
      ++it;
    }
  }
  state().contexts.erase(ctx);
  delete ctx;
}

// ---- table entries: property, log, backend, device ---------------------------------------

Qnn_ErrorHandle_t propertyHasCapability(QnnProperty_Key_t key) {
  if (uint64_t e = core().enter("propertyHasCapability", {{"key", key}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().device.capabilities.find(key);
  // The stored code is returned as it is, so a test can make a capability answer with an error of
  // its choice.
  return it == state().device.capabilities.end() ? QNN_PROPERTY_NOT_SUPPORTED : it->second;
}

Qnn_ErrorHandle_t logCreate(QnnLog_Callback_t cb, QnnLog_Level_t level, Qnn_LogHandle_t* out) {
  return logs().create(core(), cb, level, out);
}

Qnn_ErrorHandle_t logSetLogLevel(Qnn_LogHandle_t h, QnnLog_Level_t level) {
  return logs().setLevel(core(), h, level);
}

Qnn_ErrorHandle_t logFree(Qnn_LogHandle_t h) { return logs().free(core(), h); }

// Describes a list for the call log and answers bad at the first option above maxOption. The
// entries before that one stay in the summary. A null list is an empty one.
template <typename Config>
Qnn_ErrorHandle_t countConfigs(const Config** list, uint32_t maxOption, json& summary,
                               Qnn_ErrorHandle_t bad) {
  summary = json::array();
  for (size_t i = 0; list && list[i]; ++i) {
    if (list[i]->option > maxOption) return bad;
    summary.push_back({{"option", list[i]->option}, {"custom", hexHandle(list[i]->customConfig)}});
  }
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t backendCreate(Qnn_LogHandle_t log, const QnnBackend_Config_t** config,
                                Qnn_BackendHandle_t* out) {
  json configs;
  // The text "invalid" both appears in the call log and serves as the mark that is tested after
  // enter, so that a refused list is logged before it is answered.
  if (countConfigs(config, 1, configs, QNN_BACKEND_ERROR_INVALID_ARGUMENT) != 0) configs = "invalid";
  size_t record = 0;
  if (uint64_t e = core().enter("backendCreate", {{"log", hexHandle(log)}, {"configs", configs}}, &record))
    return e;
  if (!out || configs.is_string()) return QNN_BACKEND_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  if (log && !logs().contains(log)) return QNN_BACKEND_ERROR_INVALID_HANDLE;
  auto* b = new Backend;
  state().backends.insert(b);
  *out = b;
  core().annotate(record, "backend", hexHandle(b));
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t backendSetConfig(Qnn_BackendHandle_t b, const QnnBackend_Config_t** config) {
  json configs;
  // The answer is held back until after the log entry and the handle check: an unknown backend is
  // reported ahead of a bad configuration.
  Qnn_ErrorHandle_t bad = countConfigs(config, 1, configs, QNN_BACKEND_ERROR_INVALID_ARGUMENT);
  if (uint64_t e = core().enter("backendSetConfig", {{"configs", configs}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!state().backends.count(static_cast<Backend*>(b))) return QNN_BACKEND_ERROR_INVALID_HANDLE;
  return bad;
}

Qnn_ErrorHandle_t backendGetApiVersion(Qnn_ApiVersion_t* v) {
  if (uint64_t e = core().enter("backendGetApiVersion")) return e;
  if (!v) return QNN_BACKEND_ERROR_INVALID_ARGUMENT;
  *v = {{2, 40, 0}, {5, 40, 0}};
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t backendGetBuildId(const char** id) {
  if (uint64_t e = core().enter("backendGetBuildId")) return e;
  if (!id) return QNN_BACKEND_ERROR_INVALID_ARGUMENT;
  *id = "tevra-sim-htp";
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t backendRegisterOpPackage(Qnn_BackendHandle_t, const char*, const char*, const char*) {
  if (uint64_t e = core().enter("backendRegisterOpPackage")) return e;
  return QNN_COMMON_ERROR_NOT_SUPPORTED;
}

Qnn_ErrorHandle_t backendFree(Qnn_BackendHandle_t h) {
  if (uint64_t e = core().enter("backendFree", {{"backend", hexHandle(h)}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* b = static_cast<Backend*>(h);
  // Only the backend object goes. Its contexts stay registered until contextFree, so a backend
  // count of 0 says nothing about contexts.
  if (!state().backends.erase(b)) return QNN_BACKEND_ERROR_INVALID_HANDLE;
  delete b;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t deviceCreate(Qnn_LogHandle_t log, const QnnDevice_Config_t** config,
                               Qnn_DeviceHandle_t* out) {
  json configs;
  Qnn_ErrorHandle_t bad = countConfigs(config, 1, configs, QNN_DEVICE_ERROR_INVALID_ARGUMENT);
  size_t record = 0;
  if (uint64_t e = core().enter("deviceCreate", {{"log", hexHandle(log)}, {"configs", configs}}, &record))
    return e;
  // Comes after enter, so a build without a device still logs the attempt and can still have a
  // failure injected.
  if (!kSimHasDevice) return QNN_COMMON_ERROR_NOT_SUPPORTED;
  if (!out || bad) return QNN_DEVICE_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  if (log && !logs().contains(log)) return QNN_DEVICE_ERROR_INVALID_HANDLE;
  auto* d = new Device;
  state().devices.insert(d);
  *out = d;
  core().annotate(record, "device", hexHandle(d));
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t deviceSetConfig(Qnn_DeviceHandle_t d, const QnnDevice_Config_t** config) {
  json configs;
  Qnn_ErrorHandle_t bad = countConfigs(config, 1, configs, QNN_DEVICE_ERROR_INVALID_ARGUMENT);
  if (uint64_t e = core().enter("deviceSetConfig", {{"configs", configs}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!state().devices.count(static_cast<Device*>(d))) return QNN_DEVICE_ERROR_INVALID_HANDLE;
  return bad;
}

Qnn_ErrorHandle_t deviceFree(Qnn_DeviceHandle_t h) {
  if (uint64_t e = core().enter("deviceFree", {{"device", hexHandle(h)}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* d = static_cast<Device*>(h);
  if (!state().devices.erase(d)) return QNN_DEVICE_ERROR_INVALID_HANDLE;
  delete d;
  return QNN_SUCCESS;
}

// Platform information: one allocation holding the record, the devices and their cores.
struct PlatformInfoBlock {
  // Has to remain the first member: callers get only its address, and deviceFreePlatformInfo turns
  // that address back into the block.
  QnnDevice_PlatformInfo_t info;
  std::vector<QnnDevice_HardwareDeviceInfo_t> devices;
  std::vector<std::vector<QnnDevice_CoreInfo_t>> cores;
};

// Needs the state lock, which both callers hold. Each call makes a fresh block that stays live
// until deviceFreePlatformInfo, so later changes to the device settings do not affect information
// already given out.
Qnn_ErrorHandle_t makePlatformInfo(const QnnDevice_PlatformInfo_t** out) {
  auto* block = new PlatformInfoBlock{};
  const DeviceSettings s = state().device;
  // Both outer vectors get their final size before any pointer into them is taken; growing them
  // later would leave the addresses in the records dangling.
  block->devices.resize(s.hwDevices);
  block->cores.resize(s.hwDevices);
  for (uint32_t d = 0; d < s.hwDevices; ++d) {
    block->cores[d].resize(s.cores);
    for (uint32_t c = 0; c < s.cores; ++c) {
      block->cores[d][c].version = QNN_DEVICE_CORE_INFO_VERSION_1;
      block->cores[d][c].v1 = {c, 0, nullptr};
    }
    auto& hw = block->devices[d];
    hw.version = QNN_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1;
    // With 0 cores the pointer is null rather than the address of an empty vector; the device list
    // below follows the same rule.
    hw.v1 = {d, 0, s.cores, s.cores ? block->cores[d].data() : nullptr, nullptr};
  }
  block->info.version = QNN_DEVICE_PLATFORM_INFO_VERSION_1;
  block->info.v1 = {s.hwDevices, s.hwDevices ? block->devices.data() : nullptr};
  state().platformInfos.insert(&block->info);
  *out = &block->info;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t deviceGetPlatformInfo(Qnn_LogHandle_t, const QnnDevice_PlatformInfo_t** out) {
  if (uint64_t e = core().enter("deviceGetPlatformInfo")) return e;
  if (!out) return QNN_DEVICE_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  return makePlatformInfo(out);
}

Qnn_ErrorHandle_t deviceGetInfo(Qnn_DeviceHandle_t d, const QnnDevice_PlatformInfo_t** out) {
  if (uint64_t e = core().enter("deviceGetInfo")) return e;
  if (!out) return QNN_DEVICE_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  // The handle only has to be live. The information itself is the same as deviceGetPlatformInfo
  // gives, as it depends on the settings and not on the device.
  if (!state().devices.count(static_cast<Device*>(d))) return QNN_DEVICE_ERROR_INVALID_HANDLE;
  return makePlatformInfo(out);
}

Qnn_ErrorHandle_t deviceFreePlatformInfo(Qnn_LogHandle_t, const QnnDevice_PlatformInfo_t* info) {
  if (uint64_t e = core().enter("deviceFreePlatformInfo")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  // Erasing first doubles as the check: an unknown record, or one freed before, is refused and
  // nothing is deleted.
  if (!state().platformInfos.erase(info)) return QNN_DEVICE_ERROR_INVALID_HANDLE;
  // The record is the first member of its block.
  delete reinterpret_cast<PlatformInfoBlock*>(const_cast<QnnDevice_PlatformInfo_t*>(info));
  return QNN_SUCCESS;
}

// ---- contexts ---------------------------------------------------------------------------

Qnn_ErrorHandle_t contextCreate(Qnn_BackendHandle_t backend, Qnn_DeviceHandle_t device,
                                const QnnContext_Config_t** config, Qnn_ContextHandle_t* out) {
  std::unique_lock<std::mutex> lock(state().mutex);
  ContextSettings s;
  json summary;
  Qnn_ErrorHandle_t bad = readContextConfigs(config, s, summary);
  // The lock was needed to check group handles against the live contexts. It is released for enter
  // and taken again below, so backend and device are looked up only then.
  lock.unlock();
  size_t record = 0;
  if (uint64_t e = core().enter("contextCreate", {{"configs", summary}}, &record)) return e;
  if (!out) return QNN_CONTEXT_ERROR_INVALID_ARGUMENT;
  // The configuration verdict waits until the call is logged and the output pointer checked, so an
  // injected failure takes precedence over it.
  if (bad) return bad;
  lock.lock();
  if (!state().backends.count(static_cast<Backend*>(backend))) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  if (device && !state().devices.count(static_cast<Device*>(device))) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  // An empty binary gives a context without graphs; the null byte pointer is not used, as there
  // are no weights to take from it. Graphs come later through graphCreate.
  Context* ctx = makeContext(static_cast<Backend*>(backend), tevra::sim::ContextBinary{}, nullptr, s);
  *out = ctx;
  core().annotate(record, "context", hexHandle(ctx));
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t contextCreateFromBinary(Qnn_BackendHandle_t backend, Qnn_DeviceHandle_t device,
                                          const QnnContext_Config_t** config, const void* buffer,
                                          Qnn_ContextBinarySize_t size, Qnn_ContextHandle_t* out,
                                          Qnn_ProfileHandle_t) {
  std::unique_lock<std::mutex> lock(state().mutex);
  ContextSettings s;
  json summary;
  Qnn_ErrorHandle_t bad = readContextConfigs(config, s, summary);
  lock.unlock();
  size_t record = 0;
  if (uint64_t e = core().enter("contextCreateFromBinary",
                                {{"configs", summary}, {"size", size}, {"buffer", hexHandle(buffer)}},
                                &record))
    return e;
  if (!out || !buffer) return QNN_CONTEXT_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  // The output was cleared just above, so on this and every later failure the caller sees a null
  // handle instead of an old value.
  if (bad) return bad;
  uint32_t delayMs = 0;
  {
    std::lock_guard<std::mutex> settings(state().mutex);
    delayMs = state().device.createDelayMs;
  }
  // The delay runs without the state lock, so other calls go on while this context is being made.
  if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  tevra::sim::ContextBinary binary;
  std::string error;
  // Parsing also happens outside the lock. A well-formed binary section is refused as well, and
  // since the parser has nothing to report then, the annotation supplies its own text.
  if (!tevra::sim::parseContextBinary(static_cast<const uint8_t*>(buffer), size, binary, &error) ||
      binary.kind != tevra::sim::BinaryKind::Context) {
    core().annotate(record, "error", error.empty() ? "not a context binary" : error);
    logs().log(QNN_LOG_LEVEL_ERROR, "contextCreateFromBinary: %s", error.c_str());
    return QNN_CONTEXT_ERROR_BINARY_CORRUPT;
  }
  // Prepared before the lock is taken again, because it reads /proc and opens a file. A null view
  // makes makeContext copy the weights.
  std::shared_ptr<const uint8_t> view = readsCallerWeights(binary, s)
                                            ? mapCallerFile(readMappings(), static_cast<const uint8_t*>(buffer), size)
                                            : nullptr;
  lock.lock();
  // Looked up only now, under the same lock that covers makeContext, so the backend cannot be
  // freed between the check and the context's registration.
  if (!state().backends.count(static_cast<Backend*>(backend))) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  if (device && !state().devices.count(static_cast<Device*>(device))) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  Context* ctx =
      makeContext(static_cast<Backend*>(backend), binary, static_cast<const uint8_t*>(buffer), s, std::move(view));
  *out = ctx;
  lock.unlock();
  core().annotate(record, "context", hexHandle(ctx));
  logs().log(QNN_LOG_LEVEL_VERBOSE, "context %p created with %zu graph(s)", static_cast<void*>(ctx),
             binary.graphs.size());
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t contextCreateFromBinaryListAsync(Qnn_BackendHandle_t backend,
                                                   Qnn_DeviceHandle_t device,
                                                   const QnnContext_Params_t** params,
                                                   const QnnContext_Config_t** listConfig,
                                                   Qnn_SignalHandle_t) {
  // One element of the caller's list. p points into the caller's memory, which is enough because
  // the call does not return before the worker threads have finished.
  struct Item {
    tevra::sim::ContextBinary binary;
    ContextSettings settings;
    const QnnContext_ParamsV1_t* p;
  };
  std::vector<Item> items;
  json perContext = json::array();
  json listSummary;
  Qnn_ErrorHandle_t bad = QNN_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    ContextSettings ignored;
    bad = readContextConfigs(listConfig, ignored, listSummary);
    // Ends at the terminating null, after 4096 entries, or at the first refused one. Every entry
    // whose configuration was read, the refused one included, is described for the call log.
    for (size_t i = 0; params && params[i] && i < 4096 && !bad; ++i) {
      Item it;
      if (params[i]->version != QNN_CONTEXT_PARAMS_VERSION_1) {
        bad = QNN_CONTEXT_ERROR_INVALID_ARGUMENT;
        break;
      }
      it.p = &params[i]->v1;
      json summary;
      bad = readContextConfigs(it.p->config, it.settings, summary);
      perContext.push_back({{"configs", summary}, {"size", it.p->binaryBufferSize}});
      items.push_back(std::move(it));
    }
  }
  size_t record = 0;
  if (uint64_t e = core().enter("contextCreateFromBinaryListAsync",
                                {{"listConfigs", listSummary}, {"contexts", perContext}}, &record))
    return e;
  if (!params || items.empty()) return QNN_CONTEXT_ERROR_INVALID_ARGUMENT;
  if (bad) return bad;
  // All binaries are parsed before a single context is made or a callback called, so a bad element
  // anywhere in the list leaves nothing behind.
  for (auto& it : items) {
    std::string error;
    if (!it.p->binaryBuffer || !it.p->notifyFunc) return QNN_CONTEXT_ERROR_INVALID_ARGUMENT;
    if (!tevra::sim::parseContextBinary(static_cast<const uint8_t*>(it.p->binaryBuffer),
                                        it.p->binaryBufferSize, it.binary, &error) ||
        it.binary.kind != tevra::sim::BinaryKind::Context) {
      core().annotate(record, "error", error);
      return QNN_CONTEXT_ERROR_BINARY_CORRUPT;
    }
  }
  uint32_t threads = 1;
  uint32_t delayMs = 0;
  bool reverse = false, stray = false;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().backends.count(static_cast<Backend*>(backend))) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
    if (device && !state().devices.count(static_cast<Device*>(device))) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
    // No more threads than contexts, and at least one: a setting of 4 with 2 contexts gives 2, a
    // setting of 0 gives 1.
    threads = std::max(1u, std::min<uint32_t>(state().device.asyncThreads,
                                              static_cast<uint32_t>(items.size())));
    delayMs = state().device.createDelayMs;
    reverse = state().device.reverseAsync;
    stray = state().device.strayNotifications;
  }
  // The contexts' own mappings of the callers' files, from one reading of the mappings.
  std::vector<std::shared_ptr<const uint8_t>> views(items.size());
  std::string mappings;
  for (size_t i = 0; i < items.size(); ++i) {
    // A slot left null makes makeContext copy the weights or, for a persistent binary, read them
    // from the caller's buffer.
    if (!readsCallerWeights(items[i].binary, items[i].settings)) continue;
    if (mappings.empty()) mappings = readMappings();
    views[i] =
        mapCallerFile(mappings, static_cast<const uint8_t*>(items[i].p->binaryBuffer), items[i].p->binaryBufferSize);
  }
  // Worker threads create the contexts and notify, each context first and then its graphs;
  // the call returns once every notification has been delivered.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each worker claims the next number until the list is used up. The atomic counter hands out
    // every number once, so no two workers touch the same item or view.
    for (size_t k; (k = next.fetch_add(1)) < items.size();) {
      // In reverse order the numbers count down from the end: with 3 contexts, 0, 1 and 2 become
      // 2, 1 and 0. With several threads this sets only the order of starting.
      const size_t i = reverse ? items.size() - 1 - k : k;
      const Item& it = items[i];
      if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      Context* ctx = nullptr;
      // Handles and names are copied while the lock is held, so the notifications below do not
      // have to read the graphs again, whatever a callback has done to the context by then.
      std::vector<std::pair<Graph*, std::string>> graphs;
      {
        std::lock_guard<std::mutex> lock(state().mutex);
        ctx = makeContext(static_cast<Backend*>(backend), it.binary, static_cast<const uint8_t*>(it.p->binaryBuffer),
                          it.settings, std::move(views[i]));
        for (auto& g : ctx->graphs)
          if (g->enabled) graphs.emplace_back(g.get(), g->desc.name);
      }
      // The callbacks run without the state lock, because the caller's code may call back into the
      // backend, graphRetrieve for example, and the mutex is not recursive.
      it.p->notifyFunc(ctx, nullptr, nullptr, QNN_CONTEXT_NOTIFY_TYPE_CONTEXT_INIT, it.p->notifyParam,
                       QNN_SUCCESS);
      // Both extra notifications carry the success code: one has a type no real notification uses,
      // the other names a graph without a handle. A receiver is expected to ignore them.
      if (stray) {
        it.p->notifyFunc(ctx, nullptr, nullptr, static_cast<QnnContext_createFromBinaryAsyncNotifyType_t>(7),
                         it.p->notifyParam, QNN_SUCCESS);
        it.p->notifyFunc(ctx, nullptr, "tvsim_stray_graph", QNN_CONTEXT_NOTIFY_TYPE_GRAPH_INIT, it.p->notifyParam,
                         QNN_SUCCESS);
      }
      for (const auto& [g, name] : graphs)
        it.p->notifyFunc(ctx, g, name.c_str(), QNN_CONTEXT_NOTIFY_TYPE_GRAPH_INIT, it.p->notifyParam,
                         QNN_SUCCESS);
      logs().log(QNN_LOG_LEVEL_VERBOSE, "async context %zu ready", i);
    }
  };
  std::vector<std::thread> pool;
  for (uint32_t t = 0; t < threads; ++t) pool.emplace_back(work);
  // Joining is what makes the call synchronous. The workers refer to locals of this function and
  // to the caller's list, so they must end before it returns.
  for (auto& t : pool) t.join();
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t contextSetConfig(Qnn_ContextHandle_t h, const QnnContext_Config_t** config) {
  std::unique_lock<std::mutex> lock(state().mutex);
  ContextSettings s;
  // Undefined stands for "not given". With the usual default, a list without a priority entry
  // would reset the context to normal.
  s.priority = QNN_PRIORITY_UNDEFINED;
  json summary;
  Qnn_ErrorHandle_t bad = readContextConfigs(config, s, summary);
  lock.unlock();
  if (uint64_t e = core().enter("contextSetConfig", {{"context", hexHandle(h)}, {"configs", summary}}))
    return e;
  lock.lock();
  auto* ctx = static_cast<Context*>(h);
  if (!state().contexts.count(ctx)) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  if (!config) return QNN_CONTEXT_ERROR_INVALID_ARGUMENT;
  if (bad) return bad;
  // Priority is the only setting that takes effect on an existing context; the others are checked
  // and logged. The graphs keep the priority they already have.
  if (s.priority != QNN_PRIORITY_UNDEFINED) ctx->priority = s.priority;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t contextFree(Qnn_ContextHandle_t h, Qnn_ProfileHandle_t) {
  if (uint64_t e = core().enter("contextFree", {{"context", hexHandle(h)}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* ctx = static_cast<Context*>(h);
  if (!state().contexts.count(ctx)) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  dropContext(ctx);
  return QNN_SUCCESS;
}

Graph* findGraph(Context* ctx, const std::string& name) {
  for (auto& g : ctx->graphs)
    if (g->desc.name == name) return g.get();
  return nullptr;
}

Qnn_ErrorHandle_t contextApplyBinarySection(Qnn_ContextHandle_t h, Qnn_GraphHandle_t gh,
                                            QnnContext_SectionType_t section,
                                            const QnnContext_Buffer_t* buffer, Qnn_ProfileHandle_t,
                                            Qnn_SignalHandle_t) {
  // The name is fetched under a short lock for the log entry. An unknown handle leaves it empty
  // and is refused further down.
  std::string graphName;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().graphs.count(static_cast<Graph*>(gh))) graphName = static_cast<Graph*>(gh)->desc.name;
  }
  size_t record = 0;
  if (uint64_t e = core().enter("contextApplyBinarySection",
                                {{"context", hexHandle(h)}, {"graph", graphName}, {"section", section},
                                 {"size", buffer ? buffer->v1.binaryBuf.dataSize : 0}},
                                &record))
    return e;
  if (!buffer || section != QNN_CONTEXT_SECTION_UPDATABLE ||
      buffer->version != QNN_CONTEXT_BUFFER_VERSION_1 || buffer->v1.memType != QNN_CONTEXTMEMTYPE_RAW ||
      !buffer->v1.binaryBuf.data)
    return QNN_CONTEXT_ERROR_INVALID_ARGUMENT;
  const auto* bytes = static_cast<const uint8_t*>(buffer->v1.binaryBuf.data);
  tevra::sim::ContextBinary patch;
  std::string error;
  if (!tevra::sim::parseContextBinary(bytes, buffer->v1.binaryBuf.dataSize, patch, &error) ||
      patch.kind != tevra::sim::BinaryKind::Section) {
    core().annotate(record, "error", error.empty() ? "not a binary section" : error);
    return QNN_CONTEXT_ERROR_INVALID_SECTION;
  }
  // Taken only after the section has been parsed. The handles are looked up here for the decision
  // that counts, and the graph must belong to the context that was named.
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* ctx = static_cast<Context*>(h);
  auto* g = static_cast<Graph*>(gh);
  if (!state().contexts.count(ctx) || !state().graphs.count(g) || g->context != ctx)
    return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  // A section may hold entries for several graphs; the one with this graph's name is used, and the
  // rest are ignored.
  const tevra::sim::GraphDesc* entry = nullptr;
  for (const auto& pg : patch.graphs)
    if (pg.name == g->desc.name) entry = &pg;
  if (!entry) return QNN_CONTEXT_ERROR_INVALID_SECTION;
  // Check everything first, so a refused section changes nothing.
  std::vector<size_t> targets;
  for (const auto& w : entry->weights) {
    size_t k = 0;
    while (k < g->desc.weights.size() && g->desc.weights[k].name != w.name) ++k;
    // A replacement must have the same name, type and byte size as the weight it replaces. The
    // graph's program and dimensions stay as they are, so other sizes would not fit them.
    if (k == g->desc.weights.size() || g->desc.weights[k].dataType != w.dataType ||
        g->desc.weights[k].dataSize != w.dataSize)
      return QNN_CONTEXT_ERROR_INVALID_SECTION;
    targets.push_back(k);
  }
  // Used in two passes: with apply false it only answers whether the tensors match, with apply
  // true it writes. Only the quantization data is taken over; name, id, type and dimensions
  // remain.
  auto refresh = [&](std::vector<tevra::sim::TensorDesc>& mine,
                     const std::vector<tevra::sim::TensorDesc>& theirs, bool apply) {
    for (const auto& t : theirs) {
      auto it = std::find_if(mine.begin(), mine.end(), [&](const auto& m) { return m.name == t.name; });
      if (it == mine.end() || it->dataType != t.dataType) {
        // Skipping validation forgives a tensor that is missing or has another type, but not a
        // weight that fails the checks above.
        if (!ctx->skipSectionValidation) return false;
        continue;
      }
      if (apply) {
        it->quantEncoding = t.quantEncoding;
        it->quantDefinition = t.quantDefinition;
        it->scale = t.scale;
        it->offset = t.offset;
        it->axis = t.axis;
        it->axisScaleOffsets = t.axisScaleOffsets;
      }
    }
    return true;
  };
  // Inputs and outputs are both checked before either is changed. Applying in the same pass could
  // leave new input scales behind after a refusal over an output.
  if (!refresh(g->desc.inputs, entry->inputs, false) || !refresh(g->desc.outputs, entry->outputs, false))
    return QNN_CONTEXT_ERROR_INVALID_SECTION;
  refresh(g->desc.inputs, entry->inputs, true);
  refresh(g->desc.outputs, entry->outputs, true);
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& w = entry->weights[i];
    // The bytes are copied even when the context is persistent or reads from a file, so the
    // section's buffer may go once the call returns. Weights the section does not name stay where
    // they are.
    g->ownedWeights[targets[i]].assign(bytes + w.dataOffset, bytes + w.dataOffset + w.dataSize);
    // Set anew each time, since the weight may have been read in place until now or its old copy
    // may have moved.
    g->weights[targets[i]] = g->ownedWeights[targets[i]].data();
  }
  // Tells runProgram that the model's weights are out of date. Two sections applied between two
  // executions still cost only one reload.
  ++g->sectionsApplied;
  core().annotate(record, "applied", g->sectionsApplied);
  return QNN_SUCCESS;
}

// ---- graphs -----------------------------------------------------------------------------

Qnn_ErrorHandle_t graphCreate(Qnn_ContextHandle_t h, const char* name, const QnnGraph_Config_t**,
                              Qnn_GraphHandle_t* out) {
  if (uint64_t e = core().enter("graphCreate", {{"name", name ? name : ""}})) return e;
  if (!name || !*name || !out) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* ctx = static_cast<Context*>(h);
  if (!state().contexts.count(ctx)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  // Keeps names unique within the context, so findGraph has at most one match among graphs made
  // this way.
  if (findGraph(ctx, name)) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  auto g = std::make_unique<Graph>();
  g->context = ctx;
  g->desc.name = name;
  // Graphs default to finalized because those from a binary arrive complete. A composed one has to
  // go through graphFinalize before it can be executed.
  g->finalized = false;
  *out = g.get();
  state().graphs.insert(g.get());
  ctx->graphs.push_back(std::move(g));
  return QNN_SUCCESS;
}

// Adds an application tensor to a composed graph: written tensors become inputs, read
// ones outputs.
Qnn_ErrorHandle_t tensorCreateGraphTensor(Qnn_GraphHandle_t gh, Qnn_Tensor_t* t) {
  if (uint64_t e = core().enter("tensorCreateGraphTensor")) return e;
  if (!t || !t->v1.name || (t->v1.rank && !t->v1.dimensions)) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* g = static_cast<Graph*>(gh);
  if (!state().graphs.count(g)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  // This also refuses every graph that came from a binary, as those are finalized from the start.
  if (g->finalized) return QNN_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  tevra::sim::TensorDesc d;
  d.name = t->v1.name;
  d.id = t->v1.id;
  d.type = t->v1.type;
  d.dataType = t->v1.dataType;
  // Dimensions are copied, so the caller's array need not outlive the call. With rank 0 the range
  // is empty and the pointer may be null.
  d.dims.assign(t->v1.dimensions, t->v1.dimensions + t->v1.rank);
  // The order of the calls becomes the order in which graphExecute expects the tensors.
  if (d.type == QNN_TENSOR_TYPE_APP_WRITE) g->desc.inputs.push_back(d);
  else if (d.type == QNN_TENSOR_TYPE_APP_READ) g->desc.outputs.push_back(d);
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t tensorCreateContextTensor(Qnn_ContextHandle_t h, Qnn_Tensor_t* t) {
  if (uint64_t e = core().enter("tensorCreateContextTensor")) return e;
  if (!t) return QNN_COMMON_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  // Nothing is stored: the call only checks the context handle.
  return state().contexts.count(static_cast<Context*>(h)) ? QNN_SUCCESS : QNN_CONTEXT_ERROR_INVALID_HANDLE;
}

Qnn_ErrorHandle_t graphRetrieve(Qnn_ContextHandle_t h, const char* name, Qnn_GraphHandle_t* out) {
  if (uint64_t e = core().enter("graphRetrieve", {{"context", hexHandle(h)}, {"name", name ? name : ""}}))
    return e;
  if (!name || !out) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  Qnn_ErrorHandle_t result = QNN_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto* ctx = static_cast<Context*>(h);
    if (!state().contexts.count(ctx)) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
    Graph* g = findGraph(ctx, name);
    // A graph left out by the enable list gets the same answer as one that does not exist, and
    // *out is not written in either case.
    if (g && g->enabled)
      *out = g;
    else
      result = QNN_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST;
  }
  if (result) logs().log(QNN_LOG_LEVEL_ERROR, "graphRetrieve: no graph named %s", name);
  return result;
}

Qnn_ErrorHandle_t graphFinalize(Qnn_GraphHandle_t gh, Qnn_ProfileHandle_t, Qnn_SignalHandle_t) {
  if (uint64_t e = core().enter("graphFinalize")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* g = static_cast<Graph*>(gh);
  if (!state().graphs.count(g)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  std::string error;
  // The program has to pass here because runProgram uses its operand indexes without checking
  // them. A refused graph stays open, so the call can be repeated.
  if (!tevra::sim::validateProgram(g->desc, &error)) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  g->finalized = true;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t graphSetConfig(Qnn_GraphHandle_t gh, const QnnGraph_Config_t** config) {
  json summary = json::array();
  // The verdict is gathered while the whole list is described, and is answered only after the log
  // entry and the handle check. A refused list changes nothing, not even a valid priority in it.
  bool bad = config == nullptr;
  Qnn_Priority_t priority = QNN_PRIORITY_UNDEFINED;
  for (size_t i = 0; config && config[i] && i < 256; ++i) {
    const auto& c = *config[i];
    if (c.option == QNN_GRAPH_CONFIG_OPTION_PRIORITY) {
      summary.push_back({{"option", c.option}, {"priority", c.priority}});
      if (!priorityAllowed(c.priority)) bad = true;
      // Of several priority entries the last one counts.
      priority = c.priority;
    } else if (c.option == QNN_GRAPH_CONFIG_OPTION_CUSTOM) {
      summary.push_back({{"option", c.option}, {"custom", hexHandle(c.customConfig)}});
    } else {
      summary.push_back({{"option", c.option}});
      bad = true;
    }
  }
  std::string name;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().graphs.count(static_cast<Graph*>(gh))) name = static_cast<Graph*>(gh)->desc.name;
  }
  if (uint64_t e = core().enter("graphSetConfig", {{"graph", name}, {"configs", summary}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* g = static_cast<Graph*>(gh);
  if (!state().graphs.count(g)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  if (bad) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  if (priority != QNN_PRIORITY_UNDEFINED) g->priority = priority;
  return QNN_SUCCESS;
}

// Resolves one caller tensor to its bytes, checking it against the graph's description
// (state lock held).
Qnn_ErrorHandle_t resolveTensor(const Graph& g, const tevra::sim::TensorDesc& want,
                                const Qnn_Tensor_t& t, uint8_t** bytes) {
  // Both versions are read through v1, which relies on version 2 beginning with the same fields.
  if (t.version != QNN_TENSOR_VERSION_1 && t.version != QNN_TENSOR_VERSION_2)
    return QNN_GRAPH_ERROR_INVALID_TENSOR;
  const Qnn_TensorV1_t& v = t.v1;
  // Tensors are identified by id at their position in the list; the name is not compared. Type,
  // rank and every dimension must be equal.
  if (v.id != want.id || v.dataType != want.dataType || v.rank != want.dims.size() ||
      (v.rank && !v.dimensions))
    return QNN_GRAPH_ERROR_INVALID_TENSOR;
  for (uint32_t i = 0; i < v.rank; ++i)
    if (v.dimensions[i] != want.dims[i]) return QNN_GRAPH_ERROR_INVALID_TENSOR;
  // Computed from the caller's dimensions, which by now are known to equal the graph's.
  const uint64_t need = tensorBytes(v.dataType, v.dimensions, v.rank);
  if (v.memType == QNN_TENSORMEMTYPE_RAW) {
    if (!v.clientBuf.data || v.clientBuf.dataSize < need) return QNN_GRAPH_ERROR_INVALID_TENSOR;
    *bytes = static_cast<uint8_t*>(v.clientBuf.data);
    return QNN_SUCCESS;
  }
  if (v.memType == QNN_TENSORMEMTYPE_MEMHANDLE) {
    // The handle is only compared until the set has confirmed it; the tests that follow it there
    // may then read the record. It must also be registered with the graph's own context.
    auto* m = static_cast<MemRecord*>(v.memHandle);
    // A handle stands for its shared buffer from the registered offset on: graphs of one
    // context whose tensors share a location share the handle, whatever their shapes.
    if (!state().mems.count(m) || m->context != g.context || need > m->mapSize - m->offset)
      return QNN_GRAPH_ERROR_INVALID_TENSOR;
    *bytes = m->base + m->offset;
    return QNN_SUCCESS;
  }
  // Any other memory type is refused, as there is no way here to get from it to an address.
  return QNN_GRAPH_ERROR_INVALID_TENSOR;
}

// Runs the ops in order over float registers: Load turns elements into floats, the arithmetic ops
// work on them, and Store writes them back in the output's type. Copy and Model work on the
// callers' buffers directly. The state lock must be held, and the program must have been
// validated, since operands are not checked here.
void runProgram(const Graph& g, const std::vector<uint8_t*>& in, const std::vector<uint8_t*>& out) {
  using tevra::sim::OpCode;
  using tevra::sim::OperandKind;
  using tevra::sim::operandIndex;
  using tevra::sim::operandKind;
  // Local to the call, so no value carries over from one execution to the next.
  std::vector<float> regs[tevra::sim::kMaxRegisters];
  auto loadFrom = [](const uint8_t* p, uint32_t type, float scale, int32_t offset, uint64_t n) {
    std::vector<float> v(n);
    const uint32_t eb = tevra::sim::elementBytes(type);
    for (uint64_t i = 0; i < n; ++i) v[i] = tevra::sim::loadElement(p + i * eb, type, scale, offset);
    return v;
  };
  for (const auto& op : g.desc.program) {
    switch (static_cast<OpCode>(op.code)) {
      case OpCode::Copy: {
        const auto& t = g.desc.inputs[operandIndex(op.a)];
        // Raw bytes, without conversion, so the input's scale and offset play no part. memmove
        // also permits the caller to pass one buffer as input and output.
        std::memmove(out[operandIndex(op.dst)], in[operandIndex(op.a)],
                     tevra::sim::elementCount(t.dims) * tevra::sim::elementBytes(t.dataType));
        break;
      }
      case OpCode::Load: {
        const uint32_t i = operandIndex(op.a);
        if (operandKind(op.a) == OperandKind::Input) {
          const auto& t = g.desc.inputs[i];
          regs[operandIndex(op.dst)] =
              loadFrom(in[i], t.dataType, t.scale, t.offset, tevra::sim::elementCount(t.dims));
        } else {
          const auto& w = g.desc.weights[i];
          // Read through weights rather than ownedWeights, so it makes no difference whether the
          // bytes are mapped, the caller's own, or a copy.
          regs[operandIndex(op.dst)] =
              loadFrom(g.weights[i], w.dataType, w.scale, w.offset, tevra::sim::elementCount(w.dims));
        }
        break;
      }
      case OpCode::Store: {
        const auto& t = g.desc.outputs[operandIndex(op.dst)];
        const auto& r = regs[operandIndex(op.a)];
        const uint32_t eb = tevra::sim::elementBytes(t.dataType);
        uint8_t* p = out[operandIndex(op.dst)];
        // The register's length decides how many elements are written, not the output's
        // dimensions; the two have to agree in a valid program.
        for (size_t i = 0; i < r.size(); ++i)
          tevra::sim::storeElement(p + i * eb, t.dataType, t.scale, t.offset, r[i]);
        break;
      }
      case OpCode::Scale: {
        std::vector<float> r = regs[operandIndex(op.a)];
        for (float& x : r) x *= op.imm;
        regs[operandIndex(op.dst)] = std::move(r);
        break;
      }
      case OpCode::Add: {
        // Works on a copy, so dst may name the same register as a or b. The length is that of a,
        // and b is read at the same indexes.
        std::vector<float> r = regs[operandIndex(op.a)];
        const auto& b = regs[operandIndex(op.b)];
        for (size_t i = 0; i < r.size(); ++i) r[i] += b[i];
        regs[operandIndex(op.dst)] = std::move(r);
        break;
      }
      case OpCode::Concat: {
        // The values of b follow those of a: registers of 3 and 2 values give one of 5. As with
        // Add, the copy allows dst to be one of the operands.
        std::vector<float> r = regs[operandIndex(op.a)];
        const auto& b = regs[operandIndex(op.b)];
        r.insert(r.end(), b.begin(), b.end());
        regs[operandIndex(op.dst)] = std::move(r);
        break;
      }
      case OpCode::Model: {
        // The parser checked the network, so the runner can be made.
        if (!g.model) g.model = tevra::sim::model::Runner::create(g.desc, g.weights, nullptr);
        if (!g.model) return;
        // True at the first run and after each applied section. Without it the model would go on
        // with the weights it read earlier.
        if (g.modelSections != g.sectionsApplied) {
          g.model->loadWeights(g.weights);
          g.modelSections = g.sectionsApplied;
        }
        g.model->run(in, out);
        break;
      }
    }
  }
}

Qnn_ErrorHandle_t graphExecute(Qnn_GraphHandle_t gh, const Qnn_Tensor_t* inputs, uint32_t numInputs,
                               Qnn_Tensor_t* outputs, uint32_t numOutputs, Qnn_ProfileHandle_t,
                               Qnn_SignalHandle_t) {
  // Copied under a short lock, because the log lines at the end are written after the lock is
  // released, when the graph may no longer exist.
  std::string name;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().graphs.count(static_cast<Graph*>(gh))) name = static_cast<Graph*>(gh)->desc.name;
  }
  if (uint64_t e = core().enter("graphExecute",
                                {{"graph", name}, {"inputs", numInputs}, {"outputs", numOutputs}}))
    return e;
  std::unique_lock<std::mutex> lock(state().mutex);
  if (!state().device.executeThrows.empty()) {
    // The text is copied before the lock is released, since another thread could change the
    // settings before the exception is built.
    const std::string text = state().device.executeThrows;
    lock.unlock();
    throw std::runtime_error(text);
  }
  auto* g = static_cast<Graph*>(gh);
  if (!state().graphs.count(g)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  if (!g->finalized) return QNN_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  // Tensors are matched by position, so the counts must be exact; this is also what keeps the
  // indexing of the descriptions below in range.
  if (numInputs != g->desc.inputs.size() || numOutputs != g->desc.outputs.size() ||
      (numInputs && !inputs) || (numOutputs && !outputs))
    return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  // The graph's own address lists, reused between executions (under the state lock).
  std::vector<uint8_t*>& in = g->inputAddresses;
  std::vector<uint8_t*>& out = g->outputAddresses;
  // Cleared every time, so no address from an earlier execution can survive; only the vectors'
  // storage is reused.
  in.assign(numInputs, nullptr);
  out.assign(numOutputs, nullptr);
  // All tensors are resolved before any injection is considered, so a call with wrong tensors does
  // not use up a countdown.
  for (uint32_t i = 0; i < numInputs; ++i)
    if (Qnn_ErrorHandle_t e = resolveTensor(*g, g->desc.inputs[i], inputs[i], &in[i])) {
      lock.unlock();
      logs().log(QNN_LOG_LEVEL_ERROR, "graphExecute %s: input %u does not match", name.c_str(), i);
      return e;
    }
  for (uint32_t i = 0; i < numOutputs; ++i)
    if (Qnn_ErrorHandle_t e = resolveTensor(*g, g->desc.outputs[i], outputs[i], &out[i])) {
      lock.unlock();
      logs().log(QNN_LOG_LEVEL_ERROR, "graphExecute %s: output %u does not match", name.c_str(), i);
      return e;
    }
  GraphFailure& failure = state().graphFailure;
  if (failure.from != 0 && g->desc.name == failure.graph) {
    // Counts down to 1 and stays there. Set to 3, it lets two executions of the graph pass and
    // fails the third and each one after it, until the setting is changed.
    if (failure.from > 1) {
      --failure.from;
    } else {
      const auto code = static_cast<Qnn_ErrorHandle_t>(failure.code);
      lock.unlock();
      logs().log(QNN_LOG_LEVEL_ERROR, "graphExecute %s: injected failure", name.c_str());
      return code;
    }
  }
  Corruption& c = state().corruption;
  // Comes after the failure injection, so an execution made to fail neither counts here nor gets
  // its input changed.
  if (c.remaining != 0) {
    for (uint32_t i = 0; i < numInputs; ++i) {
      const tevra::sim::TensorDesc& t = g->desc.inputs[i];
      if (t.name != c.tensor) continue;
      // Unlike the failure, this strikes once: set to 2, the first execution with that input
      // passes, the second is corrupted, and 0 then means off. An element beyond the tensor uses
      // up the countdown without writing.
      if (--c.remaining == 0 && c.element < tevra::sim::elementCount(t.dims)) {
        const uint32_t eb = tevra::sim::elementBytes(t.dataType);
        // Writes into the caller's own input buffer, so the change remains there afterwards. At
        // most 8 bytes are copied, and on a little-endian machine a 2-byte element receives the
        // low 16 bits.
        std::memcpy(in[i] + c.element * eb, &c.bits, std::min<uint32_t>(eb, sizeof(c.bits)));
      }
      break;
    }
  }
  // Still under the state lock: the run uses the graph's address lists and its model, and
  // contextFree must not remove them meanwhile. Executions therefore take turns.
  runProgram(*g, in, out);
  ++state().executions[g->desc.name];
  // Released before logging, as in the failure branches above, so the logger does not run while
  // the mutex is held.
  lock.unlock();
  logs().log(QNN_LOG_LEVEL_VERBOSE, "graphExecute %s done", name.c_str());
  return QNN_SUCCESS;
}

// ---- memory -----------------------------------------------------------------------------

Qnn_ErrorHandle_t memRegister(Qnn_ContextHandle_t h, const Qnn_MemDescriptor_t* descs, uint32_t n,
                              Qnn_MemHandle_t* handles) {
  json summary = json::array();
  // Describes at most 4096 descriptors for the log; the registration below handles all n.
  for (uint32_t i = 0; descs && i < n && i < 4096; ++i) {
    json d = {{"memType", descs[i].memType}, {"dataType", descs[i].dataType}};
    if (descs[i].memType == QNN_MEM_TYPE_CUSTOM && descs[i].customInfo) {
      const auto* htp = static_cast<const QnnMemHtp_Descriptor_t*>(descs[i].customInfo);
      d["type"] = htp->type;
      d["fd"] = htp->sharedBufferConfig.fd;
      d["offset"] = htp->sharedBufferConfig.offset;
      d["size"] = htp->size;
    } else if (descs[i].memType == QNN_MEM_TYPE_ION) {
      d["fd"] = descs[i].ionInfo.fd;
    } else if (descs[i].memType == QNN_MEM_TYPE_DMA_BUF) {
      d["fd"] = descs[i].dmaBufInfo.fd;
      d["address"] = hexHandle(descs[i].dmaBufInfo.data);
    }
    summary.push_back(std::move(d));
  }
  size_t record = 0;
  if (uint64_t e = core().enter("memRegister", {{"context", hexHandle(h)}, {"count", n}, {"descriptors", summary}},
                                &record))
    return e;
  if (!descs || !handles || n == 0) return QNN_MEM_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* ctx = static_cast<Context*>(h);
  if (!state().contexts.count(ctx)) return QNN_MEM_ERROR_INVALID_HANDLE;
  std::vector<MemRecord*> made;
  // Makes registration all or nothing: mappings made so far are released, and every output handle
  // is set to null, those of descriptors not yet reached included.
  auto undo = [&](Qnn_ErrorHandle_t e) {
    for (MemRecord* m : made) {
      munmap(m->base, m->mapSize);
      state().mems.erase(m);
      delete m;
    }
    for (uint32_t i = 0; i < n; ++i) handles[i] = nullptr;
    return e;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const Qnn_MemDescriptor_t& d = descs[i];
    // A shape is required even for a single element, and a type of unknown size is refused,
    // because the size needed could not be worked out.
    if (d.memShape.numDim == 0 || !d.memShape.dimSize || tevra::sim::elementBytes(d.dataType) == 0)
      return undo(QNN_MEM_ERROR_INVALID_ARGUMENT);
    const uint64_t need = tensorBytes(d.dataType, d.memShape.dimSize, d.memShape.numDim);
    int fd = -1;
    uint64_t offset = 0, total = 0;
    if (d.memType == QNN_MEM_TYPE_CUSTOM) {
      const auto* htp = static_cast<const QnnMemHtp_Descriptor_t*>(d.customInfo);
      if (!htp || htp->type != QNN_HTP_MEM_SHARED_BUFFER) return undo(QNN_MEM_ERROR_INVALID_ARGUMENT);
      fd = htp->sharedBufferConfig.fd;
      offset = htp->sharedBufferConfig.offset;
      total = htp->size;
    } else if (d.memType == QNN_MEM_TYPE_ION || d.memType == QNN_MEM_TYPE_DMA_BUF) {
      fd = d.ionInfo.fd;
    } else {
      return undo(QNN_MEM_ERROR_INVALID_ARGUMENT);
    }
    struct stat st {};
    // fstat both tests that the descriptor is open and gives the size that the limits below are
    // checked against.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return undo(QNN_MEM_ERROR_INVALID_ARGUMENT);
    // No size given, as for the types other than custom, means the whole file behind the
    // descriptor.
    if (total == 0) total = static_cast<uint64_t>(st.st_size);
    // offset is compared with total first, so that the subtraction cannot wrap. With a total of
    // 4096 and an offset of 1024, a tensor of 3072 bytes fits and one of 3073 does not.
    if (total > static_cast<uint64_t>(st.st_size) || offset > total || need > total - offset)
      return undo(QNN_MEM_ERROR_INVALID_ARGUMENT);
    // Maps from the start of the file, because the tensor's offset need not be page-aligned as
    // mmap demands; resolveTensor adds the offset instead. The mapping is shared, so outputs
    // written through it are seen by the buffer's other users.
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return undo(QNN_MEM_ERROR_MAPPING);
    auto* m = new MemRecord{ctx, static_cast<uint8_t*>(base), total, offset, need};
    state().mems.insert(m);
    made.push_back(m);
    handles[i] = m;
  }
  // The handles are added to the log only now, when the whole list has succeeded.
  json made_handles = json::array();
  for (uint32_t i = 0; i < n; ++i) made_handles.push_back(hexHandle(handles[i]));
  core().annotate(record, "handles", std::move(made_handles));
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t memDeregister(const Qnn_MemHandle_t* handles, uint32_t n) {
  json given = json::array();
  for (uint32_t i = 0; handles && i < n && i < 4096; ++i) given.push_back(hexHandle(handles[i]));
  if (uint64_t e = core().enter("memDeregister", {{"count", n}, {"handles", given}})) return e;
  if (!handles || n == 0) return QNN_MEM_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  std::set<MemRecord*> seen;
  for (uint32_t i = 0; i < n; ++i) {
    auto* m = static_cast<MemRecord*>(handles[i]);
    // Checks the full list before anything is released. An unknown handle, or the same one given
    // twice, refuses the call and leaves all of them registered.
    if (!state().mems.count(m) || !seen.insert(m).second) return QNN_MEM_ERROR_INVALID_HANDLE;
  }
  for (MemRecord* m : seen) {
    munmap(m->base, m->mapSize);
    state().mems.erase(m);
    delete m;
  }
  return QNN_SUCCESS;
}

// ---- the rest of the table --------------------------------------------------------------

Qnn_ErrorHandle_t contextGetBinarySize(Qnn_ContextHandle_t, Qnn_ContextBinarySize_t*) {
  if (uint64_t e = core().enter("contextGetBinarySize")) return e;
  return QNN_COMMON_ERROR_NOT_SUPPORTED;
}
Qnn_ErrorHandle_t contextGetBinary(Qnn_ContextHandle_t, void*, Qnn_ContextBinarySize_t,
                                   Qnn_ContextBinarySize_t*) {
  if (uint64_t e = core().enter("contextGetBinary")) return e;
  return QNN_COMMON_ERROR_NOT_SUPPORTED;
}
Qnn_ErrorHandle_t profileCreate(Qnn_BackendHandle_t b, uint32_t, Qnn_ProfileHandle_t* out) {
  if (uint64_t e = core().enter("profileCreate")) return e;
  if (!out) return QNN_COMMON_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  // The backend is only checked; the profile does not refer to it and is not released with it.
  if (!state().backends.count(static_cast<Backend*>(b))) return QNN_BACKEND_ERROR_INVALID_HANDLE;
  auto* p = new Profile;
  state().profiles.insert(p);
  *out = p;
  return QNN_SUCCESS;
}
Qnn_ErrorHandle_t profileFree(Qnn_ProfileHandle_t h) {
  if (uint64_t e = core().enter("profileFree")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* p = static_cast<Profile*>(h);
  if (!state().profiles.erase(p)) return QNN_COMMON_ERROR_INVALID_ARGUMENT;
  delete p;
  return QNN_SUCCESS;
}
Qnn_ErrorHandle_t errorGetMessage(Qnn_ErrorHandle_t error, const char** message) {
  if (!message) return QNN_COMMON_ERROR_INVALID_ARGUMENT;
  *message = error == QNN_SUCCESS ? "success" : "simulated backend error";
  return QNN_SUCCESS;
}
Qnn_ErrorHandle_t notSupported() { return QNN_COMMON_ERROR_NOT_SUPPORTED; }

QNN_INTERFACE_VER_TYPE healthyTable() {
  QNN_INTERFACE_VER_TYPE t{};
  auto** slots = reinterpret_cast<QnnInterface_ReservedFn_t*>(&t);
  // Every slot gets an answer first, so an entry not assigned below, such as graphAddNode or
  // graphExecuteAsync, reports not supported. A null slot arises only when makeProviders is asked
  // for one.
  for (uint32_t i = 0; i < QNN_INTERFACE_TABLE_ENTRIES; ++i) slots[i] = notSupported;
  t.propertyHasCapability = propertyHasCapability;
  t.backendCreate = backendCreate;
  t.backendSetConfig = backendSetConfig;
  t.backendGetApiVersion = backendGetApiVersion;
  t.backendGetBuildId = backendGetBuildId;
  t.backendRegisterOpPackage = backendRegisterOpPackage;
  t.backendFree = backendFree;
  t.contextCreate = contextCreate;
  t.contextSetConfig = contextSetConfig;
  t.contextGetBinarySize = contextGetBinarySize;
  t.contextGetBinary = contextGetBinary;
  t.contextCreateFromBinary = contextCreateFromBinary;
  t.contextFree = contextFree;
  t.contextCreateFromBinaryListAsync = contextCreateFromBinaryListAsync;
  t.contextApplyBinarySection = contextApplyBinarySection;
  t.graphCreate = graphCreate;
  t.graphSetConfig = graphSetConfig;
  t.graphFinalize = graphFinalize;
  t.graphRetrieve = graphRetrieve;
  t.graphExecute = graphExecute;
  t.tensorCreateContextTensor = tensorCreateContextTensor;
  t.tensorCreateGraphTensor = tensorCreateGraphTensor;
  t.logCreate = logCreate;
  t.logSetLogLevel = logSetLogLevel;
  t.logFree = logFree;
  t.profileCreate = profileCreate;
  t.profileFree = profileFree;
  t.memRegister = memRegister;
  t.memDeregister = memDeregister;
  t.deviceGetPlatformInfo = deviceGetPlatformInfo;
  t.deviceFreePlatformInfo = deviceFreePlatformInfo;
  t.deviceCreate = deviceCreate;
  t.deviceSetConfig = deviceSetConfig;
  t.deviceGetInfo = deviceGetInfo;
  t.deviceFree = deviceFree;
  t.errorGetMessage = errorGetMessage;
  return t;
}

// Field names in table order, for "null_entries" given by name.
const char* const kEntryNames[QNN_INTERFACE_TABLE_ENTRIES] = {
    "propertyHasCapability", "backendCreate", "backendSetConfig", "backendGetApiVersion",
    "backendGetBuildId", "backendRegisterOpPackage", "backendGetSupportedOperations",
    "backendValidateOpConfig", "backendFree", "contextCreate", "contextSetConfig",
    "contextGetBinarySize", "contextGetBinary", "contextCreateFromBinary", "contextFree",
    "contextCreateFromBinaryListAsync", "contextApplyBinarySection",
    "contextGetBinarySectionSize", "contextGetBinarySection", "graphCreate",
    "graphCreateSubgraph", "graphSetConfig", "graphAddNode", "graphFinalize", "graphRetrieve",
    "graphExecute", "graphExecuteAsync", "graphPrepareExecutionEnvironment",
    "graphReleaseExecutionEnvironment", "graphGetProperty", "tensorCreateContextTensor",
    "tensorCreateGraphTensor", "tensorUpdateGraphTensors", "tensorUpdateContextTensors",
    "logCreate", "logSetLogLevel", "logFree", "profileCreate", "profileSetConfig",
    "profileGetEvents", "profileGetSubEvents", "profileGetEventData",
    "profileGetExtendedEventData", "profileFree", "memRegister", "memDeregister",
    "deviceGetPlatformInfo", "deviceFreePlatformInfo", "deviceGetInfrastructure",
    "deviceCreate", "deviceSetConfig", "deviceGetInfo", "deviceFree", "signalCreate",
    "signalSetConfig", "signalTrigger", "signalFree", "errorGetMessage",
    "errorGetVerboseMessage", "errorFreeVerboseMessage", "reserved60", "reserved61",
    "reserved62", "reserved63", "reserved64", "reserved65", "reserved66", "reserved67",
    "reserved68", "reserved69", "reserved70", "reserved71"};

// Accepts a slot by number or by field name: "graphExecute" gives 25. A number is returned
// unchecked, so the caller has to test the range; -1 stands for an unknown name or another JSON
// type.
int entryPosition(const json& v) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string())
    for (uint32_t i = 0; i < QNN_INTERFACE_TABLE_ENTRIES; ++i)
      if (v.get<std::string>() == kEntryNames[i]) return static_cast<int>(i);
  return -1;
}

// ---- providers --------------------------------------------------------------------------

struct ProviderSet {
  // The entries of list point into providers, so providers must be complete before list is filled
  // and must not grow afterwards.
  std::vector<QnnInterface_t> providers;
  std::vector<const QnnInterface_t*> list;
  Qnn_ErrorHandle_t result = QNN_SUCCESS;
  bool nullList = false;
  // Negative means the real length of the list; any other value is reported as it is, so that a
  // test can announce a number that does not match the list.
  int64_t count = -1;
};

struct Providers {
  std::mutex mutex;
  // Earlier sets stay alive: a caller may still hold pointers into them.
  std::vector<std::unique_ptr<ProviderSet>> sets;
};

// Guarded by its own mutex, not by the state's. No code here holds both at once, so there is no
// order to keep between them.
Providers& providerState() { return tevra::sim::lasting<Providers>(); }

Qnn_Version_t version(const json& p, const char* key, std::vector<uint32_t> fallback) {
  auto v = p.value(key, fallback);
  // Brings the list to three numbers: [2, 41] becomes 2.41.0, and numbers after the third are
  // dropped.
  v.resize(3, 0);
  return {v[0], v[1], v[2]};
}

// Builds a complete set and installs it as the newest one. The provider lock must be held. A false
// answer or a JSON exception comes before the set is stored, so the previous one stays in force.
bool makeProviders(const json& spec) {
  auto set = std::make_unique<ProviderSet>();
  set->result = spec.value("result", uint64_t{0});
  set->nullList = spec.value("null_list", false);
  set->count = spec.value("count", int64_t{-1});
  // Without a "providers" key this is a list with one empty object, which gives one provider with
  // default values. An empty array gives none.
  for (const auto& p : spec.value("providers", json::array({json::object()}))) {
    QnnInterface_t s{};
    s.backendId = p.value("id", kSimBackendId);
    s.providerName = kSimProviderName;
    s.apiVersion.coreApiVersion = version(p, "core", {2, 40, 0});
    s.apiVersion.backendApiVersion = version(p, "backend", {5, 40, 0});
    s.QNN_INTERFACE_VER_NAME = healthyTable();
    // Relies on the table being a plain array of pointers, which the static_assert on its size
    // below confirms.
    auto* slots = reinterpret_cast<QnnInterface_ReservedFn_t*>(&s.QNN_INTERFACE_VER_NAME);
    for (const auto& n : p.value("null_entries", json::array())) {
      int pos = entryPosition(n);
      if (pos < 0 || pos >= static_cast<int>(QNN_INTERFACE_TABLE_ENTRIES)) return false;
      slots[pos] = nullptr;
    }
    set->providers.push_back(s);
  }
  // Done in a second loop, since adding to providers may move its elements and would leave earlier
  // pointers dangling.
  for (const auto& p : set->providers) set->list.push_back(&p);
  providerState().sets.push_back(std::move(set));
  return true;
}

}  // namespace

static_assert(sizeof(QNN_INTERFACE_VER_TYPE) == QNN_INTERFACE_TABLE_ENTRIES * sizeof(void*));
// Ties two entries to the positions they have in kEntryNames. If the table's layout shifted,
// "null_entries" would clear the wrong slot.
static_assert(offsetof(QNN_INTERFACE_VER_TYPE, graphExecute) == 25 * sizeof(void*));
static_assert(offsetof(QNN_INTERFACE_VER_TYPE, deviceFree) == 52 * sizeof(void*));

TVSIM_EXPORT Qnn_ErrorHandle_t QnnInterface_getProviders(const QnnInterface_t*** providerList,
                                                        uint32_t* numProviders) {
  if (uint64_t e = core().enter("getProviders")) return e;
  if (!providerList || !numProviders) return QNN_COMMON_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(providerState().mutex);
  // Nothing was configured yet, so the first caller gets the default set. After that the newest
  // set is used.
  if (providerState().sets.empty()) makeProviders(json::object());
  ProviderSet* set = providerState().sets.back().get();
  // A configured error is returned with both outputs untouched.
  if (set->result != QNN_SUCCESS) return set->result;
  *providerList = set->nullList ? nullptr : set->list.data();
  *numProviders = set->count >= 0 ? static_cast<uint32_t>(set->count)
                                  : static_cast<uint32_t>(set->list.size());
  return QNN_SUCCESS;
}

TVSIM_DEFINE_CONTROL(TvSimHtp, core)

TVSIM_EXPORT int TvSimHtp_setProviders(const char* text) {
  json spec = json::object();
  if (text) {
    spec = json::parse(text, nullptr, false);
    if (spec.is_discarded() || !spec.is_object()) return -1;
  }
  // A value of the wrong type makes the JSON library throw; caught here, the exception does not
  // cross the exported C function.
  try {
    std::lock_guard<std::mutex> lock(providerState().mutex);
    return makeProviders(spec) ? 0 : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

TVSIM_EXPORT int TvSimHtp_setDevice(const char* text) {
  // Values are gathered here and copied to the state in one step at the end, so a bad text changes
  // nothing. Null text restores the defaults.
  DeviceSettings s;
  if (text) {
    json spec = json::parse(text, nullptr, false);
    if (spec.is_discarded() || !spec.is_object()) return -1;
    try {
      s.hwDevices = spec.value("hw_devices", s.hwDevices);
      s.cores = spec.value("cores", s.cores);
      s.asyncThreads = spec.value("async_threads", s.asyncThreads);
      s.createDelayMs = spec.value("create_delay_ms", s.createDelayMs);
      // Any text other than "reverse" means the order of the list.
      s.reverseAsync = spec.value("async_order", std::string("binary")) == "reverse";
      s.strayNotifications = spec.value("stray_notifications", s.strayNotifications);
      s.executeThrows = spec.value("execute_throws", s.executeThrows);
      if (spec.contains("capabilities")) {
        const json& caps = spec["capabilities"];
        // Given keys are added to the default ones or replace them; keys not mentioned stay. A key
        // that is not a number makes stoul throw, which refuses the whole text.
        for (auto it = caps.begin(); it != caps.end(); ++it)
          s.capabilities[static_cast<uint32_t>(std::stoul(it.key()))] = it.value().get<uint64_t>();
      }
    } catch (const std::exception&) {
      return -1;
    }
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  state().device = s;
  return 0;
}

// Counts what is still live, so a test can see whether everything was released. An unknown kind
// gives -1, not 0.
TVSIM_EXPORT int64_t TvSimHtp_liveCount(const char* kind) {
  if (!kind) return -1;
  std::lock_guard<std::mutex> lock(state().mutex);
  const std::string k = kind;
  if (k == "log") return logs().count();
  if (k == "backend") return static_cast<int64_t>(state().backends.size());
  if (k == "device") return static_cast<int64_t>(state().devices.size());
  if (k == "context") return static_cast<int64_t>(state().contexts.size());
  if (k == "memHandle") return static_cast<int64_t>(state().mems.size());
  if (k == "platformInfo") return static_cast<int64_t>(state().platformInfos.size());
  return -1;
}

TVSIM_EXPORT int TvSimHtp_emitLog(uint32_t level, const char* text, int fromWorker) {
  return logs().emit(level, text, fromWorker);
}

TVSIM_EXPORT int TvSimHtp_corrupt(const char* tensor, uint64_t element, uint64_t bits, uint32_t execution) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // The old setting goes in any case, so a null tensor name or an execution of 0 switches
  // corruption off.
  state().corruption = Corruption{};
  if (tensor && execution != 0) state().corruption = Corruption{tensor, element, bits, execution};
  return 0;
}

// Only one graph at a time can be set to fail: a new call replaces the old setting, and a null
// name, a code of 0 or an execution of 0 just removes it.
TVSIM_EXPORT int TvSimHtp_failGraph(const char* graph, uint64_t code, uint32_t execution) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().graphFailure = GraphFailure{};
  if (graph && code != 0 && execution != 0) state().graphFailure = GraphFailure{graph, code, execution};
  return 0;
}

TVSIM_EXPORT uint64_t TvSimHtp_executionCount(const char* graph) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // A null name is treated like one that was never executed, and both give 0.
  const auto it = graph ? state().executions.find(graph) : state().executions.end();
  return it == state().executions.end() ? 0 : it->second;
}

TVSIM_EXPORT void TvSimHtp_reset(void) {
  // Live handles are not touched, so contexts and graphs made before the reset keep working with
  // the default settings.
  core().reset();
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().device = DeviceSettings{};
    state().corruption = Corruption{};
    state().graphFailure = GraphFailure{};
    state().executions.clear();
  }
  std::lock_guard<std::mutex> lock(providerState().mutex);
  // Adds a new default set instead of clearing the old ones, whose pointers callers may still
  // hold.
  makeProviders(json::object());
}
