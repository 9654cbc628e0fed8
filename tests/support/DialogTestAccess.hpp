// Test access to the members of dunmar::Dialog: tests and benchmarks read and place the
// dialog's state (counters, engines, the paused query, the clock) through it, as
// DialogTestAccess::counters(*dialog).nPast. The library declares it a friend of Dialog and
// defines none; nothing shipped calls it.
#pragma once

#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

// Hands out references to the m_ members of a Dialog through static functions, two for each listed
// member: one for a mutable dialog and one for a const dialog. The references point into the
// dialog itself, so they must not outlive it. Writing through them changes the state directly,
// without passing through any method of Dialog and without taking a lock.
struct DialogTestAccess {
// TEVRA_DIALOG_TEST_MEMBER(counters) yields two overloads named counters that return
// dialog.m_counters. These are not templates, so the compiler checks every body even when no test
// calls it: renaming or removing a listed member of Dialog breaks each file that includes this
// header until the list is changed too. The macro is undefined after the list so that it does not
// reach includers.
#define TEVRA_DIALOG_TEST_MEMBER(name)                                   \
  static auto& name(Dialog& dialog) noexcept { return dialog.m_##name; } \
  static const auto& name(const Dialog& dialog) noexcept { return dialog.m_##name; }
  // Entries are written without the m_ prefix, which the macro adds.
  TEVRA_DIALOG_TEST_MEMBER(embeddingInputBytes)
  TEVRA_DIALOG_TEST_MEMBER(perLayerEmbeddingInputBytes)
  TEVRA_DIALOG_TEST_MEMBER(prefixKvCache)
  TEVRA_DIALOG_TEST_MEMBER(env)
  TEVRA_DIALOG_TEST_MEMBER(ctx)
  TEVRA_DIALOG_TEST_MEMBER(encoder)
  TEVRA_DIALOG_TEST_MEMBER(perLayerEncoder)
  TEVRA_DIALOG_TEST_MEMBER(tokenizer)
  TEVRA_DIALOG_TEST_MEMBER(gpioMarker)
  TEVRA_DIALOG_TEST_MEMBER(samplers)
  TEVRA_DIALOG_TEST_MEMBER(engines)
  TEVRA_DIALOG_TEST_MEMBER(sharedEngines)
  TEVRA_DIALOG_TEST_MEMBER(engineStates)
  TEVRA_DIALOG_TEST_MEMBER(loraConfigs)
  TEVRA_DIALOG_TEST_MEMBER(harmony)
  TEVRA_DIALOG_TEST_MEMBER(promptFormat)
  TEVRA_DIALOG_TEST_MEMBER(stopSequences)
  TEVRA_DIALOG_TEST_MEMBER(kpis)
  TEVRA_DIALOG_TEST_MEMBER(nQueries)
  TEVRA_DIALOG_TEST_MEMBER(counters)
  TEVRA_DIALOG_TEST_MEMBER(heldStop)
  TEVRA_DIALOG_TEST_MEMBER(tokenToEmbedding)
  TEVRA_DIALOG_TEST_MEMBER(tokenToPerLayerEmbedding)
  TEVRA_DIALOG_TEST_MEMBER(inputType)
  TEVRA_DIALOG_TEST_MEMBER(rewindAtBoundary)
  TEVRA_DIALOG_TEST_MEMBER(pauseRequested)
  TEVRA_DIALOG_TEST_MEMBER(primaryReady)
  TEVRA_DIALOG_TEST_MEMBER(unprocessedEmbedding)
  TEVRA_DIALOG_TEST_MEMBER(unprocessedTokens)
  TEVRA_DIALOG_TEST_MEMBER(batchQueryCount)
  TEVRA_DIALOG_TEST_MEMBER(pausedQuery)
  TEVRA_DIALOG_TEST_MEMBER(lutTokenToEmbedding)
  TEVRA_DIALOG_TEST_MEMBER(embeddingConversions)
  TEVRA_DIALOG_TEST_MEMBER(perLayerEmbeddingConversions)
  TEVRA_DIALOG_TEST_MEMBER(engineInputQuant)
  TEVRA_DIALOG_TEST_MEMBER(embeddingQuant)
  TEVRA_DIALOG_TEST_MEMBER(perLayerEngineInputQuant)
  TEVRA_DIALOG_TEST_MEMBER(perLayerEmbeddingQuant)
  TEVRA_DIALOG_TEST_MEMBER(performancePolicy)
  TEVRA_DIALOG_TEST_MEMBER(defaultPerformancePolicy)
  TEVRA_DIALOG_TEST_MEMBER(trainingBasePath)
  TEVRA_DIALOG_TEST_MEMBER(jumpForwardTokens)
  TEVRA_DIALOG_TEST_MEMBER(grammarMatcher)
  TEVRA_DIALOG_TEST_MEMBER(streamedTokenInCache)
  TEVRA_DIALOG_TEST_MEMBER(clock)
#undef TEVRA_DIALOG_TEST_MEMBER
};

}  // namespace dunmar
