/*
 * Backs the wrapper around interface calls: trace lines on entry and return, a timing record for a
 * profiled call, and the turning of a caught exception into a status. The header's guard templates
 * call mapCurrentException from their catch blocks, so it relies on an exception being in flight.
 * A profiled call goes from construction through begin to finish or finishTo; if begin saw no
 * profilers, those last steps do nothing.
 */
#include "Frame.hpp"

#include <cstdio>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "Profiler.hpp"
#include "support/Exception.hpp"

namespace tevra {

ApiCallTrace::ApiCallTrace(std::shared_ptr<log::Logger> logger, const char* function,
                           const char* source, int line)
    : m_logger(std::move(logger)), m_function(function), m_source(source), m_line(line) {
  if (shouldTrace()) {
    m_logger->log(TEVRA_LOG_LEVEL_INFO, "Entering %s [%s:%d]", m_function, m_source, m_line);
  }
}

bool ApiCallTrace::shouldTrace() const {
  // Level first: an atomic load, so a quiet logger costs no registry lookup.
  return m_logger && m_logger->getLevel() >= TEVRA_LOG_LEVEL_INFO &&
         log::Logger::exists(m_logger->handle);
}

// Resetting the logger makes a second call a no-op, so an explicit close followed by the
// destructor writes one line. The level is read again here, so a change during the call can leave
// one of the two lines without the other.
void ApiCallTrace::close() noexcept {
  if (!m_logger) return;
  try {
    if (shouldTrace()) {
      m_logger->log(TEVRA_LOG_LEVEL_INFO, "Returning from %s [%s:%d]", m_function, m_source,
                    m_line);
    }
  } catch (...) {
  }
  m_logger.reset();
}

void CallProfile::begin(const ProfilerSet& profilers, TevraProfile_EventType_t type,
                        const std::string& name, TevraProfile_ComponentType_t componentType) {
  if (profilers.empty()) return;
  // The copies keep the profilers alive until finish, even if the object's own set changes
  // meanwhile.
  m_profilers.assign(profilers.begin(), profilers.end());
  m_stat = std::make_shared<ProfileStat>(type, m_start, name, componentType);
}

void CallProfile::finish() {
  if (!m_stat) return;
  m_stat->setDuration(getCurrentTimeUs() - m_start);
  // Every profiler gets the same record, not a copy, so the duration is set first.
  for (const auto& profiler : m_profilers) profiler->addProfileStat(m_stat);
}

// Ignores the profilers copied in begin, yet begin must have seen a non-empty set, or there is no
// record to hand over.
void CallProfile::finishTo(const ProfilerSet& profilers, const std::string& componentName) {
  if (!m_stat) return;
  m_stat->setDuration(getCurrentTimeUs() - m_start);
  m_stat->setComponentName(componentName.c_str());
  for (const auto& profiler : profilers) profiler->addProfileStat(m_stat);
}

namespace detail {

namespace {

void writeText(const char* text) noexcept {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

Tevra_Status_t mapCurrentException(const Catches& catches, void (*hook)(void*, Tevra_Status_t),
                                   void* hookContext) noexcept {
  Tevra_Status_t status = TEVRA_STATUS_ERROR_GENERAL;
  std::string text;
  bool write = true;
  try {
    try {
      // Rethrowing lets the typed handlers sort the exception; with none in flight it would end
      // the process. A handler whose mask bit is missing throws again, which reaches the outer
      // handlers and not its siblings, so a JSON error under kCreate gets otherStatus.
      throw;
    } catch (const nlohmann::json::parse_error& e) {
      if ((catches.mask & (Catches::JsonParse | Catches::JsonAny)) == 0) throw;
      status = TEVRA_STATUS_ERROR_JSON_FORMAT;
      text = e.what();
    } catch (const nlohmann::json::exception& e) {
      // A number beyond every JSON number type is the parser's refusal of the text (out_of_range
      // 406), as malformed as a syntax error.
      const bool parse = e.id == 406 && dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr;
      // Under kQuery an error 406 is therefore a format error, while a JSON type error is passed
      // on and gets otherStatus.
      const unsigned accepted = parse ? (Catches::JsonParse | Catches::JsonAny) : Catches::JsonAny;
      if ((catches.mask & accepted) == 0) throw;
      status = TEVRA_STATUS_ERROR_JSON_FORMAT;
      text = e.what();
    } catch (const ContextLimitException& e) {
      if ((catches.mask & (Catches::ContextLimit | Catches::Tevra)) == 0) throw;
      status = e.status();
      text = e.what();
    } catch (const Exception& e) {
      if ((catches.mask & Catches::Tevra) == 0) throw;
      status = e.status();
      text = e.what();
    }
  } catch (const std::exception& e) {
    status = catches.otherStatus;
    write = !catches.silent;
    try {
      text = e.what();
    } catch (...) {
    }
  } catch (...) {
    // Not a standard exception: still never leaves the interface.
    status = catches.otherStatus;
    write = false;
  }
  if (hook != nullptr) hook(hookContext, status);
  if (write) writeText(text.c_str());
  return status;
}

}  // namespace detail

Tevra_Status_t copyOut(Tevra_AllocCallback_t callback, std::string_view text) {
  const char* buffer = nullptr;
  return copyOut(callback, text, &buffer);
}

Tevra_Status_t copyOut(Tevra_AllocCallback_t callback, std::string_view text, const char** data) {
  *data = nullptr;
  callback(text.size() + 1, data);
  // The pointer was cleared before the call, so null here means the callback supplied no buffer.
  // For "abc" it was asked for 4 bytes.
  if (*data == nullptr) return TEVRA_STATUS_ERROR_GENERAL;
  char* out = const_cast<char*>(*data);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return TEVRA_STATUS_SUCCESS;
}

}  // namespace tevra
