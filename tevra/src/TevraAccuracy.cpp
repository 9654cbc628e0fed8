// TevraAccuracyConfig_* and TevraAccuracy_*: accuracy configurations and evaluators over a
// dialog or a pipeline node's dialog. Not profiled; the evaluator functions trace on the
// configuration's or the evaluator's first logger.
#include <memory>
#include <utility>

#include "Accuracy.hpp"
#include "Dialog.hpp"
#include "Frame.hpp"
#include "TevraAccuracy.h"
#include "pipeline/NodeDialog.hpp"
#include "support/Logger.hpp"

namespace {

using tevra::handleKey;

// Gives C callers accuracy evaluators, from a parsed configuration through to a result text. A
// configuration is made from JSON and may take loggers; an evaluator is then created from it over
// a dialog, found either by its own handle or through a pipeline node, and both ways share one
// creation body. Computing runs the evaluator, turns the result into text and copies it into
// memory from the caller's callback. Objects are reached through registries by handle, and each
// lookup can fail, which ends the call with a status.
constexpr const char* kSource = "TevraAccuracy";

// Library exceptions keep their status; any other standard exception is -1.
const tevra::Catches kLibrary{tevra::Catches::Tevra | tevra::Catches::Standard};

// The common body of the two create functions: `dialogOf` looks the dialog up inside the
// trace (null: -2).
template <class Lookup>
Tevra_Status_t create(TevraAccuracyConfig_Handle_t configHandle, bool handleGiven,
                      TevraAccuracy_Handle_t* accuracyHandle, const char* function, int line, Lookup&& dialogOf) {
  // The checks run in a fixed order: configuration, output pointer and source handle first, all
  // answered with the invalid handle status and without trace lines, then the dialog lookup inside
  // the trace. The output handle is written once the evaluator is registered, so it can be set
  // even though a later step makes the call fail.
  return tevra::guard(kLibrary, [&]() -> Tevra_Status_t {
    auto config = tevra::Accuracy::Config::get(handleKey(configHandle));
    if (!config || accuracyHandle == nullptr || !handleGiven) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // May be null when the configuration has no logger; the binding further down is then skipped.
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, function, kSource, line);
    std::shared_ptr<tevra::Dialog> dialog = dialogOf();
    if (!dialog) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
    auto accuracy = std::make_shared<tevra::Accuracy>(config);
    *accuracyHandle = reinterpret_cast<TevraAccuracy_Handle_t>(tevra::Accuracy::add(accuracy));
    // Like every object made from a configuration: its first logger only.
    if (logger) accuracy->bindLoggers(tevra::LoggerSet{logger});
    // A refused dialog leaves the registered evaluator without one, for the caller to free.
    accuracy->setDialog(std::move(dialog));
    return TEVRA_STATUS_SUCCESS;
  });
}

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraAccuracyConfig_createFromJson(const char* jsonStr,
                                                            TevraAccuracyConfig_Handle_t* configHandle) {
  if (jsonStr == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    // A text the constructor refuses throws here, before the output handle is written, so the
    // caller's variable keeps its old value.
    auto config = std::make_shared<tevra::Accuracy::Config>(jsonStr);
    *configHandle = reinterpret_cast<TevraAccuracyConfig_Handle_t>(tevra::Accuracy::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraAccuracyConfig_free(TevraAccuracyConfig_Handle_t configHandle) {
  if (configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(kLibrary, [&]() -> Tevra_Status_t {
    auto config = tevra::Accuracy::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // The loggers are released while the handle still resolves, rather than being left to the
    // destruction of the object.
    config->unbindLoggers();
    tevra::Accuracy::Config::remove(handleKey(configHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraAccuracyConfig_bindLogger(TevraAccuracyConfig_Handle_t configHandle,
                                                        TevraLog_Handle_t logHandle) {
  if (configHandle == nullptr || logHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(tevra::Catches{tevra::Catches::Standard}, [&]() -> Tevra_Status_t {
    auto config = tevra::Accuracy::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    auto logger = tevra::log::Logger::get(handleKey(logHandle));
    // A stale logger handle gives the same status as a stale configuration handle, so the caller
    // cannot tell from it which of the two was wrong.
    if (!logger) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Evaluator creation reads the first logger at the time of its own call, so a logger has to be
    // bound before that for the evaluator to be given it.
    config->bindLogger(logger);
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraAccuracy_createFromDialog(TevraAccuracyConfig_Handle_t configHandle,
                                                        TevraDialog_Handle_t dialogHandle,
                                                        TevraAccuracy_Handle_t* accuracyHandle) {
  // `__LINE__` is taken here and not in the shared body, so that the trace names the public
  // function together with its own position.
  return create(configHandle, dialogHandle != nullptr, accuracyHandle, "TevraAccuracy_createFromDialog", __LINE__,
                [&] { return tevra::Dialog::get(handleKey(dialogHandle)); });
}

TEVRA_API Tevra_Status_t TevraAccuracy_createFromNode(TevraAccuracyConfig_Handle_t configHandle,
                                                      TevraNode_Handle_t nodeHandle,
                                                      TevraAccuracy_Handle_t* accuracyHandle) {
  // A node that yields no dialog ends as an invalid argument, while a null node handle ends as an
  // invalid handle.
  return create(configHandle, nodeHandle != nullptr, accuracyHandle, "TevraAccuracy_createFromNode", __LINE__,
                [&] { return tevra::pipeline::textGeneratorDialog(handleKey(nodeHandle)); });
}

TEVRA_API Tevra_Status_t TevraAccuracy_compute(TevraAccuracy_Handle_t accuracyHandle, Tevra_AllocCallback_t callback,
                                               const char** data) {
  if (accuracyHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  if (callback == nullptr || data == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(kLibrary, [&]() -> Tevra_Status_t {
    auto accuracy = tevra::Accuracy::get(handleKey(accuracyHandle));
    if (!accuracy) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Held for the whole call, whatever happens to the evaluator meanwhile.
    const std::shared_ptr<tevra::Dialog> dialog = accuracy->getDialog();
    // An evaluator whose creation failed at setting the dialog is still registered and is stopped
    // here, before the trace starts.
    if (!dialog) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(accuracy->getLoggers()), "TevraAccuracy_compute", kSource, __LINE__);
    const int32_t status = accuracy->compute();
    // A nonzero status is passed on unchanged; no text is made, the callback is not called and
    // `data` stays as it was.
    if (status != 0) return status;
    // Must come before the copy, which takes the text from the evaluator and not from a return
    // value of this call.
    accuracy->serializeResult();
    return tevra::copyOut(callback, accuracy->getResultText(), data);
  });
}

TEVRA_API Tevra_Status_t TevraAccuracy_free(TevraAccuracy_Handle_t accuracyHandle) {
  if (accuracyHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(kLibrary, [&]() -> Tevra_Status_t {
    auto accuracy = tevra::Accuracy::get(handleKey(accuracyHandle));
    if (!accuracy) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(accuracy->getLoggers()), "TevraAccuracy_free", kSource, __LINE__);
    accuracy->releaseDialog();
    accuracy->unbindLoggers();
    // Closed by hand so that the trace ends before the evaluator leaves the registry; left to the
    // end of the scope, it would end after the removal.
    trace.close();
    tevra::Accuracy::remove(handleKey(accuracyHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

}  // extern "C"
