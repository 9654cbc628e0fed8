// Every path the library reads given a FIFO, a directory or a device: each is refused within a
// second with that path's own error line, and nothing blocks. A FIFO that still holds a read
// after the second is opened for writing and closed, so that the case ends (and fails).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ResourceManager.hpp"
#include "TevraDialog.h"
#include "TevraDlc.h"
#include "config/Translate.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/Dialog.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/LoraConfig.hpp"
#include "dunmar/MmappedFile.hpp"
#include "dunmar/Sampler.hpp"
#include "pal/Files.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "support/dialog-api.hpp"
#include "support/dialog-fixtures.hpp"
#include "tevra/ConfigExpect.hpp"

namespace tevra::test {
namespace {
namespace special_files_test {

using nlohmann::json;
namespace fs = std::filesystem;

// What an attempt to read a path came to: refused or not, and the text of an exception.
struct Outcome {
  bool refused = false;
  std::string thrown;
};

Outcome refusedIf(bool refused) { return {refused, std::string()}; }

template <class F>
Outcome refusedByThrow(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return {true, e.what()};
  }
  return {};
}

struct Case {
  const char* name;
  std::function<Outcome(const std::string& path)> attempt;
  // The line the refusal is told with (on standard error, in the log or as the exception).
  std::function<std::string(const std::string& path)> line;
};

class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    fs::create_directory(m_dir.path() / "dir");
    m_env = makeTestEnv();
    m_env->addLogger(m_log.logger());
  }

  std::string fifo() const { return (m_dir.path() / "fifo").string(); }
  std::vector<std::string> specials() const { return {fifo(), (m_dir.path() / "dir").string(), "/dev/zero"}; }

  // Runs the attempt on a thread of its own; false when it took longer than a second.
  bool finishesInTime(const std::function<void()>& attempt) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
      attempt();
      done.set_value();
    });
    const bool inTime = finished.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int writer = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    runner.join();
    return inTime;
  }

  TempDir m_dir;
  std::shared_ptr<dunmar::Env> m_env;
  CapturingLogger m_log{4};
};

TEST_F(SpecialFiles, AreRefusedWithoutBlocking) {
  const auto same = [](const char* prefix) {
    return [prefix](const std::string& path) { return prefix + path; };
  };
  const Case cases[] = {
      {"tokenizer",
       [this](const std::string& path) {
         // Refused as a missing file is.
         DialogApiFixture fixture;
         const auto create = [&](const std::string& tokenizer) {
           json document = fixture.config();
           document["dialog"]["tokenizer"]["path"] = tokenizer;
           TevraDialogConfig_Handle_t config = fixture.makeConfig(document);
           TevraDialog_Handle_t dialog = nullptr;
           const Tevra_Status_t status = TevraDialog_create(config, &dialog);
           if (dialog != nullptr) TevraDialog_free(dialog);
           TevraDialogConfig_free(config);
           return status;
         };
         const Tevra_Status_t missing = create((m_dir.path() / "missing").string());
         return refusedIf(missing != TEVRA_STATUS_SUCCESS && create(path) == missing);
       },
       same("Failed to open input file: ")},
      {"DLC",
       [](const std::string& path) {
         TevraDlcConfig_Handle_t config = nullptr;
         const Tevra_Status_t status = TevraDlcConfig_create(path.c_str(), nullptr, &config);
         if (config != nullptr) TevraDlcConfig_free(config);
         return refusedIf(status == TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
       },
       same("Cannot open DLC file: ")},
      {"resource",
       [](const std::string& path) {
         ResourceManager resources;
         std::shared_ptr<unsigned char> buffer;
         return refusedIf(!resources.loadBuffer(path, buffer) && !buffer);
       },
       same("Failed to open input file: ")},
      {"resource file of known size",
       [](const std::string& path) {
         std::shared_ptr<unsigned char> buffer(new unsigned char[16], std::default_delete<unsigned char[]>());
         return refusedIf(!ResourceManager::readBinaryFromFile(path, buffer, 16));
       },
       same("Failed to open input file: ")},
      {"nested generator configuration",
       [](const std::string& path) {
         json dialog = validDialog("basic");
         dialog["nested-policy"] = {{"nested-generator-config-path", path}, {"mode", "x"}};
         json out;
         return refusedByThrow([&] { config::translateDialog(json{{"dialog", dialog}}, out); });
       },
       same("Failed to open nested-generator-config-path: ")},
      {"prefix KV cache",
       [](const std::string& path) {
         DialogFixture fixture;
         json config = fixture.config();
         config["engine"]["prefix_kvcache"] = path;
         return refusedByThrow([&] { dunmar::Dialog::create(fixture.env(), "prefix", config); });
       },
       same("Failed to open prefix_kvcache file: ")},
      {"dialog configuration file",
       [this](const std::string& path) {
         return refusedByThrow([&] { dunmar::Dialog::create(m_env, "file", fs::path(path)); });
       },
       [](const std::string& path) { return path + ": file does not exist"; }},
      {"LoRA adapter section",
       [this](const std::string& path) {
         const json adapter = {{"adapter-name", "a"}, {"alpha-tensor-name", "alpha"}, {"bin-sections", {path}}};
         return refusedByThrow([&] {
           dunmar::LoraConfig(json{{"lora-version", 2}, {"lora", {adapter}}}, "lora", m_env);
         });
       },
       same("LoRA: Can't access adapter file : ")},
      {"sampler state",
       [this](const std::string& path) {
         const fs::path dir = m_dir.path() / "state";
         fs::remove_all(dir);
         fs::create_directory(dir);
         fs::create_symlink(path, dir / "sampler.primary.rng");
         const auto ctx = dunmar::Context::create(m_env, "ctx", json{{"n-vocab", 100}});
         const auto sampler = dunmar::Sampler::create(ctx, json{{"role", "primary"}});
         return refusedIf(!sampler->restore(dir.string()));
       },
       [this](const std::string&) {
         return "basic-sampler: failed to open " + (m_dir.path() / "state" / "sampler.primary.rng").string() +
                " for reading";
       }},
      {"raw tensor data",
       [](const std::string& path) {
         uint8_t byte = 0;
         bool read = false;
         Outcome outcome = refusedByThrow([&] { read = dunmar::QnnUtils::readRawData(&byte, 1, path); });
         outcome.refused = outcome.refused || !read;
         return outcome;
       },
       nullptr},
      {"mapped file",
       [](const std::string& path) { return refusedIf(!mmapped::File(path).valid()); }, nullptr},
      {"whole file",
       [](const std::string& path) {
         std::vector<uint8_t> bytes;
         return refusedIf(!pal::files::readAll(path, bytes));
       },
       nullptr},
  };

  for (const Case& c : cases) {
    for (const std::string& path : specials()) {
      SCOPED_TRACE(std::string(c.name) + ": " + path);
      m_log.clear();
      FdCapture err(2);
      Outcome outcome;
      const bool inTime = finishesInTime([&] { outcome = c.attempt(path); });
      std::string said = err.take() + outcome.thrown;
      for (const std::string& text : m_log.texts()) said += text + "\n";
      EXPECT_TRUE(inTime) << "blocked";
      EXPECT_TRUE(outcome.refused);
      if (c.line) {
        EXPECT_NE(said.find(c.line(path)), std::string::npos) << said;
      }
    }
  }
}

}  // namespace special_files_test
}  // namespace
}  // namespace tevra::test
