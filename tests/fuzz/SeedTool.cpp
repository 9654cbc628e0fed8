// tevra-fuzz-seeds <source dir> <output dir>: writes the starting corpus of every fuzz target,
// <output dir>/<target>/..., from the tree's fixtures: the committed configuration and
// tokenizer texts, and model files made by the test writer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "KvDumpModel.hpp"
#include "LoraFilesModel.hpp"
#include "ModelGen.hpp"
#include "SimFixtures.hpp"
#include "support/GgufWriter.hpp"
#include "support/package/PackageWriter.hpp"

namespace fs = std::filesystem;

namespace {

// Files of the same name in different fixture folders overwrite each other: the corpus
// keeps one, which is enough of a start.
void copyInto(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::copy_file(file, dir / file.filename(), fs::copy_options::overwrite_existing, ec);
}

// Every *.json below `root`, split into tokenizer definitions and the rest.
void collectJson(const fs::path& root, std::vector<fs::path>& configs, std::vector<fs::path>& tokenizers) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const std::string name = entry.path().filename().string();
    if (name.find("tokenizer") != std::string::npos) {
      // The large definitions slow every mutation of theirs; the small ones cover the kinds.
      if (entry.file_size() <= 256 * 1024) tokenizers.push_back(entry.path());
    } else if (entry.file_size() <= 65536) {
      configs.push_back(entry.path());
    }
  }
}

const char* const kConfigTargets[] = {"config_dialog", "config_profile", "config_engine",
                                      "config_embedding", "config_sampler", "config_node",
                                      "config_pipeline", "config_accuracy", "config_encoder_decoder"};

// Small model files of the test writer: the metadata the CPU model reads, every value type,
// F32 and F16 tensors with their data, and a tensor-less file.
void writeGgufSeeds(const fs::path& dir) {
  using tevra::test::GgufType;
  using tevra::test::GgufWriter;
  std::error_code ec;
  fs::create_directories(dir, ec);
  GgufWriter model;
  model.string("general.architecture", "llama")
      .scalar("llama.context_length", GgufType::UInt32, uint32_t{64})
      .scalar("llama.block_count", GgufType::UInt32, uint32_t{1})
      .scalar("llama.embedding_length", GgufType::UInt32, uint32_t{8})
      .scalar("llama.attention.head_count", GgufType::UInt32, uint32_t{2})
      .scalar("llama.attention.head_count_kv", GgufType::UInt32, uint32_t{1})
      .scalar("llama.attention.layer_norm_rms_epsilon", GgufType::Float32, 1e-5f)
      .stringArray("tokenizer.ggml.tokens", {"<s>", "</s>", "a", "b"})
      .array<float>("tokenizer.ggml.scores", GgufType::Float32, {0.f, 0.f, -1.f, -2.f})
      .alignment(32);
  std::vector<uint8_t> f32(4 * sizeof(float), 0x3f);
  std::vector<uint8_t> f16(4 * 2, 0x3c);
  model.tensor("token_embd.weight", {2, 2}, 0, f32).tensor("output_norm.weight", {4}, 1, f16);
  model.write(dir / "llama.gguf");

  GgufWriter kinds;
  kinds.scalar("u8", GgufType::UInt8, uint8_t{1}).scalar("i8", GgufType::Int8, int8_t{-1})
      .scalar("u16", GgufType::UInt16, uint16_t{2}).scalar("i16", GgufType::Int16, int16_t{-2})
      .scalar("i32", GgufType::Int32, int32_t{-3}).scalar("b", GgufType::Bool, uint8_t{1})
      .scalar("u64", GgufType::UInt64, uint64_t{4}).scalar("i64", GgufType::Int64, int64_t{-4})
      .scalar("f64", GgufType::Float64, 0.5).string("model.operation.rope_complex_organization", "AoS")
      .array<uint16_t>("a16", GgufType::UInt16, {1, 2, 3});
  kinds.write(dir / "kinds.gguf");
}

// Generator states in the standard text form, fresh and part-way through.
void writeSamplerSeeds(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::mt19937 generator(5489u);
  for (const unsigned long long skip : {0ull, 623ull, 1000ull}) {
    generator.discard(skip);
    std::ofstream(dir / ("after-" + std::to_string(skip) + ".rng")) << generator;
  }
}

// kv_dump inputs, each its kind byte and the file: whole dumps that fit the target's cache
// (empty, one entry, part-way, full), CPU engine cache files of each layout holding 0, 1 and
// all but one of its rows, GPU cache files of 0, 1 and every position, and kv-share inputs
// (each flags byte) over primary dumps of 4 and 32 values per head.
void writeKvDumpSeeds(const fs::path& dir) {
  namespace kvdump = tevra::fuzz::kvdump;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto write = [&dir](const std::string& name, uint8_t kind, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir / name, std::ios::binary);
    out.put(static_cast<char>(kind));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  for (const uint16_t entries : {0, 1, 5, 64})
    write("entries-" + std::to_string(entries) + ".kv", 0, kvdump::dump(entries, static_cast<uint8_t>(entries)));
  for (size_t l = 0; l < kvdump::cpuLayouts().size(); ++l) {
    const dunmar::cpukv::Layout& layout = kvdump::cpuLayouts()[l];
    kvdump::CpuCache cache(layout);
    cache.fill();
    for (const uint32_t positions : {0u, 1u, layout.rows - 1}) {
      const fs::path file = dir / "cpu.tmp";
      dunmar::cpukv::save(file.string(), layout, cache.buffers(), positions);
      std::ifstream in(file, std::ios::binary);
      write("cpu-" + std::to_string(l) + "-" + std::to_string(positions) + ".kv", 1,
            {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
      fs::remove(file, ec);
    }
  }
  for (const uint16_t positions : {uint16_t{0}, uint16_t{1}, static_cast<uint16_t>(kvdump::kGpuPositions)})
    write("gpu-" + std::to_string(positions) + ".kv", 2, kvdump::gpuFile(positions, static_cast<uint8_t>(positions)));
  for (const uint16_t dim : {4, 32})
    for (uint8_t flags = 0; flags < 4; ++flags) {
      const std::vector<uint8_t> primary = kvdump::primaryDump(2, 2, dim, 5, flags);
      // The secondary's header: its own dtype and length, the primary's layers, heads and width.
      std::vector<uint8_t> bytes{flags};
      bytes.insert(bytes.end(), primary.begin(), primary.begin() + 16);
      bytes[1 + 8] = dunmar::cpukv::kDtype;
      bytes[1 + 14] = 9;
      bytes.insert(bytes.end(), primary.begin(), primary.end());
      write("share-" + std::to_string(dim) + "-" + std::to_string(flags) + ".kv", 3, bytes);
    }
}

// A small binary of op-program graphs (every operand kind, both quantisations, a variant
// family) and the tiny model the run tool answers with, when it fits the binaries' length.
std::vector<std::vector<uint8_t>> contextBinaries(const fs::path& source, const fs::path& scratch) {
  const nlohmann::json small = nlohmann::json::parse(R"({
    "binary_info_version": 3, "num_nsps": 2,
    "graphs": [
      {"name": "g", "graph_info_version": 2,
       "inputs": [{"name": "x", "data_type": "ufixed16", "quant": {"scale": 0.1, "offset": -5}, "dims": [1, 4]},
                  {"name": "kv", "data_type": "ufixed8", "quant": {"axis": 1, "scale_offsets": [[0.5, 1], [0.25, 2]]},
                   "dims": [1, 2, 4]}],
       "outputs": [{"name": "y", "data_type": "float16", "dims": [1, 8]},
                   {"name": "kv_out", "data_type": "ufixed8", "quant": {"axis": 1, "scale_offsets": [[0.5, 1], [0.25, 2]]},
                    "dims": [1, 2, 4]}],
       "weights": [{"name": "w", "data_type": "float32", "dims": [4], "seed": 9}],
       "program": [["load", "r0", "in0"], ["load", "r1", "w0"], ["add", "r2", "r0", "r1"],
                   ["concat", "r3", "r2", "r0"], ["store", "out0", "r3"], ["copy", "out1", "in1"]]}],
    "variants": [{"prefix": "v", "ar": [1], "cl": [16],
                  "graph": {"inputs": [{"name": "a", "data_type": "int32", "dims": [1, "ar"]}],
                            "outputs": [{"name": "b", "data_type": "int32", "dims": [1, "ar"]}],
                            "program": [["copy", "out0", "in0"]]}}]})");
  std::vector<std::vector<uint8_t>> binaries = {tevra::sim::fixtures::makeContextBinary(small)};
  std::ifstream tiny(source / "apps/tevra-run/tiny-model.json");
  if (tiny) {
    for (const auto& path : tevra::sim::fixtures::writeFixtureSet(nlohmann::json::parse(tiny), scratch)) {
      std::error_code ec;
      if (fs::file_size(path, ec) > 256 * 1024) continue;
      std::ifstream in(path, std::ios::binary);
      binaries.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return binaries;
}

void writeSeed(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Context binaries; containers holding a binary, configuration texts and use cases; package
// files 0 with a type-1 record around the binary and with another registered type.
void writeBinarySeeds(const fs::path& source, const fs::path& out) {
  const fs::path scratch = out / "scratch";
  std::error_code ec;
  fs::create_directories(scratch, ec);
  const auto binaries = contextBinaries(source, scratch);
  for (size_t i = 0; i < binaries.size(); ++i)
    writeSeed(out / "context_binary" / ("binary-" + std::to_string(i) + ".bin"), binaries[i]);

  writeSeed(scratch / "small.bin", binaries.front());
  // The run tool's dialog configuration as the use-case's record.
  std::ifstream dialogFile(source / "apps/tevra-run/tiny-dialog.json");
  const nlohmann::json dialog = dialogFile ? nlohmann::json::parse(dialogFile, nullptr, false) : nlohmann::json::object();
  const nlohmann::json container = {
      {"records",
       {{{"name", "genai.artifact.ctx"}, {"file", "small.bin"}},
        {{"name", "genai.artifact.chat.json"}, {"json", dialog}},
        {{"name", "genai.artifact.empty"}, {"text", ""}}}},
      {"genai_metadata",
       {{"use-cases", {{{"name", "chat"}, {"config", {{"name", "chat.json"}}}},
                       {{"name", "other"}, {"config", {{"name", "empty"}}}}}}}}};
  writeSeed(out / "dlc_container" / "container.dlc", tevra::sim::fixtures::makeDlc(container, scratch));

  tevra::test::package::PackageSpec tevraRecord;
  tevraRecord.payloads = {binaries.front(), {}};
  tevraRecord.texts = {{"htp_cfg", R"({"dialog": {"version": 1}})"}, {"tokenizer_cfg", "{}"},
                       {"htp_backend_cfg", "{}"}, {"backend_type", "htp"}};
  writeSeed(out / "model_package" / "tevra-record.pkg", tevra::test::package::fileBytes(tevraRecord, 0));
  tevra::test::package::PackageSpec otherType;
  otherType.payloads = {{1, 2, 3}, {}};
  otherType.metaType = 2;
  writeSeed(out / "model_package" / "type-2.pkg", tevra::test::package::fileBytes(otherType, 0));
  fs::remove_all(scratch, ec);
}

// Host configurations of the plug-in backend, each after its SoC byte (0 none, 1 676, 2 690):
// the run tool's dialog configuration naming the target's backend-extension file, and the
// presets over the target's package file.
void writePluginSeeds(const fs::path& source, const fs::path& dir) {
  std::ifstream dialogFile(source / "apps/tevra-run/tiny-dialog.json");
  nlohmann::json native = dialogFile ? nlohmann::json::parse(dialogFile, nullptr, false) : nlohmann::json();
  if (native.is_object()) native["dialog"]["engine"]["backend"]["extensions"] = "htp.json";
  const std::pair<const char*, nlohmann::json> hosts[] = {
      {"native-dialog", native},
      {"llm", {{"model_type", "llm"}, {"model", {{"path", {"model0.pkg", "absent.pkg", 3}}}}, {"prefix_path", "tiny.bin"}}},
      {"vlm", {{"backend_type", "htp"}, {"vlm_model", {{"llm_path_list", {"model0.pkg"}}, {"vocab_embed_path", "tiny.bin"}}}}},
      {"embedding", {{"model_type", "embedding"}, {"embedding_model", {{"path", "model0.pkg"}}}}},
  };
  for (const auto& [name, host] : hosts) {
    for (uint8_t soc = 0; soc < 3; ++soc) {
      std::vector<uint8_t> bytes{soc};
      const std::string text = host.dump();
      bytes.insert(bytes.end(), text.begin(), text.end());
      writeSeed(dir / (std::string(name) + "-" + std::to_string(soc) + ".json"), bytes);
    }
  }
}

// The lora_files target's adapters (LoraFilesModel.hpp): a real adapter's section for each
// split, alone and as its group's section, both graphs' sections in one file (at split 0 and
// past the model at split 1), the model's own sections with their tensors (also with a
// dimension more or fewer), a section applied again after its file grew; the weight files of a real adapter whole, one cut short, one
// missing.
void writeLoraSeeds(const fs::path& dir) {
  namespace lf = tevra::fuzz::lorafiles;
  const auto sections = lf::sectionFiles({{"seed", 101}, {"alpha", 1.0}}, false);
  auto sectionSeed = [&](const std::string& name, uint8_t split, uint8_t flags, const std::vector<uint8_t>& file) {
    std::vector<uint8_t> bytes{lf::kSectionInput, split, 64, flags};
    bytes.insert(bytes.end(), file.begin(), file.end());
    writeSeed(dir / name, bytes);
  };
  for (uint8_t s = 0; s < sections.size(); ++s) {
    sectionSeed("section-split" + std::to_string(s) + ".bin", s, 0, sections[s]);
    sectionSeed("group-split" + std::to_string(s) + ".bin", s, lf::kAsGroupSection, sections[s]);
  }
  nlohmann::json adapted = lf::model(false);
  adapted["lora_section"] = {{"seed", 202}};
  const auto both = tevra::sim::fixtures::makeBinarySection({{"models", {adapted}}});
  sectionSeed("section-both-graphs.bin", 0, 0, both);
  sectionSeed("section-both-graphs-split1.bin", 1, 0, both);
  // The first input with a dimension more (no refresh fits) and one fewer (it fits, and the
  // model's own sections no longer do).
  auto firstInput = [](int change) {
    return [change](tevra::sim::GraphDesc& g) {
      auto& dims = g.inputs.front().dims;
      if (change > 0) dims.insert(dims.begin(), 1);
      else dims.erase(dims.begin());
    };
  };
  sectionSeed("section-rank-up.bin", 0, 0, lf::sectionFiles({{"zero", true}}, true, firstInput(1))[0]);
  sectionSeed("section-rank-down.bin", 0, 0, lf::sectionFiles({{"zero", true}}, true, firstInput(-1))[0]);
  sectionSeed("section-own-tensors.bin", 1, 0, lf::sectionFiles({{"zero", true}}, true)[1]);
  sectionSeed("section-grown-reapplied.bin", 1, lf::kGrowAndReapply, sections[1]);

  const auto values = tevra::sim::fixtures::loraWeightValues(lf::model(true), 5);
  auto weightsSeed = [&](const std::string& name, uint8_t flags, size_t shortened, size_t missing) {
    std::vector<uint8_t> bytes{lf::kWeightsInput, flags};
    for (size_t i = 0; i < lf::weightInputs().size(); ++i) {
      const std::vector<float>& v = values.at(lf::weightInputs()[i]);
      size_t length = i == missing ? lf::kAbsentFile : v.size() * sizeof(float) - (i == shortened ? 2 : 0);
      bytes.push_back(static_cast<uint8_t>(length));
      bytes.push_back(static_cast<uint8_t>(length >> 8));
      if (i == missing) continue;
      const auto* raw = reinterpret_cast<const uint8_t*>(v.data());
      bytes.insert(bytes.end(), raw, raw + length);
    }
    writeSeed(dir / name, bytes);
  };
  weightsSeed("weights-whole.bin", 0, SIZE_MAX, SIZE_MAX);
  weightsSeed("weights-absolute.bin", lf::kAbsoluteDirectory, SIZE_MAX, SIZE_MAX);
  weightsSeed("weights-short.bin", 0, 2, SIZE_MAX);
  weightsSeed("weights-missing.bin", 0, SIZE_MAX, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <source dir> <output dir>\n", argv[0]);
    return 2;
  }
  const fs::path source(argv[1]);
  const fs::path out(argv[2]);
  std::vector<fs::path> configs, tokenizers;
  for (const char* dir : {"tests/fixtures", "tests/bridges/fixtures", "apps/tevra-run"}) {
    collectJson(source / dir, configs, tokenizers);
  }
  for (const char* target : kConfigTargets) {
    for (const auto& file : configs) copyInto(file, out / target);
  }
  for (const auto& file : tokenizers) copyInto(file, out / "tokenizer_json");
  writeGgufSeeds(out / "gguf");
  writeSamplerSeeds(out / "sampler_state");
  writeKvDumpSeeds(out / "kv_dump");
  writeBinarySeeds(source, out);
  writePluginSeeds(source, out / "plugin_config");
  writeLoraSeeds(out / "lora_files");
  return 0;
}
