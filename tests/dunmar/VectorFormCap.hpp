// Caps the embedding conversions' vector forms for a scope (0 none, 1 up to AVX2, 2 all) and
// restores the previous cap when it ends, so a test can run every form this processor has.
#pragma once

#include "dunmar/encoders/EmbeddingRequant.hpp"

namespace tevra::test {

class VectorFormCap {
 public:
  explicit VectorFormCap(int cap) : m_previous(dunmar::detail::capVectorForms(cap)) {}
  ~VectorFormCap() { dunmar::detail::capVectorForms(m_previous); }
  VectorFormCap(const VectorFormCap&) = delete;
  VectorFormCap& operator=(const VectorFormCap&) = delete;

 private:
  int m_previous;
};

}  // namespace tevra::test
