// Dialog configurations taken past creation into a first query. An input that is a JSON object
// is merged (as a merge patch) into the configuration of tevra-run's tiny model cut for
// fuzzing; any other input is the configuration text itself. The configuration's creation
// gives a status of its family's set; a dialog is created from every accepted configuration
// (any failure status but -5, and no handle then); a created dialog answers "Once" with a
// status of the query's set, its stream holding at most one closing code (END or ABORT), and a
// successful answer ends with END; everything frees with 0.
// A dialog writes only below the run's directory: a configuration with a path (a text holding
// "/", "\\" or "..") that is not the tiny model's own at the same place is only parsed, and the
// one place a dialog configuration names for writing, the debug dump's directory, is a scratch
// directory of the run, emptied after every input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "ConfigTarget.hpp"
#include "FuzzSupport.hpp"
#include "TevraDialog.h"
#include "TinyDialog.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tevra::fuzz::check;

struct Stream {
  std::vector<int> codes;
  static void callback(const char*, TevraDialog_SentenceCode_t code, const void* userData) {
    static_cast<Stream*>(const_cast<void*>(userData))->codes.push_back(static_cast<int>(code));
  }
};

struct Fixture {
  fs::path scratch = tevra::fuzz::runDirectory() / "work";
  json base;

  Fixture() {
    base = tevra::fuzz::writeTinyDialog(tevra::fuzz::runDirectory() / "model", 32, 2);
    fs::create_directories(scratch);
  }
};

bool namesAPath(const std::string& text) {
  return text.find('/') != std::string::npos || text.find('\\') != std::string::npos ||
         text.find("..") != std::string::npos;
}

// Whether every path of `value` (at `pointer` of the document) is the base's own there.
bool pathsAreTheBases(const json& value, const json& base, const json::json_pointer& pointer) {
  if (value.is_string()) {
    if (!namesAPath(value.get_ref<const std::string&>())) return true;
    return base.contains(pointer) && base.at(pointer) == value;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (namesAPath(it.key()) || !pathsAreTheBases(it.value(), base, pointer / it.key())) return false;
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (!pathsAreTheBases(value[i], base, pointer / i)) return false;
    }
  }
  return true;
}

void emptyScratch(const fs::path& scratch) {
  std::error_code ec;
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tevra::fuzz::silenceStdout();
  tevra::fuzz::lasting<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  const std::string input = tevra::fuzz::text(data, size);
  json document = json::parse(input, nullptr, false);
  std::string text = input;
  if (document.is_object()) {
    json merged = f.base;
    merged.merge_patch(document);
    document = std::move(merged);
    text = document.dump();
  }
  if (document.is_discarded() || !pathsAreTheBases(document, f.base, json::json_pointer())) {
    // Parsing and the configuration's creation only.
    tevra::fuzz::fuzzConfig(data, size, "TevraDialogConfig", &TevraDialogConfig_createFromJson,
                            &TevraDialogConfig_free);
    return 0;
  }

  // Debug dumps (a relative default otherwise) go to the scratch directory.
  if (document.is_object() && document.contains("dialog") && document["dialog"].is_object()) {
    json& dialog = document["dialog"];
    if (dialog.contains("debug") && dialog["debug"].is_object()) {
      dialog["debug"]["path"] = (f.scratch / "debug").string();
      text = document.dump();
    }
  }
  TevraDialogConfig_Handle_t config = nullptr;
  const Tevra_Status_t parsed = TevraDialogConfig_createFromJson(text.c_str(), &config);
  tevra::fuzz::checkStatus(parsed,
                           {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_JSON_FORMAT, TEVRA_STATUS_ERROR_JSON_SCHEMA,
                            TEVRA_STATUS_ERROR_JSON_VALUE},
                           "TevraDialogConfig_createFromJson");
  if (parsed != TEVRA_STATUS_SUCCESS) {
    check(config == nullptr, "a refused configuration left a handle");
    return 0;
  }
  TevraDialog_Handle_t dialog = nullptr;
  const Tevra_Status_t created = TevraDialog_create(config, &dialog);
  check(created <= 0 && created != TEVRA_STATUS_ERROR_INVALID_HANDLE,
        "TevraDialog_create returned status " + std::to_string(created));
  check((created == TEVRA_STATUS_SUCCESS) == (dialog != nullptr), "TevraDialog_create's handle and status disagree");
  if (dialog != nullptr) {
    Stream stream;
    const Tevra_Status_t answered =
        TevraDialog_query(dialog, "Once", TEVRA_DIALOG_SENTENCE_COMPLETE, &Stream::callback, &stream);
    tevra::fuzz::checkStatus(answered,
                             {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_QUERY_ABORTED, TEVRA_STATUS_QUERY_PAUSED,
                              TEVRA_STATUS_CONTEXT_EXCEEDED, TEVRA_STATUS_ERROR_GENERAL,
                              TEVRA_STATUS_ERROR_INVALID_ARGUMENT, TEVRA_STATUS_ERROR_QUERY_FAILED},
                             "the first TevraDialog_query");
    size_t closing = 0;
    for (const int code : stream.codes) {
      closing += code == TEVRA_DIALOG_SENTENCE_END || code == TEVRA_DIALOG_SENTENCE_ABORT;
    }
    check(closing <= 1, "an answer closed more than once");
    if (answered == TEVRA_STATUS_SUCCESS) {
      check(!stream.codes.empty() && stream.codes.back() == TEVRA_DIALOG_SENTENCE_END,
            "a successful answer does not end with END");
    }
    check(TevraDialog_free(dialog) == TEVRA_STATUS_SUCCESS, "TevraDialog_free of a created dialog");
  }
  check(TevraDialogConfig_free(config) == TEVRA_STATUS_SUCCESS, "TevraDialogConfig_free of a created handle");
  emptyScratch(f.scratch);
  return 0;
}
