/*
 * Loads a backend extension library, creates its interface object through a pair of exported
 * functions and configures it. The constructor does all the work in a fixed order: open, resolve,
 * create, logging, initialize, then configuration; any failure ends in an exception. A
 * configuration held in a resource record is first written to a private temporary file, because
 * the interface loads it by path. The destructor and the constructor's error path both end in
 * release.
 */
#include "dunmar/qnn/BackendExtensions.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/qnn/QnnLine.hpp"
#include "support/ResourceManager.hpp"
#include "support/pal/DynamicLoading.hpp"

namespace dunmar {

namespace {

constexpr const char* kWriteFailed = "Failed to write tmp backend extension file";

// The record name reduced to a harmless file-name suffix: its last path component, with
// anything but letters, digits, '.', '_' and '-' replaced, at most 64 characters.
std::string sanitisedSuffix(const std::string& recordName) {
  const size_t slash = recordName.find_last_of('/');
  std::string base = slash == std::string::npos ? recordName : recordName.substr(slash + 1);
  if (base.size() > 64) base.resize(64);
  for (char& c : base) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return base.empty() ? std::string() : "-" + base;
}

// A file of its own in a private directory (0700 directory, 0600 file, created exclusively);
// both are removed when the object goes, whatever happened.
class PrivateTempFile {
 public:
  explicit PrivateTempFile(const std::string& suffix) {
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> dir = bytes("/tmp/tevra-ext-XXXXXX");
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error(kWriteFailed);
    m_dir = dir.data();
    std::vector<char> file = bytes(m_dir + "/config-XXXXXX" + suffix);
    // The suffix length tells mkstemps where the six X characters end. The directory is removed by
    // hand on failure, since the destructor does not run for a constructor that throws.
    m_fd = ::mkstemps(file.data(), static_cast<int>(suffix.size()));
    if (m_fd < 0) {
      ::rmdir(m_dir.c_str());
      throw std::runtime_error(kWriteFailed);
    }
    m_path = file.data();
  }
  // The file has to go before the directory, because rmdir removes only empty directories.
  ~PrivateTempFile() {
    if (m_fd >= 0) ::close(m_fd);
    ::unlink(m_path.c_str());
    ::rmdir(m_dir.c_str());
  }
  // A copy would close and delete the same file a second time.
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;

  // Continues after partial writes and interrupted calls, then closes the file, so it can succeed
  // only once per object. The result of close counts too, as some write errors are reported only
  // there.
  bool write(const unsigned char* data, uint64_t size) {
    while (size > 0) {
      const ssize_t n = ::write(m_fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<uint64_t>(n);
    }
    const int fd = m_fd;
    // Cleared before close, so the destructor does not close the descriptor again even if this
    // close fails.
    m_fd = -1;
    return ::close(fd) == 0;
  }
  const std::string& path() const noexcept { return m_path; }

 private:
  static std::vector<char> bytes(const std::string& s) {
    return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1);
  }

  std::string m_dir;
  std::string m_path;
  int m_fd = -1;
};

}  // namespace

BackendExtensions::BackendExtensions(const BackendExtensionsConfig& config, void* backendLibraryHandle,
                                     bool forwardLogs, QnnLog_Callback_t logCallback, QnnLog_Level_t level,
                                     const std::shared_ptr<tevra::ResourceManager>& resourceManager) {
  if (config.sharedLibraryPath.empty()) throw std::runtime_error("Empty backend extensions library path.");
  if (config.configFilePath.empty()) throw std::runtime_error("Empty backend extensions config path.");

  void* library = tevra::ResourceManager::openLibrary(
      config.sharedLibraryPath.c_str(), pal::dynamicloading::OpenNow | pal::dynamicloading::OpenLocal);
  if (library == nullptr) {
    // Read straight after the failed open, since a later loader call could replace the message. It
    // may be null, which %s cannot take.
    const char* error = pal::dynamicloading::dlError();
    QNN_ERROR("Unable to load backend extensions lib: [%s]. dlerror(): [%s]", config.sharedLibraryPath.c_str(),
              error ? error : "Unknown error");
    throw std::runtime_error("Unable to open backend extension library.");
  }
  auto create = reinterpret_cast<CreateBackendInterfaceFn_t>(
      pal::dynamicloading::dlSym(library, "createBackendInterface"));
  if (create == nullptr) throw std::runtime_error("Unable to resolve createBackendInterface.");
  // Resolved before create is called, so no interface can exist without the function that destroys
  // it.
  m_destroy = reinterpret_cast<DestroyBackendInterfaceFn_t>(
      pal::dynamicloading::dlSym(library, "destroyBackendInterface"));
  if (m_destroy == nullptr) throw std::runtime_error("Unable to resolve destroyBackendInterface.");
  m_interface = create();
  if (m_interface == nullptr) throw std::runtime_error("Unable to load backend extensions interface.");

  // A failing step must not leave the object behind: no destructor runs for a throwing
  // constructor.
  try {
    if (forwardLogs && !m_interface->setupLogging(logCallback, level))
      throw std::runtime_error("Unable to initialize logging in backend extensions.");
    if (!m_interface->initialize(backendLibraryHandle))
      throw std::runtime_error("Unable to initialize backend extensions interface.");
    if (tevra::ResourceManager::isDlcRecordPath(config.configFilePath)) {
      loadConfigFromRecord(config.configFilePath, resourceManager);
    } else if (!m_interface->loadConfig(config.configFilePath)) {
      throw std::runtime_error("Unable to load backend extensions config.");
    }
  } catch (...) {
    release();
    throw;
  }
}

BackendExtensions::~BackendExtensions() { release(); }

// Clears the pointer after destroying the interface, which makes a second call harmless.
void BackendExtensions::release() noexcept {
  if (m_interface && m_destroy) m_destroy(m_interface);
  m_interface = nullptr;
}

void BackendExtensions::loadConfigFromRecord(const std::string& path,
                                             const std::shared_ptr<tevra::ResourceManager>& resources) {
  const std::string recordName = path.substr(path.find("://") + 3);
  std::shared_ptr<unsigned char> buffer;
  uint64_t size = 0;
  try {
    // A null manager, a failed load, an empty buffer pointer and a standard exception from the
    // manager all end in the same error.
    if (!resources || !resources->loadBuffer(path, buffer) || !buffer)
      throw std::runtime_error("no record");
    size = resources->getBufferSize(path);
  } catch (const std::exception&) {
    throw std::runtime_error("Failed to read backend extension record as buffer");
  }
  // The record name only ever becomes a suffix of a generated name in a private directory.
  PrivateTempFile file(sanitisedSuffix(recordName));
  // write closes the file, so its contents are complete before the interface opens it by name.
  if (!file.write(buffer.get(), size)) throw std::runtime_error(kWriteFailed);
  if (!m_interface->loadConfig(file.path()))
    throw std::runtime_error("Backend extension failed to load config from temp file.");
}

}  // namespace dunmar
