// A stand-in for the maker's plug-in host: loads a plug-in library, finds its backend-
// information record and drives one backend through the record's entries, collecting the
// generation events. Its view of the record is its own, checked against the layout the
// plug-in promises (280 bytes, version word 0x10000, 9 plug-in then 25 backend entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvik_host {

// The record the host hands the backend's constructor; it stays alive with the backend.
struct CreateInfo {
  std::string config_json;
  bool stream = true;
  bool enable_profiler = false;
  bool enable_prompt_cache = true;
};

struct EventRecord {
  uint8_t type;
  const char* text;
};
static_assert(sizeof(EventRecord) == 16 && offsetof(EventRecord, text) == 8);
using EventCallback = void (*)(const EventRecord* event, void* userData);
using LogFunction = void (*)(int32_t level, const char* text);

struct GeneratorPerf {
  uint64_t create_time_us, prompt_tokens, prefill_time_us;
  float prefill_speed;
  uint64_t generated_tokens, decode_time_us;
  float decode_speed;
};
struct ExtractorPerf {
  uint64_t create_time_us, tokens, extract_time_us;
  float tokens_per_second;
};
struct EmbeddingBuffer {
  void (*release)(void*);
  void* data;
  uint64_t capacity;
};

using Backend = void*;

struct Record {
  uint64_t version;
  int32_t (*plugin_create)(void*);
  int32_t (*plugin_free)(void**);
  int32_t (*plugin_get_name)(char*, uint32_t);
  int32_t (*plugin_get_version)(char*, uint32_t);
  int32_t (*plugin_get_need_core_version)(char*, uint32_t);
  int32_t (*plugin_get_build_id)(char*, uint32_t);
  int32_t (*plugin_log_create)(LogFunction, int32_t, void**);
  int32_t (*plugin_log_free)(void**);
  int32_t (*plugin_log_set_log_level)(void*, int32_t);
  int32_t (*backend_create)(Backend*, CreateInfo*);
  int32_t (*backend_destroy)(Backend*);
  int32_t (*backend_init)(Backend);
  int32_t (*backend_unload)(Backend);
  int32_t (*backend_get_config)(Backend, const char*, const char*, char*, uint32_t);
  int32_t (*backend_set_config)(Backend, const char*, const char*, const char*);
  int32_t (*backend_signal)(Backend, const char*);
  int32_t (*backend_get_embedding_lut)(Backend, const void**, uint64_t*);
  int32_t (*backend_create_encoder)(Backend);
  int32_t (*backend_encode)(Backend, const std::string&, std::vector<int32_t>&);
  int32_t (*backend_decode)(Backend, const std::vector<int32_t>&, std::string&);
  int32_t (*backend_free_encoder)(Backend);
  int32_t (*backend_create_extractor)(Backend);
  int32_t (*backend_extract)(Backend, const char*, const std::vector<int32_t>&, EmbeddingBuffer&);
  int32_t (*backend_get_extractor_perf)(Backend, ExtractorPerf&);
  int32_t (*backend_free_extractor)(Backend);
  int32_t (*backend_create_generator)(Backend);
  int32_t (*backend_run_generator)(Backend, const char*, const void*, uint64_t, EventCallback, void*);
  int32_t (*backend_process_prompt)(Backend, const char*, const std::vector<int32_t>&, const void*, uint64_t,
                                    std::vector<int32_t>&);
  int32_t (*backend_decode_step)(Backend, const std::vector<int32_t>&, std::vector<int32_t>&);
  int32_t (*backend_get_generator_perf)(Backend, GeneratorPerf&);
  int32_t (*backend_get_generator_state)(Backend, uint8_t*);
  int32_t (*backend_is_eos)(Backend, int32_t);
  int32_t (*backend_get_n_past)(Backend);
  int32_t (*backend_free_generator)(Backend);
};
static_assert(sizeof(Record) == 280);
static_assert(offsetof(Record, backend_create) == 80 && offsetof(Record, backend_run_generator) == 216 &&
              offsetof(Record, backend_free_generator) == 272);

inline constexpr const char* kRecordSymbol = "zad248_backend_backendinfo_v2";
inline constexpr uint64_t kRecordVersion = 0x10000;

struct Event {
  uint8_t type;
  std::string text;
  bool operator==(const Event&) const = default;
};

// The loaded plug-in library.
class Library {
 public:
  // Loads the library (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) and looks the record up; a failure leaves
  // record() null and error() saying why.
  explicit Library(const std::string& path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const Record* record() const noexcept { return m_record; }
  const std::string& error() const noexcept { return m_error; }

 private:
  void* m_handle = nullptr;
  const Record* m_record = nullptr;
  std::string m_error;
};

// One backend of a record, destroyed with the object. The create info lives here.
class Session {
 public:
  Session(const Record& record, CreateInfo info);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Backend backend() const noexcept { return m_backend; }
  const Record& record() const noexcept { return m_record; }
  int32_t created() const noexcept { return m_created; }
  int32_t init() { return m_record.backend_init(m_backend); }
  int32_t createGenerator() { return m_record.backend_create_generator(m_backend); }
  // One generation; the events it delivered are appended to `events`.
  int32_t run(const char* prompt, std::vector<Event>& events, const void* embeddings = nullptr, uint64_t size = 0);
  // get_config into a buffer of `size` bytes, as text.
  std::string config(const char* module, uint32_t size = 4096);

 private:
  const Record& m_record;
  CreateInfo m_info;
  Backend m_backend = nullptr;
  int32_t m_created = -1;
};

// The C callback that appends to a std::vector<Event> passed as user data.
void collectEvent(const EventRecord* event, void* userData);

}  // namespace sorvik_host
