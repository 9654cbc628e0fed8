// Readers and writers of the NPU engine's configuration records: rope scaling by type,
// positional-encoding tables, cache groups with their long-context policy, vision parameters,
// and the round trips through JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/engines/NspEngineConfig.hpp"

namespace {
namespace nsp_engine_config_test {

using dunmar::CacheGroupConfig;
using dunmar::CacheGroupTable;
using dunmar::ContextManagementConfig;
using dunmar::PositionalEncodingConfig;
using dunmar::PositionalEncodingTable;
using dunmar::RopeScalingConfig;
using dunmar::RopeScalingType;
using dunmar::VisionParamConfig;
using nlohmann::json;

// The text of the exception f throws; whether it was a std::runtime_error goes to `runtime`.
std::string failure(const std::function<void()>& f, bool* runtime = nullptr) {
  // runtime_error must be caught before its base class exception, or the flag could never become
  // true. The JSON library's own exceptions do not derive from runtime_error and set it to false.
  // If f does not throw, the flag keeps the caller's value.
  try {
    f();
  } catch (const std::runtime_error& e) {
    if (runtime) *runtime = true;
    return e.what();
  } catch (const std::exception& e) {
    if (runtime) *runtime = false;
    return e.what();
  }
  return "<none>";
}

// Reads into a fresh record, so any field the reader leaves alone shows its default and can be
// compared with RopeScalingConfig{}.
RopeScalingConfig scaling(const json& value) {
  RopeScalingConfig record;
  dunmar::from_json(value, record);
  return record;
}

// A yarn config that passes every check; cases below break it with a small patch. ConfigRoundTrips
// also compares the written form with this object as a whole, so the key set here has to match
// what the writer emits.
const json kYarn = {{"rope-type", "yarnrope"},
                    {"factor", 4.0},
                    {"dim", 128},
                    {"extrapolation-factor", 1.0},
                    {"attn-factor", 1.0},
                    {"beta-fast", 32.0},
                    {"beta-slow", 1.0},
                    {"original-max-position-embeddings", 4096}};

// Takes value by copy, so the shared base configs stay unchanged. Keys in patch replace existing
// ones or are added.
json with(json value, const json& patch) {
  value.update(patch);
  return value;
}

// Also works on a copy. Erasing a key that is not there changes nothing.
json without(json value, const std::string& key) {
  value.erase(key);
  return value;
}

// Tail of the message for keys that are missing or of the wrong type; the dump of the offending
// config follows it. Values that are read but out of range get a short message without this tail.
const std::string kYarnKeys =
    "\nyarn requires keys ['original-max-position-embeddings', 'factor', 'dim', "
    "'extrapolation-factor', 'attn-factor', 'beta-fast', 'beta-slow'].\nFound config - ";

TEST(RopeScalingReader, YarnChecksInOrder) {
  struct Case {
    json value;
    std::string text;
  };
  // One row per check, plus rows for its edges. The dim of -2.5 is reported as 0 because the
  // unsigned conversion clamps negative fractions. A factor of exactly 1.0 is refused, as the
  // bound is exclusive. With both betas at 0.0 the comparison between them holds, but the
  // requirement above zero does not. A boolean dim is refused as a type, although other readers in
  // this file accept true as 1.
  const Case cases[] = {
      // dim is checked before factor.
      {with(kYarn, {{"dim", 127}, {"factor", 1.0}}),
       "YaRN dim must be a positive even number, got: 127"},
      {with(kYarn, {{"dim", 0}}), "YaRN dim must be a positive even number, got: 0"},
      {with(kYarn, {{"dim", -2.5}}), "YaRN dim must be a positive even number, got: 0"},
      {with(kYarn, {{"factor", 1.0}}), "YaRN factor must be greater than 1.0, got: 1"},
      {with(kYarn, {{"factor", 0.75}}), "YaRN factor must be greater than 1.0, got: 0.75"},
      {with(kYarn, {{"attn-factor", 0}}),
       "YaRN extrapolation-factor and attn-factor must be positive"},
      {with(kYarn, {{"beta-fast", 1.0}, {"beta-slow", 2.0}}),
       "YaRN requires beta-fast >= beta-slow > 0"},
      {with(kYarn, {{"beta-fast", 0.0}, {"beta-slow", 0.0}}),
       "YaRN requires beta-fast >= beta-slow > 0"},
      {with(kYarn, {{"original-max-position-embeddings", 0}}),
       "YaRN original-max-position-embeddings must be positive"},
      {without(kYarn, "beta-slow"),
       "Parsing error for yarn rope scaling - [json.exception.out_of_range.403] key 'beta-slow' "
       "not found" +
           kYarnKeys + without(kYarn, "beta-slow").dump()},
      {with(kYarn, {{"dim", true}}),
       "Parsing error for yarn rope scaling - [json.exception.type_error.302] type must be number, "
       "but is boolean" +
           kYarnKeys + with(kYarn, {{"dim", true}}).dump()},
  };
  for (const Case& c : cases) {
    // Reset for each case so that a result left by the previous one cannot satisfy the check
    // below.
    bool runtime = false;
    EXPECT_EQ(failure([&] { scaling(c.value); }, &runtime), c.text) << c.value;
    EXPECT_TRUE(runtime) << c.value;
  }

  // Equal betas are the limit of beta-fast >= beta-slow and are accepted. They are given as JSON
  // integers and read as doubles.
  const RopeScalingConfig equalBetas = scaling(with(kYarn, {{"beta-fast", 1}, {"beta-slow", 1}}));
  EXPECT_EQ(equalBetas.ropeType, RopeScalingType::YARNROPE);
  EXPECT_EQ(equalBetas.yarn.betaFast, 1.0);
  EXPECT_EQ(equalBetas.yarn.dim, 128u);
  EXPECT_EQ(equalBetas.yarn.originalMaxPositionEmbeddings, 4096);
  // Only the yarn group is filled.
  RopeScalingConfig expected;
  expected.ropeType = RopeScalingType::YARNROPE;
  expected.yarn = equalBetas.yarn;
  EXPECT_EQ(equalBetas, expected);
}

TEST(RopeScalingReader, LongRope) {
  const json value = {{"rope-type", "longrope"},
                      {"original-max-position-embeddings", 2048},
                      {"max-position-embeddings", 8192},
                      {"long-factor", {1.0, 2.5}},
                      {"short-factor", {1}}};
  const RopeScalingConfig computed = scaling(value);
  // Without a factor key the reader derives it from the two lengths: 8192 / 2048 = 4.0.
  EXPECT_EQ(computed.longrope.factor, 4.0);
  // The long and short lists are read independently; lengths of two and one are accepted together.
  EXPECT_EQ(computed.longrope.longFactor, (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(computed.longrope.shortFactor, (std::vector<double>{1.0}));
  // An explicit factor wins over the derived 4.0, even though max-position-embeddings is still
  // present.
  EXPECT_EQ(scaling(with(value, {{"factor", 1.5}})).longrope.factor, 1.5);

  // With neither key given, the reader falls back to deriving the factor, so the error names
  // max-position-embeddings and not factor.
  const json neither = without(value, "max-position-embeddings");
  EXPECT_EQ(failure([&] { scaling(neither); }),
            "Parsing error for longrope scaling - [json.exception.out_of_range.403] key "
            "'max-position-embeddings' not found\nLongRope requires keys "
            "['original-max-position-embeddings', 'factor' or 'max-position-embeddings', "
            "'long-factor', 'short-factor'].\nFound config - " +
                neither.dump());
}

TEST(RopeScalingReader, Mrope) {
  // Both type names fill the same mrope group with the same defaults. Their parse errors also
  // share one text, which begins with qwen2vl-mrope for either name.
  for (const char* type : {"qwen2vl-mrope", "qwen3vl-mrope"}) {
    const RopeScalingConfig defaults = scaling({{"rope-type", type}});
    EXPECT_EQ(defaults.mrope.mropeSection, (std::vector<uint32_t>{16, 24, 24}));
    EXPECT_EQ(defaults.mrope.timeStep, 50u);
    EXPECT_EQ(defaults.mrope.spatialMergeSize, 2u);

    // Two elements instead of three. The length error is raised as a runtime_error with its own
    // text, without the parsing error prefix, and it dumps the whole config rather than just the
    // section.
    const json shortSection = {{"rope-type", type}, {"mrope-section", {16, 24}}};
    bool runtime = false;
    EXPECT_EQ(failure([&] { scaling(shortSection); }, &runtime),
              "The length of mrope-section must be 3.\nFound mrope-section - " + shortSection.dump());
    EXPECT_TRUE(runtime);

    const json badStep = {{"rope-type", type}, {"time-step", "x"}};
    EXPECT_EQ(failure([&] { scaling(badStep); }),
              "Parsing error for qwen2vl-mrope rope scaling - [json.exception.type_error.302] type "
              "must be number, but is string\nFound config - " +
                  badStep.dump());
  }
  // Section entries are converted one by one to unsigned integers, so 12.5 loses its fraction and
  // becomes 12.
  EXPECT_EQ(scaling({{"rope-type", "qwen3vl-mrope"}, {"mrope-section", {8, 12.5, 12}}})
                .mrope.mropeSection,
            (std::vector<uint32_t>{8, 12, 12}));
}

TEST(RopeScalingReader, DefaultsAndNames) {
  const RopeScalingConfig qwen = scaling({{"rope-type", "qwen2vl"}});
  EXPECT_EQ(qwen.qwen2vl.spatialMergeSize, 2u);
  EXPECT_EQ(qwen.qwen2vl.patchSize, 14u);
  EXPECT_EQ(qwen.qwen2vl.windowSize, 112u);
  EXPECT_EQ(scaling({{"rope-type", "linear"}}).linear.factor, 1.0);
  // Only dim-factor is given. The other two come from the defaults, so a partly filled config is
  // valid for this type, unlike llama3 below.
  const RopeScalingConfig hunyuan = scaling({{"rope-type", "hunyuan"}, {"dim-factor", 64}});
  EXPECT_EQ(hunyuan.hunyuan.baseFactor, 1000.0);
  EXPECT_EQ(hunyuan.hunyuan.dimFactor, 64.0);
  EXPECT_EQ(hunyuan.hunyuan.offsetFactor, 2.0);
  const RopeScalingConfig llama = scaling({{"rope-type", "llama3"},
                                           {"factor", 8.0},
                                           {"low-freq-factor", 1.0},
                                           {"high-freq-factor", 4.0},
                                           {"original-max-position-embeddings", 8192}});
  EXPECT_EQ(llama.llama3.highFreqFactor, 4.0);
  EXPECT_EQ(llama.llama3.originalMaxPositionEmbeddings, 8192);

  // Names are compared exactly; nothing else is read for an unknown name.
  for (const json& name : {json("LLAMA3"), json(1), json(nullptr), json("llama3 ")}) {
    // The text in factor would raise a type error if it were read, so getting a default record
    // back proves that reading stopped at the name.
    const RopeScalingConfig record = scaling({{"rope-type", name}, {"factor", "not read"}});
    EXPECT_EQ(record, RopeScalingConfig{}) << name;
  }
  // A bare string is not an object with a rope-type key, so it gives a default record even though
  // its text is a valid type name.
  EXPECT_EQ(scaling(json("llama3")), RopeScalingConfig{});
  // rfind with position 0 can only match at the start, so this is a prefix test. It pins the first
  // missing key and leaves the rest of the message open.
  EXPECT_EQ(failure([] { scaling({{"rope-type", "llama3"}, {"factor", 2.0}}); }).rfind(
                "Parsing error for llama3 rope scaling - [json.exception.out_of_range.403] key "
                "'low-freq-factor' not found\nllama3 requires keys",
                0),
            0u);
}

TEST(PositionalEncodingReader, Table) {
  PositionalEncodingTable table;
  // A single object is accepted in place of an array and becomes one entry. The type is not given
  // and defaults to rope, which is why rope-dim must be there.
  dunmar::from_json(json{{"rope-dim", 128}}, table);
  ASSERT_EQ(table.size(), 1u);
  PositionalEncodingConfig expected;
  expected.ropeDim = 128;
  expected.ropeTheta = 10000.0;
  expected.prefix = "default_";
  EXPECT_EQ(table.at("default_"), expected);

  // Same prefix twice: one entry with the second element's values; no prefix: "default_".
  PositionalEncodingTable array;
  // The second "a_" has no rope-theta, and the earlier 1.5 does not survive: a missing optional
  // key is set back to 10000.0. The alibi entry needs no rope-dim.
  dunmar::from_json(json::array({{{"prefix", "a_"}, {"rope-dim", 16}, {"rope-theta", 1.5}},
                                 {{"prefix", "a_"}, {"rope-dim", 32}},
                                 {{"type", "alibi"}}}),
                    array);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array.at("a_").ropeDim, 32);
  EXPECT_EQ(array.at("a_").ropeTheta, 10000.0);
  EXPECT_EQ(array.at("default_").type, PositionalEncodingConfig::ALIBI);

  // A text leaves the table as it was.
  PositionalEncodingTable unchanged = array;
  dunmar::from_json(json("rope"), unchanged);
  EXPECT_EQ(unchanged, array);

  // Rope keys are not read for another type: the entry keeps its values.
  PositionalEncodingTable kept = array;
  dunmar::from_json(json{{"prefix", "a_"}, {"type", "none"}, {"rope-dim", 1}}, kept);
  EXPECT_EQ(kept.at("a_").type, PositionalEncodingConfig::NONE);
  EXPECT_EQ(kept.at("a_").ropeDim, 32);

  // Rope is the one type tested here that insists on rope-dim. An element that is not an object,
  // such as 7, is treated as a rope entry with no keys and fails in the same way.
  const json noDim = {{"type", "rope"}, {"prefix", "p_"}};
  bool runtime = false;
  EXPECT_EQ(failure([&] { PositionalEncodingTable t; dunmar::from_json(noDim, t); }, &runtime),
            "dunmar: mandatory config key : (rope-dim) not found in : " + noDim.dump() + "\n");
  EXPECT_TRUE(runtime);
  EXPECT_EQ(failure([] { PositionalEncodingTable t; dunmar::from_json(json::array({7}), t); }),
            "dunmar: mandatory config key : (rope-dim) not found in : 7\n");
}

TEST(CacheGroupReader, Table) {
  CacheGroupTable one;
  dunmar::from_json(json::array({{{"prefix", "past_"}}}), one);
  ASSERT_EQ(one.size(), 1u);
  // The prefix serves as the table key, and the entry itself still equals a default config.
  EXPECT_EQ(one.at("past_"), CacheGroupConfig{});

  // Its longcontext would be refused too, since keydiff needs a scoring-network. The error names
  // prefix, which shows that the prefix is looked up first.
  const json noPrefix = {{"kv-dim", 8}, {"longcontext", {{"type", "keydiff"}}}};
  EXPECT_EQ(failure([&] {
              CacheGroupTable t;
              dunmar::from_json(json::array({{{"prefix", "a_"}}, noPrefix}), t);
            }),
            "dunmar: mandatory config key : (prefix) not found in : " + noPrefix.dump() + "\n");
  // A plain number is taken as a single group without keys and is refused, whereas null below is
  // simply no groups.
  EXPECT_EQ(failure([] { CacheGroupTable t; dunmar::from_json(json(7), t); }),
            "dunmar: mandatory config key : (prefix) not found in : 7\n");
  // A prefix of the wrong type lets the JSON library's own error through without added text.
  EXPECT_EQ(failure([] { CacheGroupTable t; dunmar::from_json(json::array({{{"prefix", 1}}}), t); }),
            "[json.exception.type_error.302] type must be string, but is number");
  CacheGroupTable none;
  dunmar::from_json(json(nullptr), none);
  EXPECT_TRUE(none.empty());

  // The same prefix again: long context kept unless given again; names and kv-dim re-read.
  CacheGroupTable twice;
  dunmar::from_json(
      json::array({{{"prefix", "g_"},
                    {"attention-mask-tensor-name", "mask_a"},
                    {"kv-dim", 64},
                    {"longcontext", {{"type", "sliding-window"}, {"window-size", 256}}}},
                   {{"prefix", "g_"}, {"cache-index-tensor-name", "idx_b"}}}),
      twice);
  const CacheGroupConfig& g = twice.at("g_");
  EXPECT_EQ(g.attentionMaskTensorName, "");
  EXPECT_EQ(g.cacheIndexTensorName, "idx_b");
  EXPECT_EQ(g.kvDim, -1);
  EXPECT_EQ(g.longcontext.type, ContextManagementConfig::SLIDING_WINDOW);
  EXPECT_EQ(g.longcontext.windowSize, 256);
  // Giving longcontext again without a type turns the policy off. A disabled policy reads no other
  // keys, so the window stays at 256 and the 9 is ignored.
  dunmar::from_json(json::array({{{"prefix", "g_"}, {"longcontext", {{"window-size", 9}}}}}), twice);
  EXPECT_EQ(twice.at("g_").longcontext.type, ContextManagementConfig::DISABLED);
  EXPECT_EQ(twice.at("g_").longcontext.windowSize, 256);

  // An object of objects: member values in member-name order, names unused. "z" comes last
  // and so sets the shared prefix's kv-dim.
  CacheGroupTable object;
  // JSON objects are kept sorted by member name, so "a" is read before "z" whatever the order
  // written here: kv-dim for "k_" is first 1, then 2.
  dunmar::from_json(json{{"z", {{"prefix", "k_"}, {"kv-dim", 2}}},
                         {"a", {{"prefix", "k_"}, {"kv-dim", 1}}},
                         {"m", {{"prefix", "v_"}}}},
                    object);
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.at("k_").kvDim, 2);
  EXPECT_EQ(object.count("z"), 0u);
}

TEST(CacheGroupReader, LongContext) {
  // Filled with values that differ from the defaults, so that a field the reader resets can be
  // told from one it leaves alone.
  ContextManagementConfig preset;
  preset.anchorAlpha = 0.5;
  preset.updateFrequency = 7;
  preset.scoringNetwork = "old.bin";
  preset.reservedTokens = 3;

  ContextManagementConfig sliding = preset;
  // Sliding window reads its own keys only. The missing reserved-tokens goes from 3 to 0, while
  // the anchor-alpha of 0.9 is ignored and the preset 0.5 remains.
  dunmar::from_json(json{{"type", "sliding-window"}, {"window-size", 512}, {"anchor-alpha", 0.9}},
                    sliding);
  EXPECT_EQ(sliding.type, ContextManagementConfig::SLIDING_WINDOW);
  EXPECT_EQ(sliding.windowSize, 512);
  EXPECT_EQ(sliding.reservedTokens, 0);
  EXPECT_EQ(sliding.anchorAlpha, 0.5);
  EXPECT_EQ(sliding.updateFrequency, 7);
  EXPECT_EQ(sliding.scoringNetwork, "old.bin");

  ContextManagementConfig untyped = preset;
  dunmar::from_json(json{{"window-size", 512}}, untyped);
  // Only the type changes: without a known type not even window-size is read. The same expectation
  // serves the next case, where the capital letter makes "Keydiff" an unknown name.
  ContextManagementConfig expected = preset;
  expected.type = ContextManagementConfig::DISABLED;
  EXPECT_EQ(untyped, expected);
  ContextManagementConfig unknown = preset;
  dunmar::from_json(json{{"type", "Keydiff"}, {"scoring-network", "x"}}, unknown);
  EXPECT_EQ(unknown, expected);

  ContextManagementConfig keydiff = preset;
  // For keydiff the optional keys fall back to fixed defaults, not to the record's earlier values:
  // 0.5 becomes 0.02 and 7 becomes 128.
  dunmar::from_json(json{{"type", "keydiff"}, {"scoring-network", "s.bin"}}, keydiff);
  EXPECT_EQ(keydiff.anchorAlpha, 0.02);
  EXPECT_EQ(keydiff.updateFrequency, 128);
  EXPECT_EQ(keydiff.reservedTokens, 0);
  EXPECT_EQ(keydiff.scoringNetwork, "s.bin");

  // scoring-network has no default, so leaving it out is refused even when other keydiff keys are
  // given.
  const json noNetwork = {{"type", "keydiff"}, {"reserved-tokens", 4}};
  EXPECT_EQ(failure([&] {
              ContextManagementConfig r;
              dunmar::from_json(noNetwork, r);
            }),
            "dunmar: mandatory config key : (scoring-network) not found in : " + noNetwork.dump() +
                "\n");
}

TEST(VisionParamReader, MandatoryKeys) {
  // Declared outside the lambda so that its state after the throw can be examined. present and
  // height are stored before width is looked up, so present being true does not mean that both
  // sizes were read.
  VisionParamConfig partial;
  EXPECT_EQ(failure([&] { dunmar::from_json(json{{"height", 448}}, partial); }),
            "dunmar: mandatory config key : (width) not found in : {\"height\":448}\n");
  EXPECT_TRUE(partial.present);
  EXPECT_EQ(partial.height, 448u);

  VisionParamConfig record;
  // Sizes accept any JSON number and booleans: 448.9 is cut to 448 and true becomes 1.
  dunmar::from_json(json{{"height", 448.9}, {"width", true}}, record);
  EXPECT_EQ(record, (VisionParamConfig{true, 448, 1}));

  // Fractions and integers convert differently. The negative fraction clamps to 0, while
  // 4294967297, which is 2^32 + 1, wraps to 1.
  EXPECT_EQ(dunmar::mandatoryConfigUInt(json{{"n", -1.5}}, "n"), 0u);
  EXPECT_EQ(dunmar::mandatoryConfigUInt(json{{"n", 4294967297LL}}, "n"), 1u);
  // An array has no keys, so it is reported as a missing key and not as a type error.
  EXPECT_EQ(failure([] { dunmar::mandatoryConfigUInt(json::array(), "n"); }),
            "dunmar: mandatory config key : (n) not found in : []\n");
  EXPECT_EQ(failure([] { dunmar::mandatoryConfigUInt(json{{"n", "1"}}, "n"); }),
            "[json.exception.type_error.302] type must be number, but is string");
}

TEST(ConfigRoundTrips, WrittenFormReadsBackEqual) {
  // Positional encodings with every rope-scaling type.
  const json scalings[] = {
      {{"rope-type", "default"}},
      {{"rope-type", "llama3"},
       {"factor", 8.0},
       {"low-freq-factor", 1.0},
       {"high-freq-factor", 4.0},
       {"original-max-position-embeddings", 8192}},
      {{"rope-type", "longrope"},
       {"original-max-position-embeddings", 2048},
       {"max-position-embeddings", 8192},
       {"long-factor", {1.0, 1.25}},
       {"short-factor", {0.5}}},
      {{"rope-type", "qwen2vl"}, {"patch-size", 16}},
      {{"rope-type", "qwen2vl-mrope"}, {"mrope-section", {8, 12, 12}}},
      {{"rope-type", "qwen3vl-mrope"}, {"time-step", 2}},
      kYarn,
      {{"rope-type", "linear"}, {"factor", 2.5}},
      {{"rope-type", "hunyuan"}, {"base-factor", 10.0}},
      {{"rope-type", "proportional"}, {"partial-rotary-factor", 0.25}},
  };
  json encodings = json::array();
  int n = 0;
  for (const json& s : scalings) {
    // Elements of a braced list are evaluated left to right, so n++ in the prefix takes effect
    // before the lines after it. The first entry gets prefix "p0_" but rope-dim 65, theta 10000.5
    // and "concat"; the second gets "p1_", 66, 20001.0 and "default".
    encodings.push_back({{"prefix", "p" + std::to_string(n++) + "_"},
                         {"rope-dim", 64 + n},
                         {"rope-theta", 10000.5 * n},
                         {"rope-freqs-type", n % 2 ? "concat" : "default"},
                         {"rope-scaling", s}});
  }
  encodings.push_back({{"prefix", "abs_"}, {"type", "absolute"}});
  // An unknown type is accepted without rope-dim, and the missing prefix puts the entry under
  // "default_".
  encodings.push_back({{"type", "weird"}});
  PositionalEncodingTable table;
  dunmar::from_json(encodings, table);
  // The count holds only while prefixes are distinct, since entries with the same prefix would
  // merge.
  ASSERT_EQ(table.size(), std::size(scalings) + 2);
  const json written = table;
  // Each scaling writes its own group only.
  for (const json& entry : written) {
    // kYarn sits at index 6 of scalings, hence "p6_". Inserting or moving an entry before it means
    // changing this prefix too.
    if (entry.at("prefix") == "p6_") {
      EXPECT_EQ(entry.at("rope-scaling"), kYarn);
    }
  }
  EXPECT_EQ(written.at(0).at("prefix"), "abs_") << written;  // prefix order
  PositionalEncodingTable back;
  // Reads into an empty table, so whatever equality finds there must have come from the written
  // JSON.
  dunmar::from_json(written, back);
  EXPECT_EQ(back, table) << written;

  // Cache groups: prefix order, no kv-dim; each long-context type.
  const json groups = json::array(
      {{{"prefix", "z_"}, {"kv-dim", 64}, {"attention-mask-tensor-name", "m"}},
       {{"prefix", "a_"},
        {"cache-index-tensor-name", "ci"},
        {"longcontext", {{"type", "sliding-window"}, {"window-size", 128}, {"reserved-tokens", 4}}}},
       {{"prefix", "k_"},
        {"longcontext",
         {{"type", "keydiff"},
          {"scoring-network", "s.bin"},
          {"anchor-alpha", 0.5},
          {"update-frequency", 16}}}}});
  CacheGroupTable cache;
  // Three groups given out of prefix order, covering a group without longcontext, a sliding window
  // and keydiff. Only "z_" has a kv-dim.
  dunmar::from_json(groups, cache);
  const json cacheWritten = cache;
  ASSERT_EQ(cacheWritten.size(), 3u);
  EXPECT_EQ(cacheWritten.at(0).at("prefix"), "a_");
  EXPECT_EQ(cacheWritten.at(2).at("prefix"), "z_");
  for (const json& g : cacheWritten) EXPECT_FALSE(g.contains("kv-dim")) << g;
  CacheGroupTable cacheBack;
  dunmar::from_json(cacheWritten, cacheBack);
  cache.at("z_").kvDim = -1;  // not written
  EXPECT_EQ(cacheBack, cache);
  // The writer spells out reserved-tokens as 0 although the input had none, so defaults appear in
  // the output. No window-size is written for this type.
  EXPECT_EQ(json(cache.at("k_").longcontext),
            (json{{"type", "keydiff"},
                  {"anchor-alpha", 0.5},
                  {"reserved-tokens", 0},
                  {"update-frequency", 16},
                  {"scoring-network", "s.bin"}}));

  // A type number outside the known values is written as disabled, with no other keys.
  ContextManagementConfig outside;
  outside.type = 9;
  EXPECT_EQ(json(outside), (json{{"type", "disabled"}}));

  VisionParamConfig vision;
  dunmar::from_json(json{{"height", 448}, {"width", 336}}, vision);
  const json visionWritten = vision;
  // present is not written as a key. Reading the two sizes sets it again, which the comparison
  // below relies on.
  EXPECT_EQ(visionWritten, (json{{"height", 448}, {"width", 336}}));
  VisionParamConfig visionBack;
  dunmar::from_json(visionWritten, visionBack);
  EXPECT_EQ(visionBack, vision);
}

// Floating-point values are cut toward zero and held at the limits of the target type, while JSON
// integers keep their low bits and wrap.
TEST(ConfigConversions, WholeNumbers) {
  using dunmar::config::toI32;
  using dunmar::config::toU32;
  using dunmar::config::toU64;
  EXPECT_EQ(toI32(json(-7.9)), -7);
  // Far below the range, so it stops at the minimum. NaN has no nearest integer and becomes 0.
  EXPECT_EQ(toI32(json(-1e20)), INT32_MIN);
  EXPECT_EQ(toI32(json(std::nan(""))), 0);
  // -4294967297 is -(2^32) - 1; dropping the multiple of 2^32 leaves -1.
  EXPECT_EQ(toI32(json(-4294967297LL)), -1);
  EXPECT_EQ(toU32(json(-1)), UINT32_MAX);
  // The same 2^32 written as an integer would wrap to 0. As a floating-point value it is held at
  // the maximum.
  EXPECT_EQ(toU32(json(4294967296.0)), UINT32_MAX);
  EXPECT_EQ(toU32(json(false)), 0u);
  // This value has no exact double, so the result shows that large integers are not converted by
  // way of floating point.
  EXPECT_EQ(toU64(json(18446744073709551615ULL)), UINT64_MAX);
  EXPECT_EQ(toU64(json(-0.5)), 0u);
  // Values that are neither numbers nor booleans raise the JSON library's type_error; null is not
  // taken as 0.
  EXPECT_THROW(toI32(json::array()), json::type_error);
  EXPECT_THROW(toU64(json(nullptr)), json::type_error);
}

}  // namespace nsp_engine_config_test
}  // namespace
