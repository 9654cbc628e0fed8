/*
 * Exercises handle registries from several threads and from object destructors. A registry maps a
 * nonzero 64-bit handle to a shared object; removing the handle drops only the registry's
 * reference, so an object lives until its last holder lets go. Where the order of events matters,
 * atomic flags and yielding loops force it. The registries are process-wide, and the first test
 * expects the Counted one to end up empty, so it has to run before the last test, which leaves an
 * entry there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/Registry.hpp"
#include "support/TestKind.hpp"

namespace {
namespace registry_concurrency_test {

using tevra::HandleRegistry;
using tevra::test::TestObject;
using tevra::test::TestRegistry;

struct Counted {
  static std::atomic<int> alive;
  Counted() { alive.fetch_add(1); }
  ~Counted() { alive.fetch_sub(1); }
};
std::atomic<int> Counted::alive{0};

TEST(RegistryConcurrency, ManyThreadsAddGetRemove) {
  auto& registry = HandleRegistry<Counted>::instance();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  // Zero stands for nothing published yet, which works because a registered handle is nonzero.
  std::atomic<uint64_t> shared{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t h = registry.add(std::make_shared<Counted>());
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(registry.get(h));
        // Published only after this thread's own lookup succeeded: from here on a peer may remove
        // h at any moment.
        if (t == 0) shared.store(h);
        // Other threads look up and free whatever thread 0 published last.
        if (auto peer = shared.load(); peer != 0 && t != 0) {
          auto object = registry.get(peer);  // may be empty once freed
          registry.remove(peer);
          (void)object;
        }
        // For thread 0 this may be a second removal, so remove has to accept a handle that is
        // already gone. Handles must not be reused either, or a stale peer value could take away
        // another thread's object.
        registry.remove(h);
        EXPECT_FALSE(registry.get(h));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(RegistryConcurrency, FreeNeverDestroysUnderAnInFlightCall) {
  auto object = std::make_shared<TestObject>();
  std::atomic<bool> inCall{false};
  std::atomic<bool> release{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedDuringCall{false};
  object->onDestroy = [&] { destroyed.store(true); };
  object->operation = [&](const std::shared_ptr<tevra::ProfileStat>&) -> Tevra_Status_t {
    inCall.store(true);
    while (!release.load()) std::this_thread::yield();
    destroyedDuringCall.store(destroyed.load());
    return TEVRA_STATUS_SUCCESS;
  };
  // The callbacks are set first because the move empties object. It also leaves the registry as
  // the sole holder until the call takes its copy.
  const uint64_t handle = tevra::test::addTestObject(std::move(object));
  const int arg = 1;
  std::thread caller([&] { EXPECT_EQ(tevra::test::TestKind_call(handle, &arg), 0); });
  while (!inCall.load()) std::this_thread::yield();
  EXPECT_EQ(tevra::test::TestKind_free(handle), TEVRA_STATUS_SUCCESS);
  // The call is still spinning on release here; setting release any earlier would let it finish
  // and destroy the object.
  EXPECT_FALSE(destroyed.load());
  release.store(true);
  caller.join();
  EXPECT_FALSE(destroyedDuringCall.load());
  EXPECT_TRUE(destroyed.load());  // the call's copy was the last holder
}

TEST(RegistryConcurrency, DestructorMayUseTheRegistry) {
  auto object = std::make_shared<TestObject>();
  const uint64_t handle = tevra::test::addTestObject(object);
  bool lookedUp = false;
  object->onDestroy = [&] {
    // Runs while the registry lets go of the object: must not deadlock.
    lookedUp = !TestRegistry::instance().get(handle);
  };
  // Otherwise the local reference would keep the object alive through remove, and lookedUp would
  // stay false.
  object.reset();
  TestRegistry::instance().remove(handle);
  EXPECT_TRUE(lookedUp);
}

TEST(RegistryConcurrency, SlowTeardownDoesNotBlockOtherCalls) {
  auto slow = std::make_shared<TestObject>();
  std::atomic<bool> tearingDown{false};
  std::atomic<bool> finish{false};
  slow->onDestroy = [&] {
    tearingDown.store(true);
    while (!finish.load()) std::this_thread::yield();
  };
  const uint64_t slowHandle = tevra::test::addTestObject(std::move(slow));
  const uint64_t other = tevra::test::addTestObject(std::make_shared<TestObject>());
  std::thread freer([&] { tevra::test::TestKind_free(slowHandle); });
  while (!tearingDown.load()) std::this_thread::yield();
  const int arg = 0;
  EXPECT_EQ(tevra::test::TestKind_call(other, &arg), 0);  // would hang under the registry mutex
  finish.store(true);
  freer.join();
  tevra::test::TestKind_free(other);
}

TEST(RegistryConcurrency, UnfreedObjectsDieAtExit) {
  // Objects the caller never frees, some reaching registries from their destructors, are
  // released at exit without crashing (checked under ASan by the process ending cleanly).
  for (int i = 0; i < 10; ++i) {
    auto object = std::make_shared<TestObject>();
    const uint64_t handle = tevra::test::addTestObject(object);
    // Captured by value, since the callback runs at exit, after the loop's locals are gone.
    object->onDestroy = [handle] {
      (void)TestRegistry::instance().get(handle);
      (void)HandleRegistry<Counted>::instance().get(handle);
    };
  }
  HandleRegistry<Counted>::instance().add(std::make_shared<Counted>());
  SUCCEED();
}

}  // namespace registry_concurrency_test
}  // namespace
