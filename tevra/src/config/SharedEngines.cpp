// Moves the shared engines of a dialog configuration out into standalone-engine documents,
// leaving their LoRA blocks with the dialog under the engine's inner role.
#include <string>
#include <string_view>

#include "Engine.hpp"
#include "config/Translate.hpp"
#include "config/TranslateDetail.hpp"

namespace tevra::config {

using detail::json;
using detail::member;

namespace {

enum class SharedKind { None, Htp, Transformer, Gpu };

// "shared-engine" of the backend's object `type`: a boolean in a validated configuration;
// another type raises the library's type error.
bool isShared(const json& engine, std::string_view type) {
  const json* backend = member(engine, "backend");
  const json* object = backend != nullptr ? member(*backend, type) : nullptr;
  const json* shared = object != nullptr ? member(*object, "shared-engine") : nullptr;
  return shared != nullptr && shared->get<bool>();
}

// The standalone-engine document of a moved engine. The LoRA block of its model's "binary"
// (QnnHtp) or "library" (QnnGenAiTransformer) object goes to the root's "loraConfig" instead.
json makeStandalone(const json& dialog, const json& engine, SharedKind kind, json& gathered) {
  json standalone = json::object();
  standalone["version"] = 1;
  if (kind != SharedKind::Gpu) {
    if (const json* embedding = member(dialog, "embedding")) standalone["embedding"] = *embedding;
  }
  if (const json* context = member(dialog, "context")) standalone["context"] = *context;
  json& copy = standalone["engine"];
  copy = engine;

  const char* loraOwner = kind == SharedKind::Htp ? "binary" : kind == SharedKind::Transformer ? "library" : nullptr;
  if (loraOwner != nullptr && copy.is_object()) {
    auto model = copy.find("model");
    if (model != copy.end() && model->is_object()) {
      auto owner = model->find(loraOwner);
      if (owner != model->end() && owner->is_object()) {
        auto lora = owner->find("lora");
        if (lora != owner->end()) {
          json entry = *lora;
          const json* role = member(engine, "role");
          entry["role"] = mapEngineRole(role != nullptr ? role->get<std::string>() : std::string("primary"));
          gathered.push_back(std::move(entry));
          owner->erase(lora);
        }
      }
    }
  }
  json document = json::object();
  document["standalone-engine"] = std::move(standalone);
  return document;
}

}  // namespace

void normalizeSharedEngines(json& root, json& out) {
  json& sharedEngines = out["shared-engines"];
  sharedEngines = json::array();
  json gathered = json::array();

  auto dialog = root.find("dialog");
  if (dialog != root.end() && dialog->is_object()) {
    auto engines = dialog->find("engine");
    if (engines != dialog->end() && engines->is_array()) {
      // A QnnGpu engine inside an array is never moved.
      auto& list = engines->get_ref<json::array_t&>();
      for (size_t i = 0; i < list.size();) {
        SharedKind kind = SharedKind::None;
        if (isShared(list[i], "QnnHtp")) {
          kind = SharedKind::Htp;
        } else if (isShared(list[i], "QnnGenAiTransformer")) {
          kind = SharedKind::Transformer;
        }
        if (kind == SharedKind::None) {
          ++i;
          continue;
        }
        sharedEngines.push_back(makeStandalone(*dialog, list[i], kind, gathered));
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else if (engines != dialog->end()) {
      SharedKind kind = SharedKind::None;
      if (isShared(*engines, "QnnGenAiTransformer")) {
        kind = SharedKind::Transformer;
      } else if (isShared(*engines, "QnnHtp")) {
        kind = SharedKind::Htp;
      } else if (isShared(*engines, "QnnGpu")) {
        kind = SharedKind::Gpu;
      }
      if (kind != SharedKind::None) {
        sharedEngines.push_back(makeStandalone(*dialog, *engines, kind, gathered));
        dialog->erase(engines);
      }
    }
  }
  if (!gathered.empty()) root["loraConfig"] = std::move(gathered);
}

}  // namespace tevra::config
