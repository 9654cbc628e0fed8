// The plug-in backend's init over host configuration texts: the input's first byte picks the
// SoC id file (none, 676 or 690), the rest is the host JSON. Relative names are read from the
// run's "host" directory, which holds tevra-run's context binary shape ("tiny.bin", with an
// NPU count marker), its tokenizer, a backend-extension file ("htp.json") and a one-file
// package ("model0.pkg"), and is the working directory during the input; texts naming other
// directories are skipped. init gives 0, -1 or, for the "vlm" preset only, -10; a success
// made one configuration handle of its format, a working copy in the redirected directory and
// pointed the configuration at it; unload frees every handle (a second free is refused) and
// removes the working copy, and nothing else is written.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Embedding.hpp"
#include "FuzzSupport.hpp"
#include "support/Paths.hpp"
#include "TevraDialog.h"
#include "TevraEmbedding.h"
#include "plugin_side/sorvik/impl_zad248.hpp"
#include "support/package/PackageWriter.hpp"

namespace {

namespace fs = std::filesystem;
using tevra::fuzz::check;
using tevra::fuzz::readFile;
using tevra::fuzz::writeFile;

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct Fixture {
  fs::path host = tevra::fuzz::runDirectory() / "host";
  fs::path copies = tevra::fuzz::runDirectory() / "copies";
  fs::path socIds[3] = {host / "no-soc-id", host / "soc-676", host / "soc-690"};
  size_t hostFiles = 0;

  Fixture() {
    fs::create_directories(host);
    fs::create_directories(copies);
    const fs::path apps = fs::path(tevra::test::sourceDir()) / "apps" / "tevra-run";
    const std::vector<uint8_t> binary = tevra::test::package::markerPayload(4096, 100, "num_nsps=2");
    writeFile(host / "tiny.bin", std::string(binary.begin(), binary.end()));
    const std::string tokenizer = readFile(apps / "tokenizer.json");
    writeFile(host / "tokenizer.json", tokenizer);
    const std::string extensions = R"({"devices": [{"device_id": 0, "cores": [{"core_id": 0}, {"core_id": 1}]}]})";
    writeFile(host / "htp.json", extensions);
    writeFile(socIds[1], "676\n");
    writeFile(socIds[2], "690\n");
    tevra::test::package::PackageSpec spec;
    spec.payloads = {binary};
    spec.texts = {{"htp_cfg", readFile(apps / "tiny-dialog.json")},
                  {"tokenizer_cfg", tokenizer},
                  {"htp_backend_cfg", extensions}};
    tevra::test::package::writeFiles(spec, host, "model");
    hostFiles = entries(host);
    tanzo::sorvik::set_working_copy_directory_for_testing(copies.string());
  }
};

// The host directory as the working directory while it lives: relative names in the input
// are its files. The caller's directory comes back afterwards.
class InHostDirectory {
 public:
  explicit InHostDirectory(const fs::path& host) : m_caller(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    check(m_caller >= 0 && ::chdir(host.c_str()) == 0, "cannot enter the host directory");
  }
  ~InHostDirectory() {
    check(::fchdir(m_caller) == 0, "cannot return to the caller's directory");
    ::close(m_caller);
  }
  InHostDirectory(const InHostDirectory&) = delete;
  InHostDirectory& operator=(const InHostDirectory&) = delete;

 private:
  int m_caller;
};

bool isDialogFormat(int32_t format) {
  return format == tanzo::sorvik::NATIVE_DIALOG || format == tanzo::sorvik::PRESET_LLM ||
         format == tanzo::sorvik::PRESET_VLM;
}

// The configuration's JSON holds the working copy's path at its extensions pointer.
bool pointsAtCopy(const SorvikBackendZad248& b, const std::string& path) {
  if (isDialogFormat(b.config_format())) {
    const auto& json = tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(b.dialog_config()))->getJson();
    const nlohmann::json::json_pointer at("/dialog/engine/backend/extensions");
    return json.contains(at) && json.at(at) == path;
  }
  const auto& json = tevra::Embedding::Config::get(reinterpret_cast<uint64_t>(b.embedding_config()))->getJson();
  const nlohmann::json::json_pointer at("/embedding/engine/backend/extensions");
  return json.contains(at) && json.at(at) == path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tevra::fuzz::silenceStdout();
  tevra::fuzz::lasting<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text = tevra::fuzz::text(data + 1, size - 1);
  // Reads stay in the host directory: no path separators, no escapes that could spell one.
  if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) return 0;
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  tanzo::sorvik::set_soc_id_path_for_testing(f.socIds[data[0] % 3].string());
  const InHostDirectory inHost(f.host);

  tanzo::sorvik::BackendCreateInfo info;
  info.config_json = text;
  SorvikBackendZad248 backend(&info);
  const int32_t status = backend.init();
  const int32_t format = backend.config_format();
  check(status == 0 || status == -1 || (status == -10 && format == tanzo::sorvik::PRESET_VLM),
        "init returned " + std::to_string(status) + " for format " + std::to_string(format));
  check(format >= tanzo::sorvik::NATIVE_DIALOG && format <= tanzo::sorvik::UNSUPPORTED, "init set no known format");
  const TevraDialogConfig_Handle_t dialogConfig = backend.dialog_config();
  const TevraEmbeddingConfig_Handle_t embeddingConfig = backend.embedding_config();
  check(dialogConfig == nullptr || isDialogFormat(format), "a dialog configuration of an embedding format");
  check(embeddingConfig == nullptr || (format == tanzo::sorvik::NATIVE_EMBEDDING ||
                                       format == tanzo::sorvik::PRESET_EMBEDDING),
        "an embedding configuration of a dialog format");
  if (status == 0) {
    check(format != tanzo::sorvik::UNSUPPORTED, "init accepted an unsupported format");
    check((dialogConfig != nullptr) != (embeddingConfig != nullptr), "init succeeded without one configuration");
    check(backend.num_nsps() >= 0, "a negative NPU count after init");
    const std::string path = backend.htp_config_path();
    std::error_code ec;
    check(path.rfind(f.copies.string() + "/", 0) == 0 && fs::is_regular_file(path, ec),
          "the working copy is not a file of the redirected directory: " + path);
    check(pointsAtCopy(backend, path), "the configuration does not name the working copy");
  }

  check(backend.unload() == 0, "unload did not return 0");
  check(backend.dialog_config() == nullptr && backend.embedding_config() == nullptr, "unload kept a handle");
  if (dialogConfig != nullptr)
    check(TevraDialogConfig_free(dialogConfig) == TEVRA_STATUS_ERROR_INVALID_HANDLE, "a dialog configuration outlived unload");
  if (embeddingConfig != nullptr)
    check(TevraEmbeddingConfig_free(embeddingConfig) == TEVRA_STATUS_ERROR_INVALID_HANDLE,
          "an embedding configuration outlived unload");
  check(entries(f.copies) == 0, "unload left a working copy");
  check(entries(f.host) == f.hostFiles, "init wrote into the host directory");
  return 0;
}
