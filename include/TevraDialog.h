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

/* Writes the embedding vector of a token (embeddingSize bytes at embedding). */
typedef void (*TevraDialog_TokenToEmbeddingCallback_t)(int32_t token,
                                                       void* embedding,
                                                       uint32_t embeddingSize,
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
 * with TEVRA_DIALOG_SENTENCE_END closes the answer; nothing follows it. Results:
 * TEVRA_STATUS_SUCCESS, TEVRA_STATUS_QUERY_ABORTED, TEVRA_STATUS_QUERY_PAUSED,
 * TEVRA_STATUS_CONTEXT_EXCEEDED or an error. TEVRA_DIALOG_SENTENCE_RESUME continues a paused
 * query and takes no input: the joined answer is the one the query would have given, its
 * token limit counting the pieces streamed before the pause. */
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
/* Queries whose prompt is embedding vectors laid end to end (embeddingsSize a whole multiple
 * of one vector's bytes, in the form of the dialog's embedding input), streamed as text or as
 * token ids. t2eCallback, optional, gives the vector of a generated token; userData goes to
 * every callback. Before the prompt runs, t2eCallback is called once with the end-of-sequence
 * id: that vector is the padding row of the model's steps. TEVRA_DIALOG_SENTENCE_RESUME takes
 * no embeddings. */
TEVRA_API Tevra_Status_t TevraDialog_embeddingQuery(TevraDialog_Handle_t dialogHandle,
                                                    const void* embeddings,
                                                    uint32_t embeddingsSize,
                                                    TevraDialog_SentenceCode_t sentenceCode,
                                                    TevraDialog_TokenToEmbeddingCallback_t t2eCallback,
                                                    TevraDialog_QueryCallback_t callback,
                                                    const void* userData);
TEVRA_API Tevra_Status_t TevraDialog_embeddingTokenQuery(TevraDialog_Handle_t dialogHandle,
                                                         const void* embeddings,
                                                         uint32_t embeddingsSize,
                                                         TevraDialog_SentenceCode_t sentenceCode,
                                                         TevraDialog_TokenToEmbeddingCallback_t t2eCallback,
                                                         TevraDialog_TokenQueryCallback_t callback,
                                                         const void* userData);
TEVRA_API Tevra_Status_t TevraDialog_free(TevraDialog_Handle_t dialogHandle);

/* Controls. TevraDialog_signal may come from any thread while a query runs: an abort ends the
 * running query (status TEVRA_STATUS_QUERY_ABORTED), a pause suspends it (status
 * TEVRA_STATUS_QUERY_PAUSED) on dialog kinds that can pause. The others run between queries.
 * setStopSequence takes {"stop-sequence": ["...", ...]}; a null text removes them all.
 * setPriority takes 0, 100, 150 or 200 for the engine role "primary"/"target" or
 * "secondary"/"draft". getValue: key 0 writes the number of tokens in the context as an int32
 * (value type 12) to *value; key 1 hands the name of the LoRA adapter applied to the primary
 * engine to the allocation callback, the buffer landing in *(const char**)value (type 30). */
TEVRA_API Tevra_Status_t TevraDialog_signal(TevraDialog_Handle_t dialogHandle, TevraDialog_Signal_t action);
TEVRA_API Tevra_Status_t TevraDialog_setStopSequence(TevraDialog_Handle_t dialogHandle,
                                                     const char* stopSequences);
TEVRA_API Tevra_Status_t TevraDialog_setMaxNumTokens(TevraDialog_Handle_t dialogHandle, uint32_t maxNumTokens);
TEVRA_API Tevra_Status_t TevraDialog_reset(TevraDialog_Handle_t dialogHandle);
TEVRA_API Tevra_Status_t TevraDialog_save(TevraDialog_Handle_t dialogHandle, const char* path);
TEVRA_API Tevra_Status_t TevraDialog_restore(TevraDialog_Handle_t dialogHandle, const char* path);
TEVRA_API Tevra_Status_t TevraDialog_getPerformancePolicy(TevraDialog_Handle_t dialogHandle,
                                                          Tevra_PerformancePolicy_t* performancePolicy);
TEVRA_API Tevra_Status_t TevraDialog_setPerformancePolicy(TevraDialog_Handle_t dialogHandle,
                                                          Tevra_PerformancePolicy_t performancePolicy);
TEVRA_API Tevra_Status_t TevraDialog_setPriority(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                 uint32_t priority);
TEVRA_API Tevra_Status_t TevraDialog_getTokenizer(TevraDialog_Handle_t dialogHandle,
                                                  TevraTokenizer_Handle_t* tokenizerHandle);
TEVRA_API Tevra_Status_t TevraDialog_getSampler(TevraDialog_Handle_t dialogHandle,
                                                TevraSampler_Handle_t* samplerHandle);
TEVRA_API Tevra_Status_t TevraDialog_getValue(TevraDialog_Handle_t dialogHandle, int32_t key,
                                              Tevra_AllocCallback_t callback, int32_t* valueType, void* value);

/* Engines and LoRA by engine role. getEngine hands out a new engine handle sharing the
 * dialog's engine (it stays usable after the dialog is freed); bindEngine binds a standalone
 * engine in the secondary ("draft") role only. */
TEVRA_API Tevra_Status_t TevraDialog_getEngine(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                               TevraEngine_Handle_t* engineHandle);
TEVRA_API Tevra_Status_t TevraDialog_bindEngine(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                TevraEngine_Handle_t engineHandle);
TEVRA_API Tevra_Status_t TevraDialog_applyLora(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                               const char* loraAdapterName);
TEVRA_API Tevra_Status_t TevraDialog_setLoraStrength(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                     const char* tensorName, float strength);
TEVRA_API Tevra_Status_t TevraDialog_releaseLoraMemory(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                       const char* loraAdapterName);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_DIALOG_H */
