// TevraDialog_embeddingQuery and TevraDialog_embeddingTokenQuery: dialog queries whose prompt
// is embedding vectors, streamed as text or as token ids.
#include <cstdint>

#include "Dialog.hpp"
#include "DialogFrame.hpp"
#include "TevraDialog.h"

namespace {

// Runs a dialog query whose prompt is a block of embeddings and streams the answer through the
// caller's callback. The two exported functions differ only in callback type and in how they close
// the stream; both go through one template, which resolves the dialog with queryFrame, checks the
// arguments, runs the query and finishes the profile record. If an exception cuts a started query
// short, the template sends a closing call with a code made from the error status.
constexpr const char* kSource = "TevraDialogEmbedding";

// Both forms: RESUME takes no embeddings, every other valid code takes a buffer; an output
// callback is always needed. `close` ends the caller's stream after an exception.
template <class Callback, class Close>
Tevra_Status_t embeddingQuery(const char* function, int line, TevraDialog_Handle_t handle, const void* embeddings,
                              uint32_t size, TevraDialog_SentenceCode_t sentenceCode,
                              TevraDialog_TokenToEmbeddingCallback_t t2e, Callback callback, const void* userData,
                              Close close) {
  using namespace tevra::dialogframe;
  // Declared outside the guard, as is the flag below, so both still exist when the closing lambda
  // runs after the body has unwound.
  tevra::CallProfile profile;
  bool streaming = false;
  return tevra::guard(
      queryCatches(),
      [&]() -> Tevra_Status_t {
        return queryFrame(handle, kSource, function, line, profile, [&](tevra::Dialog& dialog) -> Tevra_Status_t {
          if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          const uint32_t code = codeValue(sentenceCode);
          if (code == kResume) {
            // A null pointer or a zero size counts as no embeddings: null with size 64 and a real
            // pointer with size 0 both pass, a real pointer with size 64 is rejected.
            if (embeddings != nullptr && size != 0) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          } else if (embeddings == nullptr || !validCode(code)) {
            return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
          }
          // Set only after the checks, so a rejected call does not trigger close, and close can
          // rely on callback being non-null.
          streaming = true;
          const Tevra_Status_t status =
              dialog.embeddingQuery(embeddings, size, sentenceCode, t2e, callback, userData, profile.stat());
          // Reached for any returned status, success or failure; an exception skips it.
          profile.finish();
          return status;
        });
      },
      [&](Tevra_Status_t status) {
        if (streaming) close(closingCode(status));
      });
}

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraDialog_embeddingQuery(TevraDialog_Handle_t dialogHandle, const void* embeddings,
                                                    uint32_t embeddingsSize, TevraDialog_SentenceCode_t sentenceCode,
                                                    TevraDialog_TokenToEmbeddingCallback_t t2eCallback,
                                                    TevraDialog_QueryCallback_t callback, const void* userData) {
  // __LINE__ is expanded here, not in the template, so the frame is given this function's own
  // position.
  return embeddingQuery("TevraDialog_embeddingQuery", __LINE__, dialogHandle, embeddings, embeddingsSize,
                        sentenceCode, t2eCallback, callback, userData,
                        [&](TevraDialog_SentenceCode_t code) { callback("", code, userData); });
}

TEVRA_API Tevra_Status_t TevraDialog_embeddingTokenQuery(TevraDialog_Handle_t dialogHandle, const void* embeddings,
                                                         uint32_t embeddingsSize,
                                                         TevraDialog_SentenceCode_t sentenceCode,
                                                         TevraDialog_TokenToEmbeddingCallback_t t2eCallback,
                                                         TevraDialog_TokenQueryCallback_t callback,
                                                         const void* userData) {
  // The closing call carries a null token pointer and a count of 0, where the text form passes an
  // empty string.
  return embeddingQuery("TevraDialog_embeddingTokenQuery", __LINE__, dialogHandle, embeddings, embeddingsSize,
                        sentenceCode, t2eCallback, callback, userData,
                        [&](TevraDialog_SentenceCode_t code) { callback(nullptr, 0, code, userData); });
}

}  // extern "C"
