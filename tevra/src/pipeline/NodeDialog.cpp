#include "pipeline/NodeDialog.hpp"

namespace tevra::pipeline {

std::shared_ptr<Dialog> textGeneratorDialog(uint64_t) { return {}; }

}  // namespace tevra::pipeline
