// Dialogs through the C interface over scripted engines: the engine factory builds a
// ScriptedEngine for the engine type of the "QnnGenAiTransformer" backend, with the settings
// the test chose laid over the translated engine object, and a dialog configuration text
// over the per-character tokenizer of DialogFixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TevraDialog.h"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "support/Capture.hpp"

namespace tevra::test {

class ScriptedEngine;

// Settings ("script", "delay-ms", "throw", ...) of the scripted engines built from now on.
void setScriptedBackend(nlohmann::json overlay);
// The engine built last, or null; it lives as long as the dialog that holds it.
ScriptedEngine* lastScriptedEngine();
// Scripted engines built by the backend since the process started.
int scriptedBackendBuilds();
// For each engine built: the number of preloaded buffers its environment offered (-1: none).
std::vector<int> preloadedBuffersSeen();
void registerScriptedBackend();

// The script tokens that spell `text` in the per-character vocabulary.
std::vector<int32_t> spell(const std::string& text);

// The factory's constructor of a test's dialog kind (a class built from the environment, the
// name and the configuration).
template <class Kind>
dunmar::detail::DialogConstructor constructorOf() {
  return [](const std::shared_ptr<dunmar::Env>& env, const std::string& name, const nlohmann::json& config) {
    return std::unique_ptr<dunmar::Dialog>(new Kind(env, name, config));
  };
}
// Registers `make` under the kind name `type` and makes dialogs of the configuration that kind
// (the validated document is edited: the kind need not pass validation).
void useTestKind(TevraDialogConfig_Handle_t config, const std::string& type, dunmar::detail::DialogConstructor make);

class DialogApiFixture {
 public:
  DialogApiFixture();

  // A dialog configuration document: context of `contextSize`, greedy sampler, one engine on
  // the QnnGenAiTransformer backend; `dialogExtras` are laid over the "dialog" object and
  // `backendExtras` over its "QnnGenAiTransformer" object.
  nlohmann::json config(const nlohmann::json& dialogExtras = nlohmann::json::object(),
                        const nlohmann::json& backendExtras = nlohmann::json::object(),
                        uint32_t contextSize = 64) const;
  // A registered configuration of `document`; fails the test when it is refused.
  TevraDialogConfig_Handle_t makeConfig(const nlohmann::json& document) const;
  const std::filesystem::path& dir() const { return m_dir.path(); }

 private:
  TempDir m_dir;
};

// What a text stream delivered: one (text, code) per callback call.
struct TextStream {
  std::vector<std::pair<std::string, int>> pieces;
  std::string text() const;
  static void callback(const char* response, TevraDialog_SentenceCode_t code, const void* userData);
};

// What a token stream delivered: the ids in order and one code per callback call.
struct IdStream {
  std::vector<uint32_t> ids;
  std::vector<int> codes;
  static void callback(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t code, const void* userData);
};

// A dialog made from a configuration document, with its configuration handle; both freed (and
// the frees checked) at the end. A refused document fails the test and leaves null handles.
// With a logger, the dialog logs to it.
struct OwnedDialog {
  explicit OwnedDialog(const nlohmann::json& document, TevraLog_Handle_t logger = nullptr);
  ~OwnedDialog();
  OwnedDialog(const OwnedDialog&) = delete;
  OwnedDialog& operator=(const OwnedDialog&) = delete;
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t handle = nullptr;
};

// A text query "q" (none for RESUME) whose answer streams into `stream`.
Tevra_Status_t queryText(TevraDialog_Handle_t dialog, TextStream& stream,
                         TevraDialog_SentenceCode_t code = TEVRA_DIALOG_SENTENCE_COMPLETE);

}  // namespace tevra::test
