// The locate-anything dialog on the real NPU engine over the simulated backend, queried
// through the C interface: with MTP off every step is one AR token, and the answer is the
// basic dialog's and the CPU reference's greedy one; with MTP on the position-keyed decoder
// every window is one forward and the answer is still the greedy one; on the probe decoder
// every window row is what the probe computes over the entries that row may attend.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "dunmar/models/language/ProbeOracle.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_locate_e2e_test {

using nlohmann::json;
using namespace e2e;

constexpr int kTokens = 48;

std::vector<std::string> queryPieces(const json& config, const std::string& prompt, std::string* out = nullptr) {
  TevraDialogConfig_Handle_t handle = nullptr;
  EXPECT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  EXPECT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  FdCapture capture(1);
  EXPECT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  const std::string printed = capture.take();
  if (out != nullptr) *out = printed;
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(stream.pieces.empty());
  if (!stream.pieces.empty()) {
    EXPECT_EQ(stream.pieces.back().second, TEVRA_DIALOG_SENTENCE_END);
  }
  return answerPieces(stream);
}

TEST(LocateEndToEnd, WithoutMtpTheAnswerIsTheGreedyOne) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());

  const std::string prompt = "Once upon a time";
  const std::vector<int32_t> expected =
      referenceAnswer(*side.model, firstTurn(*side.text, prompt), side.logitsScale, kTokens);
  json basic = f.dialogConfig;
  basic["dialog"]["max-num-tokens"] = kTokens;
  json locate = basic;
  locate["dialog"]["type"] = "locateanything-mtp";
  locate["dialog"]["locateanything-mtp"] = {{"version", 1}, {"enable-mtp", false}};

  std::string printed;
  const std::vector<std::string> pieces = queryPieces(locate, prompt, &printed);
  EXPECT_EQ(pieces, side.text->pieces(expected));
  EXPECT_EQ(pieces, queryPieces(basic, prompt));
  EXPECT_NE(printed.find("[LOCATE_TIMING] prefill_ms="), std::string::npos) << printed;
}

// Special ids among the injective tokenizer's ids (two-letter tokens, each with its own text).
constexpr int32_t kCoordStart = 100, kCoordEnd = 199, kBoxStart = 200, kBoxEnd = 201, kNone = 202, kMask = 203,
                  kNull = 204;

json locateSection(int mtpBlock) {
  return {{"version", 1},
          {"mtp-block", mtpBlock},
          {"decode-ar", 16},
          {"mask-token-id", kMask},
          {"null-token-id", kNull},
          {"im-end-token-id", kEos},
          {"box-start-token-id", kBoxStart},
          {"box-end-token-id", kBoxEnd},
          {"coord-start-token-id", kCoordStart},
          {"coord-end-token-id", kCoordEnd},
          {"none-token-id", kNone}};
}

// Graph executions of the simulated backend so far (0 without it).
uint64_t graphExecutions() {
  void* htp = dlopen((std::string(outputDir()) + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto count = htp != nullptr ? reinterpret_cast<uint64_t (*)(const char*)>(dlsym(htp, "TvSimHtp_callCount")) : nullptr;
  return count != nullptr ? count("graphExecute") : 0;
}

// The count in "[LOCATE_MTP] ... <key>=<n>", or -1.
long mtpFigure(const std::string& printed, const std::string& key) {
  const size_t line = printed.find("[LOCATE_MTP] ");
  if (line == std::string::npos) return -1;
  const size_t at = printed.find(" " + key + "=", line);
  if (at == std::string::npos) return -1;
  return std::stol(printed.substr(at + key.size() + 2));
}

TEST(LocateEndToEnd, MtpWindowsOnThePositionKeyedDecoderGiveTheGreedyAnswer) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  const std::string prompt = "Once upon a time";
  const TextOracle oracle(injectiveTokenizer());
  const size_t promptEnd = firstTurn(oracle, prompt).size() - 1;  // the prompt's last position
  // The answer from the first token on: text, a coordinate box, an empty box (its window keeps
  // three tokens), text, and the end token. With the first token alone before the first
  // window, windows of 4 and of 6 tokens both open at the box, the empty box and the end.
  std::vector<int32_t> answer = oracle.encode("Hello, world!");
  answer.insert(answer.end(), {kBoxStart, 120, 135, 160, 188, kBoxEnd});
  answer.insert(answer.end(), {kBoxStart, kNone, kBoxEnd});
  const std::vector<int32_t> tail = oracle.encode(" that is all");
  answer.insert(answer.end(), tail.begin(), tail.end());
  answer.push_back(kEos);
  std::vector<int32_t> table(promptEnd, 0);
  table.insert(table.end(), answer.begin(), answer.end());

  Fixture f;
  prepare(f, {{"kind", "position_keyed"}, {"splits", 1}, {"table", table}, {"table_end", kEos}});
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<int32_t> all = side.model->greedy(firstTurn(oracle, prompt), static_cast<int>(answer.size()));
  ASSERT_EQ(std::vector<int32_t>(all.end() - static_cast<std::ptrdiff_t>(answer.size()), all.end()), answer);
  const std::vector<int32_t> shown(answer.begin(), answer.end() - 1);

  json basic = f.dialogConfig;
  basic["dialog"]["max-num-tokens"] = kTokens;
  basic["dialog"]["engine"]["model"]["positional-encoding"] = {{"type", "absolute"}};
  const uint64_t plainStart = graphExecutions();
  const std::vector<std::string> plain = queryPieces(basic, prompt);
  const uint64_t plainExecutions = graphExecutions() - plainStart;
  EXPECT_EQ(plain, side.text->pieces(shown));
  ASSERT_GT(plainExecutions, answer.size() - 1);  // the prompt's, then one per later token

  struct Case {
    int mtpBlock;
    long forwards;  // decode forwards of the answer
    long boxes;     // coordinate boxes accepted whole
  };
  // Block 6: two text windows, the box whole, the empty box, two text windows, the end.
  // Block 4: three text windows; the box window has no slot for its end, so its four tokens
  // switch to AR, two AR steps give the last coordinate and the end, and MTP resumes with the
  // empty box, three text windows and the end.
  for (const Case& c : {Case{6, 7, 1}, Case{4, 11, 0}}) {
    SCOPED_TRACE("mtp-block " + std::to_string(c.mtpBlock));
    json locate = basic;
    locate["dialog"]["type"] = "locateanything-mtp";
    locate["dialog"]["locateanything-mtp"] = locateSection(c.mtpBlock);
    std::string printed;
    const uint64_t start = graphExecutions();
    EXPECT_EQ(queryPieces(locate, prompt, &printed), plain);
    // The same prompt graphs, then one graph execution per decode forward.
    EXPECT_EQ(graphExecutions() - start, plainExecutions - (answer.size() - 1) + static_cast<uint64_t>(c.forwards));
    EXPECT_EQ(mtpFigure(printed, "decode_forwards"), c.forwards) << printed;
    EXPECT_EQ(mtpFigure(printed, "accepted_box_windows"), c.boxes) << printed;
  }
}

// What the locate dialog's MTP windows give on the probe: each window row sees the committed
// entries, the real tokens but the last and the block (the anchor and the mask slots) at its
// position id; only the real tokens of a forward are committed. The first token, then
// `windows` windows of `block` tokens each (every window kept whole as text).
std::vector<int32_t> probeMtpAnswer(const ProbeOracle& probe, const std::vector<int32_t>& prompt, size_t block,
                                    size_t windows) {
  std::vector<ProbeEntry> committed;
  for (const int32_t t : prompt) committed.push_back({t, static_cast<int64_t>(committed.size())});
  std::vector<int32_t> answer{probe.next(committed, committed.back().position)};
  std::vector<int32_t> pending = answer;
  for (size_t w = 0; w < windows; ++w) {
    const int64_t nPast = static_cast<int64_t>(committed.size());
    const int64_t real = static_cast<int64_t>(pending.size());
    std::vector<ProbeEntry> blockEntries{{pending.back(), nPast + real - 1}};
    for (size_t j = 0; j + 1 < block; ++j) blockEntries.push_back({kMask, nPast + real + static_cast<int64_t>(j)});
    std::vector<ProbeEntry> seen = committed;
    for (int64_t i = 0; i + 1 < real; ++i) seen.push_back({pending[static_cast<size_t>(i)], nPast + i});
    seen.insert(seen.end(), blockEntries.begin(), blockEntries.end());
    std::vector<int32_t> window;
    for (const ProbeEntry& row : blockEntries) window.push_back(probe.next(seen, row.position));
    for (int64_t i = 0; i < real; ++i) committed.push_back({pending[static_cast<size_t>(i)], nPast + i});
    answer.insert(answer.end(), window.begin(), window.end());
    pending = window;
  }
  return answer;
}

TEST(LocateEndToEnd, MtpWindowRowsOnTheProbeSeeWhatTheBlockMapAllows) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, {{"kind", "probe"}, {"hidden", 4}, {"heads", 1}, {"kv_heads", 1}, {"position", "rope"},
              {"rope_tables", {{"data_type", "float32"}}}, {"mask", {{"data_type", "float16"}}}});
  ASSERT_FALSE(HasFatalFailure());
  json config = f.dialogConfig;
  json& d = config["dialog"];
  d["max-num-tokens"] = kTokens;
  d["engine"]["backend"]["QnnHtp"]["kv-dim"] = 4;
  d["engine"]["model"]["positional-encoding"]["rope-dim"] = 2;
  d["type"] = "locateanything-mtp";
  const TextOracle text(f.tokenizerText);
  const ProbeOracle probe{258, 2};
  const std::string prompt = "Once upon a time";
  const std::vector<int32_t> conversation = firstTurn(text, prompt);

  for (const size_t block : {size_t{6}, size_t{3}}) {
    SCOPED_TRACE("mtp-block " + std::to_string(block));
    constexpr size_t kWindows = 6;
    const std::vector<int32_t> answer = probeMtpAnswer(probe, conversation, block, kWindows);
    // The answer ends at a token first seen in the fourth window or later: the dialog's end
    // token for this query.
    size_t endAt = 0;
    for (size_t i = 1 + 3 * block; i < answer.size() && endAt == 0; ++i)
      if (answer[i] != kMask && std::find(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(i), answer[i]) ==
                                    answer.begin() + static_cast<std::ptrdiff_t>(i))
        endAt = i;
    ASSERT_NE(endAt, 0u) << "no fresh token to end the answer";
    const std::vector<int32_t> shown(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(endAt));
    for (const int32_t t : shown) ASSERT_LT(t, kBos) << "the probe ends the answer early";
    d["locateanything-mtp"] = {{"version", 1}, {"mtp-block", block}, {"mask-token-id", kMask},
                               {"im-end-token-id", answer[endAt]}};
    std::string printed;
    EXPECT_EQ(queryPieces(config, prompt, &printed), text.pieces(shown));
    EXPECT_EQ(mtpFigure(printed, "decode_forwards"), static_cast<long>((endAt - 1) / block + 1)) << printed;
  }
}

}  // namespace dialog_locate_e2e_test
}  // namespace
}  // namespace tevra::test
