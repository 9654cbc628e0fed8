// Process-wide handle registries: one per object kind, mapping the 64-bit handle the C
// interface hands out to shared ownership of the object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tevra {

namespace detail {

// Per-process handle key, drawn once from the system's random source so that handles do not
// expose heap addresses.
uint64_t handleKey() noexcept;

// Mixes a registration serial into a handle so that an object placed at a freed address
// does not receive the freed handle.
constexpr uint64_t mixSerial(uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A registry's way of letting go of everything it still holds at library unload.
class RegistryBase {
 public:
  virtual void releaseAll() noexcept = 0;

 protected:
  ~RegistryBase() = default;
};

// Records a registry so that it is emptied when the library is unloaded. Registries
// themselves are never destroyed, so an object dying at unload may still use any of them.
void enrolForUnload(RegistryBase* registry);

}  // namespace detail

template <class T>
class HandleRegistry final : public detail::RegistryBase {
 public:
  // The registry of T, made on first use and emptied at unload.
  static HandleRegistry& instance() {
    static HandleRegistry* registry = [] {
      auto* r = new HandleRegistry();
      detail::enrolForUnload(r);
      return r;
    }();
    return *registry;
  }

  // Stores the object and returns its handle; an object added twice keeps its handle.
  uint64_t add(std::shared_ptr<T> object) {
    if (!object) return 0;
    const auto address = reinterpret_cast<uintptr_t>(object.get());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_byAddress.find(address); it != m_byAddress.end()) {
      m_byHandle[it->second] = std::move(object);
      return it->second;
    }
    const uint64_t base = __builtin_bswap64(static_cast<uint64_t>(address)) ^ detail::handleKey();
    uint64_t handle = 0;
    do {
      handle = base ^ detail::mixSerial(++m_serial);
    } while (handle == 0 || m_byHandle.count(handle) != 0);
    m_byHandle.emplace(handle, std::move(object));
    m_byAddress.emplace(address, handle);
    return handle;
  }

  std::shared_ptr<T> get(uint64_t handle) const {
    if (handle == 0) return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_byHandle.find(handle);
    return it == m_byHandle.end() ? std::shared_ptr<T>() : it->second;
  }

  bool exists(uint64_t handle) const {
    if (handle == 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_byHandle.count(handle) != 0;
  }

  // Erases the entry. The registry's reference is released after the mutex is unlocked, so
  // a slow teardown does not hold up other calls of the kind.
  void remove(uint64_t handle) {
    std::shared_ptr<T> released;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_byHandle.find(handle);
      if (it == m_byHandle.end()) return;
      released = std::move(it->second);
      m_byAddress.erase(reinterpret_cast<uintptr_t>(released.get()));
      m_byHandle.erase(it);
    }
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_byHandle.size();
  }

  void releaseAll() noexcept override {
    std::unordered_map<uint64_t, std::shared_ptr<T>> released;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      released.swap(m_byHandle);
      m_byAddress.clear();
    }
    released.clear();
  }

 private:
  HandleRegistry() = default;

  mutable std::mutex m_mutex;
  std::unordered_map<uint64_t, std::shared_ptr<T>> m_byHandle;
  std::unordered_map<uintptr_t, uint64_t> m_byAddress;
  uint64_t m_serial = 0;
};

}  // namespace tevra
