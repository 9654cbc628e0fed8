// Node configurations: from a JSON text, or from a DLC container's use case.
#include <nlohmann/json.hpp>

#include "Dlc.hpp"
#include "UseCase.hpp"
#include "Utils.hpp"
#include "pipeline/Node.hpp"
#include "support/Exception.hpp"
#include "support/JsonDepth.hpp"
#include "support/Registry.hpp"

namespace tevra::pipeline {

namespace {

using nlohmann::json;

// The caller's text supplied the value at `pointer` when the merged document holds what the
// text holds there.
bool suppliedBy(const json& overlay, const json& merged, const json::json_pointer& at) {
  return overlay.contains(at) && merged.contains(at) && overlay.at(at) == merged.at(at);
}

}  // namespace

Node::Config::Config(const char* text) : m_json(std::make_unique<json>()) {
  checkJsonNesting(text);
  *m_json = json::parse(text);
}

Node::Config::Config(std::shared_ptr<Dlc> dlc, const char* useCase, const char* userJson)
    : m_json(std::make_unique<json>()), m_dlc(std::move(dlc)) {
  if (!m_dlc) throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "DLC cannot be null");
  const std::string configName = useCaseConfigName(*m_dlc, useCase);
  json document;
  util::getJsonFromDlcRecord(m_dlc, "genai.artifact." + configName, document);
  m_options.fromContainer = true;
  if (userJson != nullptr) {
    json overlay;
    util::getJsonFromStr(userJson, overlay);
    util::overwriteJson(document, userJson);
    // Paths the caller's own text gave are the caller's; the record's stay confined.
    for (const auto& item : document.items()) {
      const std::string& key = item.key();
      const json::json_pointer root = json::json_pointer() / key;
      m_options.debugPathFromCaller |= suppliedBy(overlay, document, root / "debug" / "path");
      m_options.nestedPathFromCaller |=
          suppliedBy(overlay, document, root / "nested-policy" / "nested-generator-config-path");
    }
  }
  *m_json = std::move(document);
}

Node::Config::~Config() = default;

void Node::Config::bindProfiler(const std::shared_ptr<Profiler>& profiler) {
  binding::bindAnyProfiler(m_profilers, profiler);
}

uint64_t Node::Config::add(std::shared_ptr<Config> config) {
  return HandleRegistry<Config>::instance().add(std::move(config));
}
std::shared_ptr<Node::Config> Node::Config::get(uint64_t handle) {
  return HandleRegistry<Config>::instance().get(handle);
}
void Node::Config::remove(uint64_t handle) { HandleRegistry<Config>::instance().remove(handle); }

}  // namespace tevra::pipeline
