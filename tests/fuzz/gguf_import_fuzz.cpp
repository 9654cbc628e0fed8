// The fixture tool's GGUF import: the input is the model file. The tool refuses it (an
// exception naming the fault, as tevra-fixture reports it) or writes a context binary that
// parses with every graph's model checked, and a tokenizer definition the bridge loads.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "tokenizers/tokenizers_c.h"

namespace {

using tevra::fuzz::check;
namespace fs = std::filesystem;

std::vector<uint8_t> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = tevra::fuzz::runDirectory();
  const fs::path path = dir / "input.gguf";
  const fs::path out = dir / "imported";
  const tevra::fuzz::RemovedAfterInput cleanup(path, out);
  tevra::fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const nlohmann::json model = {{"kind", "decoder"}, {"gguf", path.string()}, {"ar", {1, 32}},
                                {"cl", {64}},        {"splits", 2},         {"kv", {{"data_type", "float16"}}}};
  try {
    tevra::sim::fixtures::writeFixtureSet({{"files", {{"model.bin", {{"context", {{"models", {model}}}}}}}}}, out);
  } catch (const std::exception&) {
    return 0;  // refused
  }
  const std::vector<uint8_t> binary = readAll(out / "model.bin");
  tevra::sim::ContextBinary parsed;
  std::string error;
  check(tevra::sim::parseContextBinary(binary.data(), binary.size(), parsed, &error), "the written binary does not parse");
  check(!parsed.graphs.empty(), "the written binary has no graphs");
  const std::vector<uint8_t> definition = readAll(out / "tokenizer.json");
  TokenizerHandle* tokenizer =
      tokenizers_new_from_str(reinterpret_cast<const char*>(definition.data()), definition.size());
  check(tokenizer != nullptr, "the written tokenizer definition does not load");
  tokenizers_free(tokenizer);
  return 0;
}
