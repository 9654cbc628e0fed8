// One configuration family as a fuzz target: the input is the JSON text; creation returns a
// status of the family's set (-1 only where the family reports other exceptions so), a created handle frees with 0 and is gone afterwards (a second
// free is refused as an unknown handle), a refused text leaves no handle behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"

namespace tevra::fuzz {

// How a family's creation reports an exception that is neither a JSON parse error nor a
// tevra::Exception (a type error of the JSON library met while a value is read, say).
enum class OtherExceptions {
  JsonFormat,  // as -7, with the parse errors: no other status
  General,     // as -1
};

template <class Handle>
void fuzzConfig(const uint8_t* data, size_t size, const char* family,
                Tevra_Status_t (*create)(const char*, Handle*), Tevra_Status_t (*release)(Handle),
                OtherExceptions others = OtherExceptions::JsonFormat) {
  const std::string json = text(data, size);
  Handle handle = nullptr;
  const Tevra_Status_t status = create(json.c_str(), &handle);
  const std::string call = std::string(family) + "_createFromJson";
  if (others == OtherExceptions::General) {
    checkStatus(status,
                {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_GENERAL, TEVRA_STATUS_ERROR_JSON_FORMAT,
                 TEVRA_STATUS_ERROR_JSON_SCHEMA, TEVRA_STATUS_ERROR_JSON_VALUE},
                call);
  } else {
    checkStatus(status,
                {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_ERROR_JSON_FORMAT, TEVRA_STATUS_ERROR_JSON_SCHEMA,
                 TEVRA_STATUS_ERROR_JSON_VALUE},
                call);
  }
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
