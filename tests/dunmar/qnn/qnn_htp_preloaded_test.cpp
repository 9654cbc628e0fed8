// Start-up of the QNN wrapper from model packages preloaded into memory (a cache of kind 2):
// payloads are taken by model index and used in place, and each package buffer is released
// once its context exists (kept until the wrapper is gone for persistent contexts).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "SimFixtures.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "support/Capture.hpp"
#include "support/model/ModelDecoder.hpp"

namespace {
namespace qnn_htp_preloaded_test {

namespace fx = tevra::sim::fixtures;
using dunmar::IOTensor;
using dunmar::QnnApi;
using nlohmann::json;
using tanzo::sorvik::ModelBuffer;
using tevra::test::FdCapture;
using tevra::test::handleText;
using tevra::test::htpPath;
using tevra::test::QnnSim;
using tevra::test::records;
using tevra::test::RpcSim;
using tevra::test::TempDir;

// Package files start with a 72-byte header; the context binary follows it.
constexpr uint64_t kHeader = 72;

// Records each package's payload, as decoding does.
struct PackageDecoder : tanzo::model::ModelDecoder {
  // The count fixes which indexes can be asked for, and add fills them one at a time. An index
  // within the count that was never added is a case of its own, tested at the end.
  explicit PackageDecoder(int16_t count) : ModelDecoder(count) {}
  // The decoder is handed a pointer into the package's own buffer, 72 bytes in, so the payload is
  // valid only while that buffer is. The file must hold at least the header, or the size
  // subtraction would go below zero.
  void add(int32_t index, const ModelBuffer& file) { set_model_data(index, file.data + kHeader, file.size - kHeader); }
};

// With scale 1 and offset 0 a stored byte equals its real value, so the sums in the tests can be
// read straight from the output bytes.
json tensor(const std::string& name, const char* type) {
  return {{"name", name}, {"type", type}, {"data_type", "ufixed8"}, {"quant", {{"scale", 1.0}, {"offset", 0}}},
          {"dims", {1, 8}}};
}

// y = x + w, with the weight read from the binary (in place for a persistent context).
json graph(const std::string& name, double weight) {
  // The output name contains the graph's name while "x" is common to all graphs. An input of 1 and
  // a weight of 2 give 3 in each output byte.
  return {{"name", name},
          {"inputs", {tensor("x", "APP_WRITE")}},
          {"outputs", {tensor("y_" + name, "APP_READ")}},
          {"weights", {{{"name", "w"}, {"data_type", "float32"}, {"dims", {8}}, {"values", std::vector<double>(8, weight)}}}},
          {"program", {{"load", "r0", "in0"}, {"load", "r1", "w0"}, {"add", "r0", "r0", "r1"}, {"store", "out0", "r0"}}}};
}

// The header is left as 72 zero bytes. The copy is skipped for an empty binary, whose data pointer
// may be null, and the result is then the header alone.
std::vector<uint8_t> packageFile(const std::vector<uint8_t>& binary) {
  std::vector<uint8_t> file(kHeader + binary.size(), 0);
  if (!binary.empty()) std::memcpy(file.data() + kHeader, binary.data(), binary.size());
  return file;
}

enum class Kind { Heap, MappedFile, MappedPipe };

// A package buffer as the preloading entries make them: read into the heap, or a read-only
// mapping with its file kept open. MappedPipe maps a copy and keeps a pipe's descriptor, on
// which the page-cache advice fails.
ModelBuffer makeBuffer(Kind kind, const std::vector<uint8_t>& file, const TempDir& dir, int n) {
  ModelBuffer b;
  b.size = file.size();
  if (kind == Kind::Heap) {
    // The array is not freed here; it travels with the returned buffer, whose mapped flag stays at
    // its default so that it can be told from a mapping.
    b.data = new uint8_t[file.size()];
    std::memcpy(b.data, file.data(), file.size());
    return b;
  }
  b.mapped = true;
  if (kind == Kind::MappedFile) {
    const auto path = dir.path() / ("package" + std::to_string(n));
    fx::writeBytes(path, file);
    b.fd = open(path.c_str(), O_RDONLY);
    // The mapping is read-only, so a write into the payload would fault. The descriptor stays open
    // in the buffer, because the release also has to deal with it.
    void* p = mmap(nullptr, file.size(), PROT_READ, MAP_PRIVATE, b.fd, 0);
    // An EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_NE(p, MAP_FAILED);
    b.data = static_cast<uint8_t*>(p);
    return b;
  }
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Only the read end is kept, as the buffer's descriptor. The package bytes live in an anonymous
  // mapping that has nothing to do with the pipe.
  close(fds[1]);
  b.fd = fds[0];
  // Write access is needed for the copy into the mapping just below.
  void* p = mmap(nullptr, file.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  std::memcpy(p, file.data(), file.size());
  b.data = static_cast<uint8_t*>(p);
  return b;
}

// Builds a cache with one package per kind, where package i holds graph "g" + i with weight i + 1.
// On an input of 1, package 0 therefore answers 2 and package 1 answers 3. The directory is the
// first member, so it is destroyed after the cache.
struct Preloaded {
  TempDir dir;
  std::shared_ptr<dunmar::Env::Cache> cache = std::make_shared<dunmar::Env::Cache>();
  // Pointers and sizes are noted at construction, because the release sets a buffer's data to null
  // and the tests compare afterwards.
  std::vector<uint8_t*> payloads;
  std::vector<uint64_t> sizes;
  std::vector<std::string> paths;  // names only: nothing is read from them

  // A negative count means one decoder index per package. With two packages and a count of 1,
  // package 1 still has a buffer and a path but no index in the decoder.
  Preloaded(const std::vector<Kind>& kinds, int16_t decoderCount = -1) {
    cache->tevra_dialog_ex_ver = 2;
    auto decoder = std::make_unique<PackageDecoder>(decoderCount < 0 ? static_cast<int16_t>(kinds.size()) : decoderCount);
    for (size_t i = 0; i < kinds.size(); ++i) {
      const std::string g = "g" + std::to_string(i);
      cache->buffers.push_back(makeBuffer(
          kinds[i], packageFile(fx::makeContextBinary({{"graphs", {graph(g, double(i + 1))}}})), dir, int(i)));
      if (static_cast<int16_t>(i) < decoder->get_model_num()) decoder->add(int32_t(i), cache->buffers.back());
      // The pointer leads into the package's memory and not into the buffers container, so it
      // stays valid when further buffers are pushed.
      payloads.push_back(cache->buffers.back().data + kHeader);
      sizes.push_back(cache->buffers.back().size - kHeader);
      paths.push_back("package" + std::to_string(i) + ".bin");
    }
    cache->decoder = std::move(decoder);
  }
  // A null data pointer is the sign that the buffer has been released.
  bool held(size_t i) const { return cache->buffers[i].data != nullptr; }
};

// The cache goes into the environment before the wrapper is built on it, and the IOTensor is made
// last because it needs the wrapper's interface. The members are declared in that order too, so
// they are destroyed the other way round.
struct Wrapper {
  std::shared_ptr<tevra::ResourceManager> rm = std::make_shared<tevra::ResourceManager>();
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(rm);
  std::unique_ptr<QnnApi> api;
  std::shared_ptr<IOTensor> io;
  explicit Wrapper(const std::shared_ptr<dunmar::Env::Cache>& cache) {
    env->setCache(cache);
    api = std::make_unique<QnnApi>(nullptr, rm, env);
    io = std::make_shared<IOTensor>(IOTensor::kSharedMemory, api->getInterface());
    api->setIOTensor(io);
  }
  // A failed metadata pass ends the start before initializeHtp is called. async is passed as the
  // ninth argument and persistent as the twelfth.
  bool start(const std::vector<std::string>& paths, bool async, bool persistent) {
    if (!api->populateGraphBinaryInfo(paths, true)) return false;
    return api->initializeHtp(htpPath(), paths, {"", ""}, {}, true, false, 0, true, async, 0, false, persistent, {},
                              false, false, false, QNN_LOG_LEVEL_WARN, {});
  }
  // Runs graph g on x = 1 and answers y[0].
  uint8_t run(uint32_t g) {
    GraphInfo_t* record = (*api->getGraphsInfo())[g];
    // The input is written straight into the buffer planned for it during start, so run may be
    // called only after a successful start.
    std::memset(io->getBuffer(&record->inputTensors[0]), 1, 8);
    QnnApi::TimingMap timing;
    EXPECT_TRUE(api->graphExecuteByName(record->inputTensors, record->outputTensors, record->graphName, timing));
    return static_cast<uint8_t*>(io->getBuffer(&record->outputTensors[0]))[0];
  }
};

TEST(QnnHtpPreloaded, PayloadsAreUsedInPlaceAndReleasedOnceTheirContextExists) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "list" : "one by one");
    QnnSim sim;
    RpcSim rpc;
    Preloaded pre({Kind::MappedFile, Kind::Heap});
    Wrapper w(pre.cache);
    FdCapture err(2);
    ASSERT_TRUE(w.start(pre.paths, async, false)) << err.take();
    err.take();
    EXPECT_EQ(w.api->getGraphsCount(), 2u);
    // Every loader records the pointer it got for each index.
    ASSERT_EQ(pre.cache->payloads.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(pre.cache->payloads[i], pre.payloads[i % 2]);
    if (!async) {
      // One by one, the backend's record shows the payload pointer itself, which proves use in
      // place. For the list only the sizes are compared.
      const auto creates = records(sim, "contextCreateFromBinary");
      ASSERT_EQ(creates.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(creates[i]["buffer"], handleText(pre.payloads[i]));
        EXPECT_EQ(creates[i]["size"], pre.sizes[i]);
      }
    } else {
      const auto lists = records(sim, "contextCreateFromBinaryListAsync");
      ASSERT_EQ(lists.size(), 1u);
      for (size_t i = 0; i < 2; ++i) EXPECT_EQ(lists[0]["contexts"][i]["size"], pre.sizes[i]);
    }
    EXPECT_FALSE(pre.held(0));
    EXPECT_FALSE(pre.held(1));
    EXPECT_EQ(pre.cache->buffers[0].fd, -1);
    // The backend kept its own copy of the weights.
    EXPECT_EQ(w.run(0), 2);
    EXPECT_EQ(w.run(1), 3);
  }
}

TEST(QnnHtpPreloaded, ABufferGoesOnlyAfterItsOwnContext) {
  QnnSim sim;
  RpcSim rpc;
  Preloaded pre({Kind::Heap, Kind::Heap});
  Wrapper w(pre.cache);
  tevra::test::SimLib lib("libQnnHtp.so");
  // The second creation fails with code 7, and with two packages that is context index 1. Context
  // 0 already exists by then, so its buffer is released while the other one is still held.
  lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_inject")("contextCreateFromBinary", 7, 2);
  FdCapture err(2);
  EXPECT_FALSE(w.start(pre.paths, false, false));
  EXPECT_NE(err.take().find("Could not create context from binary for context index = 1 : err 7"), std::string::npos);
  EXPECT_FALSE(pre.held(0));
  EXPECT_TRUE(pre.held(1));
}

TEST(QnnHtpPreloaded, PersistentContextsKeepTheirBuffersUntilTheWrapperIsGone) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "list" : "one by one");
    QnnSim sim;
    RpcSim rpc;
    Preloaded pre({Kind::MappedFile, Kind::Heap});
    Wrapper w(pre.cache);
    FdCapture err(2);
    ASSERT_TRUE(w.start(pre.paths, async, true)) << err.take();
    err.take();
    EXPECT_TRUE(pre.held(0));
    EXPECT_TRUE(pre.held(1));
    // The backend reads the weights from the package buffers in place.
    EXPECT_EQ(w.run(0), 2);
    EXPECT_EQ(w.run(1), 3);
    // The wrapper alone is dropped while pre still holds the cache. The null pointers below are
    // therefore the wrapper's doing and not a result of the cache being destroyed.
    w.api.reset();
    EXPECT_EQ(sim.live("context"), 0);
    EXPECT_FALSE(pre.held(0));
    EXPECT_FALSE(pre.held(1));
  }
}

TEST(QnnHtpPreloaded, FailedPageCacheAdviceIsLoggedAndReleaseGoesOn) {
  QnnSim sim;
  RpcSim rpc;
  tevra::test::SimLib nektrow("libnektrow.so");
  // Clears earlier log records, so that the single record read below as number 0 comes from this
  // start.
  nektrow.sym<TvSimNektrow_reset_t>("TvSimNektrow_reset")();
  Preloaded pre({Kind::MappedPipe});
  // The number is saved first, because the release closes the descriptor held in the buffer and it
  // could not be read from there afterwards.
  const int fd = pre.cache->buffers[0].fd;
  Wrapper w(pre.cache);
  FdCapture err(2);
  ASSERT_TRUE(w.start(pre.paths, false, false));
  err.take();
  EXPECT_FALSE(pre.held(0));
  // F_GETFD fails on a closed descriptor, which shows that the failed advice did not cut the
  // release short.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed all the same
  ASSERT_EQ(nektrow.sym<TvSimNektrow_recordCount_t>("TvSimNektrow_recordCount")(), 1u);
  const char *tag = nullptr, *file = nullptr, *text = nullptr;
  int level = -1, line = 0;
  ASSERT_EQ(nektrow.sym<TvSimNektrow_record_t>("TvSimNektrow_record")(0, &tag, &level, &file, &line, &text), 0);
  EXPECT_EQ(level, 2);
  // posix_fadvise returns its error number, which is ESPIPE for a pipe, and the message carries
  // the system's text for it.
  EXPECT_EQ(std::string(text), std::string("[TevraDialogEx] posix_fadvise failure, info = ") + std::strerror(ESPIPE));
}

TEST(QnnHtpPreloaded, IndexesTheDecoderCannotServe) {
  struct Case {
    const char* name;
    int16_t decoderCount;  // model indexes the decoder holds
    size_t paths;
    const char* out;
    const char* err;
  } cases[] = {
      {"index past the model count", 1, 2,
       "[ERROR] [ModelDecoder] check_model_index(): must be model_num(1) > model_index(1)\n\n",
       "[ERROR] \"get_model_data for idx = 1\"\n"},
      {"decoder of no files", 0, 1, "[ERROR] [ModelDecoder] check_model_index(): must be model_num(0) > model_index(0)\n\n",
       "[ERROR] \"get_model_data for idx = 0\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QnnSim sim;
    Preloaded pre(std::vector<Kind>(c.paths, Kind::Heap), c.decoderCount);
    Wrapper w(pre.cache);
    FdCapture out(1);
    FdCapture err(2);
    EXPECT_FALSE(w.api->populateGraphBinaryInfo(pre.paths, true));
    EXPECT_EQ(err.take(), c.err);
    EXPECT_EQ(out.take(), c.out);
  }

  // An index that was never decoded holds no payload: nothing to deserialize.
  QnnSim sim;
  Preloaded pre({Kind::Heap});
  // The new decoder has room for index 0 but add was never called, so the range check passes and
  // the refusal comes from the missing payload instead.
  pre.cache->decoder = std::make_unique<PackageDecoder>(1);
  Wrapper w(pre.cache);
  FdCapture err(2);
  EXPECT_FALSE(w.api->populateGraphBinaryInfo(pre.paths, true));
  EXPECT_EQ(err.take(), "[ERROR] \"Received path to an empty file for context index = 0. Nothing to deserialize.\"\n");

  // The reader of one binary takes the pointer the loader recorded for its index.
  std::shared_ptr<uint8_t> buffer;
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  FdCapture err2(2);
  // Index 3 is past the decoder's single index, so the lookup itself is refused. The path plays no
  // part in the choice of payload.
  EXPECT_FALSE(w.api->mapAndGetContextBinaryInfo(true, buffer, pre.paths[0], 4096, 3, false, nullptr, info));
  EXPECT_EQ(err2.take(), "[ERROR] \"get_model_data for idx = 3\"\n");
}

}  // namespace qnn_htp_preloaded_test
}  // namespace
