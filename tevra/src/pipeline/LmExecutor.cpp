#include "pipeline/LmExecutor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "config/ConfinedPath.hpp"
#include "support/Exception.hpp"
#include "support/JsonDepth.hpp"
#include "support/pal/RegularFile.hpp"
#include "support/pal/SaveDirectory.hpp"

namespace tevra::pipeline {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& message) { throw Exception(TEVRA_STATUS_ERROR_GENERAL, message); }

constexpr const char* kNotInitialized = "Executor not initialized";

// Replaces `target` with `text` whole or not at all: written to a temporary file beside it,
// flushed and renamed over it. False when any step fails (the temporary file is removed).
bool replaceFile(const fs::path& target, const std::string& text) {
  fs::path temporary = target;
  temporary += ".tmp";
  bool written = false;
  {
    const pal::files::Descriptor out = pal::files::createRegular(temporary.string());
    written = out && pal::files::writeAll(out.get(), text.data(), text.size());
  }
  std::error_code error;
  if (written) {
    fs::rename(temporary, target, error);
    if (!error) return true;
  }
  fs::remove(temporary, error);
  return false;
}

// The saved position: 0 without a file, for a document that is not an object, or without
// "nPast"; a malformed file throws the parse error (one nested past the bound of outside JSON
// texts the nesting error), a non-numeric value the type error, a file that is no regular
// file (or larger than such a file can be) the refusal.
uint64_t readSavedPosition(const fs::path& file) {
  constexpr size_t kMaxBytes = 1 << 20;
  std::string text;
  if (!pal::files::readRegular(file.string(), text, kMaxBytes)) {
    if (errno == ENOENT) return 0;
    refuse("Cannot read " + file.string());
  }
  tevra::checkJsonNesting(text);
  const json document = json::parse(text);
  if (!document.is_object()) return 0;
  const auto it = document.find("nPast");
  if (it == document.end()) return 0;
  return it->get<uint32_t>();
}

}  // namespace

LmExecutor::LmExecutor(const json& config, const Context& context) : Node(config) {
  const json& value = config.begin().value();
  Engine::EngineConfig::validate(value);
  const json standalone = {{"standalone-engine", value}};
  // A container's record names files inside it, as for its shared standalone engines.
  if (context.options.fromContainer) config::checkConfinedStandalone(standalone);
  m_engine = std::make_shared<Engine>(standalone, context.stat, context.logger, context.env);
  const auto strategy = value.find("execution-strategy");
  if (strategy != value.end()) {
    m_executionStrategy = parseExecutionStrategy(strategy->get<std::string>());
  }
}

LmExecutor::~LmExecutor() { m_engine.reset(); }

int32_t LmExecutor::setInputBufferData(int32_t name, const void* data, uint64_t size, const json& options,
                                       const std::shared_ptr<ProfileStat>&) {
  if (name != TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT && name != TEVRA_NODE_LM_EXECUTOR_EMBEDDING_INPUT) {
    refuse(
        "setInputBufferData can only be set for TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT and "
        "TEVRA_NODE_LM_EXECUTOR_EMBEDDING_INPUT");
  }
  if (!m_engine) refuse(kNotInitialized);
  const int32_t layer = getLayerType(name);
  try {
    const uint64_t length = m_engine->setInputBufferData(layer, data, static_cast<size_t>(size), options);
    if (m_pendingLength != 0 && length != m_pendingLength) {
      refuse("All inputs must have the same length. Expected " + std::to_string(m_pendingLength) + " but got " +
             std::to_string(length));
    }
    m_pendingLength = length;
  } catch (...) {
    m_pendingLength = 0;
    throw;
  }
  return 0;
}

int32_t LmExecutor::execute(const void*, const std::shared_ptr<ProfileStat>&, const json& options) {
  if (!m_engine) refuse(kNotInitialized);
  if (m_executionStrategy != ExecutionStrategy::EXPLICIT && !hasPrimaryConnection()) {
    refuse("standalone node execution is not configured and node is not connected to a pipeline");
  }
  const uint64_t n = m_pendingLength;
  m_pendingLength = 0;
  if (m_engine->execute(options) == 0) refuse("execution failed for current Input");
  const uint64_t before = m_nPast;
  m_nPast = before + n;
  bool committed = false;
  try {
    committed = m_engine->updateKV(static_cast<uint32_t>(m_nPast));
  } catch (...) {
    m_nPast = before;
    throw;
  }
  if (!committed) {
    m_nPast = before;
    refuse("KV update failed for the current Input");
  }
  return 0;
}

int32_t LmExecutor::getOutputBufferData(int32_t name, const json&, TevraNode_DataOutputCallback_t callback,
                                        const void* userData, const std::shared_ptr<ProfileStat>&) {
  if (name != TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT) {
    refuse("getOutputBufferData can only be used for TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT");
  }
  if (!m_engine) refuse(kNotInitialized);
  const auto layer = static_cast<uint32_t>(getLayerType(name));
  const Engine::OutputCallback forward = [callback, userData](void* data, size_t bytes, json& description) {
    const std::string text = description.dump();
    callback(data, bytes, text.c_str(), userData);
    return true;
  };
  // The engine's output query takes no options of its own.
  if (!m_engine->getOutputBufferData(layer, 0, forward)) refuse("Failed to get the output for the IO.");
  return 0;
}

void LmExecutor::reset() {
  m_nPast = 0;
  m_pendingLength = 0;
  if (m_engine) m_engine->reset();
}

int32_t LmExecutor::save(const std::string& path) {
  if (m_nPast == 0 || !m_engine) return -1;
  // Inside a pipeline's save the files go to its new directory.
  const pal::files::SaveDirectory* const staged = pal::files::SaveDirectory::writingInto(path);
  const std::string& into = staged != nullptr ? staged->path() : path;
  const fs::path directory(into);
  if (!fs::exists(directory) && !fs::create_directories(directory)) return -1;
  const std::string text = json{{"nPast", m_nPast}}.dump();
  if (!replaceFile(directory / kStateFile, text)) return -1;
  return m_engine->save(into) ? 0 : -1;
}

int32_t LmExecutor::restore(const std::string& path) {
  if (!m_engine) return -1;
  const uint64_t saved = readSavedPosition(fs::path(path) / kStateFile);
  const uint64_t restored = m_engine->restore(path);
  if (restored == 0) return -1;
  const uint64_t position = std::min(restored, saved);
  if (!m_engine->updateKV(static_cast<uint32_t>(position))) return -1;
  m_nPast = position;
  return 0;
}

}  // namespace tevra::pipeline
