// The backend half of the backend-information record: entries over a backend class, each
// refusing a null backend ("[] backend can't be nullptr\n", -1; is_eos answers 1) and
// otherwise calling the backend's operation with its arguments unchanged. Exceptions of an
// operation pass through to the host. Also the record's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "NektrowLog.hpp"
#include "plugin_side/common/plugin_api.hpp"
#include "plugin_side/sorvik/sorvik_backend.hpp"

namespace tanzo::plugin_framework::sorvik {

using tanzo::sorvik::BackendCreateInfo;
using tanzo::sorvik::BackendInterface;

// Bridges a table of plain function pointers to a C++ backend object. make_backend_info fills one
// SorvikBackendInfo per backend class, and calls reach the object through it: create builds the
// object and writes its pointer out, the other entries take that pointer, and destroy deletes the
// object and clears the pointer. One macro generates the entries that only forward; create,
// destroy, is_eos and run_generator are written out because they allocate, free or convert. The
// entries keep no state of their own and check only for null, so calling the operations in a valid
// order is up to the caller.
inline constexpr const char* kEntrySource = "plugin_api_sorvik";

// Logs and then returns from the function that uses it, so it only fits where `result` converts to
// that function's return type. The do/while (0) wrapper makes it one statement, which lets it
// stand after an unbraced `if` and take a semicolon.
#define SORVIK_NULL_BACKEND(result)                                                   \
  do {                                                                                \
    SORVIK_FRAMEWORK_LOG(2, kEntrySource, "backend can't be nullptr\n");              \
    return result;                                                                    \
  } while (0)

// Allocates and constructs in two steps, so the two failures differ for the caller: no memory
// gives a log line and -1, while an exception from the constructor travels on. `*backend` is
// written only after the constructor has finished, so on either failure it keeps its old value.
template <class Backend>
int32_t plugin_backend_create(BackendInterface** backend, BackendCreateInfo* info) {
  // Only the out pointer is checked here; `info` goes to the constructor as it came.
  if (backend == nullptr) SORVIK_NULL_BACKEND(-1);
  void* memory = ::operator new(sizeof(Backend), std::nothrow);
  if (memory == nullptr) {
    SORVIK_FRAMEWORK_LOG(2, kEntrySource, "backend alloc failure\n");
    return -1;
  }
  // Placement new does not release storage it was given, so the block must be freed by hand when
  // the constructor throws. Without this handler each failed construction would leak
  // sizeof(Backend) bytes.
  try {
    *backend = new (memory) Backend(info);
  } catch (...) {
    ::operator delete(memory);
    throw;
  }
  return 0;
}

// Ends the life of an object made by plugin_backend_create. It takes the address of the caller's
// pointer so that it can clear it: a second call through the same variable finds null and answers
// -1 instead of deleting twice. Other copies of the pointer are not cleared and must not be used
// afterwards.
template <class Backend>
int32_t plugin_backend_destroy(BackendInterface** backend) {
  if (backend == nullptr || *backend == nullptr) SORVIK_NULL_BACKEND(-1);
  // The delete goes through the interface type and reaches Backend's destructor because
  // BackendEncoder declares its destructor virtual. It also frees the block that create took from
  // ::operator new, so a Backend must not declare an operator delete of its own that expects other
  // storage.
  delete *backend;
  *backend = nullptr;
  return 0;
}

// An entry that checks the backend and calls `op` with the remaining arguments.
#define SORVIK_BACKEND_ENTRY(entry, op, params, args)     \
  template <class Backend>                                \
  int32_t entry(BackendInterface* backend params) {       \
    if (backend == nullptr) SORVIK_NULL_BACKEND(-1);      \
    return backend->op args;                              \
  }
// A bare comma in a macro argument would start the next argument, so parameter lists spell it with
// this name, which becomes a comma only after the arguments have been split. Each non-empty list
// begins with one because the macro puts it directly after `BackendInterface* backend`. The call
// arguments need no such help, as their parentheses protect the commas.
#define SORVIK_COMMA ,

// An empty third argument leaves `backend` as the only parameter, and `()` makes the call
// `backend->init()`. With parameters, the encode line yields
// plugin_backend_encode(BackendInterface* backend, const std::string& text, std::vector<int32_t>&
// tokens), whose body returns backend->encode(text, tokens). Backend appears in no generated body:
// the call is virtual, and the template parameter only gives each class its own set of functions.
SORVIK_BACKEND_ENTRY(plugin_backend_init, init, , ())
SORVIK_BACKEND_ENTRY(plugin_backend_unload, unload, , ())
SORVIK_BACKEND_ENTRY(plugin_backend_get_config, get_config,
                     SORVIK_COMMA const char* name SORVIK_COMMA const char* key SORVIK_COMMA char* buffer
                         SORVIK_COMMA uint32_t size,
                     (name, key, buffer, size))
SORVIK_BACKEND_ENTRY(plugin_backend_set_config, set_config,
                     SORVIK_COMMA const char* name SORVIK_COMMA const char* key SORVIK_COMMA const char* value,
                     (name, key, value))
SORVIK_BACKEND_ENTRY(plugin_backend_signal, signal, SORVIK_COMMA const char* name, (name))
SORVIK_BACKEND_ENTRY(plugin_backend_get_embedding_lut, get_embedding_lut,
                     SORVIK_COMMA const void** data SORVIK_COMMA uint64_t* size, (data, size))
SORVIK_BACKEND_ENTRY(plugin_backend_create_encoder, create_encoder, , ())
SORVIK_BACKEND_ENTRY(plugin_backend_encode, encode,
                     SORVIK_COMMA const std::string& text SORVIK_COMMA std::vector<int32_t>& tokens, (text, tokens))
SORVIK_BACKEND_ENTRY(plugin_backend_decode, decode,
                     SORVIK_COMMA const std::vector<int32_t>& tokens SORVIK_COMMA std::string& text, (tokens, text))
SORVIK_BACKEND_ENTRY(plugin_backend_free_encoder, free_encoder, , ())
SORVIK_BACKEND_ENTRY(plugin_backend_create_extractor, create_extractor, , ())
SORVIK_BACKEND_ENTRY(plugin_backend_extract, extract,
                     SORVIK_COMMA const char* text SORVIK_COMMA const std::vector<int32_t>& tokens
                         SORVIK_COMMA tanzo::sorvik::EmbeddingBuffer& out,
                     (text, tokens, out))
SORVIK_BACKEND_ENTRY(plugin_backend_get_extractor_perf, get_extractor_perf,
                     SORVIK_COMMA tanzo::sorvik::ExtractorPerf& out, (out))
SORVIK_BACKEND_ENTRY(plugin_backend_free_extractor, free_extractor, , ())
SORVIK_BACKEND_ENTRY(plugin_backend_create_generator, create_generator, , ())
SORVIK_BACKEND_ENTRY(plugin_backend_process_prompt, process_prompt,
                     SORVIK_COMMA const char* prompt SORVIK_COMMA const std::vector<int32_t>& tokens
                         SORVIK_COMMA const void* embeddings SORVIK_COMMA uint64_t size
                             SORVIK_COMMA std::vector<int32_t>& next,
                     (prompt, tokens, embeddings, size, next))
SORVIK_BACKEND_ENTRY(plugin_backend_decode_step, decode_step,
                     SORVIK_COMMA const std::vector<int32_t>& input SORVIK_COMMA std::vector<int32_t>& next,
                     (input, next))
SORVIK_BACKEND_ENTRY(plugin_backend_get_generator_perf, get_generator_perf,
                     SORVIK_COMMA tanzo::sorvik::GeneratorPerf& out, (out))
SORVIK_BACKEND_ENTRY(plugin_backend_get_generator_state, get_generator_state, SORVIK_COMMA uint8_t* state, (state))
SORVIK_BACKEND_ENTRY(plugin_backend_get_n_past, get_n_past, , ())
SORVIK_BACKEND_ENTRY(plugin_backend_free_generator, free_generator, , ())

#undef SORVIK_COMMA
#undef SORVIK_BACKEND_ENTRY

template <class Backend>
int32_t plugin_backend_is_eos(BackendInterface* backend, int32_t token) {
  // A nonzero answer means end of sequence here, so a loop that steps until this entry says so
  // also stops on a null backend.
  if (backend == nullptr) SORVIK_NULL_BACKEND(1);
  return backend->is_eos(token) ? 1 : 0;
}

// The host's callback and user data, captured by value, as the generator's event sink.
template <class Backend>
int32_t plugin_backend_run_generator(BackendInterface* backend, const char* prompt, const void* embeddings,
                                     uint64_t size, SorvikPluginGenCallback_t callback, void* userData) {
  if (backend == nullptr) SORVIK_NULL_BACKEND(-1);
  // The sink ignores its own second parameter and uses the captured `userData`, so the host gets
  // its pointer back whatever the backend passes there. Since nothing is captured by reference, a
  // copy of the sink may outlive this call, provided the host's user data does too.
  tanzo::sorvik::GenCallback sink = [callback, userData](const tanzo::sorvik::GenEvent& event, void*) {
    // With no callback the events are dropped, but the generation still runs and its status is
    // returned.
    if (callback == nullptr) return;
    // The record borrows the characters of `event.text` without copying them. An event of type 2
    // with the text "ab" arrives as {2, pointer to "ab"}, and the host must copy the text to keep
    // it.
    const SorvikPluginGenEvent_t record{event.type, event.text.c_str()};
    callback(&record, userData);
  };
  return backend->run_generator(prompt, embeddings, size, std::move(sink), userData);
}

#undef SORVIK_NULL_BACKEND

// The exported record: the version word, 9 plug-in entries, 25 backend entries.
struct SorvikBackendInfo {
  uint64_t version;
  int32_t (*plugin_create)(void*);
  int32_t (*plugin_free)(void**);
  int32_t (*plugin_get_name)(char*, uint32_t);
  int32_t (*plugin_get_version)(char*, uint32_t);
  int32_t (*plugin_get_need_core_version)(char*, uint32_t);
  int32_t (*plugin_get_build_id)(char*, uint32_t);
  int32_t (*plugin_log_create)(SorvikLogFunction, int32_t, void**);
  int32_t (*plugin_log_free)(void**);
  int32_t (*plugin_log_set_log_level)(void*, int32_t);
  // Create and destroy take the address of the backend pointer because they write to it; the
  // entries below take the pointer itself.
  int32_t (*plugin_backend_create)(BackendInterface**, BackendCreateInfo*);
  int32_t (*plugin_backend_destroy)(BackendInterface**);
  int32_t (*plugin_backend_init)(BackendInterface*);
  int32_t (*plugin_backend_unload)(BackendInterface*);
  int32_t (*plugin_backend_get_config)(BackendInterface*, const char*, const char*, char*, uint32_t);
  int32_t (*plugin_backend_set_config)(BackendInterface*, const char*, const char*, const char*);
  // This entry stands before get_embedding_lut, whereas BackendInterface declares the two the
  // other way round. The entries call operations by name, so the orders are independent and each
  // must be kept as it is.
  int32_t (*plugin_backend_signal)(BackendInterface*, const char*);
  int32_t (*plugin_backend_get_embedding_lut)(BackendInterface*, const void**, uint64_t*);
  int32_t (*plugin_backend_create_encoder)(BackendInterface*);
  int32_t (*plugin_backend_encode)(BackendInterface*, const std::string&, std::vector<int32_t>&);
  int32_t (*plugin_backend_decode)(BackendInterface*, const std::vector<int32_t>&, std::string&);
  int32_t (*plugin_backend_free_encoder)(BackendInterface*);
  int32_t (*plugin_backend_create_extractor)(BackendInterface*);
  int32_t (*plugin_backend_extract)(BackendInterface*, const char*, const std::vector<int32_t>&,
                                    tanzo::sorvik::EmbeddingBuffer&);
  int32_t (*plugin_backend_get_extractor_perf)(BackendInterface*, tanzo::sorvik::ExtractorPerf&);
  int32_t (*plugin_backend_free_extractor)(BackendInterface*);
  int32_t (*plugin_backend_create_generator)(BackendInterface*);
  int32_t (*plugin_backend_run_generator)(BackendInterface*, const char*, const void*, uint64_t,
                                          SorvikPluginGenCallback_t, void*);
  int32_t (*plugin_backend_process_prompt)(BackendInterface*, const char*, const std::vector<int32_t>&, const void*,
                                           uint64_t, std::vector<int32_t>&);
  int32_t (*plugin_backend_decode_step)(BackendInterface*, const std::vector<int32_t>&, std::vector<int32_t>&);
  int32_t (*plugin_backend_get_generator_perf)(BackendInterface*, tanzo::sorvik::GeneratorPerf&);
  int32_t (*plugin_backend_get_generator_state)(BackendInterface*, uint8_t*);
  // The result is a yes or no (1 or 0), not a status as in plugin_backend_init.
  int32_t (*plugin_backend_is_eos)(BackendInterface*, int32_t);
  int32_t (*plugin_backend_get_n_past)(BackendInterface*);
  int32_t (*plugin_backend_free_generator)(BackendInterface*);
};
// The version word and 34 pointers of 8 bytes make 35 * 8 = 280, so a target with 4-byte pointers
// fails to compile here.
static_assert(sizeof(SorvikBackendInfo) == 280 && alignof(SorvikBackendInfo) == 8);
static_assert(offsetof(SorvikBackendInfo, plugin_create) == 8);
static_assert(offsetof(SorvikBackendInfo, plugin_log_set_log_level) == 72);
static_assert(offsetof(SorvikBackendInfo, plugin_backend_create) == 80);
static_assert(offsetof(SorvikBackendInfo, plugin_backend_create_encoder) == 144);
static_assert(offsetof(SorvikBackendInfo, plugin_backend_create_extractor) == 176);
static_assert(offsetof(SorvikBackendInfo, plugin_backend_create_generator) == 208);
// The version word, 9 plug-in entries and 17 backend entries come before this one: 8 + 26 * 8 =
// 216.
static_assert(offsetof(SorvikBackendInfo, plugin_backend_run_generator) == 216);
static_assert(offsetof(SorvikBackendInfo, plugin_backend_free_generator) == 272);

inline constexpr uint64_t kBackendInfoVersion = 0x10000;

// The record of a backend class, fully formed at compile time.
template <class Backend>
constexpr SorvikBackendInfo make_backend_info() {
  // The values are matched to the fields by position. Many entries share a signature, for example
  // init, unload and create_encoder, so swapping two of them would still compile and pass the
  // offset checks above; keep this list in the struct's order.
  return SorvikBackendInfo{
      kBackendInfoVersion,
      plugin_create, plugin_free, plugin_get_name, plugin_get_version, plugin_get_need_core_version,
      plugin_get_build_id, plugin_log_create, plugin_log_free, plugin_log_set_log_level,
      plugin_backend_create<Backend>, plugin_backend_destroy<Backend>, plugin_backend_init<Backend>,
      plugin_backend_unload<Backend>, plugin_backend_get_config<Backend>, plugin_backend_set_config<Backend>,
      plugin_backend_signal<Backend>, plugin_backend_get_embedding_lut<Backend>,
      plugin_backend_create_encoder<Backend>, plugin_backend_encode<Backend>, plugin_backend_decode<Backend>,
      plugin_backend_free_encoder<Backend>, plugin_backend_create_extractor<Backend>,
      plugin_backend_extract<Backend>, plugin_backend_get_extractor_perf<Backend>,
      plugin_backend_free_extractor<Backend>, plugin_backend_create_generator<Backend>,
      plugin_backend_run_generator<Backend>, plugin_backend_process_prompt<Backend>,
      plugin_backend_decode_step<Backend>, plugin_backend_get_generator_perf<Backend>,
      plugin_backend_get_generator_state<Backend>, plugin_backend_is_eos<Backend>,
      plugin_backend_get_n_past<Backend>, plugin_backend_free_generator<Backend>};
}

}  // namespace tanzo::plugin_framework::sorvik
