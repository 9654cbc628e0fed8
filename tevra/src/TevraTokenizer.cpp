// TevraTokenizer_encode and TevraTokenizer_decode over a dialog's tokenizer object: traced on
// its first logger, not profiled; every failure after the lookup is -1.
#include "Frame.hpp"
#include "TevraTokenizer.h"
#include "Tokenizer.hpp"

namespace {

using tevra::handleKey;

constexpr const char* kSource = "TevraTokenizer";

// The object frame: the handle's tokenizer and its trace around `body`.
template <typename Body>
Tevra_Status_t tokenizerFrame(TevraTokenizer_Handle_t handle, const char* function, int line, Body&& body) {
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    // The local shared_ptr keeps the tokenizer alive while the body works on a plain reference,
    // even if its handle is removed during the call.
    auto tokenizer = tevra::Tokenizer::get(handleKey(handle));
    if (!tokenizer) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // The line comes in as a parameter because __LINE__ written here would name this frame for
    // both callers and not the entry point.
    tevra::ApiCallTrace trace(tevra::firstLogger(tokenizer->getLoggers()), function, kSource, line);
    return body(*tokenizer);
  });
}

// The callback asks for `size` bytes at `destination`; a callback that stores nothing leaves
// it null.
template <class T>
void allocate(Tevra_AllocCallback_t callback, size_t size, const T** destination) {
  *destination = nullptr;
  // The callback type knows only const char**, so the address of the caller's pointer is cast to
  // it whatever T is. The callback stores the address of its memory there.
  callback(size, reinterpret_cast<const char**>(destination));
}

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraTokenizer_encode(TevraTokenizer_Handle_t tokenizerHandle, const char* text,
                                               Tevra_AllocCallback_t callback, const int32_t** tokenIds,
                                               uint32_t* numTokenIds) {
  if (tokenizerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  if (numTokenIds == nullptr || tokenIds == nullptr || callback == nullptr || text == nullptr) {
    return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  return tokenizerFrame(tokenizerHandle, "TevraTokenizer_encode", __LINE__,
                        [&](tevra::Tokenizer& tokenizer) -> Tevra_Status_t {
    // encode appends to the ids the object keeps, and copyEncodedIds clears them. The two belong
    // together: ids left from an earlier encode would make the kept size larger than this count,
    // and the copy would throw.
    const uint32_t count = tokenizer.encode(text);
    *numTokenIds = count;
    // Returns before the callback is asked for memory, so the caller has nothing to release.
    // *numTokenIds is already 0 and *tokenIds is untouched.
    if (count == 0) return TEVRA_STATUS_ERROR_GENERAL;
    // The callback is asked for bytes, not ids: 5 ids need 5 * 4 = 20.
    const size_t bytes = static_cast<size_t>(count) * sizeof(int32_t);
    allocate(callback, bytes, tokenIds);
    // A false result means that the callback stored no buffer.
    return tokenizer.copyEncodedIds(tokenIds, bytes) ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_GENERAL;
  });
}

TEVRA_API Tevra_Status_t TevraTokenizer_decode(TevraTokenizer_Handle_t tokenizerHandle, const int32_t* tokenIds,
                                               uint32_t numTokenIds, Tevra_AllocCallback_t callback,
                                               const char** outString) {
  if (tokenizerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  if (outString == nullptr || callback == nullptr || tokenIds == nullptr || numTokenIds == 0) {
    return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  return tokenizerFrame(tokenizerHandle, "TevraTokenizer_decode", __LINE__,
                        [&](tevra::Tokenizer& tokenizer) -> Tevra_Status_t {
    // The size counts the closing NUL, so "abc" gives 4. Ids that end inside a UTF-8 character may
    // give an empty text, which has size 1 and is a success, not an error.
    const uint32_t size = tokenizer.decode(tokenIds, numTokenIds);
    if (size == 0) return TEVRA_STATUS_ERROR_GENERAL;
    allocate(callback, size, outString);
    return tokenizer.copyDecodedText(outString, size) ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_GENERAL;
  });
}

}  // extern "C"
