// Helpers of the engine-side configuration tests: rows of (fragment, side, status, message)
// run against the dialog-side and the standalone validator of one object.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tevra/ConfigExpect.hpp"

namespace tevra::test {

enum class Side { Dialog, Standalone, Both };

struct SideRow {
  json value;
  Side side;
  int status;  // 0: passes
  std::string message;
};

using Validate = std::function<void(const json&)>;

inline void expectRow(const Validate& validate, const SideRow& row, const char* sideName) {
  if (row.status == 0) {
    EXPECT_NO_THROW(validate(row.value)) << sideName << ": " << row.value.dump();
  } else {
    EXPECT_TRUE(throwsTevra([&] { validate(row.value); }, row.status, row.message))
        << sideName << ": " << row.value.dump();
  }
}

inline void expectSides(const Validate& dialogSide, const Validate& standaloneSide, const std::vector<SideRow>& rows) {
  for (const auto& row : rows) {
    if (row.side != Side::Standalone) expectRow(dialogSide, row, "dialog");
    if (row.side != Side::Dialog) expectRow(standaloneSide, row, "standalone");
  }
}

// `base` with `patch` merged in (a null member removes the key).
inline json patched(json base, const json& patch) {
  base.merge_patch(patch);
  return base;
}

inline json qnnHtpObject() {
  return json::parse(R"({"version": 1, "spill-fill-bufsize": 0, "mmap-budget": 0, "use-mmap": true,
                         "cpu-mask": "0xe0", "poll": true})");
}

inline json binaryModel() {
  return json::parse(R"({"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": ["m.bin"]}})");
}

}  // namespace tevra::test
