// LoRA adapters through the "qnn-htp" engine on the simulated backend: the greedy tokens of a
// query follow the CPU reference with the applied adapter merged at its strength, for
// adapters given as binary sections and as weight files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ModelGen.hpp"
#include "NspEngineLmFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_engine_lora_sim_test {

using nlohmann::json;

constexpr int kSteps = 16;

class NspEngineLoraSimTest : public NspEngineLmTest {
 protected:
  // The tiny decoder with a rank-4 adapter on every query projection, its strength an input.
  static json adapterModel(const json& changes = json::object()) {
    json m = tinyDecoder();
    m.merge_patch({{"lora_rank", 4}, {"lora_alpha_input", true}});
    m.merge_patch(changes);
    return m;
  }

  // The adapter of that seed as one binary section per model file ("<name>.<i>.bin", in the
  // model list's order); `section` gets all of it for the reference.
  json writeSections(const std::string& name, uint64_t seed, std::vector<uint8_t>& section) {
    json adapted = model;
    adapted["lora_section"] = {{"seed", seed}};
    section = sim::fixtures::makeBinarySection({{"models", {adapted}}});
    const sim::ContextBinary all = sim::fixtures::describeContext({{"models", {adapted}}}, sim::BinaryKind::Section);
    json paths = json::array();
    for (size_t i = 0; i < all.graphs.size(); ++i) {
      sim::ContextBinary one;
      one.kind = sim::BinaryKind::Section;
      one.graphs = {all.graphs[i]};
      const auto path = dir.path() / (name + "." + std::to_string(i) + ".bin");
      sim::fixtures::writeBytes(path, sim::writeContextBinary(one));
      paths.push_back(path.string());
    }
    return paths;
  }

  static json adapter(const std::string& name, float alpha, const char* pathKey, const json& path) {
    return {{"adapter-name", name}, {"alpha-tensor-name", "lora_alpha"}, {"alphas", {"lora_alpha"}},
            {"alpha-tensor-value", {alpha}}, {pathKey, path}};
  }

  void useModel(const json& m) {
    model = m;
    writeModel(m);
  }

  std::shared_ptr<dunmar::Engine> makeLoraEngine(const json& lora) {
    json c = config(false);
    c["loraConfig"] = lora;
    auto engine = dunmar::Engine::create(*ctx, c);
    nsp = dynamic_cast<dunmar::NspEngine*>(engine.get());
    return engine;
  }

  // The prompt, then `kSteps` tokens chosen greedily from the engine's logits, each committed.
  static std::vector<int32_t> generate(dunmar::Engine& engine, const std::vector<int32_t>& prompt) {
    std::vector<int32_t> tokens = prompt;
    std::vector<float> logits;
    std::vector<int32_t> next = prompt;
    for (int s = 0; s <= kSteps; ++s) {
      if (engine.process(next, logits, false) == 0 || logits.size() < kLmVocab) {
        ADD_FAILURE() << "step " << s << ": " << engine.m_lastError;
        return tokens;
      }
      if (!engine.updateKV(tokens.size())) {
        ADD_FAILURE() << "updateKV at step " << s;
        return tokens;
      }
      if (s == kSteps) break;
      const auto row = logits.end() - kLmVocab;
      next = {static_cast<int32_t>(std::max_element(row, logits.end()) - row)};
      tokens.push_back(next[0]);
    }
    return tokens;
  }

  json model;
};

// Two cached adapters switched on one engine, then a new strength for the applied one.
TEST_F(NspEngineLoraSimTest, SectionAdaptersFollowTheMergedReference) {
  useModel(adapterModel());
  std::vector<uint8_t> sectionA, sectionB;
  const json pathsA = writeSections("a", 101, sectionA);
  const json pathsB = writeSections("b", 202, sectionB);
  const auto engine = makeLoraEngine({{"lora-version", 2},
                                      {"lora", {adapter("a", 1.0f, "bin-sections", pathsA),
                                                adapter("b", 1.0f, "bin-sections", pathsB)}}});
  ASSERT_NE(nsp, nullptr);
  const std::vector<int32_t> prompt = lmPrompt(40);
  auto expected = [&](const std::vector<uint8_t>& section, float alpha) {
    ref::Reference r = reference();
    r.mergeAdapter(section, alpha);
    return r.greedy(prompt, kSteps);
  };
  const std::vector<int32_t> base = reference().greedy(prompt, kSteps);

  ASSERT_TRUE(engine->applyLoraAdapter("a")) << capture.texts().back();
  EXPECT_EQ(engine->getAppliedLoraAdapter(), "a");
  const std::vector<int32_t> withA = expected(sectionA, 1.0f);
  EXPECT_NE(withA, base) << "the adapter changes nothing: a weak fixture";
  EXPECT_EQ(generate(*engine, prompt), withA);

  engine->reset();
  ASSERT_TRUE(engine->applyLoraAdapter("b"));
  EXPECT_EQ(engine->getAppliedLoraAdapter(), "b");
  const std::vector<int32_t> withB = expected(sectionB, 1.0f);
  EXPECT_NE(withB, withA);
  EXPECT_EQ(generate(*engine, prompt), withB);

  engine->reset();
  ASSERT_TRUE(engine->setLoraStrength("lora_alpha", 0.25f));
  const std::vector<int32_t> quarter = expected(sectionB, 0.25f);
  EXPECT_NE(quarter, withB);
  EXPECT_EQ(generate(*engine, prompt), quarter);
  EXPECT_FALSE(engine->failed()) << engine->m_lastError;
}

// Weight files written by the fixture tool into the adapter inputs (LoRA version 1): nothing
// before the adapter is applied (the inputs start flushed), the merged reference after.
TEST_F(NspEngineLoraSimTest, WeightFileAdapterFollowsTheMergedReference) {
  useModel(adapterModel({{"lora_weight_inputs", true}}));
  sim::fixtures::writeFixtureSet({{"files", {{"style", {{"lora_weights", {{"model", model}, {"seed", 5}}}}}}}},
                                 dir.path());
  const auto engine = makeLoraEngine({{"lora-version", 1}, {"lora", {adapter("style", 0.5f, "path", "style")}}});
  ASSERT_NE(nsp, nullptr);
  const std::vector<int32_t> prompt = lmPrompt(40);
  const std::vector<int32_t> base = reference().greedy(prompt, kSteps);
  EXPECT_EQ(generate(*engine, prompt), base);

  engine->reset();
  ASSERT_TRUE(engine->applyLoraAdapter("style")) << capture.texts().back();
  EXPECT_EQ(engine->getAppliedLoraAdapter(), "style");
  ref::Reference merged = reference();
  merged.mergeAdapterInputs(sim::fixtures::loraWeightValues(model, 5), 0.5f);
  const std::vector<int32_t> expected = merged.greedy(prompt, kSteps);
  EXPECT_NE(expected, base) << "the adapter changes nothing: a weak fixture";
  EXPECT_EQ(generate(*engine, prompt), expected);
  EXPECT_FALSE(engine->failed()) << engine->m_lastError;
}

}  // namespace nsp_engine_lora_sim_test
}  // namespace
}  // namespace tevra::test
