// Whether a speculative dialog's drafts were both taken and refused, told from its step counts:
// `answers` answers of `tokens` tokens in all took `steps` target steps after their prompts,
// none giving more than `widest` tokens.
#pragma once

#include <cstdint>
#include <ostream>

namespace tevra::test::e2e {

struct SpeculativeSteps {
  uint64_t answers = 0;
  uint64_t tokens = 0;
  uint64_t steps = 0;
  uint64_t widest = 1;

  // With no draft ever taken, every token but an answer's first (from its prompt) would take a
  // step of its own.
  bool draftsTaken() const { return steps + answers < tokens; }
  // With none ever refused, every step but an answer's last (which a limit or the end token may
  // cut short) would give `widest` tokens: at most tokens / widest + answers steps.
  bool draftsRefused() const { return steps * widest > tokens + answers * widest; }
};

inline std::ostream& operator<<(std::ostream& os, const SpeculativeSteps& s) {
  return os << s.answers << " answers, " << s.tokens << " tokens, " << s.steps << " steps of at most " << s.widest;
}

}  // namespace tevra::test::e2e
