// State of a stand-in that hands out interface objects and answers from a JSON configuration
// set by tests: the configuration, the live object count and the objects it made (so that a
// destroy of anything else is ignored). Each library holds one through `lasting`.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "SimControlCore.hpp"

namespace tevra::sim {

template <class Object>
struct ConfiguredObjects {
  std::mutex mutex;
  nlohmann::json config = nlohmann::json::object();
  int64_t live = 0;
  std::set<Object*> objects;

  // A copy of the configuration, taken under the lock.
  nlohmann::json configCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return config;
  }
};

}  // namespace tevra::sim

// Defines <Prefix>_configure (a JSON object; null sets {}; anything else -1 and nothing
// changes), <Prefix>_liveCount and <Prefix>_reset (the control core and the configuration)
// over a ConfiguredObjects returned by `shared()` and a ControlCore returned by `core()`.
#define TVSIM_DEFINE_CONFIGURED_CONTROL(Prefix, core, shared)                 \
  TVSIM_EXPORT int Prefix##_configure(const char* text) {                     \
    nlohmann::json spec = nlohmann::json::object();                           \
    if (text) {                                                                \
      spec = nlohmann::json::parse(text, nullptr, false);                      \
      if (spec.is_discarded() || !spec.is_object()) return -1;                 \
    }                                                                          \
    std::lock_guard<std::mutex> lock(shared().mutex);                          \
    shared().config = std::move(spec);                                         \
    return 0;                                                                  \
  }                                                                            \
  TVSIM_EXPORT int64_t Prefix##_liveCount(void) {                              \
    std::lock_guard<std::mutex> lock(shared().mutex);                          \
    return shared().live;                                                      \
  }                                                                            \
  TVSIM_EXPORT void Prefix##_reset(void) {                                     \
    core().reset();                                                            \
    std::lock_guard<std::mutex> lock(shared().mutex);                          \
    shared().config = nlohmann::json::object();                                \
  }
