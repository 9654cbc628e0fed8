// The sampler's generator state file: the input is "sampler.primary.rng". A refused file
// leaves the generator as it was; an accepted one is the state the standard text form reads,
// saves back to a file that restores to the same state, and then serves 100 draws.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "ResourceManager.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Sampler.hpp"
#include "dunmar/Tensor.hpp"

namespace {

using tevra::fuzz::check;

struct Fixture {
  std::shared_ptr<dunmar::Env> env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), nlohmann::json());
  std::shared_ptr<dunmar::Context> context =
      dunmar::Context::create(env, "ctx", nlohmann::json{{"n-vocab", 100}});
  std::filesystem::path in = tevra::fuzz::runDirectory() / "in";
  std::filesystem::path out = tevra::fuzz::runDirectory() / "out";
  std::vector<float> logits;

  Fixture() {
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.f, 2.f);
    for (int i = 0; i < 100; ++i) logits.push_back(dist(gen));
  }

  std::shared_ptr<dunmar::Sampler> sampler() const {
    return dunmar::Sampler::create(context, nlohmann::json{{"seed", 7}, {"temp", 0.8}, {"top-p", 0.9}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  {
    std::ofstream file(f.in / "sampler.primary.rng", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto sampler = f.sampler();
  sampler->rng.discard(5);
  const std::mt19937 before = sampler->rng;
  if (!sampler->restore(f.in.string())) {
    check(sampler->rng == before, "a refused state file changed the generator");
    return 0;
  }
  std::istringstream standard(tevra::fuzz::text(data, size));
  std::mt19937 expected;
  standard >> expected;
  check(!standard.fail() && sampler->rng == expected, "an accepted state is not the one the text form reads");

  check(sampler->save(f.out.string()), "a restored state does not save");
  auto again = f.sampler();
  check(again->restore(f.out.string()) && again->rng == sampler->rng, "save and restore disagree");

  dunmar::Tensor row;
  row.data = f.logits.data();
  row.type = dunmar::Tensor::FLOAT_32;
  row.count = f.logits.size();
  row.dims = {1, static_cast<uint32_t>(f.logits.size())};
  for (int i = 0; i < 100; ++i) {
    const int32_t token = sampler->process(row);
    check(token >= 0 && token < 100, "a draw outside the vocabulary");
  }
  return 0;
}
