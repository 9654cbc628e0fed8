// Simulated logging library (libnektrow.so): clog_log writes one line to standard error
// and keeps the most recent records for tests.
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "NektrowLog.hpp"
#include "SimControlCore.hpp"

namespace {

// Turns a printf-style log call into text, prints it to standard error and appends it to a bounded
// queue that the exported functions read back by index, oldest first. A single mutex guards the
// queue for writers and readers. Formatting and printing happen before the mutex is taken, so it
// is held just for the append and the trim.
struct Record {
  std::string tag;
  int level;
  std::string file;
  int line;
  std::string text;
};

constexpr size_t kMaxRecords = 1024;

struct Records {
  std::mutex mutex;
  // A deque leaves its other elements in place when one is pushed at the back or popped at the
  // front, which the pointers given out by TvSimNektrow_record rely on.
  std::deque<Record> kept;
};

Records& records() { return tevra::sim::lasting<Records>(); }

const char* levelName(int level) {
  switch (level) {
    case 0: return "I";
    case 1: return "W";
    case 2: return "E";
    default: return "?";
  }
}

}  // namespace

TVSIM_DEFINE_UNLOAD()

namespace Morvek::Nektrow {

void clog_log(const char* tag, int level, const char* file, int line, const char* format, ...) {
  std::string text;
  if (format) {
    va_list args;
    va_start(args, format);
    // An argument list can be walked once, so the measuring pass uses a copy and the writing pass
    // the original.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
      // One extra character makes room for the terminator vsnprintf writes: "abc" gives n = 3, a
      // buffer of 4, then a cut back to 3.
      text.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, args);
      text.resize(static_cast<size_t>(n));
    }
    va_end(args);
  }
  Record r{tag ? tag : "", level, file ? file : "", line, std::move(text)};
  std::fprintf(stderr, "[nektrow %s] %s%s%s:%d %s\n", levelName(level), r.tag.c_str(),
               r.tag.empty() ? "" : " ", r.file.c_str(), line, r.text.c_str());
  std::lock_guard<std::mutex> lock(records().mutex);
  records().kept.push_back(std::move(r));
  // Once full, each new record drops the oldest, so the remaining indexes shift down by one.
  if (records().kept.size() > kMaxRecords) records().kept.pop_front();
}

}  // namespace Morvek::Nektrow

TVSIM_EXPORT size_t TvSimNektrow_recordCount(void) {
  std::lock_guard<std::mutex> lock(records().mutex);
  return records().kept.size();
}

// Pointers stay valid until their record is dropped (1024 newer ones) or reset.
TVSIM_EXPORT int TvSimNektrow_record(size_t index, const char** tag, int* level,
                                     const char** file, int* line, const char** text) {
  std::lock_guard<std::mutex> lock(records().mutex);
  if (index >= records().kept.size()) return -1;
  const Record& r = records().kept[index];
  if (tag) *tag = r.tag.c_str();
  if (level) *level = r.level;
  if (file) *file = r.file.c_str();
  if (line) *line = r.line;
  if (text) *text = r.text.c_str();
  return 0;
}

TVSIM_EXPORT void TvSimNektrow_reset(void) {
  std::lock_guard<std::mutex> lock(records().mutex);
  records().kept.clear();
}
