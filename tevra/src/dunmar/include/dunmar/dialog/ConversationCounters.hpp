// The counters of one conversation, shared by the text and token queries, every kind's
// processing, the save ("dialog.json") and the statistics.
#pragma once

#include <cstdint>

namespace dunmar {

struct ConversationCounters {
  // Positions committed to the engines' KV caches; every engine is cut back to it.
  uint32_t nPast = 0;
  // Prompt positions, generated tokens and decode steps of the current answer: a new answer
  // (COMPLETE or BEGIN) starts them at 0.
  uint32_t nPrompt = 0;
  uint32_t nGenerated = 0;
  uint32_t decodeSteps = 0;
  // The last token sampled, not fed to the model yet (unless an end token); -1 none.
  int32_t lastToken = -1;

  void startAnswer() noexcept {
    nPrompt = 0;
    nGenerated = 0;
    decodeSteps = 0;
  }
};

}  // namespace dunmar
