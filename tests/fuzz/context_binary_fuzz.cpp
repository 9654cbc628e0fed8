// Context binaries: the input is a binary. The format's parser, the system stand-in's binary
// information and the backend stand-in's context creation agree on accepting it; an accepted
// binary is written back and parses to the same record; the library's graph records copied
// from its binary information count its graphs and free cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "QnnInterface.h"
#include "QnnSystemInterface.h"
#include "SimFormats.hpp"
#include "dunmar/qnn/GraphInfo.hpp"

namespace {

using tevra::fuzz::check;

struct StandIns {
  QNN_SYSTEM_INTERFACE_VER_TYPE sys{};
  QNN_INTERFACE_VER_TYPE qnn{};
  Qnn_BackendHandle_t backend = nullptr;
  QnnSystemContext_Handle_t sysCtx = nullptr;

  StandIns() {
    void* system = tevra::fuzz::openStandIn("libQnnSystem.so");
    void* htp = tevra::fuzz::openStandIn("libQnnHtp.so");
    const QnnSystemInterface_t** systems = nullptr;
    const QnnInterface_t** backends = nullptr;
    uint32_t n = 0;
    check(reinterpret_cast<QnnSystemInterfaceGetProvidersFn_t>(
              tevra::fuzz::standInSymbol(system, "QnnSystemInterface_getProviders"))(&systems, &n) == 0 && n > 0,
          "the system stand-in has no provider");
    sys = systems[0]->QNN_SYSTEM_INTERFACE_VER_NAME;
    check(reinterpret_cast<QnnInterfaceGetProvidersFn_t>(
              tevra::fuzz::standInSymbol(htp, "QnnInterface_getProviders"))(&backends, &n) == 0 && n > 0,
          "the backend stand-in has no provider");
    qnn = backends[0]->QNN_INTERFACE_VER_NAME;
    check(qnn.backendCreate(nullptr, nullptr, &backend) == 0 && sys.systemContextCreate(&sysCtx) == 0,
          "the stand-ins refused their set-up");
  }
};

// A parsed record's weights point into the binary; the writer takes their bytes.
void withWeightBytes(tevra::sim::ContextBinary& binary, const uint8_t* data) {
  for (auto& graph : binary.graphs)
    for (auto& weight : graph.weights)
      weight.bytes.assign(data + weight.dataOffset, data + weight.dataOffset + weight.dataSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tevra::fuzz::lasting<StandIns>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StandIns& s = tevra::fuzz::lasting<StandIns>();
  // Exact-size copies: a read past the end is caught, and no parser sees another's writes.
  std::vector<uint8_t> bytes(data, data + size);
  tevra::sim::ContextBinary parsed;
  const bool accepted = tevra::sim::parseContextBinary(bytes.data(), bytes.size(), parsed, nullptr);

  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  Qnn_ContextBinarySize_t infoSize = 0;
  std::vector<uint8_t> forSystem(data, data + size);
  const bool described =
      s.sys.systemContextGetBinaryInfo(s.sysCtx, forSystem.data(), forSystem.size(), &info, &infoSize) == QNN_SUCCESS;
  check(described == accepted, "the system stand-in and the format disagree on a binary");

  std::vector<uint8_t> forBackend(data, data + size);
  Qnn_ContextHandle_t context = nullptr;
  const bool created = s.qnn.contextCreateFromBinary(s.backend, nullptr, nullptr, forBackend.data(), forBackend.size(),
                                                     &context, nullptr) == QNN_SUCCESS;
  check(created == (accepted && parsed.kind == tevra::sim::BinaryKind::Context),
        "the backend stand-in and the format disagree on a context binary");
  if (context != nullptr) check(s.qnn.contextFree(context, nullptr) == 0, "a created context does not free");
  if (!accepted) return 0;

  // Written back (the weights' bytes taken from where the parse found them), and parsed
  // again to the same record.
  withWeightBytes(parsed, data);
  const std::vector<uint8_t> written = tevra::sim::writeContextBinary(parsed);
  tevra::sim::ContextBinary again;
  std::string error;
  check(tevra::sim::parseContextBinary(written.data(), written.size(), again, &error),
        "a binary written from a parsed one is refused: " + error);
  withWeightBytes(again, written.data());
  check(tevra::sim::writeContextBinary(again) == written, "a binary written from a parsed one parses to another record");

  // The library reads binary-information versions 1 to 3 and refuses the records of others.
  const bool known = parsed.binaryInfoVersion >= 1 && parsed.binaryInfoVersion <= 3;
  check(dunmar::getNumGraphInBinary(info) == (known ? parsed.graphs.size() : 0),
        "the binary information counts other graphs");
  GraphInfo_t** records = nullptr;
  uint32_t count = 0;
  const bool copied = dunmar::copyMetadataToGraphsInfo(info, records, count);
  check(copied || !known || parsed.graphs.empty(), "the graph records of a readable binary are refused");
  if (copied) {
    check(count == parsed.graphs.size(), "the graph records count other graphs");
    check(dunmar::releaseGraphsInfo(records, count) && records == nullptr, "the graph records do not free");
  }
  return 0;
}
