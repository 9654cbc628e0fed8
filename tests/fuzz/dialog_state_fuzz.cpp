// A dialog's save directory: tevra-run's tiny model answers one prompt at set-up and is saved
// ("dialog.json", "unprocessed-data", the engine's cache and token history, the sampler's
// generator state); each input edits a copy of that directory and the dialog, reset, restores
// from it and answers one more prompt. The input is a list of edits, each a tag byte, a
// 16-bit little-endian length and that many bytes: the tag's low bits pick a file of the
// saved directory (by name order), its top bit removes the file instead of replacing its
// bytes. The restore gives 0, -6, -1 or (text nested too deep) -7; sizes in "dialog.json"
// that do not describe "unprocessed-data" are refused; the query after it gives a status of
// its set; reset, the dialog then answers a new conversation (no refusal or failed query
// outlives a reset).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "TevraDialog.h"
#include "TinyDialog.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tevra::fuzz::check;
using tevra::fuzz::readFile;
using tevra::fuzz::writeFile;
using tevra::fuzz::checkStatus;

// Counts the pieces a query streams.
void countPieces(const char*, TevraDialog_SentenceCode_t, const void* userData) {
  ++*static_cast<size_t*>(const_cast<void*>(userData));
}

constexpr uint32_t kMaxTokens = 2;
constexpr uint32_t kContext = 32;

struct Fixture {
  fs::path model = tevra::fuzz::runDirectory() / "model";
  fs::path state = tevra::fuzz::runDirectory() / "state";
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  std::vector<std::pair<std::string, std::string>> saved;  // the saved directory, by name
  std::vector<std::optional<std::string>> onDisk;          // each file as `state` holds it now

  Fixture() {
    const json dialogConfig = tevra::fuzz::writeTinyDialog(model, kContext, kMaxTokens);
    check(TevraDialogConfig_createFromJson(dialogConfig.dump().c_str(), &config) == TEVRA_STATUS_SUCCESS,
          "the tiny model's dialog configuration was refused");
    check(TevraDialog_create(config, &dialog) == TEVRA_STATUS_SUCCESS, "the tiny model's dialog was not created");
    size_t pieces = 0;
    check(TevraDialog_query(dialog, "Once upon a time", TEVRA_DIALOG_SENTENCE_COMPLETE, countPieces, &pieces) ==
              TEVRA_STATUS_SUCCESS,
          "the tiny model did not answer");
    const fs::path base = tevra::fuzz::runDirectory() / "base";
    check(TevraDialog_save(dialog, base.c_str()) == TEVRA_STATUS_SUCCESS, "the answered dialog did not save");
    for (const auto& entry : fs::directory_iterator(base))
      saved.emplace_back(entry.path().filename().string(), readFile(entry.path()));
    std::sort(saved.begin(), saved.end());
    check(!saved.empty(), "the save wrote no file");
    fs::create_directories(state);
    onDisk.resize(saved.size());
  }
};

// The saved directory with the input's edits in `f.state`. Only the files that differ from
// the previous input's are written or removed: rewriting the whole directory was a good part
// of every input's time.
void writeState(Fixture& f, const uint8_t* data, size_t size) {
  const size_t count = f.saved.size();
  std::vector<std::optional<std::string_view>> files(count);
  for (size_t i = 0; i < count; ++i) files[i] = f.saved[i].second;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t tag = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | size_t{data[at + 2]} << 8, size - at - 3);
    const size_t file = (tag & 0x7f) % count;
    if (tag & 0x80) {
      files[file].reset();
    } else {
      files[file] = std::string_view(reinterpret_cast<const char*>(data + at + 3), length);
    }
    at += 3 + length;
  }
  for (size_t i = 0; i < count; ++i) {
    std::optional<std::string>& disk = f.onDisk[i];
    if (files[i].has_value() == disk.has_value() && (!disk || *disk == *files[i])) continue;
    const fs::path path = f.state / f.saved[i].first;
    if (files[i]) {
      writeFile(path, *files[i]);
      disk.emplace(*files[i]);
    } else {
      std::error_code ec;
      fs::remove(path, ec);
      disk.reset();
    }
  }
}

// False when "dialog.json" holds both sizes as unsigned integers and "unprocessed-data" is not
// exactly as long as they say (absent counts as empty).
bool sizesDescribeTheData(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "dialog.json", ec)) return true;
  const json state = json::parse(readFile(dir / "dialog.json"), nullptr, false);
  if (!state.is_object()) return true;
  uint64_t sizes[2] = {0, 0};
  const char* keys[2] = {"unprocessed-tokens-size", "unprocessed-embedding-size"};
  for (int i = 0; i < 2; ++i) {
    const auto it = state.find(keys[i]);
    if (it == state.end()) continue;
    if (!it->is_number_unsigned()) return true;
    sizes[i] = it->get<uint64_t>();
  }
  const uint64_t data = fs::exists(dir / "unprocessed-data", ec) ? fs::file_size(dir / "unprocessed-data", ec) : 0;
  if (sizes[0] > (UINT64_MAX - sizes[1]) / 4) return false;
  return data == 4 * sizes[0] + sizes[1];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tevra::fuzz::silenceStdout();
  tevra::fuzz::lasting<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  writeState(f, data, size);
  check(TevraDialog_reset(f.dialog) == TEVRA_STATUS_SUCCESS, "the dialog did not reset");
  const Tevra_Status_t restored = TevraDialog_restore(f.dialog, f.state.c_str());
  checkStatus(restored,
              {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_GENERAL, TEVRA_STATUS_ERROR_QUERY_FAILED,
               TEVRA_STATUS_ERROR_JSON_FORMAT},
              "TevraDialog_restore");
  if (restored == TEVRA_STATUS_SUCCESS)
    check(sizesDescribeTheData(f.state), "a restore accepted sizes that do not describe unprocessed-data");

  size_t pieces = 0;
  const Tevra_Status_t answered =
      TevraDialog_query(f.dialog, " and", TEVRA_DIALOG_SENTENCE_COMPLETE, countPieces, &pieces);
  checkStatus(answered,
              {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_GENERAL, TEVRA_STATUS_ERROR_QUERY_FAILED,
               TEVRA_STATUS_QUERY_ABORTED, TEVRA_STATUS_QUERY_PAUSED, TEVRA_STATUS_CONTEXT_EXCEEDED},
              "TevraDialog_query after a restore");
  check(TevraDialog_reset(f.dialog) == TEVRA_STATUS_SUCCESS, "the dialog did not reset after the query");
  // Whatever the directory held, the reset dialog answers a new conversation.
  pieces = 0;
  check(TevraDialog_query(f.dialog, "Once", TEVRA_DIALOG_SENTENCE_COMPLETE, countPieces, &pieces) ==
                TEVRA_STATUS_SUCCESS && pieces > 0,
        "the dialog does not answer after a reset");
  check(TevraDialog_reset(f.dialog) == TEVRA_STATUS_SUCCESS, "the dialog did not reset after its new conversation");
  return 0;
}
