// The accuracy dataset: the input is the text file a perplexity evaluation of tevra-run's tiny
// model (a context of 16) reads. The evaluation gives 0 exactly when the text up to its first
// NUL encodes to at least one window of tokens (the dialog's own tokenizer tells), -1 otherwise;
// on 0 the result text is {"perplexity": p} with p finite and at least 1. The dialog then, reset,
// still answers a query.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "TevraAccuracy.h"
#include "TevraDialog.h"
#include "TevraTokenizer.h"
#include "TinyDialog.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tevra::fuzz::check;
using tevra::fuzz::checkStatus;

// Both the model's context and the window the check expects, so the two move together: 15 tokens
// must give the error status and 16 must succeed.
constexpr uint32_t kContext = 16;

std::string g_out;
// Hands the API one shared buffer, and each call overwrites what the previous one returned. A
// result must therefore be used before the next call that takes this callback. The string keeps a
// NUL after its `size` bytes, so the text can be read as a C string.
void allocate(size_t size, const char** data) {
  g_out.assign(size, '\0');
  *data = g_out.data();
}

// Counts calls, whatever the piece or sentence code. The cast is valid because the caller passes
// the address of a non-const size_t.
void countPieces(const char*, TevraDialog_SentenceCode_t, const void* userData) {
  ++*static_cast<size_t*>(const_cast<void*>(userData));
}

// Built once and shared by the inputs, as creating the dialog for each would dominate the run. The
// dataset path is fixed in the accuracy configuration here, so each input rewrites that same file.
struct Fixture {
  fs::path dataset = tevra::fuzz::runDirectory() / "dataset.txt";
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  TevraTokenizer_Handle_t tokenizer = nullptr;
  TevraAccuracyConfig_Handle_t accuracyConfig = nullptr;
  TevraAccuracy_Handle_t accuracy = nullptr;

  Fixture() {
    // Every row's logits are kept because perplexity scores each position; the limit of 2 tokens
    // keeps the closing query short.
    const json dialogConfig = tevra::fuzz::writeTinyDialog(tevra::fuzz::runDirectory() / "model", kContext, 2, true);
    check(TevraDialogConfig_createFromJson(dialogConfig.dump().c_str(), &config) == TEVRA_STATUS_SUCCESS,
          "the tiny model's dialog configuration was refused");
    check(TevraDialog_create(config, &dialog) == TEVRA_STATUS_SUCCESS, "the tiny model's dialog was not created");
    check(TevraDialog_getTokenizer(dialog, &tokenizer) == TEVRA_STATUS_SUCCESS, "the dialog has no tokenizer");
    const json settings = {{"type", "perplexity"}, {"dataset", dataset.string()}};
    check(TevraAccuracyConfig_createFromJson(settings.dump().c_str(), &accuracyConfig) == TEVRA_STATUS_SUCCESS,
          "the accuracy configuration was refused");
    check(TevraAccuracy_createFromDialog(accuracyConfig, dialog, &accuracy) == TEVRA_STATUS_SUCCESS,
          "no evaluator over the dialog");
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tevra::fuzz::silenceStdout();
  // Builds the model before the first input, so a setup failure is not blamed on one.
  tevra::fuzz::lasting<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  const std::string bytes = tevra::fuzz::text(data, size);
  tevra::fuzz::writeFile(f.dataset, bytes);
  // What the evaluation reads: the text up to its first NUL.
  const std::string text = bytes.substr(0, bytes.find('\0'));
  const int32_t* ids = nullptr;
  uint32_t count = 0;
  const Tevra_Status_t encoded = TevraTokenizer_encode(f.tokenizer, text.c_str(), allocate, &ids, &count);
  // A refused encoding counts as no window, so the evaluation must then fail too.
  const bool window = encoded == TEVRA_STATUS_SUCCESS && count >= kContext;

  const char* result = nullptr;
  // Reuses the buffer given to the encoder; only `count` is needed from there by now.
  const Tevra_Status_t status = TevraAccuracy_compute(f.accuracy, allocate, &result);
  checkStatus(status, {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_GENERAL}, "TevraAccuracy_compute");
  check((status == TEVRA_STATUS_SUCCESS) == window,
        window ? "a dataset of a whole window was not evaluated" : "a dataset shorter than a window was evaluated");
  if (status == TEVRA_STATUS_SUCCESS) {
    check(result != nullptr, "an evaluation without its result text");
    // With exceptions off, malformed text yields a discarded value, which fails the is_object
    // check below.
    const json parsed = json::parse(result, nullptr, false);
    check(parsed.is_object() && parsed.size() == 1 && parsed.contains("perplexity") &&
              parsed["perplexity"].is_number(),
          std::string("the result text is not {\"perplexity\": number}: ") + result);
    const double perplexity = parsed["perplexity"].get<double>();
    // Perplexity is the exponential of a mean negative log-likelihood, hence at least 1. The
    // margin absorbs rounding: 0.999995 passes, 0.9999 does not.
    check(std::isfinite(perplexity) && perplexity >= 1.0 - 1e-5, "perplexity " + std::to_string(perplexity));
  }

  check(TevraDialog_reset(f.dialog) == TEVRA_STATUS_SUCCESS, "the dialog did not reset");
  size_t pieces = 0;
  check(TevraDialog_query(f.dialog, "Once", TEVRA_DIALOG_SENTENCE_COMPLETE, countPieces, &pieces) ==
                TEVRA_STATUS_SUCCESS && pieces > 0,
        "the dialog does not answer after an evaluation");
  // The next input uses this same dialog, so the query's state must not carry over.
  check(TevraDialog_reset(f.dialog) == TEVRA_STATUS_SUCCESS, "the dialog did not reset after its query");
  return 0;
}
