/*
 * Keeps the variants of one graph, keyed by input size and context size, and runs the one that
 * matches a request. Variants are registered first and stored as plain pointers, so their owner
 * must keep them alive and in place. A run looks up the variant, optionally dumps its inputs,
 * applies a cached LoRA section if the settings call for one, has QnnApi execute the graph by name
 * and optionally dumps the outputs. A failed lookup, section or execution ends the run with false,
 * before the outputs are dumped.
 */
#include "dunmar/models/QnnNspGraph.hpp"

#include <stdexcept>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/qnn/QnnApi.hpp"

namespace dunmar {

namespace {

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

}  // namespace

// Turns a name into a single path component for debug files: separators and NUL become
// underscores, and so does a leading dot. For example, "/a/b.c" becomes "_a_b.c" and ".." becomes
// "_.".
std::string debugPathComponent(const std::string& name) {
  if (name.empty()) return "_";
  std::string out = name;
  for (char& c : out)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (out[0] == '.') out[0] = '_';
  return out;
}

QnnNspGraph::QnnNspGraph(uint32_t idx, std::shared_ptr<Env> environment, QnnApi* api,
                         std::shared_ptr<IOTensor> io)
    : Traceable(environment ? environment->getTraceLogger() : nullptr),
      index(idx),
      env(std::move(environment)),
      qnnApi(api),
      ioTensor(std::move(io)) {}

QnnNspGraph::~QnnNspGraph() { tevra::logf(loggerOf(env), kVerbose, "qnn-htp: del-NSP-graph"); }

// While the graph's type is NONE, the variant added here sets it. A second variant with the same
// size pair throws, so a normal return is true.
bool QnnNspGraph::addVariant(GraphVariant* variant) {
  const Key key{variant->inputSize, variant->contextSize};
  const auto it = variants.find(key);
  if (it != variants.end()) {
    tevra::logf(loggerOf(env), kError, "qnn-htp: Detected duplicate AR-{} CL-{} graphs: {} and {}", key.first,
                key.second, variant->graphName, it->second->graphName);
    throw std::runtime_error("qnn-htp: duplicate graph found, likely overflow occured");
  }
  if (type == NONE) type = variant->type;
  variants.emplace(key, variant);
  return true;
}

// Falls back to a variant registered with context size -1: a request for 32 and 4096 takes the key
// {32, -1} when {32, 4096} is absent. findVariant throws when this gives null, while execute logs
// and returns false.
GraphVariant* QnnNspGraph::lookup(int32_t arSize, int32_t clSize) const noexcept {
  auto it = variants.find(Key{arSize, clSize});
  if (it == variants.end()) it = variants.find(Key{arSize, -1});
  return it == variants.end() ? nullptr : it->second;
}

GraphVariant* QnnNspGraph::findVariant(int32_t arSize, int32_t clSize) const {
  if (GraphVariant* v = lookup(arSize, clSize)) return v;
  throw std::out_of_range("map::at");
}

bool QnnNspGraph::execute(int32_t arSize, int32_t clSize, int32_t iteration, bool enableGraphSwitching,
                          const std::string& loraPolicy, bool weightSharedLora) {
  GraphVariant* variant = lookup(arSize, clSize);
  const auto& logger = env ? env->getLogger() : nullptr;
  if (!variant) {
    tevra::logf(logger, kError, "Could not find AR-{} CL-{} for execution", arSize, clSize);
    return false;
  }
  if (dumpEnabled) dumpTensors(variant, true, iteration);
  tevra::logf(logger, kVerbose, "Executing graph {} - {}", index, variant->graphName);

  GraphInfo_t* info = variant->graphInfo;
  // A cached LoRA section of this graph goes in first when the model's settings ask for it.
  if (qnnApi && info) {
    const auto& sections = qnnApi->getCachedSections();
    const auto section = sections.find(info->graph);
    if (section != sections.end()) {
      // In lazy mode the `applied` flag keeps a section from going in again on the next run. The
      // weight-shared branch has no such test and calls QnnApi on each run that reaches it with a
      // section found.
      if (enableGraphSwitching && loraPolicy == "lazy" && !section->second.applied) {
        if (!qnnApi->applyCachedBinarySection(info->graph)) {
          tevra::logf(logger, kError, "Could not Apply Cached Adapter for graph {} - {}", index, variant->graphName);
          return false;
        }
      } else if (weightSharedLora && !qnnApi->applyCachedLoraAdapter(info->graph)) {
        tevra::logf(logger, kError, "Could not apply weight-shared cached lora adapter for graph {} - {}", index,
                    variant->graphName);
        return false;
      }
    }
  }

  QnnApi::TimingMap timing;
  if (!qnnApi || !info ||
      !qnnApi->graphExecuteByName(info->inputTensors, info->outputTensors, variant->graphName, timing)) {
    tevra::logf(logger, kError, "qnn-htp: graph-exec failed for graph {} - {}", index, variant->graphName);
    return false;
  }
  if (dumpEnabled) dumpTensors(variant, false, iteration);
  return true;
}

void QnnNspGraph::dumpTensors(const GraphVariant* variant, bool inputSide, int32_t iteration) const {
  tevra::profiling::TraceScope scope(this, "dumpTensors");
  // Iterations above 9 are not dumped. An input in iteration 3 goes to a path such as
  // dumpPath/graph/003_in_name.
  if (iteration > 9 || !variant) return;
  const std::string base =
      fmt::format("{}/{}/{:03d}", dumpPath, debugPathComponent(variant->graphName), iteration);
  const char* side = inputSide ? "in" : "out";
  for (const auto& [name, tensor] : inputSide ? variant->inputs : variant->outputs) {
    void* data = ioTensor ? ioTensor->getBuffer(tensor.tensor) : nullptr;
    if (!data) continue;
    const std::string path = fmt::format("{}_{}_{}", base, side, debugPathComponent(name));
    QnnUtils::writeRawData(data, tensor.dims.getSize(), path);
  }
}

}  // namespace dunmar
