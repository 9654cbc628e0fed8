/*
 * Parses the LoRA part of a JSON configuration into adapters that are looked up by name.
 * LoraConfig reads the version first, since each LoraAdapter chooses its weight source by it, then
 * builds the adapters, then lets groups write their name and sections into adapters already in the
 * map. Last it merges the adapters' alpha values into one table, which getAlphaValue and
 * setAlphaValue work on. Section paths are checked during parsing, so a missing file or DLC record
 * ends the construction with an exception.
 */
#include "dunmar/engines/LoraConfig.hpp"

#include <cmath>
#include <stdexcept>

#include <sys/stat.h>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/StringUtils.hpp"
#include "support/ResourceManager.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

using nlohmann::json;

// The environment's logger when it admits `level`; checked before a line is composed.
std::shared_ptr<tevra::log::Logger> loggerAt(const std::shared_ptr<Env>& env, int32_t level) {
  if (!env) return nullptr;
  auto logger = env->getLogger();
  if (!logger || !logger->admits(level)) return nullptr;
  return logger;
}

// The value of a key of an entry; null when the entry is null or lacks the key. Any other
// entry is the JSON library's type error.
const json& field(const json& entry, const char* key) {
  // Static, because the function returns a reference and a local null would be gone by then.
  // Callers rely on how the library treats null: a loop over it runs zero times and its size is 0,
  // while reading a string from it throws. Missing lists thus count as empty, and missing names
  // fail.
  static const json none;
  if (entry.is_object()) {
    const auto it = entry.find(key);
    return it == entry.end() ? none : *it;
  }
  if (entry.is_null()) return none;
  return entry[key];
}

enum class SectionOwner { Adapter, Group };

// One entry of "bin-sections" or "quant-bin-sections": empty, a DLC record that must exist
// with data, or a regular file (relative ones under the base directory).
std::string resolveSection(const json& entry, const std::string& baseDir,
                           const std::shared_ptr<Env>& env, SectionOwner owner) {
  const std::string text = trimmedString(entry);
  // An empty entry comes back as an empty string and is not skipped, so later sections keep their
  // positions in the caller's list.
  if (text.empty()) return {};
  const bool group = owner == SectionOwner::Group;
  if (tevra::ResourceManager::isDlcRecordPath(text)) {
    // Size 0 is the one sign of failure: no environment, no resource manager, a failed read and a
    // record without data all end in the exception below.
    uint64_t size = 0;
    if (env && env->getResourceManager()) {
      try {
        size = env->getResourceManager()->getBufferSize(text);
      } catch (const std::exception&) {
        size = 0;  // a record that cannot be read counts as missing
      }
    }
    if (size == 0) {
      if (auto logger = loggerAt(env, kError)) {
        if (group) {
          tevra::logf(logger, kError, "LoRA: Can't access Lora quantbinsection DLC record : {}",
                      text);
        } else {
          tevra::logf(logger, kError, "LoRA: Can't access Lora binsection DLC record : {}", text);
        }
      }
      throw std::runtime_error((group ? "LoRA: Can't find adapter DLC record : "
                                      : "LoRA: Can't access adapter DLC record : ") +
                               text);
    }
    return text;
  }
  // Joined as text (POSIX paths): a path with a root directory stands as written.
  std::string resolved;
  if (text.front() == '/' || baseDir.empty()) {
    resolved = text;
  } else {
    // With base "/a/b" or "/a/b/" the entry "x.bin" becomes "/a/b/x.bin".
    resolved.reserve(baseDir.size() + 1 + text.size());
    resolved = baseDir;
    if (resolved.back() != '/') resolved.push_back('/');
    resolved += text;
  }
  if (!pal::files::openRegular(resolved)) {
    if (auto logger = loggerAt(env, kError)) {
      if (group) {
        tevra::logf(logger, kError, "LoRA: Can't access Lora quantbinsection adapter : {}",
                    resolved);
      } else {
        tevra::logf(logger, kError, "LoRA: Can't access Lora binsection adapter : {}", resolved);
      }
    }
    throw std::runtime_error(
        (group ? "LoRA: Can't find adapter file : " : "LoRA: Can't access adapter file : ") +
        resolved);
  }
  return resolved;
}

// "lora-version" as an unsigned 8-bit number: booleans 0 or 1, floating values truncated,
// integers by their low eight bits.
uint8_t readVersion(const json& value) {
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The limit lies just under 2^63, about 9.22e18, so the cast to int64_t below stays defined.
    // 0xFF is above 2 and is therefore refused by the LoraConfig constructor.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0xFF;  // no valid version
    return static_cast<uint8_t>(static_cast<int64_t>(d));
  }
  if (value.is_number_unsigned()) return static_cast<uint8_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<uint8_t>(value.get<int64_t>());
  return value.get<uint8_t>();  // booleans; any other kind is the library's type error
}

}  // namespace

// "adapter-name" and "alpha-tensor-name" have to be strings; if one is absent, the library's type
// error leaves the constructor. The body uses the member env, as the parameter has been moved
// from.
LoraAdapter::LoraAdapter(const nlohmann::json& config, uint8_t version,
                         const std::string& baseDir, std::shared_ptr<Env> environment)
    : env(std::move(environment)) {
  name = field(config, "adapter-name").get<std::string>();
  alphaTensorName = field(config, "alpha-tensor-name").get<std::string>();
  if (auto logger = loggerAt(env, kVerbose)) {
    tevra::logf(logger, kVerbose, "LoraAdapter-new: {} config {}", name, compactJson(config));
  }

  const json& values = field(config, "alpha-tensor-value");
  for (const json& value : values) alphaValues.push_back(value.get<float>());
  const json& alphas = field(config, "alphas");
  // Values pair with names by index only when both lists are equally long; otherwise the values
  // are dropped and each name gets 1.0. For alphas ["a", "b"] and alpha-tensor-value [0.5] the
  // sizes 2 and 1 differ, so both a and b get 1.0.
  const bool sizesDiffer = values.size() != alphas.size();
  if (sizesDiffer) alphaValues.clear();
  for (const json& alpha : alphas) {
    alphaNames.push_back(alpha.get<std::string>());
    if (sizesDiffer) alphaValues.push_back(1.0f);
  }

  if (config.is_object() && config.contains("metadata-dlc")) {
    metadataDlc = config.at("metadata-dlc").get<std::string>();
  }

  // Version 2 takes a list of sections, version 1 a single path that is kept as trimmed text
  // without baseDir. Any other version reads neither key.
  if (version == 2) {
    for (const json& entry : field(config, "bin-sections")) {
      binSections.push_back(resolveSection(entry, baseDir, env, SectionOwner::Adapter));
    }
  } else if (version == 1) {
    weightsPath = trimmedString(field(config, "path"));
    if (weightsPath.empty()) {
      if (auto logger = loggerAt(env, kError)) {
        tevra::logf(logger, kError, "LoRA: Weight path is empty after trimming");
      }
      throw std::runtime_error("LoRA: Weight path cannot be empty");
    }
  }
}

LoraConfig::LoraConfig(const nlohmann::json& config, const std::string& /*label*/,
                       std::shared_ptr<Env> env)
    : m_env(std::move(env)) {
  const std::string baseDir = optionalConfig<std::string>(config, "binsection-basedir", "");

  if (config.is_object() && config.contains("lora-version")) {
    m_version = readVersion(config.at("lora-version"));
    if (m_version > 2) throw std::runtime_error("Lora Version Undefined.");
  }

  // Adapters in array order; a later adapter of the same name replaces the earlier one.
  std::vector<std::string> order;
  if (config.is_object() && config.contains("lora") && config.at("lora").is_array()) {
    for (const json& entry : config.at("lora")) {
      auto adapter = std::make_shared<LoraAdapter>(entry, m_version, baseDir, m_env);
      // The pointer is passed as an lvalue, so adapter still holds it when the name exists
      // already. A duplicate keeps the place of its first appearance: entries a, b, a give the
      // order a, b, with a holding the third entry's data.
      auto [it, inserted] = m_adapters.try_emplace(adapter->name, adapter);
      if (inserted) {
        order.push_back(adapter->name);
      } else {
        it->second = std::move(adapter);
      }
    }
  }

  const json* groups = nullptr;
  if (config.is_object()) {
    const auto it = config.find("group");
    if (it != config.end()) groups = &*it;
  }
  const bool groupEnabled = groups != nullptr && !groups->is_null() &&
                            !((groups->is_array() || groups->is_object()) && groups->empty());
  if (auto logger = loggerAt(m_env, kVerbose)) {
    tevra::logf(logger, kVerbose, "{}",
                groupEnabled ? "LoRA config is group enabled" : "LoRA config is group disabled");
  }

  if (groups != nullptr && groups->is_array() && !groups->empty()) {
    if (m_version == 1) throw std::runtime_error("LoRA: Grouped Lora cannot be used for LoraV1");
    for (const json& group : *groups) {
      const std::string groupName = mandatoryConfigString(group, "name");
      if (auto logger = loggerAt(m_env, kVerbose)) {
        tevra::logf(logger, kVerbose, "LoraGroupConfig-new: {} config {}", groupName,
                    compactJson(group));
      }
      // Resolved once per group and ahead of its members, so a missing section stops the
      // construction even for a group without members.
      std::vector<std::string> sections;
      for (const json& entry : field(group, "quant-bin-sections")) {
        sections.push_back(resolveSection(entry, baseDir, m_env, SectionOwner::Group));
      }
      for (const json& member : field(group, "members")) {
        const std::string memberName = member.get<std::string>();
        const auto it = m_adapters.find(memberName);
        if (it == m_adapters.end()) {
          if (auto logger = loggerAt(m_env, kError)) {
            tevra::logf(logger, kError, "Wrong {} member is specified for lora group {}",
                        memberName, groupName);
          }
          throw std::runtime_error("LoRA: Invalid member '" + memberName + "' in group '" +
                                   groupName);
        }
        // This changes the adapter held in the map. One that is named in two groups ends up with
        // the name and sections of the later group.
        it->second->groupName = groupName;
        it->second->quantBinSections = sections;
      }
    }
  }

  if (!order.empty()) {
    // The order list is walked, not the map, so the result follows the array: the first adapter
    // gives the tensor name, and where two adapters share an alpha name the later value stays.
    m_alphaTensorName = m_adapters.at(order.front())->alphaTensorName;
    for (const std::string& name : order) {
      const LoraAdapter& adapter = *m_adapters.at(name);
      for (size_t i = 0; i < adapter.alphaValues.size() && i < adapter.alphaNames.size(); ++i) {
        m_alphaValues[adapter.alphaNames[i]] = adapter.alphaValues[i];
      }
    }
  }
}

// An unknown tensor gives 0.0, which a caller cannot tell from a stored 0.
float LoraConfig::getAlphaValue(const std::string& tensor) const {
  const auto it = m_alphaValues.find(tensor);
  return it == m_alphaValues.end() ? 0.0f : it->second;
}

// Unknown names are ignored without an error, so the table keeps just the names gathered at
// construction.
void LoraConfig::setAlphaValue(const std::string& tensor, float value) {
  const auto it = m_alphaValues.find(tensor);
  if (it != m_alphaValues.end()) it->second = value;
}

std::shared_ptr<LoraAdapter> LoraConfig::getAdapter(const std::string& name) const {
  const auto it = m_adapters.find(name);
  return it == m_adapters.end() ? nullptr : it->second;
}

std::shared_ptr<LoraAdapter> LoraConfig::getAppliedAdapter() const {
  if (m_appliedAdapterName.empty()) return nullptr;
  return getAdapter(m_appliedAdapterName);
}

}  // namespace dunmar
