// Helpers of the plug-in backend tests: the backend's log lines (prefix taken off), files in
// a temporary directory, a native dialog configuration over such files, and one backend
// object with its create info.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin_side/sorvik/impl_zad248.hpp"
#include "support/Capture.hpp"
#include "support/package/PackageWriter.hpp"
#include "tanzo_ex/PackageTesting.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace tevra::test::plugin {

inline constexpr const char* kPrefix = "[SORVIK:Backend:ZAD248] ";
// Levels of the maker's logging library.
inline constexpr int kInfo = 0, kWarning = 1, kError = 2;

// The backend's lines since construction, as (level, text without the prefix).
class BackendLog {
 public:
  struct Line {
    int level;
    std::string text;
    bool operator==(const Line&) const = default;
  };
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& r : m_nektrow.records()) {
      if (r.file == "impl_zad248" && r.text.starts_with(kPrefix)) out.push_back({r.level, r.text.substr(24)});
    }
    return out;
  }
  // Whether a line of that level and text was logged.
  bool has(int level, const std::string& text) const {
    for (const auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  // Every record, framework lines included, as text.
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const auto& r : m_nektrow.records()) out.push_back(r.text);
    return out;
  }

 private:
  packages::Nektrow m_nektrow;
};

inline void PrintTo(const BackendLog::Line& l, std::ostream* os) { *os << "{" << l.level << ", " << l.text << "}"; }

inline std::string writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A native dialog configuration (tevra-run's) naming a context binary whose marker records
// `numNsps` and the backend-extension file holding `extensions`.
struct NativeFiles {
  TempDir dir;
  std::string bin, extensions;
  nlohmann::json config;
  explicit NativeFiles(int numNsps = 2, const std::string& extensionText = R"({"devices": [{"device_id": 0}]})") {
    const auto payload = package::markerPayload(4096, 100, "num_nsps=" + std::to_string(numNsps));
    bin = (dir.path() / "model.bin").string();
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()),
                                               static_cast<std::streamsize>(payload.size()));
    extensions = writeText(dir.path() / "htp.json", extensionText);
    config = e2e::readJson(e2e::appsDir() / "tiny-dialog.json");
    config["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = {bin};
    config["dialog"]["engine"]["backend"]["extensions"] = extensions;
  }
};

// One backend over a configuration text.
struct Backend {
  tanzo::sorvik::BackendCreateInfo info;
  std::unique_ptr<SorvikBackendZad248> object;
  explicit Backend(std::string config) {
    info.config_json = std::move(config);
    object = std::make_unique<SorvikBackendZad248>(&info);
  }
  SorvikBackendZad248* operator->() const { return object.get(); }
};

// Where the SoC id is read from for the test's life; the default file afterwards.
class SocId {
 public:
  explicit SocId(const std::string& text) {
    m_path = writeText(m_dir.path() / "soc_id", text);
    tanzo::sorvik::set_soc_id_path_for_testing(m_path);
  }
  SocId() { tanzo::sorvik::set_soc_id_path_for_testing((m_dir.path() / "absent").string()); }
  ~SocId() { tanzo::sorvik::set_soc_id_path_for_testing("/sys/devices/soc0/soc_id"); }
  SocId(const SocId&) = delete;
  SocId& operator=(const SocId&) = delete;

 private:
  TempDir m_dir;
  std::string m_path;
};

// A one-file package of `binary` whose metadata holds `dialogConfig` (its binary and
// tokenizer paths pointing nowhere), the tokenizer text and the backend-extension text.
inline std::string writePackage(const std::filesystem::path& dir, const std::vector<uint8_t>& binary,
                                nlohmann::json dialogConfig, const std::string& tokenizerText,
                                const std::string& extensionText = R"({"devices": [{"device_id": 0}]})",
                                const std::string& stem = "model") {
  dialogConfig["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = {(dir / "none.bin").string()};
  dialogConfig["dialog"]["tokenizer"]["path"] = (dir / "none.json").string();
  package::PackageSpec spec;
  spec.payloads = {binary};
  spec.texts = {{"htp_cfg", dialogConfig.dump()}, {"tokenizer_cfg", tokenizerText}, {"htp_backend_cfg", extensionText}};
  return package::writeFiles(spec, dir, stem).at(0);
}

// An "llm" preset over package files.
inline std::string llmPreset(const std::vector<std::string>& files) {
  return nlohmann::json{{"model_type", "llm"}, {"model", {{"path", files}}}}.dump();
}

}  // namespace tevra::test::plugin
