/*
 * Reads JSON records from a DLC container through the QNN system interface and hands them on as
 * text or parsed JSON. A Config fixes the path, and a Dlc opens a ResourceManager for it on
 * construction. Each read gets a record handle from that manager and passes it to takeRecord,
 * which copies the text and releases the record. The use-case list takes two calls in order:
 * getUseCases rebuilds the text and returns the buffer size needed, then copyUseCases copies it
 * out.
 */
#include "Dlc.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "Utils.hpp"
#include "support/Exception.hpp"
#include "support/Registry.hpp"
#include "support/ResourceManager.hpp"
#include "support/pal/RegularFile.hpp"

namespace tevra {

namespace {

constexpr QnnSystemDlc_RecordType_t kGenAiMetadata = QNN_SYSTEM_DLC_RECORD_TYPE_GENAI_METADATA;

// Judges a status by its low 16 bits alone: 0x10000 passes, 0x10001 fails.
bool succeeded(Qnn_ErrorHandle_t status) { return (status & 0xFFFFu) == 0; }

[[noreturn]] void failGeneral(const std::string& message) { throw Exception(TEVRA_STATUS_ERROR_GENERAL, message); }

// Copies the record's bytes, trimmed, then releases the record. A failed release leaves the
// copy in `buffer` with a length of 0.
void takeRecord(const ResourceManager::SystemInterface& system, QnnSystemDlc_RecordHandle_t record,
                const char* readFailure, const std::string& freeFailure, Dlc::RecordBuffer& buffer,
                uint64_t& length) {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  // Null data with a size of 0 counts as an empty record; null data with any other size is a read
  // failure.
  if (system.dlcGetRecordData == nullptr || !succeeded(system.dlcGetRecordData(record, &data, &size)) ||
      (data == nullptr && size != 0)) {
    if (system.dlcFreeRecord != nullptr) system.dlcFreeRecord(record);
    failGeneral(readFailure);
  }
  // Stands in for null data, so trimJsonText gets a real pointer even for an empty record. The
  // copy has to come before the release below, because the bytes are read from the record.
  static const uint8_t kEmpty = 0;
  length = util::trimJsonText(data != nullptr ? data : &kEmpty, static_cast<size_t>(size), buffer);
  if (system.dlcFreeRecord == nullptr || system.dlcFreeRecord(record) != 0) {
    length = 0;
    failGeneral(freeFailure);
  }
}

}  // namespace

Dlc::Config::Config(const char* path) {
  if (path == nullptr) throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "DLC path cannot be null");
  m_path = path;
  // The opened file is only tested, not kept; the container itself is opened when a Dlc is made
  // from this configuration.
  if (!pal::files::openRegular(m_path)) {
    throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "Cannot open DLC file: " + m_path);
  }
}

uint64_t Dlc::Config::add(std::shared_ptr<Config> config) {
  return HandleRegistry<Config>::instance().add(std::move(config));
}

std::shared_ptr<Dlc::Config> Dlc::Config::get(uint64_t handle) {
  return HandleRegistry<Config>::instance().get(handle);
}

void Dlc::Config::remove(uint64_t handle) { HandleRegistry<Config>::instance().remove(handle); }

Dlc::Dlc(const std::shared_ptr<Config>& config) {
  if (!config) throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "DLC config cannot be null");
  // Must be set before getResourceManager, which builds the manager from it. Calling that here
  // makes a container that cannot be opened fail in the constructor, not at the first read.
  m_path = config->getPath();
  if (!getResourceManager()) throw Exception(TEVRA_STATUS_ERROR_CREATE_FAILED, "Resource manager allocation failed");
}

Dlc::~Dlc() = default;

uint64_t Dlc::add(std::shared_ptr<Dlc> dlc) { return HandleRegistry<Dlc>::instance().add(std::move(dlc)); }

std::shared_ptr<Dlc> Dlc::get(uint64_t handle) { return HandleRegistry<Dlc>::instance().get(handle); }

void Dlc::remove(uint64_t handle) { HandleRegistry<Dlc>::instance().remove(handle); }

std::shared_ptr<ResourceManager> Dlc::getResourceManager() {
  std::lock_guard<std::mutex> lock(m_resourceMutex);
  if (!m_resourceManager) m_resourceManager = std::make_shared<ResourceManager>(m_path);
  return m_resourceManager;
}

void Dlc::getGenAiMetadata(RecordBuffer& buffer, uint64_t& length) {
  const std::shared_ptr<ResourceManager> manager = getResourceManager();
  const auto& system = manager->getSystemInterface();
  const QnnSystemDlc_RecordHandle_t* records = nullptr;
  uint32_t count = 0;
  // A null list fails here even with a count of 0; the "No GenAI metadata" message needs a
  // non-null list.
  if (system.dlcGetRecordsByType == nullptr ||
      !succeeded(system.dlcGetRecordsByType(manager->getDlcHandle(), kGenAiMetadata, 0, &records, &count)) ||
      records == nullptr) {
    failGeneral("Failed to retrieve GenAI metadata for dlc " + m_path);
  }
  if (count == 0) failGeneral("No GenAI metadata found in this dlc");
  // Only the first metadata record is read.
  takeRecord(system, records[0], "Failed to read GenAI metadata record data from record handle.",
             "QnnSystemDlc_freeRecord failed for GenAI metadata JSON", buffer, length);
}

void Dlc::readRecord(const std::string& name, RecordBuffer& buffer, uint64_t& length) {
  const std::shared_ptr<ResourceManager> manager = getResourceManager();
  const auto& system = manager->getSystemInterface();
  QnnSystemDlc_RecordHandle_t record = nullptr;
  if (system.dlcGetRecordByName == nullptr ||
      !succeeded(system.dlcGetRecordByName(manager->getDlcHandle(), name.c_str(), &record)) || record == nullptr) {
    failGeneral("Issue with retrieving the handle for record " + name);
  }
  takeRecord(system, record, "Failed to read record data from record handle.",
             "QnnSystemDlc_freeRecord failed for record " + name, buffer, length);
}

uint32_t Dlc::getUseCases() {
  // Held for the whole rebuild, with m_resourceMutex taken inside it by getGenAiMetadata. Code
  // holding m_resourceMutex must therefore not wait for this lock.
  std::lock_guard<std::mutex> lock(m_useCaseMutex);
  RecordBuffer buffer;
  uint64_t length = 0;
  getGenAiMetadata(buffer, length);
  nlohmann::json metadata;
  util::getJsonFromStr(reinterpret_cast<const char*>(buffer.get()), metadata);
  const auto useCases = metadata.find("use-cases");
  const nlohmann::json& value = useCases != metadata.end() ? *useCases : nlohmann::json();
  // Strict handling throws on invalid UTF-8 before the assignment, so the old text survives. A
  // missing key gives "null", 4 characters, and a return value of 5.
  m_useCases = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  return static_cast<uint32_t>(m_useCases.size() + 1);
}

bool Dlc::copyUseCases(const char** data) const {
  if (data == nullptr || *data == nullptr) return false;
  // Covers this copy but not the earlier getUseCases call, so the buffer must fit the text as it
  // is now plus the 0 byte. Before a first getUseCases the text is empty and only the 0 is
  // written.
  std::lock_guard<std::mutex> lock(m_useCaseMutex);
  char* out = const_cast<char*>(*data);
  std::memcpy(out, m_useCases.data(), m_useCases.size());
  out[m_useCases.size()] = '\0';
  return true;
}

namespace util {

// The length goes unused: parsing relies on the 0 byte that ends the record's text.
void getJsonFromDlcRecord(const std::shared_ptr<Dlc>& dlc, const std::string& name, nlohmann::json& out) {
  Dlc::RecordBuffer buffer;
  uint64_t length = 0;
  dlc->readRecord(name, buffer, length);
  getJsonFromStr(reinterpret_cast<const char*>(buffer.get()), out);
}

}  // namespace util

}  // namespace tevra
