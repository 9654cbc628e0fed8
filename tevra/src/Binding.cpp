/*
 * Binds loggers and profilers into the sets that configurations and objects carry, and takes them
 * out again. The profiler binders differ in the check made first: equal collectors within the set,
 * equality with the traced object, no collector at all, or no check. They then add through
 * insertProfiler, so the use count follows the set's entries and unbindProfilers can lower it once
 * per entry.
 */
#include "Binding.hpp"

#include "Profiler.hpp"
#include "dunmar/common/Env.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace tevra::binding {

namespace {

// Binds `profiler` (already checked) into the set; the count rises with a new entry only.
void insertProfiler(ProfilerSet& profilers, const std::shared_ptr<Profiler>& profiler) {
  if (profilers.insert(profiler).second) profiler->incrementUseCount();
}

[[noreturn]] void refuse(const char* message) { throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, message); }

// Collectors are compared by pointer, so two null ones agree. Two different non-null ones give
// multipleTraceProfilers; one null and one set give differentConfigurations.
void checkCollectors(const std::shared_ptr<profiling::TraceLogger>& bound,
                     const std::shared_ptr<profiling::TraceLogger>& added, const ProfilerRuleMessages& messages) {
  if (bound == added) return;
  refuse(bound && added ? messages.multipleTraceProfilers : messages.differentConfigurations);
}

}  // namespace

bool bindLogger(LoggerSet& loggers, const std::shared_ptr<log::Logger>& logger) { return log::bind(loggers, logger); }

void bindLoggers(LoggerSet& loggers, const LoggerSet& from, dunmar::Env* env) {
  for (const auto& logger : from) {
    bindLogger(loggers, logger);
    // Runs even when the set already held the logger, since bindLogger's result is not used.
    if (env != nullptr) env->addLogger(logger);
  }
}

void unbindLoggers(LoggerSet& loggers) noexcept { log::unbindAll(loggers); }

void bindProfiler(ProfilerSet& profilers, const std::shared_ptr<Profiler>& profiler,
                  const ProfilerRuleMessages& messages) {
  if (!profiler) return;
  // The whole set is checked before the insertion, so a refusal leaves it as it was; an empty set
  // accepts any profiler.
  for (const auto& bound : profilers) checkCollectors(bound->getTraceLogger(), profiler->getTraceLogger(), messages);
  insertProfiler(profilers, profiler);
}

void bindProfilers(ProfilerSet& profilers, const ProfilerSet& from, profiling::Traceable& traced,
                   const ProfilerRuleMessages& messages) {
  for (const auto& profiler : from) {
    if (!profiler) continue;
    checkCollectors(traced.getTraceLogger(), profiler->getTraceLogger(), messages);
    insertProfiler(profilers, profiler);
    traced.setTraceLogger(profiler->getTraceLogger());
  }
}

void bindUntracedProfiler(ProfilerSet& profilers, const std::shared_ptr<Profiler>& profiler, const char* refusal) {
  if (!profiler) return;
  if (profiler->getTraceLogger()) refuse(refusal);
  insertProfiler(profilers, profiler);
}

// A refusal ends the loop by its exception, and the profilers bound before it stay bound.
void bindUntracedProfilers(ProfilerSet& profilers, const ProfilerSet& from, const char* refusal) {
  for (const auto& profiler : from) bindUntracedProfiler(profilers, profiler, refusal);
}

void bindAnyProfiler(ProfilerSet& profilers, const std::shared_ptr<Profiler>& profiler) {
  if (profiler) insertProfiler(profilers, profiler);
}

void bindAnyProfilers(ProfilerSet& profilers, const ProfilerSet& from) {
  for (const auto& profiler : from) bindAnyProfiler(profilers, profiler);
}

void unbindProfilers(ProfilerSet& profilers) noexcept {
  for (const auto& profiler : profilers) profiler->decrementUseCount();
  profilers.clear();
}

}  // namespace tevra::binding
