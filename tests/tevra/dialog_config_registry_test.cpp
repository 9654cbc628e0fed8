// The handle registry of dialog configurations.
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigExpect.hpp"
#include "Dialog.hpp"
#include "support/Registry.hpp"

namespace {
namespace dialog_config_registry_test {

using nlohmann::json;
using tevra::Dialog;

std::shared_ptr<Dialog::Config> makeConfig() {
  // The text is static so it is built once, yet each call constructs a separate Config from it:
  // same content, different objects.
  static const std::string text = json{{"dialog", tevra::test::validDialog()}}.dump();
  return std::make_shared<Dialog::Config>(text.c_str());
}

TEST(DialogConfigRegistry, AddGetRemove) {
  EXPECT_EQ(Dialog::Config::get(0), nullptr);
  EXPECT_EQ(Dialog::Config::get(0x1234567890abcdefULL), nullptr);

  auto config = makeConfig();
  const uint64_t handle = Dialog::Config::add(config);
  // Adding an object that is already registered returns its existing handle and makes no second
  // entry, so the size stays 1.
  EXPECT_EQ(Dialog::Config::add(config), handle);
  EXPECT_EQ(tevra::HandleRegistry<Dialog::Config>::instance().size(), 1u);
  EXPECT_EQ(Dialog::Config::get(handle), config);

  Dialog::Config::remove(handle);
  // A second remove of the same handle must do nothing.
  Dialog::Config::remove(handle);
  EXPECT_EQ(Dialog::Config::get(handle), nullptr);
  EXPECT_EQ(config.use_count(), 1) << "the registry let go of its reference";
}

TEST(DialogConfigRegistry, FreedHandlesStayDead) {
  // New configurations often land at the address a freed one had; their handles still differ.
  std::vector<uint64_t> handles;
  // Only reported as a property, not asserted, since whether the allocator reuses an address is up
  // to it.
  std::set<const void*> addresses;
  for (int i = 0; i < 100; ++i) {
    auto config = makeConfig();
    addresses.insert(config.get());
    const uint64_t handle = Dialog::Config::add(config);
    for (uint64_t old : handles) ASSERT_NE(handle, old);
    handles.push_back(handle);
    // With the registry's reference gone, the config dies at the end of this iteration, which lets
    // the next one land at the same address.
    Dialog::Config::remove(handle);
  }
  for (uint64_t handle : handles) EXPECT_EQ(Dialog::Config::get(handle), nullptr);
  EXPECT_EQ(tevra::HandleRegistry<Dialog::Config>::instance().size(), 0u);
  RecordProperty("distinct_addresses", static_cast<int>(addresses.size()));
}

}  // namespace dialog_config_registry_test
}  // namespace
