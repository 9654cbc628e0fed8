#include "dunmar/common/Env.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Capture.hpp"
#include "support/ResourceManager.hpp"

namespace {
namespace env_test {

using dunmar::Env;
using json = nlohmann::json;
using tanzo::sorvik::ModelBuffer;

std::shared_ptr<tevra::ResourceManager> manager() {
  return std::make_shared<tevra::ResourceManager>();
}

std::shared_ptr<tevra::log::Logger> logger(int32_t level) {
  auto l = std::make_shared<tevra::log::Logger>();
  l->level = level;
  return l;
}

// The counter is shared by the whole process, so this test holds only where no environment was
// created earlier. The refused creation must throw before a number is taken, which is why env2
// directly follows env1.
TEST(Env, NamesCountFromZeroInAFreshProcess) {
  auto first = Env::create(manager());
  auto second = Env::create(manager(), json::object());
  EXPECT_EQ(first->getName(), "env0");
  EXPECT_EQ(second->getName(), "env1");
  // A refused creation takes no number.
  EXPECT_THROW(Env::create(manager(), json::parse(R"({"path":{"models":1}})")), json::type_error);
  EXPECT_EQ(Env::create(manager())->getName(), "env2");
}

TEST(Env, RequiresAResourceManager) {
  try {
    Env::create(nullptr, json::object());
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Env requires a non-null ResourceManager");
  }
}

TEST(Env, PathsFromTheConfiguration) {
  struct Case {
    const char* config;
    const char* models;
    const char* cache;
    const char* error;  // text of the type error, when one is thrown
  };
  // A path that is not an object, a differently spelled key and a configuration that is an array
  // are all ignored and leave both paths empty. Only a models or cache value that is present with
  // a non-string type throws, and that includes an explicit null.
  const std::vector<Case> cases = {
      {"null", "", "", nullptr},
      {R"({"path":{"models":"/data/models","cache":"cache/dir"}})", "/data/models", "cache/dir", nullptr},
      {R"({"path":{"models":"m"}})", "m", "", nullptr},
      {R"({"path":"/data/models"})", "", "", nullptr},
      {R"({"paths":{"models":"m"}})", "", "", nullptr},
      {R"(["path"])", "", "", nullptr},
      {R"({"path":{"models":5}})", "", "", "type must be string, but is number"},
      {R"({"path":{"models":"m","cache":true}})", "", "", "type must be string, but is boolean"},
      {R"({"path":{"cache":null}})", "", "", "type must be string, but is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const json config = json::parse(c.config);
    if (c.error != nullptr) {
      try {
        Env::create(manager(), config);
        ADD_FAILURE() << "no exception";
      } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    auto env = Env::create(manager(), config);
    EXPECT_EQ(env->getModelsPath(), c.models);
    EXPECT_EQ(env->getCachePath(), c.cache);
  }
}

TEST(Env, LoggersAndUpdate) {
  auto rm = manager();
  auto env = Env::create(rm);
  EXPECT_EQ(env->getLogger(), nullptr);
  // Adding the same logger twice or adding null changes nothing, so one logger remains after three
  // calls.
  auto a = logger(3);
  env->addLogger(a);
  env->addLogger(a);
  env->addLogger(nullptr);
  EXPECT_EQ(env->getLoggers().size(), 1u);
  EXPECT_EQ(env->getLogger(), a);
  auto cache = std::make_shared<Env::Cache>();
  env->setCache(cache);

  auto other = Env::create(manager(), json::parse(R"({"path":{"models":"/m","cache":"/c"}})"));
  auto b = logger(4);
  other->addLogger(b);

  // Same name: nothing changes, though the loggers differ.
  auto twin = Env::create(manager());
  const std::string twinName = twin->getName();
  twin->addLogger(b);
  // Starts with its own name and the path /x, so the first update does real work and replaces that
  // path with the twin's empty one.
  auto sameName = Env::create(manager(), json::parse(R"({"path":{"models":"/x"}})"));
  ASSERT_TRUE(sameName->update(twin));  // takes twin's name, loggers and (empty) paths
  EXPECT_EQ(sameName->getModelsPath(), "");
  // Makes the logger lists differ while the names match. If the second update copied anything, the
  // count would fall from 2 back to 1.
  sameName->addLogger(a);
  ASSERT_TRUE(sameName->update(twin));
  EXPECT_EQ(sameName->getLoggers().size(), 2u);  // twin has only b, yet nothing was replaced

  // Another name: name, loggers and paths follow; cache and resource manager stay.
  ASSERT_TRUE(env->update(other));
  EXPECT_EQ(env->getName(), other->getName());
  EXPECT_EQ(env->getLoggers(), other->getLoggers());
  EXPECT_EQ(env->getLogger(), b);
  EXPECT_EQ(env->getModelsPath(), "/m");
  EXPECT_EQ(env->getCachePath(), "/c");
  EXPECT_EQ(env->getCache(), cache);
  EXPECT_EQ(env->getResourceManager(), rm);
  // Updating an environment from itself must also report success.
  EXPECT_TRUE(env->update(env));
  EXPECT_EQ(twin->getName(), twinName);
}

// Two flags feed failed(): m_error, which can be set and cleared from outside, and a fatal one
// raised by error(). Clearing m_error undoes an abort, but after error() the environment stays
// failed even with m_error and the message both cleared.
TEST(Env, StateFlagsAndTraceBase) {
  auto env = Env::create(manager());
  EXPECT_FALSE(env->failed());
  EXPECT_TRUE(env->m_lastError.empty());
  EXPECT_EQ(env->getTraceName(), nullptr);
  EXPECT_EQ(env->getTraceLogger(), nullptr);

  env->m_error.store(true);  // an abort
  EXPECT_TRUE(env->failed());
  env->m_error.store(false);  // a reset
  EXPECT_FALSE(env->failed());

  env->error("model step failed");
  EXPECT_TRUE(env->failed());
  EXPECT_EQ(env->m_lastError, "model step failed");
  env->m_error.store(false);
  env->m_lastError.clear();
  EXPECT_TRUE(env->failed());  // the fatal flag stays
}

// Records, when destroyed, whether the buffers it decodes are still there.
struct RecordingDecoder : tanzo::model::ModelDecoder {
  // The copied entries point at the same memory as the cache's own, so the destructor sees whether
  // that memory is still there. The vector behind the reference must outlive the decoder, which is
  // why the test declares it outside the environment's scope.
  explicit RecordingDecoder(std::vector<ModelBuffer> seen, std::vector<bool>& alive)
      : buffers(std::move(seen)), alive(alive) {}
  ~RecordingDecoder() override {
    const long page = sysconf(_SC_PAGESIZE);
    for (const ModelBuffer& b : buffers) {
      if (b.mapped) {
        unsigned char resident = 0;
        // mincore fails on an unmapped range instead of crashing, and the short circuit means the
        // first byte is read only once the page is known to be mapped.
        alive.push_back(mincore(b.data, static_cast<size_t>(page), &resident) == 0 &&
                        b.data[0] == 'M');
      } else {
        alive.push_back(b.data[0] == 0xAB);
      }
    }
  }
  std::vector<ModelBuffer> buffers;
  std::vector<bool>& alive;
};

struct NektrowRecord {
  std::string tag;
  int level;
  std::string file;
  int line;
  std::string text;
};

// Copies the records into strings, with null pointers becoming empty text, so the result does not
// depend on the library's storage after the handle is closed.
std::vector<NektrowRecord> nektrowRecords() {
  using RecordFn = int (*)(size_t, const char**, int*, const char**, int*, const char**);
  // RTLD_NOLOAD only returns a handle to a library that is already loaded, so the records come
  // from the instance the tested code logs to. The dlclose below gives back the extra reference
  // this call takes.
  void* lib = dlopen("libnektrow.so", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) throw std::runtime_error("libnektrow.so is not loaded");
  auto count = reinterpret_cast<size_t (*)()>(dlsym(lib, "TvSimNektrow_recordCount"));
  auto record = reinterpret_cast<RecordFn>(dlsym(lib, "TvSimNektrow_record"));
  std::vector<NektrowRecord> out;
  if (count != nullptr && record != nullptr) {
    for (size_t i = 0; i < count(); ++i) {
      const char* tag = nullptr;
      const char* file = nullptr;
      const char* text = nullptr;
      int level = -1;
      int line = -1;
      if (record(i, &tag, &level, &file, &line, &text) == 0) {
        out.push_back({tag ? tag : "", level, file ? file : "", line, text ? text : ""});
      }
    }
  }
  dlclose(lib);
  return out;
}

TEST(EnvCache, DestroyingTheEnvironmentReleasesTheCache) {
  tevra::test::TempDir dir;
  const std::string path = (dir.path() / "model.bin").string();
  // The temporary stream is closed at the end of the statement, so all 8192 bytes are written
  // before the file is opened and mapped.
  std::ofstream(path, std::ios::binary) << std::string(8192, 'M');
  const int fileFd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fileFd, 0);
  void* mapping = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fileFd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // A mapping stays valid after its descriptor is closed.
  close(fileFd);
  // The mapped buffer's descriptor is a pipe, so the page-cache advice fails.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Only the read end is left open, and the cache is expected to close it.
  close(pipeFds[1]);

  auto* heap = new uint8_t[64];
  std::memset(heap, 0xAB, 64);
  // Counted beforehand so that records left by earlier tests in the same process do not matter.
  const size_t recordsBefore = nektrowRecords().size();

  std::vector<bool> alive;
  {
    auto env = Env::create(manager());
    auto cache = std::make_shared<Env::Cache>();
    cache->tevra_dialog_ex_ver = 2;
    cache->tokenizer_cfg = "{}";
    cache->buffers.push_back({64, -1, false, heap});
    cache->buffers.push_back({8192, pipeFds[0], true, static_cast<uint8_t*>(mapping)});
    // Must follow the two push_back calls, because the decoder takes a copy of the list as it
    // stands here.
    cache->decoder = std::make_unique<RecordingDecoder>(cache->buffers, alive);
    cache->payloads.push_back(mapping);
    // Moving the pointer leaves the environment as the only owner, so the end of this scope
    // destroys the cache.
    env->setCache(std::move(cache));
  }
  // Two true entries mean that the decoder was destroyed, and that this happened while both
  // buffers were still readable. Releasing the buffers first would break this order.
  EXPECT_EQ(alive, (std::vector<bool>{true, true}));
  unsigned char resident = 0;
  // ENOMEM shows that the range is no longer mapped, and EBADF below that the descriptor is
  // closed. Each errno is read straight after its call, before anything else can change it.
  EXPECT_EQ(mincore(mapping, 8192, &resident), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(fcntl(pipeFds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  const auto records = nektrowRecords();
  // Exactly one new record is allowed: the failed advice on the pipe is reported once, and the
  // heap buffer, which has no descriptor, adds none.
  ASSERT_EQ(records.size(), recordsBefore + 1);
  const NektrowRecord& r = records.back();
  EXPECT_EQ(r.tag, "");
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.file, "tevra/src/tanzo_ex");
  EXPECT_EQ(r.line, 36);
  EXPECT_EQ(r.text, "[TevraDialogEx] posix_fadvise failure, info = Illegal seek");
}

}  // namespace env_test
}  // namespace
