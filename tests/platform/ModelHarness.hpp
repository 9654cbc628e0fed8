// Drives generated model graphs through the simulated backend's function table: the
// backend, a context from a generated binary, graphs with heap buffers per tensor, and a
// decoder loop that keeps the KV cache itself (flat concat, flat scatter or the native
// tiled layout) the way a cache manager would.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QnnInterface.h"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "SimLib.hpp"

namespace tevra::test::models {

using json = nlohmann::json;

// Tiled byte offsets written from the layout's description (independent of the platform's).
inline uint64_t tiledKey(uint32_t p, uint32_t j, uint32_t positions, uint32_t dims) {
  const uint64_t pk = positions < 256 ? positions : 256;
  const uint64_t block = p / pk, within = p % pk;
  return block * pk * dims + (j / 32) * pk * 32 + ((within / 32) * 1024 + ((j / 4) % 8) * 128 +
                                                   (p % 32) * 4 + j % 4);
}
inline uint64_t tiledValue(uint32_t p, uint32_t j, uint32_t positions, uint32_t dims) {
  const uint64_t pv = dims < 64 ? dims : 64;
  return (j / pv) * positions * pv + (p / 32) * pv * 32 +
         (((j % pv) / 32) * 1024 + ((p / 4) % 8) * 128 + (j % 32) * 4 + p % 4);
}

// The HTP backend with its device, or (library "libQnnGpu.so") the GPU backend, which has
// none.
class Backend {
 public:
  explicit Backend(const char* library = "libQnnHtp.so") : lib(library) {
    const QnnInterface_t** list = nullptr;
    uint32_t n = 0;
    auto get = lib.sym<QnnInterfaceGetProvidersFn_t>("QnnInterface_getProviders");
    lib.sym<void (*)()>("TvSimHtp_reset")();
    EXPECT_EQ(get(&list, &n), QNN_SUCCESS);
    provider = list[0];
    qnn = list[0]->QNN_INTERFACE_VER_NAME;
    EXPECT_EQ(qnn.backendCreate(nullptr, nullptr, &backend), QNN_SUCCESS);
    if (std::string(library) != "libQnnGpu.so") {
      EXPECT_EQ(qnn.deviceCreate(nullptr, nullptr, &device), QNN_SUCCESS);
    }
  }
  ~Backend() {
    for (auto c : contexts) qnn.contextFree(c, nullptr);
    if (device) qnn.deviceFree(device);
    qnn.backendFree(backend);
  }
  Qnn_ContextHandle_t context(const std::vector<uint8_t>& bytes) {
    Qnn_ContextHandle_t ctx = nullptr;
    EXPECT_EQ(qnn.contextCreateFromBinary(backend, device, nullptr, bytes.data(), bytes.size(), &ctx,
                                          nullptr),
              QNN_SUCCESS);
    contexts.push_back(ctx);
    return ctx;
  }

  SimLib lib;
  const QnnInterface_t* provider = nullptr;
  QNN_INTERFACE_VER_TYPE qnn{};
  Qnn_BackendHandle_t backend = nullptr;
  Qnn_DeviceHandle_t device = nullptr;
  std::vector<Qnn_ContextHandle_t> contexts;
};

// One graph with a heap buffer per tensor.
class Graph {
 public:
  Graph(Backend& b, Qnn_ContextHandle_t ctx, const sim::GraphDesc& d) : desc(d), m_b(b) {
    EXPECT_EQ(b.qnn.graphRetrieve(ctx, d.name.c_str(), &handle), QNN_SUCCESS) << d.name;
    for (const auto& t : d.inputs) add(t, m_in);
    for (const auto& t : d.outputs) add(t, m_out);
  }
  uint8_t* in(const std::string& n) { return find(m_in, n).buf.data(); }
  uint8_t* out(const std::string& n) { return find(m_out, n).buf.data(); }
  bool hasIn(const std::string& n) const { return has(m_in, n); }
  bool hasOut(const std::string& n) const { return has(m_out, n); }
  const sim::TensorDesc& inDesc(const std::string& n) { return *find(m_in, n).desc; }
  const sim::TensorDesc& outDesc(const std::string& n) { return *find(m_out, n).desc; }
  // Lets an input read another graph's output buffer (the hidden state between splits).
  void share(const std::string& input, uint8_t* data) {
    auto& t = find(m_in, input);
    t.tensor.v1.clientBuf.data = data;
  }
  // Lets an output write into another buffer (a GPU cache output into its input's).
  void shareOut(const std::string& output, uint8_t* data) {
    auto& t = find(m_out, output);
    t.tensor.v1.clientBuf.data = data;
  }
  // The buffer a tensor uses now (its own or a shared one).
  uint8_t* inData(const std::string& n) { return static_cast<uint8_t*>(find(m_in, n).tensor.v1.clientBuf.data); }
  uint8_t* outData(const std::string& n) { return static_cast<uint8_t*>(find(m_out, n).tensor.v1.clientBuf.data); }
  Qnn_ErrorHandle_t execute() {
    std::vector<Qnn_Tensor_t> in, out;
    for (auto& t : m_in) in.push_back(t.tensor);
    for (auto& t : m_out) out.push_back(t.tensor);
    return m_b.qnn.graphExecute(handle, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                static_cast<uint32_t>(out.size()), nullptr, nullptr);
  }

  Qnn_GraphHandle_t handle = nullptr;
  sim::GraphDesc desc;

 private:
  struct T {
    const sim::TensorDesc* desc;
    std::vector<uint32_t> dims;
    std::vector<uint8_t> buf;
    Qnn_Tensor_t tensor{};
  };
  void add(const sim::TensorDesc& d, std::vector<T>& list) {
    T t;
    t.desc = &d;
    t.dims = d.dims;
    t.buf.assign(sim::elementCount(d.dims) * sim::elementBytes(d.dataType), 0);
    list.push_back(std::move(t));
  }
  T& find(std::vector<T>& list, const std::string& n) {
    for (auto& t : list) {
      if (t.desc->name != n) continue;
      // Pointers are fixed once the list is complete.
      t.tensor.version = QNN_TENSOR_VERSION_1;
      t.tensor.v1.id = t.desc->id;
      t.tensor.v1.dataType = static_cast<Qnn_DataType_t>(t.desc->dataType);
      t.tensor.v1.rank = static_cast<uint32_t>(t.dims.size());
      t.tensor.v1.dimensions = t.dims.data();
      t.tensor.v1.memType = QNN_TENSORMEMTYPE_RAW;
      if (!t.tensor.v1.clientBuf.data) t.tensor.v1.clientBuf.data = t.buf.data();
      t.tensor.v1.clientBuf.dataSize = static_cast<uint32_t>(t.buf.size());
      return t;
    }
    ADD_FAILURE() << "graph " << desc.name << " has no tensor " << n;
    static T none;
    none.buf.assign(64, 0);
    return none;
  }
  static bool has(const std::vector<T>& list, const std::string& n) {
    for (const auto& t : list)
      if (t.desc->name == n) return true;
    return false;
  }

 public:
  // Every tensor gets its descriptor fields once (find fills them).
  void bind() {
    for (auto& t : m_in) find(m_in, t.desc->name);
    for (auto& t : m_out) find(m_out, t.desc->name);
  }

 private:
  Backend& m_b;
  std::vector<T> m_in, m_out;
};

// A generated decoder (or probe) with all its variants, driven step by step with a cache
// the loop keeps itself.
class Decoder {
 public:
  struct Options {
    std::string layout = "concat";  // concat, scatter, native
    std::string position = "rope";  // rope (float32 tables), position_ids
    double theta = 10000.0;
  };

  Decoder(Backend& b, const json& model) : m_b(b) {
    bytes = sim::fixtures::makeContextBinary(json{{"models", json::array({model})}});
    std::string error;
    EXPECT_TRUE(sim::parseContextBinary(bytes.data(), bytes.size(), m_binary, &error)) << error;
    m_ctx = b.context(bytes);
    opt.layout = model.value("kv", json::object()).value("layout", std::string("concat"));
    opt.position = model.value("position", std::string("rope"));
    opt.theta = model.value("rope_theta", 10000.0);
    layers = model.value("layers", 1u);
    kvHeads = model.value("kv_heads", model.value("heads", 1u));
    headDim = model.value("head_dim", model.value("hidden", 64u) / model.value("heads", 1u));
    ropeDim = model.value("rope_dim", headDim / 2);
    vocab = model.value("vocab", 0u);
    for (const auto& g : m_binary.graphs) m_graphs.push_back(std::make_unique<Graph>(b, m_ctx, g));
    for (auto& g : m_graphs) g->bind();
    m_keys.assign(layers, {});
    m_values.assign(layers, {});
  }

  // Graph splits of variant (AR, CL), in split order.
  std::vector<Graph*> variant(uint32_t ar, uint32_t cl) {
    std::vector<Graph*> out;
    const std::string stem = "_ar" + std::to_string(ar) + "_cl" + std::to_string(cl);
    for (auto& g : m_graphs) {
      const auto& n = g->desc.name;
      const auto at = n.find(stem);
      if (at != std::string::npos && (at + stem.size() == n.size() || n[at + stem.size()] == '_'))
        out.push_back(g.get());
    }
    return out;
  }

  // Runs `tokens` (at most AR) at variant (AR, CL) after the cached positions; returns the
  // dequantised logits rows of the last split (every row the graph outputs) and appends the
  // new rows to the cache.
  std::vector<std::vector<float>> step(const std::vector<int32_t>& tokens, uint32_t ar, uint32_t cl) {
    auto splits = variant(ar, cl);
    EXPECT_FALSE(splits.empty()) << "no variant AR-" << ar << " CL-" << cl;
    const uint32_t n = static_cast<uint32_t>(tokens.size());
    const uint32_t past = static_cast<uint32_t>(m_positions);
    const bool concat = opt.layout == "concat";
    const bool native = opt.layout == "native";
    const uint32_t slots = concat ? cl - ar : cl;
    // Slots: past positions first; new rows behind them (concat: in the new-row columns,
    // native: from the next multiple of 32).
    const uint32_t newIdx = concat ? cl - ar : native ? (past + 31) / 32 * 32 : past;
    EXPECT_LE(past, slots);
    for (size_t s = 0; s < splits.size(); ++s) {
      Graph& g = *splits[s];
      if (s > 0) {
        for (const auto& t : g.desc.inputs)
          if (t.name.rfind("hidden_state_", 0) == 0) g.share(t.name, splits[s - 1]->out(t.name));
      } else if (g.hasIn("input_ids")) {
        auto* ids = reinterpret_cast<int32_t*>(g.in("input_ids"));
        for (uint32_t r = 0; r < ar; ++r) ids[r] = r < n ? tokens[r] : 0;
      }
      writeMask(g, ar, cl, n, past, newIdx);
      writePositions(g, ar, n, past);
      if (g.hasIn("cache_index")) {
        auto* ci = reinterpret_cast<int32_t*>(g.in("cache_index"));
        for (uint32_t r = 0; r < ar; ++r) ci[r] = static_cast<int32_t>(newIdx + r);
      }
      for (uint32_t l = 0; l < layers; ++l) {
        const std::string k = "past_key_" + std::to_string(l) + "_in";
        if (g.hasIn(k)) writeCache(g, l, slots, past);
        writeLinearState(g, l);
      }
      if (g.hasIn("linear_attn_mask")) {
        const auto& d = g.inDesc("linear_attn_mask");
        for (uint32_t r = 0; r < ar; ++r)
          sim::storeElement(g.in("linear_attn_mask") + 2 * r, d.dataType, d.scale, d.offset, r < n ? 1.0f : 0.0f);
      }
      if (tamper) tamper(g, s, past);
      EXPECT_EQ(g.execute(), QNN_SUCCESS) << g.desc.name;
    }
    for (auto* g : splits)
      for (uint32_t l = 0; l < layers; ++l) {
        if (g->hasOut("past_key_" + std::to_string(l) + "_out")) readNew(*g, l, ar, n);
        readLinearState(*g, l);
      }
    m_positions += n;
    Graph& last = *splits.back();
    if (!last.hasOut("logits")) return {};
    const auto& lt = last.outDesc("logits");
    const uint32_t rows = lt.dims[2];
    std::vector<std::vector<float>> logits(rows, std::vector<float>(vocab));
    const uint32_t eb = sim::elementBytes(lt.dataType);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t v = 0; v < vocab; ++v)
        logits[r][v] = sim::loadElement(last.out("logits") + (uint64_t{r} * vocab + v) * eb, lt.dataType,
                                        lt.scale, lt.offset);
    return logits;
  }

  size_t positions() const { return m_positions; }
  // Forgets the cached positions from n on (the next step overwrites them).
  void rewind(size_t n) { m_positions = std::min(m_positions, n); }
  // Applies a binary section to every graph of the model.
  void applySection(const std::vector<uint8_t>& section) {
    QnnContext_Buffer_t buf{};
    buf.version = QNN_CONTEXT_BUFFER_VERSION_1;
    buf.v1.memType = QNN_CONTEXTMEMTYPE_RAW;
    buf.v1.binaryBuf = {const_cast<uint8_t*>(section.data()), section.size()};
    for (auto& g : m_graphs)
      EXPECT_EQ(m_b.qnn.contextApplyBinarySection(m_ctx, g->handle, QNN_CONTEXT_SECTION_UPDATABLE, &buf,
                                                  nullptr, nullptr),
                QNN_SUCCESS)
          << g->desc.name;
  }
  // Called with each split's graph (split index, cached positions) after its inputs are
  // written and before it executes: lets a test damage what the graph sees.
  std::function<void(Graph&, size_t, uint32_t)> tamper;
  std::vector<uint8_t> bytes;
  Options opt;
  uint32_t layers = 0, kvHeads = 0, headDim = 0, ropeDim = 0, vocab = 0;

 private:
  void writeMask(Graph& g, uint32_t ar, uint32_t cl, uint32_t n, uint32_t past, uint32_t newIdx) {
    const auto& d = g.inDesc("attention_mask");
    const uint32_t eb = sim::elementBytes(d.dataType);
    const bool isFloat = (d.dataType >> 8) == 2;
    uint8_t* m = g.in("attention_mask");
    auto set = [&](uint32_t r, uint32_t c, bool on) {
      uint8_t* e = m + (uint64_t{r} * cl + c) * eb;
      if (isFloat) sim::storeElement(e, d.dataType, 1.0f, 0, on ? 0.0f : -1000.0f);
      else std::memset(e, on ? 0xFF : 0, eb);
    };
    for (uint32_t r = 0; r < ar; ++r)
      for (uint32_t c = 0; c < cl; ++c) {
        const bool on = r < n && (c < past || (c >= newIdx && c <= newIdx + r));
        set(r, c, on);
      }
  }

  void writePositions(Graph& g, uint32_t ar, uint32_t n, uint32_t past) {
    if (g.hasIn("position_ids")) {
      auto* p = reinterpret_cast<int32_t*>(g.in("position_ids"));
      for (uint32_t r = 0; r < ar; ++r) p[r] = r < n ? static_cast<int32_t>(past + r) : 0;
      return;
    }
    if (!g.hasIn("position_ids_sin")) return;
    for (const char* name : {"position_ids_sin", "position_ids_cos"}) {
      const auto& d = g.inDesc(name);
      const bool sine = name[13] == 's';
      // Rows of the rope width, or of twice it ("concat": the frequencies repeat).
      const uint32_t width = d.dims[3];
      for (uint32_t r = 0; r < ar; ++r) {
        const double p = r < n ? past + r : 0;
        for (uint32_t k = 0; k < width; ++k) {
          const double a = p / std::pow(opt.theta, static_cast<double>(k % ropeDim) / ropeDim);
          sim::storeElement(g.in(name) + (uint64_t{r} * width + k) * sim::elementBytes(d.dataType),
                            d.dataType, d.scale, d.offset, static_cast<float>(sine ? std::sin(a) : std::cos(a)));
        }
      }
    }
  }

  // The cache input of layer l: slot p holds position p; empty slots the clear value.
  void writeCache(Graph& g, uint32_t l, uint32_t slots, uint32_t past) {
    const std::string k = "past_key_" + std::to_string(l) + "_in", v = "past_value_" + std::to_string(l) + "_in";
    const auto& kd = g.inDesc(k);
    const uint32_t eb = sim::elementBytes(kd.dataType);
    const bool native = kd.dataFormat == 8;
    const bool quant = (kd.dataType >> 8) == 4;
    uint8_t* kp = g.in(k);
    uint8_t* vp = g.in(v);
    const uint64_t size = uint64_t{kvHeads} * headDim * slots * eb;
    // Clear value: 0x80.. for quantised flat caches, 0 for native and float caches.
    if (quant && !native) {
      for (uint64_t i = 0; i < size; i += eb) {
        std::memset(kp + i, 0, eb);
        std::memset(vp + i, 0, eb);
        kp[i + eb - 1] = vp[i + eb - 1] = 0x80;
      }
    } else {
      std::memset(kp, 0, size);
      std::memset(vp, 0, size);
    }
    for (uint32_t h = 0; h < kvHeads; ++h)
      for (uint32_t p = 0; p < past; ++p)
        for (uint32_t j = 0; j < headDim; ++j) {
          const uint8_t* kc = &m_keys[l][((uint64_t{h} * m_cap + p) * headDim + j) * eb];
          const uint8_t* vc = &m_values[l][((uint64_t{h} * m_cap + p) * headDim + j) * eb];
          if (native) {
            kp[uint64_t{h} * slots * headDim + tiledKey(p, j, slots, headDim)] = kc[0] ^ 0x80;
            vp[uint64_t{h} * slots * headDim + tiledValue(p, j, slots, headDim)] = vc[0] ^ 0x80;
          } else {
            std::memcpy(kp + ((uint64_t{h} * headDim + j) * slots + p) * eb, kc, eb);
            std::memcpy(vp + ((uint64_t{h} * slots + p) * headDim + j) * eb, vc, eb);
          }
        }
  }

  // Linear-attention state of layer l: the convolution window and the recurrent state the
  // previous step left (zero at first).
  void writeLinearState(Graph& g, uint32_t l) {
    const std::string c = "conv_state_" + std::to_string(l) + "_in", r = "recurrent_state_" + std::to_string(l) + "_in";
    if (!g.hasIn(c)) return;
    const auto& cd = g.inDesc(c);
    const auto& rd = g.inDesc(r);
    const size_t cb = sim::elementCount(cd.dims) * sim::elementBytes(cd.dataType);
    const size_t rb = sim::elementCount(rd.dims) * sim::elementBytes(rd.dataType);
    if (m_conv.size() <= l) m_conv.resize(l + 1), m_rec.resize(l + 1);
    if (m_conv[l].empty()) m_conv[l].assign(cb, 0), m_rec[l].assign(rb, 0);
    std::memcpy(g.in(c), m_conv[l].data(), cb);
    std::memcpy(g.in(r), m_rec[l].data(), rb);
  }
  // The next state: the newest (input width) steps of the convolution output, and the
  // recurrent output.
  void readLinearState(Graph& g, uint32_t l) {
    const std::string c = "conv_state_" + std::to_string(l), r = "recurrent_state_" + std::to_string(l);
    if (!g.hasOut(c + "_out")) return;
    const auto& in = g.inDesc(c + "_in");
    const auto& out = g.outDesc(c + "_out");
    const size_t row = uint64_t{in.dims[3]} * sim::elementBytes(in.dataType);
    const size_t skip = (out.dims[2] - in.dims[2]) * row;
    std::memcpy(m_conv[l].data(), g.out(c + "_out") + skip, in.dims[2] * row);
    std::memcpy(m_rec[l].data(), g.out(r + "_out"), m_rec[l].size());
  }

  // Appends the new rows of layer l (flat or tiled outputs) to the cache in flat form.
  void readNew(Graph& g, uint32_t l, uint32_t ar, uint32_t n) {
    const std::string k = "past_key_" + std::to_string(l) + "_out", v = "past_value_" + std::to_string(l) + "_out";
    const auto& kd = g.outDesc(k);
    const uint32_t eb = sim::elementBytes(kd.dataType);
    const bool native = kd.dataFormat == 8;
    if (m_keys[l].empty()) {
      m_keys[l].assign(uint64_t{kvHeads} * m_cap * headDim * eb, 0);
      m_values[l].assign(m_keys[l].size(), 0);
    }
    const uint8_t* kp = g.out(k);
    const uint8_t* vp = g.out(v);
    for (uint32_t h = 0; h < kvHeads; ++h)
      for (uint32_t r = 0; r < n; ++r)
        for (uint32_t j = 0; j < headDim; ++j) {
          uint8_t* kc = &m_keys[l][((uint64_t{h} * m_cap + m_positions + r) * headDim + j) * eb];
          uint8_t* vc = &m_values[l][((uint64_t{h} * m_cap + m_positions + r) * headDim + j) * eb];
          if (native) {
            kc[0] = kp[uint64_t{h} * ar * headDim + tiledKey(r, j, ar, headDim)] ^ 0x80;
            vc[0] = vp[uint64_t{h} * ar * headDim + tiledValue(r, j, ar, headDim)] ^ 0x80;
          } else {
            std::memcpy(kc, kp + ((uint64_t{h} * headDim + j) * ar + r) * eb, eb);
            std::memcpy(vc, vp + ((uint64_t{h} * ar + r) * headDim + j) * eb, eb);
          }
        }
  }

  Backend& m_b;
  sim::ContextBinary m_binary;
  Qnn_ContextHandle_t m_ctx = nullptr;
  std::vector<std::unique_ptr<Graph>> m_graphs;
  // Per layer: [head][position][dim] elements as the cache stores them (flat form).
  std::vector<std::vector<uint8_t>> m_keys, m_values;
  std::vector<std::vector<uint8_t>> m_conv, m_rec;  // linear-attention state per layer
  static constexpr uint64_t m_cap = 4096;
  size_t m_positions = 0;
};

inline int32_t argmax(const std::vector<float>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace tevra::test::models
