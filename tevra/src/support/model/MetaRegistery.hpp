// Process-wide table from meta type number to the creator of that record type. Filled while
// the library loads (types 1, 5, 2, 6, 3, 4), read afterwards; it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "support/model/MetaManager.hpp"

namespace tanzo::model {

class MetaRegistery {
 public:
  // Makes a new record, or an empty result when memory is exhausted.
  using Creator = std::function<std::unique_ptr<MetaManager>()>;

  // Stores `creator` under `type`, replacing one stored before.
  static void register_meta(int32_t type, Creator creator);
  // The record made by the creator of `type`; empty after the invalid-type line when none is
  // stored, empty without a line when the creator fails.
  static std::unique_ptr<MetaManager> create_meta_mgr_from_type(int32_t type);
};

}  // namespace tanzo::model
