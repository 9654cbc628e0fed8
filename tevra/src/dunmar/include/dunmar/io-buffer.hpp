// The IO buffer manager of a model: the buffers bound to its graph tensors. This part holds
// the IO event an engine taking the buffers over must act on.
#pragma once

#include <cstdint>

namespace dunmar {

// What an engine taking a buffer manager over must redo.
enum IOEVENT : uint8_t {
  IO_NO_EVENT = 0,
  IO_ALLOCATE_EVENT = 1,
  IO_REGISTER_EVENT = 2,
  IO_ALLOCATE_REGISTER_EVENT = 3,
};

class IOBuffer {
 public:
  IOBuffer() = default;
  virtual ~IOBuffer() = default;
  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;

  // Records the event when the manager is initialised; otherwise records nothing.
  bool setEvent(uint8_t event) noexcept {
    if (!m_isInitialized) return false;
    m_event = static_cast<IOEVENT>(event);
    return true;
  }
  IOEVENT getEvent() const noexcept { return m_event; }
  bool isInitialized() const noexcept { return m_isInitialized; }

 protected:
  IOEVENT m_event = IO_ALLOCATE_REGISTER_EVENT;
  bool m_isInitialized = false;
};

}  // namespace dunmar
