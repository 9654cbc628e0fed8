// The embedding configuration: its schema, its translation into the encoder-level
// configuration, and the configuration object made from JSON text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Embedding.hpp"
#include "config/EmbeddingTranslation.hpp"
#include "config/EmbeddingValidation.hpp"
#include "support/Exception.hpp"
#include "tevra/ConfigExpect.hpp"

namespace {
namespace embedding_config_test {

using nlohmann::json;
using tevra::test::throwsTevra;

// A valid text-encoder configuration on the NPU back end with a binary model.
json validRoot() {
  // Each call parses a new document, so a test can edit its copy without affecting another. The
  // tests take this as the passing base and change a single part, which ties a failure to that
  // change.
  return json::parse(R"({"embedding": {
    "version": 1,
    "context": {"version": 1, "n-vocab": 100, "ctx-size": 8, "embed-size": 4, "pad-token": 0},
    "tokenizer": {"version": 1, "path": "tokenizer.json"},
    "engine": {
      "version": 1, "n-threads": 2,
      "backend": {"version": 1, "type": "QnnHtp",
                  "QnnHtp": {"version": 1, "use-mmap": true, "spill-fill-bufsize": 0,
                             "pooled-output": true, "allow-async-init": false}},
      "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": ["m.bin"]}}
    }
  }})");
}

// Returns a reference into the caller's document, so assignments through it change root itself and
// it must not outlive root.
json& engineOf(json& root) { return root["embedding"]["engine"]; }

// One edit to the valid document and the outcome expected from the validation.
struct SchemaCase {
  const char* name;
  std::string pointer;  // where `value` goes ("" replaces the root); a null value erases
  json value;
  // Read only when a message is given; the passing cases hold 0 here.
  int status;
  std::string message;  // empty: passes
};

// Carries out a case's edit in one of three ways: replace the whole document, erase a member, or
// set a member. Since null stands for erasing, a case cannot place a JSON null inside the
// document, though an empty pointer would still assign one as the root.
void apply(json& root, const SchemaCase& c) {
  if (c.pointer.empty()) {
    root = c.value;
    return;
  }
  const json::json_pointer at(c.pointer);
  if (c.value.is_null()) {
    // For "/embedding/engine/backend/QnnHtp" the parent pointer is "/embedding/engine/backend" and
    // back() is "QnnHtp". at() throws if the parent does not exist, so a mistyped pointer does not
    // pass as an erasure.
    root.at(at.parent_pointer()).erase(at.back());
  } else {
    // The subscript creates what is missing, which lets cases add sections the valid document
    // lacks, such as "/embedding/lut" or "/embedding/engine/model/binary/lora".
    root[at] = c.value;
  }
}

TEST(EmbeddingSchema, Table) {
  const json vision = json::parse(R"({"height": 4, "width": 4})");
  // The height inside rope-scaling is what collides with a vision-param in the same model. It is
  // used twice below: refused beside vision-param, accepted without it.
  const json qwenRope = json::parse(R"({"type": "rope", "rope-dim": 8,
                                        "rope-scaling": {"rope-type": "qwen2vl", "height": 4}})");
  // Where a case breaks more than one rule, the expected message also fixes which check comes
  // first. With rope-type "llama3" and a factor of "x", the type is reported and not the factor;
  // with lora-version 4, the adapters are accepted before the version is refused. Some cases
  // replace all of "embedding": an image encoder or a lookup table passes without context,
  // tokenizer or engine, while no type, or an unknown one, makes "context" the first missing
  // field.
  const std::vector<SchemaCase> cases{
      {"valid", "/embedding/version", 1, 0, ""},
      {"version 1.5 reads as 1", "/embedding/version", 1.5, 0, ""},
      {"version 2", "/embedding/version", 2, -9, "Invalid embedding config: unsupported version: 2"},
      {"version string", "/embedding/version", "1", -8, "Invalid embedding config: version is not numeric"},
      {"version boolean", "/embedding/version", true, -8, "Invalid embedding config: version is not numeric"},
      {"root key before the embedding", "/abc", json::object(), -8, "Unknown embedding config key: abc"},
      {"root array", "", json::array(), -8, "Missing embedding field: embedding"},
      {"embedding array", "/embedding", json::array(), -8, "Invalid embedding config: embedding is not an object"},
      {"image encoder without parts", "/embedding", json{{"version", 1}, {"type", "image-encoder"}}, 0, ""},
      {"no type needs the parts", "/embedding", json{{"version", 1}}, -8, "Missing embedding field: context"},
      {"other type needs the parts", "/embedding", json{{"version", 1}, {"type", "x"}}, -8,
       "Missing embedding field: context"},
      {"lut encoder", "/embedding",
       json::parse(R"({"version": 1, "type": "lut-encoder",
                      "lut": {"version": 1, "size": 2048, "datatype": "float32", "lut-path": "t.bin"}})"),
       0, ""},
      {"lut datatype", "/embedding/lut", json{{"version", 1}, {"size", 4}, {"datatype", "FLOAT32"}}, -9,
       "Unknown embedding datatype: FLOAT32"},
      {"lut without size", "/embedding/lut", json{{"version", 1}}, -8, "Missing embedding field: size"},
      {"lut member", "/embedding/lut", json{{"version", 1}, {"size", 4}, {"scale", 1}}, -8,
       "Unknown embedding config key: scale"},
      {"lut type message", "/embedding/lut", json{{"version", 1}, {"size", "4"}}, -8,
       "Invalid lut config: size is not numeric"},
      {"quant-param members pass", "/embedding/lut",
       json{{"version", 1}, {"size", 4}, {"quant-param", {{"anything", "x"}}}}, 0, ""},
      {"context member", "/embedding/context/size", 8, -8, "Unknown context config key: size"},
      {"context type", "/embedding/context/n-vocab", "100", -8, "Invalid context config: n-vocab is not numeric"},
      {"negative pad token", "/embedding/context/pad-token", -1, 0, ""},
      {"empty prompt template", "/embedding/prompt", json{{"version", 1}, {"prompt-template", json::array()}}, 0, ""},
      {"prompt template element", "/embedding/prompt", json{{"version", 1}, {"prompt-template", {1}}}, -9,
       "prompt tags must be an array of strings"},
      {"prompt template string", "/embedding/prompt", json{{"version", 1}, {"prompt-template", "x"}}, -8,
       "Invalid prompt config: prompt-template is not an array"},
      {"backend type", "/embedding/engine/backend/type", "QnnGpu", -9,
       "Invalid backend config: unsupported type: \"QnnGpu\""},
      {"QnnHtp missing keys", "/embedding/engine/backend/QnnHtp",
       json{{"version", 1}, {"spill-fill-bufsize", 0}, {"allow-async-init", false}}, -8,
       "Missing QnnHtp field: pooled-output"},
      {"QnnHtp object missing", "/embedding/engine/backend/QnnHtp", nullptr, -8, "Missing QnnHtp embedding config"},
      {"data-alignment-size", "/embedding/engine/backend/QnnHtp/data-alignment-size", 64, 0, ""},
      {"data-alignment-size boolean", "/embedding/engine/backend/QnnHtp/data-alignment-size", true, -8,
       "Invalid QnnHtp config: data-alignment-size is not numeric"},
      {"libtorch with QnnHtp", "/embedding/engine/backend/type", "libtorch", -8,
       "QnnHtp backend config for incorrect backend type: libtorch"},
      {"model type", "/embedding/engine/model/type", "tflite", -9, "Invalid model config: unsupported type: \"tflite\""},
      {"library with binary", "/embedding/engine/model/type", "library", -8,
       "binary model config for incorrect model type: library"},
      {"vision-param then rope height", "/embedding/engine/model",
       json{{"version", 1}, {"type", "binary"}, {"binary", {{"version", 1}, {"ctx-bins", json::array()}}},
            {"vision-param", vision}, {"positional-encoding", qwenRope}},
       -8, "height/width already be set from vision-param."},
      {"rope height without vision-param", "/embedding/engine/model/positional-encoding", qwenRope, 0, ""},
      {"rope type", "/embedding/engine/model/positional-encoding",
       json{{"type", "rope"}, {"rope-scaling", {{"rope-type", "llama3"}, {"factor", "x"}}}}, -8,
       "Rope type not supportedllama3"},
      {"rope member", "/embedding/engine/model/positional-encoding",
       json{{"type", "rope"}, {"rope-scaling", {{"rope-type", "qwen2vl"}, {"factor", 1}}}}, -8,
       "Rope scaling parameter not supported with qwen2vl: factor"},
      {"encoding type", "/embedding/engine/model/positional-encoding", json{{"type", "alibi"}}, -8,
       "positional-encoding type not supported"},
      {"lora adapters with version 1", "/embedding/engine/model/binary/lora",
       json::parse(R"({"version": 1, "lora-version": 1,
                      "adapters": [{"version": 1, "name": "a", "bin-sections": ["s"]}]})"),
       -8, "LoRA Adapters must be used with lora version: 2 or 3"},
      {"lora version 4 after the adapters", "/embedding/engine/model/binary/lora",
       json::parse(R"({"version": 1, "lora-version": 4,
                      "adapters": [{"version": 1, "name": "a", "bin-sections": ["s"]}]})"),
       -8, "Unsupported lora version: 4"},
      {"lora groups", "/embedding/engine/model/binary/lora",
       json{{"version", 1}, {"adapters", json::array()}, {"groups", json::array()}}, -8,
       "Unknown lora config key: groups"},
  };
  for (const SchemaCase& c : cases) {
    // Rebuilt for each case, so no edit carries over to the next.
    json root = validRoot();
    apply(root, c);
    if (c.message.empty()) {
      EXPECT_NO_THROW(tevra::config::validateEmbeddingRootConfig(root)) << c.name;
    } else {
      // Status and message are both compared, because many different refusals share the status -8.
      // The case name is printed on failure, since all cases share this one line.
      EXPECT_TRUE(throwsTevra([&] { tevra::config::validateEmbeddingRootConfig(root); }, c.status, c.message))
          << c.name;
    }
  }
}

// The vision-param mark belongs to one model: a later configuration never sees it.
TEST(EmbeddingSchema, VisionParamMarkIsPerModel) {
  json marked = validRoot();
  engineOf(marked)["model"]["vision-param"] = {{"height", 4}};
  engineOf(marked)["model"]["positional-encoding"] =
      json::parse(R"({"type": "rope", "rope-scaling": {"rope-type": "qwen2vl", "height": 4}})");
  // This refusal has to come first: a mark kept outside the model would survive the exception and
  // make the next validation fail.
  EXPECT_THROW(tevra::config::validateEmbeddingRootConfig(marked), tevra::Exception);
  // The same document without vision-param, still with the height in rope-scaling. Only a leftover
  // from the validation above could make it fail.
  json plain = marked;
  engineOf(plain)["model"].erase("vision-param");
  EXPECT_NO_THROW(tevra::config::validateEmbeddingRootConfig(plain));
}

// A value read before its type is tested raises the JSON library's type error.
TEST(EmbeddingSchema, TypeErrorsOfReadValues) {
  json root = validRoot();
  // The type is read as a string, so the number 5 raises the library's own exception. Most wrong
  // types in the table above are reported with a Tevra status and message instead.
  engineOf(root)["model"]["positional-encoding"] = {{"type", 5}};
  EXPECT_THROW(tevra::config::validateEmbeddingRootConfig(root), nlohmann::json::type_error);
  // Starts again from a valid document; otherwise the positional encoding from the first half
  // could be what throws.
  root = validRoot();
  // The version is the string "2", which cannot be read as a number even though its text looks
  // like a supported version.
  engineOf(root)["model"]["binary"]["lora"] = {{"version", 1}, {"adapters", json::array()}, {"lora-version", "2"}};
  EXPECT_THROW(tevra::config::validateEmbeddingRootConfig(root), nlohmann::json::type_error);
}

// Passes on only the object under "embedding", which is what the translation expects, and returns
// what it wrote into an empty value. The schema is not checked here.
json translate(const json& root) {
  json out;
  tevra::config::translateEmbeddingConfig(root.at("embedding"), out);
  return out;
}

// Translates one full document and compares the entire result, so a member that is lost, added or
// left under its old name fails the test.
TEST(EmbeddingTranslation, QnnHtpBinaryWithLora) {
  json root = validRoot();
  json& engine = engineOf(root);
  // Comes out as "model-type", next to the fixed architecture type "encoder".
  engine["mode"] = "m";
  engine["backend"]["QnnHtp"]["allow-async-init"] = true;
  // The blank before the first name and the line break after the second must both be trimmed,
  // giving "a.bin" and "b.bin".
  engine["model"]["binary"]["ctx-bins"] = {" a.bin", "b.bin\n"};
  // Leaves out the optional members to show their defaults: lora-version becomes 2, the adapter's
  // alphas become a list holding the shared name "alpha", the alpha values are an empty list and
  // the base directory is an empty string.
  engine["model"]["binary"]["lora"] = json::parse(R"({"version": 1, "alpha-tensor-name": "alpha",
      "adapters": [{"version": 1, "name": "x", "bin-sections": ["s"]}]})");
  root["embedding"]["prompt"] = {{"version", 1}, {"prompt-template", {"<a>", "<b>"}}};
  root["embedding"]["truncate-input"] = true;
  // Members are renamed on the way: ctx-size becomes size, embed-size becomes n-embd and
  // prompt-template becomes tags. The version members are checked and dropped, and the backend and
  // model sections are merged into one flat engine object.
  const json expected = json::parse(R"({
    "context": {"n-vocab": 100, "size": 8, "n-embd": 4, "pad-token": 0},
    "prompt": {"tags": ["<a>", "<b>"]},
    "tokenizer": "tokenizer.json",
    "truncate-input": true,
    "engine": {
      "n-threads": 2, "type": "qnn-htp", "model-architecture-type": "encoder", "backend-lib": "libQnnHtp.so",
      "use-mmap": true, "spill-fill-bufsize": 0, "pooled-output": true, "model-type": "m",
      "use-async-Init": true, "model-list": ["a.bin", "b.bin"],
      "loraConfig": {"lora-version": 2, "lora": [{"adapter-name": "x", "alpha-tensor-name": "alpha",
                     "alphas": ["alpha"], "alpha-tensor-value": [], "binsection-basedir": "",
                     "bin-sections": ["s"]}]}
    }
  })");
  // JSON equality ignores the order of object members but not that of arrays, so the model files
  // must keep their sequence.
  EXPECT_EQ(translate(root), expected);
}

// Feeds fragments straight to the translation. Many would not pass the schema, which is why they
// are not validated first; each shows one rule without the rest of a document around it.
TEST(EmbeddingTranslation, GoldenPairs) {
  struct Case {
    const char* name;
    json embedding;
    json expected;
  };
  // The library names in the expected result are supplied by the translation and not by this
  // input. Only "n-logits", which becomes "n_logits", and the model file are carried over.
  const json transformerEngine = json::parse(R"({"version": 1,
      "backend": {"version": 1, "type": "QnnGenAiTransformer", "QnnGenAiTransformer": {"version": 1, "n-logits": 3}},
      "model": {"version": 1, "type": "library", "library": {"version": 1, "model-bin": "m.bin"}}})");
  // Some results are not plain renames. A table size of 2048 overrides an embed-size of 1024, so
  // n-embd is 2048. A table without a tokenizer yields a null tokenizer. Engine version 1.5 is cut
  // to 1 and translated, while version 2 leaves the engine null. For qwen2vl, the height 2 moves
  // out of rope-scaling and joins the width 3 in vision-param. A mode is dropped when the backend
  // is libtorch, whose remaining members go into training_config.
  const std::vector<Case> cases{
      {"transformer", json{{"engine", transformerEngine}},
       json::parse(R"({"engine": {"type": "qnn-cpu", "model-output": "embeddings",
                       "backend-lib": "libQnnGenAiTransformer.so", "n_logits": 3,
                       "model": "libQnnGenAiTransformerModel.so", "model-bin-path": "m.bin"}})")},
      {"lut size over embed-size",
       json::parse(R"({"context": {"embed-size": 1024}, "type": "lut-encoder",
                      "lut": {"size": 2048, "datatype": "ufixed8", "lut-path": "t.bin",
                              "quant-param": {"scale": 0.5, "offset": -3}}})"),
       json::parse(R"({"context": {"n-embd": 2048, "embedding-datatype": "QNN_DATATYPE_UFIXED_POINT_8",
                                   "quant-param": {"scale": 0.5, "offset": -3}},
                       "type": "lut", "lut-path": "t.bin", "tokenizer": null})")},
      {"image encoder", json{{"type", "image-encoder"}}, json{{"type", "ImageEncoder"}}},
      {"lut stays", json{{"type", "lut"}}, json{{"type", "lut"}}},
      {"lut without its optional members", json{{"lut", {{"size", 4}}}},
       json{{"context", {{"n-embd", 4}}}, {"tokenizer", nullptr}}},
      {"engine version 1.5 reads as 1", json{{"engine", {{"version", 1.5}, {"n-threads", 2}}}},
       json{{"engine", {{"n-threads", 2}}}}},
      {"engine version 2", json{{"engine", {{"version", 2}, {"n-threads", 2}}}}, json{{"engine", nullptr}}},
      {"engine version 1.0", json{{"engine", {{"version", 1.0}, {"dlc-path", "d.dlc"}}}},
       json{{"engine", {{"dlc-path", "d.dlc"}}}}},
      {"rope without its members", json{{"engine", {{"version", 1}, {"model", {{"positional-encoding", {{"rope-dim", 2}}}}}}}},
       json{{"engine", {{"positional-encoding", json::object()}}}}},
      {"qwen2vl rope", json::parse(R"({"engine": {"version": 1, "model": {
           "positional-encoding": {"type": "rope", "rope-dim": 8,
             "rope-scaling": {"rope-type": "qwen2vl", "height": 2, "patch-size": 14}},
           "vision-param": {"width": 3}}}})"),
       json::parse(R"({"engine": {"positional-encoding": {"type": "rope", "rope-dim": 8,
                       "rope-scaling": {"rope-type": "qwen2vl", "patch-size": 14}},
                       "vision-param": {"height": 2, "width": 3}}})")},
      {"mode only with QnnHtp",
       json{{"engine", {{"version", 1}, {"mode", "m"}, {"backend", {{"type", "libtorch"}, {"device", "cpu"}}}}}},
       json{{"engine", {{"type", "libtorch"}, {"training_config", {{"device", "cpu"}}}}}}},
  };
  for (const Case& c : cases) {
    // A new value for each case, because the translation fills the object it is given and earlier
    // members would show up in the comparison.
    json out;
    tevra::config::translateEmbeddingConfig(c.embedding, out);
    // Prints the actual result as well, so a mismatch can be read without running the case again.
    EXPECT_EQ(out, c.expected) << c.name << ": " << out.dump();
  }
}

TEST(EmbeddingTranslation, LoraWithoutAdapters) {
  json out;
  // An empty adapter list produces no "lora" member at all, only the default version 2; the
  // section's own "version" is not copied.
  tevra::config::translateEmbeddingLoraConfig(json{{"version", 1}, {"adapters", json::array()}}, out);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(out, (json{{"lora-version", 2}}));
}

TEST(EmbeddingConfigObject, FromJsonText) {
  // A null pointer is refused with its own status before any parsing is tried.
  EXPECT_TRUE(throwsTevra([] { tevra::Embedding::Config config(nullptr); }, -2, "Config buffer cannot be null"));
  // Text that is not complete JSON raises the library's parse error, which the constructor lets
  // through without turning it into a Tevra exception.
  EXPECT_THROW(tevra::Embedding::Config config("{"), nlohmann::json::parse_error);
  json root = validRoot();
  root["embedding"]["version"] = 2;
  // The constructor also runs the schema check, so a document that parses but has an unsupported
  // version never becomes a configuration object.
  EXPECT_TRUE(throwsTevra([&] { tevra::Embedding::Config config(root.dump().c_str()); }, -9,
                          "Invalid embedding config: unsupported version: 2"));
  root = validRoot();
  tevra::Embedding::Config config(root.dump().c_str());
  // The object keeps the document as it was written, with the original member names, and not the
  // translated form.
  EXPECT_EQ(config.getJson(), root);
  // A configuration made from JSON text must not report that it came from a container.
  EXPECT_FALSE(config.fromContainer());
}

}  // namespace embedding_config_test
}  // namespace
