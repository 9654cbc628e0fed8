/* The Tokenizer family of the Tevra C interface. */
#ifndef TEVRA_TOKENIZER_H
#define TEVRA_TOKENIZER_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tokenizer of a dialog (TevraDialog_getTokenizer). Results go into memory the caller
 * allocates: the library calls the callback once with the byte size it needs and the output
 * pointer, the callback stores the address of a buffer of at least that size there, and the
 * library fills it. encode writes the ids (no beginning-of-sequence token) and their number;
 * a text of no ids returns TEVRA_STATUS_ERROR_GENERAL without calling the callback. decode
 * writes a NUL-terminated text; it streams across calls, holding back the ids of an
 * unfinished UTF-8 character for the next call, apart from the dialog's own answers. A
 * callback that stores no buffer gets TEVRA_STATUS_ERROR_GENERAL. */
TEVRA_API Tevra_Status_t TevraTokenizer_encode(TevraTokenizer_Handle_t tokenizerHandle, const char* text,
                                               Tevra_AllocCallback_t callback, const int32_t** tokenIds,
                                               uint32_t* numTokenIds);
TEVRA_API Tevra_Status_t TevraTokenizer_decode(TevraTokenizer_Handle_t tokenizerHandle, const int32_t* tokenIds,
                                               uint32_t numTokenIds, Tevra_AllocCallback_t callback,
                                               const char** outString);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_TOKENIZER_H */
