// DLC containers: the input is the container file. The library opens it exactly when the
// format's parser accepts it; an opened container's use-case list is refused with a status of
// its set or is JSON text, and every named use-case (the first few) makes a dialog
// configuration or is refused with a status of that family; every handle frees with 0 once.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "SimFormats.hpp"
#include "TevraDialog.h"
#include "TevraDlc.h"

namespace {

using tevra::fuzz::check;
using tevra::fuzz::checkStatus;

constexpr size_t kUseCasesTried = 3;

std::vector<char> g_text;
void allocate(size_t size, const char** data) {
  g_text.assign(size, '\x7f');
  *data = g_text.data();
}

const std::string& containerPath() {
  static const std::string* path = new std::string((tevra::fuzz::runDirectory() / "in.dlc").string());
  return *path;
}

void tryUseCases(TevraDlc_Handle_t dlc) {
  const char* text = nullptr;
  const Tevra_Status_t status = TevraDlc_getUseCases(dlc, &allocate, &text);
  checkStatus(status,
              {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_GENERAL, TEVRA_STATUS_ERROR_JSON_FORMAT,
               TEVRA_STATUS_ERROR_JSON_SCHEMA},
              "TevraDlc_getUseCases");
  if (status != TEVRA_STATUS_SUCCESS) return;
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  check(!list.is_discarded(), "the use-case list is not JSON text");
  if (!list.is_array()) return;
  size_t tried = 0;
  for (const auto& useCase : list) {
    if (tried == kUseCasesTried) break;
    const auto name = useCase.is_object() ? useCase.find("name") : useCase.end();
    if (!useCase.is_object() || name == useCase.end() || !name->is_string()) continue;
    ++tried;
    TevraDialogConfig_Handle_t config = nullptr;
    const std::string named = name->get<std::string>();
    const Tevra_Status_t made = TevraDialogConfig_createFromDlc(dlc, named.c_str(), nullptr, &config);
    checkStatus(made,
                {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_GENERAL, TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
                 TEVRA_STATUS_ERROR_JSON_FORMAT, TEVRA_STATUS_ERROR_JSON_SCHEMA, TEVRA_STATUS_ERROR_JSON_VALUE},
                "TevraDialogConfig_createFromDlc");
    check((made == TEVRA_STATUS_SUCCESS) == (config != nullptr), "a use-case's configuration handle and status disagree");
    if (config != nullptr) check(TevraDialogConfig_free(config) == TEVRA_STATUS_SUCCESS, "a use-case's configuration does not free");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library opens the system library by name; the build's own stand-in is loaded first.
  tevra::fuzz::openStandIn("libQnnSystem.so");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(containerPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<tevra::sim::DlcRecord> records;
  const bool wellFormed = tevra::sim::parseDlc(data, size, records, nullptr);

  TevraDlcConfig_Handle_t config = nullptr;
  check(TevraDlcConfig_create(containerPath().c_str(), nullptr, &config) == TEVRA_STATUS_SUCCESS,
        "the container file does not open");
  TevraDlc_Handle_t dlc = nullptr;
  const Tevra_Status_t status = TevraDlc_create(config, &dlc);
  checkStatus(status, {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_GENERAL}, "TevraDlc_create");
  check(TevraDlcConfig_free(config) == TEVRA_STATUS_SUCCESS, "the container configuration does not free");
  check((status == TEVRA_STATUS_SUCCESS) == wellFormed, "the library and the format disagree on a container");
  if (dlc == nullptr) return 0;
  tryUseCases(dlc);
  check(TevraDlc_free(dlc) == TEVRA_STATUS_SUCCESS, "an opened container does not free");
  check(TevraDlc_free(dlc) == TEVRA_STATUS_ERROR_INVALID_HANDLE, "a container handle outlived its free");
  return 0;
}
