// One configuration family as a fuzz target: the input is the JSON text; creation returns a
// status of the family's set, a created handle frees with 0 and is gone afterwards (a second
// free is refused as an unknown handle), a refused text leaves no handle behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"

namespace tevra::fuzz {

template <class Handle>
void fuzzConfig(const uint8_t* data, size_t size, const char* family,
                Tevra_Status_t (*create)(const char*, Handle*), Tevra_Status_t (*release)(Handle)) {
  const std::string json = text(data, size);
  Handle handle = nullptr;
  const Tevra_Status_t status = create(json.c_str(), &handle);
  checkStatus(status,
              {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_JSON_FORMAT, TEVRA_STATUS_ERROR_JSON_SCHEMA,
               TEVRA_STATUS_ERROR_JSON_VALUE},
              std::string(family) + "_createFromJson");
  if (status != TEVRA_STATUS_SUCCESS) {
    check(handle == nullptr, std::string(family) + ": a refused text left a handle");
    return;
  }
  check(handle != nullptr, std::string(family) + ": success without a handle");
  check(release(handle) == TEVRA_STATUS_SUCCESS, std::string(family) + "_free of a created handle");
  check(release(handle) == TEVRA_STATUS_ERROR_INVALID_HANDLE,
        std::string(family) + ": the handle outlived its free");
}

}  // namespace tevra::fuzz
