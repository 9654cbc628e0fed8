// The sampler's generator state file: the input is "sampler.primary.rng". A refused file
// leaves the generator as it was; an accepted one is the state the standard text form reads,
// saves back to a file that restores to the same state, and then serves 100 draws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/ResourceManager.hpp"

namespace {

using tevra::fuzz::check;

// The vocabulary of the draws: large enough for the nucleus step to keep part of it and for
// the row scans to take their blocks and their tails.
constexpr int kVocabulary = 32;

struct Fixture {
  std::shared_ptr<dunmar::Env> env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), nlohmann::json());
  std::shared_ptr<dunmar::Context> context =
      dunmar::Context::create(env, "ctx", nlohmann::json{{"n-vocab", kVocabulary}});
  std::filesystem::path in = tevra::fuzz::runDirectory() / "in";
  std::filesystem::path out = tevra::fuzz::runDirectory() / "out";
  std::string inText = in.string();
  std::string outText = out.string();
  std::filesystem::path inFile = in / "sampler.primary.rng";
  std::filesystem::path outFile = out / "sampler.primary.rng";
  // One sampler restores the input, the other what it saved. Made once: every input sets
  // their generators before it uses them, and nothing else of theirs changes.
  std::shared_ptr<dunmar::Sampler> sampler = make();
  std::shared_ptr<dunmar::Sampler> again = make();
  std::mt19937 start;
  std::vector<float> logits;

  Fixture() {
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    start = sampler->rng;
    start.discard(5);
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.f, 2.f);
    for (int i = 0; i < kVocabulary; ++i) logits.push_back(dist(gen));
  }

  std::shared_ptr<dunmar::Sampler> make() const {
    return dunmar::Sampler::create(context, nlohmann::json{{"seed", 7}, {"temp", 0.8}, {"top-p", 0.9}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  const tevra::fuzz::RemovedAfterInput cleanup(f.inFile, f.outFile);
  tevra::fuzz::writeFile(f.inFile, std::string_view(reinterpret_cast<const char*>(data), size));
  dunmar::Sampler& sampler = *f.sampler;
  sampler.rng = f.start;
  if (!sampler.restore(f.inText)) {
    check(sampler.rng == f.start, "a refused state file changed the generator");
    return 0;
  }
  std::istringstream standard(tevra::fuzz::text(data, size));
  std::mt19937 expected;
  standard >> expected;
  check(!standard.fail() && sampler.rng == expected, "an accepted state is not the one the text form reads");

  check(sampler.save(f.outText), "a restored state does not save");
  dunmar::Sampler& again = *f.again;
  // A state other than the saved one, so that a restore that changes nothing is seen.
  again.rng = sampler.rng;
  again.rng.discard(1);
  check(again.restore(f.outText) && again.rng == sampler.rng, "save and restore disagree");

  dunmar::Tensor row;
  row.data = f.logits.data();
  row.type = dunmar::Tensor::FLOAT_32;
  row.count = f.logits.size();
  row.dims = {1, static_cast<uint32_t>(f.logits.size())};
  for (int i = 0; i < 100; ++i) {
    const int32_t token = sampler.process(row);
    check(token >= 0 && token < kVocabulary, "a draw outside the vocabulary");
  }
  return 0;
}
