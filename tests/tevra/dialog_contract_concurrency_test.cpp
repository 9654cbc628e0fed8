// The rows of the query contract (DialogKinds.hpp) that signal from a second thread, over every
// dialog kind on the real NPU engine over the simulated backend: a pause at every piece,
// released by the callback and signalled by the other thread, then RESUME: the joined answer
// is the uninterrupted one with one END; an abort: status 1, one END and nothing after it, and
// the dialog answers the next query.
#include <gtest/gtest.h>

#include "DialogKinds.hpp"

namespace tevra::test {
namespace {
namespace dialog_contract_concurrency_test {

using namespace kinds;

using KindContractConcurrency = DialogContract;

TEST_P(KindContractConcurrency, PausedFromAnotherThreadAtEveryPieceAndResumed) { pauseAtEveryPiece(*m_kind, true); }

TEST_P(KindContractConcurrency, AnAbortFromAnotherThreadEndsTheAnswerOnce) { abortFromAnotherThread(*m_kind); }

INSTANTIATE_TEST_SUITE_P(Kinds, KindContractConcurrency, ::testing::ValuesIn(kindNames()), kindName);

}  // namespace dialog_contract_concurrency_test
}  // namespace
}  // namespace tevra::test
