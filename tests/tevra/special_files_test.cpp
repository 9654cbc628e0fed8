// Every path the library reads or writes given a FIFO, a directory, a device or a symbolic
// link loop: each is refused within a second with that path's own error line, and nothing
// blocks. A save over a directory holding such a file replaces it, and the new save restores.
// A FIFO that still holds a read or a write after the second is opened the other way, so that
// the case ends (and fails).
#include <fcntl.h>
#include <signal.h>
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

#include "Accuracy.hpp"
#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "support/ResourceManager.hpp"
#include "TevraDialog.h"
#include "TevraDlc.h"
#include "config/Translate.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/cpu/CpuKVCache.hpp"
#include "dunmar/diffusion/DDPMScheduler.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/encoders/EncoderDecoder.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/common/MmappedFile.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/gguf/GGUF.hpp"
#include "support/pal/Files.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/RecordingLogger.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "tanzo_ex/PackageFiles.hpp"
#include "tevra/ConfigExpect.hpp"
#include "tokenizers/tokenizers_c.h"

namespace tevra::test {
namespace {
namespace special_files_test {

using nlohmann::json;
namespace fs = std::filesystem;

// What an attempt to read a path came to: refused or not, and the text of an exception.
struct Outcome {
  // Whether the attempt came out as the case wants. The cases that save over a special file
  // succeed when all is well, and they set this for that success.
  bool refused = false;
  std::string thrown;
};

Outcome refusedIf(bool refused) { return {refused, std::string()}; }

// Catches what derives from std::exception. Anything else would leave the attempt on the runner
// thread of finishesInTime and end the process.
template <class F>
Outcome refusedByThrow(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return {true, e.what()};
  }
  return {};
}

// One way into the library that takes a path. The attempt runs once for each special file, on
// another thread; an empty `line` means that the case promises no text and just the refusal is
// checked.
struct Case {
  const char* name;
  std::function<Outcome(const std::string& path)> attempt;
  // The line the refusal is told with (on standard error, in the log or as the exception).
  std::function<std::string(const std::string& path)> line;
};

class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening a FIFO without O_NONBLOCK waits until the other end is opened, and nothing in the
    // test opens it during the first second. Code that opens a path before looking at its kind
    // therefore hangs here.
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    fs::create_directory(m_dir.path() / "dir");
    // The link names itself, so following it fails with a "too many levels" error, while the link
    // itself can still be looked at.
    fs::create_symlink(m_dir.path() / "loop", m_dir.path() / "loop");
    m_env = makeTestEnv();
    m_env->addLogger(m_log.logger());
    // A writer freed by a reader that closes again must not end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // The previous action is kept so that TearDown can put it back for the other tests in this
    // process.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &m_savedPipe), 0);
  }
  void TearDown() override { ::sigaction(SIGPIPE, &m_savedPipe, nullptr); }

  std::string fifo() const { return (m_dir.path() / "fifo").string(); }
  // The four fail in different ways: the FIFO blocks on opening, the directory can be opened but
  // not read as a file, /dev/zero has no end so that reading to the end never stops, and the loop
  // can't be resolved.
  std::vector<std::string> specials() const {
    return {fifo(), (m_dir.path() / "dir").string(), "/dev/zero", (m_dir.path() / "loop").string()};
  }

  // Runs the attempt on a thread of its own; false when it took longer than a second. A read
  // or write blocked on the FIFO is then freed from the other end until the attempt ends.
  bool finishesInTime(const std::function<void()>& attempt) {
    // The promise tells that the attempt is over, which a std::thread can't be asked with a time
    // limit. The runner uses it by reference, so it has to be joined before this function returns.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
      attempt();
      done.set_value();
    });
    // The verdict is fixed here. The loop below serves to end a late attempt and can't turn the
    // result into a pass.
    const bool inTime = finished.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    int reader = -1;
    // When the attempt ended in time the future is ready and the body is skipped. Otherwise it
    // repeats, since one attempt may open the FIFO several times and block each time.
    while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // With O_NONBLOCK this open fails at once when nobody has the read end open. When a reader
      // is waiting, it succeeds and lets the reader's open return; the close then gives the reader
      // an end of file.
      const int writer = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      // A non-blocking open for reading succeeds without a writer, and it frees a writer that is
      // waiting to open. It is kept open across rounds so that the writer doesn't lose its reader
      // halfway.
      if (reader < 0) reader = ::open(fifo().c_str(), O_RDONLY | O_NONBLOCK);
      char drain[4096];
      // Empties the pipe, so a writer stopped by a full one can go on. The descriptor doesn't
      // block: the read returns 0 or -1 when there is nothing to take, and the outer loop tries
      // again after 10 ms.
      while (reader >= 0 && ::read(reader, drain, sizeof drain) > 0) {
      }
    }
    // Safe from hanging because the loop ended on the attempt's own signal. The join also makes
    // what the attempt wrote, such as its outcome, visible to the caller.
    runner.join();
    if (reader >= 0) ::close(reader);
    return inTime;
  }

  // The tiny model on the simulated NPU: its dialog configuration, and a save of a dialog of
  // it that answered one prompt ("good"), both made once.
  const json& npuConfig() {
    // Built on first use, as preparing the model is costly and the dialogs made later share its
    // configuration.
    if (!m_model) {
      e2e::loadStandIns();
      m_model = std::make_unique<e2e::Fixture>();
      e2e::prepare(*m_model, json::object());
    }
    return m_model->dialogConfig;
  }
  // The one dialog with a conversation to save; the save cases use it again and again without
  // querying it further. A failed query is recorded without stopping the test, because a function
  // that returns a value can't use the ASSERT macros.
  OwnedDialog& answered() {
    if (!m_answered) {
      m_answered = std::make_unique<OwnedDialog>(npuConfig(), m_dialogLog.handle);
      TextStream stream;
      EXPECT_EQ(queryText(m_answered->handle, stream), TEVRA_STATUS_SUCCESS);
    }
    return *m_answered;
  }
  fs::path goodSave() {
    const fs::path good = m_dir.path() / "good";
    // The directory itself is the mark that the save was made, so a later call returns it without
    // saving again. It must stay unchanged; cases work on copies from saveWith.
    if (!fs::exists(good)) {
      EXPECT_EQ(TevraDialog_save(answered().handle, good.c_str()), TEVRA_STATUS_SUCCESS);
    }
    return good;
  }
  // A copy of the good save in `name` with `file` a symbolic link to `path`.
  fs::path saveWith(const char* name, const char* file, const std::string& path) {
    const fs::path good = goodSave();
    const fs::path dir = m_dir.path() / name;
    // Clears what the last case left under this name. Removal doesn't follow symbolic links, so
    // the special file behind one is not touched.
    fs::remove_all(dir);
    fs::copy(good, dir);
    // create_symlink refuses a name that exists, so the regular file has to go first.
    fs::remove(dir / file);
    fs::create_symlink(path, dir / file);
    return dir;
  }
  // The status of a restore of `dir` into a dialog of the model (reset first).
  Tevra_Status_t restoreInto(const fs::path& dir) {
    // A second dialog, apart from the answered one, so that failed restores can't spoil the state
    // that later saves are made from.
    if (!m_fresh) m_fresh = std::make_unique<OwnedDialog>(npuConfig(), m_dialogLog.handle);
    // Clears what an earlier restore left, so each restore starts from the same state and its
    // status depends on the directory alone.
    EXPECT_EQ(TevraDialog_reset(m_fresh->handle), TEVRA_STATUS_SUCCESS);
    return TevraDialog_restore(m_fresh->handle, dir.c_str());
  }

  // Declared first and so destroyed last, after the dialogs and the environment that worked with
  // files in it.
  TempDir m_dir;
  std::shared_ptr<dunmar::Env> m_env;
  CapturingLogger m_log{4};
  // Stands before the dialogs because members are destroyed in reverse order, and both dialogs are
  // created with this logger's handle.
  RecordingLogger m_dialogLog;
  std::unique_ptr<e2e::Fixture> m_model;
  std::unique_ptr<OwnedDialog> m_answered;
  std::unique_ptr<OwnedDialog> m_fresh;
  struct sigaction m_savedPipe {};
};


TEST_F(SpecialFiles, AreRefusedWithoutBlocking) {
  // Makes the expected line for messages that end in the path: same("Cannot open DLC file: ") with
  // "/dev/zero" gives "Cannot open DLC file: /dev/zero".
  const auto same = [](const char* prefix) {
    return [prefix](const std::string& path) { return prefix + path; };
  };
  // The model, its dialogs and the good save are made before any case is timed.
  ASSERT_EQ(restoreInto(goodSave()), TEVRA_STATUS_SUCCESS);
  // Must be the directory restoreWith builds under the name "spoiled", since the expected lines of
  // the restore cases are put together from it.
  const std::string spoiled = (m_dir.path() / "spoiled").string();
  // A restore of the good save with `file` in the place of the special file: refused.
  const auto restoreWith = [this](const char* file) {
    return [this, file](const std::string& path) {
      // The special file is reached through a link inside the save directory, so the restore has
      // to judge what the link leads to and not the link.
      return refusedIf(restoreInto(saveWith("spoiled", file, path)) == TEVRA_STATUS_ERROR_QUERY_FAILED);
    };
  };
  // A save over a copy of the good save holding the special file as `file`: it succeeds, the
  // special file is gone from the directory (and is itself untouched), and the save restores.
  const auto saveOver = [this](const char* file) {
    return [this, file](const std::string& path) {
      const fs::path dir = saveWith("over", file, path);
      const bool saved = TevraDialog_save(answered().handle, dir.c_str()) == TEVRA_STATUS_SUCCESS;
      // symlink_status looks at the entry itself. A plain status would follow the link, so a link
      // that was still there and led to a regular file would be taken for a replacement.
      const bool replaced = fs::is_regular_file(fs::symlink_status(dir / file));
      // The special file is checked without following links as well, because following the loop
      // would fail even though it is still in place. The restore comes last and proves that the
      // new save is whole, not merely written.
      return refusedIf(saved && replaced && fs::exists(fs::symlink_status(path)) &&
                       restoreInto(dir) == TEVRA_STATUS_SUCCESS);
    };
  };
  // Searching for an empty string succeeds in any text, so these cases make no demand on what is
  // printed.
  const auto saveOverLine = [](const std::string&) { return std::string(); };
  // One block cut into two halves of 32 floats, one for each buffer handed over below.
  std::vector<float> kv(64, 0.0f);
  const dunmar::cpukv::Layout cpuLayout{1, 1, 32, 2, 1, false};
  const dunmar::cpukv::Buffers cpuBuffers{kv.data(), kv.data() + 32, nullptr, nullptr};
  const Case cases[] = {
      {"restored dialog state",
       restoreWith("dialog.json"),
       [&](const std::string&) { return "dialog-restore: " + spoiled + " : cannot read dialog.json: "; }},
      {"restored unprocessed input",
       restoreWith("unprocessed-data"),
       [&](const std::string&) { return "dialog-restore: " + spoiled + " : cannot read unprocessed-data: "; }},
      {"restored token history",
       restoreWith("token-history"),
       [&](const std::string&) { return "Token history is not a regular file: " + spoiled + "/token-history"; }},
      {"restored KV cache",
       restoreWith("kv-cache.primary.qnn-htp"),
       [&](const std::string&) { return "Error opening file " + spoiled + "/kv-cache.primary.qnn-htp"; }},
      {"save over the dialog state", saveOver("dialog.json"), saveOverLine},
      {"save over the unprocessed input", saveOver("unprocessed-data"), saveOverLine},
      {"save over the token history", saveOver("token-history"), saveOverLine},
      {"save over the KV cache", saveOver("kv-cache.primary.qnn-htp"), saveOverLine},
      {"save over the sampler state", saveOver("sampler.primary.rng"), saveOverLine},
      {"save directory",
       [this](const std::string& path) {
         // The error code keeps is_directory from throwing on the loop; it returns false there,
         // and the loop is treated like the other paths that can't become a directory.
         std::error_code loop;
         if (fs::is_directory(path, loop)) {
           // A directory is where a save goes: saved, then emptied for the next case.
           const bool saved = TevraDialog_save(answered().handle, path.c_str()) == TEVRA_STATUS_SUCCESS;
           // The same directory is handed to the cases that follow, and they expect it as SetUp
           // made it. Just the entries are removed, not the directory.
           for (const auto& entry : fs::directory_iterator(path)) fs::remove_all(entry.path());
           return refusedIf(saved);
         }
         return refusedIf(TevraDialog_save(answered().handle, path.c_str()) == TEVRA_STATUS_ERROR_QUERY_FAILED);
       },
       [](const std::string& path) {
         std::error_code loop;
         // Worked out after the attempt, when the directory is still there, so this picks the same
         // branch as the attempt did. A successful save has no line to look for.
         return fs::is_directory(path, loop) ? std::string() : "dialog-save: " + path + " : failed to create cache directory: ";
       }},
      {"accuracy dataset",
       [this](const std::string& path) {
         const auto config = std::make_shared<Accuracy::Config>(json{{"dataset", path}, {"type", "perplexity"}}.dump().c_str());
         Accuracy accuracy(config);
         accuracy.setDialog(Dialog::get(reinterpret_cast<uint64_t>(answered().handle)));
         try {
           const int32_t status = accuracy.compute();
           // The status goes into the thrown text although nothing was thrown, so that it appears
           // in the failure message when it isn't 1.
           return Outcome{status == 1, "status " + std::to_string(status)};
         } catch (const std::exception& e) {
           // An exception doesn't count as the refusal here: compute() has to report a bad dataset
           // through its status.
           return Outcome{false, e.what()};
         }
       },
       same("Cannot open accuracy dataset: ")},
      {"diffusion scheduler configuration",
       [this](const std::string& path) {
         return refusedByThrow([&] { dunmar::DDPMScheduler scheduler(m_env, path); });
       },
       same("Failed to open config file: ")},
      {"encoder configuration file",
       [this](const std::string& path) { return refusedByThrow([&] { dunmar::Encoder::create(m_env, path); }); },
       [](const std::string& path) { return path + ": file does not exist"; }},
      {"encoder-decoder configuration file",
       [this](const std::string& path) {
         return refusedByThrow([&] { dunmar::EncoderDecoder::create(m_env, "unet", fs::path(path)); });
       },
       [](const std::string& path) { return path + ": file does not exist"; }},
      {"preloaded package file",
       [](const std::string& path) {
         tanzo::sorvik::ModelBuffer read, mapped;
         // Both forms of the load, with the flag off and on, have to fail; a single success makes
         // the case fail.
         return refusedIf(!tanzo::sorvik::loadPackageFile(path, 0, false, "test", read) &&
                          !tanzo::sorvik::loadPackageFile(path, 0, true, "test", mapped));
       },
       nullptr},
      {"GGUF model file",
       [](const std::string& path) {
         gguf::GGUFContext* context = nullptr;
         const bool read = gguf::readFile(path.c_str(), &context);
         // Releases the context if a special file was read after all, so that a failing case
         // doesn't also leak.
         if (context != nullptr) gguf::freeContext(context);
         return refusedIf(!read);
       },
       nullptr},
      {"CPU KV cache",
       [&](const std::string& path) {
         // The load is tried first and its result kept, then the save is tried on the same path.
         // The case holds only when the save throws and the load didn't report success, and the
         // expected line is the one of the save.
         const bool loaded = dunmar::cpukv::load(path, cpuLayout, cpuBuffers).status == dunmar::cpukv::LoadStatus::Loaded;
         Outcome saved = refusedByThrow([&] { dunmar::cpukv::save(path, cpuLayout, cpuBuffers, 1); });
         saved.refused = saved.refused && !loaded;
         return saved;
       },
       [](const std::string&) { return std::string("Failed to write to cache file. Please re-check path"); }},
      {"tokenizer definition of the bridge",
       [](const std::string& path) {
         TokenizerHandle* tokenizer = tokenizers_new_from_file(path.c_str(), path.size());
         if (tokenizer != nullptr) tokenizers_free(tokenizer);
         return refusedIf(tokenizer == nullptr);
       },
       nullptr},
      {"raw tensor dump",
       [](const std::string& path) {
         const uint8_t byte = 1;
         return refusedIf(!dunmar::QnnUtils::writeRawData(&byte, 1, path));
       },
       nullptr},
      {"sampler state written",
       [this](const std::string& path) {
         const fs::path dir = m_dir.path() / "written";
         // The attempt runs once for each path with the same directory name, and an old link would
         // make create_symlink fail.
         fs::remove_all(dir);
         fs::create_directory(dir);
         // The sampler is given a directory and picks the file name itself, so the special file is
         // put in its way under the name used for the role "primary".
         fs::create_symlink(path, dir / "sampler.primary.rng");
         const auto ctx = dunmar::Context::create(m_env, "ctx", json{{"n-vocab", 100}});
         const auto sampler = dunmar::Sampler::create(ctx, json{{"role", "primary"}});
         return refusedIf(!sampler->save(dir.string()));
       },
       [this](const std::string&) {
         return "basic-sampler: failed to open " + (m_dir.path() / "written" / "sampler.primary.rng").string() +
                " for writing";
       }},
      {"tokenizer",
       [this](const std::string& path) {
         // Refused as a missing file is.
         DialogApiFixture fixture;
         // Creates a dialog whose configuration differs just in the tokenizer path and returns the
         // status, releasing whatever was made. It runs twice, so the two statuses can be compared
         // with nothing else changed.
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
         // The first condition is needed because two successes would be equal too. The line looked
         // for names the special path, so it can't be met by what the missing file printed.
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
         // A refused load must also leave the buffer unset, or a caller that tests the pointer
         // would go on with it.
         return refusedIf(!resources.loadBuffer(path, buffer) && !buffer);
       },
       same("Failed to open input file: ")},
      {"resource file of known size",
       [](const std::string& path) {
         // The array deleter is given by hand because a shared_ptr to a plain element type would
         // otherwise use delete on memory that came from new[].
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
         // The adapter names the special file as its one section, so the refusal has to come while
         // the configuration is being built, before any engine exists.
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
         // As for the written state, the path is placed behind the name the sampler looks for, and
         // the expected line therefore names the link and not the special file.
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
         // Either a throw or a false return counts as refused. If the call throws, `read` keeps
         // its initial false.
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
      // The dialog log isn't cleared between cases, so its length is noted here and the lines
      // after this point are taken as the ones of this attempt.
      const size_t dialogLines = m_dialogLog.lines().size();
      FdCapture err(2);
      // Written on the runner thread and read after finishesInTime returns, which it does after
      // the join, so no lock is needed.
      Outcome outcome;
      const bool inTime = finishesInTime([&] { outcome = c.attempt(path); });
      // The cases tell their refusal in different places: standard error, an exception, the
      // environment's log or the dialog's log. All four are put into one text, so a case needn't
      // say which it uses.
      std::string said = err.take() + outcome.thrown;
      for (const std::string& text : m_log.texts()) said += text + "\n";
      const std::vector<std::string> logged = m_dialogLog.lines();
      for (size_t i = dialogLines; i < logged.size(); ++i) said += logged[i] + "\n";
      EXPECT_TRUE(inTime) << "blocked";
      EXPECT_TRUE(outcome.refused) << said;
      // Empty for the cases whose table entry has nullptr as the line; calling an empty
      // std::function would throw.
      if (c.line) {
        // A search and not a comparison, because some expected lines stop before a system error
        // text and other output may stand around them.
        EXPECT_NE(said.find(c.line(path)), std::string::npos) << said;
      }
    }
  }
}

}  // namespace special_files_test
}  // namespace
}  // namespace tevra::test
