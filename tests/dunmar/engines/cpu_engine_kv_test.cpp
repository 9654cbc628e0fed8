// The CPU engine's KV cache outside runs: its file (header, size, a continuation after restore
// equal to the uninterrupted one, refusals), heads copied in from 8-bit data, and two engines
// taking turns on one engine state.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CpuEngineFixture.hpp"
#include "dunmar/common/IOBuffer.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "dunmar/models/QnnCpuModel.hpp"

namespace {
namespace cpu_engine_kv_test {

using nlohmann::json;
using namespace tevra::test::cpu;

// A path that cannot be opened gives an empty vector rather than an error, so callers notice it
// through their size checks.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation matters when a case writes a shorter image over a longer file: no old tail is left
// behind to make up the missing bytes.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The next `steps` greedy logits rows after `tokens` already cached at `past`.
std::vector<std::vector<float>> continuation(dunmar::Engine& engine, int32_t token, size_t past, int steps) {
  std::vector<std::vector<float>> rows;
  std::vector<float> logits;
  for (int s = 0; s < steps; ++s) {
    // One token must give one row. The helper returns a value, so it cannot use ASSERT; it records
    // the failure and hands back the shorter list.
    if (engine.process({token}, logits, false) != 1) {
      ADD_FAILURE() << "step " << s;
      break;
    }
    // process() does not move the cached position count; this commit does, and it has to come
    // before the next token is run. Starting at past 5, the first commit is 6.
    engine.updateKV(++past);
    rows.push_back(logits);
    token = argmax(logits);
  }
  return rows;
}

class CpuEngineKvTest : public CpuEngineFixture {
 protected:
  // An engine that has cached the prompt.
  std::unique_ptr<dunmar::CpuEngine> prompted(const json& cfg, size_t n) {
    // The prompt counts as cached only after updateKV(n); without that commit a later save would
    // have no positions to write.
    auto engine = make(cfg);
    std::vector<float> logits;
    EXPECT_EQ(engine->process(prompt(n), logits, false), 1u);
    engine->updateKV(n);
    return engine;
  }
};

TEST_F(CpuEngineKvTest, FileHoldsTheCachedRowsAndRestoresThem) {
  const std::string model = writeModel();
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "8-bit" : "float");
    // The 8-bit case needs its own model: 2 heads over a width of 64 give rows of 32 elements, one
    // whole block, where 4 heads give 16.
    json cfg = config(quantized ? writeModel(llamaDecoder(2, 1), {}, "q.gguf") : model);
    cfg["kv-quantization"] = quantized;
    const uint32_t heads = quantized ? 2 : 4, kvHeads = quantized ? 1 : 2, d = 64 / heads;
    auto first = prompted(cfg, 5);
    const std::string saved = (dir.path() / (quantized ? "q" : "f")).string();
    std::filesystem::create_directories(saved);
    ASSERT_TRUE(first->save(saved));
    const std::vector<uint8_t> bytes = readBytes(saved + "/kv-cache.primary.qnn-cpu");
    // Keys and values, 2 layers, KV heads, 5 positions, row width. Float: 2 * 2 * 2 * 5 * 16 * 4 =
    // 2560 bytes. 8-bit: 2 * 2 * 1 * 5 * 32 = 640 bytes of data plus 4 bytes for each block of 32,
    // here 80, so 720.
    const uint64_t body = 2ull * 2 * kvHeads * 5 * d * (quantized ? 1 : 4) + (quantized ? 2ull * 2 * kvHeads * 5 * (d / 32) * 4 : 0);
    ASSERT_EQ(bytes.size(), 16 + body);
    dunmar::CacheFileSpec h;
    std::memcpy(&h, bytes.data(), sizeof h);
    // Four tensors are the keys and the values of 2 layers. n_heads is the full head count, 4 for
    // the float model, although rows are stored for its 2 KV heads, and dtype is 10 for 8-bit data
    // as well.
    EXPECT_EQ(h.num_tensors, 4u);
    EXPECT_EQ(h.magic, 0xC0DEu);
    EXPECT_EQ(h.dtype, 10);
    EXPECT_EQ(h.n_heads, heads);
    EXPECT_EQ(h.embed_dim, d);
    EXPECT_EQ(h.update_size, 5);

    // A new engine restored from the file continues exactly as the first one does.
    auto second = make(cfg);
    EXPECT_EQ(second->restore(saved, false), 5u);
    const int32_t next = prompt(6).back();
    // Both engines get the same token at position 5 and then choose their own next ones, so a
    // wrongly restored row shows up in the logits, which are compared without a tolerance.
    EXPECT_EQ(continuation(*second, next, 5, 5), continuation(*first, next, 5, 5));
  }

  // Nothing cached: the header alone, which restores to 0 positions.
  auto empty = make(config(model));
  ASSERT_TRUE(empty->save(dir.path().string()));
  EXPECT_EQ(readBytes((dir.path() / "kv-cache.primary.qnn-cpu").string()).size(), 16u);
  EXPECT_EQ(empty->restore(dir.path().string(), false), 0u);
}

TEST_F(CpuEngineKvTest, RefusedFilesLeaveTheCache) {
  const std::string model = writeModel();
  json secondary = config(model);
  // The role is part of the cache file's name, so this engine reads and writes
  // kv-cache.secondary.qnn-cpu.
  secondary["role"] = "secondary";
  auto source = prompted(secondary, 5);
  ASSERT_TRUE(source->save(dir.path().string()));
  const std::string file = (dir.path() / "kv-cache.secondary.qnn-cpu").string();
  const std::vector<uint8_t> good = readBytes(file);
  // There must be rows behind the 16-byte header, so that dropping one byte cuts into the data and
  // not into the header.
  ASSERT_GT(good.size(), 16u);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    std::string line;
  };
  // The edits hit header fields by offset, low byte first: bytes 4 to 7 are the magic, so ef be 00
  // 00 reads as 0xbeef; byte 12 turns the row width 16 into 32; byte 14 turns the 5 positions into
  // 200. An empty line means that no particular log text is required.
  const Case cases[] = {
      {"bad magic", [](std::vector<uint8_t>& b) { b[4] = 0xef; b[5] = 0xbe; b[6] = 0; b[7] = 0; },
       "qnn-cpu: load-kv expected 0xC0DE found 0xbeef"},
      {"one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); }, ""},
      {"other row width", [](std::vector<uint8_t>& b) { b[12] = 32; }, ""},
      {"more positions than the context", [](std::vector<uint8_t>& b) { b[14] = 200; }, ""},
  };
  // The target holds 3 positions and the file 5, so a refused file that still changed the position
  // count would be noticed.
  auto target = prompted(secondary, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the intact image, so the edits do not add up and a refusal belongs to
    // one change.
    std::vector<uint8_t> bytes = good;
    c.change(bytes);
    writeBytes(file, bytes);
    capture.clear();
    EXPECT_EQ(target->restore(dir.path().string(), false), 0u);
    if (!c.line.empty()) {
      EXPECT_TRUE(capture.logged(c.line));
    }
    EXPECT_EQ(target->getModel()->getNPast(), 3u);
  }
  EXPECT_EQ(target->restore((dir.path() / "none").string(), false), 0u);
  EXPECT_TRUE(capture.loggedPrefix("qnn-cpu: load-kv errror reading file "));
  // A cache that cannot be written fails the save with the reason; the engine goes on.
  EXPECT_FALSE(source->save("/proc/no-such-dir"));
  EXPECT_EQ(source->m_lastError, "Failed to write to cache file. Please re-check path");
  // A failed save leaves its text in m_lastError without putting the engine into the failed state,
  // unlike a failed run.
  EXPECT_FALSE(source->failed());
  EXPECT_TRUE(capture.logged("qnn-cpu: save-kv error opening file : /proc/no-such-dir/kv-cache." + source->getRole() +
                             ".qnn-cpu"));
}

// 8-bit source data of a head, zero point 128: keys half-split as the NPU engine holds them.
struct SourceHead {
  // Keys fill the first rows * d bytes and values the second half; scales[0] belongs to the keys
  // and scales[1] to the values.
  std::vector<uint8_t> bytes;
  double scales[2] = {0.02, 0.03};
};

SourceHead sourceHead(uint32_t layer, uint32_t head, uint32_t rows, uint32_t d) {
  SourceHead s;
  s.bytes.resize(2ull * rows * d);
  // Bytes run from 80 to 176, which is -48 to 48 around the zero point. Layer and head shift the
  // pattern, so a head stored in the wrong place changes the data: layer 0 starts at 80 for head 0
  // and at 93 for head 1.
  for (size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<uint8_t>((i * 29 + layer * 7 + head * 13) % 97 + 80);
  return s;
}

// The same data as a KV file of float rows (the cache's own order).
std::vector<uint8_t> fileOf(uint32_t layers, uint32_t kvHeads, uint32_t heads, uint32_t rows, uint32_t d, bool aos) {
  // The magic is not set here and comes from the struct's defaults. The header gets the full head
  // count while the loops below run over the KV heads.
  dunmar::CacheFileSpec h;
  h.num_tensors = 2 * layers;
  h.dtype = 10;
  h.n_heads = static_cast<uint16_t>(heads);
  h.embed_dim = static_cast<uint16_t>(d);
  h.update_size = static_cast<uint16_t>(rows);
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  // The nesting is the file's order: the keys of all layers come first, then the values, each by
  // layer, KV head, position and element.
  for (int which = 0; which < 2; ++which) {
    for (uint32_t l = 0; l < layers; ++l) {
      for (uint32_t k = 0; k < kvHeads; ++k) {
        const SourceHead s = sourceHead(l, k, rows, d);
        for (uint32_t r = 0; r < rows; ++r) {
          for (uint32_t e = 0; e < d; ++e) {
            // Values keep the source order in both layouts. With d = 16, interleaved key elements
            // 0, 1, 2, 3 come from source elements 0, 8, 1, 9.
            uint32_t from = e;
            // Interleaved keys: element 2i is source i, 2i + 1 is source d/2 + i.
            if (which == 0 && aos) from = e % 2 == 0 ? e / 2 : d / 2 + e / 2;
            // With 6 rows of 16 the values start at byte 96, so element 3 of value row 2 is byte
            // 96 + 32 + 3 = 131.
            const uint8_t byte = s.bytes[(which == 0 ? 0 : rows * d) + r * d + from];
            // In float, as the cache is written.
            const float v = (static_cast<float>(byte) - 128.0f) * static_cast<float>(s.scales[which]);
            const auto* p = reinterpret_cast<const uint8_t*>(&v);
            out.insert(out.end(), p, p + 4);
          }
        }
      }
    }
  }
  return out;
}

TEST_F(CpuEngineKvTest, HeadsCopiedIn8BitContinueLikeTheSameCacheLoadedAsFloats) {
  for (bool aos : {false, true}) {
    SCOPED_TRACE(aos ? "AoS" : "half-split");
    const json cfg = config(writeModel(llamaDecoder(), {.aos = aos}));
    const uint32_t rows = 6, d = 16;
    auto copied = make(cfg);
    for (uint32_t l = 0; l < 2; ++l) {
      for (uint32_t k = 0; k < 2; ++k) {
        SourceHead s = sourceHead(l, k, rows, d);
        // No separate call sets the position count: the 6 rows given in update_size have to count
        // as cached, or the first commit in continuation(), at 7, would ask for more positions
        // than its one token produced.
        dunmar::CacheFileSpec spec;
        spec.n_heads = 2;
        spec.embed_dim = d;
        spec.update_size = rows;
        ASSERT_TRUE(copied->setKVHead(spec, l, k, s.bytes.data(), s.scales));
      }
    }
    // Heads that do not fit are refused.
    SourceHead s = sourceHead(0, 0, rows, d);
    dunmar::CacheFileSpec spec;
    spec.n_heads = 2;
    spec.embed_dim = d;
    spec.update_size = rows;
    // The model has layers 0 and 1, so layer 2 is out of range; the next attempt has a valid layer
    // but rows of 8 where the model has 16. Both come before the comparison below, which therefore
    // also shows that a refusal leaves the copied heads as they were.
    EXPECT_FALSE(copied->setKVHead(spec, 2, 0, s.bytes.data(), s.scales));
    spec.embed_dim = 8;
    EXPECT_FALSE(copied->setKVHead(spec, 0, 0, s.bytes.data(), s.scales));

    const std::string file = (dir.path() / "kv-cache.primary.qnn-cpu").string();
    writeBytes(file, fileOf(2, 2, 4, rows, d, aos));
    auto loaded = make(cfg);
    ASSERT_EQ(loaded->restore(dir.path().string(), false), rows);
    EXPECT_EQ(continuation(*copied, 7, rows, 4), continuation(*loaded, 7, rows, 4));
  }
}

TEST_F(CpuEngineKvTest, EnginesSharingAStateContinueEachOthersConversation) {
  const json cfg = config(writeModel());
  auto reference = make(cfg);
  // The list begins with the 8 prompt tokens, so index 8 is the first generated one. Feeding these
  // fixed tokens to the other engines keeps their rows comparable step by step.
  const std::vector<int32_t> want = engineGreedy(*reference, prompt(8), 6);
  // One run and its commit: the logits row.
  const auto run = [](dunmar::Engine& engine, std::vector<int32_t> tokens, size_t& past) {
    std::vector<float> logits;
    EXPECT_EQ(engine.process(tokens, logits, false), 1u);
    past += tokens.size();
    engine.updateKV(past);
    return logits;
  };
  auto alone = make(cfg);
  size_t past = 0;
  std::vector<std::vector<float>> expected{run(*alone, prompt(8), past)};
  for (size_t i = 8; i < want.size(); ++i) expected.push_back(run(*alone, {want[i]}, past));

  auto first = make(cfg);
  auto second = make(cfg);
  auto state = std::make_shared<dunmar::EngineState>(env, nullptr);
  ASSERT_TRUE(first->applyEngineState(state));
  EXPECT_TRUE(capture.logged("qnn-cpu: Event triggered IO_ALLOCATE_REGISTER_EVENT"));
  ASSERT_TRUE(state->hasIOTensor());
  // From here one counter follows the conversation across both engines, since the second must
  // commit positions that continue the first one's.
  past = 0;
  std::vector<std::vector<float>> got{run(*first, prompt(8), past)};
  for (size_t i = 8; i < 10; ++i) got.push_back(run(*first, {want[i]}, past));
  // The first engine lets go of the buffers; the second takes them over where it stopped.
  state->getIOTensor()->resetRegistrar();
  ASSERT_TRUE(second->applyEngineState(state));
  EXPECT_TRUE(capture.logged("qnn-cpu: Event triggered IO_REGISTER_EVENT"));
  EXPECT_EQ(second->getEngineState(), state);
  // The second engine has run nothing yet: the 8 prompt tokens and the 2 single steps of the first
  // engine reach it through the shared state.
  EXPECT_EQ(second->getModel()->getNPast(), 10u);
  for (size_t i = 10; i < want.size(); ++i) got.push_back(run(*second, {want[i]}, past));
  EXPECT_EQ(got, expected);
  // Nothing pending: applying the state again changes nothing.
  EXPECT_TRUE(second->applyEngineState(state));
  EXPECT_EQ(second->getModel()->getNPast(), past);
}

}  // namespace cpu_engine_kv_test
}  // namespace
