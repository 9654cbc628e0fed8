/*
 * Builds raw QNN tensor records with real buffers behind them, so that code working on graph
 * tensors can run without a graph. Specs are collected first through add() and addKVPair();
 * build() then makes the records, groups them into chains, gives each chain one allocation and
 * binds its tensors at rising offsets. The API object is created last and shares the same buffer
 * manager. Tensors, their data and key/value descriptions can be looked up only after build().
 */
#include "support/GraphTensors.hpp"

#include <stdexcept>

#include "support/ResourceManager.hpp"

namespace tevra::test {

GraphTensors::GraphTensors(uint32_t batchSize)
    : m_batchSize(batchSize), m_io(std::make_shared<dunmar::IOTensor>()) {}

GraphTensors::~GraphTensors() {
  // m_api is still null when build() did not run or threw before its end.
  if (m_api) m_api->setIOTensor(nullptr);
}

std::string GraphTensors::kvName(const std::string& prefix, const char* kind, uint32_t layer, uint32_t head,
                                 bool input) {
  // An empty prefix with kind "key", layer 0, head 1 and input gives "key_0_h1_in".
  return prefix + kind + "_" + std::to_string(layer) + "_h" + std::to_string(head) + (input ? "_in" : "_out");
}

void GraphTensors::add(const GraphTensorSpec& spec) { m_specs.push_back(spec); }

void GraphTensors::addKVPair(const std::string& prefix, uint32_t layer, uint32_t head, uint32_t heads,
                             uint32_t embed, uint32_t length, uint32_t ar, Qnn_DataType_t dtype,
                             uint32_t copies, uint64_t capacityBytes, float scale, int32_t offset,
                             uint32_t dataFormat) {
  const uint64_t width = dunmar::QnnUtils::DataType(dtype).size();
  const uint64_t cacheBytes = static_cast<uint64_t>(heads) * embed * length * width * copies;
  // The input takes at least the capacity, and its output is placed behind that. With 1 head,
  // embed 4, length 8, ar 2, one-byte values and one copy, the cache is 32 bytes and the output 8;
  // a capacity of 48 moves the output's start from 32 to 48.
  const uint64_t bytes = std::max(cacheBytes, capacityBytes);
  const std::string keyIn = kvName(prefix, "key", layer, head, true);
  const std::string valIn = kvName(prefix, "value", layer, head, true);
  // Keys have the length as their last dimension and values have it before `embed`. Values also
  // get twice the scale, so a mix-up of the two encodings shows.
  add({keyIn, dtype, {1, heads, embed, length}, scale, offset, dataFormat, "", bytes});
  add({kvName(prefix, "key", layer, head, false), dtype, {1, heads, embed, ar}, scale, offset, dataFormat, keyIn,
       static_cast<uint64_t>(heads) * embed * ar * width * copies});
  add({valIn, dtype, {1, heads, length, embed}, scale * 2, offset, dataFormat, "", bytes});
  add({kvName(prefix, "value", layer, head, false), dtype, {1, heads, ar, embed}, scale * 2, offset, dataFormat,
       valIn, static_cast<uint64_t>(heads) * embed * ar * width * copies});
  // The size without the extra capacity, which kvPair() hands on as keyCacheBytes.
  m_keyCacheBytes[keyIn] = cacheBytes;
}

void GraphTensors::build() {
  if (!m_io->initialize(nullptr, 64, nullptr)) throw std::runtime_error("IO buffer manager refused set-up");
  std::map<std::string, Qnn_Tensor_t*> records;
  for (const GraphTensorSpec& s : m_specs) {
    // The record points at this stored name and at the stored dimensions, and later steps keep the
    // record's own address. Elements of these containers must therefore stay in place while more
    // are added.
    m_names.push_back(s.name);
    m_dims.push_back(s.dims);
    Qnn_Tensor_t t{};
    t.version = QNN_TENSOR_VERSION_1;
    Qnn_TensorV1_t& v = t.v1;
    v.id = static_cast<uint32_t>(m_records.size() + 1);
    v.name = m_names.back().c_str();
    v.type = QNN_TENSOR_TYPE_APP_WRITE;
    v.dataFormat = s.dataFormat;
    v.dataType = s.dtype;
    v.quantizeParams.encodingDefinition = QNN_DEFINITION_DEFINED;
    v.quantizeParams.quantizationEncoding = QNN_QUANTIZATION_ENCODING_SCALE_OFFSET;
    v.quantizeParams.scaleOffsetEncoding = {s.scale, s.offset};
    v.rank = static_cast<uint32_t>(m_dims.back().size());
    v.dimensions = m_dims.back().data();
    v.memType = QNN_TENSORMEMTYPE_RAW;
    m_records.push_back(t);
    records[s.name] = &m_records.back();
    m_tensors.emplace(s.name, dunmar::QnnUtils::Tensor(&m_records.back(), m_batchSize));
  }
  // Chains: a tensor without `behind` starts one; followers are laid out in order behind it.
  std::map<std::string, std::string> rootOf;
  std::map<std::string, std::vector<const GraphTensorSpec*>> chains;
  std::vector<std::string> roots;
  for (const GraphTensorSpec& s : m_specs) {
    if (s.behind.empty()) {
      rootOf[s.name] = s.name;
      roots.push_back(s.name);
      chains[s.name].push_back(&s);
    } else {
      // Specs are walked in the order added, so the tensor named by `behind` must come earlier.
      // Naming a follower joins that follower's chain at its end: with B behind A and then C
      // behind B, the layout is A, B, C.
      const auto it = rootOf.find(s.behind);
      if (it == rootOf.end()) throw std::runtime_error("tensor placed behind an unknown tensor: " + s.name);
      rootOf[s.name] = it->second;
      chains[it->second].push_back(&s);
    }
  }
  for (const std::string& root : roots) {
    uint64_t total = 0;
    for (const GraphTensorSpec* s : chains[root]) {
      // An explicit byte size wins over the one from the dimensions. The binding loop below must
      // use the same rule, or offsets would run past the allocation.
      const uint64_t size = s->bytes != 0 ? s->bytes : m_tensors.at(s->name).dims.getSize();
      total += size;
    }
    // An empty chain still asks for 1 byte, and index 0 is taken as failure.
    const uint64_t index = m_io->allocateChunk(total == 0 ? 1 : total);
    if (index == 0) throw std::runtime_error("allocation failed");
    uint64_t offset = 0;
    for (const GraphTensorSpec* s : chains[root]) {
      const uint64_t size = s->bytes != 0 ? s->bytes : m_tensors.at(s->name).dims.getSize();
      if (!m_io->mapFusedBufferOffset(records.at(s->name), index, offset, nullptr, size))
        throw std::runtime_error("binding failed: " + s->name);
      offset += size;
    }
  }
  m_api = std::make_unique<dunmar::QnnApi>(nullptr, std::make_shared<tevra::ResourceManager>());
  m_api->setIOTensor(m_io);
}

const dunmar::QnnUtils::Tensor& GraphTensors::tensor(const std::string& name) const { return m_tensors.at(name); }

// Throws std::out_of_range for a name that was not built.
uint8_t* GraphTensors::data(const std::string& name) {
  return static_cast<uint8_t*>(m_io->getBuffer(m_tensors.at(name).tensor));
}

// The description points into m_tensors, so it must not outlive this object. A pair that was not
// added, or not yet built, throws std::out_of_range.
dunmar::KVPairDescription GraphTensors::kvPair(const std::string& prefix, uint32_t layer, uint32_t head) const {
  dunmar::KVPairDescription d;
  const std::string keyIn = kvName(prefix, "key", layer, head, true);
  d.keyIn = &m_tensors.at(keyIn);
  d.keyCacheBytes = m_keyCacheBytes.at(keyIn);
  d.keyOut = &m_tensors.at(kvName(prefix, "key", layer, head, false));
  d.valueIn = &m_tensors.at(kvName(prefix, "value", layer, head, true));
  d.valueOut = &m_tensors.at(kvName(prefix, "value", layer, head, false));
  return d;
}

}  // namespace tevra::test
