// libFuzzer target over the tokenizer bridge and the engine's tokenizer. The first byte picks
// the mode:
//   even: the rest is a definition; when it is accepted, a sample text is encoded and its
//         ids, plus ids taken from the input, are decoded and the exports are built; with
//         bit 1 set the definition goes through the engine's tokenizer instead, which is
//         refused by its second reading with one runtime error or else made exactly when the
//         bridge accepts the text; it encodes the sample (or refuses with the one encoding
//         error) and decodes it, and its exported definition builds a tokenizer of the same
//         vocabulary;
//   odd:  the rest (its first 64 KiB: longer texts only slow the run, linearly) is text for a
//         fixed byte-level definition, encoded and decoded, and read as 32-bit ids for
//         decoding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/ResourceManager.hpp"
#include "tokenizers/tokenizers_c.h"

namespace {

const char kDefinition[] = R"({"normalizer":{"type":"NFKC"},
  "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(?i:'s|'t)|\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+|\\s+"},"behavior":"Isolated","invert":false},
    {"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]},
  "decoder":{"type":"ByteLevel"},
  "added_tokens":[{"id":9,"content":"<s>","single_word":false,"lstrip":true,"rstrip":true,"normalized":false,"special":true}],
  "model":{"type":"BPE","byte_fallback":false,"vocab":{"a":0,"b":1,"Ġ":2,"Ã":3,"©":4,"ab":5,"Ġa":6},"merges":["a b","Ġ a"]}})";

constexpr size_t kMaxText = 64 * 1024;

void exercise(TokenizerHandle* h, const std::string& text, const uint8_t* extra, size_t n) {
  for (int add = 0; add < 2; ++add) {
    if (tokenizers_encode(h, text.data(), text.size(), add) == 0) {
      const uint32_t* ids;
      size_t count;
      tokenizers_get_encode_ids(h, &ids, &count);
      std::vector<uint32_t> copy(ids, ids + count);
      tokenizers_decode(h, copy.data(), copy.size(), add);
      const char* out;
      size_t len;
      tokenizers_get_decode_str(h, &out, &len);
    }
  }
  std::vector<uint32_t> raw(n / 4);
  if (!raw.empty()) std::memcpy(raw.data(), extra, raw.size() * 4);
  tokenizers_decode(h, raw.data(), raw.size(), 0);
}

constexpr const char* kSample = "Hello world 123 <s> caf\xC3\xA9";

void engineTokenizer(const char* definition, size_t n) {
  static const std::shared_ptr<dunmar::Env> env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), nlohmann::json());
  static const std::shared_ptr<dunmar::Context> context =
      dunmar::Context::create(env, "ctx", nlohmann::json{{"n-vocab", 100}});
  const std::string text(definition, n);
  TokenizerHandle* bridge = tokenizers_new_from_str(definition, n);
  const bool accepted = bridge != nullptr;
  if (bridge != nullptr) tokenizers_free(bridge);
  std::unique_ptr<dunmar::Tokenizer> tokenizer;
  try {
    tokenizer = dunmar::Tokenizer::createFromJson(*context, text);
  } catch (const std::runtime_error& e) {
    // The definition's second reading (special tokens, normaliser settings) refused it, or
    // the library did, which the bridge must then refuse too.
    const std::string what = e.what();
    const bool secondReading = what == "init tokenizer_ex failure by tokenizer-file";
    const bool library = what.rfind("The tokenizer library refused the definition: ", 0) == 0;
    tevra::fuzz::check(secondReading || library, "the engine's tokenizer threw " + what);
    tevra::fuzz::check(!library || !accepted, "the engine's tokenizer and the bridge disagree on a definition");
    return;
  }
  tevra::fuzz::check(tokenizer != nullptr && accepted, "the engine's tokenizer and the bridge disagree on a definition");
  try {
    (void)tokenizer->decode(tokenizer->encode(kSample));
  } catch (const std::runtime_error& e) {
    // The bridge refused to encode the sample with this definition.
    tevra::fuzz::check(std::string(e.what()) == "Failed to tokenize prompt, likely contains invalid UTF-8 character(s)",
                       std::string("encoding threw ") + e.what());
  }
  const std::vector<std::string> vocab = tokenizer->getVocab();
  std::unique_ptr<dunmar::Tokenizer> again = dunmar::Tokenizer::createFromJson(*context, tokenizer->getConfigJson());
  tevra::fuzz::check(again != nullptr && again->getVocab() == vocab,
                     "the exported definition builds a tokenizer of another vocabulary");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  if ((data[0] & 3) == 2) {
    engineTokenizer(rest, n);
  } else if ((data[0] & 1) == 0) {
    TokenizerHandle* h = tokenizers_new_from_str(rest, n);
    if (h) {
      exercise(h, kSample, data + 1, n);
      const char* bytes;
      size_t nb, no;
      const size_t* offs;
      tokenizers_get_vocab(h, &bytes, &nb, &offs, &no);
      const char* cfg;
      size_t len;
      tokenizers_get_config_json(h, &cfg, &len);
      tokenizers_free(h);
    }
  } else {
    n = n < kMaxText ? n : kMaxText;
    static TokenizerHandle* fixed = tokenizers_new_from_str(kDefinition, sizeof kDefinition - 1);
    if (fixed) exercise(fixed, std::string(rest, n), data + 1, n);
  }
  tokenizer_cleanup();
  return 0;
}
