// What one dialog keeps of its own for a shared engine role: the IO buffers the engine's model
// made for it, its environment and its LoRA configuration. The engine's model takes the state
// over before each of the dialog's queries. No lock: used only by the thread that holds the
// engine's busy flag.
#pragma once

#include <memory>

#include "dunmar/common/IOBuffer.hpp"

namespace dunmar {

class Env;
class LoraConfig;

class EngineState {
 public:
  EngineState(std::shared_ptr<Env> env, std::shared_ptr<LoraConfig> loraConfig);

  std::shared_ptr<IOBuffer> getIOTensor() const { return m_ioTensor; }
  bool hasIOTensor() const noexcept { return m_hasIOTensor; }
  void setIOTensor(const std::shared_ptr<IOBuffer>& ioTensor);
  // Records the event in the stored buffer manager; false without one, or when it is not
  // initialised.
  bool setIOEvent(IOEVENT event);
  std::shared_ptr<Env> getEnv() const { return m_env; }
  std::shared_ptr<LoraConfig> getLoraConfig() const { return m_loraConfig; }

  // Takes the other state's buffers and LoRA configuration over, and updates this state's
  // environment from the other's. False (with an error line) when the environment update
  // fails.
  bool update(const std::shared_ptr<EngineState>& other);

 private:
  std::shared_ptr<IOBuffer> m_ioTensor;
  bool m_hasIOTensor = false;
  std::shared_ptr<Env> m_env;
  std::shared_ptr<LoraConfig> m_loraConfig;
};

}  // namespace dunmar
