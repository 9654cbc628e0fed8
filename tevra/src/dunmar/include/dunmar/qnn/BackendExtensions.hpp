// The backend-extensions interface object of an optional extensions library, owned by the
// QNN wrapper and destroyed through the library's own function.
#pragma once

#include "BackendExtensionsInterface.hpp"

namespace dunmar {

class BackendExtensions {
 public:
  using Interface = qnn::tools::netrun::BackendExtensionsInterface;

  BackendExtensions(Interface* object, DestroyBackendInterfaceFn_t destroy) noexcept
      : m_interface(object), m_destroy(destroy) {}
  ~BackendExtensions() {
    if (m_interface && m_destroy) m_destroy(m_interface);
  }
  BackendExtensions(const BackendExtensions&) = delete;
  BackendExtensions& operator=(const BackendExtensions&) = delete;

  Interface* interface() const noexcept { return m_interface; }

 private:
  Interface* m_interface = nullptr;
  DestroyBackendInterfaceFn_t m_destroy = nullptr;
};

}  // namespace dunmar
