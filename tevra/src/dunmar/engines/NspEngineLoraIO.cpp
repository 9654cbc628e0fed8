// The NPU engine's LoRA, model I/O adaptor and caller-buffer operations: each hands the
// request to the model unchanged, or reports that there is no model.
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/common/Log.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "support/Trace.hpp"

namespace dunmar {

// Turns the exception of a failed load into false. A true result means m_model is set, which lets
// the callers below use it without another check. Exceptions not derived from std::exception still
// pass through.
bool NspEngine::loadForRequest() {
  if (m_model) return true;
  try {
    return load();
  } catch (const std::exception&) {
    // The caller reports the failed load in its own words.
    return false;
  }
}

// Needs a model that is already loaded: unlike registerModelAdaptor(), it does not load one on
// demand. The model's loraVersion, not the caller, decides which of the two model calls receives
// the name.
bool NspEngine::applyLoraAdapter(const std::string& name) {
  tevra::profiling::TraceScope scope(this, "applyLoraAdapter");
  if (!m_model) {
    tevra::logf(logger(), kError, "qnn-htp: applyLoraAdapter failed model not initialized");
    return false;
  }
  // Version 1 adapters are weight files written into the LoRA inputs; others are sections.
  return m_model->loraVersion == 1 ? m_model->applyLoraWeights(name) : m_model->applyLoraAdapter(name);
}

// The strength goes to the model as given, with no range check here; false means either no model
// or a refusal by the model.
bool NspEngine::setLoraStrength(const std::string& tensor, float value) {
  if (!m_model) {
    tevra::logf(logger(), kError, "qnn-htp: applyLoraStrength failed model not initialized");
    return false;
  }
  return m_model->applyAlphaTensor(tensor, value);
}

bool NspEngine::setLoraStrength2D(const std::string& name,
                                  const std::vector<std::vector<float>>& matrix) {
  if (!m_model) {
    tevra::logf(logger(), kError, "qnn-htp: applyLoraStrength failed model not initialized");
    return false;
  }
  return m_model->applyLoraStrength2D(name, matrix);
}

bool NspEngine::releaseLoraAdapter(const std::string& name) {
  if (!m_model) {
    tevra::logf(logger(), kError, "qnn-htp: releaseLoraAdapter failed model not initialized");
    return false;
  }
  return m_model->releaseLoraAdapter(name);
}

// The result is empty both without a model and for a model without a LoRA configuration, so a
// caller cannot tell the two apart from it.
std::string NspEngine::getAppliedLoraAdapter() {
  if (!m_model || !m_model->getLoraConfig()) return {};
  return m_model->getLoraConfig()->getAppliedAdapterName();
}

bool NspEngine::registerModelAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor) {
  tevra::profiling::TraceScope scope(this, "registerModelAdaptor");
  const auto& log = logger();
  // Checked before the load, so that a null adaptor does not cost a full model load.
  if (!adaptor) {
    tevra::logf(log, kError, "qnn-htp: Cannot register null ModelIOAdaptor");
    return false;
  }
  if (!loadForRequest()) {
    tevra::logf(log, kError, "qnn-htp: Failed to load model for ModelIOAdaptor registration");
    return false;
  }
  // The name has to be read before the next statement moves the adaptor away.
  tevra::logf(log, kVerbose, "qnn-htp: Registering ModelIOAdaptor: {}", adaptor->getName());
  return m_model->registerModelIOAdaptor(std::move(adaptor));
}

// Does not load on demand; without a model it returns 0 and the data is not read.
size_t NspEngine::setInputBufferData(int32_t input, const void* data, size_t size,
                                     const nlohmann::json& description) {
  tevra::profiling::TraceScope scope(this, "setInputBufferData");
  if (!m_model) {
    tevra::logf(logger(), kError, "qnn-htp: failed to set Input.");
    return 0;
  }
  return m_model->setInput(static_cast<uint32_t>(input), data, size, description);
}

// The callback is handed over to the model. Without a model it is dropped uncalled, so the caller
// must check the result instead of waiting for the callback.
bool NspEngine::getOutputBufferData(uint32_t output, uint64_t argument, OutputCallback callback) {
  tevra::profiling::TraceScope scope(this, "getOutputBufferData");
  if (!m_model) {
    tevra::logf(logger(), kError, "qnn-htp: failed to get output.");
    return false;
  }
  return m_model->getOutput(static_cast<LayerType>(output), static_cast<size_t>(argument), std::move(callback));
}

int64_t NspEngine::getIOBufferByName(void*& buffer, const std::string& name, bool isPrompt) {
  // Null unless the model names a buffer: the model leaves it untouched when it finds none.
  buffer = nullptr;
  // A failed load ends with 0 and the null pointer set above, so the caller does not see a stale
  // address.
  if (!loadForRequest()) return 0;
  return m_model->getIOBufferByName(name, buffer, isPrompt);
}

// A missing model gives false without an error line, unlike the LoRA calls above.
bool NspEngine::setCrossAttentionHiddenStates(const std::vector<float>& states) {
  tevra::logf(logger(), kVerbose, "NspEngine::setCrossAttentionHiddenStates");
  return m_model ? m_model->setCrossAttentionHiddenStates(states) : false;
}

// An empty path also stands for an engine without a model.
std::string NspEngine::getTokenMapFilePath() { return m_model ? m_model->draftTokenMap() : std::string(); }

}  // namespace dunmar
