/*
 * Reads and writes two binary containers, a context binary of graphs with their weights and a DLC
 * of named records, and converts tensor elements between float and their stored types. Parsing
 * goes through a bounds-checked reader whose failure flag sticks, so a run of fields can be read
 * before one check; each parsed graph then has its program validated against its tensor shapes.
 * Writing fixes the whole layout first and emits bytes afterwards, to a vector or to a stream.
 * Readers and writers mirror each other field by field and must change together. Numbers are
 * copied in host byte order, so the little-endian format relies on a little-endian host.
 */
#include "SimFormats.hpp"

#include "SimModelSpec.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <cstring>
#include <limits>
#include <set>

namespace tevra::sim {
namespace {

constexpr uint32_t kMaxNameLength = 4096;
constexpr uint32_t kMaxRank = 8;
// Low enough that a count times the largest element size, 8 bytes, is 2^34 and far from
// overflowing 64 bits. elementCount reports anything larger as this value plus one.
constexpr uint64_t kMaxElements = uint64_t{1} << 31;

// Returns false so that a check can end in a single return statement; error may be null when the
// caller wants no reason.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Little-endian reader that never moves past its end.
class Reader {
 public:
  Reader(const uint8_t* data, uint64_t size) : m_data(data), m_size(size) {}
  bool ok() const { return m_ok; }
  uint64_t pos() const { return m_pos; }
  uint64_t left() const { return m_ok ? m_size - m_pos : 0; }
  // Compares n with the bytes left instead of adding it to m_pos, since a huge n from the input
  // could wrap the sum. A failure is permanent: later reads return 0 and do not move.
  bool need(uint64_t n) {
    if (!m_ok || n > m_size - m_pos) m_ok = false;
    return m_ok;
  }
  uint32_t u32() {
    uint32_t v = 0;
    if (need(4)) {
      std::memcpy(&v, m_data + m_pos, 4);
      m_pos += 4;
    }
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() {
    uint64_t v = 0;
    if (need(8)) {
      std::memcpy(&v, m_data + m_pos, 8);
      m_pos += 8;
    }
    return v;
  }
  float f32() {
    uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  // A string is a 32-bit length followed by that many bytes, without a terminator. An empty one is
  // accepted here, so callers that need a name test for it themselves.
  bool str(std::string& out) {
    uint32_t n = u32();
    if (!m_ok || n > kMaxNameLength || !need(n)) return m_ok = false;
    out.assign(reinterpret_cast<const char*>(m_data + m_pos), n);
    m_pos += n;
    if (out.find('\0') != std::string::npos) m_ok = false;
    return m_ok;
  }
  // A count of elements that each take at least minBytes more input.
  bool count(uint32_t& n, uint64_t minBytes) {
    // Bounds n by the input that is really there, so the resize that follows cannot be driven to a
    // huge size by a few bytes. With 100 bytes left and minBytes 36, a count of 2 passes and 3
    // fails.
    n = u32();
    if (m_ok && minBytes > 0 && n > left() / minBytes) m_ok = false;
    return m_ok;
  }
  void skip(uint64_t n) {
    if (need(n)) m_pos += n;
  }

 private:
  const uint8_t* m_data;
  uint64_t m_size;
  uint64_t m_pos = 0;
  bool m_ok = true;
};

class Writer {
 public:
  void u32(uint32_t v) { raw(&v, 4); }
  void i32(int32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    m_bytes.insert(m_bytes.end(), b, b + n);
  }
  // Pads relative to the start of this writer's bytes, so the result is a file alignment just when
  // the writer holds the file from its first byte. alignment must not be 0.
  void padTo(uint64_t alignment) {
    while (m_bytes.size() % alignment != 0) m_bytes.push_back(0);
  }
  std::vector<uint8_t>& bytes() { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

// The high byte of a type code is its class and the low byte spells the bit width in decimal
// digits: 0x0316 is class 3 with 16 bits. Classes 3 and 4 are the signed and unsigned fixed-point
// types.
bool isFixedPoint(uint32_t t) { return (t >> 8) == 3 || (t >> 8) == 4; }

// The types that loadElement and storeElement convert. The three switches have to agree: a type
// listed here but not there would load as 0 and store nothing.
bool computable(uint32_t t) {
  switch (t) {
    case 0x0008: case 0x0016: case 0x0032:          // INT_8/16/32
    case 0x0108: case 0x0116: case 0x0132:          // UINT_8/16/32
    case 0x0216: case 0x0232:                        // FLOAT_16/32
    case 0x0308: case 0x0316: case 0x0332:          // SFIXED_POINT_8/16/32
    case 0x0408: case 0x0416: case 0x0432:          // UFIXED_POINT_8/16/32
      return true;
    default:
      return false;
  }
}

// The rank is capped before the resize. Rank 0 is allowed and stands for one element. Dimensions
// of 65536 by 65536 are refused, as their 2^32 elements exceed kMaxElements.
bool readDims(Reader& r, std::vector<uint32_t>& dims) {
  uint32_t rank = r.u32();
  if (!r.ok() || rank > kMaxRank) return false;
  dims.resize(rank);
  for (auto& d : dims) d = r.u32();
  return r.ok() && elementCount(dims) <= kMaxElements;
}

// What follows quantEncoding depends on it: 0 brings one scale and offset, 1 an axis and a list of
// pairs, any other value nothing. The shortest tensor is 36 bytes: name length 4, seven fields of
// 4, rank 4. That is the minimum parseContextBinary passes to count.
bool readTensor(Reader& r, TensorDesc& t) {
  if (!r.str(t.name)) return false;
  t.id = r.u32();
  t.type = r.u32();
  t.dataFormat = r.u32();
  t.dataType = r.u32();
  t.tensorVersion = r.u32();
  t.quantDefinition = r.u32();
  t.quantEncoding = r.u32();
  if (!r.ok()) return false;
  if (t.tensorVersion != 1 && t.tensorVersion != 2) return false;
  if (t.quantEncoding == 0) {
    t.scale = r.f32();
    t.offset = r.i32();
  } else if (t.quantEncoding == 1) {
    t.axis = r.i32();
    uint32_t n = 0;
    // Each pair takes 8 bytes, a float scale and a 32-bit offset.
    if (!r.count(n, 8)) return false;
    t.axisScaleOffsets.resize(n);
    for (auto& [s, o] : t.axisScaleOffsets) {
      s = r.f32();
      o = r.i32();
    }
  }
  return readDims(r, t.dims);
}

// Emits the fields in the order readTensor takes them, including the part that depends on
// quantEncoding.
void writeTensor(Writer& w, const TensorDesc& t) {
  w.str(t.name);
  w.u32(t.id);
  w.u32(t.type);
  w.u32(t.dataFormat);
  w.u32(t.dataType);
  w.u32(t.tensorVersion);
  w.u32(t.quantDefinition);
  w.u32(t.quantEncoding);
  if (t.quantEncoding == 0) {
    w.f32(t.scale);
    w.i32(t.offset);
  } else if (t.quantEncoding == 1) {
    w.i32(t.axis);
    w.u32(static_cast<uint32_t>(t.axisScaleOffsets.size()));
    for (const auto& [s, o] : t.axisScaleOffsets) {
      w.f32(s);
      w.i32(o);
    }
  }
  w.u32(static_cast<uint32_t>(t.dims.size()));
  for (uint32_t d : t.dims) w.u32(d);
}

// Gives 0 for a type without a known element size as well as for a shape with a zero dimension;
// the copy and weight checks refuse both by testing for 0.
uint64_t byteSize(uint32_t dataType, const std::vector<uint32_t>& dims) {
  return elementCount(dims) * elementBytes(dataType);
}

// A tensor an op program may load from or store to.
bool tensorComputable(const TensorDesc& t) {
  if (!computable(t.dataType)) return false;
  return !isFixedPoint(t.dataType) || t.quantEncoding == 0;
}

}  // namespace

// Size of one element in memory, or 0 for a type not handled. Widths of 2 and 4 bits still take a
// whole byte each, so 0x0304 gives 1, while 0x0316 gives 2.
uint32_t elementBytes(uint32_t dataType) {
  if (dataType == 0x0608 || dataType == 0x7FFFFFFF) return 0;
  uint32_t cls = dataType >> 8;
  if (cls > 5) return 0;
  switch (dataType & 0xFF) {
    case 0x02: case 0x04: case 0x08: return 1;
    case 0x16: case 0x26: return 2;
    case 0x32: return 4;
    case 0x64: return 8;
    default: return 0;
  }
}

// An empty shape counts as 1 element. The division tests for excess before multiplying, so the
// product cannot wrap. The order of dimensions can matter: {65536, 65536, 0} stops at the second
// one and reports too large, whereas {0, 65536, 65536} gives 0.
uint64_t elementCount(const std::vector<uint32_t>& dims) {
  uint64_t n = 1;
  for (uint32_t d : dims) {
    if (d != 0 && n > kMaxElements / d) return kMaxElements + 1;
    n *= d;
  }
  return n;
}

// Walks the program without computing anything, tracking just how many elements each register
// would hold. Loading a {2, 3} input puts 6 in its register, a concat of that register with itself
// gives 12, and a store then needs an output of 12 elements.
bool validateProgram(const GraphDesc& g, std::string* error) {
  int64_t regs[kMaxRegisters];
  // -1 marks a register not written yet; 0 cannot serve, since it is the count of an empty tensor.
  for (auto& r : regs) r = -1;
  // Yields the slot of a register operand, or null when the operand is of another kind, its index
  // is out of range, or defined is set and nothing has been written to it. Sources pass true,
  // destinations false.
  auto reg = [&](uint32_t op, bool defined) -> int64_t* {
    if (operandKind(op) != OperandKind::Register || operandIndex(op) >= kMaxRegisters)
      return nullptr;
    int64_t* r = &regs[operandIndex(op)];
    return (defined && *r < 0) ? nullptr : r;
  };
  for (size_t i = 0; i < g.program.size(); ++i) {
    const Op& op = g.program[i];
    const std::string where = "graph " + g.name + " op " + std::to_string(i) + ": ";
    switch (static_cast<OpCode>(op.code)) {
      case OpCode::Copy: {
        if (operandKind(op.dst) != OperandKind::Output || operandIndex(op.dst) >= g.outputs.size() ||
            operandKind(op.a) != OperandKind::Input || operandIndex(op.a) >= g.inputs.size())
          return fail(error, where + "copy needs an output and an input");
        const auto& out = g.outputs[operandIndex(op.dst)];
        const auto& in = g.inputs[operandIndex(op.a)];
        // Just the byte sizes must match, not types or shapes: four 32-bit floats may be copied to
        // sixteen 8-bit integers. Testing for 0 refuses empty tensors and types of unknown size.
        uint64_t n = byteSize(out.dataType, out.dims);
        if (n == 0 || n != byteSize(in.dataType, in.dims))
          return fail(error, where + "copy between tensors of different byte sizes");
        break;
      }
      case OpCode::Load: {
        int64_t* d = reg(op.dst, false);
        if (!d) return fail(error, where + "load needs a register");
        uint64_t n = 0;
        if (operandKind(op.a) == OperandKind::Input && operandIndex(op.a) < g.inputs.size()) {
          const auto& t = g.inputs[operandIndex(op.a)];
          // A fixed-point input must have a single scale and offset, because loadElement takes one
          // pair. Weights carry one pair by design of their record, so for them the type alone is
          // tested.
          if (!tensorComputable(t)) return fail(error, where + "input type not computable");
          n = elementCount(t.dims);
        } else if (operandKind(op.a) == OperandKind::Weight &&
                   operandIndex(op.a) < g.weights.size()) {
          const auto& w = g.weights[operandIndex(op.a)];
          if (!computable(w.dataType)) return fail(error, where + "weight type not computable");
          n = elementCount(w.dims);
        } else {
          return fail(error, where + "load needs an input or a weight");
        }
        *d = static_cast<int64_t>(n);
        break;
      }
      case OpCode::Store: {
        int64_t* s = reg(op.a, true);
        if (!s || operandKind(op.dst) != OperandKind::Output ||
            operandIndex(op.dst) >= g.outputs.size())
          return fail(error, where + "store needs an output and a loaded register");
        const auto& t = g.outputs[operandIndex(op.dst)];
        if (!tensorComputable(t)) return fail(error, where + "output type not computable");
        if (static_cast<uint64_t>(*s) != elementCount(t.dims))
          return fail(error, where + "store of a register whose size differs from the output");
        break;
      }
      case OpCode::Scale: {
        int64_t* s = reg(op.a, true);
        int64_t* d = reg(op.dst, false);
        if (!s || !d) return fail(error, where + "scale needs registers");
        *d = *s;
        break;
      }
      case OpCode::Add:
      case OpCode::Concat: {
        int64_t* a = reg(op.a, true);
        int64_t* b = reg(op.b, true);
        int64_t* d = reg(op.dst, false);
        if (!a || !b || !d) return fail(error, where + "add/concat needs registers");
        if (static_cast<OpCode>(op.code) == OpCode::Add) {
          if (*a != *b) return fail(error, where + "add of registers of different sizes");
          *d = *a;
        } else {
          // Cannot overflow: each count is at most kMaxElements + 1, far below the limit of
          // int64_t. The cap keeps the result of chained concats in that range.
          if (*a + *b > static_cast<int64_t>(kMaxElements))
            return fail(error, where + "concat too large");
          *d = *a + *b;
        }
        break;
      }
      case OpCode::Model: {
        // A model instruction stands for the whole network, with its kind in operand a, so no
        // other op may share the program.
        if (g.program.size() != 1) return fail(error, where + "a model instruction stands alone");
        if (!model::isModelKind(op.a)) return fail(error, where + "unknown model kind");
        if (!model::findWeight(g, model::kConfigWeight))
          return fail(error, where + "model without model.config");
        // Hand-made graphs carry their weight bytes: check the network now. Parsed
        // graphs are checked against the binary's bytes by the parser.
        bool haveBytes = true;
        for (const auto& w : g.weights) haveBytes = haveBytes && !w.bytes.empty();
        if (haveBytes && !checkModelProgram(g, nullptr, 0, error)) return false;
        break;
      }
      default:
        return fail(error, where + "unknown op code " + std::to_string(op.code));
    }
  }
  return true;
}

// Answers true for a program that is not a single model instruction, so callers can run it on any
// graph. With null data the weights' own bytes are used, otherwise those in the binary. The kind
// is stated twice, in the instruction and in the configuration weight, and both must agree.
bool checkModelProgram(const GraphDesc& g, const uint8_t* data, uint64_t size, std::string* error) {
  if (g.program.size() != 1 || g.program[0].code != static_cast<uint32_t>(OpCode::Model)) return true;
  if (!model::checkModelGraph(g, data, size, error)) return false;
  model::Config c;
  if (!model::graphConfig(g, data, size, c, error)) return false;
  if (static_cast<uint32_t>(c.kind) != g.program[0].a)
    return fail(error, "graph " + g.name + ": model kind differs from its configuration");
  return true;
}

// out is emptied first and filled while parsing, so after a false result it may hold some of the
// graphs and must not be used. Weight bytes are not copied: each weight records where its bytes
// lie in data, which the caller has to keep for as long as they are needed.
bool parseContextBinary(const uint8_t* data, uint64_t size, ContextBinary& out,
                        std::string* error) {
  out = ContextBinary{};
  if (data == nullptr) return fail(error, "null buffer");
  if (size < kContextHeaderSize) return fail(error, "truncated header");
  if (std::memcmp(data, kContextMagic, 8) != 0) return fail(error, "bad magic");
  Reader h(data, kContextHeaderSize);
  h.skip(8);
  uint32_t version = h.u32();
  uint32_t kind = h.u32();
  out.binaryInfoVersion = h.u32();
  out.numNsps = h.i32();
  out.totalSize = h.u64();
  uint64_t metaOffset = h.u64();
  uint64_t metaSize = h.u64();
  uint64_t dataOffset = h.u64();
  uint64_t dataSize = h.u64();
  if (version != kFormatVersion) return fail(error, "unsupported format version");
  if (kind > 1) return fail(error, "unknown binary kind");
  out.kind = static_cast<BinaryKind>(kind);
  // An exact match catches a truncated file as well as one with bytes appended.
  if (out.totalSize != size) return fail(error, "size differs from the recorded total size");
  // A binary without a data region may end with its graph table (a sub-page binary).
  if (size % kPageSize != 0 && dataSize != 0) return fail(error, "size is not a whole number of pages");
  // The offset is tested before it is subtracted, so size - metaOffset cannot wrap; adding two
  // 64-bit values from the file could.
  if (metaOffset < kContextHeaderSize || metaOffset > size || metaSize > size - metaOffset)
    return fail(error, "graph table outside the binary");
  // The region must start on a page and, unless empty, lie after the graph table. The sum of
  // metaOffset and metaSize cannot wrap here, as the check above bounded it by size.
  if (dataOffset > size || dataSize > size - dataOffset || dataOffset % kPageSize != 0 ||
      (dataSize > 0 && dataOffset < metaOffset + metaSize))
    return fail(error, "data region outside the binary");

  Reader r(data + metaOffset, metaSize);
  uint32_t graphCount = 0;
  // A graph takes at least 24 bytes: the name length, the info version and four counts, 4 bytes
  // each.
  if (!r.count(graphCount, 24)) return fail(error, "truncated graph table");
  out.graphs.resize(graphCount);
  std::set<std::string> names;
  for (auto& g : out.graphs) {
    if (!r.str(g.name) || g.name.empty()) return fail(error, "bad graph name");
    if (!names.insert(g.name).second) return fail(error, "duplicate graph name " + g.name);
    g.infoVersion = r.u32();
    if (g.infoVersion < 1 || g.infoVersion > 3) return fail(error, "bad graph info version");
    uint32_t n = 0;
    if (!r.count(n, 36)) return fail(error, "truncated inputs");
    g.inputs.resize(n);
    for (auto& t : g.inputs)
      if (!readTensor(r, t)) return fail(error, "bad input tensor in graph " + g.name);
    if (!r.count(n, 36)) return fail(error, "truncated outputs");
    g.outputs.resize(n);
    for (auto& t : g.outputs)
      if (!readTensor(r, t)) return fail(error, "bad output tensor in graph " + g.name);
    if (!r.count(n, 32)) return fail(error, "truncated weights");
    g.weights.resize(n);
    for (auto& w : g.weights) {
      if (!r.str(w.name)) return fail(error, "bad weight name");
      w.dataType = r.u32();
      w.scale = r.f32();
      w.offset = r.i32();
      if (!readDims(r, w.dims)) return fail(error, "bad weight shape");
      uint64_t rel = r.u64();
      w.dataSize = r.u64();
      if (!r.ok()) return fail(error, "truncated weight");
      // rel counts from the start of the data region. Subtracting it after the first test avoids a
      // wrapping sum, as for the table above.
      if (rel > dataSize || w.dataSize > dataSize - rel)
        return fail(error, "weight bytes outside the data region");
      // The recorded size must be exactly what type and shape imply, so later reads by shape stay
      // inside the weight. Refusing 0 rules out unknown types and empty shapes.
      if (w.dataSize != byteSize(w.dataType, w.dims) || w.dataSize == 0)
        return fail(error, "weight size differs from its shape");
      // From here on the offset counts from the start of the binary, unlike the stored value.
      w.dataOffset = dataOffset + rel;
    }
    if (!r.count(n, 20)) return fail(error, "truncated program");
    g.program.resize(n);
    for (auto& op : g.program) {
      op.code = r.u32();
      op.dst = r.u32();
      op.a = r.u32();
      op.b = r.u32();
      op.imm = r.f32();
    }
    if (!r.ok()) return fail(error, "truncated program");
    // The order matters: validateProgram first makes sure that a model's kind is known and its
    // configuration weight is present, then the network is checked with the bytes of this binary.
    if (!validateProgram(g, error)) return false;
    if (!checkModelProgram(g, data, size, error)) return false;
  }
  // The table's recorded size must be used up exactly; leftover bytes mean that its counts and its
  // size disagree.
  if (r.left() != 0) return fail(error, "trailing bytes after the graph table");
  return true;
}

namespace {

// Everything of a binary before its data region (header, graph table, zeros to the data
// region's page) and where each weight's bytes go in the data region (64-byte aligned), for weights
// of `sizeOf` bytes.
struct Layout {
  std::vector<uint8_t> head;
  std::vector<std::vector<uint64_t>> rel;  // per graph and weight, from the data region's start
  uint64_t total = 0;
};

// sizeOf is called twice for each weight, for its place and for its recorded size, and must give
// the same answer both times.
template <typename SizeOf>
Layout layout(const ContextBinary& b, SizeOf sizeOf) {
  Layout out;
  out.rel.resize(b.graphs.size());
  uint64_t dataSize = 0;
  for (size_t gi = 0; gi < b.graphs.size(); ++gi) {
    for (const auto& w : b.graphs[gi].weights) {
      // Rounds up to a multiple of 64: after a first weight of 10 bytes the next starts at (10 +
      // 63) / 64 * 64 = 64, and a position of 64 stays 64.
      dataSize = (dataSize + 63) / 64 * 64;
      out.rel[gi].push_back(dataSize);
      dataSize += sizeOf(w);
    }
  }
  // Weight positions are settled before the table is written because the table records them. They
  // are relative to the data region, since its start depends on the length of the table.
  Writer meta;
  meta.u32(static_cast<uint32_t>(b.graphs.size()));
  for (size_t gi = 0; gi < b.graphs.size(); ++gi) {
    const auto& g = b.graphs[gi];
    meta.str(g.name);
    meta.u32(g.infoVersion);
    meta.u32(static_cast<uint32_t>(g.inputs.size()));
    for (const auto& t : g.inputs) writeTensor(meta, t);
    meta.u32(static_cast<uint32_t>(g.outputs.size()));
    for (const auto& t : g.outputs) writeTensor(meta, t);
    meta.u32(static_cast<uint32_t>(g.weights.size()));
    for (size_t wi = 0; wi < g.weights.size(); ++wi) {
      const auto& w = g.weights[wi];
      meta.str(w.name);
      meta.u32(w.dataType);
      meta.f32(w.scale);
      meta.i32(w.offset);
      meta.u32(static_cast<uint32_t>(w.dims.size()));
      for (uint32_t d : w.dims) meta.u32(d);
      meta.u64(out.rel[gi][wi]);
      meta.u64(sizeOf(w));
    }
    meta.u32(static_cast<uint32_t>(g.program.size()));
    for (const auto& op : g.program) {
      meta.u32(op.code);
      meta.u32(op.dst);
      meta.u32(op.a);
      meta.u32(op.b);
      meta.f32(op.imm);
    }
  }
  const uint64_t metaOffset = kContextHeaderSize;
  const uint64_t metaSize = meta.bytes().size();
  const uint64_t dataOffset = (metaOffset + metaSize + kPageSize - 1) / kPageSize * kPageSize;
  // The total is rounded up to whole pages, as parseContextBinary requires of a binary with a data
  // region.
  out.total = std::max<uint64_t>(kPageSize, (dataOffset + dataSize + kPageSize - 1) / kPageSize * kPageSize);

  Writer head;
  head.raw(kContextMagic, 8);
  head.u32(kFormatVersion);
  head.u32(static_cast<uint32_t>(b.kind));
  head.u32(b.binaryInfoVersion);
  head.i32(b.numNsps);
  head.u64(out.total);
  head.u64(metaOffset);
  head.u64(metaSize);
  head.u64(dataOffset);
  head.u64(dataSize);
  // A fixed 64-byte text field padded with zeros, for example num_nsps=4 when numNsps is 4. The
  // parser here takes the number from the binary field instead.
  char marker[64] = {};
  std::snprintf(marker, sizeof marker, "num_nsps=%d", static_cast<int>(b.numNsps));
  head.raw(marker, sizeof marker);
  head.raw(meta.bytes().data(), metaSize);
  // Brings the head to exactly dataOffset, which both writers rely on when they take its length as
  // the start of the data region. This needs kContextHeaderSize to equal the bytes put before the
  // table: 8 + 4 * 4 + 5 * 8 + 64 = 128.
  head.padTo(kPageSize);
  out.head = std::move(head.bytes());
  return out;
}

}  // namespace

// Every weight must hold its bytes here: dataSize is not consulted, and a weight without bytes is
// recorded with size 0, which parseContextBinary refuses. The stream overload is the one that
// accepts weights with just a size.
std::vector<uint8_t> writeContextBinary(const ContextBinary& b) {
  Layout l = layout(b, [](const WeightDesc& w) { return uint64_t{w.bytes.size()}; });
  std::vector<uint8_t> out = std::move(l.head);
  const uint64_t dataOffset = out.size();
  out.reserve(l.total);
  for (size_t gi = 0; gi < b.graphs.size(); ++gi) {
    for (size_t wi = 0; wi < b.graphs[gi].weights.size(); ++wi) {
      const auto& bytes = b.graphs[gi].weights[wi].bytes;
      // Fills the alignment gap with zeros. The loops visit weights in the order in which layout
      // placed them, so the target is never below the current size and nothing is cut off.
      out.resize(dataOffset + l.rel[gi][wi], 0);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  out.resize(l.total, 0);
  return out;
}

// Holds at most one filled weight at a time instead of the whole data region. A weight without
// bytes is requested from fill, which must deliver exactly dataSize bytes. When that fails, the
// head and the earlier weights are already in the stream, so the caller has to discard the output.
bool writeContextBinary(const ContextBinary& b, std::ostream& out, const WeightBytes& fill, std::string* error) {
  auto sizeOf = [](const WeightDesc& w) { return w.bytes.empty() ? w.dataSize : uint64_t{w.bytes.size()}; };
  const Layout l = layout(b, sizeOf);
  const uint64_t dataOffset = l.head.size();
  out.write(reinterpret_cast<const char*>(l.head.data()), static_cast<std::streamsize>(l.head.size()));
  uint64_t at = l.head.size();
  const char zeros[64] = {};
  // Writes zeros in pieces of up to 64 bytes: from 70 to 200 it writes 64, 64 and 2. The position
  // is tracked in at, so the stream need not be seekable or start at 0.
  auto padTo = [&](uint64_t to) {
    for (; at < to; at += std::min<uint64_t>(to - at, sizeof zeros))
      out.write(zeros, static_cast<std::streamsize>(std::min<uint64_t>(to - at, sizeof zeros)));
  };
  std::vector<uint8_t> filled;
  for (size_t gi = 0; gi < b.graphs.size(); ++gi) {
    const GraphDesc& g = b.graphs[gi];
    for (size_t wi = 0; wi < g.weights.size(); ++wi) {
      const WeightDesc& w = g.weights[wi];
      const std::vector<uint8_t>* bytes = &w.bytes;
      if (w.bytes.empty() && w.dataSize > 0) {
        // Cleared but reused, so its memory serves the next weight. Without a fill function it
        // stays empty and the size test below reports the weight.
        filled.clear();
        if (fill) fill(g, w, filled);
        if (filled.size() != w.dataSize)
          return fail(error, "graph " + g.name + ": weight " + w.name + " has no bytes of its size");
        bytes = &filled;
      }
      padTo(dataOffset + l.rel[gi][wi]);
      out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      at += bytes->size();
    }
  }
  padTo(l.total);
  // A stream stays in its failed state once a write fails, so this one test covers all writes
  // above.
  if (!out) return fail(error, "cannot write the binary");
  return true;
}

// Records are described in place: dataOffset points into data and no payload is copied. As with
// the context binary, out may be partly filled after a failure.
bool parseDlc(const uint8_t* data, uint64_t size, std::vector<DlcRecord>& out,
              std::string* error) {
  out.clear();
  if (data == nullptr) return fail(error, "null buffer");
  if (size < 16) return fail(error, "truncated header");
  if (std::memcmp(data, kDlcMagic, 8) != 0) return fail(error, "bad magic");
  Reader r(data, size);
  r.skip(8);
  if (r.u32() != kFormatVersion) return fail(error, "unsupported container version");
  uint32_t count = 0;
  // The fixed part of a record is 16 bytes: type 4, name length 4, data size 8.
  if (!r.count(count, 16)) return fail(error, "record count exceeds the container");
  std::set<std::string> names;
  out.resize(count);
  for (auto& rec : out) {
    rec.type = r.u32();
    uint32_t nameLength = r.u32();
    rec.dataSize = r.u64();
    // The name is read by hand because the data size stands between its length and its characters,
    // which str does not allow for.
    if (!r.ok() || nameLength == 0 || nameLength > kMaxNameLength || !r.need(nameLength))
      return fail(error, "bad record header");
    rec.name.assign(reinterpret_cast<const char*>(data + r.pos()), nameLength);
    r.skip(nameLength);
    if (rec.name.find('\0') != std::string::npos) return fail(error, "NUL in record name");
    if (!names.insert(rec.name).second) return fail(error, "duplicate record " + rec.name);
    // The payload starts at the next multiple of 64 from the container's start: at position 70
    // this skips 58 bytes to 128. The outer remainder turns a full 64 into 0 when the position is
    // already aligned.
    r.skip((64 - r.pos() % 64) % 64);
    if (!r.ok() || rec.dataSize > r.left()) return fail(error, "record data past the end");
    rec.dataOffset = r.pos();
    r.skip(rec.dataSize);
    // Records are padded to 8 bytes, but the padding may be cut short at the end of the container,
    // so the skip is limited to what is left.
    r.skip(std::min<uint64_t>((8 - r.pos() % 8) % 8, r.left()));
  }
  if (!r.ok() || r.left() != 0) return fail(error, "trailing bytes after the last record");
  return true;
}

// The size written is that of bytes, not the dataSize field, so records from parseDlc need their
// bytes filled in before they are written again.
std::vector<uint8_t> writeDlc(const std::vector<DlcRecord>& records) {
  Writer w;
  w.raw(kDlcMagic, 8);
  w.u32(kFormatVersion);
  w.u32(static_cast<uint32_t>(records.size()));
  for (const auto& rec : records) {
    w.u32(rec.type);
    w.u32(static_cast<uint32_t>(rec.name.size()));
    w.u64(rec.bytes.size());
    w.raw(rec.name.data(), rec.name.size());
    w.padTo(64);
    w.raw(rec.bytes.data(), rec.bytes.size());
    w.padTo(8);
  }
  return std::move(w.bytes());
}

// Rounds to the nearest half value, ties to the one with an even last bit. The work is done on the
// bit pattern, with the sign set aside, so comparing absf compares magnitudes.
uint16_t floatToHalf(float value) {
  uint32_t f;
  std::memcpy(&f, &value, 4);
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t absf = f & 0x7FFFFFFFu;
  if (absf >= 0x7F800000u) {  // inf or NaN
    return static_cast<uint16_t>(sign | 0x7C00u | (absf > 0x7F800000u ? 0x200u : 0u));
  }
  // The bound is 65520, midway between the largest half, 65504, and 65536. The tie goes to the
  // even side, which is infinity; 65519 still becomes 65504.
  if (absf >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // overflow
  if (absf < 0x38800000u) {  // subnormal half or zero
    // Below 2^-25, half of the smallest subnormal, the result is a zero that keeps its sign.
    // Exactly 2^-25 goes on and is rounded to 0 as a tie.
    if (absf < 0x33000000u) return static_cast<uint16_t>(sign);
    const uint32_t exp = absf >> 23;
    const uint32_t mant = (absf & 0x7FFFFFu) | 0x800000u;
    // Places the mantissa, with its leading 1, in units of 2^-24. For 2^-24 itself exp is 103, the
    // shift is 23 and the result is 1. Rounding up may carry to 0x400, which is correctly the
    // smallest normal half.
    const uint32_t shift = 126 - exp;  // 14..24
    uint32_t half = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Subtracting 112 << 23 moves the exponent bias from 127 to 15, and the shift drops 13 mantissa
  // bits: 1.0 is 0x3F800000, leaves 0x07800000 and gives 0x3C00. A carry from rounding runs into
  // the exponent, as it should.
  uint32_t half = ((absf - 0x38000000u) >> 13);
  const uint32_t rem = absf & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

// Exact, since each finite half has a float of the same value. Infinity stays infinity, and a NaN
// keeps its mantissa bits.
float halfToFloat(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t f;
  if (exp == 0) {
    if (mant == 0) {
      f = sign;
    } else {
      // Float can hold a half subnormal as a normal number, so the mantissa is shifted until its
      // leading 1 reaches bit 10. For 0x0001 that takes 10 steps, taking exp from 113 to 103,
      // which is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      f = sign | (exp << 23) | ((mant & 0x3FFu) << 13);
    }
  } else if (exp == 0x1F) {
    f = sign | 0x7F800000u | (mant << 13);
  } else {
    f = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float v;
  std::memcpy(&v, &f, 4);
  return v;
}

namespace {
// Copied with memcpy because tensor bytes need not be aligned for T.
template <typename T>
T readAs(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void writeAs(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
// The range is tested before rounding, so the rounded value fits in T. Halves round away from
// zero: 2.5 gives 3 and -2.5 gives -3.
template <typename T>
T saturate(double v) {
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (!(v >= lo)) return std::numeric_limits<T>::min();  // NaN saturates low
  if (v > hi) return std::numeric_limits<T>::max();
  return static_cast<T>(std::llround(v));
}
}  // namespace

// Fixed-point values are (q + offset) * scale, so the offset is added, not subtracted: a stored 30
// with offset -10 and scale 0.5 reads as 10. The sum is done in double, where 32-bit operands
// cannot overflow. Large 32-bit integers may lose low digits in the float result.
float loadElement(const uint8_t* p, uint32_t t, float scale, int32_t offset) {
  double q = 0;
  switch (t) {
    case 0x0008: case 0x0308: q = readAs<int8_t>(p); break;
    case 0x0016: case 0x0316: q = readAs<int16_t>(p); break;
    case 0x0032: case 0x0332: q = readAs<int32_t>(p); break;
    case 0x0108: case 0x0408: q = readAs<uint8_t>(p); break;
    case 0x0116: case 0x0416: q = readAs<uint16_t>(p); break;
    case 0x0132: case 0x0432: q = readAs<uint32_t>(p); break;
    case 0x0216: return halfToFloat(readAs<uint16_t>(p));
    case 0x0232: return readAs<float>(p);
    default: return 0.0f;
  }
  if (isFixedPoint(t)) return static_cast<float>((q + offset) * static_cast<double>(scale));
  return static_cast<float>(q);
}

// Inverts loadElement: 10 with scale 0.5 and offset -10 becomes 10 / 0.5 + 10 = 30. Integers out
// of range are clamped, so 300 stored as an unsigned 8-bit integer gives 255. A scale of 0 stores
// 0 rather than dividing. The float types are written from value itself, and an unhandled type
// leaves the bytes untouched.
void storeElement(uint8_t* p, uint32_t t, float scale, int32_t offset, float value) {
  double q = value;
  if (isFixedPoint(t)) q = (scale != 0.0f) ? value / static_cast<double>(scale) - offset : 0.0;
  switch (t) {
    case 0x0008: case 0x0308: writeAs(p, saturate<int8_t>(q)); break;
    case 0x0016: case 0x0316: writeAs(p, saturate<int16_t>(q)); break;
    case 0x0032: case 0x0332: writeAs(p, saturate<int32_t>(q)); break;
    case 0x0108: case 0x0408: writeAs(p, saturate<uint8_t>(q)); break;
    case 0x0116: case 0x0416: writeAs(p, saturate<uint16_t>(q)); break;
    case 0x0132: case 0x0432: writeAs(p, saturate<uint32_t>(q)); break;
    case 0x0216: writeAs(p, floatToHalf(value)); break;
    case 0x0232: writeAs(p, value); break;
    default: break;
  }
}

}  // namespace tevra::sim
