// LoRA files: configurations, binary sections applied to a loaded model, and "<input>.raw"
// weight files (input layout: LoraFilesModel.hpp).
//  - A "loraConfig" text, its sections looked up in the run's directory, which holds "a.bin"
//    and "b.bin" (texts naming other directories are skipped: a target reads only its own
//    files). It is refused with a runtime error or the JSON library's errors, or gives
//    version 0 to 2, every adapter with one strength per alpha name and every binary section
//    empty or a file of the directory.
//  - A section file applied to one split of the loaded two-split model (as the adapter's own
//    section or as its group's quantisation section): a refused adapter keeps the applied one
//    recorded, and a file that is no binary section of a graph, or a split past the model,
//    leaves the graph records unchanged; a refresh never gives a tensor more dimensions than it has; an
//    applied adapter applies again from the bytes read once, after its file grew.
//    Released, its records put back and the model's own adapter applied again, the model is
//    as loaded.
//  - Weight files of the adapter inputs, read from the adapter's directory (relative to the
//    model's or absolute): applied exactly when every file holds the input's values; the
//    inputs from the first missing or short file on keep their zeros, the ones before it hold
//    their file's values; flushed, every input is zero again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "support/JsonDepth.hpp"
#include "LoraFilesModel.hpp"
#include "support/ResourceManager.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/models/ModelIOSpec.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "dunmar/qnn/GraphInfo.hpp"
#include "dunmar/qnn/QnnApi.hpp"

namespace {

namespace fs = std::filesystem;
namespace lf = tevra::fuzz::lorafiles;
using nlohmann::json;
using tevra::fuzz::check;

// FNV-1a over what a refresh or an adapter writes.
struct Checksum {
  uint64_t h = 1469598103934665603ull;
  void add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  template <class T>
  void value(const T& v) {
    add(&v, sizeof v);
  }
};

void addTensors(Checksum& sum, const Qnn_Tensor_t* tensors, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const Qnn_TensorV1_t& t = tensors[i].v1;
    sum.value(t.id);
    sum.value(t.dataType);
    const Qnn_QuantizeParams_t& q = t.quantizeParams;
    sum.value(q.encodingDefinition);
    sum.value(q.quantizationEncoding);
    if (q.quantizationEncoding == QNN_QUANTIZATION_ENCODING_SCALE_OFFSET) {
      sum.value(q.scaleOffsetEncoding.scale);
      sum.value(q.scaleOffsetEncoding.offset);
    } else if (q.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET) {
      sum.value(q.axisScaleOffsetEncoding.axis);
      sum.value(q.axisScaleOffsetEncoding.numScaleOffsets);
      if (q.axisScaleOffsetEncoding.scaleOffset)
        sum.add(q.axisScaleOffsetEncoding.scaleOffset,
                sizeof(Qnn_ScaleOffset_t) * q.axisScaleOffsetEncoding.numScaleOffsets);
    }
    sum.value(t.rank);
    if (t.dimensions && t.rank) sum.add(t.dimensions, sizeof(uint32_t) * t.rank);
  }
}

// A loaded model and what the target reads of it.
struct Loaded {
  std::shared_ptr<dunmar::Engine> engine;
  dunmar::NspEngine* nsp = nullptr;
  // Every record tensor as loaded, record by record, with its dimensions.
  std::vector<std::pair<Qnn_TensorV1_t, std::vector<uint32_t>>> loaded;

  dunmar::QnnNspBaseModel& model() const { return *nsp->getModel(); }
  const dunmar::QnnApi& api() const { return *model().getQnnApi(); }

  template <class Visit>
  void forEachTensor(Visit visit) const {
    GraphInfo_t** records = *api().getGraphsInfo();
    for (uint32_t g = 0; g < api().getGraphsCount(); ++g) {
      for (uint32_t i = 0; i < records[g]->numInputTensors; ++i) visit(records[g]->inputTensors[i].v1);
      for (uint32_t i = 0; i < records[g]->numOutputTensors; ++i) visit(records[g]->outputTensors[i].v1);
    }
  }
  template <class Visit>
  void forEachTensor(Visit visit) {
    GraphInfo_t** records = *api().getGraphsInfo();
    for (uint32_t g = 0; g < api().getGraphsCount(); ++g) {
      for (uint32_t i = 0; i < records[g]->numInputTensors; ++i) visit(records[g]->inputTensors[i].v1);
      for (uint32_t i = 0; i < records[g]->numOutputTensors; ++i) visit(records[g]->outputTensors[i].v1);
    }
  }
  uint64_t records() const {
    Checksum sum;
    GraphInfo_t** all = *api().getGraphsInfo();
    for (uint32_t g = 0; g < api().getGraphsCount(); ++g) {
      addTensors(sum, all[g]->inputTensors, all[g]->numInputTensors);
      addTensors(sum, all[g]->outputTensors, all[g]->numOutputTensors);
    }
    return sum.h;
  }
  // The adapter inputs of the one variant, by name (the strength among them unless `weightsOnly`).
  std::vector<std::pair<std::string, const dunmar::Tensor*>> loraInputs(bool weightsOnly) const {
    std::vector<std::pair<std::string, const dunmar::Tensor*>> out;
    dunmar::NspModelIOSpec* spec = model().getModelIOSpec();
    const auto* inputs = spec->getInputSpec(*spec->getVariants().begin());
    check(inputs != nullptr, "the model has no input description");
    for (const auto& [name, t] : *inputs)
      if (name.find("lora") != std::string::npos && !(weightsOnly && name == "lora_alpha")) out.emplace_back(name, t);
    return out;
  }
  static size_t bytesOf(const dunmar::Tensor& t) {
    switch (t.type) {
      case dunmar::Tensor::UFIXED_8: return t.count;
      case dunmar::Tensor::UFIXED_16: case dunmar::Tensor::FLOAT_16: return 2 * t.count;
      case dunmar::Tensor::INT_32: case dunmar::Tensor::FLOAT_32: return 4 * t.count;
      case dunmar::Tensor::INT_64: return 8 * t.count;
      default: return 0;
    }
  }
  uint64_t inputs(bool weightsOnly) const {
    Checksum sum;
    for (const auto& [name, t] : loraInputs(weightsOnly)) sum.add(t->data, bytesOf(*t));
    return sum.h;
  }
  void checkRanks() const {
    size_t k = 0;
    forEachTensor([&](const Qnn_TensorV1_t& t) {
      check(t.rank <= loaded[k++].first.rank,
            std::string("a refresh gave ") + (t.name ? t.name : "a tensor") + " more dimensions");
    });
  }
  // Puts back what a refresh writes of every record as loaded (a refresh that took tensors
  // of fewer dimensions leaves records the model's own sections no longer fit). The loaded
  // tensors have no per-axis pairs, so nothing a refresh owns is dropped.
  void restoreRecords() {
    size_t k = 0;
    forEachTensor([&](Qnn_TensorV1_t& t) {
      const auto& [was, dims] = loaded[k++];
      t.id = was.id;
      t.dataType = was.dataType;
      t.quantizeParams = was.quantizeParams;
      t.rank = was.rank;
      if (t.dimensions && !dims.empty()) std::memcpy(t.dimensions, dims.data(), sizeof(uint32_t) * dims.size());
    });
  }
};

struct Fixture {
  std::shared_ptr<dunmar::Env> env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json());
  std::string dir = (tevra::fuzz::runDirectory() / "lora").string();
  fs::path sections = tevra::fuzz::runDirectory() / "sections";
  fs::path weightsModel = tevra::fuzz::runDirectory() / "weights-model";
  std::shared_ptr<dunmar::Context> ctx;
  std::shared_ptr<dunmar::LoraConfig> sectionConfig, weightsConfig;
  Loaded patched, weighted;
  uint64_t baseRecords = 0, baseInputs = 0;

  Fixture() {
    for (const char* name : {"libQnnSystem.so", "libQnnHtp.so", "libcdsprpc.so"}) tevra::fuzz::openStandIn(name);
    fs::create_directories(dir);
    for (const char* name : {"a.bin", "b.bin"}) std::ofstream(dir + "/" + name) << name;
    ctx = dunmar::Context::create(env, "ctx0", json{{"size", lf::kContext}, {"n-vocab", lf::kVocab},
                                                    {"n-embd", lf::kHidden}, {"pad-token", 0}});
    fs::create_directories(sections);
    const auto own = lf::sectionFiles({{"zero", true}}, true);
    json base = json::array();
    for (size_t i = 0; i < own.size(); ++i) {
      tevra::fuzz::writeFile(sections / ("base." + std::to_string(i) + ".bin"), text(own[i]));
      base.push_back("base." + std::to_string(i) + ".bin");
    }
    // Per split s an adapter with "fuzz.bin" at position s of its sections, and one whose
    // group "g<s>" has it at that position of the group's quantisation sections.
    json adapters = json::array({adapter("base", "bin-sections", base)});
    json groups = json::array();
    tevra::fuzz::writeFile(sections / "fuzz.bin", text(own[0]));
    for (uint32_t s = 0; s < lf::kSplits + 2; ++s) {
      json at = json::array();
      for (uint32_t i = 0; i < s; ++i) at.push_back("");
      at.push_back("fuzz.bin");
      adapters.push_back(adapter("split" + std::to_string(s), "bin-sections", at));
      adapters.push_back(adapter("group" + std::to_string(s), "bin-sections", json::array()));
      groups.push_back({{"name", "g" + std::to_string(s)}, {"members", {"group" + std::to_string(s)}},
                        {"quant-bin-sections", at}});
    }
    sectionConfig = makeConfig({{"lora-version", 2}, {"binsection-basedir", sections.string()}, {"lora", adapters},
                                {"group", groups}});
    patched = load(lf::model(false), tevra::fuzz::runDirectory() / "sections-model", sectionConfig);
    check(patched.engine->applyLoraAdapter("base"), "the model's own adapter does not apply");
    baseRecords = patched.records();

    fs::create_directories(weightsModel / "w");
    weightsConfig = makeConfig({{"lora-version", 1},
                                {"lora", {adapter("relative", "path", "w"),
                                          adapter("absolute", "path", (weightsModel / "w").string())}}});
    weighted = load(lf::model(true), weightsModel, weightsConfig);
    check(weighted.model().flushLoraWeights(), "the weight inputs do not flush");
    baseInputs = weighted.inputs(true);
  }

  static std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

  static json adapter(const std::string& name, const char* key, const json& value) {
    return {{"adapter-name", name}, {"alpha-tensor-name", "lora_alpha"}, {"alphas", {"lora_alpha"}},
            {"alpha-tensor-value", {1.0}}, {key, value}};
  }

  std::shared_ptr<dunmar::LoraConfig> makeConfig(const json& config) const {
    return std::make_shared<dunmar::LoraConfig>(config, "loraConfig", env);
  }

  Loaded load(const json& m, const fs::path& at, const std::shared_ptr<dunmar::LoraConfig>& lora) {
    fs::create_directories(at);
    json files = json::array();
    const auto graphs = lf::graphFiles(m);
    for (size_t i = 0; i < graphs.size(); ++i) {
      const std::string name = "graph" + std::to_string(i) + ".bin";
      tevra::fuzz::writeFile(at / name, text(graphs[i]));
      files.push_back(name);
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const json config = {{"type", "qnn-htp"}, {"model-list", files}, {"model-basedir", at.string()},
                         {"backend-lib", (self.parent_path() / "libQnnHtp.so").string()}, {"use-mmap", false},
                         {"debug-path", ""}, {"n-threads", 1}, {"pos-id-dims", 4}, {"rope-theta", 10000.0},
                         {"dynamic-load", false}};
    Loaded l;
    l.engine = dunmar::Engine::create(*ctx, config);
    l.nsp = dynamic_cast<dunmar::NspEngine*>(l.engine.get());
    check(l.nsp != nullptr && l.nsp->getModel() != nullptr, "the LoRA model did not load");
    check(l.model().finalizeLoraState(std::make_shared<dunmar::EngineState>(env, lora)),
          "the model does not take its LoRA configuration");
    l.forEachTensor([&](const Qnn_TensorV1_t& t) {
      check(t.quantizeParams.quantizationEncoding != QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET,
            "a loaded tensor with per-axis quantisation");
      l.loaded.emplace_back(t, std::vector<uint32_t>(t.dimensions, t.dimensions + (t.dimensions ? t.rank : 0)));
    });
    return l;
  }
};

// An empty entry stands for no section.
bool inDirectory(const std::string& path, const std::string& dir) {
  if (path.empty()) return true;
  return path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos &&
         std::filesystem::is_regular_file(path);
}

void configuration(Fixture& f, const uint8_t* data, size_t size) {
  const std::string text = tevra::fuzz::text(data, size);
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) return;
  if (!tevra::jsonNestingFits(text)) return;
  json config = json::parse(text, nullptr, false);
  if (config.is_discarded()) return;
  if (config.is_object()) config["binsection-basedir"] = f.dir;
  std::unique_ptr<dunmar::LoraConfig> lora;
  try {
    lora = std::make_unique<dunmar::LoraConfig>(config, "loraConfig", f.env);
  } catch (const json::exception&) {
    return;
  } catch (const std::runtime_error&) {
    return;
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
}

void section(Fixture& f, const uint8_t* data, size_t size) {
  if (size < 3) return;
  const uint32_t split = data[0] % (lf::kSplits + 2);
  const float strength = static_cast<float>(data[1]) / 64.0f;
  const bool asGroup = (data[2] & lf::kAsGroupSection) != 0;
  const std::string_view file(reinterpret_cast<const char*>(data + 3), size - 3);
  tevra::fuzz::writeFile(f.sections / "fuzz.bin", file);
  tevra::sim::ContextBinary parsed;
  const bool isSection = tevra::sim::parseContextBinary(data + 3, size - 3, parsed, nullptr) &&
                         parsed.kind == tevra::sim::BinaryKind::Section && !parsed.graphs.empty();
  const std::string name = (asGroup ? "group" : "split") + std::to_string(split);
  Loaded& l = f.patched;
  const auto config = l.model().getLoraConfig();
  config->setAlphaValue("lora_alpha", strength);
  bool applied = l.engine->applyLoraAdapter(name);
  l.checkRanks();
  if (data[2] & lf::kGrowAndReapply) {
    // An adapter once read is applied from the bytes read, whatever became of its file.
    tevra::fuzz::writeFile(f.sections / "fuzz.bin", std::string(file) + std::string(4096, '\0'));
    const bool unrefreshed = l.records() == f.baseRecords;
    const bool again = l.engine->applyLoraAdapter(name);
    l.checkRanks();
    // Nothing the first application changed is read by the second one unless it refreshed
    // the records.
    check(again || !applied || !unrefreshed, "a held adapter was refused after its file grew");
    applied = applied || again;
  }
  const std::string recorded = l.engine->getAppliedLoraAdapter();
  if (applied) {
    check(recorded == name, "an applied adapter recorded as " + recorded);
  } else {
    check(recorded == "base", "a refused adapter replaced the applied one with " + recorded);
    if ((!isSection || split >= lf::kSplits) && !(data[2] & lf::kGrowAndReapply))
      check(l.records() == f.baseRecords, "a section refused before any graph changed the graph records");
  }
  // Back to the model as loaded: the file dropped, the strength and applied adapter as
  // before. The graphs' weights are not read by any check; the records are, and only a
  // refresh changes them: they are put back, and the model's own sections refresh
  // the graphs and variants from them again.
  check(l.engine->releaseLoraAdapter(name), "an adapter does not release");
  config->setAlphaValue("lora_alpha", 1.0f);
  if (l.records() == f.baseRecords) {
    config->setAppliedAdapterName("base");
  } else {
    // Also after a refusal: a refresh stopped at a later graph leaves the earlier refreshed.
    l.restoreRecords();
    check(l.engine->applyLoraAdapter("base") && l.records() == f.baseRecords,
          "the model's own adapter does not put its records back");
  }
}

// The fp16 form the model stores of a weight file's first `n` floats.
std::vector<uint16_t> storedForm(const std::string& file, size_t n) {
  std::vector<float> values(n);
  std::memcpy(values.data(), file.data(), n * sizeof(float));
  std::vector<uint16_t> out(n);
  dunmar::fp32ToFp16(out.data(), values.data(), n);
  return out;
}

void weights(Fixture& f, const uint8_t* data, size_t size) {
  if (size < 1) return;
  const bool absolute = (data[0] & lf::kAbsoluteDirectory) != 0;
  size_t at = 1;
  const fs::path dir = f.weightsModel / "w";
  std::vector<std::pair<bool, std::string>> files;  // present, bytes
  for (const std::string& name : lf::weightInputs()) {
    uint16_t length = lf::kAbsentFile;
    if (at + 2 <= size) {
      length = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
      at += 2;
    }
    std::error_code ec;
    fs::remove(dir / (name + ".raw"), ec);
    if (length == lf::kAbsentFile) {
      files.emplace_back(false, std::string());
      continue;
    }
    const size_t n = std::min<size_t>(length, size - at);
    files.emplace_back(true, std::string(reinterpret_cast<const char*>(data + at), n));
    at += n;
    tevra::fuzz::writeFile(dir / (name + ".raw"), files.back().second);
  }
  Loaded& l = f.weighted;
  // The inputs in the order of the files.
  std::vector<std::pair<std::string, const dunmar::Tensor*>> inputs;
  for (const std::string& name : lf::weightInputs())
    for (const auto& input : l.loraInputs(true))
      if (input.first == name) inputs.push_back(input);
  check(inputs.size() == lf::weightInputs().size() && l.loraInputs(true).size() == inputs.size(),
        "the model's weight inputs are not the ones the target writes");
  size_t firstBad = inputs.size();
  for (size_t i = 0; i < inputs.size() && firstBad == inputs.size(); ++i) {
    check(inputs[i].second->type == dunmar::Tensor::FLOAT_16, "a weight input that is not float16");
    if (!files[i].first || files[i].second.size() < inputs[i].second->count * sizeof(float)) firstBad = i;
  }
  const bool applied = l.engine->applyLoraAdapter(absolute ? "absolute" : "relative");
  check(applied == (firstBad == inputs.size()), applied ? "weights applied from a missing or short file"
                                                        : "weights refused from whole files");
  for (size_t i = 0; i < inputs.size(); ++i) {
    const dunmar::Tensor& t = *inputs[i].second;
    const auto* stored = static_cast<const uint16_t*>(t.data);
    if (i < firstBad) {
      check(std::equal(stored, stored + t.count, storedForm(files[i].second, t.count).begin()),
            inputs[i].first + " does not hold its file's values");
    } else {
      check(std::all_of(stored, stored + t.count, [](uint16_t v) { return v == 0; }),
            inputs[i].first + " changed although its file or one before it was refused");
    }
  }
  check(l.model().flushLoraWeights() && l.inputs(true) == f.baseInputs, "flushed weight inputs are not zero again");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tevra::fuzz::silenceStdout();
  tevra::fuzz::lasting<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  if (size >= 1 && data[0] == lf::kSectionInput) {
    section(f, data + 1, size - 1);
  } else if (size >= 1 && data[0] == lf::kWeightsInput) {
    weights(f, data + 1, size - 1);
  } else {
    configuration(f, data, size);
  }
  return 0;
}
