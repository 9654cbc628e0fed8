// One record per loaded graph (the layout model libraries share), built from or refreshed
// by the metadata of a context binary, and deep copies of QNN tensor descriptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QnnSystemInterface.h"
#include "QnnTypes.h"

struct GraphInfo {
  Qnn_GraphHandle_t graph;
  char* graphName;             // owned
  Qnn_Tensor_t* inputTensors;  // owned
  uint32_t numInputTensors;
  Qnn_Tensor_t* outputTensors;  // owned
  uint32_t numOutputTensors;
};
typedef GraphInfo GraphInfo_t;

static_assert(sizeof(GraphInfo) == 48, "GraphInfo is shared with model libraries");
static_assert(offsetof(GraphInfo, graphName) == 8);
static_assert(offsetof(GraphInfo, inputTensors) == 16);
static_assert(offsetof(GraphInfo, numInputTensors) == 24);
static_assert(offsetof(GraphInfo, outputTensors) == 32);
static_assert(offsetof(GraphInfo, numOutputTensors) == 40);

namespace dunmar {

// Records and arrays are allocated with malloc/calloc and released with free. Failures write
// one error line to standard error and answer false (0 for the count).

uint32_t getNumGraphInBinary(const QnnSystemContext_BinaryInfo_t* binaryInfo);
// New records, one per graph of the metadata; `graphsCount` is their number.
bool copyMetadataToGraphsInfo(const QnnSystemContext_BinaryInfo_t* binaryInfo,
                              GraphInfo_t**& graphsInfo, uint32_t& graphsCount);
// Refreshes the tensors of existing records from new metadata, from record `index` on;
// `index` ends one past the last entry. `graphsCount` is the number of records: an entry
// past it, or a tensor whose rank or pair count outgrows the record's arrays, is refused.
bool updateMetaDataToGraphsInfo(const QnnSystemContext_BinaryInfo_t* binaryInfo,
                                GraphInfo_t** graphsInfo, uint32_t graphsCount, uint32_t& index);
bool releaseGraphsInfo(GraphInfo_t**& graphsInfo, uint32_t graphsCount);
bool releaseGraphInfo(GraphInfo_t* graphInfo);

bool copyGraphInfoFromMetadata(const QnnSystemContext_GraphInfo_t& entry, GraphInfo_t& record);
bool refreshGraphInfoFromMetadata(const QnnSystemContext_GraphInfo_t& entry, GraphInfo_t& record);

// Copies `count` tensors into a new array of version-1 descriptions without data.
bool deepCopyTensors(const Qnn_Tensor_t* source, Qnn_Tensor_t*& destination, uint32_t count);
// Updates id, data type, quantisation and rank in place; the destination keeps its name,
// type, format, memory and arrays, which must hold the source's dimensions and pairs.
bool refreshTensors(const Qnn_Tensor_t* source, Qnn_Tensor_t* destination, uint32_t count);
bool releaseTensors(Qnn_Tensor_t*& tensors, uint32_t count);
bool releaseTensor(Qnn_Tensor_t& tensor);

// Appends the shape padded with leading 1s to four dimensions.
bool toFourDims(std::vector<size_t>& out, const uint32_t* dims, uint32_t rank);

}  // namespace dunmar
