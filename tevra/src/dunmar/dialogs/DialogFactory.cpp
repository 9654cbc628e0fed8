// The dialog factory: the kind and policy tables, the nested-generator branch and the parsing forms.
#include <cstddef>
#include <filesystem>
#include <istream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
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

using KindMaker = std::unique_ptr<Dialog> (*)(const std::shared_ptr<Env>& env, const std::string& name,
                                              const json& config);
using PolicyMaker = std::shared_ptr<NestedDialogExecutionPolicy> (*)(const std::shared_ptr<Env>& env,
                                                                     const json& parameters);

// Gives every kind the same plain function signature, so that a constexpr table can hold its
// constructor.
template <class Kind>
std::unique_ptr<Dialog> makeKind(const std::shared_ptr<Env>& env, const std::string& name, const json& config) {
  return std::make_unique<Kind>(env, name, config);
}

std::shared_ptr<NestedDialogExecutionPolicy> makeQwen3Omni(const std::shared_ptr<Env>& env, const json& parameters) {
  return std::make_shared<Qwen3NestedExecutionPolicy>(env, parameters);
}

// The default way to join an outer basic dialog with its generator, used when no test constructor
// is set. Ownership of the nested dialog passes through to the outer one.
std::unique_ptr<Dialog> makeNestedBasic(const std::shared_ptr<Env>& env, const std::string& name,
                                        const json& config, std::unique_ptr<Dialog> nested,
                                        std::shared_ptr<NestedDialogExecutionPolicy> policy) {
  return std::make_unique<NestedDialog<BasicDialog>>(env, name, config, std::move(nested), std::move(policy));
}

// The name is a view, so a row must be given text that outlives the table, as the string literals
// below do.
struct KindRow {
  std::string_view name;
  KindMaker make;
};

struct PolicyRow {
  std::string_view name;
  PolicyMaker make;
};

// The kinds this build makes, in the order Dialog::list() gives them.
constexpr KindRow kKinds[] = {
    {"basic", makeKind<BasicDialog>},
    {"eaglet", makeKind<EagletDialog>},
    {"kv-share", makeKind<KvShareDialog>},
    {"lhd-dec", makeKind<LhdDecDialog>},
    {"locateanything-mtp", makeKind<LocateAnythingMtpDialog>},
    {"multistream", makeKind<MultiStreamDialog>},
    {"spec-dec", makeKind<SpecDecDialog>},
    {"ssd-q1", makeKind<SelfSpecDecDialog>},
};

// The nested-policy types this build makes.
constexpr PolicyRow kPolicies[] = {
    {"qwen3-omni", makeQwen3Omni},
};

// Constructors given by tests: consulted before the tables, so ending an override (an empty
// function) gives every row its own constructor back.
struct TestOverrides {
  // Guards the three members below. Constructors are copied out under the lock and called after it
  // is released, because creating a nested generator enters the factory again and would otherwise
  // lock this mutex twice.
  std::mutex mutex;
  std::unordered_map<std::string, detail::DialogConstructor> kinds;
  std::unordered_map<std::string, detail::NestedPolicyConstructor> policies;
  detail::NestedDialogConstructor nested;
};

TestOverrides& testOverrides() {
  // Built on first use, so a registration that runs during static initialisation in another source
  // file still finds it ready.
  static TestOverrides overrides;
  return overrides;
}

template <class Constructor>
void setOverride(std::unordered_map<std::string, Constructor>& overrides, const std::string& type, Constructor make) {
  // The caller passes a reference to the map without holding the lock; only the map's contents are
  // touched under it.
  std::lock_guard<std::mutex> lock(testOverrides().mutex);
  if (make) {
    overrides[type] = std::move(make);
  } else {
    overrides.erase(type);
  }
}

// The test's constructor for `type`, else the table's, else none.
template <class Constructor, class Row, std::size_t N>
Constructor find(const std::unordered_map<std::string, Constructor>& overrides, const Row (&rows)[N],
                 const std::string& type) {
  {
    std::lock_guard<std::mutex> lock(testOverrides().mutex);
    const auto it = overrides.find(type);
    // The constructor is copied into the return value before the lock is released, so a later
    // change to the map cannot affect the caller's copy.
    if (it != overrides.end()) return it->second;
  }
  for (const Row& row : rows) {
    if (row.name == type) return row.make;
  }
  // Converts to an empty constructor, which the callers test for before calling.
  return nullptr;
}

}  // namespace

namespace detail {

void registerTestDialogKind(const std::string& type, DialogConstructor make) {
  setOverride(testOverrides().kinds, type, std::move(make));
}

void registerTestNestedPolicy(const std::string& type, NestedPolicyConstructor make) {
  setOverride(testOverrides().policies, type, std::move(make));
}

// There is a single nested constructor, not one per type, so a new registration replaces the last
// and an empty function brings makeNestedBasic back.
void registerTestNestedDialog(NestedDialogConstructor make) {
  TestOverrides& overrides = testOverrides();
  std::lock_guard<std::mutex> lock(overrides.mutex);
  overrides.nested = std::move(make);
}

}  // namespace detail

// Names come from the table only: a kind registered by a test can be created but is not listed.
std::vector<std::string> Dialog::list() {
  std::vector<std::string> names;
  names.reserve(std::size(kKinds));
  for (const KindRow& row : kKinds) names.emplace_back(row.name);
  return names;
}

// Chooses between two paths. A config with a "nested-generator" gets its policy first, then the
// generator through a recursive call, then the outer dialog that takes both. Any other config goes
// straight to the constructor found for its type. Failures are thrown, so a returned dialog is not
// null.
std::unique_ptr<Dialog> Dialog::create(const std::shared_ptr<Env>& env, const std::string& name,
                                       const json& config) {
  const std::string type = optionalConfig<std::string>(config, "type", "basic");

  if (config.is_object() && config.contains("nested-generator")) {
    const json& generator = config.at("nested-generator");
    const std::string nestedType = optionalConfig<std::string>(generator, "type", "basic");
    // Both types must be "basic", which is also what an absent type means. An outer "spec-dec"
    // with a nested "basic" throws here, before anything is built.
    if (type != "basic" || nestedType != "basic") {
      throw std::runtime_error("Dialog: " + type + " dialog with nested " + nestedType +
                               " dialog is not supported");
    }
    // The pointer tests both levels at once, so a missing nested-policy and one without a type
    // give the same error, and the lookup of nested-policy below cannot fail.
    if (!config.contains(json::json_pointer("/nested-policy/type"))) {
      throw std::runtime_error("The type of the nested-policy is not provided.");
    }
    const json& policyConfig = config.at("nested-policy");
    const std::string policyType = mandatoryConfigString(policyConfig, "type");
    // Absent parameters reach the policy's constructor as a JSON null, not as an empty object.
    const json parameters = optionalConfig<json>(policyConfig, "parameters", json());
    // The policy is looked up and made before the generator, so an unknown policy type fails
    // before any dialog has been constructed.
    const detail::NestedPolicyConstructor makePolicy = find(testOverrides().policies, kPolicies, policyType);
    if (!makePolicy) throw std::runtime_error("nested-policy: " + policyType + " is not found.");
    std::shared_ptr<NestedDialogExecutionPolicy> policy = makePolicy(env, parameters);
    detail::NestedDialogConstructor makeNested;
    {
      TestOverrides& overrides = testOverrides();
      std::lock_guard<std::mutex> lock(overrides.mutex);
      // Only the copy is made under the lock; the recursive create below takes the same mutex.
      makeNested = overrides.nested;
    }
    if (!makeNested) makeNested = makeNestedBasic;
    // The generator is complete before the outer dialog starts; it dies with a failed outer
    // construction.
    std::unique_ptr<Dialog> nested = create(env, name, generator);
    // The outer dialog receives the whole config, nested parts included, and the same name as its
    // generator. The generator is moved in, while the policy is shared.
    std::unique_ptr<Dialog> dialog = makeNested(env, name, config, std::move(nested), policy);
    if (!dialog) throw std::runtime_error(type + ": dialog not found");
    return dialog;
  }

  const detail::DialogConstructor make = find(testOverrides().kinds, kKinds, type);
  if (!make) throw std::runtime_error(type + ": dialog not found");
  std::unique_ptr<Dialog> dialog = make(env, name, config);
  // A constructor that returns null is reported with the same text as an unknown type.
  if (!dialog) throw std::runtime_error(type + ": dialog not found");
  return dialog;
}

std::unique_ptr<Dialog> Dialog::create(const std::shared_ptr<Env>& env, const std::string& name,
                                       std::istream& config) {
  // Parsing finishes before creation starts, so malformed JSON throws the library's parse error
  // and no dialog is begun.
  return create(env, name, json::parse(config));
}

std::unique_ptr<Dialog> Dialog::create(const std::shared_ptr<Env>& env, const std::string& name,
                                       const std::filesystem::path& config) {
  const pal::files::Descriptor file = pal::files::openRegular(config.string());
  std::string text;
  // A file that cannot be opened and one that cannot be read end in the same error. The limit
  // passed is the largest size a string can have, so the factory sets no smaller cap of its own.
  if (!file || !pal::files::readUpTo(file.get(), text, text.max_size())) {
    throw std::runtime_error(config.string() + ": file does not exist");
  }
  return create(env, name, json::parse(text));
}

}  // namespace dunmar
