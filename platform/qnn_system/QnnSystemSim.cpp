// Simulated QNN system library (libQnnSystem.so): binary information of the project's
// context binaries and access to DLC containers. Handles are checked against the set of
// live objects, so unknown or freed handles answer an error code instead of crashing.
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QnnSystemInterface.h"
#include "SimControlCore.hpp"
#include "SimFormats.hpp"

using tevra::sim::ControlCore;
using json = nlohmann::json;

namespace {

ControlCore& core() { return tevra::sim::lasting<ControlCore>(); }

// Storage behind one QnnSystemContext_BinaryInfo_t: everything its pointers point at.
struct InfoStorage {
  // Tensor and graph names point into these strings, so this object must stay at its address, with
  // `parsed` unchanged, once buildInfo has run.
  tevra::sim::ContextBinary parsed;
  // Deques, because adding at the end leaves earlier elements in place and the pointers already
  // taken into them valid.
  std::deque<std::vector<uint32_t>> dims;
  std::deque<std::vector<Qnn_ScaleOffset_t>> pairs;
  std::deque<std::vector<Qnn_Tensor_t>> tensors;
  std::vector<QnnSystemContext_GraphInfo_t> graphs;
  QnnSystemContext_BinaryInfo_t info{};
};

// Owns the result of each successful binary info query. A later query adds to the list, so earlier
// results stay readable until the context is freed.
struct SystemContext {
  std::vector<std::unique_ptr<InfoStorage>> infos;
};

struct Dlc;
// What a record handle points at. It does not own the Dlc; dlcFree deletes the refs of a Dlc along
// with it, so a ref found in State::records has a live `dlc`.
struct RecordRef {
  Dlc* dlc;
  size_t index;
};

// An opened container. Records locate their data by offset into `bytes`, so neither vector may
// change after openDlc.
struct Dlc {
  std::vector<uint8_t> bytes;
  std::vector<tevra::sim::DlcRecord> records;
  // The handle arrays given out by dlcGetRecordsByType. They belong to the container and last
  // until dlcFree.
  std::vector<std::unique_ptr<std::vector<QnnSystemDlc_RecordHandle_t>>> typeQueries;
};

// The live handles of each kind, all under one mutex. A handle is looked up by its pointer value
// before it is dereferenced, which is what lets a freed handle be refused.
struct State {
  std::mutex mutex;
  std::set<SystemContext*> contexts;
  std::set<Dlc*> dlcs;
  std::set<RecordRef*> records;
  std::set<void*> logs;
};

State& state() { return tevra::sim::lasting<State>(); }

// Fills `t` with pointers into `d` and `st`, so `d` must belong to st.parsed or live as long. An
// encoding other than 0 or 1 gets its definition and encoding numbers but no parameters, which
// stay zero from the memset.
void fillTensor(InfoStorage& st, const tevra::sim::TensorDesc& d, Qnn_Tensor_t& t) {
  std::memset(&t, 0, sizeof t);
  t.version = d.tensorVersion;
  Qnn_TensorV1_t& v = t.v1;  // the fields both versions share
  v.id = d.id;
  v.name = d.name.c_str();
  v.type = d.type;
  v.dataFormat = d.dataFormat;
  v.dataType = d.dataType;
  v.quantizeParams.encodingDefinition = d.quantDefinition;
  v.quantizeParams.quantizationEncoding = d.quantEncoding;
  if (d.quantEncoding == 0) {
    v.quantizeParams.scaleOffsetEncoding = {d.scale, d.offset};
  } else if (d.quantEncoding == 1) {
    // One scale and offset pair per slice along the axis: four slices give numScaleOffsets = 4.
    // The pointer is taken after the loop because push_back may move the pairs.
    auto& p = st.pairs.emplace_back();
    for (const auto& [s, o] : d.axisScaleOffsets) p.push_back({s, o});
    v.quantizeParams.axisScaleOffsetEncoding.axis = d.axis;
    v.quantizeParams.axisScaleOffsetEncoding.numScaleOffsets = static_cast<uint32_t>(p.size());
    v.quantizeParams.axisScaleOffsetEncoding.scaleOffset = p.empty() ? nullptr : p.data();
  }
  // The dimensions are copied into storage of their own; dims {1, 128, 64} give rank 3 and a
  // pointer to three values.
  auto& dims = st.dims.emplace_back(d.dims);
  v.rank = static_cast<uint32_t>(dims.size());
  v.dimensions = dims.empty() ? nullptr : dims.data();
  v.memType = QNN_TENSORMEMTYPE_RAW;
  v.clientBuf = {nullptr, 0};
}

Qnn_Tensor_t* fillTensors(InfoStorage& st, const std::vector<tevra::sim::TensorDesc>& ds) {
  if (ds.empty()) return nullptr;
  // The array gets its full size at once, so it does not move while it is being filled and the
  // returned pointer lasts as long as `st`. An empty list has returned null above, to go with a
  // count of 0.
  auto& ts = st.tensors.emplace_back(ds.size());
  for (size_t i = 0; i < ds.size(); ++i) fillTensor(st, ds[i], ts[i]);
  return ts.data();
}

// Turns st.parsed into the public structure. Every pointer it writes leads into `st` or to a
// string literal, so `st` has to outlive each use of the info.
void buildInfo(InfoStorage& st) {
  const auto& b = st.parsed;
  // Sized before the loop, so that `gi` and the array pointer taken later stay valid.
  st.graphs.resize(b.graphs.size());
  for (size_t i = 0; i < b.graphs.size(); ++i) {
    const auto& g = b.graphs[i];
    auto& gi = st.graphs[i];
    std::memset(&gi, 0, sizeof gi);
    gi.version = g.infoVersion;
    // Versions 2 and 3 begin with the version-1 fields.
    gi.graphInfoV1.graphName = g.name.c_str();
    gi.graphInfoV1.numGraphInputs = static_cast<uint32_t>(g.inputs.size());
    gi.graphInfoV1.graphInputs = fillTensors(st, g.inputs);
    gi.graphInfoV1.numGraphOutputs = static_cast<uint32_t>(g.outputs.size());
    gi.graphInfoV1.graphOutputs = fillTensors(st, g.outputs);
  }
  auto& info = st.info;
  std::memset(&info, 0, sizeof info);
  // The parsed version is passed on as it is, and tells the caller which member of the union to
  // read.
  info.version = b.binaryInfoVersion;
  const uint32_t n = static_cast<uint32_t>(st.graphs.size());
  QnnSystemContext_GraphInfo_t* graphs = st.graphs.empty() ? nullptr : st.graphs.data();
  // These versions are constants, reported alike for each binary and not taken from its contents.
  const Qnn_Version_t core{2, 40, 0}, backend{5, 40, 0}, blob{3, 2, 0};
  // Only version 3 reports the binary's size and the number of NSPs here; other versions get the
  // shared fields through the V2 layout.
  if (b.binaryInfoVersion == 3) {
    auto& v = info.contextBinaryInfoV3;
    v.backendId = 6;
    v.buildId = "tevra-sim";
    v.coreApiVersion = core;
    v.backendApiVersion = backend;
    v.contextBlobVersion = blob;
    v.contextBinarySize = b.totalSize;
    v.numNsps = static_cast<uint32_t>(b.numNsps);
    v.numGraphs = n;
    v.graphs = graphs;
  } else {
    auto& v = info.contextBinaryInfoV2;  // version 1 reads the same leading fields
    v.backendId = 6;
    v.buildId = "tevra-sim";
    v.coreApiVersion = core;
    v.backendApiVersion = backend;
    v.contextBlobVersion = blob;
    v.numGraphs = n;
    v.graphs = graphs;
  }
}

// ---- table entries --------------------------------------------------------------------

Qnn_ErrorHandle_t systemContextCreate(QnnSystemContext_Handle_t* sysCtx) {
  // A non-zero answer from enter becomes the result of the call before arguments are checked or
  // state is touched. The other context, log and DLC entries keep this order.
  if (uint64_t e = core().enter("systemContextCreate")) return e;
  if (!sysCtx) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  auto* c = new SystemContext;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().contexts.insert(c);
  *sysCtx = c;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t systemContextGetBinaryInfo(QnnSystemContext_Handle_t sysCtx, void* buffer,
                                             uint64_t size,
                                             const QnnSystemContext_BinaryInfo_t** info,
                                             Qnn_ContextBinarySize_t* infoSize) {
  // Set by enter and used below to attach the parser's message to this call.
  size_t record = 0;
  if (uint64_t e = core().enter("systemContextGetBinaryInfo",
                                {{"handle", tevra::sim::hexHandle(sysCtx)}, {"size", size}},
                                &record))
    return e;
  if (!buffer || !info) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  // Held through parsing, so that another thread cannot free the context between the check and the
  // push_back.
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* c = static_cast<SystemContext*>(sysCtx);
  if (!state().contexts.count(c)) return QNN_SYSTEM_ERROR_INVALID_HANDLE;
  // Built apart from the context and attached only on success: a malformed binary leaves the
  // context and `*info` as they were.
  auto st = std::make_unique<InfoStorage>();
  std::string error;
  if (!tevra::sim::parseContextBinary(static_cast<const uint8_t*>(buffer), size, st->parsed,
                                      &error)) {
    core().annotate(record, "error", error);
    return QNN_SYSTEM_ERROR_MALFORMED_BINARY;
  }
  buildInfo(*st);
  *info = &st->info;
  // The size of the top-level structure, not of the binary or of the arrays it points to.
  if (infoSize) *infoSize = sizeof(QnnSystemContext_BinaryInfo_t);
  // Moving the unique_ptr does not move the InfoStorage, so the `*info` set above still holds.
  c->infos.push_back(std::move(st));
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t systemContextFree(QnnSystemContext_Handle_t sysCtx) {
  if (uint64_t e = core().enter("systemContextFree", {{"handle", tevra::sim::hexHandle(sysCtx)}}))
    return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* c = static_cast<SystemContext*>(sysCtx);
  // erase gives 0 for a handle that is unknown or already freed, so nothing is deleted then.
  if (!state().contexts.erase(c)) return QNN_SYSTEM_ERROR_INVALID_HANDLE;
  // Takes every binary info obtained through this context with it.
  delete c;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t systemLogCreate(QnnLog_Callback_t, QnnLog_Level_t level,
                                  QnnSystemLog_Handle_t* handle) {
  if (uint64_t e = core().enter("systemLogCreate", {{"level", level}})) return e;
  if (!handle) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  // The handle needs only a unique address, so one char is allocated for it; the callback is
  // ignored. systemLogFree has to delete it as a char again.
  void* h = new char(0);
  std::lock_guard<std::mutex> lock(state().mutex);
  state().logs.insert(h);
  *handle = h;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t systemLogSetLogLevel(QnnSystemLog_Handle_t handle, QnnLog_Level_t level) {
  if (uint64_t e = core().enter("systemLogSetLogLevel", {{"level", level}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  // The level is passed to enter but not stored; past that point only the handle decides the
  // result.
  return state().logs.count(handle) ? QNN_SUCCESS : QNN_SYSTEM_ERROR_INVALID_HANDLE;
}

Qnn_ErrorHandle_t systemLogFree(QnnSystemLog_Handle_t handle) {
  if (uint64_t e = core().enter("systemLogFree", {{"handle", tevra::sim::hexHandle(handle)}}))
    return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!state().logs.erase(handle)) return QNN_SYSTEM_ERROR_INVALID_HANDLE;
  delete static_cast<char*>(handle);
  return QNN_SUCCESS;
}

// Shared end of both create calls. It takes over the bytes, parses them in place and registers the
// container; on a parse failure the unique_ptr frees everything and the caller's handle stays
// null.
Qnn_ErrorHandle_t openDlc(std::vector<uint8_t> bytes, QnnSystemDlc_Handle_t* handle,
                          size_t record) {
  auto d = std::make_unique<Dlc>();
  d->bytes = std::move(bytes);
  std::string error;
  if (!tevra::sim::parseDlc(d->bytes.data(), d->bytes.size(), d->records, &error)) {
    core().annotate(record, "error", error);
    return QNN_SYSTEM_DLC_ERROR_MALFORMED;
  }
  // Locked only now, since nobody else can see the container while it is being parsed.
  std::lock_guard<std::mutex> lock(state().mutex);
  // Inserted before the release, so that the unique_ptr still owns the container if the insertion
  // throws.
  state().dlcs.insert(d.get());
  *handle = d.release();
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t dlcCreateFromFile(QnnSystemLog_Handle_t, const char* path,
                                    QnnSystemDlc_Handle_t* handle) {
  size_t record = 0;
  // The call is logged before the null check, so a null path has to be replaced by an empty string
  // here.
  if (uint64_t e = core().enter("dlcCreateFromFile", {{"path", path ? path : ""}}, &record))
    return e;
  if (!path || !handle) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  *handle = nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return QNN_SYSTEM_DLC_ERROR_FILE;
  // The whole file is read into memory and the stream is not needed afterwards. The extra
  // parentheses keep this from being read as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return openDlc(std::move(bytes), handle, record);
}

Qnn_ErrorHandle_t dlcCreateFromBinary(QnnSystemLog_Handle_t, const uint8_t* buffer,
                                      uint64_t size, QnnSystemDlc_Handle_t* handle) {
  size_t record = 0;
  if (uint64_t e = core().enter("dlcCreateFromBinary", {{"size", size}}, &record)) return e;
  if (!buffer || !handle) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  *handle = nullptr;
  // The buffer is copied, so the caller may release it once the call returns.
  return openDlc(std::vector<uint8_t>(buffer, buffer + size), handle, record);
}

Qnn_ErrorHandle_t dlcFree(QnnSystemDlc_Handle_t handle) {
  if (uint64_t e = core().enter("dlcFree", {{"handle", tevra::sim::hexHandle(handle)}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* d = static_cast<Dlc*>(handle);
  if (!state().dlcs.erase(d)) return QNN_SYSTEM_DLC_ERROR_INVALID_HANDLE;
  // The refs of this container must go before it does, as lookup follows their `dlc` without a
  // further check. The set holds refs of all containers, hence the filter, and erase supplies the
  // next iterator because the current one is lost.
  for (auto it = state().records.begin(); it != state().records.end();) {
    if ((*it)->dlc == d) {
      delete *it;
      it = state().records.erase(it);
    } else {
      ++it;
    }
  }
  // Also ends the arrays from dlcGetRecordsByType and the data pointers from dlcGetRecordData.
  delete d;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t dlcGetRecordCount(QnnSystemDlc_Handle_t handle, uint32_t* count) {
  if (uint64_t e = core().enter("dlcGetRecordCount")) return e;
  if (!count) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* d = static_cast<Dlc*>(handle);
  if (!state().dlcs.count(d)) return QNN_SYSTEM_DLC_ERROR_INVALID_HANDLE;
  *count = static_cast<uint32_t>(d->records.size());
  return QNN_SUCCESS;
}

// Registers a new handle; the caller must hold the state mutex. Asking twice for the same record
// gives two handles, each freed on its own.
RecordRef* newRecord(Dlc* d, size_t index) {
  auto* r = new RecordRef{d, index};
  state().records.insert(r);
  return r;
}

Qnn_ErrorHandle_t dlcGetRecordByName(QnnSystemDlc_Handle_t handle, const char* name,
                                     QnnSystemDlc_RecordHandle_t* record) {
  if (uint64_t e = core().enter("dlcGetRecordByName", {{"name", name ? name : ""}})) return e;
  if (!name || !record) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  *record = nullptr;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* d = static_cast<Dlc*>(handle);
  if (!state().dlcs.count(d)) return QNN_SYSTEM_DLC_ERROR_INVALID_HANDLE;
  // The first match wins, so a later record with the same name cannot be reached by name.
  for (size_t i = 0; i < d->records.size(); ++i) {
    if (d->records[i].name == name) {
      *record = newRecord(d, i);
      return QNN_SUCCESS;
    }
  }
  // `*record` is still null from the assignment above.
  return QNN_SYSTEM_DLC_ERROR_NO_RECORD;
}

Qnn_ErrorHandle_t dlcGetRecordsByType(QnnSystemDlc_Handle_t handle, QnnSystemDlc_RecordType_t type,
                                      uint32_t flags, const QnnSystemDlc_RecordHandle_t** records,
                                      uint32_t* numRecords) {
  if (uint64_t e = core().enter("dlcGetRecordsByType", {{"type", type}, {"flags", flags}})) return e;
  // No flags are supported, so any non-zero value is refused before the outputs are cleared.
  if (!records || !numRecords || flags != 0) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  *records = nullptr;
  *numRecords = 0;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* d = static_cast<Dlc*>(handle);
  if (!state().dlcs.count(d)) return QNN_SYSTEM_DLC_ERROR_INVALID_HANDLE;
  // Each query gets its own array. It sits behind a unique_ptr, so its address holds when
  // typeQueries grows, and earlier results are not disturbed.
  auto& list = *d->typeQueries.emplace_back(std::make_unique<std::vector<QnnSystemDlc_RecordHandle_t>>());
  // With record types 1, 2, 1 a query for type 1 gives new handles for indices 0 and 2 and a count
  // of 2. The array pointer is read after this loop, when the list has stopped growing.
  for (size_t i = 0; i < d->records.size(); ++i)
    if (d->records[i].type == type) list.push_back(newRecord(d, i));
  // An empty result still hands out a (non-null) array.
  list.reserve(1);
  *records = list.data();
  *numRecords = static_cast<uint32_t>(list.size());
  return QNN_SUCCESS;
}

// Resolves a record handle and gives the start of its container's bytes; the caller must hold the
// state mutex. An unknown or freed handle gives null and leaves `*base` alone.
const tevra::sim::DlcRecord* lookup(QnnSystemDlc_RecordHandle_t record, const uint8_t** base) {
  auto* r = static_cast<RecordRef*>(record);
  if (!state().records.count(r)) return nullptr;
  *base = r->dlc->bytes.data();
  return &r->dlc->records[r->index];
}

Qnn_ErrorHandle_t dlcGetRecordSize(QnnSystemDlc_RecordHandle_t record, uint64_t* size) {
  if (uint64_t e = core().enter("dlcGetRecordSize")) return e;
  if (!size) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  const uint8_t* base = nullptr;
  const auto* rec = lookup(record, &base);
  if (!rec) return QNN_SYSTEM_DLC_ERROR_INVALID_HANDLE;
  *size = rec->dataSize;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t dlcGetRecordData(QnnSystemDlc_RecordHandle_t record, const uint8_t** data,
                                   uint64_t* size) {
  if (uint64_t e = core().enter("dlcGetRecordData")) return e;
  if (!data || !size) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  const uint8_t* base = nullptr;
  // The data is not copied: the pointer given out leads into the container's bytes. It therefore
  // stays valid after dlcFreeRecord, but not after dlcFree.
  const auto* rec = lookup(record, &base);
  if (!rec) return QNN_SYSTEM_DLC_ERROR_INVALID_HANDLE;
  *data = base + rec->dataOffset;
  *size = rec->dataSize;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t dlcFreeRecord(QnnSystemDlc_RecordHandle_t record) {
  if (uint64_t e = core().enter("dlcFreeRecord")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* r = static_cast<RecordRef*>(record);
  // Only the handle goes; the record and its data remain in the container and can be asked for
  // again.
  if (!state().records.erase(r)) return QNN_SYSTEM_DLC_ERROR_INVALID_HANDLE;
  delete r;
  return QNN_SUCCESS;
}

// Fills the table slots that have no simulation. It does not pass through enter, so its answer is
// fixed.
Qnn_ErrorHandle_t notSupported() { return QNN_COMMON_ERROR_NOT_SUPPORTED; }

// The complete function table, with every slot filled. makeProviders starts from it and then
// clears the slots a spec names.
QnnSystemInterface_ImplementationV1_t healthyTable() {
  QnnSystemInterface_ImplementationV1_t t{};
  t.systemContextCreate = systemContextCreate;
  t.systemContextGetBinaryInfo = systemContextGetBinaryInfo;
  t.systemContextGetMetadata = notSupported;
  t.systemContextFree = systemContextFree;
  t.systemTensorGetMemoryFootprint = notSupported;
  t.systemLogCreate = systemLogCreate;
  t.systemLogSetLogLevel = systemLogSetLogLevel;
  t.systemLogFree = systemLogFree;
  t.dlcCreateFromFile = dlcCreateFromFile;
  t.dlcCreateFromBinary = dlcCreateFromBinary;
  t.dlcComposeGraphs = notSupported;
  t.dlcGetOpMappings = notSupported;
  t.dlcFree = dlcFree;
  t.dlcGetRecordCount = dlcGetRecordCount;
  t.dlcGetRecordInfo = notSupported;
  t.dlcGetRecordName = notSupported;
  t.dlcGetRecordByName = dlcGetRecordByName;
  t.dlcGetRecordsByType = dlcGetRecordsByType;
  t.dlcGetRecordSize = dlcGetRecordSize;
  t.dlcGetRecordData = dlcGetRecordData;
  t.dlcFreeRecord = dlcFreeRecord;
  t.reserved21 = t.reserved22 = t.reserved23 = notSupported;
  t.reserved24 = t.reserved25 = t.reserved26 = notSupported;
  return t;
}

// ---- provider list ---------------------------------------------------------------------

struct ProviderSet {
  std::vector<QnnSystemInterface_t> providers;
  // Points at the elements of `providers`, which must not grow once this is filled.
  std::vector<const QnnSystemInterface_t*> list;
  // Anything but success is returned by getProviders before it writes its outputs.
  Qnn_ErrorHandle_t result = QNN_SUCCESS;
  bool nullList = false;
  // A value of 0 or more is reported in place of the real list size; -1 means the real size.
  int64_t count = -1;
};

struct Providers {
  std::mutex mutex;
  // Earlier sets stay alive: a caller may still hold pointers into them.
  std::vector<std::unique_ptr<ProviderSet>> sets;
};

Providers& providerState() { return tevra::sim::lasting<Providers>(); }

// Builds a set from a JSON spec and makes it the current one; the caller must hold the provider
// mutex. A field of the wrong type throws, and as the set is added only at the end, the previous
// one then stays current.
ProviderSet* makeProviders(const json& spec) {
  auto set = std::make_unique<ProviderSet>();
  // Without the key there is one default provider; an empty array gives none.
  json providers = spec.value("providers", json::array({json::object()}));
  set->result = spec.value("result", uint64_t{0});
  set->nullList = spec.value("null_list", false);
  set->count = spec.value("count", int64_t{-1});
  for (const auto& p : providers) {
    QnnSystemInterface_t s{};
    s.backendId = 6;
    s.providerName = "tevra-sim-system";
    auto v = p.value("version", std::vector<uint32_t>{1, 15, 0});
    // Exactly three parts are needed below: [1, 15] becomes 1.15.0, and parts past the third are
    // dropped.
    v.resize(3, 0);
    s.systemApiVersion = {v[0], v[1], v[2]};
    s.v1 = healthyTable();
    // Treats the table as an array of pointers, which the static_asserts below back up. A null
    // entry of 3 clears systemContextFree, for instance, and positions past the end are ignored.
    auto* slots = reinterpret_cast<void**>(&s.v1);
    for (const auto& n : p.value("null_entries", json::array())) {
      uint32_t pos = n.get<uint32_t>();
      if (pos < QNN_SYSTEM_INTERFACE_TABLE_ENTRIES) slots[pos] = nullptr;
    }
    set->providers.push_back(s);
  }
  // A separate loop, because push_back above may move the providers and spoil pointers taken
  // earlier.
  for (const auto& p : set->providers) set->list.push_back(&p);
  providerState().sets.push_back(std::move(set));
  return providerState().sets.back().get();
}

ProviderSet* currentProviders() {
  // The default set is made on first use; otherwise the newest set counts. The caller must hold
  // the provider mutex.
  if (providerState().sets.empty()) makeProviders(json::object());
  return providerState().sets.back().get();
}

}  // namespace

// The table must be pointer-sized slots without padding, or the slot numbers in "null_entries"
// would hit the wrong bytes.
static_assert(sizeof(QnnSystemInterface_ImplementationV1_t) ==
              QNN_SYSTEM_INTERFACE_TABLE_ENTRIES * sizeof(void*));
// These pin single entries to their slot numbers, so a reordered header fails to build instead of
// shifting the table.
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, systemContextFree) == 3 * sizeof(void*));
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, systemLogFree) == 7 * sizeof(void*));
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, dlcCreateFromFile) == 8 * sizeof(void*));
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, dlcFree) == 12 * sizeof(void*));
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, dlcGetRecordByName) == 16 * sizeof(void*));
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, dlcGetRecordsByType) == 17 * sizeof(void*));
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, dlcGetRecordSize) == 18 * sizeof(void*));
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, dlcGetRecordData) == 19 * sizeof(void*));
static_assert(offsetof(QnnSystemInterface_ImplementationV1_t, dlcFreeRecord) == 20 * sizeof(void*));

TVSIM_EXPORT Qnn_ErrorHandle_t QnnSystemInterface_getProviders(
    const QnnSystemInterface_t*** providerList, uint32_t* numProviders) {
  if (uint64_t e = core().enter("getProviders")) return e;
  if (!providerList || !numProviders) return QNN_SYSTEM_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(providerState().mutex);
  ProviderSet* set = currentProviders();
  // On a failure result both outputs keep the values the caller put there.
  if (set->result != QNN_SUCCESS) return set->result;
  *providerList = set->nullList ? nullptr : set->list.data();
  *numProviders = set->count >= 0 ? static_cast<uint32_t>(set->count)
                                  : static_cast<uint32_t>(set->list.size());
  return QNN_SUCCESS;
}

TVSIM_DEFINE_CONTROL(TvSimSystem, core)

TVSIM_EXPORT int TvSimSystem_setProviders(const char* text) {
  // Null text stands for an empty spec, which brings back the default provider.
  json spec = json::object();
  if (text) {
    // Parsing without exceptions gives a discarded value for bad text, which is refused like any
    // JSON that is not an object.
    spec = json::parse(text, nullptr, false);
    if (spec.is_discarded() || !spec.is_object()) return -1;
  }
  // Wrong field types surface as exceptions and must not leave this C function; they become -1.
  try {
    std::lock_guard<std::mutex> lock(providerState().mutex);
    makeProviders(spec);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

// Counts handles created and not yet freed. Record handles count one by one, including those made
// by a type query; a null or unknown kind gives -1.
TVSIM_EXPORT int64_t TvSimSystem_liveCount(const char* kind) {
  if (!kind) return -1;
  std::lock_guard<std::mutex> lock(state().mutex);
  std::string k = kind;
  if (k == "systemContext") return static_cast<int64_t>(state().contexts.size());
  if (k == "dlc") return static_cast<int64_t>(state().dlcs.size());
  if (k == "record") return static_cast<int64_t>(state().records.size());
  if (k == "log") return static_cast<int64_t>(state().logs.size());
  return -1;
}

// Resets the control core and makes a default provider set current. Live contexts, containers,
// records and logs are not freed, so their counts carry over.
TVSIM_EXPORT void TvSimSystem_reset(void) {
  core().reset();
  std::lock_guard<std::mutex> lock(providerState().mutex);
  makeProviders(json::object());
}
