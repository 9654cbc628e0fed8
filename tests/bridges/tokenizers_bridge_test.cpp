// The tokenizer C bridge: creation refusals, cached results, the vocabulary export and
// the definition export, over small inline definitions.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/Capture.hpp"
#include "tokenizers/tokenizers_c.h"

namespace {
namespace tokenizers_bridge_test {

// WordLevel over whitespace, no decoder: decode joins tokens with one space.
const std::string kWordLevel = R"({"version":"1.0","added_tokens":[
  {"id":7,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
  {"id":1,"content":"b","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false}],
  "pre_tokenizer":{"type":"WhitespaceSplit"},
  "post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},
    {"Sequence":{"id":"A","type_id":0}}],"pair":[],"special_tokens":{"<s>":{"id":"<s>","ids":[7],"tokens":["<s>"]}}},
  "model":{"type":"WordLevel","vocab":{"a":0,"b":5,"é":2,"<unk>":3},"unk_token":"<unk>"}})";

// Byte-level BPE in the style of large models.
const std::string kByteBpe = R"({"version":"1.0","added_tokens":[],
  "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true},
  "decoder":{"type":"ByteLevel"},
  "model":{"type":"BPE","vocab":{"h":0,"e":1,"l":2,"o":3,"Ġ":4,"w":5,"r":6,"d":7,"he":8,"ll":9,"hell":10,"hello":11,"Ġw":12},
    "merges":["h e","l l","he ll",["hell","o"],"Ġ w"]}})";

// Owns one bridge tokenizer for the length of a test. A refused definition leaves h null, which
// tests check before use; the destructor then passes null to tokenizers_free, a call the
// null-handle test covers too.
struct Handle {
  TokenizerHandle* h;
  explicit Handle(const std::string& def) : h(tokenizers_new_from_str(def.data(), def.size())) {}
  ~Handle() {
    tokenizers_free(h);
    tokenizer_cleanup();
  }
  // Fetches the ids whatever the encode returned, so after a failure the caller sees what the
  // handle still holds. EncodeKeepsPreviousIdsOnFailure depends on this; pass rc to tell a fresh
  // result from an old one.
  std::vector<uint32_t> encode(const std::string& text, int add = 0, int32_t* rc = nullptr) {
    int32_t r = tokenizers_encode(h, text.data(), text.size(), add);
    if (rc) *rc = r;
    const uint32_t* ids = nullptr;
    size_t n = 0;
    tokenizers_get_encode_ids(h, &ids, &n);
    return std::vector<uint32_t>(ids, ids + n);
  }
  // Builds the string from the reported length, so a NUL inside the decoded text would not cut it.
  // A skip of 1 leaves special tokens out.
  std::string decode(const std::vector<uint32_t>& ids, int skip = 0) {
    tokenizers_decode(h, ids.data(), ids.size(), skip);
    const char* t = nullptr;
    size_t n = 0;
    tokenizers_get_decode_str(h, &t, &n);
    return std::string(t, n);
  }
};

TEST(TokenizersBridge, RefusesWhatIsNoUsableDefinition) {
  // Left open after "merges": so that each merge case supplies its own list and the closing
  // braces. The vocabulary has a, b and ab, hence "a c" names an unknown token and "a b c" has one
  // part too many.
  const std::string bpeHead = R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":)";
  std::string deep;
  // 5,000 open brackets must end in a refusal, not in a parser recursing until the stack runs out.
  for (int i = 0; i < 5000; ++i) deep += "[";
  // Most entries break one thing in an otherwise small definition. The id case uses 2147483648,
  // one above the largest signed 32-bit value.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty text", ""},
      {"not JSON", "tokenizer"},
      {"trailing value", kWordLevel + " {}"},
      {"JSON but no definition", "{}"},
      {"array", "[1,2]"},
      {"unknown version", R"({"version":"2.0","model":{"type":"WordLevel","vocab":{},"unk_token":"a"}})"},
      {"unknown model type", R"({"model":{"type":"Neural","vocab":{}}})"},
      {"unknown normalizer", R"({"normalizer":{"type":"Shout"},"model":{"type":"WordLevel","vocab":{},"unk_token":"a"}})"},
      {"missing unk_token", R"({"model":{"type":"WordLevel","vocab":{"a":0}}})"},
      {"merge of unknown tokens", bpeHead + R"(["a c"]}})"},
      {"merged token missing", R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b"]}})"},
      {"malformed merge", bpeHead + R"(["a b c"]}})"},
      {"id of 2^31", R"({"model":{"type":"WordLevel","vocab":{"a":2147483648},"unk_token":"a"}})"},
      {"negative id", R"({"model":{"type":"WordLevel","vocab":{"a":-1},"unk_token":"a"}})"},
      {"string id", R"({"model":{"type":"WordLevel","vocab":{"a":"0"},"unk_token":"a"}})"},
      {"bad base64", R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"@@@"},"model":{"type":"WordLevel","vocab":{},"unk_token":"a"}})"},
      {"invalid regex", R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated","invert":false},"model":{"type":"WordLevel","vocab":{},"unk_token":"a"}})"},
      {"template with unknown special", R"({"post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<x>","type_id":0}}],"pair":[],"special_tokens":{}},"model":{"type":"WordLevel","vocab":{},"unk_token":"a"}})"},
      {"unk_id outside the vocabulary", R"({"model":{"type":"Unigram","unk_id":3,"vocab":[["a",-1.0]]}})"},
      {"deep nesting", deep},
      {"not UTF-8", std::string("{\"model\":{\"type\":\"WordLevel\",\"vocab\":{\"\xff\":0},\"unk_token\":\"a\"}}")},
  };
  for (const auto& [what, text] : cases) {
    TokenizerHandle* h = tokenizers_new_from_str(text.data(), text.size());
    EXPECT_EQ(h, nullptr) << what;
    tokenizers_free(h);
  }
  // Differs from the "empty text" case, where the pointer is valid and only the length is zero.
  EXPECT_EQ(tokenizers_new_from_str(nullptr, 0), nullptr);
}

TEST(TokenizersBridge, CreatesFromFilesAndRefusesBadOnes) {
  tevra::test::TempDir dir;
  // The temporary stream closes at the end of its statement, so the bytes are on disk before the
  // bridge opens the path.
  auto write = [&](const char* name, const std::string& body) {
    std::string p = (dir.path() / name).string();
    std::ofstream(p, std::ios::binary) << body;
    return p;
  };
  std::string good = write("good.json", kWordLevel);
  std::string empty = write("empty.json", "");
  std::string binary = write("binary.json", "\xff\xfe");
  TokenizerHandle* h = tokenizers_new_from_file(good.data(), good.size());
  ASSERT_NE(h, nullptr);
  tokenizers_free(h);
  EXPECT_EQ(tokenizers_new_from_file(empty.data(), empty.size()), nullptr);
  EXPECT_EQ(tokenizers_new_from_file(binary.data(), binary.size()), nullptr);
  std::string missing = (dir.path() / "missing.json").string();
  EXPECT_EQ(tokenizers_new_from_file(missing.data(), missing.size()), nullptr);
  // The byte 0xFF occurs nowhere in UTF-8, so this path is malformed as text besides naming no
  // file.
  std::string badPath = good + "\xff";
  EXPECT_EQ(tokenizers_new_from_file(badPath.data(), badPath.size()), nullptr);
  // The length is authoritative: a longer buffer is cut to the path.
  std::string padded = good + "XYZ";
  h = tokenizers_new_from_file(padded.data(), good.size());
  EXPECT_NE(h, nullptr);
  tokenizers_free(h);
  EXPECT_EQ(tokenizers_new_from_file(nullptr, 0), nullptr);
}

TEST(TokenizersBridge, EncodeKeepsPreviousIdsOnFailure) {
  Handle t(kWordLevel);
  ASSERT_NE(t.h, nullptr);
  int32_t rc = -1;
  // "b" yields its added-token id 1, not the 5 of the model vocabulary, and "zz" falls back to
  // <unk>, id 3.
  EXPECT_EQ(t.encode("a b zz", 0, &rc), (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(rc, 0);
  // With add set, the template puts <s>, id 7, before the sequence.
  EXPECT_EQ(t.encode("a b", 1, &rc), (std::vector<uint32_t>{7, 0, 1}));
  // A text cut inside a character is refused and leaves the last ids readable.
  EXPECT_EQ(t.encode("a \xC3", 0, &rc), (std::vector<uint32_t>{7, 0, 1}));
  EXPECT_EQ(rc, 1);
  // Empty text is a success, so unlike the refused text above it replaces the earlier ids with
  // none.
  EXPECT_EQ(t.encode("", 0, &rc), std::vector<uint32_t>{});
  EXPECT_EQ(rc, 0);
  // A null text pointer is accepted when the length is zero.
  EXPECT_EQ(tokenizers_encode(t.h, nullptr, 0, 1), 0);
  EXPECT_EQ(t.encode("é", 0, &rc), std::vector<uint32_t>{2});
  // The text length is authoritative, NUL bytes included ("b" is an added token).
  std::string withNul("a\0b", 3);
  // NUL is not whitespace, so "a\0" stays one word, is not in the vocabulary and gives 3. Stopping
  // at the NUL would have given 0 alone.
  EXPECT_EQ(t.encode(withNul, 0, &rc), (std::vector<uint32_t>{3, 1}));
}

TEST(TokenizersBridge, DecodeDropsUnknownIdsAndJoinsWithoutDecoder) {
  Handle t(kWordLevel);
  ASSERT_NE(t.h, nullptr);
  EXPECT_EQ(t.decode({7, 0, 1, 2}), "<s> a b é");
  EXPECT_EQ(t.decode({7, 0, 1, 2}, 1), "a b é");
  // The unknown id 99 is dropped before joining; otherwise two spaces would stand between the
  // tokens.
  EXPECT_EQ(t.decode({0, 99, 1}), "a b");
  EXPECT_EQ(t.decode({99, 100}), "");
  EXPECT_EQ(t.decode({}), "");
  Handle b(kByteBpe);
  ASSERT_NE(b.h, nullptr);
  // In "hello" the merges run he, ll, hell, hello, giving 11. In " world" only the space and w
  // join, as Ġw, giving 12, and o, r, l, d stay single as 3, 6, 2, 7.
  EXPECT_EQ(b.encode("hello world"), (std::vector<uint32_t>{11, 12, 3, 6, 2, 7}));
  EXPECT_EQ(b.decode({11, 12, 3, 6, 2, 7}), "hello world");
}

// Outputs start as non-null pointers and non-zero sizes, so the checks fail if a getter returns
// without writing them. The address 0x1 is never read.
TEST(TokenizersBridge, NullHandleIsRefusedWithoutTouchingMemory) {
  const uint32_t* ids = reinterpret_cast<const uint32_t*>(0x1);
  size_t n = 5;
  EXPECT_EQ(tokenizers_encode(nullptr, "a", 1, 0), 1);
  tokenizers_get_encode_ids(nullptr, &ids, &n);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(n, 0u);
  uint32_t one = 0;
  tokenizers_decode(nullptr, &one, 1, 0);
  const char* text = "x";
  tokenizers_get_decode_str(nullptr, &text, &n);
  EXPECT_EQ(text, nullptr);
  const size_t* offs = reinterpret_cast<const size_t*>(0x1);
  size_t nb = 3, no = 3;
  tokenizers_get_vocab(nullptr, &text, &nb, &offs, &no);
  EXPECT_EQ(offs, nullptr);
  // Both counts are unsigned, so the sum is zero only if each is.
  EXPECT_EQ(nb + no, 0u);
  // Set again because the calls above may already have nulled it, which would make the next check
  // pass by itself.
  text = "x";
  tokenizers_get_config_json(nullptr, &text, &n);
  EXPECT_EQ(text, nullptr);
  tokenizers_free(nullptr);
}

TEST(TokenizersBridge, VocabularyExportPlacesTokensAtTheirIds) {
  Handle t(kWordLevel);
  ASSERT_NE(t.h, nullptr);
  const char* bytes;
  size_t nb, no;
  const size_t* offs;
  tokenizers_get_vocab(t.h, &bytes, &nb, &offs, &no);
  // Ids 0..7 (added token "<s>" at 7): 9 offsets; "b" moved from 5 to its added id 1.
  ASSERT_EQ(no, 9u);
  std::vector<std::string> tok;
  // Token i occupies the bytes from offs[i] up to offs[i + 1], so n ids need n + 1 offsets and the
  // loop stops one short.
  for (size_t i = 0; i + 1 < no; ++i) tok.emplace_back(bytes + offs[i], offs[i + 1] - offs[i]);
  // Ids 4 to 6 have no token and export as empty strings, 5 among them since "b" left it.
  EXPECT_EQ(tok, (std::vector<std::string>{"a", "b", "é", "<unk>", "", "", "", "<s>"}));
  const char* bytes2;
  const size_t* offs2;
  size_t nb2, no2;
  // A second export must hand out the same buffers, so pointers from the first call stay usable.
  tokenizers_get_vocab(t.h, &bytes2, &nb2, &offs2, &no2);
  EXPECT_EQ(bytes2, bytes);
  EXPECT_EQ(offs2, offs);
  EXPECT_EQ(nb2, nb);

  // An empty vocabulary still has its one closing offset, 0. The unk_token need not be in the
  // vocabulary for creation to succeed.
  Handle e(R"({"model":{"type":"WordLevel","vocab":{},"unk_token":"a"}})");
  ASSERT_NE(e.h, nullptr);
  tokenizers_get_vocab(e.h, &bytes, &nb, &offs, &no);
  EXPECT_EQ(nb, 0u);
  ASSERT_EQ(no, 1u);
  EXPECT_EQ(offs[0], 0u);

  // The highest id is 5, so there are six slots and seven offsets: 0, 1, 2, 2, 2, 2, 3. Ids 2 to 4
  // are empty, and "z" is the byte from 2 to 3.
  Handle s(R"({"model":{"type":"WordLevel","vocab":{"x":0,"y":1,"z":5},"unk_token":"x"}})");
  tokenizers_get_vocab(s.h, &bytes, &nb, &offs, &no);
  ASSERT_EQ(no, 7u);
  EXPECT_EQ(offs[2], offs[3]);
  EXPECT_EQ(offs[4], offs[5]);
  EXPECT_EQ(std::string(bytes + offs[5], offs[6] - offs[5]), "z");
}

TEST(TokenizersBridge, ConfigExportIsCompactOrderedAndStable) {
  Handle t(kByteBpe);
  ASSERT_NE(t.h, nullptr);
  const char* text;
  size_t len;
  tokenizers_get_config_json(t.h, &text, &len);
  std::string json(text, len);
  // Searching backwards from position 0 can match only at the start, making this a prefix test.
  // Sections absent from the definition appear as explicit nulls.
  EXPECT_EQ(json.rfind(R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":{)", 0), 0u) << json;
  // The input mixes "h e" strings with one ["hell","o"] pair; the export writes all of them as
  // pairs, in their original order. The closing braces in the pattern show that merges ends the
  // model.
  EXPECT_NE(json.find(R"("merges":[["h","e"],["l","l"],["he","ll"],["hell","o"],["Ġ","w"]]})"), std::string::npos) << json;
  EXPECT_EQ(json.find('\n'), std::string::npos);
  const char* again;
  size_t len2;
  tokenizers_get_config_json(t.h, &again, &len2);
  EXPECT_EQ(again, text);
  // The export must itself be a loadable definition that encodes the same way.
  Handle r(json);
  ASSERT_NE(r.h, nullptr);
  EXPECT_EQ(r.encode("hello world"), t.encode("hello world"));
}

// Forty letters can be cut into pieces of one and two in 165,580,141 ways, and the final "b" makes
// $ fail after each. A backtracking engine without a limit would try them all, so the encode has
// to give up and return 1.
TEST(TokenizersBridge, PathologicalPatternFailsTheEncodeInsteadOfHanging) {
  const std::string def = R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a|aa)+$"},"behavior":"Isolated","invert":false},
    "model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"a"}})";
  Handle t(def);
  ASSERT_NE(t.h, nullptr);
  std::string text(40, 'a');
  text += "b";
  auto start = std::chrono::steady_clock::now();
  int32_t rc = 0;
  t.encode(text, 0, &rc);
  EXPECT_EQ(rc, 1);
  // A loose bound, there to tell giving up from running on, not to measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// BPE over whitespace-separated words of the letters a-d, merging "a b" and then "ab c".
std::string letterBpe(const char* merges) {
  // The merges argument is pasted in as raw JSON, so it must be a complete array. With "[]" the
  // tokens ab and abc stay in the vocabulary but are never produced.
  return std::string(R"({"pre_tokenizer":{"type":"WhitespaceSplit"},
    "model":{"type":"BPE","vocab":{"a":0,"b":1,"c":2,"d":3,"ab":4,"abc":5},"merges":)") + merges + "}}";
}

// Words split again after the per-thread word cache emptied itself (more distinct words than
// it keeps) get the ids of their first split, and two models on one thread never see each
// other's words.
TEST(TokenizersBridge, WordCacheGivesTheSplitOfEachWordAcrossEvictionsAndModels) {
  Handle merging(letterBpe(R"(["a b","ab c"])"));
  Handle plain(letterBpe("[]"));
  ASSERT_NE(merging.h, nullptr);
  ASSERT_NE(plain.h, nullptr);
  // 4^7 = 16,384 distinct words of 7 letters, each split alone first.
  std::vector<uint32_t> joined;
  std::string text;
  for (int n = 0; n < (1 << 14); ++n) {
    std::string w;
    // Reads n as seven base-4 digits, lowest first, one letter per digit: 0 gives "aaaaaaa", 1
    // gives "baaaaaa" and 27 gives "dcbaaaa". Distinct n therefore give distinct words.
    for (int k = 0; k < 7; ++k) w.push_back(static_cast<char>('a' + ((n >> (2 * k)) & 3)));
    const std::vector<uint32_t> ids = merging.encode(w);
    joined.insert(joined.end(), ids.begin(), ids.end());
    text += w + " ";
  }
  // The second pass starts from whatever the first left in the cache, so words are looked up both
  // after being evicted and after being split again.
  EXPECT_EQ(merging.encode(text), joined);
  EXPECT_EQ(merging.encode(text), joined);
  // "abcabd" becomes ab c ab d, then abc ab d, hence 5, 4, 3; the separate "ab" adds 4.
  EXPECT_EQ(merging.encode("abcabd ab"), (std::vector<uint32_t>{5, 4, 3, 4}));
  // The same words, just split by the other model, must come out as single letters here. Encoding
  // them once more with the merging model checks the opposite direction.
  EXPECT_EQ(plain.encode("abcabd ab"), (std::vector<uint32_t>{0, 1, 2, 0, 1, 3, 0, 1}));
  EXPECT_EQ(merging.encode("abcabd ab"), (std::vector<uint32_t>{5, 4, 3, 4}));
}

}  // namespace tokenizers_bridge_test
}  // namespace
