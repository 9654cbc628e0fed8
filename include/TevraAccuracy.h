/* The Accuracy family of the Tevra C interface: the perplexity of a dialog's language model on
 * a text file.
 *
 * Statuses are the TEVRA_STATUS_* codes of TevraCommon.h. Threads: any function may be called
 * from any thread, and evaluators of different dialogs may compute at once. Calls on one
 * evaluator (or one configuration) must not overlap, and an evaluation must not overlap any
 * other use of its dialog. Everything runs on the caller's thread. */
#ifndef TEVRA_ACCURACY_H
#define TEVRA_ACCURACY_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds a configuration from a JSON object with "dataset" (path of the text file), "type"
 * ("perplexity") and an optional "engine" object ("role", default "primary";
 * "convert-to-basic", which must be true and lets dialogs of any kind be evaluated).
 * -2 for a null argument, -7 for text that is not JSON, -8 or -9 for a refused structure or
 * value. On 0, *configHandle is the caller's, to free with TevraAccuracyConfig_free; the text
 * may be freed on return. A relative "dataset" path resolves against the process's working
 * directory when the perplexity is computed. */
TEVRA_API Tevra_Status_t TevraAccuracyConfig_createFromJson(const char* jsonStr,
                                                            TevraAccuracyConfig_Handle_t* configHandle);

/* Releases the configuration's loggers and frees it; evaluators made from it live on. 0, or -5
 * for a handle that is 0 or not live. */
TEVRA_API Tevra_Status_t TevraAccuracyConfig_free(TevraAccuracyConfig_Handle_t configHandle);

/* Adds a logger to the configuration; binding it twice changes nothing. Evaluators made
 * afterwards take its first logger. -5 when either handle is 0 or not live. */
TEVRA_API Tevra_Status_t TevraAccuracyConfig_bindLogger(TevraAccuracyConfig_Handle_t configHandle,
                                                        TevraLog_Handle_t logHandle);

/* Makes an evaluator of the dialog. -5 for an unregistered configuration, a null out pointer
 * or a null dialog handle; -2 for an unregistered dialog. A dialog not of the basic kind is
 * refused with -9 unless the configuration's "convert-to-basic" is set; the out pointer then
 * already holds the handle of an evaluator without a dialog, to be freed. On 0 the evaluator
 * (free it with TevraAccuracy_free) holds a share of the dialog: the dialog stays usable, and
 * freeing the dialog handle does not end the evaluator's dialog. The configuration may be
 * freed on return. */
TEVRA_API Tevra_Status_t TevraAccuracy_createFromDialog(TevraAccuracyConfig_Handle_t configHandle,
                                                        TevraDialog_Handle_t dialogHandle,
                                                        TevraAccuracy_Handle_t* accuracyHandle);

/* As TevraAccuracy_createFromDialog, with the dialog of a text-generator node: -2 for an
 * unregistered node, another kind of node, or a text generator without a dialog. */
TEVRA_API Tevra_Status_t TevraAccuracy_createFromNode(TevraAccuracyConfig_Handle_t configHandle,
                                                      TevraNode_Handle_t nodeHandle,
                                                      TevraAccuracy_Handle_t* accuracyHandle);

/* Computes the perplexity and hands out the result text {"perplexity": value} through the
 * callback, which receives the text's length plus one and must store the address of a buffer
 * of at least that size through `data`; the text and its NUL are copied there (-1 when the
 * callback leaves a null address). Returns 1, without calling the callback, when the dataset
 * file cannot be opened (the value shared with TEVRA_STATUS_QUERY_ABORTED): missing,
 * unreadable, or no regular file (a FIFO, a device, a directory), which is refused without
 * blocking. Returns -1, without calling it, when the evaluation fails (a dataset larger than
 * 256 MiB, fewer tokens than one context window, a token outside the vocabulary, a failing
 * engine). -5 for an unregistered evaluator or one without a dialog; -2 for a null callback
 * or data pointer; -8 for an engine "role" other than "primary" / "target" or "secondary" /
 * "draft". Must not run while the same dialog answers a query or another evaluation uses it.
 * The callback runs once, on the caller's thread, after the evaluation (it may call other
 * library functions); the buffer is the caller's. The engine of the role is reset first, so
 * the dialog's conversation so far is lost: reset the dialog before its next query. */
TEVRA_API Tevra_Status_t TevraAccuracy_compute(TevraAccuracy_Handle_t accuracyHandle, Tevra_AllocCallback_t callback,
                                               const char** data);

/* Drops the evaluator's share of its dialog, releases its loggers and frees it. The dialog
 * handle stays the caller's to free. 0, or -5 for a handle that is 0 or not live. */
TEVRA_API Tevra_Status_t TevraAccuracy_free(TevraAccuracy_Handle_t accuracyHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_ACCURACY_H */
