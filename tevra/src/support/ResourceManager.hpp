// Access to resources by path: files, records of a DLC container ("record://NAME"), and the
// QNN system library whose interface serves the containers and context-binary information.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QnnSystemInterface.h"

namespace tevra {

// What names the bytes of a file: its canonical path and the file's identity when it was
// looked at. A replaced file, or another file at the same path, differs in one of them.
struct FileIdentity {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

class ResourceManager : public std::enable_shared_from_this<ResourceManager> {
 public:
  using SystemInterface = QnnSystemInterface_ImplementationV1_t;

  // Loads the QNN system interface; throws std::runtime_error when it cannot.
  ResourceManager();
  // Also opens the DLC container at `dlcPath`; throws std::runtime_error when it cannot.
  explicit ResourceManager(const std::string& dlcPath);
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // True exactly when the path starts with "record://" (case-sensitive).
  static bool isDlcRecordPath(const std::string& path);

  // Size of the record or file a path names; 0 on failure. A record path on a manager without
  // a container throws std::runtime_error.
  uint64_t getBufferSize(const std::string& path);
  static uint64_t getFileSize(const std::string& path);
  // The identity of the file a path names now (symbolic links followed); none when it cannot
  // be looked at.
  static std::optional<FileIdentity> identifyFile(const std::string& path);
  // Size of the container record "genai.artifact." + name; throws without a container.
  uint64_t getDlcRecordSize(const std::string& name);

  // Reads exactly `size` bytes from the start of the file into `buffer`, which must already
  // hold at least that many bytes.
  static bool readBinaryFromFile(const std::string& path, std::shared_ptr<unsigned char>& buffer,
                                 uint64_t size);
  // Points `buffer` at the bytes of record "genai.artifact." + name without copying; the
  // buffer keeps this manager (and so the container) alive. Throws without a container.
  bool readBinaryFromDLC(const std::string& name, std::shared_ptr<unsigned char>& buffer);
  // Reads a resource of known size: a record replaces `buffer`; a file is read into `buffer`,
  // which is allocated with `size` bytes when empty.
  bool readBuffer(const std::string& path, std::shared_ptr<unsigned char>& buffer, uint64_t size);
  // Reads the whole resource into a new buffer; `buffer` is empty after a failure.
  bool loadBuffer(const std::string& path, std::shared_ptr<unsigned char>& buffer);

  // Opens a library with the flags of pal::dynamicloading; a relative name the loader cannot
  // find is tried once more in the directory of the file this code lives in. With
  // `bareNameOnly`, a name holding a '/' (or an empty one) is refused: names that come from a
  // container must not choose a path. Null on failure; the loader's error text tells why.
  static void* openLibrary(const char* name, uint32_t flags, bool bareNameOnly = false);

  const SystemInterface& getSystemInterface() const noexcept { return m_system; }
  QnnSystemDlc_Handle_t getDlcHandle() const noexcept { return m_dlcHandle; }
  bool hasDlc() const noexcept { return m_dlcHandle != nullptr; }
  const std::string& getDlcPath() const noexcept { return m_dlcPath; }
  // The container's file as it was when the container was opened (none without a container,
  // or when it could not be looked at).
  const std::optional<FileIdentity>& getDlcIdentity() const noexcept { return m_dlcIdentity; }

 private:
  void takeSystemInterface();
  void closeLibrary() noexcept;

  std::string m_dlcPath;
  std::optional<FileIdentity> m_dlcIdentity;
  QnnSystemDlc_Handle_t m_dlcHandle = nullptr;
  QnnSystemLog_Handle_t m_logHandle = nullptr;
  void* m_library = nullptr;
  SystemInterface m_system{};
  std::mutex m_recordMutex;
};

}  // namespace tevra
