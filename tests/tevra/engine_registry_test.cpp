// The shared-engine registry: engine identity keys, parsing of "shared-engines" entries, use
// counts, and acquisitions that fail part-way. Engines are the scripted ones of the
// QnnGenAiTransformer backend, so every build is counted.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "EngineRegistry.hpp"
#include "support/Exception.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace engine_registry_test {

using nlohmann::json;

// The arguments are json rather than bool, int and vector so that a test can pass a wrong type,
// such as "yes" for allow-async-init, or a lone string for the list of binaries.
json htpEngine(const json& asyncInit, const json& kvDim, const json& bins) {
  return {{"version", 1},
          {"n-threads", 1},
          {"backend",
           {{"version", 1},
            {"type", "QnnHtp"},
            {"QnnHtp", {{"allow-async-init", asyncInit}, {"kv-dim", kvDim}}}}},
          {"model", {{"version", 1}, {"type", "binary"}, {"binary", {{"version", 1}, {"ctx-bins", bins}}}}}};
}

// A shared-engine entry over the scripted backend.
json scriptedEntry(const std::string& modelBin, int threads = 1, const json& role = nullptr) {
  json engine = {
      {"version", 1},
      {"n-threads", threads},
      {"backend", {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}}},
      {"model", {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", modelBin}}}}}};
  if (!role.is_null()) engine["role"] = role;
  return {{"standalone-engine",
           {{"version", 1},
            {"context", {{"version", 1}, {"size", 64}, {"n-vocab", 97}, {"bos-token", 1}, {"eos-token", 2}}},
            {"engine", engine}}}};
}

json sharedOf(const json& entries) { return {{"shared-engines", entries}}; }

// The first pair runs together to 128a.bin on both sides: 12 followed by 8a.bin, and 128 followed
// by a.bin. Only a key text that marks where each field ends can tell them apart.
TEST(EngineKey, FieldsAreKeptApart) {
  // Equal texts by plain concatenation, distinct identities.
  EXPECT_NE(Registry::makeEngineKeyText(htpEngine(true, 12, {"8a.bin"})),
            Registry::makeEngineKeyText(htpEngine(true, 128, {"a.bin"})));
  EXPECT_NE(Registry::makeEngineKeyText(htpEngine(false, 1, {"a", "b"})),
            Registry::makeEngineKeyText(htpEngine(false, 1, {"ab"})));
  // The same binaries in another order are another model setup.
  EXPECT_NE(Registry::makeEngineKey(htpEngine(false, 1, {"a", "b"})), Registry::makeEngineKey(htpEngine(false, 1, {"b", "a"})));
  // A container's entry names the container's files.
  EXPECT_NE(Registry::makeEngineKey(htpEngine(false, 1, {"a"}), true), Registry::makeEngineKey(htpEngine(false, 1, {"a"})));
  // Fields outside the identity do not count; a single string is one binary; kv-dim 16.0 is 16.
  json threads = htpEngine(false, 16, {"a"});
  threads["n-threads"] = 8;
  EXPECT_EQ(Registry::makeEngineKey(threads), Registry::makeEngineKey(htpEngine(false, 16, {"a"})));
  // Two spellings are tested in one comparison: 16.0 is held as a floating-point number, and "a"
  // is a bare string instead of a list.
  EXPECT_EQ(Registry::makeEngineKey(htpEngine(false, 16.0, "a")), Registry::makeEngineKey(htpEngine(false, 16, {"a"})));
  // No known backend object: key 0.
  EXPECT_EQ(Registry::makeEngineKey({{"backend", {{"type", "other"}}}}), 0u);
}

TEST(EngineKey, MissingAndWronglyTypedMembers) {
  // Hands back the exception text, or a fixed text that contains none of the searched words, so a
  // call that does not throw fails the find below.
  const auto message = [](const json& engine) {
    try {
      (void)Registry::makeEngineKey(engine);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  json noDim = htpEngine(false, 1, {"a"});
  noDim["backend"]["QnnHtp"].erase("kv-dim");
  EXPECT_NE(message(noDim).find("kv-dim"), std::string::npos);
  // A missing backend is an error that names the member, unlike a backend of an unknown type,
  // which gives key 0 above.
  EXPECT_NE(message(json{{"model", 1}}).find("backend"), std::string::npos);
  EXPECT_NE(message(htpEngine("yes", 1, {"a"})).find("type must be boolean, but is string"), std::string::npos);
  EXPECT_NE(message(htpEngine(true, "1", {"a"})).find("type must be number, but is string"), std::string::npos);
  EXPECT_NE(message(htpEngine(true, 1, {1})).find("type must be string, but is number"), std::string::npos);
  json notObject = htpEngine(true, 1, {"a"});
  notObject["model"]["binary"] = "x";
  EXPECT_NE(message(notObject).find("cannot use operator[] with a string argument with string"), std::string::npos);
}

// The registry is reached through static functions, so each test releases what it acquires, and
// the checks on size() rely on that. The fixture member is constructed before SetUp runs, so the
// backend is registered by the time its script is reset.
class EngineRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { setScriptedBackend(json::object()); }
  DialogApiFixture fixture;  // registers the scripted backend
};

TEST_F(EngineRegistryTest, OneEnginePerKeyCountedAndErasedWithItsLastUse) {
  const int builds = scriptedBackendBuilds();
  // Two entries differing only in "n-threads", one with role "target".
  const json shared = sharedOf({scriptedEntry("m.bin", 1, "target"), scriptedEntry("m.bin", 4)});
  const Registry::Requests requests = Registry::parseSharedEngines(shared);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].role, "primary");
  EXPECT_EQ(requests[0].key, requests[1].key);
  const uint64_t key = requests[0].key;
  // The parse alone records the configuration; no engine has been built at this point.
  EXPECT_TRUE(Registry::hasConfig(key));

  const Registry::Engines engines = Registry::acquireEngines(requests, nullptr, nullptr, nullptr);
  EXPECT_EQ(engines.size(), 1u);
  EXPECT_EQ(scriptedBackendBuilds(), builds + 1);
  // Two requests on one key give 3, and a single request gives 2 in the tests below: one use for
  // each acquired request and one more.
  EXPECT_EQ(Registry::useCount(key), 3);

  Registry::releaseEngines(requests);
  // Releasing two requests takes the count from 3 to 0, not to 1: the extra use ends with the last
  // request.
  EXPECT_EQ(Registry::useCount(key), 0);
  EXPECT_FALSE(Registry::hasConfig(key));
  EXPECT_EQ(Registry::size(), 0u);

  // Built anew afterwards.
  const Registry::Requests again = Registry::parseSharedEngines(shared);
  (void)Registry::acquireEngines(again, nullptr, nullptr, nullptr);
  EXPECT_EQ(scriptedBackendBuilds(), builds + 2);
  Registry::releaseEngines(again);
  EXPECT_EQ(Registry::size(), 0u);
}

TEST_F(EngineRegistryTest, EmptyAndObjectLists) {
  EXPECT_TRUE(Registry::parseSharedEngines(sharedOf(json::array())).empty());
  EXPECT_TRUE(Registry::parseSharedEngines(sharedOf(nullptr)).empty());
  // The JSON library keeps object members sorted by name, so "a" comes first although "b" is
  // written first, and requests[0] must be a.bin.
  const auto requests = Registry::parseSharedEngines(sharedOf({{"b", scriptedEntry("b.bin")}, {"a", scriptedEntry("a.bin")}}));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].key, Registry::makeEngineKey(scriptedEntry("a.bin")["standalone-engine"]["engine"]));
  EXPECT_TRUE(Registry::acquireEngines({}, nullptr, nullptr, nullptr).empty());
}

TEST_F(EngineRegistryTest, AFailedParseLeavesTheRegistryUsable) {
  json bad = scriptedEntry("m.bin");
  // allow-async-init is a string here, which the key computation refuses as in the test above; the
  // parse lets the JSON library's own exception type through.
  bad["standalone-engine"]["engine"]["backend"] = {{"QnnHtp", {{"allow-async-init", "yes"}, {"kv-dim", 1}}}};
  try {
    (void)Registry::parseSharedEngines(sharedOf(json::array({bad})));
    ADD_FAILURE() << "parsed";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be boolean, but is string"), std::string::npos);
  }
  const auto requests = Registry::parseSharedEngines(sharedOf(json::array({scriptedEntry("m.bin")})));
  EXPECT_EQ(Registry::acquireEngines(requests, nullptr, nullptr, nullptr).size(), 1u);
  Registry::releaseEngines(requests);
}

TEST_F(EngineRegistryTest, AFailingRequestGivesBackTheUsesTakenBeforeIt) {
  json refused = scriptedEntry("other.bin");
  refused["standalone-engine"].erase("context");  // refused when its engine is built
  const auto held = Registry::parseSharedEngines(sharedOf(json::array({scriptedEntry("m.bin")})));
  (void)Registry::acquireEngines(held, nullptr, nullptr, nullptr);
  ASSERT_EQ(Registry::useCount(held[0].key), 2);

  // m.bin comes first, so its use is already taken when the build of the second request throws.
  const auto requests = Registry::parseSharedEngines(sharedOf(json::array({scriptedEntry("m.bin"), refused})));
  EXPECT_THROW((void)Registry::acquireEngines(requests, nullptr, nullptr, nullptr), Exception);
  // Without the give-back the count would be 3 here, and releasing held could not bring the
  // registry down to size 0.
  EXPECT_EQ(Registry::useCount(held[0].key), 2);
  EXPECT_EQ(Registry::useCount(requests[1].key), 0);
  EXPECT_EQ(Registry::size(), 1u);
  Registry::releaseEngines(held);
  EXPECT_EQ(Registry::size(), 0u);
}

TEST_F(EngineRegistryTest, ARequestKeepsItsEntryWhenTheTableEntryIsGone) {
  const json shared = sharedOf(json::array({scriptedEntry("m.bin")}));
  const auto first = Registry::parseSharedEngines(shared);
  const auto second = Registry::parseSharedEngines(shared);
  (void)Registry::acquireEngines(first, nullptr, nullptr, nullptr);
  Registry::releaseEngines(first);  // erases the key from both tables
  // second was parsed before the release, yet did not keep the key alive: a parse takes no use,
  // only an acquire does.
  EXPECT_FALSE(Registry::hasConfig(second[0].key));
  // The engine is built from what the request itself carries, since the table no longer knows the
  // key; the count then starts afresh at 2.
  EXPECT_EQ(Registry::acquireEngines(second, nullptr, nullptr, nullptr).size(), 1u);
  EXPECT_EQ(Registry::useCount(second[0].key), 2);
  Registry::releaseEngines(second);
}

TEST_F(EngineRegistryTest, AContainersEntriesNameOnlyFilesInsideIt) {
  const auto withBins = [](const json& bins) {
    return json{{"standalone-engine", {{"version", 1}, {"engine", htpEngine(false, 1, bins)}}}};
  };
  // Gives the refusal's text, or an empty string if the entry is accepted. The JSON library's
  // exceptions do not derive from std::runtime_error, so they escape and fail the test instead of
  // passing for a refusal.
  const auto refusal = [](const json& entry, bool fromContainer) -> std::string {
    try {
      (void)Registry::parseSharedEngines(sharedOf(json::array({entry})), fromContainer);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  const std::string rule = " of a configuration from a DLC must be a relative path without \"..\": ";

  for (const json& bins : {json::array({"models/a.bin", "b.bin"}), json("record://ctx0"), json::array({" ./c.bin\n"})}) {
    EXPECT_EQ(refusal(withBins(bins), true), "") << bins;
  }
  // The refused path as the engine layer would read it, trimmed.
  const std::vector<std::pair<json, std::string>> bins = {
      {json::array({"a.bin", "/abs/b.bin"}), "/abs/b.bin"}, {json::array({"../a.bin"}), "../a.bin"},
      {json::array({"a/../../b.bin"}), "a/../../b.bin"}, {json::array({" /abs.bin\n"}), "/abs.bin"}, {json("/one.bin"), "/one.bin"}};
  // Trimming has to come before the check: " /abs.bin\n" would otherwise seem relative because it
  // starts with a blank. In the first list only the second binary is at fault, so looking at the
  // first element alone is not enough.
  for (const auto& [list, path] : bins) {
    EXPECT_EQ(refusal(withBins(list), true), "model.binary.ctx-bins" + rule + path) << list;
    EXPECT_EQ(refusal(withBins(list), false), "") << "an entry from text is not limited";
  }

  json library = scriptedEntry("/models/m.bin");
  EXPECT_EQ(refusal(library, true), "model.library.model-bin" + rule + "/models/m.bin");
  json extensions = withBins(json::array({"a.bin"}));
  extensions["standalone-engine"]["engine"]["backend"]["extensions"] = "../ext.json";
  EXPECT_EQ(refusal(extensions, true), "backend.extensions" + rule + "../ext.json");
  json lut = withBins(json::array({"a.bin"}));
  // embedding sits beside engine and not inside it, so the check has to look at more than the
  // engine object.
  lut["standalone-engine"]["embedding"] = {{"lut-path", "/lut.bin"}};
  EXPECT_EQ(refusal(lut, true), "embedding.lut-path" + rule + "/lut.bin");

  // A refused later entry leaves no trace of the earlier one.
  const json accepted = withBins(json::array({"kept.bin"}));
  // The key is made with true because a container's entry has a different key from the same entry
  // given as text; with the wrong key the hasConfig check below would prove nothing.
  const uint64_t key = Registry::makeEngineKey(accepted["standalone-engine"]["engine"], true);
  // The good entry stands first, so a parse that recorded entries one by one would leave it behind
  // when the second is refused.
  EXPECT_THROW((void)Registry::parseSharedEngines(sharedOf(json::array({accepted, withBins(json::array({"/x.bin"}))})), true),
               std::runtime_error);
  EXPECT_FALSE(Registry::hasConfig(key));
  EXPECT_EQ(Registry::size(), 0u);
}

}  // namespace engine_registry_test
}  // namespace
}  // namespace tevra::test
