// The query contract as one table over every dialog kind the factory builds, on the real NPU
// engine over the simulated backend (the rows that signal from a second thread are in
// dialog_contract_concurrency_test.cpp): the uninterrupted answer is the CPU reference's; paused
// from the callback at every piece and resumed, the joined answer is the uninterrupted one;
// saved, freed and restored at the start, inside and at the end of an answer, the dialog
// continues as one never saved; a full context ends with status 4 and one END; a failed save
// leaves the previous one restorable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DialogKinds.hpp"

namespace tevra::test {
namespace {
namespace dialog_contract_e2e_test {

using namespace kinds;

using KindContract = DialogContract;

// The answer of a fresh dialog, the one every other row compares with, is the CPU reference's
// (multistream's streams are checked by the kind's own test), and the next turn is answered.
TEST_P(KindContract, TheUninterruptedAnswerIsTheReference) {
  KindDialog d(*m_kind);
  ASSERT_NE(d.handle, nullptr);
  Stream first, next;
  EXPECT_EQ(m_kind->query(d.handle, kFirst, first), TEVRA_STATUS_SUCCESS) << lastPiece(first);
  if (!m_kind->reference.empty()) {
    EXPECT_EQ(first.answer(), m_kind->reference);
  }
  EXPECT_EQ(m_kind->query(d.handle, kNext, next), TEVRA_STATUS_SUCCESS) << "the next turn" << lastPiece(next);
  for (const Stream* s : {&first, &next}) {
    EXPECT_FALSE(s->answer().empty());
    EXPECT_EQ(s->ends(), 1u);
    EXPECT_TRUE(s->endsLast());
  }
}

TEST_P(KindContract, PausedFromTheCallbackAtEveryPieceAndResumed) { pauseAtEveryPiece(*m_kind, false); }

TEST_P(KindContract, SavedAfterKPiecesAndRestoredContinues) { saveAfterK(*m_kind, m_dir.path()); }

TEST_P(KindContract, AFullContextEndsWithStatus4AndOneEnd) { fullContext(*m_kind); }

TEST_P(KindContract, AFailedSaveLeavesThePreviousOneRestorable) {
  failedSaveKeepsThePrevious(*m_kind, m_dir.path());
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindContract, ::testing::ValuesIn(kindNames()), kindName);

}  // namespace dialog_contract_e2e_test
}  // namespace
}  // namespace tevra::test
