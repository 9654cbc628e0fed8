// File formats of the simulated platform: the context binary (graphs, tensors, op programs,
// weights) and the DLC container (named, typed records). Parsers and writers shared by the
// stand-in libraries and the fixture tool. Layouts are documented in platform/README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace tevra::sim {

inline constexpr uint64_t kPageSize = 4096;
inline constexpr char kContextMagic[8] = {'T', 'V', 'C', 'T', 'X', 'B', 'I', 'N'};
inline constexpr char kDlcMagic[8] = {'T', 'V', 'R', 'D', 'L', 'C', '0', '1'};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint64_t kContextHeaderSize = 128;
inline constexpr uint64_t kMarkerOffset = 64;

enum class BinaryKind : uint32_t { Context = 0, Section = 1 };

// Operands of op-program instructions: kind in the top byte, index below.
enum class OperandKind : uint32_t { Register = 0, Input = 1, Output = 2, Weight = 3 };
inline constexpr uint32_t operand(OperandKind k, uint32_t index) {
  return (static_cast<uint32_t>(k) << 24) | (index & 0xFFFFFFu);
}
inline constexpr OperandKind operandKind(uint32_t op) { return static_cast<OperandKind>(op >> 24); }
inline constexpr uint32_t operandIndex(uint32_t op) { return op & 0xFFFFFFu; }
inline constexpr uint32_t kMaxRegisters = 16;

enum class OpCode : uint32_t {
  Copy = 1,    // output[dst] <- input[a], raw bytes (equal byte sizes)
  Load = 2,    // reg[dst] <- dequantise(input or weight a)
  Store = 3,   // output[dst] <- quantise(reg[a]) (equal element counts)
  Scale = 4,   // reg[dst] <- reg[a] * imm
  Add = 5,     // reg[dst] <- reg[a] + reg[b] (equal element counts)
  Concat = 6,  // reg[dst] <- reg[a] followed by reg[b]
  Model = 7,   // the whole program: run the network of kind a (SimModelSpec.hpp)
};

struct Op {
  uint32_t code = 0;
  uint32_t dst = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  float imm = 0.0f;
};

struct TensorDesc {
  std::string name;
  uint32_t id = 0;
  uint32_t type = 0;         // Qnn_TensorType_t
  uint32_t dataFormat = 0;   // Qnn_TensorDataFormat_t
  uint32_t dataType = 0;     // Qnn_DataType_t
  uint32_t tensorVersion = 1;
  uint32_t quantDefinition = 0x7FFFFFFF;
  uint32_t quantEncoding = 0x7FFFFFFF;  // 0 scale-offset, 1 axis-scale-offset, else none
  float scale = 0.0f;
  int32_t offset = 0;
  int32_t axis = 0;
  std::vector<std::pair<float, int32_t>> axisScaleOffsets;
  std::vector<uint32_t> dims;
};

struct WeightDesc {
  std::string name;
  uint32_t dataType = 0;
  float scale = 1.0f;  // fixed-point weights: value = (q + offset) * scale
  int32_t offset = 0;
  std::vector<uint32_t> dims;
  uint64_t dataOffset = 0;  // parse: absolute offset of the bytes in the binary
  uint64_t dataSize = 0;
  std::vector<uint8_t> bytes;  // write: the bytes to store
};

struct GraphDesc {
  std::string name;
  uint32_t infoVersion = 1;  // graph-information version the system library reports
  std::vector<TensorDesc> inputs;
  std::vector<TensorDesc> outputs;
  std::vector<WeightDesc> weights;
  std::vector<Op> program;
};

struct ContextBinary {
  BinaryKind kind = BinaryKind::Context;
  uint32_t binaryInfoVersion = 1;  // binary-information version the system library reports
  int32_t numNsps = 1;             // written as the ASCII marker "num_nsps=<n>"
  uint64_t totalSize = 0;          // parse: size of the whole binary (whole pages)
  std::vector<GraphDesc> graphs;
};

// Bytes per element of a data type; 0 for types the stand-ins do not compute with.
uint32_t elementBytes(uint32_t dataType);
uint64_t elementCount(const std::vector<uint32_t>& dims);

// Checks a parsed or hand-made binary: indices, element counts and types of the op program.
bool validateProgram(const GraphDesc& graph, std::string* error);
// Checks the network of a model instruction against its tensors and weights; `data` is
// the binary the weight offsets point into (null for graphs whose weights carry bytes).
// True for graphs without a model instruction.
bool checkModelProgram(const GraphDesc& graph, const uint8_t* data, uint64_t size,
                       std::string* error);

// Parses a context binary (or binary section). Never reads outside [data, data + size).
bool parseContextBinary(const uint8_t* data, uint64_t size, ContextBinary& out,
                        std::string* error);
std::vector<uint8_t> writeContextBinary(const ContextBinary& binary);

// Gives the bytes of a weight described by its size only (`dataSize`, no `bytes`).
using WeightBytes = std::function<void(const GraphDesc& graph, const WeightDesc& weight, std::vector<uint8_t>& bytes)>;
// The bytes of writeContextBinary written to `out` one weight at a time, so that no whole
// binary is held: a weight without bytes takes its `dataSize` bytes from `fill`. False with a
// reason when `fill` gives another size or writing fails.
bool writeContextBinary(const ContextBinary& binary, std::ostream& out, const WeightBytes& fill, std::string* error);

struct DlcRecord {
  std::string name;
  uint32_t type = 0;
  uint64_t dataOffset = 0;  // parse: offset of the bytes in the container
  uint64_t dataSize = 0;
  std::vector<uint8_t> bytes;  // write
};

bool parseDlc(const uint8_t* data, uint64_t size, std::vector<DlcRecord>& out,
              std::string* error);
std::vector<uint8_t> writeDlc(const std::vector<DlcRecord>& records);

// IEEE binary16 conversions (round to nearest, ties to even).
uint16_t floatToHalf(float value);
float halfToFloat(uint16_t half);

// Element conversions used by op programs. Fixed point: q stands for (q + offset) * scale;
// quantising rounds to nearest (ties away from zero) and saturates to the type's range.
float loadElement(const uint8_t* p, uint32_t dataType, float scale, int32_t offset);
void storeElement(uint8_t* p, uint32_t dataType, float scale, int32_t offset, float value);

}  // namespace tevra::sim
