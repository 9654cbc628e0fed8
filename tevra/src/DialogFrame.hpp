// The frame the dialog query functions of the C interface share: the sentence code as C
// hands it over, the exceptions a query maps, the code that closes a failed stream, and the
// handle's dialog with its trace and profile record around the function's body.
#pragma once

#include <cstdint>
#include <cstring>

#include "Dialog.hpp"
#include "Frame.hpp"
#include "TevraDialog.h"
#include "support/Exception.hpp"
#include "support/Logger.hpp"

namespace tevra::dialogframe {

// A code arrives from C, where it may hold any int: its bytes are read as an unsigned value
// (negative values count as above the largest) and only a valid code is used as the enum.
inline uint32_t codeValue(const TevraDialog_SentenceCode_t& code) {
  static_assert(sizeof(TevraDialog_SentenceCode_t) == sizeof(uint32_t));
  uint32_t value = 0;
  std::memcpy(&value, &code, sizeof value);
  return value;
}

inline bool validCode(uint32_t code) { return code <= static_cast<uint32_t>(TEVRA_DIALOG_SENTENCE_RESUME); }

constexpr uint32_t kResume = TEVRA_DIALOG_SENTENCE_RESUME;

inline tevra::Catches queryCatches() {
  return tevra::Catches{tevra::Catches::ContextLimit | tevra::Catches::Tevra | tevra::Catches::Standard};
}

// A full context closes the stream with END, any other failure with ABORT.
inline TevraDialog_SentenceCode_t closingCode(Tevra_Status_t status) {
  return status == TEVRA_STATUS_CONTEXT_EXCEEDED ? TEVRA_DIALOG_SENTENCE_END : TEVRA_DIALOG_SENTENCE_ABORT;
}

// The frame of an object function: the handle's dialog and its trace around `body`, which
// checks the remaining arguments and does the work.
template <typename Body>
Tevra_Status_t dialogFrame(TevraDialog_Handle_t handle, const char* source, const char* function, int line,
                           Body&& body) {
  auto dialog = tevra::Dialog::get(handleKey(handle));
  if (!dialog) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  tevra::ApiCallTrace trace(tevra::firstLogger(dialog->getLoggers()), function, source, line);
  return body(*dialog);
}

// The frame of the query functions: the object frame with the call's profile record.
template <typename Body>
Tevra_Status_t queryFrame(TevraDialog_Handle_t handle, const char* source, const char* function, int line,
                          tevra::CallProfile& profile, Body&& body) {
  return dialogFrame(handle, source, function, line, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
    profile.begin(dialog.getProfilers(), TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, dialog.getName(),
                  TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
    return body(dialog);
  });
}

}  // namespace tevra::dialogframe
