// One small fixture per dialog kind the factory builds, on the real NPU engine over the
// simulated backend, and the query contract every kind keeps, checked the same way for each:
// pause and resume, save and restore, abort, a full context and a failed save. A kind's answer
// is short (a dozen pieces), so that a case that pauses at every piece stays cheap; the
// uninterrupted answer of a fresh dialog is the one every interrupted answer must equal, and
// it is itself checked against the CPU reference where the kind has one.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "ModelShapes.hpp"
#include "SimModelSpec.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/engines/Engine.hpp"
#include "reference/RefModel.hpp"
#include "support/CpuEngineHook.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/GgufLlama.hpp"
#include "support/KvShareConfig.hpp"
#include "support/RefGreedy.hpp"

namespace tevra::test::e2e {

// ---------------------------------------------------------------------------------------------
// "eaglet": a target taking "inputs_embeds" from a "lut" table (its token twin's embedding
// table) and a draft fed with the target's last hidden states.
namespace eaglet {

constexpr uint32_t kHidden = 64;  // tevra-run's tiny model

// The target's description over tevra-run's model: embeddings in, last hidden states out.
inline nlohmann::json targetModel(bool zeroAttention) {
  nlohmann::json m = {{"input", "embeddings"}, {"last_hidden_states", true}};
  if (zeroAttention) m["attention"] = "zero";
  return m;
}

// An "eaglet" configuration over the target's and the draft's fixtures, the target's inputs
// from the "lut" table at `lut`; a draft vocabulary of `draftVocab` entries (0: the target's)
// maps identically.
inline nlohmann::json eagletConfig(const Fixture& target, const Fixture& draftSide, const std::filesystem::path& lut,
                                   bool draftKvCache, uint32_t draftVocab) {
  nlohmann::json config = target.dialogConfig;
  nlohmann::json& dialog = config["dialog"];
  dialog["type"] = "eaglet";
  dialog["eaglet"] = {{"version", 1}, {"eaglet-version", 1}, {"draft-len", 4}, {"n-branches", 2},
                      {"draft-kv-cache", draftKvCache}, {"max-tokens-target-can-evaluate", 32}};
  dialog["context"]["n-embd"] = kHidden;
  // The empty BEGIN piece counts against the limit: 64 tokens after it.
  dialog["max-num-tokens"] = kAnswerTokens + 1;
  dialog["embedding"] = {{"version", 1}, {"size", kHidden}, {"datatype", "float32"}, {"type", "lut"},
                         {"lut-path", lut.string()}};
  nlohmann::json targetEngine = dialog["engine"];
  targetEngine["role"] = "target";
  nlohmann::json draft = draftSide.dialogConfig["dialog"]["engine"];
  draft["role"] = "draft";
  if (draftVocab) {
    dialog["context"]["draft-n-vocab"] = draftVocab;
    const std::filesystem::path map = draftSide.dir.path() / "token-map.json";
    nlohmann::json ids = nlohmann::json::array();
    for (uint32_t i = 0; i < draftVocab; ++i) ids.push_back(i);
    std::ofstream(map) << ids.dump();
    draft["model"]["draft-token-map"] = map.string();
  }
  dialog["engine"] = nlohmann::json::array({targetEngine, draft});
  return config;
}

// The "lut" table of a model's embedding table, written at `path`.
inline void writeLut(const std::vector<float>& table, const std::filesystem::path& path) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * sizeof(float)));
}

// A draft of other weights that reads the target's hidden states (real attention: a lost
// history shows in its answer).
inline const nlohmann::json kReadingDraft = {{"seed", 29}, {"lm_head_seed", 28}, {"input", "embeddings"},
                                             {"last_hidden_states", true}, {"target_hidden_states", "read"}};

}  // namespace eaglet

// ---------------------------------------------------------------------------------------------
// "ssd-q1": a decoder that reads forecast ids after a saved forecast prefix.
namespace ssd {

constexpr uint32_t kVocab = 258;
constexpr uint32_t kForecastIds = 2;  // the model's forecast ids: levels of at most 2
constexpr uint32_t kPrefix = 16;

inline std::filesystem::path prefixDir(const Fixture& f) { return f.dir.path() / "forecast-prefix"; }

// The forecast prefix as the NPU engine makes it: kPrefix forecast ids run from position 0
// by the plain dialog's engine over `f` (a model with forecast ids), committed and saved.
inline void makeForecastPrefix(const Fixture& f) {
  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  {
    const std::shared_ptr<dunmar::Engine> engine = dunmar::detail::primaryOf(
        dunmar::DialogTestAccess::engines(tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner()));
    ASSERT_NE(engine, nullptr);
    std::vector<int32_t> prefix;
    for (uint32_t i = 0; i < kPrefix; ++i) prefix.push_back(static_cast<int32_t>(kVocab + i % kForecastIds));
    std::vector<float> logits;
    ASSERT_GT(engine->process(prefix, logits, false), 0u) << engine->m_lastError;
    ASSERT_TRUE(engine->updateKV(prefix.size()));
    std::filesystem::create_directories(prefixDir(f));
    ASSERT_TRUE(engine->save(prefixDir(f).string())) << engine->m_lastError;
  }
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// An "ssd-q1" configuration over `f` and its forecast prefix.
inline nlohmann::json ssdConfig(const Fixture& f, const nlohmann::json& branches, int streams = 1) {
  nlohmann::json config = f.dialogConfig;
  nlohmann::json& d = config["dialog"];
  d["type"] = "ssd-q1";
  d["ssd-q1"] = {{"version", 1},
                 {"ssd-version", 1},
                 {"forecast-token-count", kForecastIds},
                 {"branches", branches},
                 {"forecast-prefix", kPrefix},
                 {"forecast-prefix-name", prefixDir(f).string()}};
  if (streams > 1) d["ssd-q1"]["n-streams"] = streams;
  return config;
}

}  // namespace ssd

// ---------------------------------------------------------------------------------------------
// The "qwen3-omni" nested dialog: the talker is tevra-run's tiny model taking "inputs_embeds"
// with its last hidden states, the code predictor the same shape of model with 15 step heads
// picked by "generation_steps". Every talker decode step runs a whole code-predictor query
// inside it, and the stream (the talker's first token, then per step 15 code tokens and the
// talker token) equals a CPU reference loop that composes each step's input the same way in
// float.
namespace talker {

using Rows = std::vector<std::vector<float>>;

constexpr uint32_t kHidden = 64, kVocab = 258;  // tevra-run's tiny model
constexpr int kCodes = 15;
constexpr size_t kTrailingRows = 3;  // steps 0-2 add a trailing row, later ones the padding

// Deterministic values in [-scale, scale).
inline std::vector<float> values(size_t n, uint64_t seed, float scale) {
  std::vector<float> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = scale * (static_cast<float>(x >> 40) / static_cast<float>(1ull << 23) - 1.0f);
  }
  return v;
}

inline std::vector<float> row(const std::vector<float>& table, size_t r, size_t width = kHidden) {
  return {table.begin() + static_cast<std::ptrdiff_t>(r * width),
          table.begin() + static_cast<std::ptrdiff_t>((r + 1) * width)};
}

inline void writeFloats(const std::filesystem::path& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

inline void addInto(std::vector<float>& sum, const std::vector<float>& v) {
  for (size_t i = 0; i < sum.size(); ++i) sum[i] += v[i];
}

inline int32_t argmax(const std::vector<float>& logits) {
  return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The winning margin of a choice, against twice the tolerance of the logits' quantisation.
inline void expectClearChoice(const std::vector<float>& logits, double scale, const std::string& where) {
  std::vector<float> sorted = logits;
  float top = 0;
  for (float x : sorted) top = std::max(top, std::fabs(x));
  const double tolerance = 2 * scale + 1e-3 * top;
  std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
  EXPECT_GT(sorted[0] - sorted[1], 2 * tolerance) << "thin reference margin at " << where;
}

// The caller's token-to-embedding rows of the talker.
struct TalkerStream : IdStream {
  const std::vector<float>* table = nullptr;
  static void t2e(int32_t token, void* out, uint32_t bytes, const void* user) {
    const auto* self = static_cast<const TalkerStream*>(user);
    ASSERT_EQ(bytes, kHidden * sizeof(float));
    std::memcpy(out, self->table->data() + static_cast<size_t>(token) * kHidden, bytes);
  }
};

// The talker and code-predictor models, the policy's side files and the dialog configuration
// (`talkerSteps` talker decode steps within the outer answer's limit), with the references;
// both models of the model shape `shape` (tevra-run's by default).
struct TalkerFixture {
  void build(int talkerSteps, const nlohmann::json& shape = nlohmann::json::object()) {
    steps = talkerSteps;
    loadStandIns();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const nlohmann::json embeds = {{"input", "embeddings"},
                                   {"embeddings", {{"data_type", "float32"}}},
                                   {"logits", {{"data_type", "float32"}, {"range", nullptr}}}};
    nlohmann::json talkerModel = embeds;
    talkerModel["last_hidden_states"] = true;
    prepareShaped(talker, shape, talkerModel);
    nlohmann::json predictorModel = embeds;
    predictorModel["step_heads"] = true;
    predictorModel["seed"] = 7;
    prepareShaped(predictor, shape, predictorModel);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    hidden = modelConfig(talker).hidden;
    for (Fixture* f : {&talker, &predictor})
      f->dialogConfig["dialog"]["embedding"] = {{"version", 1}, {"size", hidden}, {"datatype", "float32"}};
    // The outer answer's limit counts the code tokens it streams too.
    talker.dialogConfig["dialog"]["max-num-tokens"] = 1 + steps * (kCodes + 1);

    // The policy's side files.
    talkerTable = values(kVocab * hidden, 2, 1.0f);
    for (int g = 0; g < kCodes; ++g) tables.push_back(values(kVocab * hidden, 100 + g, 1.0f));
    trailing = values(kTrailingRows * hidden, 2, 0.5f);
    padding = values(hidden, 3, 0.5f);
    nlohmann::json paths = nlohmann::json::array();
    for (int g = 0; g < kCodes; ++g) {
      const auto path = talker.dir.path() / ("codes." + std::to_string(g) + ".bin");
      writeFloats(path, tables[static_cast<size_t>(g)]);
      paths.push_back(path.string());
    }
    writeFloats(talker.dir.path() / "trailing.bin", trailing);
    writeFloats(talker.dir.path() / "padding.bin", padding);
    const std::filesystem::path nested = talker.dir.path() / "nested.json";
    std::ofstream(nested) << nlohmann::json{{"text-generator", predictor.dialogConfig["dialog"]}}.dump();
    config = talker.dialogConfig;
    config["dialog"]["nested-policy"] = {
        {"type", "qwen3-omni"},
        {"nested-generator-config-path", nested.string()},
        {"parameters",
         {{"embedding-weight-paths", paths},
          {"trailing-text-hidden-path", (talker.dir.path() / "trailing.bin").string()},
          {"tts-pad-embed-path", (talker.dir.path() / "padding.bin").string()}}}};

    ReferenceSide talkerSide, predictorSide;
    makeReferenceSide(talker, talkerSide);
    makeReferenceSide(predictor, predictorSide);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    talkerRef.emplace(std::move(*talkerSide.model));
    predictorRef.emplace(std::move(*predictorSide.model));
    for (int32_t t : {kBos, 79, 110, 99, 101, 32, 117, 112, 111, 110, 32, 97}) prompt.push_back(t);
  }

  // The reference loop: the talker over its rows; before each decode step the code predictor
  // over [the talker's last hidden row, the step's input row], 15 tokens greedily through heads
  // 0..14, code k (k < 14) fed back as its row of table k; the step's input becomes the sum of
  // the predictor's hidden rows of its 14 decode steps, the step's input row, the last code's
  // row of the last table and the trailing row (or the padding).
  std::vector<uint32_t> referenceStream() {
    Rows rows;
    for (int32_t t : prompt) rows.push_back(row(talkerTable, static_cast<size_t>(t), hidden));
    auto talkerForward = talkerRef->forwardRows(rows, sim::model::kLmHead);
    std::vector<uint32_t> stream;
    int32_t token = argmax(talkerForward.logits.back());
    expectClearChoice(talkerForward.logits.back(), talkerScale, "the talker's prompt");
    stream.push_back(static_cast<uint32_t>(token));
    std::vector<float> last = talkerForward.hidden.back();
    for (int step = 0; step < steps; ++step) {
      const std::vector<float> input = row(talkerTable, static_cast<size_t>(token), hidden);
      Rows inner{last, input};
      std::vector<float> sum(hidden, 0.0f);
      int32_t code = -1;
      for (int g = 0; g < kCodes; ++g) {
        if (g > 0) inner.push_back(row(tables[static_cast<size_t>(g - 1)], static_cast<size_t>(code), hidden));
        const auto f = predictorRef->forwardRows(inner, sim::model::stepHeadWeight(static_cast<uint32_t>(g)));
        if (g > 0) addInto(sum, f.hidden.back());
        code = argmax(f.logits.back());
        expectClearChoice(f.logits.back(), predictorScale,
                          "talker step " + std::to_string(step) + ", code " + std::to_string(g));
        EXPECT_NE(code, kEos) << "the code predictor ends early at step " << step;
        stream.push_back(static_cast<uint32_t>(code));
      }
      addInto(sum, input);
      addInto(sum, row(tables.back(), static_cast<size_t>(code), hidden));
      addInto(sum, static_cast<size_t>(step) < kTrailingRows ? row(trailing, static_cast<size_t>(step), hidden) : padding);
      rows.push_back(sum);
      talkerForward = talkerRef->forwardRows(rows, sim::model::kLmHead);
      token = argmax(talkerForward.logits.back());
      expectClearChoice(talkerForward.logits.back(), talkerScale, "talker step " + std::to_string(step));
      EXPECT_NE(token, kEos) << "the talker ends early at step " << step;
      stream.push_back(static_cast<uint32_t>(token));
      last = talkerForward.hidden.back();
    }
    return stream;
  }

  // The talker's rows of `tokens` (the prompt by default) as the embedding query's bytes.
  std::vector<uint8_t> promptBytes() const { return promptBytes(prompt); }
  std::vector<uint8_t> promptBytes(const std::vector<int32_t>& tokens) const {
    std::vector<uint8_t> bytes(tokens.size() * hidden * sizeof(float));
    for (size_t i = 0; i < tokens.size(); ++i)
      std::memcpy(bytes.data() + i * hidden * sizeof(float),
                  talkerTable.data() + static_cast<size_t>(tokens[i]) * hidden, hidden * sizeof(float));
    return bytes;
  }

  int steps = 0;
  uint32_t hidden = kHidden;  // the models' hidden size
  Fixture talker, predictor;
  nlohmann::json config;
  std::vector<float> talkerTable, trailing, padding;
  std::vector<std::vector<float>> tables;
  std::optional<ref::Reference> talkerRef, predictorRef;
  // Float logits: no quantisation step in the tolerance.
  const double talkerScale = 0, predictorScale = 0;
  std::vector<int32_t> prompt;
};

}  // namespace talker

// ---------------------------------------------------------------------------------------------
// "kv-share": the prompt runs on the NPU engine (an 8-bit cache), its cache moves to the CPU
// engine running the same weights from a GGUF file, and the CPU engine generates.
namespace kvshare {

// Head size 32: one quantisation block per head row. The 8-bit cache has the conversion's
// zero point (offset -128).
inline const nlohmann::json kModel = {
    {"seed", 14}, {"heads", 2}, {"kv_heads", 2}, {"kv", {{"data_type", "ufixed8"}, {"range", 8}}}};
// Laid over kModel: grouped-query attention, three heads of 32 over one KV head (a seed whose
// greedy choices win clearly).
inline const nlohmann::json kGrouped = {{"seed", 4}, {"hidden", 96}, {"heads", 3}, {"kv_heads", 1}};

// The kv-share configuration over `f` with the CPU engine on `gguf`.
inline nlohmann::json config(const Fixture& f, const std::string& gguf, bool quantized, bool inMemory) {
  nlohmann::json config = f.dialogConfig;
  nlohmann::json& dialog = config["dialog"];
  fitEngineToModel(f, dialog["engine"]);
  makeKvShare(config, cpuSecondary(gguf, quantized, inMemory));
  return config;
}

// The reference stores the first `*prompted` positions as the NPU cache holds them, the others
// as the CPU engine does (in 8-bit blocks when `quantized`). The caller moves `*prompted` on
// as the conversation's later prompts run on the NPU engine.
inline void storeLikeTheMove(ReferenceSide& side, std::shared_ptr<const size_t> prompted, bool quantized) {
  const auto npuStore = side.model->kvStore;
  side.model->kvStore = nullptr;
  side.model->kvStoreAt = [npuStore, prompted = std::move(prompted), quantized](uint32_t layer, bool key,
                                                                              size_t position, std::vector<float>& row) {
    if (position < *prompted) npuStore(layer, key, row);
    if (quantized) quantizeBlocks(row);
  };
}

}  // namespace kvshare

}  // namespace tevra::test::e2e

namespace tevra::test::kinds {

using nlohmann::json;
using Piece = std::pair<std::string, int>;

// The pieces of an answer: each of the contract's actions keeps it short.
constexpr int kPieces = 12;
// The talker's decode steps: its first token, then 16 pieces per step.
constexpr int kTalkerSteps = 1;

// Every callback call of one or more queries, in order (a token piece as its ids, spaced);
// `after` runs after each call with the number of calls so far.
struct Stream {
  std::vector<Piece> pieces;
  std::function<void(size_t)> after;
  const std::vector<float>* rows = nullptr;  // the talker's token-to-embedding rows
  uint32_t rowWidth = e2e::talker::kHidden;  // their width

  void add(std::string text, int code) {
    pieces.emplace_back(std::move(text), code);
    if (after) after(pieces.size());
  }
  static void text(const char* response, TevraDialog_SentenceCode_t code, const void* user) {
    static_cast<Stream*>(const_cast<void*>(user))->add(response != nullptr ? response : "", code);
  }
  static void ids(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t code, const void* user) {
    std::string text;
    for (uint32_t i = 0; i < count; ++i) text += (i != 0 ? " " : "") + std::to_string(tokens[i]);
    static_cast<Stream*>(const_cast<void*>(user))->add(std::move(text), code);
  }
  static void t2e(int32_t token, void* out, uint32_t bytes, const void* user) {
    const auto* self = static_cast<const Stream*>(user);
    ASSERT_EQ(bytes, self->rowWidth * sizeof(float));
    std::memcpy(out, self->rows->data() + static_cast<size_t>(token) * self->rowWidth, bytes);
  }

  // The texts of the answer's pieces (codes BEGIN and CONTINUE), all queries joined.
  std::vector<std::string> answer() const {
    std::vector<std::string> out;
    for (const auto& [text, code] : pieces)
      if (code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE) out.push_back(text);
    return out;
  }
  size_t ends() const {
    return static_cast<size_t>(std::count_if(pieces.begin(), pieces.end(), [](const Piece& p) {
      return p.second == TEVRA_DIALOG_SENTENCE_END;
    }));
  }
  bool endsLast() const { return !pieces.empty() && pieces.back().second == TEVRA_DIALOG_SENTENCE_END; }
};

// The prompts of the table: the first turn, the next turn of the same conversation, and one
// that leaves 64 places of the context.
enum Turn { kFirst = 0, kNext = 1, kLong = 2, kResume = -1 };

// One dialog kind: its configuration over generated model files, how a turn is asked, and the
// CPU reference's first answer.
struct Kind {
  virtual ~Kind() = default;
  std::string name;
  json config;
  bool pauses = false;           // takes a pause signal (others refuse it with -2)
  std::string firstPrompt = "Once upon a time";
  std::vector<std::string> reference;  // the first answer's pieces; empty: no CPU reference
  uint32_t contextSize() const { return config["dialog"]["context"]["size"]; }
  // Process-wide registrations the kind's engines need while its dialogs live.
  virtual void enter() {}
  virtual void leave() {}
  virtual Tevra_Status_t query(TevraDialog_Handle_t dialog, Turn turn, Stream& stream) {
    const std::string prompts[] = {firstPrompt, " The end came at last"};
    if (turn == kResume)
      return TevraDialog_query(dialog, nullptr, TEVRA_DIALOG_SENTENCE_RESUME, Stream::text, &stream);
    std::string prompt;
    if (turn == kLong) {
      prompt = "The long road ran north through the hills, past farms and rivers and woods";
      while (prompt.size() + 1 < contextSize() - 64) prompt += ", and on past farms and woods";
      prompt.resize(contextSize() - 64 - 1);
    } else {
      prompt = prompts[turn];
    }
    return TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, Stream::text, &stream);
  }
};

// A kind over tevra-run's model with the text reference of its first answer.
struct TextKind : Kind {
  e2e::Fixture f;
  std::vector<std::unique_ptr<e2e::Fixture>> others;  // a draft, a token twin
  e2e::ReferenceSide side;
  void prepareReference(int pieces = kPieces) {
    const std::vector<int32_t> answer = e2e::referenceAnswer(
        *side.model, e2e::firstTurn(*side.text, firstPrompt), side.logitsScale, pieces);
    reference = side.text->pieces(answer);
  }
};

struct TalkerKind : Kind {
  e2e::talker::TalkerFixture t;
  Tevra_Status_t query(TevraDialog_Handle_t dialog, Turn turn, Stream& stream) override {
    stream.rows = &t.talkerTable;
    stream.rowWidth = t.hidden;
    std::vector<uint8_t> bytes;
    if (turn == kFirst) bytes = t.promptBytes();
    if (turn == kNext) bytes = t.promptBytes({32, 84, 104, 101, 32, 101, 110, 100});
    if (turn == kLong) {
      std::vector<int32_t> tokens{e2e::kBos};
      while (tokens.size() < contextSize() - 64) tokens.push_back(static_cast<int32_t>(33 + tokens.size() % 90));
      bytes = t.promptBytes(tokens);
    }
    return TevraDialog_embeddingTokenQuery(dialog, bytes.empty() ? nullptr : bytes.data(),
                                           static_cast<uint32_t>(bytes.size()),
                                           turn == kResume ? TEVRA_DIALOG_SENTENCE_RESUME : TEVRA_DIALOG_SENTENCE_COMPLETE,
                                           Stream::t2e, Stream::ids, &stream);
  }
};

struct KvShareKind : TextKind {
  void enter() override { registerCpuEngine(); }
  void leave() override { registerScriptedBackend(); }
};

// The rows of the table: each kind the factory builds, and whether it takes a pause (the
// basic dialog and those built on it, and ssd-q1); the others refuse the signal with -2.
struct KindRow {
  const char* name;
  bool pauses;
};
inline constexpr KindRow kKindRows[] = {
    {"basic", true},
    {"spd", false},
    {"lade", false},
    {"eaglet", false},
    {"ssd_q1", true},
    {"ssd_q1_ar16", true},  // ssd-q1 on a model of at most 16 positions a step
    {"kv_share", false},
    {"multistream", false},
    {"nested_generator", true},
    {"locateanything_mtp", false},
};

inline const std::vector<std::string>& kindNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const KindRow& row : kKindRows) out.emplace_back(row.name);
    return out;
  }();
  return names;
}

inline bool takesPause(const std::string& name) {
  for (const KindRow& row : kKindRows)
    if (name == row.name) return row.pauses;
  return false;
}

// The kind `name`'s fixture (null after a fatal failure), its models of the model shape
// `shape` (see ModelShapes.hpp; empty: tevra-run's, and kv-share's own model for kv-share).
inline void makeKind(const std::string& name, std::unique_ptr<Kind>& out, const json& shape = json::object()) {
  using namespace e2e;
  loadStandIns();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  if (name == "nested_generator") {
    auto k = std::make_unique<TalkerKind>();
    ASSERT_NO_FATAL_FAILURE(k->t.build(kTalkerSteps, shape));
    k->config = k->t.config;
    k->pauses = takesPause(name);
    for (uint32_t id : k->t.referenceStream()) k->reference.push_back(std::to_string(id));
    k->name = name;
    out = std::move(k);
    return;
  }
  std::unique_ptr<TextKind> k = name == "kv_share" ? std::make_unique<KvShareKind>() : std::make_unique<TextKind>();
  k->name = name;
  k->pauses = takesPause(name);
  if (name == "eaglet") {
    // The target, its token twin (the reference's model and embedding table) and a draft of
    // other weights with its own cache.
    k->others.push_back(std::make_unique<Fixture>());
    k->others.push_back(std::make_unique<Fixture>());
    Fixture& twin = *k->others[0];
    Fixture& draft = *k->others[1];
    prepareShaped(twin, shape);
    prepareShaped(k->f, shape, eaglet::targetModel(false));
    json draftModel = eaglet::kReadingDraft;
    draftModel["prefix"] = "draft";
    prepareShaped(draft, shape, draftModel);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    makeReferenceSide(twin, k->side);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::filesystem::path lut = k->f.dir.path() / "embed.bin";
    eaglet::writeLut(k->side.model->embeddingTable(), lut);
    k->config = eaglet::eagletConfig(k->f, draft, lut, true, 0);
    const uint32_t hidden = modelConfig(k->f).hidden;
    k->config["dialog"]["context"]["n-embd"] = hidden;
    k->config["dialog"]["embedding"]["size"] = hidden;
    // The empty BEGIN piece counts against the limit.
    k->config["dialog"]["max-num-tokens"] = kPieces + 1;
    k->prepareReference();
    k->reference.insert(k->reference.begin(), "");
    out = std::move(k);
    return;
  }
  if (name == "ssd_q1") {
    prepareShaped(k->f, shape, {{"forecast", ssd::kForecastIds}});
  } else if (name == "ssd_q1_ar16") {
    // At most 16 positions a step: a tree of [2, 2] (21 positions) takes two.
    prepareShaped(k->f, shape, {{"forecast", ssd::kForecastIds}, {"ar", {1, 16}}});
  } else if (name == "kv_share") {
    prepareShaped(k->f, shape.empty() ? kvshare::kModel : shape);
  } else {
    prepareShaped(k->f, shape);
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  makeReferenceSide(k->f, k->side);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  json config = k->f.dialogConfig;
  json& dialog = config["dialog"];
  dialog["max-num-tokens"] = kPieces;
  if (name == "basic") {
    // tevra-run's dialog as it is
  } else if (name == "spd") {
    k->others.push_back(std::make_unique<Fixture>());
    prepareShaped(*k->others[0], shape, {{"seed", 29}});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    config = spdConfig(k->f, *k->others[0]);
    config["dialog"]["max-num-tokens"] = kPieces;
  } else if (name == "lade") {
    dialog["type"] = "lade";
    dialog["lade"] = {{"version", 1}, {"window", 4}, {"ngram", 4}, {"gcap", 2}, {"update-mode", "FWD_LEVEL"}};
  } else if (name == "ssd_q1" || name == "ssd_q1_ar16") {
    ASSERT_NO_FATAL_FAILURE(ssd::makeForecastPrefix(k->f));
    config = ssd::ssdConfig(k->f, json::array({2, 2}));
    config["dialog"]["max-num-tokens"] = kPieces;
  } else if (name == "kv_share") {
    const std::string model = (k->f.dir.path() / "tiny.gguf").string();
    llamaGguf(k->f.model, LlamaGgufOptions{}).write(model);
    config = kvshare::config(k->f, model, false, true);
    config["dialog"]["max-num-tokens"] = kPieces;
    kvshare::storeLikeTheMove(k->side, std::make_shared<const size_t>(firstTurn(*k->side.text, k->firstPrompt).size()),
                              false);
  } else if (name == "multistream") {
    dialog["type"] = "multistream";
    constexpr int kStreams = 2;
    dialog["multistream"] = {{"version", 1}, {"n-streams", kStreams}, {"p-threshold", 0.0}};
    // The first prompt and end token: one that the greedy continuations of the best first
    // tokens all reach soon, so that the answer leaves room for the next turn.
    constexpr int kHorizon = 48;
    int32_t end = -1;
    for (const char* prompt : {"Once upon a time", "The end came at last", "Hello there", "A cat sat", "Why?",
                               "In the beginning", "It was late"}) {
      const std::vector<int32_t> conversation = firstTurn(*k->side.text, prompt);
      const std::vector<float> last = k->side.model->decode(conversation).back();
      std::vector<int32_t> order(last.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
      std::partial_sort(order.begin(), order.begin() + kStreams, order.end(), [&](int32_t a, int32_t b) {
        return last[static_cast<size_t>(a)] > last[static_cast<size_t>(b)];
      });
      std::vector<std::vector<int32_t>> continued;
      for (int s = 0; s < kStreams; ++s) {
        std::vector<int32_t> start = conversation;
        start.push_back(order[static_cast<size_t>(s)]);
        const std::vector<int32_t> all = k->side.model->greedy(start, kHorizon);
        continued.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start.size()), all.end());
      }
      size_t best = kHorizon;
      for (int32_t t = 0; t < kBos; ++t) {
        if (std::find(order.begin(), order.begin() + kStreams, t) != order.begin() + kStreams) continue;
        size_t reach = 0;
        for (const std::vector<int32_t>& c : continued) {
          const auto at = std::find(c.begin(), c.end(), t);
          reach = std::max(reach, at == c.end() ? size_t{kHorizon} : static_cast<size_t>(at - c.begin()));
        }
        if (reach < best) {
          best = reach;
          end = t;
        }
      }
      if (end >= 0) {
        k->firstPrompt = prompt;
        break;
      }
    }
    ASSERT_GE(end, 0) << "no prompt whose streams all reach one token soon";
    dialog["context"]["eos-token"] = end;
  } else if (name == "locateanything_mtp") {
    dialog["type"] = "locateanything-mtp";
    dialog["locateanything-mtp"] = {{"version", 1}, {"enable-mtp", false}};
  } else {
    FAIL() << "no kind " << name;
  }
  k->config = config;
  // Every stream of a multistream answer is its own piece: the kind's own test checks them
  // against the reference.
  if (name != "multistream") k->prepareReference();
  out = std::move(k);
}

// ---------------------------------------------------------------------------------------------
// The contract, one action a function; each makes the dialogs it needs.

// A dialog of the kind, created and freed with the checks of OwnedDialog.
struct KindDialog : OwnedDialog {
  explicit KindDialog(const Kind& kind) : OwnedDialog(kind.config) {}
};

// The last piece of a stream, for a failure's message.
inline std::string lastPiece(const Stream& stream) {
  if (stream.pieces.empty()) return ", nothing streamed";
  return ", last piece (\"" + stream.pieces.back().first + "\", " + std::to_string(stream.pieces.back().second) + ")";
}

// The codes a stream's callbacks carried, in order, for a failure's message.
inline std::string codes(const Stream& stream) {
  std::string out = ", codes";
  for (const Piece& p : stream.pieces) out += " " + std::to_string(p.second);
  return out;
}

// The dialog's n-past: what its conversation holds.
inline uint64_t nPast(TevraDialog_Handle_t dialog) {
  return tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner().counters().nPast;
}

// The uninterrupted first answer (and the next turn's, when `next` is given, with the n-past
// after it) of a fresh dialog.
inline void uninterrupted(Kind& kind, Stream& first, Stream* next = nullptr, uint64_t* pastAfterNext = nullptr) {
  KindDialog d(kind);
  ASSERT_NE(d.handle, nullptr);
  ASSERT_EQ(kind.query(d.handle, kFirst, first), TEVRA_STATUS_SUCCESS) << lastPiece(first);
  if (next != nullptr) {
    ASSERT_EQ(kind.query(d.handle, kNext, *next), TEVRA_STATUS_SUCCESS) << "the next turn" << lastPiece(*next);
    if (pastAfterNext != nullptr) *pastAfterNext = nPast(d.handle);
  }
}

// Runs the query of `turn` and then RESUME queries while it reports a pause (at most as many
// as the answer has pieces); the last status.
inline Tevra_Status_t queryAndResume(Kind& kind, TevraDialog_Handle_t dialog, Turn turn, Stream& stream,
                                     std::vector<Tevra_Status_t>& statuses, size_t bound) {
  Tevra_Status_t status = kind.query(dialog, turn, stream);
  statuses.push_back(status);
  while (status == TEVRA_STATUS_QUERY_PAUSED && statuses.size() <= bound) {
    status = kind.query(dialog, kResume, stream);
    statuses.push_back(status);
  }
  return status;
}

// A pause signalled once `at` pieces went out: from inside the callback, or from another
// thread that the callback releases and waits for.
inline std::function<void(size_t)> signalAt(TevraDialog_Handle_t dialog, TevraDialog_Signal_t action, size_t at,
                                            bool fromAnotherThread, Tevra_Status_t& result) {
  return [=, &result](size_t calls) {
    if (calls != at) return;
    if (!fromAnotherThread) {
      result = TevraDialog_signal(dialog, action);
      return;
    }
    std::atomic<bool> released{false}, sent{false};
    std::thread signaller([&] {
      while (!released.load(std::memory_order_acquire)) std::this_thread::yield();
      result = TevraDialog_signal(dialog, action);
      sent.store(true, std::memory_order_release);
    });
    released.store(true, std::memory_order_release);
    while (!sent.load(std::memory_order_acquire)) std::this_thread::yield();
    signaller.join();
  };
}

// Paused at every piece of the first answer and resumed: the joined answer is the
// uninterrupted one, nothing repeated, one END and last; a pause on the answer's last piece
// (END already streamed) reports 0. A kind without pause refuses the signal with -2 and
// answers as if none came.
inline void pauseAtEveryPiece(Kind& kind, bool fromAnotherThread) {
  Stream whole;
  ASSERT_NO_FATAL_FAILURE(uninterrupted(kind, whole));
  const std::vector<std::string> expected = whole.answer();
  ASSERT_FALSE(expected.empty());
  const size_t pieces = expected.size();
  std::vector<size_t> points;
  if (kind.pauses) {
    for (size_t p = 1; p <= pieces; ++p) points.push_back(p);
  } else {
    points = {1, pieces / 2};
  }
  for (size_t at : points) {
    SCOPED_TRACE("pause at piece " + std::to_string(at));
    KindDialog d(kind);
    ASSERT_NE(d.handle, nullptr);
    Stream stream;
    Tevra_Status_t signalled = TEVRA_STATUS_ERROR_GENERAL;
    stream.after = signalAt(d.handle, TEVRA_DIALOG_SIGNAL_PAUSE, at, fromAnotherThread, signalled);
    std::vector<Tevra_Status_t> statuses;
    const Tevra_Status_t last = queryAndResume(kind, d.handle, kFirst, stream, statuses, pieces + 1);
    if (!kind.pauses) {
      EXPECT_EQ(signalled, TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(statuses, std::vector<Tevra_Status_t>{TEVRA_STATUS_SUCCESS});
    } else {
      EXPECT_EQ(signalled, TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(statuses.front(), at < pieces ? TEVRA_STATUS_QUERY_PAUSED : TEVRA_STATUS_SUCCESS)
          << "the first query's status";
      EXPECT_EQ(last, TEVRA_STATUS_SUCCESS) << "after " << statuses.size() << " queries" << lastPiece(stream);
    }
    EXPECT_EQ(stream.answer(), expected);
    EXPECT_EQ(stream.ends(), 1u) << codes(stream);
    EXPECT_TRUE(stream.endsLast());
  }
}

// An abort from another thread once `at` pieces went out: status 1, exactly one END, no
// callback after it, the answer so far the uninterrupted one's beginning; the dialog then
// answers the next query, and after a reset the first one as a fresh dialog does.
inline void abortFromAnotherThread(Kind& kind) {
  Stream whole;
  ASSERT_NO_FATAL_FAILURE(uninterrupted(kind, whole));
  const std::vector<std::string> expected = whole.answer();
  ASSERT_GE(expected.size(), 2u);
  for (size_t at : {size_t{1}, expected.size() / 2, expected.size() - 1}) {
    SCOPED_TRACE("abort at piece " + std::to_string(at));
    KindDialog d(kind);
    ASSERT_NE(d.handle, nullptr);
    Stream stream;
    Tevra_Status_t signalled = TEVRA_STATUS_ERROR_GENERAL;
    stream.after = signalAt(d.handle, TEVRA_DIALOG_SIGNAL_ABORT, at, true, signalled);
    EXPECT_EQ(kind.query(d.handle, kFirst, stream), TEVRA_STATUS_QUERY_ABORTED);
    EXPECT_EQ(signalled, TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(stream.ends(), 1u) << codes(stream);
    EXPECT_TRUE(stream.endsLast());
    const std::vector<std::string> got = stream.answer();
    ASSERT_LE(got.size(), expected.size());
    EXPECT_EQ(got, std::vector<std::string>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(got.size())));

    // The next turn continues what was streamed; its answer may run into the context.
    Stream next;
    const Tevra_Status_t status = kind.query(d.handle, kNext, next);
    EXPECT_TRUE(status == TEVRA_STATUS_SUCCESS || status == TEVRA_STATUS_CONTEXT_EXCEEDED)
        << "the next query: " << status << lastPiece(next);
    EXPECT_EQ(next.ends(), 1u) << codes(next);
    EXPECT_TRUE(next.endsLast());
    ASSERT_EQ(TevraDialog_reset(d.handle), TEVRA_STATUS_SUCCESS);
    Stream again;
    EXPECT_EQ(kind.query(d.handle, kFirst, again), TEVRA_STATUS_SUCCESS) << "after a reset";
    EXPECT_EQ(again.answer(), expected);
  }
}

// Saved in `dir`, the dialog is freed and a new one restores the directory (status 0).
inline void saveFreeRestore(const Kind& kind, std::unique_ptr<KindDialog>& d, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  ASSERT_EQ(TevraDialog_save(d->handle, dir.string().c_str()), TEVRA_STATUS_SUCCESS);
  d.reset();
  d = std::make_unique<KindDialog>(kind);
  ASSERT_NE(d->handle, nullptr);
  ASSERT_EQ(TevraDialog_restore(d->handle, dir.string().c_str()), TEVRA_STATUS_SUCCESS);
}

// Saved after k pieces of the first answer (its first piece or one inside it, the answer cut
// there by the token limit or, where the kind pauses, by a pause; the whole answer), freed,
// restored into a new dialog and continued: the answer and the next turn equal those of a
// dialog never saved. A fresh dialog has nothing to save yet: its save is refused.
inline void saveAfterK(Kind& kind, const std::filesystem::path& dir) {
  Stream first, next;
  uint64_t past = 0;
  ASSERT_NO_FATAL_FAILURE(uninterrupted(kind, first, &next, &past));
  const size_t pieces = first.answer().size();
  const uint32_t limit = kind.config["dialog"]["max-num-tokens"];
  {
    // A fresh dialog with an empty conversation has nothing to save: refused, and no
    // directory is made. One that starts from a cached prefix saves and continues.
    SCOPED_TRACE("saved before the first query");
    auto d = std::make_unique<KindDialog>(kind);
    ASSERT_NE(d->handle, nullptr);
    std::filesystem::remove_all(dir);
    if (nPast(d->handle) == 0) {
      EXPECT_EQ(TevraDialog_save(d->handle, dir.string().c_str()), TEVRA_STATUS_ERROR_QUERY_FAILED);
      EXPECT_FALSE(std::filesystem::exists(dir));
    } else {
      ASSERT_NO_FATAL_FAILURE(saveFreeRestore(kind, d, dir));
      Stream a, b;
      EXPECT_EQ(kind.query(d->handle, kFirst, a), TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(a.answer(), first.answer());
      EXPECT_EQ(kind.query(d->handle, kNext, b), TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(b.answer(), next.answer());
      EXPECT_EQ(nPast(d->handle), past) << "the conversation held after the next turn";
    }
  }
  {
    SCOPED_TRACE("saved after the whole first answer");
    auto d = std::make_unique<KindDialog>(kind);
    ASSERT_NE(d->handle, nullptr);
    Stream a, b;
    ASSERT_EQ(kind.query(d->handle, kFirst, a), TEVRA_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(saveFreeRestore(kind, d, dir));
    EXPECT_EQ(kind.query(d->handle, kNext, b), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(b.answer(), next.answer());
    EXPECT_EQ(b.ends(), 1u);
    EXPECT_EQ(nPast(d->handle), past) << "the conversation held after the next turn";
  }
  for (const uint32_t k : {1u, limit / 2}) {
    // The first answer cut by a lower limit; the dialog never saved answers the next turn
    // after the same cut answer.
    SCOPED_TRACE("saved after a first answer cut at " + std::to_string(k));
    Stream cutNext;
    Tevra_Status_t cutStatus = TEVRA_STATUS_ERROR_GENERAL;
    uint64_t cutPast = 0;
    {
      KindDialog control(kind);
      ASSERT_NE(control.handle, nullptr);
      Stream a;
      ASSERT_EQ(TevraDialog_setMaxNumTokens(control.handle, k), TEVRA_STATUS_SUCCESS);
      ASSERT_EQ(kind.query(control.handle, kFirst, a), TEVRA_STATUS_SUCCESS);
      ASSERT_EQ(TevraDialog_setMaxNumTokens(control.handle, limit), TEVRA_STATUS_SUCCESS);
      // This answer may run into the context (status 4): the restored dialog must do the same.
      cutStatus = kind.query(control.handle, kNext, cutNext);
      ASSERT_TRUE(cutStatus == TEVRA_STATUS_SUCCESS || cutStatus == TEVRA_STATUS_CONTEXT_EXCEEDED) << cutStatus;
      cutPast = nPast(control.handle);
    }
    auto d = std::make_unique<KindDialog>(kind);
    ASSERT_NE(d->handle, nullptr);
    Stream a, b;
    ASSERT_EQ(TevraDialog_setMaxNumTokens(d->handle, k), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(kind.query(d->handle, kFirst, a), TEVRA_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(saveFreeRestore(kind, d, dir));
    EXPECT_EQ(kind.query(d->handle, kNext, b), cutStatus);
    EXPECT_EQ(b.answer(), cutNext.answer());
    EXPECT_EQ(nPast(d->handle), cutPast) << "the conversation held after the next turn";
  }
  if (kind.pauses) {
    for (size_t at : {size_t{1}, pieces / 2}) {
      SCOPED_TRACE("saved while paused at piece " + std::to_string(at));
      auto d = std::make_unique<KindDialog>(kind);
      ASSERT_NE(d->handle, nullptr);
      Stream a, b;
      Tevra_Status_t signalled = TEVRA_STATUS_ERROR_GENERAL;
      a.after = signalAt(d->handle, TEVRA_DIALOG_SIGNAL_PAUSE, at, false, signalled);
      ASSERT_EQ(kind.query(d->handle, kFirst, a), TEVRA_STATUS_QUERY_PAUSED);
      a.after = nullptr;
      ASSERT_NO_FATAL_FAILURE(saveFreeRestore(kind, d, dir));
      std::vector<Tevra_Status_t> statuses;
      EXPECT_EQ(queryAndResume(kind, d->handle, kResume, a, statuses, pieces + 1), TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(a.answer(), first.answer());
      EXPECT_EQ(a.ends(), 1u) << codes(a);
      EXPECT_EQ(kind.query(d->handle, kNext, b), TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(b.answer(), next.answer());
      EXPECT_EQ(nPast(d->handle), past) << "the conversation held after the next turn";
    }
  }
}

// A prompt that leaves 64 places and an answer that fills them: status 4, the stream closed
// by one END. The next query, which fits the context by count or not, is answered or refused
// with 4, never failed, and closed by one END; after a reset the dialog answers the first turn
// as a fresh one does.
inline void fullContext(Kind& kind) {
  Stream first;
  ASSERT_NO_FATAL_FAILURE(uninterrupted(kind, first));
  KindDialog d(kind);
  ASSERT_NE(d.handle, nullptr);
  ASSERT_EQ(TevraDialog_setMaxNumTokens(d.handle, 4 * kind.contextSize()), TEVRA_STATUS_SUCCESS);
  Stream stream;
  EXPECT_EQ(kind.query(d.handle, kLong, stream), TEVRA_STATUS_CONTEXT_EXCEEDED);
  EXPECT_EQ(stream.ends(), 1u) << codes(stream);
  EXPECT_TRUE(stream.endsLast());
  Stream again;
  const Tevra_Status_t next = kind.query(d.handle, kNext, again);
  EXPECT_TRUE(next == TEVRA_STATUS_SUCCESS || next == TEVRA_STATUS_CONTEXT_EXCEEDED)
      << "the next query: " << next << lastPiece(again);
  EXPECT_EQ(again.ends(), 1u) << codes(again);
  EXPECT_TRUE(again.endsLast());
  ASSERT_EQ(TevraDialog_reset(d.handle), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_setMaxNumTokens(d.handle, kind.config["dialog"]["max-num-tokens"].get<uint32_t>()),
            TEVRA_STATUS_SUCCESS);
  Stream fresh;
  EXPECT_EQ(kind.query(d.handle, kFirst, fresh), TEVRA_STATUS_SUCCESS) << "after a reset";
  EXPECT_EQ(fresh.answer(), first.answer());
}

// A tmpfs of 512 KiB at `path` while it lives, where this process may mount one.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& path, bool wanted) : m_path(path) {
    if (!wanted) return;
    std::filesystem::create_directories(path);
    m_mounted = ::mount("tevra-test", path.c_str(), "tmpfs", 0, "size=512k") == 0;
  }
  ~SmallTmpfs() {
    if (m_mounted) {
      EXPECT_EQ(::umount(m_path.c_str()), 0) << std::strerror(errno);
    }
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return m_mounted; }

 private:
  std::filesystem::path m_path;
  bool m_mounted = false;
};

// A save over a good one that fails (a write refused after 0 or 4096 bytes; a full small
// tmpfs where this process may mount one) is reported, and the good save still restores: the
// next turn then equals that of a dialog never saved.
inline void failedSaveKeepsThePrevious(Kind& kind, const std::filesystem::path& base) {
  Stream first, next;
  ASSERT_NO_FATAL_FAILURE(uninterrupted(kind, first, &next));
  struct Failure {
    const char* name;
    uint64_t limit;  // 0 with `tmpfs`
    bool tmpfs;
  };
  for (const Failure& failure : {Failure{"no byte written", 0, false}, Failure{"4096 bytes written", 4096, false},
                                 Failure{"full tmpfs", 0, true}}) {
    SCOPED_TRACE(failure.name);
    std::filesystem::path dir = base / "saved";
    const std::filesystem::path mountPoint = base / "small";
    SmallTmpfs small(mountPoint, failure.tmpfs);
    if (failure.tmpfs) {
      if (!small.mounted()) continue;  // no mount here: the file-size limit rows stand for it
      dir = mountPoint / "saved";
    }
    std::filesystem::remove_all(dir);
    auto d = std::make_unique<KindDialog>(kind);
    ASSERT_NE(d->handle, nullptr);
    Stream a, b;
    ASSERT_EQ(kind.query(d->handle, kFirst, a), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_save(d->handle, dir.string().c_str()), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(kind.query(d->handle, kNext, b), TEVRA_STATUS_SUCCESS);
    Tevra_Status_t failed = TEVRA_STATUS_SUCCESS;
    if (failure.tmpfs) {
      // What room is left goes to a filler file.
      std::ofstream filler(mountPoint / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
      failed = TevraDialog_save(d->handle, dir.string().c_str());
    } else {
      FileSizeLimit limit(failure.limit);
      failed = TevraDialog_save(d->handle, dir.string().c_str());
    }
    EXPECT_EQ(failed, TEVRA_STATUS_ERROR_QUERY_FAILED) << "the failed save";
    d = std::make_unique<KindDialog>(kind);
    ASSERT_NE(d->handle, nullptr);
    EXPECT_EQ(TevraDialog_restore(d->handle, dir.string().c_str()), TEVRA_STATUS_SUCCESS) << "the good save";
    Stream c;
    EXPECT_EQ(kind.query(d->handle, kNext, c), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(c.answer(), next.answer());
  }
}

// The table's fixture: the kind of the case's parameter, its registrations made and undone.
class DialogContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeKind(GetParam(), m_kind));
    ASSERT_NE(m_kind, nullptr);
    m_kind->enter();
  }
  void TearDown() override {
    if (m_kind) m_kind->leave();
  }
  std::unique_ptr<Kind> m_kind;
  TempDir m_dir;
};

inline std::string kindName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace tevra::test::kinds
