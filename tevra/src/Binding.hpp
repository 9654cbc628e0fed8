// The logger and profiler bindings that every configuration and object of the interface
// carries, and the rules by which loggers and profilers are bound to them.
//
// A binding raises the logger's bound count or the profiler's use count only when it adds an
// entry to the set, so that one unbind per entry brings every count back; binding the same
// logger or profiler twice changes nothing.
#pragma once

#include <memory>

#include "Frame.hpp"

namespace dunmar {
class Env;
}

namespace tevra {

class Profiler;

namespace profiling {
class Traceable;
}

namespace binding {

// The two messages of a profiler rule: the new profiler and a bound one (or the traced object)
// both trace into different collectors, or only one of them traces.
struct ProfilerRuleMessages {
  const char* multipleTraceProfilers;
  const char* differentConfigurations;
};

inline constexpr ProfilerRuleMessages kDialogConfigRule{
    "Cannot bind multiple trace profilers to the same Dialog config.",
    "Cannot bind profilers with different configurations to the same Dialog config."};
inline constexpr ProfilerRuleMessages kDialogRule{
    "Cannot bind multiple trace profilers to the same dialog.",
    "Cannot bind profilers with different configurations to the same Dialog."};
inline constexpr const char* kEngineConfigRefusesTracing =
    "Engine config does not currently support binding profilers with tracing enabled.";
inline constexpr const char* kEngineRefusesTracing =
    "Engine does not currently support binding profilers with tracing enabled.";

// Inserts the logger; a null logger is ignored. Returns whether the set gained it.
bool bindLogger(LoggerSet& loggers, const std::shared_ptr<log::Logger>& logger);
// Binds every logger of `from`, also inserting each into `env`'s logger set when given.
void bindLoggers(LoggerSet& loggers, const LoggerSet& from, dunmar::Env* env = nullptr);
// Lowers each bound count once and empties the set.
void unbindLoggers(LoggerSet& loggers) noexcept;

// The configuration rule: every bound profiler must share the new one's trace collector (two
// without one share it). Throws tevra::Exception -2 with one of `messages`, changing nothing.
void bindProfiler(ProfilerSet& profilers, const std::shared_ptr<Profiler>& profiler,
                  const ProfilerRuleMessages& messages);
// The object rule, for each profiler of `from` in order: its trace collector must be the one
// `traced` reports to; it is then bound and its collector handed to `traced`. Throws
// tevra::Exception -2 at the first mismatch; profilers bound before it stay bound.
void bindProfilers(ProfilerSet& profilers, const ProfilerSet& from, profiling::Traceable& traced,
                   const ProfilerRuleMessages& messages);
// The engine rule: a profiler with a trace collector throws tevra::Exception -2 `refusal`.
void bindUntracedProfiler(ProfilerSet& profilers, const std::shared_ptr<Profiler>& profiler, const char* refusal);
void bindUntracedProfilers(ProfilerSet& profilers, const ProfilerSet& from, const char* refusal);
// No rule: any profiler, tracing or not, is bound; a null one is ignored.
void bindAnyProfiler(ProfilerSet& profilers, const std::shared_ptr<Profiler>& profiler);
void bindAnyProfilers(ProfilerSet& profilers, const ProfilerSet& from);
// Lowers each use count once and empties the set.
void unbindProfilers(ProfilerSet& profilers) noexcept;

}  // namespace binding

// The bound-logger set of a configuration or object.
class LoggerBindings {
 public:
  LoggerSet& getLoggers() noexcept { return m_loggers; }
  const LoggerSet& getLoggers() const noexcept { return m_loggers; }
  // One logger, as the configurations' binders take it.
  void bindLogger(const std::shared_ptr<log::Logger>& logger) { binding::bindLogger(m_loggers, logger); }
  // A configuration's loggers, as the objects made from it take them.
  void bindLoggers(const LoggerSet& loggers) { binding::bindLoggers(m_loggers, loggers); }
  void unbindLoggers() noexcept { binding::unbindLoggers(m_loggers); }

 protected:
  LoggerSet m_loggers;
};

// The bound-profiler set of a configuration or object; the binding rule is the owner's.
class ProfilerBindings {
 public:
  ProfilerSet& getProfilers() noexcept { return m_profilers; }
  const ProfilerSet& getProfilers() const noexcept { return m_profilers; }
  void unbindProfilers() noexcept { binding::unbindProfilers(m_profilers); }

 protected:
  ProfilerSet m_profilers;
};

}  // namespace tevra
