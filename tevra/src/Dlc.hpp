// DLC containers behind TevraDlcConfig_* and TevraDlc_*: the GenAI metadata record, the JSON
// records "genai.artifact.<name>" and the use-case list of a container.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"

namespace tevra {

class ResourceManager;

class Dlc : public LoggerBindings {
 public:
  // Names the container file; only checks that it opens for reading.
  class Config : public LoggerBindings {
   public:
    // Throws tevra::Exception -2 "Cannot open DLC file: " + path.
    explicit Config(const char* path);

    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

    const std::string& getPath() const noexcept { return m_path; }

   private:
    std::string m_path;
  };

  // A record's text: `length` bytes and a terminating 0.
  using RecordBuffer = std::shared_ptr<uint8_t[]>;

  // Opens the container: loads the QNN system library and keeps its resource manager. Throws
  // tevra::Exception -2 for a null configuration, and the resource manager's
  // std::runtime_error when the library or the container cannot be opened.
  explicit Dlc(const std::shared_ptr<Config>& config);
  ~Dlc();
  Dlc(const Dlc&) = delete;
  Dlc& operator=(const Dlc&) = delete;

  static uint64_t add(std::shared_ptr<Dlc> dlc);
  static std::shared_ptr<Dlc> get(uint64_t handle);
  static void remove(uint64_t handle);

  // The container's resource manager, shared with everything built from its use-cases.
  std::shared_ptr<ResourceManager> getResourceManager();
  const std::string& getPath() const noexcept { return m_path; }

  // Reads the first GenAI metadata record (text trimmed as a JSON record). Throws
  // tevra::Exception -1. Takes no lock: several readers may use one container at once.
  void getGenAiMetadata(RecordBuffer& buffer, uint64_t& length);
  // Reads the JSON record of that full name. Throws tevra::Exception -1.
  void readRecord(const std::string& name, RecordBuffer& buffer, uint64_t& length);

  // Rebuilds the use-case list text (the metadata's "use-cases" as indented JSON, "null" when
  // absent) and returns its length plus one. A failure leaves the previous text.
  uint32_t getUseCases();
  // Copies the last use-case text and a 0 byte into the buffer `*data` points to, which must
  // hold what getUseCases returned. False, copying nothing, when that pointer is null.
  bool copyUseCases(const char** data) const;

 private:
  mutable std::mutex m_useCaseMutex;
  std::string m_useCases;
  std::string m_path;
  std::mutex m_resourceMutex;
  std::shared_ptr<ResourceManager> m_resourceManager;
};

namespace util {
// Reads a container's JSON record and parses it as getJsonFromStr does. Record failures are
// tevra::Exception -1.
void getJsonFromDlcRecord(const std::shared_ptr<Dlc>& dlc, const std::string& name, nlohmann::json& out);
}  // namespace util

}  // namespace tevra
