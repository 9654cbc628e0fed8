/*
 * Resolves a node handle to its dialog through a checked downcast, so a failed lookup gives an
 * empty pointer.
 */
#include "pipeline/NodeDialog.hpp"

#include "pipeline/Node.hpp"
#include "pipeline/TextGenerator.hpp"

namespace tevra::pipeline {

std::shared_ptr<Dialog> textGeneratorDialog(uint64_t node) {
  const auto* generator = dynamic_cast<const TextGenerator*>(Node::get(node).get());
  return generator != nullptr ? generator->dialog() : nullptr;
}

}  // namespace tevra::pipeline
