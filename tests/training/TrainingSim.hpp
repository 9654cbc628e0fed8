// Control of the training-library stand-in the engine loaded: the same file, opened by the
// same bare name (LD_LIBRARY_PATH picks the build), reset on construction and destruction.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TevraSimControl.h"

namespace tevra::test {

class TrainingSim {
 public:
  // A failed load is recorded as a test failure but does not stop the test: the handle stays null
  // and the methods fall back to their defaults.
  TrainingSim() : m_handle(dlopen("libTevraTraining.so", RTLD_NOW | RTLD_LOCAL)) {
    if (m_handle == nullptr) ADD_FAILURE() << "dlopen libTevraTraining.so: " << dlerror();
    reset();
  }
  ~TrainingSim() {
    // The reset looks up its symbol through the handle, so it has to come before dlclose.
    reset();
    if (m_handle != nullptr) dlclose(m_handle);
  }
  TrainingSim(const TrainingSim&) = delete;
  TrainingSim& operator=(const TrainingSim&) = delete;

  void reset() {
    if (auto f = sym<void (*)()>("TvSimTrain_reset")) f();
  }
  // ASSERT_* returns from this method alone, so the calling test runs on after a failed configure.
  void configure(const nlohmann::json& behaviour) {
    auto f = sym<TvSimTrain_configure_t>("TvSimTrain_configure");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(behaviour.dump().c_str()), 0);
  }
  void inject(const char* entry, uint64_t code) {
    if (auto f = sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimTrain_inject")) f(entry, code, 1);
  }
  // Without the symbol the answer is -1, which a check for 0 live interfaces cannot mistake for
  // success.
  int64_t live() {
    auto f = sym<TvSimTrain_liveCount_t>("TvSimTrain_liveCount");
    return f ? f() : -1;
  }
  uint64_t calls(const char* entry) {
    auto f = sym<uint64_t (*)(const char*)>("TvSimTrain_callCount");
    return f ? f(entry) : 0;
  }
  nlohmann::json callLog() {
    auto f = sym<const char* (*)()>("TvSimTrain_callLog");
    return f ? nlohmann::json::parse(f()) : nlohmann::json::array();
  }
  // The records of one entry, without their "entry" and "call" fields.
  std::vector<nlohmann::json> records(const std::string& entry) {
    std::vector<nlohmann::json> out;
    // Each record is a copy, so its fields can be erased once the comparison has used them.
    for (auto record : callLog()) {
      if (record["entry"] != entry) continue;
      record.erase("entry");
      record.erase("call");
      out.push_back(std::move(record));
    }
    return out;
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& record : callLog()) out.push_back(record["entry"]);
    return out;
  }

 private:
  template <typename Fn>
  Fn sym(const char* name) const {
    // A missing symbol fails the test even where the caller goes on with a fallback value.
    void* p = m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
    if (p == nullptr) ADD_FAILURE() << "missing symbol " << name;
    return reinterpret_cast<Fn>(p);
  }

  void* m_handle;
};

}  // namespace tevra::test
