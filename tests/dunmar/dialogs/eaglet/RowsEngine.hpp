// An engine for tests of the "eaglet" dialog whose feature steps hand out scripted rows:
// call k gives script[k], one row per token run, each naming its best and second-best token
// (logits 2 and 1, the token 90 at 0, every other one far below). Every feature step, commit
// and keep mask is kept; the named buffers are plain byte arrays.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EagletFixture.hpp"
#include "dunmar/engines/Engine.hpp"

namespace tevra::test {

class RowsEngine : public dunmar::Engine {
 public:
  struct Call {
    std::vector<int32_t> tokens;
    std::vector<int32_t> rows;
    int32_t start;
    std::vector<int32_t> attention;
  };
  explicit RowsEngine(dunmar::Context& ctx) : dunmar::Engine(ctx, "rows", nlohmann::json::object()) {}
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 0; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 0; }
  size_t process(const std::vector<uint8_t>& embeddings, const void*, const std::vector<int32_t>& selected,
                 int32_t start, bool, const std::vector<int32_t>& attention, dunmar::Tensor& out, bool) override {
    Call call{{}, selected, start, attention};
    for (size_t at = 0; at + kEagletRowBytes <= embeddings.size(); at += kEagletRowBytes) {
      int32_t token = 0;
      std::memcpy(&token, embeddings.data() + at, 4);
      call.tokens.push_back(token);
    }
    const size_t index = calls.size();
    calls.push_back(call);
    const auto& rows = index < script.size() ? script[index] : std::vector<std::pair<int32_t, int32_t>>{};
    std::vector<std::pair<int32_t, int32_t>> given = rows;
    if (anyRows) given.resize(call.tokens.size(), {1, 2});
    EXPECT_EQ(given.size(), call.tokens.size()) << "draft call " << index;
    logits.assign(given.size() * 97, -1e9f);
    for (size_t r = 0; r < given.size(); ++r) {
      logits[r * 97 + static_cast<size_t>(given[r].first)] = 2.0f;
      logits[r * 97 + static_cast<size_t>(given[r].second)] = 1.0f;
      logits[r * 97 + 90] = 0.0f;
    }
    out.data = logits.data();
    out.type = dunmar::Tensor::FLOAT_32;
    out.scale = 1.0;
    out.offset = 0;
    out.count = logits.size();
    out.borrowed = true;
    return call.tokens.size();
  }
  bool updateKV(size_t n) override {
    commits.push_back(n);
    return refuseCommit != static_cast<int>(commits.size());
  }
  bool updateKV(size_t n, const std::vector<bool>& keep) override {
    commits.push_back(n);
    keeps.push_back(keep);
    return refuseCommit != static_cast<int>(commits.size());
  }
  int64_t getIOBufferByName(void*& buffer, const std::string& name, bool) override {
    buffer = name == "last_hidden_states" ? features.data() : inputs.data();
    return 1;
  }
  size_t getEmbeddingVectors() override { return kEagletRowBytes; }

  std::vector<std::vector<std::pair<int32_t, int32_t>>> script;
  std::vector<Call> calls;
  std::vector<size_t> commits;
  std::vector<std::vector<bool>> keeps;
  int refuseCommit = 0;
  bool anyRows = false;  // any call gets a row per token  // the commit of this number (from 1) answers false
  std::vector<uint8_t> inputs = std::vector<uint8_t>(64 * kEagletRowBytes);
  std::vector<float> logits;
  std::vector<uint8_t> features = std::vector<uint8_t>(64);
};

}  // namespace tevra::test
