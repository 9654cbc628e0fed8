// The dialog's tensor queries, answered by the context and the "primary" engine.
#include <stdexcept>

#include "dunmar/common/Context.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"

namespace dunmar {

namespace {

// A null entry counts as missing, and both throw, so callers can use the result unchecked. The
// engine stays owned by the map's entry; the reference must not outlive it.
Engine& primaryEngine(const Dialog::EngineMap& engines) {
  const auto it = engines.find("primary");
  if (it == engines.end() || !it->second) throw std::runtime_error("Engine not initialized");
  return *it->second;
}

}  // namespace

// Answered from the context alone, so it works without a primary engine, unlike the queries below.
int32_t Dialog::getEmbeddingSize() { return static_cast<int32_t>(m_ctx->nEmbd()); }

size_t Dialog::getEmbeddingVectors() { return primaryEngine(m_engines).getEmbeddingVectors(); }

void Dialog::getTensorDimensions(std::vector<uint32_t>& dims, uint32_t kind) {
  primaryEngine(m_engines).getTensorDimensions(static_cast<int32_t>(kind), dims);
}

size_t Dialog::getPerLayerEmbeddingVectors() { return primaryEngine(m_engines).getPerLayerEmbeddingVectors(); }

}  // namespace dunmar
