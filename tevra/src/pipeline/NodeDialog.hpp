// The dialog a pipeline node drives, as the accuracy evaluator looks it up by node handle.
#pragma once

#include <cstdint>
#include <memory>

namespace tevra {
class Dialog;
}

namespace tevra::pipeline {

// The dialog of the text-generator node registered under `node`; empty for an unregistered
// handle, a node of another kind, or a text generator without a dialog. This build registers
// no nodes yet, so every handle gives an empty result.
std::shared_ptr<Dialog> textGeneratorDialog(uint64_t node);

}  // namespace tevra::pipeline
