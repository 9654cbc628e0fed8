// The dialog factory: the kind table, the nested-generator branch and the parsing forms.
#include <filesystem>
#include <istream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "dunmar/dialogs/kv-share/KvShareDialog.hpp"
#include "dunmar/dialogs/lhd-dec/LhdDecDialog.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/dialogs/multistream/MultiStreamDialog.hpp"
#include "dunmar/dialogs/nested/NestedDialog.hpp"
#include "dunmar/dialogs/nested/Qwen3NestedExecutionPolicy.hpp"
#include "dunmar/dialogs/spec-dec/SpecDecDialog.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

using nlohmann::json;

namespace {

const std::vector<std::string>& kindNames() {
  static const std::vector<std::string> names{"basic",       "eaglet",     "kv-share",
                                              "lhd-dec",     "locateanything-mtp",
                                              "multistream", "spec-dec",   "ssd-q1"};
  return names;
}

std::unique_ptr<Dialog> makeBasic(const std::shared_ptr<Env>& env, const std::string& name,
                                  const json& config) {
  return std::make_unique<BasicDialog>(env, name, config);
}

std::unique_ptr<Dialog> makeSpecDec(const std::shared_ptr<Env>& env, const std::string& name,
                                    const json& config) {
  return std::make_unique<SpecDecDialog>(env, name, config);
}

std::unique_ptr<Dialog> makeEaglet(const std::shared_ptr<Env>& env, const std::string& name,
                                   const json& config) {
  return std::make_unique<EagletDialog>(env, name, config);
}

std::unique_ptr<Dialog> makeLhdDec(const std::shared_ptr<Env>& env, const std::string& name,
                                   const json& config) {
  return std::make_unique<LhdDecDialog>(env, name, config);
}

std::unique_ptr<Dialog> makeSelfSpecDec(const std::shared_ptr<Env>& env, const std::string& name,
                                        const json& config) {
  return std::make_unique<SelfSpecDecDialog>(env, name, config);
}

std::unique_ptr<Dialog> makeLocateAnything(const std::shared_ptr<Env>& env, const std::string& name,
                                           const json& config) {
  return std::make_unique<LocateAnythingMtpDialog>(env, name, config);
}

std::unique_ptr<Dialog> makeKvShare(const std::shared_ptr<Env>& env, const std::string& name,
                                    const json& config) {
  return std::make_unique<KvShareDialog>(env, name, config);
}

std::unique_ptr<Dialog> makeMultiStream(const std::shared_ptr<Env>& env, const std::string& name,
                                        const json& config) {
  return std::make_unique<MultiStreamDialog>(env, name, config);
}

std::unique_ptr<Dialog> makeNestedBasic(const std::shared_ptr<Env>& env, const std::string& name,
                                        const json& config, std::unique_ptr<Dialog> nested,
                                        std::shared_ptr<NestedDialogExecutionPolicy> policy) {
  return std::make_unique<NestedDialog<BasicDialog>>(env, name, config, std::move(nested), std::move(policy));
}

constexpr char kQwen3Omni[] = "qwen3-omni";

std::shared_ptr<NestedDialogExecutionPolicy> makeQwen3Omni(const std::shared_ptr<Env>& env, const json& parameters) {
  return std::make_shared<Qwen3NestedExecutionPolicy>(env, parameters);
}

// Kinds in the order they are matched; a row without a constructor is a kind this build
// does not make yet.
struct Table {
  std::mutex mutex;
  std::vector<std::pair<std::string, detail::DialogConstructor>> kinds;
  std::vector<std::pair<std::string, detail::NestedPolicyConstructor>> policies;
  detail::NestedDialogConstructor nested;

  Table() {
    for (const std::string& kind : kindNames()) kinds.emplace_back(kind, nullptr);
    kinds.front().second = makeBasic;
    for (auto& [kind, make] : kinds) {
      if (kind == "spec-dec") make = makeSpecDec;
      if (kind == "lhd-dec") make = makeLhdDec;
      if (kind == "ssd-q1") make = makeSelfSpecDec;
      if (kind == "locateanything-mtp") make = makeLocateAnything;
      if (kind == "eaglet") make = makeEaglet;
      if (kind == "multistream") make = makeMultiStream;
      if (kind == "kv-share") make = makeKvShare;
    }
    policies.emplace_back(kQwen3Omni, makeQwen3Omni);
  }
};

Table& table() {
  static Table instance;
  return instance;
}

detail::DialogConstructor findKind(const std::string& type) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const auto& [name, make] : t.kinds) {
    if (name == type) return make;
  }
  return nullptr;
}

detail::NestedPolicyConstructor findPolicy(const std::string& type) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const auto& [name, make] : t.policies) {
    if (name == type) return make;
  }
  return nullptr;
}

}  // namespace

namespace detail {

void registerTestDialogKind(const std::string& type, DialogConstructor make) {
  if (type == "basic") return;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& [name, existing] : t.kinds) {
    if (name == type) {
      existing = std::move(make);
      // Restoring a built-in row gives its constructor back.
      if (!existing && type == "eaglet") existing = makeEaglet;
      if (!existing && type == "multistream") existing = makeMultiStream;
      if (!existing && type == "kv-share") existing = makeKvShare;
      return;
    }
  }
  if (make) t.kinds.emplace_back(type, std::move(make));
}

void registerTestNestedPolicy(const std::string& type, NestedPolicyConstructor make) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto it = t.policies.begin(); it != t.policies.end(); ++it) {
    if (it->first == type) {
      t.policies.erase(it);
      break;
    }
  }
  if (make) {
    t.policies.emplace_back(type, std::move(make));
  } else if (type == kQwen3Omni) {
    // Removing a built-in type gives the build's own back.
    t.policies.emplace_back(type, makeQwen3Omni);
  }
}

void registerTestNestedDialog(NestedDialogConstructor make) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.nested = std::move(make);
}

}  // namespace detail

std::vector<std::string> Dialog::list() { return kindNames(); }

std::unique_ptr<Dialog> Dialog::create(const std::shared_ptr<Env>& env, const std::string& name,
                                       const json& config) {
  const std::string type = optionalConfig<std::string>(config, "type", "basic");

  if (config.is_object() && config.contains("nested-generator")) {
    const json& generator = config.at("nested-generator");
    const std::string nestedType = optionalConfig<std::string>(generator, "type", "basic");
    if (type != "basic" || nestedType != "basic") {
      throw std::runtime_error("Dialog: " + type + " dialog with nested " + nestedType +
                               " dialog is not supported");
    }
    if (!config.contains(json::json_pointer("/nested-policy/type"))) {
      throw std::runtime_error("The type of the nested-policy is not provided.");
    }
    const json& policyConfig = config.at("nested-policy");
    const std::string policyType = mandatoryConfigString(policyConfig, "type");
    const json parameters = optionalConfig<json>(policyConfig, "parameters", json());
    const detail::NestedPolicyConstructor makePolicy = findPolicy(policyType);
    if (!makePolicy) throw std::runtime_error("nested-policy: " + policyType + " is not found.");
    std::shared_ptr<NestedDialogExecutionPolicy> policy = makePolicy(env, parameters);
    detail::NestedDialogConstructor makeNested;
    {
      Table& t = table();
      std::lock_guard<std::mutex> lock(t.mutex);
      makeNested = t.nested;
    }
    if (!makeNested) makeNested = makeNestedBasic;
    // The generator is complete before the outer dialog starts; it dies with a failed outer
    // construction.
    std::unique_ptr<Dialog> nested = create(env, name, generator);
    std::unique_ptr<Dialog> dialog = makeNested(env, name, config, std::move(nested), policy);
    if (!dialog) throw std::runtime_error(type + ": dialog not found");
    return dialog;
  }

  const detail::DialogConstructor make = findKind(type);
  if (!make) throw std::runtime_error(type + ": dialog not found");
  std::unique_ptr<Dialog> dialog = make(env, name, config);
  if (!dialog) throw std::runtime_error(type + ": dialog not found");
  return dialog;
}

std::unique_ptr<Dialog> Dialog::create(const std::shared_ptr<Env>& env, const std::string& name,
                                       std::istream& config) {
  return create(env, name, json::parse(config));
}

std::unique_ptr<Dialog> Dialog::create(const std::shared_ptr<Env>& env, const std::string& name,
                                       const std::filesystem::path& config) {
  const pal::files::Descriptor file = pal::files::openRegular(config.string());
  std::string text;
  if (!file || !pal::files::readUpTo(file.get(), text, text.max_size())) {
    throw std::runtime_error(config.string() + ": file does not exist");
  }
  return create(env, name, json::parse(text));
}

}  // namespace dunmar
