// LoRA configurations: the input is a "loraConfig" object, its sections looked up in the
// run's directory, which holds "a.bin" and "b.bin" (texts naming other directories are
// skipped: a target reads only its own files). The configuration is refused with a runtime
// error or the JSON library's errors, or gives version 0 to 2, every adapter with one
// strength per alpha name and every binary section empty or a file of the directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "JsonDepth.hpp"
#include "ResourceManager.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/LoraConfig.hpp"

namespace {

using tevra::fuzz::check;

struct Fixture {
  std::shared_ptr<dunmar::Env> env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), nlohmann::json());
  std::string dir = (tevra::fuzz::runDirectory() / "lora").string();
  Fixture() {
    std::filesystem::create_directories(dir);
    for (const char* name : {"a.bin", "b.bin"}) std::ofstream(dir + "/" + name) << name;
  }
};

// An empty entry stands for no section.
bool inDirectory(const std::string& path, const std::string& dir) {
  if (path.empty()) return true;
  return path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos &&
         std::filesystem::is_regular_file(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = tevra::fuzz::text(data, size);
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) return 0;
  if (!tevra::jsonNestingFits(text)) return 0;
  nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_discarded()) return 0;
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  if (config.is_object()) config["binsection-basedir"] = f.dir;
  std::unique_ptr<dunmar::LoraConfig> lora;
  try {
    lora = std::make_unique<dunmar::LoraConfig>(config, "loraConfig", f.env);
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  check(lora->getLoraVersion() <= 2, "a LoRA configuration of version " + std::to_string(lora->getLoraVersion()));
  for (const auto& [name, adapter] : lora->getAdapters()) {
    check(adapter != nullptr && adapter->name == name, "an adapter filed under another name");
    check(adapter->alphaNames.size() == adapter->alphaValues.size(), "an adapter's alphas and strengths differ in count");
    for (const auto& section : adapter->binSections)
      check(inDirectory(section, f.dir), "a binary section outside the directory: " + section);
    for (const auto& section : adapter->quantBinSections)
      check(inDirectory(section, f.dir), "a quantised section outside the directory: " + section);
  }
  (void)lora->getAppliedAdapter();
  return 0;
}
