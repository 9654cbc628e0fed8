/* The Tokenizer family of the Tevra C interface.
 *
 * Threads. One call at a time per tokenizer handle, and not while its dialog runs a call;
 * tokenizers of different dialogs may be used from different threads at once. */
#ifndef TEVRA_TOKENIZER_H
#define TEVRA_TOKENIZER_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tokenizer of a dialog (TevraDialog_getTokenizer; a text-generator node hands out its
 * dialog's, TevraNode_getTokenizer). Results go into memory the caller allocates: the library
 * calls the callback once with the byte size it needs and the output pointer, the callback
 * stores the address of a buffer of at least that size there, and the library fills it.
 * encode writes the ids (no beginning-of-sequence token) and their number; a text of no ids
 * returns TEVRA_STATUS_ERROR_GENERAL without calling the callback. decode writes a
 * NUL-terminated text; it streams across calls, holding back the ids of an unfinished UTF-8
 * character for the next call, apart from the dialog's own answers. A callback that stores no
 * buffer gets TEVRA_STATUS_ERROR_GENERAL.
 *
 * The handle belongs to the dialog: it is valid until the dialog (or node) is freed, and there
 * is no function to free it. Both functions check their pointers before the handle is looked
 * up: -5 for a handle of 0, then -2 for a NULL argument, then -5 for a handle not registered
 * (also after its dialog was freed); every other failure is -1, the reason on standard error.
 *
 * encode: text is NUL-terminated UTF-8. *numTokenIds gets the number n of ids before the
 * callback is called with n * 4 bytes and (const char**)tokenIds; the buffer (aligned for
 * int32_t) receives the n ids and is the caller's. -1 for a text of no ids (*numTokenIds 0, no
 * callback made), a text that is not valid UTF-8, or a callback that stores NULL. */
TEVRA_API Tevra_Status_t TevraTokenizer_encode(TevraTokenizer_Handle_t tokenizerHandle, const char* text,
                                               Tevra_AllocCallback_t callback, const int32_t** tokenIds,
                                               uint32_t* numTokenIds);
/* decode: numTokenIds (not 0, else -2) ids; the callback gets the text's length plus one and
 * outString, and the buffer, the caller's, receives the text and its NUL. The text may be
 * empty: ids that end inside a UTF-8 character wait for a later decode on this handle, and ids
 * outside the vocabulary give no text. Special tokens appear in the text ("<s>", ...). -1 for
 * a callback that stores NULL (the text is then dropped). */
TEVRA_API Tevra_Status_t TevraTokenizer_decode(TevraTokenizer_Handle_t tokenizerHandle, const int32_t* tokenIds,
                                               uint32_t numTokenIds, Tevra_AllocCallback_t callback,
                                               const char** outString);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_TOKENIZER_H */
