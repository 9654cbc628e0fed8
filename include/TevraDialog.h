/* The Dialog family of the Tevra C interface. */
#ifndef TEVRA_DIALOG_H
#define TEVRA_DIALOG_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Code carried by every query input and every streamed output piece. */
typedef enum {
  TEVRA_DIALOG_SENTENCE_COMPLETE = 0,
  TEVRA_DIALOG_SENTENCE_BEGIN = 1,
  TEVRA_DIALOG_SENTENCE_CONTINUE = 2,
  TEVRA_DIALOG_SENTENCE_END = 3,
  TEVRA_DIALOG_SENTENCE_ABORT = 4,
  TEVRA_DIALOG_SENTENCE_REWIND = 5,
  TEVRA_DIALOG_SENTENCE_RESUME = 6
} TevraDialog_SentenceCode_t;

typedef enum {
  TEVRA_DIALOG_SIGNAL_ABORT = 1,
  TEVRA_DIALOG_SIGNAL_PAUSE = 2
} TevraDialog_Signal_t;

typedef void (*TevraDialog_QueryCallback_t)(const char* response,
                                            TevraDialog_SentenceCode_t code,
                                            const void* userData);

typedef void (*TevraDialog_TokenQueryCallback_t)(const uint32_t* tokens,
                                                 uint32_t numTokens,
                                                 TevraDialog_SentenceCode_t code,
                                                 const void* userData);

/* Dialog configurations: made from a JSON text or from a use-case of a DLC container (with
 * the caller's optional override text), bound to loggers and profilers, and freed. */
TEVRA_API Tevra_Status_t TevraDialogConfig_createFromJson(const char* jsonStr,
                                                          TevraDialogConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraDialogConfig_createFromDlc(TevraDlc_Handle_t dlcHandle,
                                                         const char* useCaseName,
                                                         const char* userConfig,
                                                         TevraDialogConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraDialogConfig_bindLogger(TevraDialogConfig_Handle_t configHandle,
                                                      TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraDialogConfig_bindProfiler(TevraDialogConfig_Handle_t configHandle,
                                                        TevraProfile_Handle_t profileHandle);
TEVRA_API Tevra_Status_t TevraDialogConfig_free(TevraDialogConfig_Handle_t configHandle);

/* Dialogs: created from a configuration (the models are loaded during the call), queried with
 * text, token ids or a batch of texts, and freed. A query runs on the caller's thread and
 * streams its answer to the callback before it returns: the first piece carries
 * TEVRA_DIALOG_SENTENCE_BEGIN, later ones TEVRA_DIALOG_SENTENCE_CONTINUE, and an empty piece
 * with TEVRA_DIALOG_SENTENCE_END closes the answer. Results: TEVRA_STATUS_SUCCESS,
 * TEVRA_STATUS_QUERY_ABORTED, TEVRA_STATUS_QUERY_PAUSED, TEVRA_STATUS_CONTEXT_EXCEEDED or an
 * error. TEVRA_DIALOG_SENTENCE_RESUME continues a paused query and takes no input. */
TEVRA_API Tevra_Status_t TevraDialog_create(TevraDialogConfig_Handle_t configHandle,
                                            TevraDialog_Handle_t* dialogHandle);
TEVRA_API Tevra_Status_t TevraDialog_query(TevraDialog_Handle_t dialogHandle,
                                           const char* queryStr,
                                           TevraDialog_SentenceCode_t sentenceCode,
                                           TevraDialog_QueryCallback_t callback,
                                           const void* userData);
TEVRA_API Tevra_Status_t TevraDialog_tokenQuery(TevraDialog_Handle_t dialogHandle,
                                                const uint32_t* tokens,
                                                uint32_t numTokens,
                                                TevraDialog_SentenceCode_t sentenceCode,
                                                TevraDialog_TokenQueryCallback_t callback,
                                                const void* userData);
TEVRA_API Tevra_Status_t TevraDialog_batchQuery(TevraDialog_Handle_t dialogHandle,
                                                const char** queryStrs,
                                                size_t numQueries,
                                                TevraDialog_SentenceCode_t sentenceCode,
                                                TevraDialog_QueryCallback_t callback,
                                                const void** userData);
TEVRA_API Tevra_Status_t TevraDialog_free(TevraDialog_Handle_t dialogHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_DIALOG_H */
