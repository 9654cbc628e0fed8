// The dialog's "engine" value.
#include "config/Schema.hpp"

namespace tevra::config {

void validateEngines(const json& engines, std::string_view /*dialogType*/, ValidationRun& /*run*/) {
  if (!engines.is_object() && !engines.is_array()) {
    fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {"engine config is not an object or an array"});
  }
}

}  // namespace tevra::config
