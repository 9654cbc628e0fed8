// The LoRA adapters that can be switched onto one engine's model: where each adapter's
// weights live, the model input that carries the adapter strength ("alpha"), the strengths to
// start from, and the adapter applied last. Always held by shared ownership: a dialog, its
// engine states and the model see the same object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {

class Env;

// One configured adapter.
struct LoraAdapter {
  // Reads one "lora" entry. Throws the JSON library's type errors and std::runtime_error for
  // a section that cannot be found or an empty version-1 weight path.
  // `baseDir` is the base of relative section paths ("binsection-basedir").
  LoraAdapter(const nlohmann::json& config, uint8_t version, const std::string& baseDir,
              std::shared_ptr<Env> env);

  std::string name;
  std::string groupName;                      // the group listing the adapter, or empty
  std::vector<std::string> binSections;       // version 2, resolved
  std::vector<std::string> quantBinSections;  // the group's, resolved
  std::string weightsPath;                    // version 1
  std::string alphaTensorName;
  std::vector<std::string> alphaNames;
  std::vector<float> alphaValues;             // one per alpha name
  std::string metadataDlc;
  std::shared_ptr<Env> env;
};

class LoraConfig {
 public:
  // Reads a "loraConfig" object. `label` names where it came from ("loraConfig",
  // "dialog-loraConfig"). Throws std::runtime_error or the JSON library's type errors; the
  // texts are the system's.
  LoraConfig(const nlohmann::json& config, const std::string& label, std::shared_ptr<Env> env);

  // 0 none given, 1 weights-directory adapters, 2 binary-section adapters.
  uint8_t getLoraVersion() const noexcept { return m_version; }
  std::string getAppliedAdapterName() const { return m_appliedAdapterName; }
  // Also marks that an adapter was applied (the empty name of a release included).
  void setAppliedAdapterName(const std::string& name) {
    m_appliedAdapterName = name;
    m_adapterApplied = true;
  }
  bool isAdapterApplied() const noexcept { return m_adapterApplied; }
  std::string getAlphaTensorName() const { return m_alphaTensorName; }
  bool hasAlphaTensor(const std::string& tensor) const { return m_alphaValues.count(tensor) != 0; }
  // 0 for a name not configured.
  float getAlphaValue(const std::string& tensor) const;
  // A name not configured is ignored.
  void setAlphaValue(const std::string& tensor, float value);
  std::shared_ptr<LoraAdapter> getAdapter(const std::string& name) const;
  std::shared_ptr<LoraAdapter> getAppliedAdapter() const;
  const std::unordered_map<std::string, std::shared_ptr<LoraAdapter>>& getAdapters() const noexcept {
    return m_adapters;
  }

 private:
  std::string m_appliedAdapterName;
  std::string m_alphaTensorName;
  uint8_t m_version = 0;
  bool m_adapterApplied = false;
  std::unordered_map<std::string, std::shared_ptr<LoraAdapter>> m_adapters;
  std::unordered_map<std::string, float> m_alphaValues;
  std::shared_ptr<Env> m_env;
};

}  // namespace dunmar
