// An image encoder for the image node's tests, registered through the encoder factory's test
// hook in place of the shipped "ImageEncoder": it reports the model inputs it is told to,
// records what each encoding received, answers with `rows` x `width` float rows (row r,
// element i: r + i / 100) and fails while `fail` is set.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/encoders/EncoderFactory.hpp"

namespace tevra::test {

class FakeImageEncoder : public dunmar::Encoder {
 public:
  struct Script {
    std::vector<std::string> inputs{"pixel_values"};
    uint32_t rows = 2, width = 4;
    bool fail = false;
    std::vector<Inputs> encoded;
  };
  static Script& script() {
    static Script s;
    return s;
  }

  FakeImageEncoder(const std::shared_ptr<dunmar::Env>& env, const nlohmann::json& config)
      : Encoder(env, "ImageEncoder", config) {}

  bool encode(const Inputs& inputs, std::vector<uint8_t>& embeddings) override {
    Script& s = script();
    s.encoded.push_back(inputs);
    if (s.fail) return false;
    std::vector<float> values(size_t{s.rows} * s.width);
    for (uint32_t r = 0; r < s.rows; ++r)
      for (uint32_t i = 0; i < s.width; ++i) values[r * s.width + i] = static_cast<float>(r) + i / 100.0f;
    embeddings.resize(values.size() * sizeof(float));
    if (!values.empty()) std::memcpy(embeddings.data(), values.data(), embeddings.size());
    return true;
  }
  using Encoder::encode;
  void input_names(std::unordered_set<std::string>& names) override {
    for (const auto& n : script().inputs) names.insert(n);
  }
  void output_dimensions(std::vector<uint32_t>& dimensions) override { dimensions = {script().rows, script().width}; }
  // Float output: the presets stand.
  void outputTensorQuantParam(std::string&, double&, int32_t&, float&) override {}
};

// Registers the fake for the lifetime of the object, with a fresh script.
struct FakeImageKind {
  FakeImageKind() {
    FakeImageEncoder::script() = {};
    dunmar::detail::registerTestEncoder("ImageEncoder", [](const std::shared_ptr<dunmar::Env>& env, const nlohmann::json& c) {
      return std::make_unique<FakeImageEncoder>(env, c);
    });
  }
  ~FakeImageKind() { dunmar::detail::registerTestEncoder("ImageEncoder", {}); }
};

}  // namespace tevra::test
