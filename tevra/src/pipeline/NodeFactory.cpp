// The node factory: the first configuration key names the kind.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Dlc.hpp"
#include "dunmar/common/Env.hpp"
#include "pipeline/ImageEncoder.hpp"
#include "pipeline/LmExecutor.hpp"
#include "pipeline/Node.hpp"
#include "pipeline/TextEncoder.hpp"
#include "pipeline/TextGenerator.hpp"
#include "pipeline/Unet.hpp"
#include "pipeline/detail/NodeFactory.hpp"
#include "support/Exception.hpp"
#include "support/ResourceManager.hpp"

namespace tevra::pipeline {

namespace {

using nlohmann::json;

// Node constructors registered at run time, by configuration key. The mutex guards the map, so
// reach it with the lock held.
struct TestKinds {
  std::mutex mutex;
  std::map<std::string, detail::NodeConstructor> kinds;
};

TestKinds& testKinds() {
  // Allocated once and never deleted, so the registry stays usable while other static objects are
  // destroyed at exit.
  static auto* kinds = new TestKinds();
  return *kinds;
}

// Returns a copy, empty for an unregistered key. The lock is therefore released before the
// constructor runs, and that constructor may itself register kinds without deadlock.
detail::NodeConstructor testKind(const std::string& key) {
  TestKinds& registry = testKinds();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.kinds.find(key);
  return it == registry.kinds.end() ? detail::NodeConstructor() : it->second;
}

// The first entry in iteration order: an object's smallest key, an array's "0", a scalar's
// empty key; none for null and empty containers.
bool firstEntry(const json& document, std::string& key, json& value) {
  if (document.is_null()) return false;
  if (document.is_object() || document.is_array()) {
    // Object keys iterate in sorted order: a text with "text-encoder" before "diffuser" still
    // gives "diffuser".
    const auto items = document.items();
    const auto it = items.begin();
    if (it == items.end()) return false;
    key = it.key();
    value = it.value();
    return true;
  }
  key.clear();
  value = document;
  return true;
}

template <class Kind>
std::shared_ptr<Node> makeNode(const json& config, const Node::Context& context) {
  return std::make_shared<Kind>(config, context);
}

struct NodeKind {
  std::string_view key;
  // The diffuser takes its settings in any form; every other kind takes an object.
  bool anyValue;
  std::shared_ptr<Node> (*make)(const json& config, const Node::Context& context);
};

// The kinds this build makes, by their configuration key.
constexpr NodeKind kNodeKinds[] = {
    {"lut-encoder", false, makeNode<TextEncoder>},
    {"text-encoder", false, makeNode<TextEncoder>},
    {"text-generator", false, makeNode<TextGenerator>},
    {"image-encoder", false, makeNode<ImageEncoder>},
    {"diffuser", true, makeNode<Unet>},
    {"lm-executor", false, makeNode<LmExecutor>},
};

const NodeKind* builtInKind(const std::string& key) {
  for (const NodeKind& kind : kNodeKinds) {
    if (kind.key == key) return &kind;
  }
  return nullptr;
}

}  // namespace

namespace detail {

// An empty constructor removes the key, which brings a built-in kind of the same name back into
// use.
void registerTestNodeKind(const std::string& key, NodeConstructor make) {
  TestKinds& registry = testKinds();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (make) {
    registry.kinds[key] = std::move(make);
  } else {
    registry.kinds.erase(key);
  }
}

}  // namespace detail

std::shared_ptr<Node> Node::create(const std::shared_ptr<Config>& config, const std::shared_ptr<ProfileStat>& stat,
                                   const std::shared_ptr<log::Logger>& logger) {
  const json document = config->getJson();
  // A container-based configuration takes the container's resource manager; a plain text gets a
  // new one for each call.
  std::shared_ptr<ResourceManager> resources =
      config->getDlc() ? config->getDlc()->getResourceManager() : std::make_shared<ResourceManager>();
  Context context{stat, logger, dunmar::Env::create(std::move(resources)), config->translateOptions()};

  std::string key;
  json value;
  if (!firstEntry(document, key, value)) return nullptr;
  const detail::NodeConstructor test = testKind(key);
  const NodeKind* kind = builtInKind(key);
  if (!kind && !test) throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Unknown config key: " + key);
  // The exemption goes by key, so "diffuser" keeps it even when a registered constructor replaces
  // the built-in one. A key known only to the registry needs an object.
  if (!(kind && kind->anyValue) && !value.is_object()) {
    throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Invalid node config: " + key + " is not an object");
  }
  // The chosen entry is wrapped again as a one-entry object, because kinds such as TextEncoder
  // read their settings from config.begin(). Other top-level entries are ignored.
  const json node = {{key, value}};
  if (test) return test(node, context);
  // Here kind cannot be null: with no registered constructor either, the key was refused above.
  return kind->make(node, context);
}

}  // namespace tevra::pipeline
