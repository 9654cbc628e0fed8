// Context options as small objects collected in a ConfigList, which hands QNN the
// null-terminated pointer array it takes when contexts are created.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QnnContext.h"
#include "QnnHtp.h"

namespace dunmar {

template <typename T>
class IConfig {
 public:
  virtual ~IConfig() = default;
  // The option this object stands for; valid while the object lives.
  virtual const T* get() const = 0;
  virtual void toJson(nlohmann::json& j) const = 0;
};

template <typename T>
class GenericConfig : public IConfig<T> {
 public:
  GenericConfig() = default;
  explicit GenericConfig(const T& config) : m_config(config) {}
  const T* get() const override { return &m_config; }

 protected:
  T m_config{};
};

// An option of any kind held by value; pointers in the value keep pointing where the
// caller's did.
class QnnContextConfig : public GenericConfig<QnnContext_Config_t> {
 public:
  explicit QnnContextConfig(const QnnContext_Config_t& config) : GenericConfig(config) {}
  void toJson(nlohmann::json& j) const override;

 protected:
  QnnContextConfig() = default;
};

// An HTP custom option; its held option points at the object's own HTP record, so the
// object is never copied or moved (it lives behind a shared pointer).
class ContextCustomHtpConfig : public QnnContextConfig {
 public:
  explicit ContextCustomHtpConfig(const QnnHtpContext_CustomConfig_t& custom);
  ContextCustomHtpConfig(const ContextCustomHtpConfig&) = delete;
  ContextCustomHtpConfig& operator=(const ContextCustomHtpConfig&) = delete;
  void toJson(nlohmann::json& j) const override;

 private:
  QnnHtpContext_CustomConfig_t m_custom;
};

// The graphs to enable, as a null-terminated list of names the object owns.
class ContextEnableGraphsConfig : public QnnContextConfig {
 public:
  explicit ContextEnableGraphsConfig(std::vector<std::string> graphNames);
  ContextEnableGraphsConfig(const ContextEnableGraphsConfig&) = delete;
  ContextEnableGraphsConfig& operator=(const ContextEnableGraphsConfig&) = delete;

 private:
  std::vector<std::string> m_names;
  std::vector<const char*> m_pointers;
};

// An option owned by someone else (a backend extension), viewed in place.
template <typename T>
class ConfigView : public IConfig<T> {
 public:
  explicit ConfigView(const T* config) : m_config(config) {}
  const T* get() const override { return m_config; }
  void toJson(nlohmann::json& j) const override;

 private:
  const T* m_config;
};

extern template class ConfigView<QnnContext_Config_t>;

// Objects in the order added, and the pointer array built from them on first request; the
// list is closed from then on. A copy shares the objects and starts open.
class ConfigList {
 public:
  using Config = IConfig<QnnContext_Config_t>;

  ConfigList() = default;
  ConfigList(const ConfigList& other) : m_configs(other.m_configs) {}
  ConfigList& operator=(const ConfigList& other) {
    if (this != &other) {
      m_configs = other.m_configs;
      m_array.clear();
    }
    return *this;
  }

  // std::runtime_error once the array has been built.
  void add(std::shared_ptr<Config> config);
  // One view per pointer, in order.
  static ConfigList fromArray(QnnContext_Config_t** configs, uint32_t count);
  // The null-terminated array; built once, then unchanged while the list lives.
  const QnnContext_Config_t** asArray();

  size_t size() const noexcept { return m_configs.size(); }
  const std::vector<std::shared_ptr<Config>>& configs() const noexcept { return m_configs; }

 private:
  std::vector<std::shared_ptr<Config>> m_configs;
  std::vector<const QnnContext_Config_t*> m_array;
};

// "Option: " and the option's name, then a newline.
std::ostream& operator<<(std::ostream& out, const QnnContext_Config_t& config);

}  // namespace dunmar
