// The streamed decoder's shortcut for decoder chains whose pieces do not depend on their
// left context gives exactly the pieces and held ids of the context form: decoding the
// pending and new ids after the last emitted ids and taking the text beyond the context's
// own decode. Random id sequences (unknown ids, partial characters, byte tokens) in random
// batches and one id at a time, against that form over the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "GoldenDefinitions.hpp"
#include "MixedCorpus.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Paths.hpp"
#include "support/TestEngine.hpp"
#include "tokenizers/tokenizers_c.h"

namespace {
namespace engine_tokenizer_stream_test {

using nlohmann::json;

// The context form, decoding the context every time.
class ContextForm {
 public:
  explicit ContextForm(const std::string& def) : h_(tokenizers_new_from_str(def.data(), def.size())) {
    if (!h_) return;
    const char* bytes = nullptr;
    const size_t* offsets = nullptr;
    size_t byteCount = 0, offsetCount = 0;
    tokenizers_get_vocab(h_, &bytes, &byteCount, &offsets, &offsetCount);
    for (size_t id = 0; id + 1 < offsetCount; ++id) {
      const std::string piece(bytes + offsets[id], offsets[id + 1] - offsets[id]);
      if (piece.size() == 6 && piece.compare(0, 3, "<0x") == 0 && piece[5] == '>' &&
          std::string("89AB").find(piece[3]) != std::string::npos &&
          std::isxdigit(static_cast<unsigned char>(piece[4])) && !std::islower(static_cast<unsigned char>(piece[4])))
        continuation_.push_back(static_cast<int32_t>(id));
    }
  }
  ~ContextForm() { tokenizers_free(h_); }
  ContextForm(const ContextForm&) = delete;
  ContextForm& operator=(const ContextForm&) = delete;
  bool ok() const { return h_ != nullptr; }
  void reset() {
    pending_.clear();
    context_.clear();
  }
  const std::vector<int32_t>& pending() const { return pending_; }

  std::string decode(const std::vector<int32_t>& ids) {
    std::vector<int32_t> work = context_;
    work.insert(work.end(), pending_.begin(), pending_.end());
    work.insert(work.end(), ids.begin(), ids.end());
    const size_t ctx = context_.size();
    const size_t batch = work.size() - ctx;
    const std::string contextText = text(work.data(), ctx);
    auto textOf = [&](size_t n) {
      std::string all = text(work.data(), ctx + n);
      if (all.compare(0, contextText.size(), contextText) == 0) return all.substr(contextText.size());
      return text(work.data() + ctx, n);
    };
    std::string out = textOf(batch);
    size_t emit = batch;
    if (endsInReplacement(out)) {
      for (size_t hold = 1; hold <= std::min<size_t>(4, batch); ++hold) {
        std::string head = textOf(batch - hold);
        if (!endsInReplacement(head)) {
          out = head;
          emit = batch - hold;
          break;
        }
      }
    }
    pending_.assign(work.begin() + static_cast<std::ptrdiff_t>(ctx + emit), work.end());
    if (emit > 0) {
      context_.assign(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(ctx + emit));
      // The last 8 ids, moved on past byte tokens of continuation bytes (a byte run that
      // begins inside a character decodes as replacement characters as a whole).
      if (context_.size() > 16) {
        auto start = context_.end() - 8;
        while (start + 1 != context_.end() &&
               std::find(continuation_.begin(), continuation_.end(), *start) != continuation_.end())
          ++start;
        context_.erase(context_.begin(), start);
      }
    }
    return out;
  }

 private:
  static bool endsInReplacement(const std::string& s) {
    return s.size() > 2 && s.compare(s.size() - 3, 3, "\xEF\xBF\xBD") == 0;
  }
  std::string text(const int32_t* ids, size_t n) {
    tokenizers_decode(h_, reinterpret_cast<const uint32_t*>(ids), n, 0);
    const char* t = nullptr;
    size_t len = 0;
    tokenizers_get_decode_str(h_, &t, &len);
    return (t && len) ? std::string(t, len) : std::string();
  }
  TokenizerHandle* h_;
  std::vector<int32_t> pending_, context_;
  std::vector<int32_t> continuation_;  // ids of the byte tokens "<0x80>" to "<0xBF>"
};

struct Definition {
  const char* name;
  std::string text;
  int32_t ids;  // ids drawn from [0, ids): the vocabulary and some unknown ids
};
void PrintTo(const Definition& d, std::ostream* os) { *os << d.name; }

// Byte-level pieces: whole and partial characters (é is Ã ©, U+FFFD is ï ¿ ½, also as one
// piece), a piece outside the byte alphabet and an added token.
const std::string kBytes = R"({"decoder":{"type":"ByteLevel"},"added_tokens":[{"id":12,"content":"<|x|>","special":true}],
  "model":{"type":"BPE","vocab":{"a":0,"b":1,"Ġ":2,"Ã":3,"©":4,"Ġb":5,"Ã©":6,"ï":7,"¿":8,"½":9,"ā":10,"日本":11,
    "ï¿½":13},"merges":[]}})";

// Four-byte characters (U+1F600 is ð Ł ĺ Ģ) and three-byte ones (€ is â Ĥ ¬) cut anywhere, so
// that up to four ids are held and a fifth may still end inside a character; pieces that end
// one character and begin the next (Ģð, ¬ð) put an id boundary inside a whole character.
const std::string kLongChars = R"({"decoder":{"type":"ByteLevel"},
  "model":{"type":"BPE","vocab":{"a":0,"Ġ":1,"ð":2,"Ł":3,"ĺ":4,"Ģ":5,"ðŁ":6,"ĺĢ":7,"ðŁĺ":8,"Ģa":9,"Ġð":10,
    "â":11,"Ĥ":12,"¬":13,"ï¿½":14,"ï":15,"Ģð":16,"¬ð":17},"merges":[]}})";

// Lead bytes that narrow the range of the next byte (E0, ED, F0, F4) and a two-byte one,
// continuation bytes of each range (80, 8F, 90, 9F, A0, BF), and pieces that complete a cut
// character by one to four continuation bytes, alone or followed by text, by U+FFFD, or by
// the start of another character; ï ¿ ½ complete to U+FFFD itself.
const std::string kCutChars = R"({"decoder":{"type":"ByteLevel"},
  "model":{"type":"BPE","vocab":{"a":0,"à":1,"í":2,"ð":3,"ô":4,"Ã":5,"Ģ":6,"ı":7,"Ĳ":8,"Ł":9,"ł":10,"¿":11,
    "àł":12,"ĢĢa":13,"¿ð":14,"ĢĢ":15,"ĢĢĢĢ":16,"aí":17,"Ģï¿½":18,"¿½":19,"ï":20,"Ģà":21},"merges":[]}})";

// The same with ids too sparse for the bytes-per-id table: the pieces are converted per call.
std::string sparseBytes() {
  std::string def = kBytes;
  const std::string id = R"("id":12)";
  def.replace(def.find(id), id.size(), R"("id":50000)");
  return def;
}

std::string piecesDefinition(const std::string& tail) {
  return R"({"decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
    {"type":"ByteFallback"},{"type":"Fuse"})" + tail + R"(]},"added_tokens":[{"id":13,"content":"<s>","special":true}],
  "model":{"type":"BPE","vocab":{"<unk>":0,"▁":1,"a":2,"b":3,"<0xE9>":4,"<0xBE>":5,"<0x98>":6,"▁a":7,"▁▁":8,
    "<0x41>":9,"":10,"▁ ":11,"x▁":12},"merges":[]}})";
}

// Byte tokens of every kind of UTF-8 byte: lead bytes that narrow the next byte's range (E0,
// ED, F0, F4) and others (C3, EF, lower-case e4), continuation bytes of each range, U+FFFD's
// bytes (EF BF BD), the strip character's byte (20) and another ASCII one, beside pieces.
std::string byteRunsDefinition(const std::string& tail) {
  return R"({"decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
    {"type":"ByteFallback"},{"type":"Fuse"})" +
         tail + R"(]},
  "model":{"type":"BPE","vocab":{"<unk>":0,"▁":1,"a":2,"<0xE0>":3,"<0xED>":4,"<0xF0>":5,"<0xF4>":6,"<0xC3>":7,
    "<0xA0>":8,"<0x80>":9,"<0x9F>":10,"<0x8F>":11,"<0x90>":12,"<0xBF>":13,"<0xEF>":14,"<0xBD>":15,"<0x20>":16,
    "<0x41>":17,"▁a":18,"":19,"<0xe4>":20,"<0xb8>":21},"merges":[]}})";
}

// Decoders that map each piece to a text of its own (by the piece and whether it is the
// first), and none: pieces with the markers each one reads, an empty one and byte tokens,
// which these decoders leave as text.
std::string eachTextDefinition(const std::string& decoder) {
  return R"({"decoder":)" + decoder + R"(,"added_tokens":[{"id":14,"content":"<s>","special":true}],
  "model":{"type":"BPE","vocab":{"<unk>":0,"▁":1,"a":2,"##a":3,"▁b":4,".":5,"n't":6,"##":7,"":8,"<0x41>":9,
    "a▁b":10,"'s":11,"x</w>":12,"▁▁":13},"merges":[]}})";
}

// The suffix decoder: pieces that end a word, a bare suffix, a suffix inside a piece, two of
// them, one before a space, an empty piece and an added token.
const std::string kSuffix = R"({"decoder":{"type":"BPEDecoder","suffix":"</w>"},
  "added_tokens":[{"id":9,"content":"<s>","special":true}],
  "model":{"type":"BPE","vocab":{"a":0,"b</w>":1,"</w>":2,"x</w>x":3,"c</w></w>":4,"ab</w>":5,"":6,"d</w> ":7,
    "</w>e":8},"merges":[]}})";

// The CTC decoder and the steps after it: repeated pieces, the pad, the word delimiter, the
// clean-up's pieces and the prefix the replacement removes, an empty piece.
const std::string kCtc = R"({"decoder":{"type":"Sequence","decoders":[{"type":"CTC","pad_token":"<pad>",
    "word_delimiter_token":"|","cleanup":true},{"type":"Replace","pattern":{"String":"##"},"content":""},
    {"type":"Strip","content":"^","start":1,"stop":0},{"type":"Fuse"}]},
  "added_tokens":[{"id":11,"content":"<s>","special":true}],
  "model":{"type":"WordPiece","unk_token":"<pad>","vocab":{"<pad>":0,"|":1,"a":2,"##b":3,"^c":4," .":5,"n't":6,
    "":7,"a|b":8,"^":9,"##":10}}})";

class StreamShortcut : public ::testing::TestWithParam<Definition> {};

// Batches of up to `maxBatch` ids (0: one id at a time, the streamed step's own path).
void expectContextForm(const Definition& def, uint32_t maxBatch) {
  auto env = tevra::test::makeTestEnv();
  auto ctx = dunmar::Context::create(env, "ctx", json::object());
  auto tok = dunmar::Tokenizer::createFromJson(*ctx, def.text);
  ASSERT_NE(tok, nullptr);
  auto* hf = dynamic_cast<dunmar::HFTokenizer*>(tok.get());
  ASSERT_NE(hf, nullptr);
  ContextForm reference(def.text);
  ASSERT_TRUE(reference.ok());
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    tok->resetDecoder();
    reference.reset();
    std::string log;
    for (int step = 0; step < 60; ++step) {
      std::vector<int32_t> batch(maxBatch == 0 ? 1 : gen() % (maxBatch + 1));
      for (auto& id : batch) id = static_cast<int32_t>(gen() % static_cast<uint32_t>(def.ids));
      for (int32_t id : batch) log += std::to_string(id) + " ";
      log += "| ";
      ASSERT_EQ(tok->decode(batch), reference.decode(batch)) << def.name << ": " << log;
      ASSERT_EQ(hf->pendingIds(), reference.pending()) << def.name << ": " << log;
    }
  }
}

TEST_P(StreamShortcut, PiecesAndHeldIdsEqualTheContextForm) { expectContextForm(GetParam(), 3); }

TEST_P(StreamShortcut, OneIdAtATimeEqualsTheContextForm) { expectContextForm(GetParam(), 0); }

struct Case {
  const char* name;
  std::vector<int32_t> ids;
};

// Each case streamed one id at a time against the context form, text and held ids after
// every id. One tokenizer for all cases: each starts after the stream of the one before was
// reset.
void expectCases(const std::string& definition, const std::vector<Case>& cases) {
  auto env = tevra::test::makeTestEnv();
  auto ctx = dunmar::Context::create(env, "ctx", json::object());
  auto tok = dunmar::Tokenizer::createFromJson(*ctx, definition);
  ASSERT_NE(tok, nullptr);
  auto* hf = dynamic_cast<dunmar::HFTokenizer*>(tok.get());
  ASSERT_NE(hf, nullptr);
  ContextForm reference(definition);
  ASSERT_TRUE(reference.ok());
  for (const Case& c : cases) {
    tok->resetDecoder();
    reference.reset();
    for (size_t k = 0; k < c.ids.size(); ++k) {
      const std::vector<int32_t> one{c.ids[k]};
      EXPECT_EQ(tok->decode(one), reference.decode(one)) << c.name << ", id " << k;
      EXPECT_EQ(hf->pendingIds(), reference.pending()) << c.name << ", id " << k;
    }
  }
}

// Byte-fallback runs of byteRunsDefinition's ids, after a piece that keeps a character.
TEST(StreamByteRuns, OneIdAtATimeEqualsTheContextForm) {
  expectCases(byteRunsDefinition(R"(,{"type":"Strip","content":" ","start":1,"stop":0})"),
              {{"U+FFFD from byte tokens", {2, 14, 13, 15, 2, 14, 13, 15, 14, 13, 15, 14, 13, 15, 14, 13, 15}},
               {"each lead with the ranges it takes", {2, 3, 8, 9, 4, 10, 13, 5, 12, 9, 9, 6, 11, 13, 13, 7, 9, 2}},
               {"a lead then a byte outside its range", {2, 3, 9, 2, 6, 12, 9, 9, 2}},
               {"an id without a piece inside a run", {2, 7, 22, 8, 2, 3, 8, 23, 9}},
               {"lower-case byte tokens", {2, 20, 21, 21, 2}},
               {"the strip byte after strip pieces, then a run", {1, 1, 16, 7, 8, 18}}});
}

// Cut characters streamed one id at a time, by kCutChars ids.
TEST(StreamCutCharacters, OneIdAtATimeEqualsTheContextForm) {
  std::vector<int32_t> longRun(300, 0);
  for (int k = 0; k < 100; ++k) longRun.insert(longRun.end(), {0, 3, 8, 6, 6, 0, 12, 15, 5, 6});
  const Case cases[] = {
      {"four bytes, one per id", {3, 8, 6, 6, 0}},
      {"lead and one byte, then two", {12, 15, 0}},
      {"two bytes after the lead, then text", {5, 6, 1, 10, 13}},
      {"completes and cuts the next", {1, 10, 14, 8, 6, 6}},
      {"cut ids up to the hold limit and past it", {3, 8, 6, 14, 8, 6, 6, 0}},
      {"completes and cuts a three-byte one", {5, 21, 10, 6}},
      {"E0 then 80", {1, 6, 0}},
      {"ED then A0", {2, 10, 0}},
      {"F0 then 8F", {3, 7, 0}},
      {"F4 then 90", {4, 8, 6, 6}},
      {"F4 then 8F", {4, 7, 6, 6}},
      {"text then ED then 9F", {17, 9, 6}},
      {"a lead then text", {1, 0}},
      {"a lead then four continuation bytes", {3, 16}},
      {"more continuation bytes than the lead takes", {5, 15, 0}},
      {"completes to U+FFFD", {20, 19, 0}},
      {"completes, then U+FFFD", {5, 18, 0}},
      {"a cut character then an unknown id", {1, 22, 10, 6}},
      {"whole and cut characters past the ids the step takes before a fold", longRun},
  };
  expectCases(kCutChars, std::vector<Case>(std::begin(cases), std::end(cases)));
}

// Every golden definition: the mixed corpus's ids one at a time give each text and held ids
// as the context form does, and their texts joined the one-shot decode of all of them; random
// ids (unknown ones too) one at a time and in batches as the context form does.
// Definitions the engine tokenizer refuses (its vocabulary reading takes an object of pieces)
// are skipped.
class GoldenStream : public ::testing::TestWithParam<tevra::test::GoldenDefinition> {
 protected:
  std::unique_ptr<dunmar::Tokenizer> create() {
    auto ctx = dunmar::Context::create(env_, "ctx", json::object());
    try {
      return dunmar::Tokenizer::createFromJson(*ctx, GetParam().definition);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  std::shared_ptr<dunmar::Env> env_ = tevra::test::makeTestEnv();
};

TEST_P(GoldenStream, MixedCorpusOneIdAtATimeEqualsTheContextFormAndTheOneShotDecode) {
  const auto& def = GetParam();
  auto tok = create();
  if (!tok) GTEST_SKIP() << def.name << " is not usable by the engine tokenizer";
  auto* hf = dynamic_cast<dunmar::HFTokenizer*>(tok.get());
  ASSERT_NE(hf, nullptr);
  ContextForm reference(def.definition);
  ASSERT_TRUE(reference.ok());
  for (const uint64_t seed : {1u, 2u, 3u}) {
    const std::string text = tevra::test::mixedCorpus(6000, seed);
    const std::vector<int32_t> ids = tok->encode(text);
    ASSERT_FALSE(ids.empty()) << def.name;
    tok->resetDecoder();
    reference.reset();
    std::string streamed;
    for (size_t k = 0; k < ids.size(); ++k) {
      const std::vector<int32_t> one{ids[k]};
      const std::string piece = tok->decode(one);
      ASSERT_EQ(piece, reference.decode(one)) << def.name << ", seed " << seed << ", id " << k << " ctx " << [&] {
        std::string c;
        for (size_t j = k > 20 ? k - 20 : 0; j <= k; ++j) c += std::to_string(ids[j]) + " ";
        return c;
      }();
      ASSERT_EQ(hf->pendingIds(), reference.pending()) << def.name << ", seed " << seed << ", id " << k;
      streamed += piece;
    }
    streamed += tok->decode(std::vector<int32_t>{});
    auto oneShot = tok->sibling();
    EXPECT_EQ(streamed, oneShot->decode(ids)) << def.name << ", seed " << seed;
  }
}

TEST_P(GoldenStream, RandomIdsEqualTheContextForm) {
  const auto& def = GetParam();
  auto tok = create();
  if (!tok) GTEST_SKIP() << def.name << " is not usable by the engine tokenizer";
  const auto vocab = tok->getVocab().size();
  const Definition random{def.name.c_str(), def.definition, static_cast<int32_t>(vocab + 4)};
  expectContextForm(random, 3);
  expectContextForm(random, 0);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenStream,
                         ::testing::ValuesIn(tevra::test::goldenDefinitions(::tevra::test::sourceDir())),
                         [](const ::testing::TestParamInfo<tevra::test::GoldenDefinition>& info) {
                           return info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(
    Chains, StreamShortcut,
    ::testing::Values(
        Definition{"bytes", kBytes, 15}, Definition{"bytes_sparse", sparseBytes(), 15},
        Definition{"bytes_long_chars", kLongChars, 19}, Definition{"bytes_cut_chars", kCutChars, 24},
        Definition{"pieces_strip", piecesDefinition(R"(,{"type":"Strip","content":" ","start":1,"stop":0})"), 16},
        Definition{"pieces_strip2", piecesDefinition(R"(,{"type":"Strip","content":" ","start":2,"stop":0})"), 16},
        Definition{"pieces", piecesDefinition(""), 16}, Definition{"byte_runs", byteRunsDefinition(""), 24},
        Definition{"byte_runs_strip", byteRunsDefinition(R"(,{"type":"Strip","content":" ","start":1,"stop":0})"), 24},
        Definition{"byte_runs_strip2", byteRunsDefinition(R"(,{"type":"Strip","content":" ","start":2,"stop":0})"), 24},
        Definition{"wordpiece", eachTextDefinition(R"({"type":"WordPiece","prefix":"##","cleanup":true})"), 17},
        Definition{"metaspace",
                   eachTextDefinition(R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always"})"), 17},
        Definition{"metaspace_never",
                   eachTextDefinition(R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never"})"), 17},
        Definition{
            "metaspace_strip_fuse",
            eachTextDefinition(
                R"({"type":"Sequence","decoders":[{"type":"Metaspace","replacement":"▁","prepend_scheme":"always"},{"type":"Strip","content":" ","start":1,"stop":0},{"type":"Fuse"}]})"),
            17},
        Definition{"no_decoder", eachTextDefinition("null"), 17}, Definition{"suffix", kSuffix, 12},
        Definition{"ctc", kCtc, 14}),
    [](const ::testing::TestParamInfo<Definition>& info) { return std::string(info.param.name); });

}  // namespace engine_tokenizer_stream_test
}  // namespace
