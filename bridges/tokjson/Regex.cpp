#include "tokjson/Regex.hpp"

#include <oniguruma.h>

#include <mutex>

namespace tokjson {
namespace {

// Compilation, release and the engine's global teardown are serialised; the teardown
// runs only when no compiled pattern is left, so it never pulls tables from under a user.
// Never destroyed: patterns owned by objects that die at unload still take it.
std::mutex& engineMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
size_t g_live = 0;

// Bounds backtracking so a pathological pattern fails the encode instead of hanging.
constexpr unsigned long kRetryLimitInMatch = 10'000'000;
constexpr unsigned long kRetryLimitInSearch = 100'000'000;

struct ThreadState {
  OnigRegion* region = nullptr;
  OnigMatchParam* param = nullptr;
  ThreadState() {
    region = onig_region_new();
    param = onig_new_match_param();
    if (param) {
      onig_initialize_match_param(param);
      onig_set_retry_limit_in_match_of_match_param(param, kRetryLimitInMatch);
      onig_set_retry_limit_in_search_of_match_param(param, kRetryLimitInSearch);
    }
  }
  ~ThreadState() {
    if (region) onig_region_free(region, 1);
    if (param) onig_free_match_param(param);
  }
};

ThreadState& threadState() {
  thread_local ThreadState s;
  return s;
}

}  // namespace

std::unique_ptr<Regex> Regex::compile(std::string_view pattern, std::string* err) {
  std::unique_ptr<Regex> out = compileWithEngine(pattern, err);
  // Outside the engine lock: the splitter compiles its character classes.
  if (out) out->m_words = WordSplitter::recognise(pattern);
  return out;
}

std::unique_ptr<Regex> Regex::compileWithEngine(std::string_view pattern, std::string* err) {
  std::lock_guard<std::mutex> lock(engineMutex());
  OnigEncoding enc = ONIG_ENCODING_UTF8;
  onig_initialize(&enc, 1);
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                   ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) {
    if (err) {
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, r, &info);
      *err = "invalid regex: " + std::string(reinterpret_cast<char*>(buf));
    }
    if (re) onig_free(re);
    return nullptr;
  }
  std::unique_ptr<Regex> out(new Regex());
  out->m_re = re;
  out->m_pattern.assign(pattern);
  ++g_live;
  return out;
}

Regex::~Regex() {
  m_words.reset();  // its class patterns take the engine lock themselves
  std::lock_guard<std::mutex> lock(engineMutex());
  onig_free(static_cast<OnigRegex>(m_re));
  --g_live;
}

void Regex::releaseEngineIfIdle() {
  std::lock_guard<std::mutex> lock(engineMutex());
  if (g_live == 0) onig_end();
}

int Regex::find(std::string_view text, size_t from, size_t& start, size_t& end) const {
  ThreadState& ts = threadState();
  if (!ts.region || !ts.param) return -1;
  static const char kEmpty[1] = {0};
  const auto* b = reinterpret_cast<const OnigUChar*>(text.empty() ? kEmpty : text.data());
  const auto* e = b + text.size();
  int r = onig_search_with_param(static_cast<OnigRegex>(m_re), b, e, b + from, e, ts.region,
                                 ONIG_OPTION_NONE, ts.param);
  if (r == ONIG_MISMATCH) return 0;
  if (r < 0) return -1;
  start = static_cast<size_t>(ts.region->beg[0]);
  end = static_cast<size_t>(ts.region->end[0]);
  return 1;
}

}  // namespace tokjson
