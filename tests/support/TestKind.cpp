/*
 * Runs a test object's own operation behind handle lookup, tracing, profiling and exception
 * mapping. addTestObject() yields the handle; the entry points look it up in the shared
 * TestRegistry and hold the object by shared pointer while they work. A zero handle is refused
 * before guard() is entered, an unknown one inside it, before a trace or profile begins.
 */
#include "support/TestKind.hpp"

namespace tevra::test {

uint64_t addTestObject(std::shared_ptr<TestObject> object) {
  return TestRegistry::instance().add(std::move(object));
}

namespace {
// Counts three lines down to the signature of TestKind_call, so adding or removing a line in
// between makes the reported line wrong.
constexpr int kCallLine = __LINE__ + 3;
}  // namespace

Tevra_Status_t TestKind_call(uint64_t handle, const int* arg) {
  CallProfile profile;
  if (handle == 0) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return guard(Catches{Catches::kQuery}, [&]() -> Tevra_Status_t {
    auto object = TestRegistry::instance().get(handle);
    if (!object) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    ApiCallTrace trace(firstLogger(object->loggers), "TestKind_call", "TestKind", kCallLine);
    profile.begin(object->profilers, TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, object->name,
                  TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
    // Checked after the trace and profile have begun; a null `arg` returns without reaching
    // finish().
    if (arg == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
    const Tevra_Status_t status =
        object->operation ? object->operation(profile.stat()) : TEVRA_STATUS_SUCCESS;
    profile.finish();
    return status;
  });
}

int testKindCallLine() { return kCallLine; }

Tevra_Status_t TestKind_createLike(uint64_t handle, const int* arg) {
  if (handle == 0) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return guard(Catches{Catches::kCreate}, [&]() -> Tevra_Status_t {
    auto object = TestRegistry::instance().get(handle);
    if (!object) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    if (arg == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
    // No profile is kept here, so the operation receives a null stat.
    return object->operation ? object->operation(nullptr) : TEVRA_STATUS_SUCCESS;
  });
}

Tevra_Status_t TestKind_free(uint64_t handle) {
  CallProfile profile;
  if (handle == 0) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return guard(Catches{}, [&]() -> Tevra_Status_t {
    auto object = TestRegistry::instance().get(handle);
    if (!object) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    {
      ApiCallTrace trace(firstLogger(object->loggers), "TestKind_free", "TestKind", __LINE__);
      profile.begin(object->profilers, TEVRA_PROFILE_EVENTTYPE_DIALOG_FREE, object->name,
                    TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
      object->profilers.clear();
      object->loggers.clear();
    }
    // Dropped before remove(), so this call's own reference does not keep the object alive beyond
    // it.
    object.reset();
    TestRegistry::instance().remove(handle);
    profile.finish();
    return TEVRA_STATUS_SUCCESS;
  });
}

}  // namespace tevra::test
