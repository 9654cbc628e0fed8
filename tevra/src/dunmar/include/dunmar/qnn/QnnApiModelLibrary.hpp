// The entry points of a QNN model library, a shared library that builds the graphs of one
// context through the backend's function table ("QnnModel_composeGraphs") and releases the
// graph records it made ("QnnModel_freeGraphsInfo"). Records are of the GraphInfo layout,
// allocated with malloc/calloc, so the wrapper may release them as its own.
#pragma once

#include <cstdint>

#include "QnnInterface.h"
#include "dunmar/qnn/GraphInfo.hpp"

// Configurations asked for one graph: its name and a null-terminated list.
struct QnnModelGraphConfigInfo {
  const char* graphName;
  const QnnGraph_Config_t** graphConfigs;
};

// 0 on success. The graph records are stored through `graphsInfo` and counted in
// `graphsCount`; `configs` has `configCount` slots, a null slot asking nothing for a graph.
typedef uint32_t (*QnnModelComposeGraphsFn_t)(Qnn_BackendHandle_t backend, QNN_INTERFACE_VER_TYPE interface,
                                              Qnn_ContextHandle_t context, const QnnModelGraphConfigInfo** configs,
                                              uint32_t configCount, GraphInfo_t*** graphsInfo, uint32_t* graphsCount,
                                              bool debug, QnnLog_Callback_t logCallback, QnnLog_Level_t logLevel);
typedef uint32_t (*QnnModelFreeGraphsInfoFn_t)(GraphInfo_t*** graphsInfo, uint32_t graphsCount);

// The CPU path's compose entry ("QnnModel_GenAI_composeGraphs"): the graph named `graphName`
// is composed from the dimension lists (`kvScaleDims` has the rank of `kvDims`), the
// precision and KV-quantisation flags and `paramCount` scalar parameters; 0 on success.
typedef uint32_t (*QnnModelGenAiComposeGraphsFn_t)(
    Qnn_BackendHandle_t backend, QNN_INTERFACE_VER_TYPE interface, Qnn_ContextHandle_t context,
    const QnnModelGraphConfigInfo** configs, uint32_t configCount, const uint32_t* inputDims, uint32_t inputRank,
    const uint32_t* outputDims, uint32_t outputRank, const uint32_t* kvDims, uint32_t kvRank,
    const uint32_t* kvScaleDims, bool halfPrecision, bool kvQuantization, const Qnn_Param_t* params,
    uint32_t paramCount, const char* graphName, GraphInfo_t*** graphsInfo, uint32_t* graphsCount, bool debug,
    QnnLog_Callback_t logCallback, QnnLog_Level_t logLevel);
