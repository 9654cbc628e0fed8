// The dialog a pipeline node drives, as the accuracy evaluator looks it up by node handle.
#pragma once

#include <cstdint>
#include <memory>

namespace tevra {
class Dialog;
}

namespace tevra::pipeline {

// The dialog of the text-generator node registered under `node`; empty for an unregistered
// handle, a node of another kind, or a text generator without a dialog.
std::shared_ptr<Dialog> textGeneratorDialog(uint64_t node);

}  // namespace tevra::pipeline
