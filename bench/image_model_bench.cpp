// The NPU image model on the simulated HTP backend: quantisation of pixel_values [1, 1, 1024,
// 1176] into u8 and u16 against a memcpy of the float source, the output copy of
// image_features [1, 1, 256, 1280] u16 against a memcpy into a fresh list, the per-load rotary
// tables (L 1024, dim 80) and two 1024 x 1024 float16 masks, and one image end to end beside
// the graph's own execution.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/engines/ModelLoadSteps.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/models/QnnNspImageModel.hpp"
#include "support/ResourceManager.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The patch count is the 32 x 32 grid that qwen() and BM_FillMasks pass as literals (32 * 32 =
// 1024), so a new grid has to be changed in all three places.
constexpr uint32_t kPatches = 1024, kPatchDim = 1176, kTokens = 256, kFeatures = 1280;
constexpr uint64_t kPixels = uint64_t{kPatches} * kPatchDim;

// The public using declarations let BM_GraphExecuteOnly reach graphs[0] directly and time one
// execution without the rest of the inference path.
class BenchModel : public dunmar::QnnNspImageModel {
 public:
  using QnnNspImageModel::QnnNspImageModel;
  using QnnNspImageModel::graphs;
  using QnnNspImageModel::variants;
};

class SkipAdaptor : public dunmar::ModelIOAdaptor {
 public:
  bool setup(std::shared_ptr<dunmar::Env>, dunmar::ModelIOSpec*) override { return true; }
  // Returning false for every call is what BM_OutputCopy relies on to leave the graph execution
  // out of its run.
  bool prepareInputs(const dunmar::InferenceInfo&, const dunmar::ModelIOSpec::TensorMap&) override { return false; }
  const std::string& getName() const override { return m_name; }

 private:
  // getName() returns a reference, so the string has to live as long as the adaptor; a local
  // string there would dangle.
  std::string m_name = "skip";
};

// One tensor description for the context binary. The default kind marks an input; outputs must
// pass "APP_READ" explicitly.
json tensor(const std::string& name, const char* type, std::vector<uint32_t> dims, double scale, int32_t offset,
            const char* kind = "APP_WRITE") {
  return {{"name", name}, {"type", kind}, {"data_type", type}, {"quant", {{"scale", scale}, {"offset", offset}}},
          {"dims", dims}};
}

// A temporary directory with one model binary, and the model loaded from it.
struct Loaded {
  fs::path dir;
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  std::unique_ptr<BenchModel> model;

  // The parameters are taken by value because the constructor overwrites the fields for files and
  // backend; the positional encoding and vision settings of the caller, as qwen() fills them, stay
  // as given.
  Loaded(const json& graph, dunmar::NspEngineParams params) {
    // The process id keeps parallel runs apart, and the graph name keeps apart the models that
    // live together in one process, so each graph needs a name of its own.
    dir = fs::temp_directory_path() / ("tevra-image-bench-" + std::to_string(getpid()) + "-" +
                                       graph["name"].get<std::string>());
    fs::create_directories(dir);
    // The binary has to be on disk before the load steps below, which read it through modelDir and
    // modelFiles.
    tevra::sim::fixtures::writeBytes(dir / "m.bin", tevra::sim::fixtures::makeContextBinary({{"graphs", {graph}}}));
    params.isEncoder = true;
    params.modelDir = dir;
    params.modelFiles = {"m.bin"};
    params.backendLib = std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so";
    params.useMmap = false;
    model = std::make_unique<BenchModel>(env, params);
    std::string failedStep;
    if (!dunmar::runModelLoadSteps(*model, failedStep))
      throw std::runtime_error("image model did not load: " + failedStep);
  }
  ~Loaded() {
    // The model goes before its directory does. The removal reports through an error code because
    // an exception leaving a destructor would end the process.
    model.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The encoder: pixels of `pixelType` in, features read from a seeded weight out (the graph's
// time is that of a load and a store of the features).
json encoderGraph(const char* name, const char* pixelType) {
  // No program step reads pixel_values, so the execution costs the same for either pixel type.
  // Both types share the scale 1/255, which puts a pixel of 1.0 at code 255 in u8 and in u16
  // alike.
  return {{"name", name},
          {"inputs", {tensor("pixel_values", pixelType, {1, 1, kPatches, kPatchDim}, 1.0 / 255, 0)}},
          {"outputs", {tensor("image_features", "ufixed16", {1, 1, kTokens, kFeatures}, 1.0 / 4096, -32768, "APP_READ")}},
          {"weights", {{{"name", "features"}, {"data_type", "float32"}, {"dims", {1, 1, kTokens, kFeatures}}, {"seed", 3}}}},
          {"program", {json::array({"load", "r0", "w:features"}), json::array({"store", "out:image_features", "r0"})}}};
}

// Both statics are initialised by the first call, whichever model it asks for, so callers fetch
// the model before their timed loop to keep two loads out of the measurement.
Loaded& encoder(bool u8) {
  static Loaded u16Model(encoderGraph("vit16", "ufixed16"), {});
  static Loaded u8Model(encoderGraph("vit8", "ufixed8"), {});
  return u8 ? u8Model : u16Model;
}

const std::vector<float>& pixels() {
  static const std::vector<float> values = [] {
    std::vector<float> v(kPixels);
    // A repeatable scatter over [0, 1]: i = 0 gives 0, and i = 1 gives 2654435761 % 1000 = 761,
    // then 761 / 999, about 0.762. The product is taken in 64 bits and does not wrap for kPixels
    // elements.
    for (uint64_t i = 0; i < kPixels; ++i) v[i] = static_cast<float>((i * 2654435761u) % 1000) / 999.0f;
    return v;
  }();
  return values;
}

// The same floats as raw bytes, 1024 * 1176 * 4 = 4816896 of them, in the form runImageInference
// takes. The key must equal the input's name in encoderGraph.
const std::unordered_map<std::string, std::vector<uint8_t>>& pixelInput() {
  static const std::unordered_map<std::string, std::vector<uint8_t>> inputs = [] {
    std::vector<uint8_t> bytes(kPixels * sizeof(float));
    std::memcpy(bytes.data(), pixels().data(), bytes.size());
    return std::unordered_map<std::string, std::vector<uint8_t>>{{"pixel_values", std::move(bytes)}};
  }();
  return inputs;
}

// ---- quantisation of the pixels -------------------------------------------------------------------------

void BM_MemcpyPixelSource(benchmark::State& state) {
  std::vector<uint8_t> dst(kPixels * sizeof(float));
  for (auto _ : state) {
    std::memcpy(dst.data(), pixels().data(), dst.size());
    // The pair makes the copy observable; without it the compiler could drop writes that nothing
    // reads.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dst.size()));
}
BENCHMARK(BM_MemcpyPixelSource)->Unit(benchmark::kMicrosecond);

void BM_QuantizePixels(benchmark::State& state) {
  auto& model = *encoder(state.range(0) == 8).model;
  for (auto _ : state) {
    if (!model.quantizeInput(pixels().data(), "pixel_values", 0, kPixels)) state.SkipWithError("quantize failed");
    benchmark::ClobberMemory();
  }
  // Counts the float bytes read, not the codes written, so the u8 and u16 rates compare directly
  // with BM_MemcpyPixelSource.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixels * sizeof(float)));
  state.SetLabel(state.range(0) == 8 ? "u8" : "u16");
}
BENCHMARK(BM_QuantizePixels)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

// ---- output copy -----------------------------------------------------------------------------------------------

constexpr uint64_t kFeatureBytes = uint64_t{kTokens} * kFeatures * 2;

void BM_MemcpyFeaturesIntoFreshList(benchmark::State& state) {
  const std::vector<uint8_t> src(kFeatureBytes, 1);
  for (auto _ : state) {
    std::vector<uint8_t> out;
    // resize zero-fills the new list before the copy, so this yardstick includes an allocation and
    // two passes over 256 * 1280 * 2 = 655360 bytes.
    out.resize(kFeatureBytes);
    std::memcpy(out.data(), src.data(), kFeatureBytes);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MemcpyFeaturesIntoFreshList)->Unit(benchmark::kMicrosecond);

// No inputs and an adaptor that skips the graphs: the run is the hooks and the output copy.
void BM_OutputCopy(benchmark::State& state) {
  // A model of its own, since an adaptor registered on the one from encoder() would also affect
  // the other benchmarks that share it.
  static Loaded skipping(encoderGraph("vitskip", "ufixed16"), {});
  // Static because the library may enter this function several times while it settles the
  // iteration count, and the adaptor is to be registered once.
  static const bool registered = skipping.model->registerModelIOAdaptor(std::make_shared<SkipAdaptor>());
  if (!registered) state.SkipWithError("adaptor not registered");
  const std::unordered_map<std::string, std::vector<uint8_t>> none;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    if (!skipping.model->runImageInference(none, out)) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OutputCopy)->Unit(benchmark::kMicrosecond);

// ---- per load: tables and masks --------------------------------------------------------------------------------

Loaded& qwen() {
  dunmar::NspEngineParams params;
  dunmar::PositionalEncodingConfig pe;
  // Must agree with the last dimension, 80, of the position_ids_sin and position_ids_cos tensors
  // below.
  pe.ropeDim = 80;
  pe.ropeTheta = 10000.0;
  pe.ropeScaling.ropeType = dunmar::RopeScalingType::QWEN2VL;
  // BM_FillMasks repeats these three numbers in its computeWindowIndex call; keep the two in step.
  pe.ropeScaling.qwen2vl = {2, 14, 112};
  params.positionalEncodings["default_"] = pe;
  params.visionParam = {true, 32, 32};
  const json graph = {
      {"name", "qwen"},
      {"inputs",
       {tensor("pixel_values", "ufixed16", {1, 1, kPatches, kPatchDim}, 1.0 / 65535, 0),
        tensor("position_ids_sin", "float16", {1, 1, kPatches, 80}, 1.0, 0),
        tensor("position_ids_cos", "float16", {1, 1, kPatches, 80}, 1.0, 0),
        tensor("full_attention_mask", "float16", {1, 1, kPatches, kPatches}, 1.0, 0),
        tensor("window_attention_mask", "float16", {1, 1, kPatches, kPatches}, 1.0, 0)}},
      {"outputs", {tensor("image_features", "ufixed16", {1, 1, kTokens, kFeatures}, 1.0, 0, "APP_READ")}}};
  // Later calls build the graph and parameters again but return the model of the first call.
  static Loaded loaded(graph, params);
  return loaded;
}

void BM_RopeTablesAndMasks(benchmark::State& state) {
  auto& model = *qwen().model;
  for (auto _ : state)
    if (!model.calculate_rope_embeddings()) state.SkipWithError("tables failed");
}
BENCHMARK(BM_RopeTablesAndMasks)->Unit(benchmark::kMillisecond);

void BM_MemcpyMaskBytes(benchmark::State& state) {
  // Two masks of 1024 x 1024 elements of 16 bits: 2097152 elements, or 4 MiB. The widening to 64
  // bits comes before the multiplication.
  const std::vector<uint16_t> src(2 * uint64_t{kPatches} * kPatches, 1);
  std::vector<uint16_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * 2);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyMaskBytes)->Unit(benchmark::kMicrosecond);

void BM_FillMasks(benchmark::State& state) {
  auto& model = *qwen().model;
  // Computed once outside the loop, so the time is that of writing the masks and not of finding
  // the windows.
  const auto window = dunmar::QnnNspImageModel::computeWindowIndex(1, 32, 32, 2, 14, 112);
  for (auto _ : state) {
    if (!model.fillVisionAttentionMasks(1, kPatches, window.cumulative)) state.SkipWithError("masks failed");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FillMasks)->Unit(benchmark::kMicrosecond);

// ---- one image ---------------------------------------------------------------------------------------------------

void BM_GraphExecuteOnly(benchmark::State& state) {
  // The same u16 model as in BM_ImageEndToEnd, so the difference between the two times is the
  // host's work around the graph.
  auto& model = *encoder(false).model;
  for (auto _ : state)
    if (!model.graphs[0].execute(0, -1, 100, false, "", false)) state.SkipWithError("execute failed");
}
BENCHMARK(BM_GraphExecuteOnly)->Unit(benchmark::kMicrosecond);

void BM_ImageEndToEnd(benchmark::State& state) {
  auto& model = *encoder(false).model;
  for (auto _ : state) {
    // A new list for each image, so the allocation of the output counts towards the time, as it
    // does in BM_OutputCopy.
    std::vector<uint8_t> out;
    if (!model.runImageInference(pixelInput(), out)) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ImageEndToEnd)->Unit(benchmark::kMicrosecond);

}  // namespace

// The models are function-local statics, so their directories are removed at normal process exit,
// after the last benchmark has run.
BENCHMARK_MAIN();
