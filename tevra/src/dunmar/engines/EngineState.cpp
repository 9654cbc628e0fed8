/*
 * Holds the IO buffer, LoRA config and environment that engines share, and lets one state take
 * them over from another.
 */
#include "dunmar/engines/EngineState.hpp"

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"

namespace dunmar {

EngineState::EngineState(std::shared_ptr<Env> env, std::shared_ptr<LoraConfig> loraConfig)
    : m_env(std::move(env)), m_loraConfig(std::move(loraConfig)) {}

void EngineState::setIOTensor(const std::shared_ptr<IOBuffer>& ioTensor) {
  m_ioTensor = ioTensor;
  m_hasIOTensor = true;
}

// False until setIOTensor has supplied a non-null buffer.
bool EngineState::setIOEvent(IOEVENT event) {
  if (!m_hasIOTensor || !m_ioTensor) return false;
  return m_ioTensor->setEvent(event);
}

// A null or identical source counts as success. When the environment update fails, the buffer and
// LoRA config have already been replaced.
bool EngineState::update(const std::shared_ptr<EngineState>& other) {
  if (!other || other.get() == this) return true;
  m_hasIOTensor = other->m_hasIOTensor;
  m_ioTensor = other->m_ioTensor;
  m_loraConfig = other->m_loraConfig;
  if (!m_env || !other->m_env) return true;
  const std::shared_ptr<Env> otherEnv = other->m_env;
  if (!m_env->update(otherEnv)) {
    tevra::logf(m_env->getLogger(), kError, "Failed to update the logger environment");
    return false;
  }
  return true;
}

}  // namespace dunmar
