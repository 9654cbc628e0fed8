// The host stand-in's library loading, record look-up and backend session.
#include "SorvikHost.hpp"

#include <dlfcn.h>

#include <utility>

namespace sorvik_host {

Library::Library(const std::string& path) {
  // The plug-in stays mapped after dlclose, as with a host that keeps its plug-ins for the
  // process's life: what its process-wide caches hold stays reachable.
  m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (m_handle == nullptr) {
    const char* why = dlerror();
    m_error = why != nullptr ? why : "dlopen failed";
    return;
  }
  auto* record = static_cast<const Record*>(dlsym(m_handle, kRecordSymbol));
  if (record == nullptr) {
    m_error = std::string("no symbol ") + kRecordSymbol;
  } else if (record->version != kRecordVersion) {
    m_error = "unsupported record version " + std::to_string(record->version);
  } else {
    m_record = record;
  }
}

Library::~Library() {
  if (m_handle != nullptr) dlclose(m_handle);
}

Session::Session(const Record& record, CreateInfo info) : m_record(record), m_info(std::move(info)) {
  m_created = m_record.backend_create(&m_backend, &m_info);
}

Session::~Session() {
  if (m_backend != nullptr) m_record.backend_destroy(&m_backend);
}

int32_t Session::run(const char* prompt, std::vector<Event>& events, const void* embeddings, uint64_t size) {
  return m_record.backend_run_generator(m_backend, prompt, embeddings, size, collectEvent, &events);
}

std::string Session::config(const char* module, uint32_t size) {
  std::string buffer(size, '\0');
  m_record.backend_get_config(m_backend, module, "", buffer.data(), size);
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  return buffer;
}

void collectEvent(const EventRecord* event, void* userData) {
  static_cast<std::vector<Event>*>(userData)->push_back({event->type, event->text != nullptr ? event->text : ""});
}

}  // namespace sorvik_host
