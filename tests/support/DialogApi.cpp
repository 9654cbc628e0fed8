/*
 * Routes dialogs made through the C interface onto scripted engines and gives tests the means to
 * create, query and free them. A single mutex-guarded Backend is shared by the process: tests put
 * a settings overlay in it, and the constructor registered by registerScriptedBackend reads that
 * overlay and notes what it built. An overlay therefore has to be set before the dialog is
 * created. DialogApiFixture registers the backend and writes the tokenizer its documents name, and
 * OwnedDialog takes such a document through creation and release.
 */
#include "DialogApi.hpp"

#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "Dialog.hpp"
#include "DialogFixtures.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "ScriptedEngine.hpp"

namespace tevra::test {

namespace {

struct Backend {
  std::mutex mutex;
  nlohmann::json overlay = nlohmann::json::object();
  // Not owned: the engine belongs to the shared_ptr handed to the library, and nothing here clears
  // this pointer when that engine is destroyed.
  ScriptedEngine* last = nullptr;
  // Atomic, so that scriptedBackendBuilds can read it without taking the mutex.
  std::atomic<int> builds{0};
  std::vector<int> cachedBuffers;
};

Backend& backend() {
  static Backend b;
  return b;
}

}  // namespace

void setScriptedBackend(nlohmann::json overlay) {
  std::lock_guard<std::mutex> lock(backend().mutex);
  backend().overlay = std::move(overlay);
}

ScriptedEngine* lastScriptedEngine() {
  std::lock_guard<std::mutex> lock(backend().mutex);
  return backend().last;
}

int scriptedBackendBuilds() { return backend().builds.load(); }

std::vector<int> preloadedBuffersSeen() {
  std::lock_guard<std::mutex> lock(backend().mutex);
  return backend().cachedBuffers;
}

void registerScriptedBackend() {
  dunmar::detail::registerTestEngine(
      "qnn-cpu", [](dunmar::Context& ctx, const nlohmann::json& config) -> std::shared_ptr<dunmar::Engine> {
        nlohmann::json merged = config;
        {
          std::lock_guard<std::mutex> lock(backend().mutex);
          // update replaces whole top-level keys, so an overlay's nested object displaces the
          // translated one. An overlay that is not an object leaves the configuration as it is.
          if (backend().overlay.is_object()) merged.update(backend().overlay);
        }
        // The engine is constructed between the two locks, so the mutex is free while its
        // constructor runs.
        auto engine = std::make_shared<ScriptedEngine>(ctx, merged);
        std::lock_guard<std::mutex> lock(backend().mutex);
        backend().last = engine.get();
        backend().builds.fetch_add(1);
        const auto& cache = engine->getEnv()->getCache();
        // -1 marks an environment without a cache, as distinct from 0 for a cache that holds no
        // buffers.
        backend().cachedBuffers.push_back(cache ? static_cast<int>(cache->buffers.size()) : -1);
        return engine;
      });
}

void useTestKind(TevraDialogConfig_Handle_t config, const std::string& type, dunmar::detail::DialogConstructor make) {
  dunmar::detail::registerTestDialogKind(type, std::move(make));
  // Edits the document stored behind the handle, so call this after the configuration is created
  // and before a dialog is made from it.
  Dialog::Config::get(reinterpret_cast<uint64_t>(config))->getJson()["dialog"]["type"] = type;
}

// "Hi" gives {40, 73}: 'H' is 72 - 32 and 'i' is 105 - 32. Characters outside ' ' to '~' have no
// entry in the vocabulary; a newline would give -22.
std::vector<int32_t> spell(const std::string& text) {
  std::vector<int32_t> tokens;
  for (const char c : text) tokens.push_back(charToken(c));
  return tokens;
}

DialogApiFixture::DialogApiFixture() {
  registerScriptedBackend();
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // dialog reads it.
  std::ofstream(m_dir.path() / "tokenizer.json") << perCharTokenizerJson();
}

nlohmann::json DialogApiFixture::config(const nlohmann::json& dialogExtras, const nlohmann::json& backendExtras,
                                        uint32_t contextSize) const {
  nlohmann::json transformer = {{"version", 1}};
  if (backendExtras.is_object()) transformer.update(backendExtras);
  nlohmann::json dialog = {
      {"version", 1},
      {"type", "basic"},
      {"context", {{"version", 1}, {"size", contextSize}, {"n-vocab", 97}, {"bos-token", kBosToken},
                   {"eos-token", kEosToken}}},
      {"tokenizer", {{"version", 1}, {"path", (m_dir.path() / "tokenizer.json").string()}}},
      {"sampler", {{"version", 1}, {"temp", 0.0}}},
      {"engine",
       {{"version", 1},
        {"n-threads", 1},
        {"backend", {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", transformer}}},
        {"model", {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", "model.bin"}}}}}}}};
  // Only top-level keys are merged: extras of {"context": {"size": 8}} replace the whole context
  // and lose its vocabulary size and special tokens.
  if (dialogExtras.is_object()) dialog.update(dialogExtras);
  return {{"dialog", dialog}};
}

TevraDialogConfig_Handle_t DialogApiFixture::makeConfig(const nlohmann::json& document) const {
  TevraDialogConfig_Handle_t handle = nullptr;
  const std::string text = document.dump();
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(TevraDialogConfig_createFromJson(text.c_str(), &handle), TEVRA_STATUS_SUCCESS) << text;
  return handle;
}

std::string TextStream::text() const {
  std::string all;
  for (const auto& [piece, code] : pieces) all += piece;
  return all;
}

void TextStream::callback(const char* response, TevraDialog_SentenceCode_t code, const void* userData) {
  auto* stream = static_cast<TextStream*>(const_cast<void*>(userData));
  // A null response is kept as an empty piece, so there is still one entry for each call.
  stream->pieces.emplace_back(response != nullptr ? response : "", static_cast<int>(code));
}

void IdStream::callback(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t code, const void* userData) {
  auto* stream = static_cast<IdStream*>(const_cast<void*>(userData));
  // A call without tokens adds no ids but still adds its code, so the two vectors need not have
  // equal length.
  if (tokens != nullptr) stream->ids.insert(stream->ids.end(), tokens, tokens + count);
  stream->codes.push_back(static_cast<int>(code));
}

OwnedDialog::OwnedDialog(const nlohmann::json& document, TevraLog_Handle_t logger) {
  EXPECT_EQ(TevraDialogConfig_createFromJson(document.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  // The logger is bound before the dialog is created from the configuration.
  if (config != nullptr && logger != nullptr) {
    EXPECT_EQ(TevraDialogConfig_bindLogger(config, logger), TEVRA_STATUS_SUCCESS);
  }
  if (config != nullptr) {
    EXPECT_EQ(TevraDialog_create(config, &handle), TEVRA_STATUS_SUCCESS);
  }
}

OwnedDialog::~OwnedDialog() {
  // The dialog is freed before the configuration it was made from, and a handle left null by a
  // failed creation is skipped.
  if (handle != nullptr) {
    EXPECT_EQ(TevraDialog_free(handle), TEVRA_STATUS_SUCCESS);
  }
  if (config != nullptr) {
    EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  }
}

Tevra_Status_t queryText(TevraDialog_Handle_t dialog, TextStream& stream, TevraDialog_SentenceCode_t code) {
  return TevraDialog_query(dialog, code == TEVRA_DIALOG_SENTENCE_RESUME ? nullptr : "q", code, &TextStream::callback,
                           &stream);
}

}  // namespace tevra::test
