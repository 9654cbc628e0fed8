// The node factory: the first configuration key names the kind.
#include <map>
#include <mutex>
#include <string>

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

struct TestKinds {
  std::mutex mutex;
  std::map<std::string, detail::NodeConstructor> kinds;
};

TestKinds& testKinds() {
  static auto* kinds = new TestKinds();
  return *kinds;
}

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

}  // namespace

namespace detail {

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
  std::shared_ptr<ResourceManager> resources =
      config->getDlc() ? config->getDlc()->getResourceManager() : std::make_shared<ResourceManager>();
  Context context{stat, logger, dunmar::Env::create(std::move(resources)), config->translateOptions()};

  std::string key;
  json value;
  if (!firstEntry(document, key, value)) return nullptr;
  const detail::NodeConstructor test = testKind(key);
  const bool known = key == "lut-encoder" || key == "text-encoder" || key == "text-generator" ||
                     key == "image-encoder" || key == "diffuser" || key == "lm-executor";
  if (!known && !test) throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Unknown config key: " + key);
  if (key != "diffuser" && !value.is_object()) {
    throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Invalid node config: " + key + " is not an object");
  }
  const json node = {{key, value}};
  if (test) return test(node, context);
  if (key == "text-generator") return std::make_shared<TextGenerator>(node, context);
  if (key == "lut-encoder" || key == "text-encoder") return std::make_shared<TextEncoder>(node, context);
  if (key == "image-encoder") return std::make_shared<ImageEncoder>(node, context);
  if (key == "lm-executor") return std::make_shared<LmExecutor>(node, context);
  return std::make_shared<Unet>(node, context);
}

}  // namespace tevra::pipeline
