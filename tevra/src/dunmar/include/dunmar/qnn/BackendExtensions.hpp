// The optional backend-extensions library of a QNN backend: loaded by path, its interface
// object is created, set up (logging, backend library, configuration file) and owned here,
// and destroyed through the library's own function. The QNN wrapper calls its hooks around
// each step. The library stays loaded for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "BackendExtensionsInterface.hpp"
#include "QnnInterface.h"

namespace tevra {
class ResourceManager;
}

namespace dunmar {

struct BackendExtensionsConfig {
  std::string sharedLibraryPath;
  // A file path, or "record://" and the name of a record of the resource manager's container.
  std::string configFilePath;
};

class BackendExtensions {
 public:
  using Interface = qnn::tools::netrun::BackendExtensionsInterface;

  // Loads and sets up; throws std::runtime_error naming the failing step.
  BackendExtensions(const BackendExtensionsConfig& config, void* backendLibraryHandle, bool forwardLogs,
                    QnnLog_Callback_t logCallback, QnnLog_Level_t level,
                    const std::shared_ptr<tevra::ResourceManager>& resourceManager);
  ~BackendExtensions();
  BackendExtensions(const BackendExtensions&) = delete;
  BackendExtensions& operator=(const BackendExtensions&) = delete;

  Interface* interface() const noexcept { return m_interface; }

 private:
  void loadConfigFromRecord(const std::string& path, const std::shared_ptr<tevra::ResourceManager>& resources);
  void release() noexcept;

  Interface* m_interface = nullptr;
  DestroyBackendInterfaceFn_t m_destroy = nullptr;
};

}  // namespace dunmar
