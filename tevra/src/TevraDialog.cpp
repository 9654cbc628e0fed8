// TevraDialog_create, the query functions, the controls, the engine and LoRA functions and
// TevraDialog_free.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Dialog.hpp"
#include "DialogFrame.hpp"
#include "Engine.hpp"
#include "Frame.hpp"
#include "TevraDialog.h"
#include "dunmar/engines/PerformanceProfile.hpp"
#include "support/Exception.hpp"
#include "support/Logger.hpp"

namespace {

using tevra::handleKey;

// Turns the C calls on a dialog into checked calls on the dialog object and hands back a status.
// In most functions an outer guard takes the rules for exceptions, and an inner frame finds the
// dialog and passes it to the body by reference; creation, freeing and releasing LoRA memory do
// their own lookup. Profiled calls declare their record outside the guard, begin it before the
// dialog does its work and finish it afterwards. The query functions also keep a flag that tells
// their closing callback whether the arguments had been accepted.
constexpr const char* kSource = "TevraDialog";

using tevra::dialogframe::closingCode;
using tevra::dialogframe::codeValue;
using tevra::dialogframe::kResume;
using tevra::dialogframe::queryCatches;
using tevra::dialogframe::validCode;

template <typename Body>
Tevra_Status_t dialogFrame(TevraDialog_Handle_t handle, const char* function, int line, Body&& body) {
  // Adds this file's source name for the trace, so that the callers give just their function name
  // and line.
  return tevra::dialogframe::dialogFrame(handle, kSource, function, line, std::forward<Body>(body));
}

template <typename Body>
Tevra_Status_t queryFrame(TevraDialog_Handle_t handle, const char* function, int line, tevra::CallProfile& profile,
                          Body&& body) {
  // The query counterpart of the frame above; it also takes the call's profile record, which the
  // query bodies read through `profile.stat()` and finish themselves.
  return tevra::dialogframe::queryFrame(handle, kSource, function, line, profile, std::forward<Body>(body));
}

// The profile record of an engine or LoRA call on the dialog.
void beginRecord(tevra::CallProfile& profile, const tevra::Dialog& dialog, TevraProfile_EventType_t type) {
  // Takes the profilers bound at this moment and files the event under the dialog's name, so it
  // has to run before the work that is handed `profile.stat()`.
  profile.begin(dialog.getProfilers(), type, dialog.getName(), TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
}

tevra::Catches standardCatches(Tevra_Status_t status, bool silent = false) {
  // Starts from the default rules and replaces two fields, so whatever else `Catches` sets by
  // default stays in force.
  tevra::Catches catches;
  catches.otherStatus = status;
  catches.silent = silent;
  return catches;
}

// The execution priorities the interface accepts.
bool validPriority(uint32_t priority) { return priority == 0 || priority == 100 || priority == 150 || priority == 200; }

// An enum argument from C as the int it holds.
template <class Enum>
int32_t enumValue(const Enum& value) {
  // Copying the bytes lets a number outside the enumerators, which a C caller can pass, arrive as
  // a plain integer that can be compared and refused. The assertion keeps the copy from reading
  // too much or too little should the enum's size differ.
  static_assert(sizeof(Enum) == sizeof(int32_t));
  int32_t result = 0;
  std::memcpy(&result, &value, sizeof result);
  return result;
}

// Writes a handle the dialog registered at creation; -5 (0 written) when it has none.
template <class Handle>
Tevra_Status_t handOut(uint64_t handle, Handle* out) {
  *out = reinterpret_cast<Handle>(handle);
  return handle != 0 ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_INVALID_HANDLE;
}

// The first two are the keys `TevraDialog_getValue` accepts, the last two the type codes it
// reports with the value: key 0 answers with type 12 and four bytes, key 1 with type 30 and a text
// pointer.
constexpr int32_t kValueNPast = 0;
constexpr int32_t kValueLoraAdapter = 1;
constexpr int32_t kValueTypeInt32 = 12;
constexpr int32_t kValueTypeText = 30;

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraDialog_create(TevraDialogConfig_Handle_t configHandle,
                                            TevraDialog_Handle_t* dialogHandle) {
  // Lives outside the guarded body, so it outlasts the body's locals, also when an exception
  // unwinds them.
  tevra::CallProfile profile;
  if (dialogHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kCreate}, [&]() -> Tevra_Status_t {
    auto config = tevra::Dialog::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // The name is empty because no dialog exists yet; `finishTo` supplies the name and the new
    // dialog's own profilers at the end. The record has to begin before the constructor, which
    // receives `profile.stat()`.
    profile.begin(config->getProfilers(), TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, "",
                  TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, "TevraDialog_create", kSource, __LINE__);
    // Stands outside the try block: if the constructor throws, nothing has been bound or
    // registered and there is nothing to undo.
    auto dialog = std::make_shared<tevra::Dialog>(config, profile.stat(), logger);
    // Zero means not registered yet. The cleanup relies on it to tell a failure before `add` from
    // one after it, and removes an entry just in the second case.
    uint64_t handle = 0;
    try {
      // Like every object made from a configuration: its first logger only.
      if (logger) dialog->bindLoggers(tevra::LoggerSet{logger});
      handle = tevra::Dialog::add(dialog);
      // Comes after the registration, so a failure here is the case in which the cleanup has a
      // registry entry to remove.
      dialog->bindProfilers(config->getProfilers());
    } catch (...) {
      // Nothing of a failed creation stays registered or counted.
      dialog->unbindProfilers();
      dialog->unbindLoggers();
      if (handle != 0) tevra::Dialog::remove(handle);
      // Passes the same exception on to the guard, which picks the status. The caller's handle is
      // written after this block, so a failed creation leaves it untouched.
      throw;
    }
    *dialogHandle = reinterpret_cast<TevraDialog_Handle_t>(handle);
    // The record began with the configuration's profilers and no name; it is completed with those
    // of the finished dialog.
    profile.finishTo(dialog->getProfilers(), dialog->getName());
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDialog_query(TevraDialog_Handle_t dialogHandle, const char* queryStr,
                                           TevraDialog_SentenceCode_t sentenceCode,
                                           TevraDialog_QueryCallback_t callback, const void* userData) {
  tevra::CallProfile profile;
  // Becomes true once the arguments have passed. The closing function calls back just in that
  // case, which also keeps it from calling a null `callback`, since that check comes before the
  // flag is set.
  bool streaming = false;
  return tevra::guard(
      queryCatches(),
      [&]() -> Tevra_Status_t {
        return queryFrame(dialogHandle, "TevraDialog_query", __LINE__, profile,
                          [&](tevra::Dialog& dialog) -> Tevra_Status_t {
          if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          const uint32_t code = codeValue(sentenceCode);
          if (code == kResume) {
            // Resuming takes no new text: null and "" pass, "hi" is refused. With the other codes
            // the text must not be null, though an empty one is let through to the dialog.
            if (queryStr != nullptr && queryStr[0] != '\0') return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          } else if (queryStr == nullptr || !validCode(code)) {
            return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          }
          // Set immediately before the dialog call, so that a refused argument produces no closing
          // callback while a failure inside the query can.
          streaming = true;
          // When resuming, `queryStr` may be null here, so the dialog's query has to accept null
          // together with that code.
          const Tevra_Status_t status = dialog.query(queryStr, sentenceCode, callback, userData, profile.stat());
          // Reached whatever status the query returned, but skipped when it throws.
          profile.finish();
          return status;
        });
      },
      [&](Tevra_Status_t status) {
        // Sends an empty text whose sentence code is derived from the status, so that a caller
        // waiting for the end of the stream gets one.
        if (streaming) callback("", closingCode(status), userData);
      });
}

TEVRA_API Tevra_Status_t TevraDialog_tokenQuery(TevraDialog_Handle_t dialogHandle, const uint32_t* tokens,
                                                uint32_t numTokens, TevraDialog_SentenceCode_t sentenceCode,
                                                TevraDialog_TokenQueryCallback_t callback, const void* userData) {
  tevra::CallProfile profile;
  bool streaming = false;
  return tevra::guard(
      queryCatches(),
      [&]() -> Tevra_Status_t {
        return queryFrame(dialogHandle, "TevraDialog_tokenQuery", __LINE__, profile,
                          [&](tevra::Dialog& dialog) -> Tevra_Status_t {
          if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          const uint32_t code = codeValue(sentenceCode);
          if (code == kResume) {
            // A non-null pointer with count 0 counts as no tokens, so callers may pass an empty
            // buffer when resuming.
            if (tokens != nullptr && numTokens != 0) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          } else if (tokens == nullptr || !validCode(code) || !dialog.inVocabulary(tokens, numTokens)) {
            // The order of the tests above matters: the vocabulary is consulted last, so it is
            // never handed a null pointer. A token outside the vocabulary refuses the whole query
            // before anything streams.
            return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          }
          streaming = true;
          const Tevra_Status_t status =
              dialog.tokenQuery(tokens, numTokens, sentenceCode, callback, userData, profile.stat());
          profile.finish();
          return status;
        });
      },
      [&](Tevra_Status_t status) {
        // The token form of the closing call: a null pointer and count 0 in place of the empty
        // text.
        if (streaming) callback(nullptr, 0, closingCode(status), userData);
      });
}

TEVRA_API Tevra_Status_t TevraDialog_batchQuery(TevraDialog_Handle_t dialogHandle, const char** queryStrs,
                                                size_t numQueries, TevraDialog_SentenceCode_t sentenceCode,
                                                TevraDialog_QueryCallback_t callback, const void** userData) {
  tevra::CallProfile profile;
  bool streaming = false;
  return tevra::guard(
      queryCatches(),
      [&]() -> Tevra_Status_t {
        return queryFrame(dialogHandle, "TevraDialog_batchQuery", __LINE__, profile,
                          [&](tevra::Dialog& dialog) -> Tevra_Status_t {
          if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          // Stays empty when resuming, and the dialog then gets an empty list together with the
          // resume code.
          std::vector<const char*> prompts;
          const uint32_t code = codeValue(sentenceCode);
          if (code == kResume) {
            if (queryStrs != nullptr && numQueries != 0) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          } else {
            if (queryStrs == nullptr || numQueries == 0 || !validCode(code)) {
              return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
            }
            // All entries are checked before the first one runs, so {"a", null, "c"} is refused as
            // a whole and "a" gives no output. An empty text is accepted, a null pointer is not.
            for (size_t i = 0; i < numQueries; ++i) {
              if (queryStrs[i] == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
            }
            // Copies the pointers and not the texts, so the caller's strings have to stay valid
            // for the whole call.
            prompts.assign(queryStrs, queryStrs + numQueries);
          }
          streaming = true;
          const Tevra_Status_t status = dialog.query(prompts, sentenceCode, callback, userData, profile.stat());
          profile.finish();
          return status;
        });
      },
      [&](Tevra_Status_t) {
        // One closing call stands for the whole batch: with three prompts it carries
        // `userData[0]`, or null when no array was given. Its code is fixed, whereas the single
        // query derives it from the status.
        if (streaming) callback("", TEVRA_DIALOG_SENTENCE_END, userData != nullptr ? userData[0] : nullptr);
      });
}

TEVRA_API Tevra_Status_t TevraDialog_free(TevraDialog_Handle_t dialogHandle) {
  tevra::CallProfile profile;
  tevra::Catches catches;
  catches.silent = true;
  return tevra::guard(catches, [&]() -> Tevra_Status_t {
    auto dialog = tevra::Dialog::get(handleKey(dialogHandle));
    if (!dialog) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(dialog->getLoggers()), "TevraDialog_free", kSource, __LINE__);
    // The profilers and the name are read from the dialog here, so this has to come before the
    // unbinding and before the pointer is dropped.
    profile.begin(dialog->getProfilers(), TEVRA_PROFILE_EVENTTYPE_DIALOG_FREE, dialog->getName(),
                  TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
    dialog->unbindProfilers();
    dialog->unbindLoggers();
    // Ends the trace before the dialog goes away instead of at the end of the scope, which would
    // be after the removal.
    trace.close();
    // Clears the local shared pointer; this is not the dialog's own `reset`. Without it this call
    // would still hold the dialog during the removal, and its destruction would come after
    // `profile.finish()`. Another holder can still keep the dialog alive beyond this call.
    dialog.reset();
    tevra::Dialog::remove(handleKey(dialogHandle));
    profile.finish();
    return TEVRA_STATUS_SUCCESS;
  });
}

// ---------------------------------------------------------------------------------------------
// Controls

TEVRA_API Tevra_Status_t TevraDialog_signal(TevraDialog_Handle_t dialogHandle, TevraDialog_Signal_t action) {
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_signal", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // Read as an integer first, because a C caller can pass a number that matches no enumerator;
      // anything but abort and pause is refused below.
      const int32_t value = enumValue(action);
      if (value != TEVRA_DIALOG_SIGNAL_ABORT && value != TEVRA_DIALOG_SIGNAL_PAUSE) {
        return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      }
      return dialog.signal(value);
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_setStopSequence(TevraDialog_Handle_t dialogHandle, const char* stopSequences) {
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_setStopSequence", __LINE__,
                       [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // Null stands for an empty JSON object, so the dialog is never handed a null text.
      dialog.setStopSequence(stopSequences != nullptr ? stopSequences : "{}");
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_setMaxNumTokens(TevraDialog_Handle_t dialogHandle, uint32_t maxNumTokens) {
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_setMaxNumTokens", __LINE__,
                       [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // No range is checked here; the number, 0 included, reaches the dialog as given.
      dialog.setMaxNumTokens(maxNumTokens);
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_reset(TevraDialog_Handle_t dialogHandle) {
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GENERAL, true), [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_reset", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // `dialog` is a reference here, so this calls the dialog's own `reset` and the handle stays
      // registered.
      dialog.reset();
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_save(TevraDialog_Handle_t dialogHandle, const char* path) {
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_save", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // The path is looked at after the dialog has been found, so a bad handle is reported ahead
      // of a null path.
      if (path == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      return dialog.save(path);
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_restore(TevraDialog_Handle_t dialogHandle, const char* path) {
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_restore", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      if (path == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      return dialog.restore(path);
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_getPerformancePolicy(TevraDialog_Handle_t dialogHandle,
                                                          Tevra_PerformancePolicy_t* performancePolicy) {
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED), [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_getPerformancePolicy", __LINE__,
                       [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // Tested before the dialog is asked; the caller's variable is written just when the query
      // for the policy has succeeded.
      if (performancePolicy == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      *performancePolicy = dialog.getPerformancePolicy();
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_setPerformancePolicy(TevraDialog_Handle_t dialogHandle,
                                                          Tevra_PerformancePolicy_t performancePolicy) {
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_setPerformancePolicy", __LINE__,
                       [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // The embedding's rule: only the nine profiles reach the engines.
      if (!dunmar::isPerformanceProfile(performancePolicy)) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      dialog.setPerformancePolicy(performancePolicy);
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_setPriority(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                 uint32_t priority) {
  // Runs ahead of the handle lookup, so 120 is an invalid argument even with a bad handle, and
  // such a call leaves no trace. The value 150 passes and goes on to the role check.
  if (!validPriority(priority)) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GENERAL, true), [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_setPriority", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      if (engineRole == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      return dialog.setPriority(engineRole, priority);
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_getTokenizer(TevraDialog_Handle_t dialogHandle,
                                                  TevraTokenizer_Handle_t* tokenizerHandle) {
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED), [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_getTokenizer", __LINE__,
                       [&](tevra::Dialog& dialog) -> Tevra_Status_t {
                         if (tokenizerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
                         // The output is written in both outcomes: a dialog without a tokenizer
                         // leaves 0 there along with the error, so the caller's earlier value is
                         // lost.
                         return handOut(dialog.getTokenizer(), tokenizerHandle);
                       });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_getSampler(TevraDialog_Handle_t dialogHandle,
                                                TevraSampler_Handle_t* samplerHandle) {
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED), [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_getSampler", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      if (samplerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      // Follows the tokenizer's rule: a dialog without a sampler overwrites the caller's handle
      // with 0 and reports an error.
      return handOut(dialog.getSampler(), samplerHandle);
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_getValue(TevraDialog_Handle_t dialogHandle, int32_t key,
                                              Tevra_AllocCallback_t callback, int32_t* valueType, void* value) {
  return tevra::guard(tevra::Catches{tevra::Catches::Tevra | tevra::Catches::Standard}, [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_getValue", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // What `value` must point to depends on the key: four writable bytes for the count, a `const
      // char*` for the adapter name.
      if (valueType == nullptr || value == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      if (key == kValueNPast) {
        *valueType = kValueTypeInt32;
        const uint32_t nPast = dialog.getNPast();
        // Copied as bytes, so `value` need not be aligned for an integer.
        std::memcpy(value, &nPast, sizeof nPast);
        return TEVRA_STATUS_SUCCESS;
      }
      if (key == kValueLoraAdapter) {
        // The callback is needed for the text alone, so key 0 works without one. The test comes
        // before the type is written, which leaves both outputs untouched on refusal.
        if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
        // Asks for the "primary" engine's adapter; the interface has no argument for another role.
        const std::string name = dialog.getAppliedLoraAdapter("primary");
        *valueType = kValueTypeText;
        // A callback that hands back no buffer gets nothing written, and that is no failure.
        tevra::copyOut(callback, name, static_cast<const char**>(value));
        return TEVRA_STATUS_SUCCESS;
      }
      // Thrown instead of returned so that the failure carries a message along with its status.
      // Neither output has been written at this point.
      throw tevra::Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "Invalid parameter key in TevraDialog_getValue");
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Engines and LoRA

TEVRA_API Tevra_Status_t TevraDialog_getEngine(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                               TevraEngine_Handle_t* engineHandle) {
  tevra::CallProfile profile;
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED), [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_getEngine", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      if (engineHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      beginRecord(profile, dialog, TEVRA_PROFILE_EVENTTYPE_DIALOG_GET_ENGINE);
      if (engineRole == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      *engineHandle = reinterpret_cast<TevraEngine_Handle_t>(dialog.getEngine(engineRole, profile.stat()));
      // Not reached when the engine lookup throws, in which case the caller's handle is not
      // written either.
      profile.finish();
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_bindEngine(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                TevraEngine_Handle_t engineHandle) {
  tevra::CallProfile profile;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_bindEngine", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      if (engineHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
      const auto engine = tevra::Engine::get(handleKey(engineHandle));
      // Both handle tests come before the role test, so a call with a stale engine and a null role
      // reports the invalid handle.
      if (!engine) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
      if (engineRole == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      // Begun after all arguments have passed, so a refused call leaves no profile event.
      beginRecord(profile, dialog, TEVRA_PROFILE_EVENTTYPE_DIALOG_BIND_ENGINE);
      const Tevra_Status_t status = dialog.bindEngine(engineRole, engine, profile.stat());
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_applyLora(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                               const char* loraAdapterName) {
  tevra::CallProfile profile;
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GENERAL, true), [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_applyLora", __LINE__, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      if (engineRole == nullptr || loraAdapterName == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      beginRecord(profile, dialog, TEVRA_PROFILE_EVENTTYPE_APPLY_LORA);
      // The dialog takes the adapter name first and the role second, the reverse of the C
      // function. Both are texts, so the compiler would not notice a swap.
      const Tevra_Status_t status = dialog.applyLora(loraAdapterName, engineRole, profile.stat());
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraDialog_setLoraStrength(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                     const char* tensorName, float strength) {
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GENERAL, true), [&]() -> Tevra_Status_t {
    return dialogFrame(dialogHandle, "TevraDialog_setLoraStrength", __LINE__,
                       [&](tevra::Dialog& dialog) -> Tevra_Status_t {
      // An empty tensor name is refused like a null one, while an empty role goes on to the
      // dialog. The strength is passed along without a range check.
      if (engineRole == nullptr || tensorName == nullptr || tensorName[0] == '\0') {
        return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      }
      // Here too the role moves to second place, behind the tensor name.
      return dialog.setLoraStrength(tensorName, engineRole, strength);
    });
  });
}

// Checks its texts before the lookup and writes no trace lines.
TEVRA_API Tevra_Status_t TevraDialog_releaseLoraMemory(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                       const char* loraAdapterName) {
  if (dialogHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  if (engineRole == nullptr || loraAdapterName == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    // Looks the dialog up itself because the shared frame, which would write the trace lines, is
    // not used.
    const auto dialog = tevra::Dialog::get(handleKey(dialogHandle));
    if (!dialog) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Adapter name first, role second, as with the other LoRA calls on the dialog.
    return dialog->releaseLoraMemory(loraAdapterName, engineRole);
  });
}

}
