// The engine-side validators of both configuration kinds. A dialog configuration and a
// standalone engine configuration check the same objects with a few stated differences; each
// object has one implementation here, switched by the flavour.
//
// Internal to the validators.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/Schema.hpp"

namespace tevra::config {

enum class Flavour : uint8_t { Dialog, Standalone };

void validateBackend(const json& backend, Flavour flavour, ValidationRun& run);
void validateQnnHtp(const json& qnnHtp, Flavour flavour, ValidationRun& run);
void validateModel(const json& model, Flavour flavour, ValidationRun& run);
void validateBinary(const json& binary, Flavour flavour);
void validateLibrary(const json& library, Flavour flavour);
void validatePositionalEncoding(const json& encoding, Flavour flavour);
void validateLora(const json& lora, Flavour flavour);
void validateLongcontext(const json& longcontext, Flavour flavour);
void validateKeydiff(const json& keydiff, Flavour flavour);
// The same on both sides.
void validateSlidingWindow(const json& slidingWindow);

// The object of the model's type: required when the model's `type` is `kind`, refused when
// the model is of another type. Returns the object to check, nullptr when there is none.
const json* modelTypeObject(std::string_view type, std::string_view kind, const json* object);
// Refuses a backend object (`kind`) given with a backend of another type.
[[noreturn]] void failIncorrectBackendType(std::string_view kind, std::string_view type);

}  // namespace tevra::config
