// The training engine over the training-library stand-in: construction and its failures per
// library build, the forwarded operations with their logging, the adapter settings handed on,
// the refused token steps and the interface's release.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TrainingSim.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DiffusionFixtures.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/LibTorchEngine.hpp"

namespace {
namespace libtorch_engine_test {

using dunmar::LibTorchEngine;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::TrainingSim;
using Line = CapturingLogger::Line;

// A call that does not throw yields a marker text, so the comparison with the expected message
// fails and shows why.
std::string thrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// A pointer as the stand-in writes it.
std::string hexOf(const void* p) {
  // 32 bytes are ample: "0x", at most 16 digits for a 64-bit pointer and the terminator make 19.
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// The level-4 "... : <n> usec" lines with the number dropped.
std::vector<Line> withoutTimes(std::vector<Line> lines) {
  for (auto& line : lines) {
    // The last " : " is taken because the text before it may hold colons: "libtorch: init complete
    // : 12 usec" becomes "libtorch: init complete : <t> usec". The length test keeps size() - 5
    // from wrapping around on short lines.
    const auto at = line.text.rfind(" : ");
    if (at != std::string::npos && line.text.size() > 5 && line.text.compare(line.text.size() - 5, 5, " usec") == 0)
      line.text = line.text.substr(0, at) + " : <t> usec";
  }
  return lines;
}

// The engine's own lines ("libtorch: ..."), without those of the context and the engine base.
std::vector<Line> engineLines(const CapturingLogger& log) {
  std::vector<Line> out;
  for (const auto& line : log.lines())
    if (line.text.rfind("libtorch: ", 0) == 0) out.push_back(line);
  return withoutTimes(out);
}

class Fixture {
 public:
  explicit Fixture(int32_t level = 4) : log(level) {
    env = tevra::test::makeTestEnv();
    // The logger is added before the context is created, so lines logged during that creation are
    // captured too; engineLines filters them out by prefix.
    env->addLogger(log.logger());
    ctx = dunmar::Context::create(env, "ctx0", json::object());
  }
  std::unique_ptr<LibTorchEngine> make(const json& config = json{{"type", "libtorch"}}) {
    return std::make_unique<LibTorchEngine>(*ctx, config);
  }

  TrainingSim sim;
  CapturingLogger log;
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
};

TEST(LibTorchEngine, ConstructionInitializesTheInterfaceAndDestructionReleasesItOnce) {
  Fixture f;
  const json config = {{"type", "libtorch"}, {"role", "primary"}, {"training_config", {{"random_seed", 7}}}};
  auto engine = f.make(config);
  EXPECT_EQ(engine->getType(), "libtorch");
  EXPECT_EQ(engine->getFeatures(), 15u);
  EXPECT_EQ(engine->getLoraVersion(), 0);
  EXPECT_STREQ(engine->getTraceName(), "Engine");
  // The comparison covers the whole call list, so an extra or reordered call during construction
  // fails here.
  EXPECT_EQ(f.sim.entries(), (std::vector<std::string>{"createTevraTrainingInterface", "initialize"}));
  const auto init = f.sim.records("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["config"], config);
  EXPECT_EQ(init[0]["context"], hexOf(f.ctx.get()));
  EXPECT_EQ(f.sim.live(), 1);
  EXPECT_EQ(engine->getKpis().load.count, 0u);  // the engine records none of the statistics

  // This resets the unique_ptr and so runs the engine's destructor; the checks below see the
  // release it makes.
  engine.reset();
  EXPECT_EQ(f.sim.calls("destroyTevraTrainingInterface"), 1u);
  EXPECT_EQ(f.sim.live(), 0);
  EXPECT_EQ(engineLines(f.log), (std::vector<Line>{{4, "libtorch: init start"},
                                                    {4, "libtorch: init complete : <t> usec"},
                                                    {4, "libtorch: destroyed"}}));
}

TEST(LibTorchEngine, AThrowingInitializeDestroysTheInterface) {
  Fixture f;
  // When a constructor throws, the object's own destructor does not run. The interface must
  // therefore be released on another path, which is why the destroy call is expected but the
  // "destroyed" line is not.
  f.sim.configure({{"initialize_throws", "no device"}});
  EXPECT_EQ(thrownText([&] { f.make(); }), "no device");
  EXPECT_EQ(f.sim.entries(), (std::vector<std::string>{"createTevraTrainingInterface", "initialize",
                                                       "destroyTevraTrainingInterface"}));
  EXPECT_EQ(f.sim.live(), 0);
  EXPECT_FALSE(f.log.logged("libtorch: destroyed"));
}

TEST(LibTorchEngine, ForwardedOperationsPassArgumentsAndResultsUnchanged) {
  // One row for each forwarded operation. The answer is wrapped as JSON so that the bool results
  // and the count of process fit one comparison.
  struct Case {
    const char* entry;
    std::function<json(LibTorchEngine&)> call;  // the engine's answer as JSON
    json record;                                 // the stand-in's record of the call
    std::vector<std::string> lines;              // level-4 lines around the call
  };
  // Only sizes show up in the record: 12 input bytes are recorded as 12 and the 3 output bytes as
  // 3. Both buffers are captured by reference, so they must outlive the rows.
  std::unordered_map<std::string, std::vector<uint8_t>> inputs = {{"pixel_values", std::vector<uint8_t>(12)}};
  std::vector<uint8_t> output(3);
  const std::vector<Case> cases = {
      {"save_snapshot", [](LibTorchEngine& e) { return json(e.save_snapshot("/tmp/snap one")); },
       {{"path", "/tmp/snap one"}},
       {"libtorch: save_snapshot start: /tmp/snap one", "libtorch: save_snapshot complete"}},
      {"load_snapshot", [](LibTorchEngine& e) { return json(e.load_snapshot("snap")); }, {{"path", "snap"}},
       {"libtorch: load_snapshot start: snap", "libtorch: load_snapshot complete"}},
      {"save_training_parameters", [](LibTorchEngine& e) { return json(e.save_training_parameters("params")); },
       {{"path", "params"}},
       {"libtorch: save_training_parameters start: params", "libtorch: save_training_parameters complete"}},
      {"saveLoraAdapter", [](LibTorchEngine& e) { return json(e.saveLoraAdapter("style")); },
       {{"name", "style"}, {"sections", json::array()}, {"metadata", ""}},
       {"libtorch: saveLoraAdapter start: style", "libtorch: saveLoraAdapter complete : <t> usec"}},
      {"process", [&](LibTorchEngine& e) { return json(e.process(inputs, output)); },
       {{"inputs", {{"pixel_values", 12}}}, {"output", 3}},
       {"libtorch: inference start", "libtorch: inference complete : <t> usec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The same lines are expected for success and failure: "complete" tells that the call
    // returned, not that it worked.
    for (const bool healthy : {true, false}) {
      Fixture f;
      auto engine = f.make();
      f.sim.reset();
      // The whole log is compared below, so the lines from construction have to go first.
      f.log.clear();
      // Booleans answer as configured; the count is scripted (0 when the call fails).
      f.sim.configure({{"answers", {{c.entry, healthy}}}, {"process_result", healthy ? 9 : 0}});
      const json expected = std::string(c.entry) == "process" ? json(healthy ? 9 : 0) : json(healthy);
      EXPECT_EQ(c.call(*engine), expected);
      EXPECT_EQ(f.sim.records(c.entry), (std::vector<json>{c.record}));
      std::vector<Line> lines;
      for (const auto& text : c.lines) lines.push_back({4, text});
      EXPECT_EQ(withoutTimes(f.log.lines()), lines);
    }
  }
}

TEST(LibTorchEngine, TrainingReturnsTheScriptedResult) {
  Fixture f;
  auto engine = f.make();
  // 0.25 and -1.5 have exact float representations, so the doubles in the JSON can be compared as
  // floats without a tolerance.
  f.sim.configure({{"result", {0.25, -1.5}}});
  dunmar::TrainingData data;
  // Three iterations without any batch; the record keeps the outer count and shows three empty
  // arrays.
  data["image_embeddings"].resize(3);
  EXPECT_EQ(engine->run_on_device_training(data), (std::vector<float>{0.25f, -1.5f}));
  const auto records = f.sim.records("run_on_device_training");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["inputs"], (json{{"image_embeddings", {json::array(), json::array(), json::array()}}}));
  EXPECT_TRUE(f.log.logged("libtorch: run_on_device_training start"));
  EXPECT_TRUE(f.log.loggedPrefix("libtorch: run_on_device_training complete : "));
  // A failed step: the empty result passes on, the complete line is still logged.
  f.log.clear();
  // The log was cleared just before, so the "complete" line found afterwards can only come from
  // this failing call.
  f.sim.inject("run_on_device_training", 1);
  EXPECT_TRUE(engine->run_on_device_training(data).empty());
  EXPECT_TRUE(f.log.loggedPrefix("libtorch: run_on_device_training complete : "));
}

TEST(LibTorchEngine, TensorQueriesGoStraightToTheInterface) {
  Fixture f;
  auto engine = f.make();
  f.log.clear();
  struct Case {
    int32_t kind;
    std::vector<uint32_t> dims;
    std::string dataType;
    uint64_t width;
  };
  // Kinds 0 and 30 are answered; kind 5 leaves the caller's values.
  for (const Case& c : {Case{0, {1, 4}, "QNN_DATATYPE_FLOAT_32", 4}, Case{30, {1}, "QNN_DATATYPE_INT_64", 8},
                        Case{5, {9, 9}, "untouched", 77}}) {
    SCOPED_TRACE(c.kind);
    // The start values differ from the answers expected for kinds 0 and 30. For kind 5 they must
    // come back unchanged, which shows that nothing was written.
    std::vector<uint32_t> dims{9, 9};
    engine->getTensorDimensions(c.kind, dims);
    EXPECT_EQ(dims, c.dims);
    std::string dataType = "untouched";
    double scale = 3.0;
    int32_t offset = -3;
    uint64_t width = 77;
    engine->getTensorParam(c.kind, dataType, scale, offset, width);
    EXPECT_EQ(dataType, c.dataType);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(scale, c.kind == 5 ? 3.0 : 1.0);
    EXPECT_EQ(offset, c.kind == 5 ? -3 : 0);
  }
  // The set is filled before the call to show that names are added to it rather than replacing its
  // content.
  std::unordered_set<std::string> names{"kept"};
  engine->getInputTensorNames(names);
  EXPECT_EQ(names, (std::unordered_set<std::string>{"kept", "noisy_model_input", "timestep"}));
  // Three calls for three kinds: the engine passes on even the kind that gets no answer.
  EXPECT_EQ(f.sim.calls("getTensorDimensions"), 3u);
  EXPECT_EQ(f.sim.calls("getTensorParam"), 3u);
  EXPECT_TRUE(f.log.lines().empty());  // no logging around the queries
}

TEST(LibTorchEngine, TokenStepsAreRefused) {
  Fixture f;
  auto engine = f.make();
  // Construction has already called the library, so its records are dropped to let the empty call
  // log at the end speak for the token steps alone.
  f.sim.reset();
  f.log.clear();
  // The 1.0 must survive, since a refused step leaves the caller's logits alone.
  std::vector<float> logits{1.0f};
  dunmar::Tensor tensor;
  // Two rounds of three calls give the six error lines expected below, so the refusal is logged on
  // each call and not just the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(engine->process(std::vector<int32_t>{1, 2}, logits, false), 0u);
    EXPECT_EQ(engine->process(std::vector<int32_t>{1}, tensor, true), 0u);
    EXPECT_EQ(engine->process(std::vector<int32_t>{3}), 0u);  // the base's short form
  }
  EXPECT_EQ(logits, std::vector<float>{1.0f});
  EXPECT_EQ(f.log.lines(), std::vector<Line>(6, Line{1, "libtorch: process not implemented for training engine"}));
  EXPECT_TRUE(f.sim.callLog().empty());
}

TEST(LibTorchEngine, AdaptersHandOnTheirSectionsAndMetadata) {
  tevra::test::TempDir dir;
  // The section files must exist, because construction fails on an adapter file it cannot access.
  for (const char* name : {"a.bin", "b.bin"}) tevra::test::writeTextFile(dir.path(), name, "x");
  const json config = {
      {"type", "libtorch"},
      {"loraConfig",
       {{"lora-version", 2},
        {"binsection-basedir", dir.path().string()},
        {"lora", {{{"adapter-name", "style"}, {"alpha-tensor-name", ""}, {"bin-sections", {"a.bin", "b.bin"}}, {"metadata-dlc", "meta.dlc"}},
                  {{"adapter-name", "plain"}, {"alpha-tensor-name", ""}, {"bin-sections", json::array()}}}}}}};
  Fixture f;
  auto engine = f.make(config);
  EXPECT_EQ(engine->getLoraVersion(), 2);
  f.sim.reset();
  f.log.clear();
  EXPECT_TRUE(engine->saveLoraAdapter("style"));
  EXPECT_TRUE(engine->saveLoraAdapter("plain"));
  // Section names are joined to the base directory, so "a.bin" arrives as base + "/a.bin", while
  // the metadata name is passed on as written. An adapter without metadata hands on an empty
  // string.
  const std::string base = dir.path().string();
  EXPECT_EQ(f.sim.records("saveLoraAdapter"),
            (std::vector<json>{{{"name", "style"}, {"sections", {base + "/a.bin", base + "/b.bin"}}, {"metadata", "meta.dlc"}},
                               {{"name", "plain"}, {"sections", json::array()}, {"metadata", ""}}}));

  // An adapter the configuration does not know never reaches the interface.
  f.log.clear();
  // With a loraConfig present, an unknown name is refused; without one, as in the forwarded
  // operations above, the name goes through with no sections. The count of 2 is left from the two
  // saves before.
  EXPECT_FALSE(engine->saveLoraAdapter("other"));
  EXPECT_EQ(f.sim.calls("saveLoraAdapter"), 2u);
  EXPECT_EQ(f.log.lines(), (std::vector<Line>{{4, "libtorch: saveLoraAdapter start: other"},
                                              {1, "libtorch: Could not find lora adapters config to save"}}));
}

TEST(LibTorchEngine, AnUnreadableLoraConfigFailsBeforeTheLibraryIsUsed) {
  Fixture f;
  // Each row holds only the loraConfig part and the exact message that construction must throw
  // with.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"lora-version", 3}}, "Error in parsing params - Lora Version Undefined."},
      {{{"lora-version", 2}, {"lora", {{{"adapter-name", "x"}, {"alpha-tensor-name", ""}, {"bin-sections", {"/nonexistent/x.bin"}}}}}},
       "Error in parsing params - LoRA: Can't access adapter file : /nonexistent/x.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(thrownText([&] { f.make({{"type", "libtorch"}, {"loraConfig", c.first}}); }), c.second);
  }
  // The JSON library's own errors pass unchanged.
  EXPECT_EQ(thrownText([&] { f.make({{"type", "libtorch"}, {"loraConfig", {{"lora-version", "2"}}}}); })
                .rfind("[json.exception.type_error.302]", 0),
            0u);
  // Still zero after three failed constructions: the adapter settings are read before an interface
  // is created, so these failures leave nothing to release.
  EXPECT_EQ(f.sim.calls("createTevraTrainingInterface"), 0u);
}

TEST(LibTorchEngine, BelowTheVerboseLevelNothingIsFormatted) {
  // Level 3 lies just under the level-4 progress lines, and 0 is the lowest tried. The log is not
  // cleared after construction, so lines from the context and the engine base count as well.
  for (const int32_t level : {3, 0}) {
    SCOPED_TRACE(level);
    Fixture f(level);
    auto engine = f.make();
    dunmar::TrainingData data;
    engine->run_on_device_training(data);
    engine->save_snapshot("s");
    // No loraConfig is set, so this name is not refused and no level-1 line appears, which level 3
    // would let through.
    engine->saveLoraAdapter("a");
    engine.reset();
    EXPECT_TRUE(f.log.lines().empty());
    // An empty log alone would not tell whether message text was built and then thrown away; this
    // count does.
    EXPECT_EQ(f.log.formatted(), 0u);
  }
}

// The shared fixture cannot be used here: its TrainingSim would fail to open the absent library
// and record a failure of its own. The environment and context are built by hand instead.
TEST(TrainingLibraryAbsent, ConstructionNamesTheLoaderError) {
  CapturingLogger log;
  auto env = tevra::test::makeTestEnv();
  env->addLogger(log.logger());
  auto ctx = dunmar::Context::create(env, "ctx0", json::object());
  EXPECT_EQ(thrownText([&] { LibTorchEngine(*ctx, json{{"type", "libtorch"}}); }),
            "Unable to open libTevraTraining library.");
  const auto lines = engineLines(log);
  // A fatal check, because both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Line{4, "libtorch: init start"}));
  EXPECT_EQ(lines[1].level, 1);
  const std::string prefix = "libtorch: Unable to load libTevraTraining.so. dlerror(): [";
  // The search for the loader's text starts behind this prefix, so the match has to lie inside the
  // brackets that the last check sees closed.
  ASSERT_EQ(lines[1].text.rfind(prefix, 0), 0u) << lines[1].text;
  // The loader's own text, which names the file.
  EXPECT_NE(lines[1].text.find("libTevraTraining.so: cannot open shared object file", prefix.size()), std::string::npos)
      << lines[1].text;
  EXPECT_EQ(lines[1].text.back(), ']');
}

// The library opens but lacks the destroy function. The engine must notice this before it calls
// create, or it would own an interface it could not release.
TEST(TrainingLibraryWithoutDestroy, ConstructionFailsBeforeCreate) {
  Fixture f;
  EXPECT_EQ(thrownText([&] { f.make(); }), "Unable to resolve destroyTevraTrainingInterface.");
  EXPECT_TRUE(f.log.logged("libtorch: Unable to resolve destroyTevraTrainingInterface symbol"));
  EXPECT_EQ(f.sim.calls("createTevraTrainingInterface"), 0u);
  // The whole log is empty, so initialize was not called either.
  EXPECT_TRUE(f.sim.callLog().empty());
}

TEST(TrainingLibraryNullCreate, ConstructionFailsWithoutAnInterface) {
  Fixture f;
  EXPECT_EQ(thrownText([&] { f.make(); }), "Unable to create TevraTraining interface.");
  EXPECT_TRUE(f.log.logged("libtorch: Unable to create TevraTraining interface"));
  // Create was called and gave no interface, so neither initialize nor destroy may follow.
  EXPECT_EQ(f.sim.entries(), (std::vector<std::string>{"createTevraTrainingInterface"}));
  EXPECT_EQ(f.sim.live(), 0);
}

}  // namespace libtorch_engine_test
}  // namespace
