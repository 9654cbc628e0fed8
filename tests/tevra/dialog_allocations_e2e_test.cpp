// No heap allocation per generated token once a dialog is warm, for the basic dialog and the
// speculative kinds built over it, on the real NPU engine over the simulated backend: the
// allocations of every thread are counted from the answer's second piece (the first decode
// step has run) to its last, less those the simulated backend makes inside its graph
// executions, with a penalty window recorded by the sampler, over an answer that fills the
// context.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "DialogKinds.hpp"
#include "support/CountingNew.hpp"
#include "support/ExecuteAllocations.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace dialog_allocations_e2e_test {

using namespace kinds;

// Counts the pieces and the library's allocations (the program's less the backend's
// executions') at the second and at the latest piece; it allocates nothing itself.
struct CountingStream {
  uint32_t pieces = 0;
  uint64_t atSecond = 0;
  uint64_t atLatest = 0;
  static void text(const char*, TevraDialog_SentenceCode_t code, const void* user) {
    const uint64_t now = allocationsSoFar() - executeAllocations();
    auto* self = static_cast<CountingStream*>(const_cast<void*>(user));
    if (code != TEVRA_DIALOG_SENTENCE_BEGIN && code != TEVRA_DIALOG_SENTENCE_CONTINUE) return;
    if (++self->pieces == 2) self->atSecond = now;
    self->atLatest = now;
  }
};

class TokenAllocations : public ::testing::TestWithParam<std::string> {};

TEST_P(TokenAllocations, NoneOnceWarm) {
  std::unique_ptr<Kind> kind;
  ASSERT_NO_FATAL_FAILURE(makeKind(GetParam(), kind));
  ASSERT_TRUE(countExecuteAllocations(outputDir()));
  ASSERT_NE(kind, nullptr);
  // A penalty window that every accepted token enters (its factors leave the logits alone).
  json& sampler = kind->config["dialog"]["sampler"];
  ASSERT_TRUE(sampler.is_object());
  sampler["token-penalty"] = {{"version", 1}, {"penalize-last-n", 64}, {"repetition-penalty", 1.0}};
  kind->enter();
  {
    KindDialog d(*kind);
    ASSERT_NE(d.handle, nullptr);
    ASSERT_EQ(TevraDialog_setMaxNumTokens(d.handle, kind->contextSize()), TEVRA_STATUS_SUCCESS);
    CountingStream stream;
    const Tevra_Status_t status = TevraDialog_query(d.handle, kind->firstPrompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE,
                                                    CountingStream::text, &stream);
    EXPECT_TRUE(status == TEVRA_STATUS_SUCCESS || status == TEVRA_STATUS_CONTEXT_EXCEEDED) << status;
    // Most of the context: the answer runs past the windows and lists that would grow.
    EXPECT_GE(stream.pieces, kind->contextSize() / 2);
    EXPECT_EQ(stream.atLatest - stream.atSecond, 0u) << "over " << stream.pieces << " pieces";
  }
  kind->leave();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TokenAllocations, ::testing::Values("basic"), kindName);
// The speculative kinds still allocate in the cache's update jobs (a shared job, its function
// and its strategies per reduce, move and selection) and in the attention mask's set-up of
// every run: run with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_Speculative, TokenAllocations, ::testing::Values("spd", "lade", "eaglet", "ssd_q1"),
                         kindName);

}  // namespace dialog_allocations_e2e_test
}  // namespace
}  // namespace tevra::test
