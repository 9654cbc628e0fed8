/*
 * Exercises the dynamic-loading wrappers on a probe library on disk: opening, symbol lookup,
 * mapping an address back to its file and symbol, closing, and the error text. The tests share
 * process-wide loader state, so a test that opens the probe closes it again; the no-load check
 * relies on the probe being absent at that point.
 */
#include "support/pal/DynamicLoading.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include "support/Paths.hpp"

namespace {
namespace dynamicloading_test {

namespace dl = pal::dynamicloading;

// Also the expected answer of dlAddrToLibName, so the path given to dlOpen has to come back
// unchanged.
const std::string kProbe = std::string(::tevra::test::outputDir()) + "/res-isolated/libtevraprobe.so";

TEST(DynamicLoading, OpensResolvesLocatesAndCloses) {
  void* handle = dl::dlOpen(kProbe.c_str(), dl::OpenNow);
  ASSERT_NE(handle, nullptr) << dl::dlError();

  using ValueFn = int (*)();
  auto value = reinterpret_cast<ValueFn>(dl::dlSym(handle, "tevra_probe_value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 42);
  EXPECT_EQ(dl::dlSym(handle, "tevra_probe_missing"), nullptr);
  EXPECT_NE(dl::dlError(), nullptr);

  // The file of an address, and the start of the symbol an inner address belongs to.
  const auto* table = static_cast<const int*>(dl::dlSym(handle, "tevra_probe_table"));
  ASSERT_NE(table, nullptr);
  std::string name = "stale";
  // Two ints past the start, so an exact match on the symbol's address would not be enough.
  ASSERT_TRUE(dl::dlAddrToLibName(table + 2, name));
  EXPECT_EQ(name, kProbe);
  EXPECT_EQ(dl::dlAddrToSymbolAddress(table + 2), table);

  // A local library does not take part in the default search.
  EXPECT_EQ(dl::dlSym(dl::DefaultSearchHandle, "tevra_probe_value"), nullptr);
  EXPECT_EQ(dl::dlClose(handle), 0);
}

TEST(DynamicLoading, GlobalSymbolsAreFoundThroughTheDefaultSearch) {
  // Not loaded yet: the no-load form finds nothing.
  EXPECT_EQ(dl::dlOpen(kProbe.c_str(), dl::OpenNow | dl::OpenNoLoad), nullptr);
  void* handle = dl::dlOpen(kProbe.c_str(), dl::OpenNow | dl::OpenGlobal);
  ASSERT_NE(handle, nullptr) << dl::dlError();
  EXPECT_NE(dl::dlSym(dl::DefaultSearchHandle, "tevra_probe_value"), nullptr);
  // A no-load open of a loaded library yields the same handle but takes another reference, hence
  // the two closes.
  void* again = dl::dlOpen(kProbe.c_str(), dl::OpenNow | dl::OpenNoLoad);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(dl::dlClose(again), 0);
  EXPECT_EQ(dl::dlClose(handle), 0);
}

TEST(DynamicLoading, RequestsWithoutBindingModeAreRefused) {
  for (uint32_t flags : {0u, uint32_t{dl::OpenLocal}, uint32_t{dl::OpenGlobal}, uint32_t{dl::OpenNoLoad}}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(dl::dlOpen(kProbe.c_str(), flags), nullptr);
    // Reading the message also clears it, so the next round sees only its own failure.
    EXPECT_NE(dl::dlError(), nullptr);
  }
  EXPECT_EQ(dl::dlOpen("libtevra-no-such-library.so", dl::OpenNow), nullptr);
  const char* err = dl::dlError();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("libtevra-no-such-library.so"), std::string::npos);
  EXPECT_EQ(dl::dlError(), nullptr);  // reading the error clears it
}

TEST(DynamicLoading, NullAndForeignAddresses) {
  EXPECT_EQ(dl::dlClose(nullptr), 0);
  // Refilled before each failing call to show that failure empties the output.
  std::string name = "stale";
  EXPECT_FALSE(dl::dlAddrToLibName(nullptr, name));
  EXPECT_TRUE(name.empty());
  // Non-null but in no loaded library, so the lookup itself must fail, not just a null check.
  auto heap = std::make_unique<int>(7);
  name = "stale";
  EXPECT_FALSE(dl::dlAddrToLibName(heap.get(), name));
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(dl::dlAddrToSymbolAddress(nullptr), nullptr);
  EXPECT_EQ(dl::dlAddrToSymbolAddress(heap.get()), nullptr);
}

}  // namespace dynamicloading_test
}  // namespace
