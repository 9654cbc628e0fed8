// The generator end to end on the simulated backend: an "llm" preset over a package of
// tevra-run's tiny model streams exactly the CPU reference's greedy tokens through the
// host's record; the endings (end token, full context, failing step), the single steps, the
// timing record, the abort signal's texts, a "vlm" preset over the embedding-input model and
// its look-up table, and a dialog kind without step operations.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendTesting.hpp"
#include "Dialog.hpp"
#include "SorvikHost.hpp"
#include "TevraSimControl.h"
#include "dunmar/dialog/Dialog.hpp"
#include "platform/SimLib.hpp"
#include "support/Paths.hpp"
#include "plugin_side/sorvik/plugin_api_sorvik.hpp"

// Packs a tiny simulated model with its dialog configuration and checks that the plug-in's
// generator gives the tokens a CPU reference picks. SetUp computes the reference answer and
// chooses m_end, the index of the token a run ends on; package() writes a model file ending on a
// given token, and streamed() turns the answer into the events a run should send. Some tests go
// through the exported record as a host would, others call the backend object directly. The
// working order is init, create_generator, then prompts and steps, with generator_reset before a
// run that must start from an empty context.
extern "C" const tanzo::plugin_framework::sorvik::SorvikBackendInfo zad248_backend_backendinfo_v2;

namespace tevra::test::plugin {
namespace {
namespace generator_e2e_test {

using nlohmann::json;
using namespace e2e;
using tanzo::sorvik::GeneratorPerf;
using tanzo::sorvik::PRESET_VLM;
using Tokens = std::vector<int32_t>;
using sorvik_host::Event;

// The begin token is part of the text: the backend adds none.
const std::string kPrompt = "<s>Once upon a time";
// Reference tokens compared; the run ends on one of them.
constexpr int kAnswer = 40;

// The in-process record seen as the host sees it.
const sorvik_host::Record& record() {
  // The cast below reads the plug-in's record through the host's own declaration of it, so both
  // must keep the same layout; a field added on one side alone changes the size and stops the
  // build here.
  static_assert(sizeof(sorvik_host::Record) == sizeof(zad248_backend_backendinfo_v2));
  return *reinterpret_cast<const sorvik_host::Record*>(&zad248_backend_backendinfo_v2);
}

class PluginGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    // A fatal assertion inside a helper returns from that helper only, so SetUp has to ask for it
    // and stop by itself.
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_fixture, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_fixture, m_side);
    ASSERT_FALSE(HasFatalFailure());
    // substr(3) cuts the three characters of "<s>" from the text; the resulting ids still stand
    // for the whole of kPrompt, as the later checks against get_n_past rely on.
    m_prompt = firstTurn(*m_side.text, kPrompt.substr(3));
    m_answer = referenceAnswer(*m_side.model, m_prompt, m_side.logitsScale, kAnswer);
    // The run ends at the first answer token from index 12 on that did not come before.
    for (size_t k = 12; k < m_answer.size() && m_end == 0; ++k) {
      // find gives back the end of the searched range when the token is new. If the token at index
      // 12 also stood at index 3, a run ending on it would stop at 3, so the search moves on to
      // 13.
      if (std::find(m_answer.begin(), m_answer.begin() + static_cast<std::ptrdiff_t>(k), m_answer[k]) ==
          m_answer.begin() + static_cast<std::ptrdiff_t>(k)) {
        m_end = k;
      }
    }
    // Zero means that no token qualified, since the search starts at 12.
    ASSERT_NE(m_end, 0u);
  }

  // A package whose dialog ends on `eos` (and holds `changes` laid over the dialog).
  std::string package(int32_t eos, const json& changes = json::object()) {
    json config = m_fixture.dialogConfig;
    config["dialog"]["context"]["eos-token"] = eos;
    // The patch comes after the end token and merges into "context", so {"context": {"size": N}}
    // changes the size and leaves eos-token as set above.
    config["dialog"].merge_patch(changes);
    // The counter gives each package its own stem (model0, model1), so a test can write several
    // into one directory without overwriting a file.
    return writePackage(m_fixture.dir.path(), m_fixture.binary, config, m_fixture.tokenizerText, R"({"devices": [{}]})",
                        "model" + std::to_string(m_packages++));
  }

  // The streamed events of the reference answer up to and including index `last`.
  std::vector<Event> streamed(size_t last) const {
    const std::vector<std::string> pieces =
        m_side.text->pieces(Tokens(m_answer.begin(), m_answer.begin() + static_cast<std::ptrdiff_t>(last) + 1));
    std::vector<Event> events;
    for (size_t i = 0; i <= last; ++i) {
      // Type 3 closes the run, 1 opens it and 2 lies between: streamed(3) has types 1, 2, 2, 3.
      // The last index is tested first, so streamed(0) is a single event of type 3.
      events.push_back({static_cast<uint8_t>(i == last ? 3 : (i == 0 ? 1 : 2)), pieces[i]});
    }
    return events;
  }

  SocId m_soc;  // no SoC id file: no NPU selection
  Fixture m_fixture;
  ReferenceSide m_side;
  Tokens m_prompt;  // the prompt's ids
  Tokens m_answer;
  size_t m_end = 0;
  int m_packages = 0;
};

TEST_F(PluginGenerator, StreamsTheReferenceTokensThroughTheRecord) {
  const std::string file = package(m_answer[m_end]);
  sorvik_host::CreateInfo info;
  info.config_json = llmPreset({file});
  info.enable_profiler = true;
  sorvik_host::Session session(record(), info);
  ASSERT_EQ(session.created(), 0);
  ASSERT_EQ(session.init(), 0);
  ASSERT_EQ(session.createGenerator(), 0);

  std::vector<Event> events;
  ASSERT_EQ(session.run(kPrompt.c_str(), events), 0);
  EXPECT_EQ(events, streamed(m_end));
  uint8_t state = 0;
  EXPECT_EQ(record().backend_get_generator_state(session.backend(), &state), 0);
  EXPECT_EQ(state, 3);
  // The end token is streamed but not fed back: with m_end 12, the tokens 0 to 11 enter the
  // context after the prompt and token 12 does not.
  EXPECT_EQ(record().backend_get_n_past(session.backend()), static_cast<int32_t>(m_prompt.size() + m_end));

  sorvik_host::GeneratorPerf perf{};
  // The fill pattern makes bytes the call leaves alone recognisable in the tail check below.
  std::memset(&perf, 0xAB, sizeof perf);
  ASSERT_EQ(record().backend_get_generator_perf(session.backend(), perf), 0);
  EXPECT_EQ(perf.prompt_tokens, m_prompt.size());
  // One less than the number of streamed pieces: with m_end 12 there are 13 events and a count of
  // 12.
  EXPECT_EQ(perf.generated_tokens, m_end);
  // Both times are divisors in the speed checks, so a zero has to end the test here.
  ASSERT_GT(perf.prefill_time_us, 0u);
  ASSERT_GT(perf.decode_time_us, 0u);
  // kv-dim 16: the prompt counts as the next multiple of 16 above its length.
  const double rounded = (static_cast<double>(m_prompt.size() / 16) + 1) * 16;
  // Speeds are tokens per second from microseconds. A prompt of 5 tokens counts as 16, which in
  // 2000 us gives 8000; a prompt of exactly 16 counts as 32.
  EXPECT_FLOAT_EQ(perf.prefill_speed, static_cast<float>(rounded * 1e6 / static_cast<double>(perf.prefill_time_us)));
  EXPECT_FLOAT_EQ(perf.decode_speed,
                  static_cast<float>(static_cast<double>(m_end) * 1e6 / static_cast<double>(perf.decode_time_us)));
  uint32_t tail = 0;
  std::memcpy(&tail, reinterpret_cast<const uint8_t*>(&perf) + 52, sizeof tail);
  EXPECT_EQ(tail, 0xABABABABu) << "bytes 52 to 55 are not written";

  // Streaming off, after a reset: one event with the whole text, the end token's included.
  ASSERT_EQ(record().backend_set_config(session.backend(), "generator", "stream", "false"), 0);
  // Without the reset the second run would continue behind the first one's tokens and could not be
  // expected to repeat the same answer.
  ASSERT_EQ(record().backend_signal(session.backend(), "generator_reset"), 0);
  EXPECT_EQ(record().backend_get_n_past(session.backend()), 0);
  events.clear();
  ASSERT_EQ(session.run(kPrompt.c_str(), events), 0);
  std::string whole;
  for (const Event& e : streamed(m_end)) whole += e.text;
  EXPECT_EQ(events, (std::vector<Event>{{3, whole}}));
}

TEST_F(PluginGenerator, HostCommandPrintsTheEvents) {
  const std::string file = package(m_answer[m_end]);
  const std::string config = writeText(m_fixture.dir.path() / "preset.json", llmPreset({file}));
  const std::string out = (m_fixture.dir.path() / "out.txt").string();
  const std::string err = (m_fixture.dir.path() / "err.txt").string();
  // The stand-ins are found by name whatever search path a sanitizer's loader applies.
  const std::string command = "LD_LIBRARY_PATH=" + std::string(outputDir()) + " " + outputDir() + "/sorvik-host " +
                              outputDir() + "/libtevra.so " + config +
                              " '" + kPrompt + "' > " + out + " 2> " + err;
  // The command puts the prompt in single quotes because the shell would otherwise take the < and
  // > of "<s>" as redirections. A failed command shows its error output in the message.
  ASSERT_EQ(std::system(command.c_str()), 0) << readText(err);
  std::string expected;
  for (const Event& e : streamed(m_end)) expected += std::to_string(e.type) + "\t" + e.text + "\n";
  EXPECT_EQ(readText(out), expected);
}

TEST_F(PluginGenerator, EndingsAreTheirEvents) {
  {
    SCOPED_TRACE("first token ends");
    // The prompt step already yields this token, so the run closes without a decode step and the
    // generated count stays 0.
    Backend b(llmPreset({package(m_answer[0])}));
    ASSERT_EQ(b->init(), 0);
    ASSERT_EQ(b->create_generator(), 0);
    std::vector<Event> events;
    ASSERT_EQ(record().backend_run_generator(b.object.get(), kPrompt.c_str(), nullptr, 0, sorvik_host::collectEvent,
                                             &events),
              0);
    EXPECT_EQ(events, streamed(0));
    GeneratorPerf perf;
    b->get_generator_perf(perf);
    EXPECT_EQ(perf.generated_tokens, 0u);
  }
  {
    SCOPED_TRACE("full context");
    // Room for four positions behind the prompt: the answer's tokens 0 to 3 are streamed, then the
    // run stops for lack of space.
    const size_t context = m_prompt.size() + 4;
    Backend b(llmPreset({package(kEos, {{"context", {{"size", context}}}})}));
    ASSERT_EQ(b->init(), 0);
    ASSERT_EQ(b->context_size(), context);
    ASSERT_EQ(b->create_generator(), 0);
    BackendLog log;
    std::vector<Event> events;
    ASSERT_EQ(record().backend_run_generator(b.object.get(), kPrompt.c_str(), nullptr, 0, sorvik_host::collectEvent,
                                             &events),
              0);
    std::vector<Event> expected = streamed(3);
    // No end token was met, so the fourth piece is an ordinary type 2 event, and the closing type
    // 3 event follows with empty text.
    expected.back().type = 2;
    expected.push_back({3, ""});
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(log.has(kWarning, "Generation stopped: The context window limit (" + std::to_string(context) +
                                      ") has been reached."));
  }
  {
    SCOPED_TRACE("failing step");
    Backend b(llmPreset({package(kEos)}));
    ASSERT_EQ(b->init(), 0);
    ASSERT_EQ(b->create_generator(), 0);
    SimLib htp("libQnnHtp.so");
    const auto count = htp.sym<uint64_t (*)(const char*)>("TvSimHtp_callCount");
    const auto inject = htp.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_inject");
    // What one prompt step and one decode step execute.
    const uint64_t before = count("graphExecute");
    Tokens next;
    ASSERT_EQ(b->process_prompt(kPrompt.c_str(), {}, nullptr, 0, next), 0);
    const uint64_t prompt = count("graphExecute") - before;
    const Tokens input = next;
    ASSERT_EQ(b->decode_step(input, next), 0);
    // The failing call is numbered from these two counts. If 10 calls were made so far, a prompt
    // takes 4 and a step 2, then 11 to 14 are the prompt, 15 and 16 the first decode step, and 17
    // opens the second.
    const uint64_t step = count("graphExecute") - before - prompt;
    // Puts the context back to empty, so the run's prompt executes as many graphs as the measured
    // one.
    ASSERT_EQ(b->signal("generator_reset"), 0);
    // The second decode step of the run fails.
    inject("graphExecute", 1, static_cast<uint32_t>(count("graphExecute") + prompt + step + 1));
    BackendLog log;
    std::vector<Event> events;
    const int32_t status = record().backend_run_generator(b.object.get(), kPrompt.c_str(), nullptr, 0,
                                                          sorvik_host::collectEvent, &events);
    // The injection lives in the loaded simulator library, not in the backend object, so it is
    // cleared before anything else runs.
    inject("graphExecute", 0, 0);
    // A failed decode step does not show in the return value; the host learns of it from the event
    // of type 5.
    EXPECT_EQ(status, 0);
    // Token 0 comes from the prompt and token 1 from the first decode step; both went out before
    // the failure, so token 1 keeps its text with type 2.
    std::vector<Event> expected = streamed(1);
    expected.back().type = 2;
    expected.push_back({5, ""});
    EXPECT_EQ(events, expected);
    size_t failures = 0;
    for (const auto& l : log.lines()) failures += l == BackendLog::Line{kError, "decode failure."};
    EXPECT_EQ(failures, 2u);
  }
}

TEST_F(PluginGenerator, AbortSignalTexts) {
  Backend b(llmPreset({package(m_answer[2])}));
  ASSERT_EQ(b->init(), 0);
  ASSERT_EQ(b->create_generator(), 0);
  BackendLog log;
  // Before any run the request is kept, and the next run clears it.
  EXPECT_EQ(b->signal("generator_abort"), 0);
  EXPECT_EQ(b->signal("generator_abort"), 0);
  std::vector<Event> events;
  // A run without a callback is allowed; it still advances the state and the counters checked
  // below.
  ASSERT_EQ(b->run_generator(kPrompt.c_str(), nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(b->signal("generator_abort"), 0);
  EXPECT_EQ(b->signal("GENERATOR_ABORT"), 0);
  // Four signals after the log was opened give three lines: the upper-case name is accepted with 0
  // but logs nothing.
  const std::vector<BackendLog::Line> expected = {
      {kInfo, "Abort signal triggered."},
      {kWarning, "Abort already in progress."},
      {kWarning, "Abort skipped, current state is already terminal (State: 3)."},
  };
  EXPECT_EQ(log.lines(), expected);
  GeneratorPerf perf;
  b->get_generator_perf(perf);
  EXPECT_EQ(perf.generated_tokens, 2u) << "the kept request had no effect";
}

TEST_F(PluginGenerator, SingleStepsAndTheirRefusals) {
  Backend b(llmPreset({package(kEos)}));
  ASSERT_EQ(b->init(), 0);
  BackendLog log;
  // Two stale ids stand in the output, so the later comparison with one id shows that a step
  // replaces the contents and does not append.
  Tokens next{1, 2};
  EXPECT_EQ(b->process_prompt(kPrompt.c_str(), {}, nullptr, 0, next), -20) << "no generator yet";
  ASSERT_EQ(b->create_generator(), 0);
  // Both outputs start with values other than the expected ones, which proves that the call writes
  // null and 0 for a text model.
  const void* lut = reinterpret_cast<const void*>(1);
  uint64_t lutSize = 1;
  EXPECT_EQ(b->get_embedding_lut(&lut, &lutSize), 0);
  EXPECT_EQ(lut, nullptr);
  EXPECT_EQ(lutSize, 0u);

  EXPECT_EQ(b->process_prompt(nullptr, {}, "bytes", 5, next), -20);
  EXPECT_TRUE(log.has(kError,
                      "Input mismatch: Received embedding, but this text-only model expects prompt. Embedding input "
                      "is only supported for VL models."));
  // Tokens stand for the text; the next token is the answer's first.
  ASSERT_EQ(b->process_prompt(nullptr, m_prompt, nullptr, 0, next), 0);
  EXPECT_EQ(next, Tokens{m_answer[0]});
  // A copy, because decode_step reads its input while next receives the result.
  const Tokens input = next;
  ASSERT_EQ(b->decode_step(input, next), 0);
  EXPECT_EQ(next, Tokens{m_answer[1]});
  EXPECT_FALSE(b->is_eos(m_answer[1]));
  EXPECT_TRUE(b->is_eos(kEos));
  // The prompt plus m_answer[0], which the decode step consumed; m_answer[1] was produced but not
  // fed.
  EXPECT_EQ(b->get_n_past(), static_cast<int32_t>(m_prompt.size() + 1));
  EXPECT_EQ(b->free_generator(), 0);
  // With the generator gone the call gives the error code in place of a count, so callers must
  // check for a negative value.
  EXPECT_EQ(b->get_n_past(), -20);
}

TEST_F(PluginGenerator, DialogWithoutStepsFailsThePrompt) {
  json config = m_fixture.dialogConfig;
  config["dialog"]["type"] = "lade";
  config["dialog"]["lade"] = {{"version", 1}, {"window", 4}, {"ngram", 3}, {"gcap", 8}, {"update-mode", "FWD_MAX_HIT"}};
  // This configuration goes to the backend directly and not through a package, so the extension
  // file has to exist on disk.
  config["dialog"]["engine"]["backend"]["extensions"] = writeText(m_fixture.dir.path() / "htp.json", R"({"devices": [{}]})");
  BackendLog log;
  Backend b(config.dump());
  ASSERT_EQ(b->init(), 0) << (log.lines().empty() ? "" : log.lines().back().text);
  ASSERT_EQ(b->create_generator(), 0);
  EXPECT_EQ(b->run_generator(kPrompt.c_str(), nullptr, 0, nullptr, nullptr), -20);
  EXPECT_TRUE(log.has(kError, "process prompt failure"));
  uint8_t state = 0;
  b->get_generator_state(&state);
  // A run that fails in its prompt ends at state 1, whereas a finished run ends at 3.
  EXPECT_EQ(state, 1);
}

// The embedding-input model with its table as a file: the "vlm" preset gathers the prompt's
// rows from the table the dialog reads.
TEST_F(PluginGenerator, VlmPresetGathersRowsFromTheTable) {
  constexpr uint32_t kHidden = 64;
  Fixture embeds;
  prepare(embeds, {{"input", "embeddings"}, {"embeddings", {{"data_type", "float32"}}}});
  ASSERT_FALSE(HasFatalFailure());
  // The table comes from the token-input reference model. Its rows fed to the embedding-input
  // model must lead to the same answer, so m_answer and m_end serve here too.
  const std::vector<float>& table = m_side.model->embeddingTable();
  const std::string lut = (embeds.dir.path() / "table.bin").string();
  std::ofstream(lut, std::ios::binary)
      .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * sizeof(float)));
  json config = embeds.dialogConfig;
  config["dialog"]["embedding"] = {{"version", 1}, {"size", kHidden}, {"datatype", "float32"}};
  config["dialog"]["context"]["eos-token"] = m_answer[m_end];
  const std::string file =
      writePackage(embeds.dir.path(), embeds.binary, config, embeds.tokenizerText, R"({"devices": [{}]})");
  json preset = {{"model_type", "vlm"}, {"vlm_model", {{"llm_path_list", {file}}, {"vocab_embed_path", lut}}}};
  BackendLog log;
  Backend b(preset.dump());
  ASSERT_EQ(b->init(), 0) << (log.lines().empty() ? "" : log.lines().back().text);
  ASSERT_EQ(b->create_generator(), 0);
  const void* data = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(b->get_embedding_lut(&data, &size), 0);
  // memcmp reads size bytes from both sides, so a wrong size must end the test first.
  ASSERT_EQ(size, table.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(data, table.data(), size), 0);

  std::vector<Event> events;
  ASSERT_EQ(record().backend_run_generator(b.object.get(), kPrompt.c_str(), nullptr, 0, sorvik_host::collectEvent,
                                           &events),
            0);
  EXPECT_EQ(events, streamed(m_end));

  // Embedding bytes win over the text; prompt_tokens counts their rows.
  ASSERT_EQ(b->signal("generator_reset"), 0);
  ASSERT_EQ(b->set_config("context", "enable_profiler", "1"), 0);
  std::vector<float> rows;
  // The row of token t covers the floats from t * 64 up to (t + 1) * 64, so ten tokens make 640
  // floats or 2560 bytes, which the backend counts as ten rows.
  for (int32_t t : m_prompt) rows.insert(rows.end(), table.begin() + t * kHidden, table.begin() + (t + 1) * kHidden);
  Tokens next;
  ASSERT_EQ(b->process_prompt("ignored text", {}, rows.data(), rows.size() * sizeof(float), next), 0);
  EXPECT_EQ(next, Tokens{m_answer[0]});
  GeneratorPerf perf;
  b->get_generator_perf(perf);
  EXPECT_EQ(perf.prompt_tokens, m_prompt.size());

  // No input at all, and a token without a row, are refused.
  ASSERT_EQ(b->signal("generator_reset"), 0);
  EXPECT_EQ(b->process_prompt(nullptr, {}, nullptr, 0, next), -20);
  EXPECT_TRUE(log.has(kError, "Validation failed: Expected valid embedding tensor, but got null or zero size."));
  // The first id is valid and the second is not; that get_n_past stays 0 afterwards shows the ids
  // are checked before the valid row is passed on.
  for (const int32_t bad : {-1, 258, 100000}) {
    EXPECT_EQ(b->process_prompt(nullptr, {m_prompt[0], bad}, nullptr, 0, next), -20) << bad;
  }
  EXPECT_EQ(b->get_n_past(), 0) << "nothing reached the engine";
}

TEST(PluginVlmPreset, MissingModelFileAndTheTableSetting) {
  SocId soc;
  TempDir dir;
  BackendLog log;
  const std::string missing = (dir.path() / "none.pkg").string();
  Backend b(json{{"backend_type", "htp"},
                 {"vlm_model", {{"llm_path_list", {missing}}, {"vocab_embed_path", "/t.bin"}}}}.dump());
  EXPECT_EQ(b->init(), -10);
  // The preset has no "model_type", yet it is recognised by its "vlm_model" section, and the
  // format is known even though init failed.
  EXPECT_EQ(b->config_format(), PRESET_VLM);
  EXPECT_TRUE(log.has(kError, "Generator model path is not available : " + missing));
}

// On SoC 690 the rewritten working copy is what the accelerator's extension reads when the
// generator comes up.
TEST_F(PluginGenerator, CoreSelectionReachesTheExtension) {
  // Made after the fixture's m_soc, which points at an absent file, so this path is the one in
  // force during the test.
  SocId soc("690\n");
  json set = readJson(appsDir() / "tiny-model.json");
  const std::vector<uint8_t> binary = package::contextBinary(set["files"]["tiny.bin"]["context"], 3);
  const std::string file = writePackage(m_fixture.dir.path(), binary, m_fixture.dialogConfig, m_fixture.tokenizerText,
                                        R"({"devices": [{"device_id": 0, "cores": [{"core_id": 0, "perf": 1}]}]})");
  Backend b(llmPreset({file}));
  ASSERT_EQ(b->init(), 0);
  ASSERT_EQ(b->num_nsps(), 3);
  ASSERT_EQ(b->set_config("context", "generator_npu-core", "[2,0,1]"), 0);
  SimLib ext("libQnnHtpNetRunExtensions.so");
  // Clears earlier calls, so the log read below holds what create_generator caused.
  ext.sym<void (*)()>("TvSimExt_reset")();
  ASSERT_EQ(b->create_generator(), 0);
  json read;
  for (const auto& r : json::parse(ext.sym<const char* (*)()>("TvSimExt_callLog")())) {
    // A later loadConfig entry overwrites an earlier one, so the last configuration read is
    // checked.
    if (r.value("entry", "") == "loadConfig") read = r;
  }
  ASSERT_TRUE(read.is_object()) << "the extension read no configuration";
  EXPECT_EQ(read["path"], b->htp_config_path());
  // The selection [2,0,1] turns the one packaged device into three, one per core and in the order
  // chosen; device_id 0 and perf 1 are carried over and core_id alone differs.
  const json expected = json::parse(R"([{"device_id": 0, "cores": [{"perf": 1, "core_id": 2}]},
                                        {"device_id": 0, "cores": [{"perf": 1, "core_id": 0}]},
                                        {"device_id": 0, "cores": [{"perf": 1, "core_id": 1}]}])");
  EXPECT_EQ(read["devices"], expected);
}

}  // namespace generator_e2e_test
}  // namespace
}  // namespace tevra::test::plugin
