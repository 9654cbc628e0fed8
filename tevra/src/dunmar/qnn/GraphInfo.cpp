/*
 * Turns the graph metadata of a QNN context binary into heap records the program owns, updates
 * those records in place, and frees them. Copying goes from the binary's graph list to each
 * graph's input and output tensors and duplicates names, dimensions and quantization pairs, so the
 * result no longer depends on the metadata. A refresh allocates nothing: it checks that the new
 * values fit in the arrays the copy made, then overwrites them. Copy, refresh and release share
 * one mutex-guarded table of array lengths, so an array has to leave that table before its memory
 * is freed.
 */
#include "dunmar/qnn/GraphInfo.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

namespace {

// Stands as the encoding or memory type of a copied tensor when no supported value was taken over.
constexpr uint32_t kUndefined = 0x7FFFFFFF;

// The lengths of the dimension and pair arrays the copies allocate. A refresh writes into those
// arrays and overwrites the tensor's rank and pair count, so after a refresh to fewer values
// only this says how many the arrays hold. Records are built and released on several threads
// (one per engine being loaded), never per step.
class ArrayLengths {
 public:
  void remember(const void* array, uint32_t length) {
    if (array == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lengths[array] = length;
  }
  // An array no copy allocated (a record built elsewhere) is as long as its tensor says.
  uint32_t of(const void* array, uint32_t stated) const {
    // Without an array the stated value is the limit: a tensor with null dimensions and rank 0
    // refuses a refresh to rank 4, since 4 > 0.
    if (array == nullptr) return stated;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_lengths.find(array);
    return it == m_lengths.end() ? stated : it->second;
  }
  // Has to run before the array is freed. Once freed, the address can be given to a copy on
  // another thread, and a late erase would remove that copy's entry.
  void forget(const void* array) {
    if (array == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lengths.erase(array);
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<const void*, uint32_t> m_lengths;
};

ArrayLengths& arrayLengths() {
  static ArrayLengths lengths;
  return lengths;
}

// The graph list and count of the metadata; false (none, 0) for an unknown version.
bool listOf(const QnnSystemContext_BinaryInfo_t& info, const QnnSystemContext_GraphInfo_t*& graphs,
            uint32_t& count) {
  switch (info.version) {
    // Version 2 is read through the version-1 member, which relies on both layouts holding the
    // graph list and its count in the same place.
    case QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1:
    case QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2:
      graphs = info.contextBinaryInfoV1.graphs;
      count = info.contextBinaryInfoV1.numGraphs;
      return true;
    case QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3:
      graphs = info.contextBinaryInfoV3.graphs;
      count = info.contextBinaryInfoV3.numGraphs;
      return true;
    default:
      graphs = nullptr;
      count = 0;
      return false;
  }
}

// The graph list of a readable binary that holds at least one graph; null after the line that
// says why not. A binary of a known version that lists no graphs has nothing to run.
const QnnSystemContext_GraphInfo_t* graphList(const QnnSystemContext_BinaryInfo_t& info, uint32_t& count) {
  const QnnSystemContext_GraphInfo_t* graphs = nullptr;
  if (!listOf(info, graphs, count)) {
    QNN_ERROR("Unrecognized system context binary info version.");
    return nullptr;
  }
  if (count == 0) {
    QNN_ERROR("The context binary holds no graphs.");
    return nullptr;
  }
  if (graphs == nullptr) {
    count = 0;
    QNN_ERROR("Received nullptr for graphsInput.");
  }
  return graphs;
}

// Versions 1 and 3 are read; both begin with the version-1 fields.
bool readableEntry(const QnnSystemContext_GraphInfo_t& e) {
  return e.version == QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1 ||
         e.version == QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3;
}

char* copyText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out) std::memcpy(out, text, n);
  return out;
}

// Copies two encodings in full, plain and per-axis scale-offset; others become undefined. With
// allocPairs the destination is new and gets its own pairs array; without it the array already
// there is reused, and the caller must have checked its length with refreshFits.
void copyQuantization(const Qnn_QuantizeParams_t& src, Qnn_QuantizeParams_t& dst, bool allocPairs) {
  dst.encodingDefinition = src.encodingDefinition;
  // A refreshed tensor that leaves axis-scale-offset gives up its pairs array, which its
  // release would no longer free.
  if (!allocPairs && dst.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET &&
      src.quantizationEncoding != QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET) {
    arrayLengths().forget(dst.axisScaleOffsetEncoding.scaleOffset);
    std::free(dst.axisScaleOffsetEncoding.scaleOffset);
    dst.axisScaleOffsetEncoding.scaleOffset = nullptr;
  }
  switch (src.quantizationEncoding) {
    case QNN_QUANTIZATION_ENCODING_SCALE_OFFSET:
      dst.quantizationEncoding = src.quantizationEncoding;
      dst.scaleOffsetEncoding = src.scaleOffsetEncoding;
      break;
    case QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET: {
      const Qnn_AxisScaleOffset_t& a = src.axisScaleOffsetEncoding;
      Qnn_AxisScaleOffset_t& b = dst.axisScaleOffsetEncoding;
      // Taken before the encoding is overwritten, because the old encoding tells whether the union
      // holds a pairs pointer or unrelated values.
      Qnn_ScaleOffset_t* existing =
          dst.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET ? b.scaleOffset
                                                                                  : nullptr;
      dst.quantizationEncoding = src.quantizationEncoding;
      b.axis = a.axis;
      b.numScaleOffsets = a.numScaleOffsets;
      if (allocPairs) {
        b.scaleOffset = nullptr;
        if (a.numScaleOffsets != 0 && a.scaleOffset) {
          b.scaleOffset = static_cast<Qnn_ScaleOffset_t*>(
              std::malloc(sizeof(Qnn_ScaleOffset_t) * a.numScaleOffsets));
          if (b.scaleOffset) {
            std::memcpy(b.scaleOffset, a.scaleOffset, sizeof(Qnn_ScaleOffset_t) * a.numScaleOffsets);
            arrayLengths().remember(b.scaleOffset, a.numScaleOffsets);
          }
        }
      } else {
        b.scaleOffset = existing;
        if (existing && a.scaleOffset)
          std::memcpy(existing, a.scaleOffset, sizeof(Qnn_ScaleOffset_t) * a.numScaleOffsets);
      }
      break;
    }
    default:
      // An encoding not handled above loses its values, and clearing the scale-offset member keeps
      // old numbers from surviving a refresh.
      dst.quantizationEncoding = kUndefined;
      std::memset(&dst.scaleOffsetEncoding, 0, sizeof dst.scaleOffsetEncoding);
      break;
  }
}

bool copyTensorList(const Qnn_Tensor_t* src, uint32_t n, Qnn_Tensor_t*& dstList, uint32_t& dstCount) {
  // An absent list is a success with null and 0. The count is set only after the copy succeeds, so
  // releaseTensors never gets a count without a list.
  dstList = nullptr;
  dstCount = 0;
  if (n == 0 || src == nullptr) return true;
  if (!deepCopyTensors(src, dstList, n)) return false;
  dstCount = n;
  return true;
}

// A refresh writes into the record's existing arrays: the source must fit in them, as long as
// they were made (an earlier refresh to fewer values leaves them that long).
bool refreshFits(const Qnn_Tensor_t* src, const Qnn_Tensor_t* dst, uint32_t n) {
  // Checks the whole list before refreshTensors writes to it. Example: dimensions made for rank 4
  // and refreshed to rank 2 leave d.rank at 2, but the remembered length is still 4, so a later
  // source of rank 3 passes.
  for (uint32_t i = 0; i < n; ++i) {
    const Qnn_TensorV1_t& s = src[i].v1;
    const Qnn_TensorV1_t& d = dst[i].v1;
    if (s.rank > arrayLengths().of(d.dimensions, d.rank)) return false;
    const Qnn_AxisScaleOffset_t& pairs = d.quantizeParams.axisScaleOffsetEncoding;
    if (s.quantizeParams.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET &&
        d.quantizeParams.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET &&
        s.quantizeParams.axisScaleOffsetEncoding.numScaleOffsets >
            arrayLengths().of(pairs.scaleOffset, pairs.numScaleOffsets))
      return false;
    // A refresh allocates no pairs, so a tensor that is not already per-axis has nowhere to put
    // them. A per-axis source with zero pairs passes and leaves the pointer null.
    if (s.quantizeParams.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET &&
        d.quantizeParams.quantizationEncoding != QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET &&
        s.quantizeParams.axisScaleOffsetEncoding.numScaleOffsets != 0)
      return false;
  }
  return true;
}

bool refreshList(const Qnn_Tensor_t* src, uint32_t srcCount, Qnn_Tensor_t* dst, uint32_t dstCount) {
  if (srcCount == 0 || src == nullptr) return true;
  // Fewer source tensors than records is allowed: with 3 sources and 5 records the first 3 are
  // refreshed and the last 2 keep their values. The record's stored count does not change.
  if (srcCount > dstCount || dst == nullptr || !refreshFits(src, dst, srcCount)) return false;
  return refreshTensors(src, dst, srcCount);
}

}  // namespace

uint32_t getNumGraphInBinary(const QnnSystemContext_BinaryInfo_t* binaryInfo) {
  if (binaryInfo == nullptr) {
    QNN_ERROR("binaryInfo is nullptr in getNumGraphInBinary.");
    return 0;
  }
  const QnnSystemContext_GraphInfo_t* graphs = nullptr;
  uint32_t count = 0;
  listOf(*binaryInfo, graphs, count);
  return count;
}

bool copyGraphInfoFromMetadata(const QnnSystemContext_GraphInfo_t& entry, GraphInfo_t& record) {
  // An entry of an unread version is a success that leaves the record as it was; for a record from
  // copyMetadataToGraphsInfo that means all zero, with a null name and no tensors.
  if (!readableEntry(entry)) return true;
  const QnnSystemContext_GraphInfoV1_t& g = entry.graphInfoV1;
  record.graphName = copyText(g.graphName);
  if (!copyTensorList(g.graphInputs, g.numGraphInputs, record.inputTensors, record.numInputTensors))
    return false;
  return copyTensorList(g.graphOutputs, g.numGraphOutputs, record.outputTensors,
                        record.numOutputTensors);
}

bool refreshGraphInfoFromMetadata(const QnnSystemContext_GraphInfo_t& entry, GraphInfo_t& record) {
  if (!readableEntry(entry)) return true;
  const QnnSystemContext_GraphInfoV1_t& g = entry.graphInfoV1;
  if (!refreshList(g.graphInputs, g.numGraphInputs, record.inputTensors, record.numInputTensors))
    return false;
  return refreshList(g.graphOutputs, g.numGraphOutputs, record.outputTensors,
                     record.numOutputTensors);
}

// Builds one record per graph entry. The output list is assigned only when all records are
// complete; if a copy or allocation fails, the partial records are released and graphsCount stays
// 0. A null binaryInfo leaves both outputs untouched.
bool copyMetadataToGraphsInfo(const QnnSystemContext_BinaryInfo_t* binaryInfo,
                              GraphInfo_t**& graphsInfo, uint32_t& graphsCount) {
  if (binaryInfo == nullptr) {
    QNN_ERROR("binaryInfo is nullptr in copyMetadataToGraphsInfo.");
    return false;
  }
  graphsCount = 0;
  uint32_t n = 0;
  const QnnSystemContext_GraphInfo_t* graphs = graphList(*binaryInfo, n);
  if (graphs == nullptr) return false;
  bool ok = true;
  // Zeroed pointers let the cleanup release a half-filled list: releaseGraphsInfo skips the slots
  // the loop never reached.
  GraphInfo_t** records = static_cast<GraphInfo_t**>(std::calloc(n == 0 ? 1 : n, sizeof(GraphInfo_t*)));
  if (records == nullptr) {
    QNN_ERROR("Failure to allocate memory for *graphInfo");
    ok = false;
  }
  for (uint32_t i = 0; ok && i < n; ++i) {
    records[i] = static_cast<GraphInfo_t*>(std::calloc(1, sizeof(GraphInfo_t)));
    if (records[i] == nullptr) {
      QNN_ERROR("Failure to allocate memory for graphInfoArr");
      ok = false;
      break;
    }
    if (!copyGraphInfoFromMetadata(graphs[i], *records[i])) ok = false;
  }
  if (!ok) {
    if (records) releaseGraphsInfo(records, n);
    QNN_ERROR("Failed while copying graphs Info.");
    return false;
  }
  graphsInfo = records;
  graphsCount = n;
  return true;
}

// The index is the caller's running position in graphsInfo, so several binaries can be refreshed
// one after another: after a first binary of 2 graphs starting at 0, index is 2 and the next
// binary continues there. On a refused record it stays at that record.
bool updateMetaDataToGraphsInfo(const QnnSystemContext_BinaryInfo_t* binaryInfo,
                                GraphInfo_t** graphsInfo, uint32_t graphsCount, uint32_t& index) {
  if (binaryInfo == nullptr) {
    QNN_ERROR("binaryInfo is nullptr in updateMetaDataToGraphsInfo.");
    return false;
  }
  uint32_t n = 0;
  const QnnSystemContext_GraphInfo_t* graphs = graphList(*binaryInfo, n);
  if (graphs == nullptr) return false;
  for (uint32_t i = 0; i < n; ++i, ++index) {
    // The skip still advances index through the loop header, which keeps later entries lined up
    // with the one record the copy made per entry.
    if (!readableEntry(graphs[i])) continue;
    if (graphsInfo == nullptr || index >= graphsCount || graphsInfo[index] == nullptr ||
        !refreshGraphInfoFromMetadata(graphs[i], *graphsInfo[index])) {
      QNN_ERROR("Failed while copying graphs Info.");
      return false;
    }
  }
  return true;
}

bool deepCopyTensors(const Qnn_Tensor_t* source, Qnn_Tensor_t*& destination, uint32_t count) {
  destination = static_cast<Qnn_Tensor_t*>(std::calloc(count == 0 ? 1 : count, sizeof(Qnn_Tensor_t)));
  if (destination == nullptr) {
    QNN_ERROR("Failed to allocate memory for tensorWrappers.");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const Qnn_TensorV1_t& s = source[i].v1;
    Qnn_Tensor_t& t = destination[i];
    // The source is read through its v1 member and the copy is stamped version 1, so fields that
    // only a later tensor version has are not carried over.
    t.version = QNN_TENSOR_VERSION_1;
    Qnn_TensorV1_t& d = t.v1;
    d.id = s.id;
    d.name = copyText(s.name);
    d.type = s.type;
    d.dataFormat = s.dataFormat;
    d.dataType = s.dataType;
    d.quantizeParams.quantizationEncoding = kUndefined;
    copyQuantization(s.quantizeParams, d.quantizeParams, true);
    d.rank = s.rank;
    d.dimensions = nullptr;
    if (s.rank != 0 && s.dimensions) {
      d.dimensions = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * s.rank));
      if (d.dimensions) {
        std::memcpy(d.dimensions, s.dimensions, sizeof(uint32_t) * s.rank);
        arrayLengths().remember(d.dimensions, s.rank);
      }
    }
    d.memType = kUndefined;
    d.clientBuf = {nullptr, 0};
  }
  return true;
}

// Name, tensor type, data format and memory fields keep their values. It does no length checks of
// its own, so refreshList calls refreshFits first.
bool refreshTensors(const Qnn_Tensor_t* source, Qnn_Tensor_t* destination, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const Qnn_TensorV1_t& s = source[i].v1;
    Qnn_TensorV1_t& d = destination[i].v1;
    d.id = s.id;
    d.dataType = s.dataType;
    copyQuantization(s.quantizeParams, d.quantizeParams, false);
    d.rank = s.rank;
    if (d.dimensions && s.dimensions && s.rank != 0)
      std::memcpy(d.dimensions, s.dimensions, sizeof(uint32_t) * s.rank);
  }
  return true;
}

// Frees what the tensor owns but not the tensor, which lies inside the list's single allocation.
bool releaseTensor(Qnn_Tensor_t& tensor) {
  Qnn_TensorV1_t& t = tensor.v1;
  std::free(const_cast<char*>(t.name));
  t.name = nullptr;
  arrayLengths().forget(t.dimensions);
  std::free(t.dimensions);
  t.dimensions = nullptr;
  // Only the per-axis encoding keeps an owned pointer in the union; under another encoding the
  // same bytes are numbers that must not reach free.
  if (t.quantizeParams.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET) {
    arrayLengths().forget(t.quantizeParams.axisScaleOffsetEncoding.scaleOffset);
    std::free(t.quantizeParams.axisScaleOffsetEncoding.scaleOffset);
    t.quantizeParams.axisScaleOffsetEncoding.scaleOffset = nullptr;
  }
  return true;
}

bool releaseTensors(Qnn_Tensor_t*& tensors, uint32_t count) {
  if (tensors == nullptr) return true;
  for (uint32_t i = 0; i < count; ++i) releaseTensor(tensors[i]);
  std::free(tensors);
  tensors = nullptr;
  return true;
}

// Uses std::free throughout, so the name, tensor arrays and record must all come from malloc or
// calloc. The caller's pointer is not changed and has to be cleared there, as releaseGraphsInfo
// does.
bool releaseGraphInfo(GraphInfo_t* graphInfo) {
  if (graphInfo == nullptr) return false;
  std::free(graphInfo->graphName);
  releaseTensors(graphInfo->inputTensors, graphInfo->numInputTensors);
  releaseTensors(graphInfo->outputTensors, graphInfo->numOutputTensors);
  std::free(graphInfo);
  return true;
}

// The count must be the length the list was made with. The reference is nulled, so a repeated call
// returns false without touching memory.
bool releaseGraphsInfo(GraphInfo_t**& graphsInfo, uint32_t graphsCount) {
  if (graphsInfo == nullptr) return false;
  for (uint32_t i = 0; i < graphsCount; ++i) {
    if (graphsInfo[i]) {
      releaseGraphInfo(graphsInfo[i]);
      graphsInfo[i] = nullptr;
    }
  }
  std::free(graphsInfo);
  graphsInfo = nullptr;
  return true;
}

bool toFourDims(std::vector<size_t>& out, const uint32_t* dims, uint32_t rank) {
  if (dims == nullptr) {
    QNN_ERROR("input dimensions is nullptr");
    return false;
  }
  if (rank == 0) {
    QNN_ERROR("invalid rank : %d", 0);
    return false;
  }
  // Pads on the left with ones: dims {8, 16} with rank 2 append 1, 1, 8, 16. Rank 4 or more gets
  // no padding, so rank 5 appends five values. What out already holds stays in front.
  for (uint32_t i = rank; i < 4; ++i) out.push_back(1);
  for (uint32_t i = 0; i < rank; ++i) out.push_back(dims[i]);
  return true;
}

}  // namespace dunmar
