// The presets' translation over package sets (which files reach the preloading entry, the
// prefix file, the package's backend-extension text over a named file, the table setting of
// "vlm", the embedding preset's sizes) and the encoder's tokenizer sources.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendTesting.hpp"
#include "Dialog.hpp"
#include "Embedding.hpp"

namespace tevra::test::plugin {
namespace {
namespace presets_test {

using nlohmann::json;
using tanzo::sorvik::PRESET_EMBEDDING;
using tanzo::sorvik::PRESET_LLM;
using tanzo::sorvik::PRESET_VLM;

// A two-file package set of marker payloads (4 KiB and 8 KiB, the first recording 3 NSPs)
// whose configuration is a native dialog configuration naming an extension file.
struct PackageSet {
  // The package files are written into this member's directory and "files" holds their paths, so
  // it is declared first and has to live as long as they are used.
  NativeFiles native;
  std::vector<std::string> files;
  // The text says where it came from, so a test reading the working copy can tell it from the
  // extension file that the configuration names.
  std::string preloadedExtensions = R"({"devices": [{"from": "package"}]})";
  // The changes are applied as a JSON merge patch on the "dialog" object: nested objects are
  // merged key by key, a null removes a key, and the default empty object changes nothing. The
  // native configuration itself is left as it was, since a copy is patched.
  explicit PackageSet(const json& dialogChanges = json::object()) {
    package::PackageSpec spec;
    spec.payloads = {package::markerPayload(4096, 16, "num_nsps=3"), package::markerPayload(8192, 0, "")};
    json config = native.config;
    config["dialog"].merge_patch(dialogChanges);
    spec.texts = {{"htp_cfg", config.dump()},
                  {"tokenizer_cfg", e2e::injectiveTokenizer()},
                  {"htp_backend_cfg", preloadedExtensions}};
    files = package::writeFiles(spec, native.dir.path());
  }
};

// Returns the library's live object, not a copy, so a test can alter its JSON after init. It needs
// a backend that holds a dialog config, because the lookup result is dereferenced unchecked.
tevra::Dialog::Config& dialogConfig(const Backend& b) {
  return *tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(b->dialog_config()));
}

TEST(PluginPresets, LlmTakesTheExistingFilesInOrder) {
  SocId soc;
  PackageSet set;
  const std::string prefix = writeText(set.native.dir.path() / "prefix.bin", "p");
  json preset = {{"model_type", "llm"},
                 {"model", {{"path", {set.files[0], (set.native.dir.path() / "none.pkg").string(), 5, set.files[1]}}}},
                 {"prefix_path", prefix}};
  Backend b(preset.dump());
  ASSERT_EQ(b->init(), 0);
  EXPECT_EQ(b->config_format(), PRESET_LLM);
  const auto& preloaded = dialogConfig(b).getPreloadedModels();
  // Exactly two buffers are left, and their sizes are matched to the first and last files in the
  // list, so the skipped entries leave no gap and the order is kept.
  ASSERT_EQ(preloaded.buffers.size(), 2u);
  EXPECT_EQ(preloaded.buffers[0].size, std::filesystem::file_size(set.files[0]));
  EXPECT_EQ(preloaded.buffers[1].size, std::filesystem::file_size(set.files[1]));
  EXPECT_EQ(preloaded.prefix_path, prefix);
  EXPECT_EQ(b->num_nsps(), 3);
  // The package's extension text, not the file the configuration names.
  EXPECT_EQ(readText(b->htp_config_path()), set.preloadedExtensions);
  EXPECT_EQ(dialogConfig(b).getJson().at(json::json_pointer("/dialog/engine/backend/extensions")),
            b->htp_config_path());

  // A prefix that is no file is left out without a message.
  preset["prefix_path"] = (set.native.dir.path() / "none.bin").string();
  Backend second(preset.dump());
  ASSERT_EQ(second->init(), 0);
  EXPECT_EQ(dialogConfig(second).getPreloadedModels().prefix_path, "");
}

TEST(PluginPresets, RefusalsOfThePresets) {
  SocId soc;
  PackageSet set;
  const std::string none = (set.native.dir.path() / "none.pkg").string();
  // The LLM preset drops missing files and fails only when none is left, but the VLM preset stops
  // at the first missing one with its own status, -10. An empty VLM list passes that check and is
  // refused by the library instead. So is native.bin, which exists and thus passes the file check,
  // but is a bare context binary rather than a package.
  const struct {
    json preset;
    int32_t status;
    std::string message;
  } cases[] = {
      {{{"model_type", "llm"}, {"model", {{"path", {none, 5}}}}}, -1,
       "No valid model files found in configuration '/model/path'."},
      {{{"model_type", "llm"}, {"model", {{"path", 5}}}}, -1, "No valid model files found in configuration '/model/path'."},
      {{{"model_type", "embedding"}}, -1, "Configuration missing mandatory field '/embedding_model/path'."},
      {{{"model_type", "llm"}, {"model", {{"path", set.native.bin}}}}, -1,
       "Failed to create the dialog config from configuration:\n"},
      {{{"model_type", "vlm"}, {"vlm_model", {{"llm_path_list", {set.files[0], none}}, {"vocab_embed_path", "t"}}}},
       -10, "Generator model path is not available : " + none},
      {{{"model_type", "vlm"}, {"vlm_model", {{"llm_path_list", json::array()}, {"vocab_embed_path", "t"}}}}, -1,
       "Failed to create the dialog config from configuration:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset.dump());
    BackendLog log;
    Backend b(c.preset.dump());
    EXPECT_EQ(b->init(), c.status);
    ASSERT_FALSE(log.lines().empty());
    // The last line is the one checked, since other lines may be logged before the refusal. Only
    // its start is compared, because some messages go on with the configuration text.
    EXPECT_TRUE(log.lines().back().text.starts_with(c.message)) << log.lines().back().text;
  }
}

TEST(PluginPresets, VlmSetsTheTableOfTheDialog) {
  SocId soc;
  // The packaged dialog gets an embedding section without "type" and "lut-path". A native
  // configuration lacking these is refused at init, so this one passes only because the preset
  // fills them in.
  PackageSet set(json{{"embedding", {{"version", 1}, {"size", 64}, {"datatype", "float32"}}}});
  // There is no model_type here: a backend_type string together with vlm_model is enough to choose
  // the VLM preset.
  const json preset = {{"backend_type", "htp"},
                       {"vlm_model", {{"llm_path_list", set.files}, {"vocab_embed_path", "/some/table.bin"}}}};
  Backend b(preset.dump());
  ASSERT_EQ(b->init(), 0);
  EXPECT_EQ(b->config_format(), PRESET_VLM);
  const json& embedding = dialogConfig(b).getJson().at("dialog").at("embedding");
  EXPECT_EQ(embedding.at("type"), "lut");
  EXPECT_EQ(embedding.at("lut-path"), "/some/table.bin");
  // The size comes from the package, so the preset adds its two keys to the section instead of
  // replacing it. The table path is one the test never creates, and init still succeeds.
  EXPECT_EQ(embedding.at("size"), 64);
  EXPECT_EQ(b->embedding_size(), 64u);
  EXPECT_EQ(b->num_nsps(), 3);
}

TEST(PluginPresets, EmbeddingPresetReadsTheEmbeddingSizes) {
  SocId soc;
  TempDir dir;
  json config = packages::embeddingConfig("none.bin", "none.json");
  config["embedding"]["prompt"] = {{"version", 1}, {"prompt-template", {"query: ", ""}}};
  package::PackageSpec spec;
  // The payload has no marker, so the count falls back to 1 with the warning checked below.
  spec.payloads = {package::markerPayload(4096, 0, "")};
  spec.texts = {{"htp_cfg", config.dump()}, {"tokenizer_cfg", e2e::injectiveTokenizer()},
                {"htp_backend_cfg", R"({"devices": [{}]})"}};
  const std::vector<std::string> files = package::writeFiles(spec, dir.path());
  BackendLog log;
  // The path is given as a plain string, which the preset takes as well as a list.
  Backend b(json{{"model_type", "embedding"}, {"embedding_model", {{"path", files[0]}}}}.dump());
  // On failure the last logged line is added to the output, guarded because reading the back of an
  // empty log would be undefined.
  ASSERT_EQ(b->init(), 0) << (log.lines().empty() ? "" : log.lines().back().text);
  EXPECT_EQ(b->config_format(), PRESET_EMBEDDING);
  EXPECT_EQ(b->num_nsps(), 1);
  EXPECT_TRUE(log.has(kWarning, "Failed to find num_nsps in bins, falling back to default value 1."));
  EXPECT_EQ(b->context_size(), 16u);
  EXPECT_EQ(b->vocab_size(), 258u);
  EXPECT_EQ(b->embedding_size(), 32u);
  EXPECT_EQ(b->kv_dim(), 128u);
  const auto embedding = tevra::Embedding::Config::get(reinterpret_cast<uint64_t>(b->embedding_config()));
  EXPECT_EQ(embedding->getJson().at(json::json_pointer("/embedding/engine/backend/extensions")), b->htp_config_path());
  char buffer[256];
  b->get_config("extractor", "", buffer, sizeof buffer);
  // Only the template is reported; the "version" key next to it in the configuration is left out.
  EXPECT_STREQ(buffer, R"({"prompt-template":["query: ",""]})");
  b->get_config("context", "", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, R"({"status":{"context-size":16,"vocab-size":258,"embedding-size":32},)"
                       R"("settings":{"enable_profiler":false,"enable_prompt-cache":true}})");
  // Extractor keys are unknown here, not disallowed.
  BackendLog settings;
  EXPECT_EQ(b->set_config("context", "extractor_x", "1"), -1);
  EXPECT_EQ(b->set_config("context", "generator_n-threads", "1"), -1);
  EXPECT_EQ(settings.lines(), (std::vector<BackendLog::Line>{{kError, "Unknown extractor key: extractor_x"},
                                                         {kError, "Key 'generator_n-threads' is not allowed for current model."}}));
}

TEST(PluginEncoder, TakesThePackagesTokenizerOrTheNamedFile) {
  SocId soc;
  const e2e::TextOracle oracle(e2e::injectiveTokenizer());
  {
    SCOPED_TRACE("package text");
    PackageSet set;
    Backend b(llmPreset(set.files));
    ASSERT_EQ(b->init(), 0);
    // The configuration's tokenizer path names no file: the package's text serves.
    ASSERT_EQ(b->create_encoder(), 0);
    // The list starts with a stale id and the string below with stale text. Both must be replaced,
    // so encode and decode may not append to what the caller passes in.
    std::vector<int32_t> ids{9};
    ASSERT_EQ(b->encode("Once upon", ids), 0);
    EXPECT_EQ(ids, oracle.encode("Once upon"));
    std::string text = "old";
    ASSERT_EQ(b->decode(ids, text), 0);
    EXPECT_EQ(text, "Once upon");
    EXPECT_EQ(b->free_encoder(), 0);
    // Once the encoder is freed, encode reports -20 instead of using it.
    EXPECT_EQ(b->encode("x", ids), -20);
  }
  {
    SCOPED_TRACE("named file");
    NativeFiles files;
    // A native configuration brings no package text, so the tokenizer has to be read from the file
    // named here.
    files.config["dialog"]["tokenizer"]["path"] = writeText(files.dir.path() / "tok.json", e2e::injectiveTokenizer());
    Backend b(files.config.dump());
    ASSERT_EQ(b->init(), 0);
    ASSERT_EQ(b->create_encoder(), 0);
    std::vector<int32_t> ids;
    ASSERT_EQ(b->encode("abc", ids), 0);
    EXPECT_EQ(ids, oracle.encode("abc"));
  }
  {
    SCOPED_TRACE("no configuration");
    // init is never called, so there is no config to take a tokenizer from. create_encoder still
    // returns 0, which means its success alone does not promise an encoder; encode then gives -20.
    Backend b("{}");
    EXPECT_EQ(b->create_encoder(), 0);
    std::vector<int32_t> ids;
    EXPECT_EQ(b->encode("abc", ids), -20);
  }
}

// A definition the tokenizer library rejects is an exception that passes out of the operation
// to the host; the encoder made before stays.
TEST(PluginEncoder, ARejectedDefinitionThrowsAndKeepsTheEarlierEncoder) {
  SocId soc;
  NativeFiles files;
  const std::filesystem::path path = files.dir.path() / "tok.json";
  files.config["dialog"]["tokenizer"]["path"] = writeText(path, e2e::injectiveTokenizer());
  Backend b(files.config.dump());
  ASSERT_EQ(b->init(), 0);
  ASSERT_EQ(b->create_encoder(), 0);
  // This is well-formed JSON, so the refusal concerns its content. Replacing the file between the
  // calls also shows that create_encoder reads it anew each time.
  writeText(path, "{\"model\": 7}");
  // The new encoder must be complete before it takes the old one's place; otherwise the encode
  // below would have nothing to work with.
  EXPECT_THROW(b->create_encoder(), std::runtime_error);
  std::vector<int32_t> ids;
  ASSERT_EQ(b->encode("abc", ids), 0);
  EXPECT_EQ(ids, e2e::TextOracle(e2e::injectiveTokenizer()).encode("abc"));
}

TEST(PluginEncoder, TokenizerFileRefusals) {
  SocId soc;
  NativeFiles files;
  const std::string missing = (files.dir.path() / "none.json").string();
  const std::string empty = writeText(files.dir.path() / "empty.json", "");
  // The edits are applied to the backend's live JSON after init, not to the file it was built
  // from. A missing file and an empty one are told apart by their messages, though both return
  // -20.
  const struct {
    std::function<void(json&)> edit;
    std::string message;
  } cases[] = {
      {[](json& doc) { doc["dialog"]["tokenizer"].erase("path"); },
       "Tokenizer path configuration missing in JSON at /dialog/tokenizer/path"},
      {[&](json& doc) { doc["dialog"]["tokenizer"]["path"] = missing; },
       "Failed to open tokenizer file: " + missing + " (Reason: No such file or directory)"},
      {[&](json& doc) { doc["dialog"]["tokenizer"]["path"] = empty; }, "Tokenizer configuration file is empty: " + empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case gets a fresh backend, because the edit changes that backend's own config and would
    // otherwise carry over into the next case.
    Backend b(files.config.dump());
    ASSERT_EQ(b->init(), 0);
    c.edit(dialogConfig(b).getJson());
    // The log is opened after init, so the refusal has to be the only line in it.
    BackendLog log;
    EXPECT_EQ(b->create_encoder(), -20);
    EXPECT_EQ(log.lines(), (std::vector<BackendLog::Line>{{kError, c.message}}));
  }
}

}  // namespace presets_test
}  // namespace
}  // namespace tevra::test::plugin
