#include "Registry.hpp"

#include <sys/random.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace tevra::detail {

uint64_t handleKey() noexcept {
  static const uint64_t key = [] {
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
      // No random source: fall back to the clock, still different per process.
      value = static_cast<uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ULL;
    }
    return value | 1u;
  }();
  return key;
}

namespace {

// Empties every enrolled registry when the library is unloaded (or the process exits),
// repeating while teardowns of released objects still leave entries behind.
class UnloadReaper {
 public:
  void enrol(RegistryBase* registry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registries.push_back(registry);
  }

  ~UnloadReaper() {
    std::vector<RegistryBase*> registries;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      registries = m_registries;
    }
    // Objects first made last go first; a second pass catches late additions.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto it = registries.rbegin(); it != registries.rend(); ++it) (*it)->releaseAll();
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<RegistryBase*> m_registries;
};

UnloadReaper& reaper() {
  static UnloadReaper instance;
  return instance;
}

}  // namespace

void enrolForUnload(RegistryBase* registry) { reaper().enrol(registry); }

}  // namespace tevra::detail
