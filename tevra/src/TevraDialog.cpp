// TevraDialog_create, the three query functions and TevraDialog_free.
#include <cstring>
#include <memory>
#include <vector>

#include "Dialog.hpp"
#include "Frame.hpp"
#include "Logger.hpp"
#include "TevraDialog.h"

namespace {

using tevra::handleKey;

constexpr const char* kSource = "TevraDialog";

// A code arrives from C, where it may hold any int: its bytes are read as an unsigned value
// (negative values count as above the largest) and only a valid code is used as the enum.
uint32_t codeValue(const TevraDialog_SentenceCode_t& code) {
  static_assert(sizeof(TevraDialog_SentenceCode_t) == sizeof(uint32_t));
  uint32_t value = 0;
  std::memcpy(&value, &code, sizeof value);
  return value;
}

bool validCode(uint32_t code) { return code <= static_cast<uint32_t>(TEVRA_DIALOG_SENTENCE_RESUME); }

constexpr uint32_t kResume = TEVRA_DIALOG_SENTENCE_RESUME;

tevra::Catches queryCatches() {
  return tevra::Catches{tevra::Catches::ContextLimit | tevra::Catches::Tevra | tevra::Catches::Standard};
}

// A full context closes the stream with END, any other failure with ABORT.
TevraDialog_SentenceCode_t closingCode(Tevra_Status_t status) {
  return status == TEVRA_STATUS_CONTEXT_EXCEEDED ? TEVRA_DIALOG_SENTENCE_END : TEVRA_DIALOG_SENTENCE_ABORT;
}

// The frame of the query functions: the handle's dialog, its trace and its profile record
// around `body`, which checks the arguments and runs the query.
template <typename Body>
Tevra_Status_t queryFrame(TevraDialog_Handle_t handle, const char* function, int line, tevra::CallProfile& profile,
                          Body&& body) {
  auto dialog = tevra::Dialog::get(handleKey(handle));
  if (!dialog) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  tevra::ApiCallTrace trace(tevra::firstLogger(dialog->getLoggers()), function, kSource, line);
  profile.begin(dialog->getProfilers(), TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, dialog->getName(),
                TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
  return body(*dialog);
}

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraDialog_create(TevraDialogConfig_Handle_t configHandle,
                                            TevraDialog_Handle_t* dialogHandle) {
  tevra::CallProfile profile;
  if (dialogHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kCreate}, [&]() -> Tevra_Status_t {
    auto config = tevra::Dialog::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    profile.begin(config->getProfilers(), TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, "",
                  TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, "TevraDialog_create", kSource, __LINE__);
    auto dialog = std::make_shared<tevra::Dialog>(config, profile.stat(), logger);
    uint64_t handle = 0;
    try {
      // Like every object made from a configuration: its first logger only.
      if (logger) dialog->bindLoggers(tevra::LoggerSet{logger});
      handle = tevra::Dialog::add(dialog);
      dialog->bindProfilers(config->getProfilers());
    } catch (...) {
      // Nothing of a failed creation stays registered or counted.
      dialog->unbindProfilers();
      dialog->unbindLoggers();
      if (handle != 0) tevra::Dialog::remove(handle);
      throw;
    }
    *dialogHandle = reinterpret_cast<TevraDialog_Handle_t>(handle);
    profile.finishTo(dialog->getProfilers(), dialog->getName());
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDialog_query(TevraDialog_Handle_t dialogHandle, const char* queryStr,
                                           TevraDialog_SentenceCode_t sentenceCode,
                                           TevraDialog_QueryCallback_t callback, const void* userData) {
  tevra::CallProfile profile;
  bool streaming = false;
  return tevra::guard(
      queryCatches(),
      [&]() -> Tevra_Status_t {
        return queryFrame(dialogHandle, "TevraDialog_query", __LINE__, profile,
                          [&](tevra::Dialog& dialog) -> Tevra_Status_t {
          if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          const uint32_t code = codeValue(sentenceCode);
          if (code == kResume) {
            if (queryStr != nullptr && queryStr[0] != '\0') return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          } else if (queryStr == nullptr || !validCode(code)) {
            return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          }
          streaming = true;
          const Tevra_Status_t status = dialog.query(queryStr, sentenceCode, callback, userData, profile.stat());
          profile.finish();
          return status;
        });
      },
      [&](Tevra_Status_t status) {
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
            if (tokens != nullptr && numTokens != 0) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          } else if (tokens == nullptr || !validCode(code) || !dialog.inVocabulary(tokens, numTokens)) {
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
          std::vector<const char*> prompts;
          const uint32_t code = codeValue(sentenceCode);
          if (code == kResume) {
            if (queryStrs != nullptr && numQueries != 0) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          } else {
            if (queryStrs == nullptr || numQueries == 0 || !validCode(code)) {
              return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
            }
            for (size_t i = 0; i < numQueries; ++i) {
              if (queryStrs[i] == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
            }
            prompts.assign(queryStrs, queryStrs + numQueries);
          }
          streaming = true;
          const Tevra_Status_t status = dialog.query(prompts, sentenceCode, callback, userData, profile.stat());
          profile.finish();
          return status;
        });
      },
      [&](Tevra_Status_t) {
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
    profile.begin(dialog->getProfilers(), TEVRA_PROFILE_EVENTTYPE_DIALOG_FREE, dialog->getName(),
                  TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
    dialog->unbindProfilers();
    dialog->unbindLoggers();
    trace.close();
    dialog.reset();
    tevra::Dialog::remove(handleKey(dialogHandle));
    profile.finish();
    return TEVRA_STATUS_SUCCESS;
  });
}

}
