#include "ResourceManager.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "pal/DynamicLoading.hpp"
#include "pal/RegularFile.hpp"

namespace tevra {

namespace {

constexpr const char* kSystemLibrary = "libQnnSystem.so";
constexpr const char* kProvidersSymbol = "QnnSystemInterface_getProviders";
constexpr const char* kRecordPrefix = "genai.artifact.";
constexpr const char* kCreateFailed = "Resource manager not able to create QnnSystemInterface";

// An object of this library: its address tells the loader which file the code lives in.
const char g_selfMarker = 0;

// Compares only the error code part of the returned handle, where 0 means success.
bool succeeded(Qnn_ErrorHandle_t rc) { return QNN_GET_ERROR_CODE(rc) == 0; }

// Diagnostics go to standard error whatever the loggers are; the text is never a format.
void diagnose(const std::string& message) {
  std::fprintf(stderr, "[ERROR] \"%s\"\n", message.c_str());
}

// A record asked for as "a.bin" is looked up as "genai.artifact.a.bin".
std::string recordName(const std::string& name) { return kRecordPrefix + name; }

// The container's record of the prefixed name `full`; null, after a diagnostic, when there is none.
QnnSystemDlc_RecordHandle_t findRecord(const ResourceManager::SystemInterface& system, QnnSystemDlc_Handle_t dlc,
                                       const std::string& full) {
  QnnSystemDlc_RecordHandle_t record = nullptr;
  // The order matters: a missing function pointer ends the test before it would be called.
  if (system.dlcGetRecordByName == nullptr || !succeeded(system.dlcGetRecordByName(dlc, full.c_str(), &record)) ||
      record == nullptr) {
    diagnose("Failed to retrieve cache " + full + " from dlc");
    return nullptr;
  }
  return record;
}

}  // namespace

ResourceManager::ResourceManager() { takeSystemInterface(); }

ResourceManager::ResourceManager(const std::string& dlcPath) : m_dlcPath(dlcPath) {
  takeSystemInterface();
  // Starts as an error, so a table without dlcCreateFromFile ends in the failure branch below.
  Qnn_ErrorHandle_t rc = QNN_SYSTEM_ERROR_INVALID_HANDLE;
  if (m_system.dlcCreateFromFile != nullptr) {
    rc = m_system.dlcCreateFromFile(m_logHandle, m_dlcPath.c_str(), &m_dlcHandle);
  }
  // The destructor does not run when a constructor throws, so the container handle and the library
  // are released by hand, in that order.
  if (!succeeded(rc) || m_dlcHandle == nullptr) {
    // Only a handle that was made is released.
    if (m_dlcHandle != nullptr && m_system.dlcFree != nullptr) m_system.dlcFree(m_dlcHandle);
    m_dlcHandle = nullptr;
    closeLibrary();
    throw std::runtime_error("Issue with retrieving the handle for dlc " + m_dlcPath);
  }
  // An identity that cannot be determined stays empty and does not fail the construction.
  m_dlcIdentity = identifyFile(m_dlcPath);
}

ResourceManager::~ResourceManager() {
  if (m_dlcHandle != nullptr && m_system.dlcFree != nullptr) m_system.dlcFree(m_dlcHandle);
  if (m_logHandle != nullptr && m_system.systemLogFree != nullptr) {
    m_system.systemLogFree(m_logHandle);
  }
  closeLibrary();
}

void ResourceManager::closeLibrary() noexcept {
  pal::dynamicloading::dlClose(m_library);
  // The function pointers in m_system point into the closed library and must not be called from
  // here on.
  m_library = nullptr;
}

void ResourceManager::takeSystemInterface() {
  m_library = openLibrary(kSystemLibrary, pal::dynamicloading::OpenNow);
  if (m_library == nullptr) {
    // The error text may be null, and building a std::string from null is undefined.
    const char* err = pal::dynamicloading::dlError();
    diagnose(std::string("Unable to load system library. pal::dynamicloading::dlError(): ") +
             (err != nullptr ? err : ""));
    throw std::runtime_error(kCreateFailed);
  }
  // Always throws, so the checks below need no return after calling it. It closes the library
  // first because the constructor that led here will not get its destructor run.
  const auto fail = [this](const char* message) {
    if (message != nullptr) diagnose(message);
    closeLibrary();
    throw std::runtime_error(kCreateFailed);
  };

  auto getProviders = reinterpret_cast<QnnSystemInterfaceGetProvidersFn_t>(
      pal::dynamicloading::dlSym(m_library, kProvidersSymbol));
  if (getProviders == nullptr) fail(nullptr);

  const QnnSystemInterface_t** providers = nullptr;
  uint32_t count = 0;
  if (!succeeded(getProviders(&providers, &count))) {
    fail("Failed to get system interface providers.");
  }
  if (providers == nullptr) {
    fail("Failed to get system interface providers: null system interface providers received.");
  }
  if (count == 0) fail("Failed to get system interface providers: 0 system interface providers.");

  for (uint32_t i = 0; i < count; ++i) {
    const QnnSystemInterface_t* provider = providers[i];
    if (provider == nullptr) continue;
    const Qnn_Version_t& version = provider->systemApiVersion;
    // Accepts major version 1 from minor 12 on: 1.11 and 2.0 are skipped, 1.12 is taken.
    if (version.major != 1 || version.minor <= 11) continue;
    // The first provider with a fitting version decides. If its context functions are missing, the
    // search fails and later providers are not tried. The container functions are not required
    // here, so each use tests its pointer.
    m_system = provider->QNN_SYSTEM_INTERFACE_VER_NAME;
    if (m_system.systemContextCreate == nullptr || m_system.systemContextGetBinaryInfo == nullptr ||
        m_system.systemContextFree == nullptr) {
      fail("QNN System function pointers are not populated.");
    }
    return;
  }
  fail("Unable to find a valid system interface.");
}

bool ResourceManager::isDlcRecordPath(const std::string& path) {
  // The prefix is 9 characters long. A shorter path simply compares unequal.
  return path.compare(0, 9, "record://") == 0;
}

uint64_t ResourceManager::getBufferSize(const std::string& path) {
  if (!isDlcRecordPath(path)) return getFileSize(path);
  const size_t pos = path.find("://");
  if (pos == std::string::npos) {
    diagnose("Malformed record name.");
    return 0;
  }
  // For a record path the separator is at 6, so the name starts at 9, the same offset that
  // readBuffer() uses.
  return getDlcRecordSize(path.substr(pos + 3));
}

std::optional<FileIdentity> ResourceManager::identifyFile(const std::string& path) {
  std::error_code error;
  // Resolves symbolic links and relative parts, so different spellings of one file give the same
  // path. A file that does not exist gives an error and thus no identity.
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  struct stat status {};
  if (error || ::stat(canonical.c_str(), &status) != 0) return std::nullopt;
  FileIdentity identity;
  identity.path = canonical.string();
  identity.device = static_cast<uint64_t>(status.st_dev);
  identity.inode = static_cast<uint64_t>(status.st_ino);
  identity.size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  // Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007.
  identity.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  return identity;
}

// A result of 0 stands for an empty file as well as for one that could not be opened, and
// loadBuffer() refuses both.
uint64_t ResourceManager::getFileSize(const std::string& path) {
  const pal::files::Descriptor file = pal::files::openRegular(path);
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) {
    diagnose("Failed to open input file: " + path);
    return 0;
  }
  return status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

uint64_t ResourceManager::getDlcRecordSize(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  // A manager made without a container throws, while a record that is not found only gives 0.
  if (m_dlcHandle == nullptr) {
    throw std::runtime_error("Failed to get DLC record size for record '" + name +
                             "': DLC is not configured.");
  }
  const std::string full = recordName(name);
  const QnnSystemDlc_RecordHandle_t record = findRecord(m_system, m_dlcHandle, full);
  if (record == nullptr) return 0;
  uint64_t size = 0;
  const bool ok =
      m_system.dlcGetRecordSize != nullptr && succeeded(m_system.dlcGetRecordSize(record, &size));
  // The handle served only this query.
  if (m_system.dlcFreeRecord != nullptr) m_system.dlcFreeRecord(record);
  if (!ok) {
    diagnose("Failed to get record size from record handle.");
    return 0;
  }
  return size;
}

// The buffer must already exist and hold at least `size` bytes, as its capacity cannot be checked
// here.
bool ResourceManager::readBinaryFromFile(const std::string& path,
                                         std::shared_ptr<unsigned char>& buffer, uint64_t size) {
  if (!buffer) {
    diagnose("buffer is nullptr");
    return false;
  }
  const pal::files::Descriptor file = pal::files::openRegular(path);
  if (!file) {
    diagnose("Failed to open input file: " + path);
    return false;
  }
  if (!pal::files::readExactly(file.get(), buffer.get(), static_cast<size_t>(size))) {
    diagnose("Failed to read the contents of: " + path);
    return false;
  }
  return true;
}

// Copies no bytes: on success the caller's pointer is replaced by one into the container's own
// memory. On failure the buffer passed in is left as it was, and an empty record counts as a
// failure.
bool ResourceManager::readBinaryFromDLC(const std::string& name,
                                        std::shared_ptr<unsigned char>& buffer) {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  if (m_dlcHandle == nullptr) {
    throw std::runtime_error("Failed to load DLC record '" + name + "': DLC is not configured.");
  }
  const std::string full = recordName(name);
  const QnnSystemDlc_RecordHandle_t record = findRecord(m_system, m_dlcHandle, full);
  if (record == nullptr) return false;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (m_system.dlcGetRecordData == nullptr ||
      !succeeded(m_system.dlcGetRecordData(record, &data, &size)) || size == 0 ||
      data == nullptr) {
    diagnose("Failed to read record data from record handle.");
    return false;
  }
  // The bytes belong to the container, which lives as long as this manager: the buffer
  // shares the manager's ownership. A manager not held by shared ownership is kept alive by
  // its owner, who must then outlive the buffer.
  auto* bytes = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(data));
  if (std::shared_ptr<ResourceManager> self = weak_from_this().lock()) {
    // The aliasing constructor points at the record's bytes but counts references on the manager,
    // so the last buffer to go may destroy the manager and never deletes the bytes themselves.
    buffer = std::shared_ptr<unsigned char>(std::move(self), bytes);
  } else {
    buffer = std::shared_ptr<unsigned char>(bytes, [](unsigned char*) {});
  }
  return true;
}

// For a record `size` is ignored and the buffer replaced. For a file, a buffer passed in is filled
// in place, and an empty one is allocated with `size` bytes.
bool ResourceManager::readBuffer(const std::string& path, std::shared_ptr<unsigned char>& buffer,
                                 uint64_t size) {
  bool ok = false;
  if (isDlcRecordPath(path)) {
    ok = readBinaryFromDLC(path.substr(9), buffer);
  } else {
    const bool allocated = !buffer;
    if (allocated) {
      // Memory from new[] needs the array deleter, since a shared_ptr to a single element would
      // use plain delete.
      buffer = std::shared_ptr<unsigned char>(new unsigned char[size],
                                              std::default_delete<unsigned char[]>());
    }
    ok = readBinaryFromFile(path, buffer, size);
    // Only a buffer allocated here is dropped. The caller's own stays, but its contents must not
    // be relied on.
    if (!ok && allocated) buffer.reset();
  }
  if (!ok) {
    diagnose("Unsuccessful read operation for: " + path);
    return false;
  }
  if (!buffer) {
    diagnose("Buffer is null after successful read operation for: " + path);
    return false;
  }
  return true;
}

// Sizes and reads a resource in one call. Whenever it returns false the buffer is empty. A record
// path throws if the manager has no container.
bool ResourceManager::loadBuffer(const std::string& path, std::shared_ptr<unsigned char>& buffer) {
  // Always a new buffer: one passed in might be too small for the resource.
  buffer.reset();
  const uint64_t size = getBufferSize(path);
  if (size == 0) {
    diagnose("getBufferSize returned 0 for: " + path);
    return false;
  }
  return readBuffer(path, buffer, size);
}

void* ResourceManager::openLibrary(const char* name, uint32_t flags, bool bareNameOnly) {
  if (name == nullptr) return nullptr;
  if (bareNameOnly) {
    // In this mode an empty name or one with a slash is refused before the loader sees it, so the
    // caller cannot choose a directory.
    const std::string_view text(name);
    if (text.empty() || text.find('/') != std::string_view::npos) return nullptr;
  }
  if (void* handle = pal::dynamicloading::dlOpen(name, flags)) return handle;

  const std::filesystem::path requested(name);
  // An absolute path names one exact place, so it is not looked for elsewhere.
  if (requested.has_root_directory()) return nullptr;
  std::string self;
  if (!pal::dynamicloading::dlAddrToLibName(&g_selfMarker, self)) return nullptr;
  const std::filesystem::path directory = std::filesystem::path(self).parent_path();
  // Without a directory the retry would be the bare file name again and not a place beside this
  // library.
  if (directory.empty()) return nullptr;
  // Only the file name is kept: "sub/libA.so" is retried as libA.so directly beside this library.
  const std::filesystem::path retry = directory / requested.filename();
  return pal::dynamicloading::dlOpen(retry.c_str(), flags);
}

}  // namespace tevra
