// A scored-eviction model on the simulated backend: the tiny decoder with anchors on a
// scattered 8-bit cache of CL 128, its scoring network in "scorer.bin", and a conversation
// driver that commits every step and reads the whole cache back.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "models/language/NspRunFixture.hpp"

namespace tevra::test {

class KeyDiffRun : public NspRunTest {
 protected:
  static constexpr uint32_t kVocab = 512;

  // `scorerLayers`: layers the scoring network scores (the decoder has 4).
  void setUpKeyDiff(int32_t scorerLayers = 4, const std::string& network = "scorer.bin") {
    json m = tinyDecoder();
    m["cl"] = {128};
    m["kv"] = {{"layout", "scatter"}, {"data_type", "ufixed8"}, {"range", 4}};
    m["anchors"] = true;
    addModel(m);
    const json scorer = {{"kind", "scorer"}, {"layers", scorerLayers}, {"heads", 2}, {"kv_heads", 2},
                         {"head_dim", 16}, {"cl", {128}}, {"kv", m["kv"]}};
    tevra::sim::fixtures::writeBytes(dir.path() / "scorer.bin",
                                     tevra::sim::fixtures::makeContextBinary({{"models", {scorer}}}));
    dunmar::ContextManagementConfig& lc = params.cacheGroups["past_"].longcontext;
    lc.type = dunmar::ContextManagementConfig::KEYDIFF;
    lc.reservedTokens = 2;
    lc.updateFrequency = 4;
    lc.scoringNetwork = network;
    params.contextSize = 512;
  }

  static std::vector<int32_t> prompt(size_t n, size_t salt = 0) {
    std::vector<int32_t> p;
    for (size_t i = 0; i < n; ++i) p.push_back(static_cast<int32_t>((i * 37 + 11 + salt * 101) % kVocab));
    return p;
  }

  // Runs the tokens, commits them and answers the greedy next token (-1 after a failure,
  // whose text is in `error`).
  int32_t step(SimLanguageModel& model, const std::vector<int32_t>& tokens) {
    std::vector<float> out;
    try {
      if (model.runInference(tokens, {}, nullptr, {}, 0, false, {}, out, false) != 1) {
        error = model.m_lastError;
        return -1;
      }
    } catch (const std::exception& e) {
      error = e.what();
      return -1;
    }
    committed += tokens.size();
    if (!model.setKVCacheNPast(committed, {})) {
      error = model.m_lastError;
      return -1;
    }
    return argmax(out.data(), kVocab);
  }

  // `n` greedy tokens after `next`; the generated tokens.
  std::vector<int32_t> decode(SimLanguageModel& model, int32_t next, int n) {
    std::vector<int32_t> generated;
    for (int i = 0; i < n && next >= 0; ++i) {
      generated.push_back(next);
      next = step(model, {next});
    }
    if (next >= 0) generated.push_back(next);
    return generated;
  }

  // The whole cache as the dump writes it.
  std::vector<uint8_t> cacheBytes(SimLanguageModel& model, const std::string& name) {
    model.getKVManager()->block({false, -1});
    const std::string path = (dir.path() / name).string();
    if (!model.getKVManager()->dumpKVCache(path)) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  uint64_t committed = 0;
  std::string error;
};

}  // namespace tevra::test
