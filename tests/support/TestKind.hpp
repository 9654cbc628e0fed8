// A test-only object kind run through the interface frame exactly as the exported families
// are, so the frame's handles, traces, profiling and exception mapping can be checked alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Frame.hpp"
#include "Profiler.hpp"
#include "TevraCommon.h"
#include "support/Registry.hpp"

namespace tevra::test {

struct TestObject {
  std::string name = "widget";
  LoggerSet loggers;
  ProfilerSet profilers;
  // What the object's operation does; returns the status of the call.
  std::function<Tevra_Status_t(const std::shared_ptr<ProfileStat>&)> operation;
  // Called from the destructor (e.g. to reach a registry while dying).
  std::function<void()> onDestroy;

  ~TestObject() {
    if (onDestroy) onDestroy();
  }
};

using TestRegistry = HandleRegistry<TestObject>;

// A second kind, only to show that handles do not cross kinds.
struct OtherObject {
  int value = 0;
};
using OtherRegistry = HandleRegistry<OtherObject>;

// Registers an object and returns its handle.
uint64_t addTestObject(std::shared_ptr<TestObject> object);

// An object function: profiled (event type 1, component type 0), traced, `arg` must not be
// null; catches as a query does.
Tevra_Status_t TestKind_call(uint64_t handle, const int* arg);
// The same with the catch set of a creation function (standard exceptions only).
Tevra_Status_t TestKind_createLike(uint64_t handle, const int* arg);
// The frame of a free function.
Tevra_Status_t TestKind_free(uint64_t handle);

// Source line of TestKind_call, as its trace lines show it.
int testKindCallLine();

}  // namespace tevra::test
