// The dialog configuration family: TevraDialogConfig_createFromJson, then free.
#include "ConfigTarget.hpp"
#include "TevraDialog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraDialogConfig", &TevraDialogConfig_createFromJson, &TevraDialogConfig_free);
  return 0;
}
