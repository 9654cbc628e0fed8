// An IO buffer manager that counts as initialised, so it records the events it is given.
#pragma once

#include "dunmar/common/IOBuffer.hpp"

namespace tevra::test {

class InitialisedIOBuffer : public dunmar::IOBuffer {
 public:
  InitialisedIOBuffer() { m_isInitialized = true; }
  void setInitialised(bool initialised) { m_isInitialized = initialised; }
};

}  // namespace tevra::test
