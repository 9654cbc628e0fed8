/* The Dialog family of the Tevra C interface: a conversation with a language model, streamed
 * to the caller's callbacks.
 *
 * Threads. A dialog runs one call at a time: queries, controls, engine and LoRA functions and
 * TevraDialog_free on one dialog must not overlap, and none of them may run while a call on
 * its tokenizer, sampler or engine handles runs. The exception is TevraDialog_signal, which
 * may come from any thread while a query runs. Different dialogs may be used from different
 * threads at once; dialogs that share engines ("shared-engines") refuse a query with -6 while
 * another holds the engine. A configuration may give several dialogs at once from several
 * threads, but binding to it and freeing it must not overlap any other call on it. */
#ifndef TEVRA_DIALOG_H
#define TEVRA_DIALOG_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Code carried by every query input and every streamed output piece.
 * As a query's input: COMPLETE is a whole user turn, answered. BEGIN opens a turn, CONTINUE
 * and ABORT add their input to it: they are not answered (no callback, status 0). END closes
 * the turn and answers. REWIND starts the conversation again with this prompt, reusing the
 * context's longest matching prefix (answered by text queries; token and embedding queries only
 * feed it). RESUME continues a paused query and takes no input. Any other value is -2.
 * As an output piece: the first piece of an answer carries BEGIN, the later ones CONTINUE, and
 * an empty piece with END closes the answer. A query that fails after streaming began closes
 * with an empty piece: END when the context is full (status 4), ABORT for any other failure. */
typedef enum {
  TEVRA_DIALOG_SENTENCE_COMPLETE = 0,
  TEVRA_DIALOG_SENTENCE_BEGIN = 1,
  TEVRA_DIALOG_SENTENCE_CONTINUE = 2,
  TEVRA_DIALOG_SENTENCE_END = 3,
  TEVRA_DIALOG_SENTENCE_ABORT = 4,
  TEVRA_DIALOG_SENTENCE_REWIND = 5,
  TEVRA_DIALOG_SENTENCE_RESUME = 6
} TevraDialog_SentenceCode_t;

/* Actions of TevraDialog_signal. */
typedef enum {
  TEVRA_DIALOG_SIGNAL_ABORT = 1,
  TEVRA_DIALOG_SIGNAL_PAUSE = 2
} TevraDialog_Signal_t;

/* Stream callbacks of the queries, text and token forms. Called on the thread that called the
 * query, from inside it and never after it returned, once per piece; userData is the query's,
 * unchanged. response is a NUL-terminated text, tokens an array of numTokens ids (NULL with 0
 * for an empty piece); both are the library's and valid during the call only. Any piece may
 * be empty, not only the closing one: a token that ends inside a UTF-8 character, or whose
 * text may begin a stop sequence, gives an empty text piece and its text comes with a later
 * piece. A callback may call TevraDialog_signal on its dialog (to abort or pause the query)
 * and functions on other objects; nothing else on its dialog or on the dialog's tokenizer,
 * sampler or engine handles. */
typedef void (*TevraDialog_QueryCallback_t)(const char* response,
                                            TevraDialog_SentenceCode_t code,
                                            const void* userData);

typedef void (*TevraDialog_TokenQueryCallback_t)(const uint32_t* tokens,
                                                 uint32_t numTokens,
                                                 TevraDialog_SentenceCode_t code,
                                                 const void* userData);

/* Writes the embedding vector of a token (embeddingSize bytes at embedding, the library's
 * memory). Called on the query's thread during the query, with the query's userData; the same
 * rules as the stream callbacks. */
typedef void (*TevraDialog_TokenToEmbeddingCallback_t)(int32_t token,
                                                       void* embedding,
                                                       uint32_t embeddingSize,
                                                       const void* userData);

/* Dialog configurations: made from a JSON text or from a use-case of a DLC container (with
 * the caller's optional override text), bound to loggers and profilers, and freed. None of
 * these is traced or profiled. A configuration may give any number of dialogs; each takes the
 * document as it is at TevraDialog_create, one of its bound loggers and all its bound
 * profilers, and keeps them after the configuration is freed.
 *
 * createFromJson parses and validates the whole text (the caller's; it may be freed on return)
 * and writes the new handle to *configHandle, which is written only on success: -2 for a null
 * text or output, -7 not JSON, -8 the wrong shape (a missing or unknown key, a repeated top-level
 * key, a wrong type), -9 a value not accepted, -1 any other failure. Relative file paths in it are opened at
 * TevraDialog_create, against the process's working directory at that time. */
TEVRA_API Tevra_Status_t TevraDialogConfig_createFromJson(const char* jsonStr,
                                                          TevraDialogConfig_Handle_t* configHandle);
/* The configuration of a use-case stored in a DLC container, with userConfig (a JSON text,
 * may be NULL) laid over it. The configuration keeps the container: the DLC handle may be
 * freed afterwards. -2 for a null output or use-case name or a DLC handle of 0, -5 for an
 * unregistered DLC handle, -8 for an unknown use-case or a record of the wrong shape, -7/-9 as
 * createFromJson, -1 when the container cannot be read. */
TEVRA_API Tevra_Status_t TevraDialogConfig_createFromDlc(TevraDlc_Handle_t dlcHandle,
                                                         const char* useCaseName,
                                                         const char* userConfig,
                                                         TevraDialogConfig_Handle_t* configHandle);
/* Binds a logger to the configuration (once; binding it again changes nothing). Dialogs made
 * afterwards log to one of its loggers only (bind one: with several, which one is unspecified).
 * The configuration holds the logger: TevraLog_free may come before TevraDialogConfig_free.
 * -5 when either handle is 0 or not registered; -1 for any other failure. */
TEVRA_API Tevra_Status_t TevraDialogConfig_bindLogger(TevraDialogConfig_Handle_t configHandle,
                                                      TevraLog_Handle_t logHandle);
/* Binds a profiler; dialogs made afterwards record their calls into it. While bound (here or
 * to a dialog made from here) the profiler cannot be freed (TevraProfile_free gives -14). -5
 * as bindLogger; -2 for a second tracing profiler, or a tracing profiler beside an untraced
 * one (either way round). */
TEVRA_API Tevra_Status_t TevraDialogConfig_bindProfiler(TevraDialogConfig_Handle_t configHandle,
                                                        TevraProfile_Handle_t profileHandle);
/* Unbinds its profilers and loggers and drops the handle; dialogs made from it go on. 0, or
 * -5 for a handle that is 0 or not registered; a failure inside is -1 and silent. */
TEVRA_API Tevra_Status_t TevraDialogConfig_free(TevraDialogConfig_Handle_t configHandle);

/* Dialogs: created from a configuration, queried with text, token ids or a batch of texts, and
 * freed. A query runs on the caller's thread and streams its answer to the callback before it
 * returns, as TevraDialog_SentenceCode_t describes; nothing follows the closing piece.
 * TEVRA_DIALOG_SENTENCE_RESUME continues a paused query and takes no input: the joined answer
 * is the one the query would have given, its token limit counting the pieces streamed before
 * the pause.
 *
 * TevraDialog_create loads the models during the call (it may take long) and writes the handle
 * to *dialogHandle on success only: -2 for a null output, -5 for a configuration handle that is
 * 0 or not registered, -1 for every failure to build the dialog (a missing or bad file, an
 * engine or dialog type not built here, a refused profiler, ...; never -3), the reason on
 * standard error; the configuration stays usable. Free the dialog with TevraDialog_free. */
TEVRA_API Tevra_Status_t TevraDialog_create(TevraDialogConfig_Handle_t configHandle,
                                            TevraDialog_Handle_t* dialogHandle);
/* Results of the queries: 0 the answer is complete (also when the token limit or a stop
 * sequence ended it); 1 aborted by TevraDialog_signal, after an empty END piece; 3 paused by
 * TevraDialog_signal: the stream stops without a closing piece, and a RESUME query streams the
 * rest (opening again with BEGIN) and closes it with END; 4 the context is full, after an empty
 * END piece (a new conversation, TevraDialog_reset, makes room); -2 for refused arguments and
 * -5 for the handle (no callback made); -6 refused or failed: the dialog's shared engines are
 * busy (no callback made), a paused dialog was given anything but RESUME, RESUME found nothing
 * paused, or the dialog failed (each after an empty ABORT piece; the reason goes to the
 * dialog's logger); -1 or another negative status for any other failure, after an empty ABORT
 * piece, the reason on standard error.
 *
 * query: queryStr NUL-terminated (may be "" for every code; NULL or "" with RESUME, any other
 * text then -2); callback required (-2). */
TEVRA_API Tevra_Status_t TevraDialog_query(TevraDialog_Handle_t dialogHandle,
                                           const char* queryStr,
                                           TevraDialog_SentenceCode_t sentenceCode,
                                           TevraDialog_QueryCallback_t callback,
                                           const void* userData);
/* The prompt as numTokens model ids (no beginning-of-sequence id is added), streamed as ids.
 * tokens may be NULL only with RESUME (which takes none: a non-NULL array with a count is -2);
 * an id outside the model's vocabulary is -2. */
TEVRA_API Tevra_Status_t TevraDialog_tokenQuery(TevraDialog_Handle_t dialogHandle,
                                                const uint32_t* tokens,
                                                uint32_t numTokens,
                                                TevraDialog_SentenceCode_t sentenceCode,
                                                TevraDialog_TokenQueryCallback_t callback,
                                                const void* userData);
/* numQueries texts answered together as the rows of one batch. userData, NULL or an array of
 * numQueries entries: each row's pieces carry that row's entry (NULL without the array), so
 * give each row its own to tell them apart. In each step the callback is called for every row
 * not yet finished, in row order. An extra empty END piece with userData[0] closes the batch
 * after the step that ends the answers, after an abort or the token limit, and when a failure
 * (status 4, -1, ...) ends it; a refusal (-6) may come without any piece. -2 for numQueries 0
 * or a NULL text (unless RESUME, which takes none). REWIND, stop sequences and more rows than
 * the model's batch size are refused (-6). */
TEVRA_API Tevra_Status_t TevraDialog_batchQuery(TevraDialog_Handle_t dialogHandle,
                                                const char** queryStrs,
                                                size_t numQueries,
                                                TevraDialog_SentenceCode_t sentenceCode,
                                                TevraDialog_QueryCallback_t callback,
                                                const void** userData);
/* Queries whose prompt is embedding vectors laid end to end (embeddingsSize a whole multiple
 * of one vector's bytes, in the form of the dialog's embedding input), streamed as text or as
 * token ids. t2eCallback, optional, gives the vector of a generated token (NULL: the dialog's
 * own conversion, when its configuration has one); userData goes to every callback. Before the
 * prompt runs, t2eCallback is called once with the end-of-sequence id: that vector is the
 * padding row of the model's steps. TEVRA_DIALOG_SENTENCE_RESUME takes no embeddings. The
 * buffer is copied at the start. -2 for NULL embeddings (unless RESUME) or a NULL callback; a
 * size that is no whole multiple of a vector is -1 after an empty ABORT piece. */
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
/* Unbinds the dialog's loggers and profilers and drops its handle; the dialog, its models and
 * the handles of its tokenizer and sampler go with it (an engine handle from
 * TevraDialog_getEngine stays). 0, or -5 for a handle that is 0 or not registered; a failure
 * inside is -1 and silent. */
TEVRA_API Tevra_Status_t TevraDialog_free(TevraDialog_Handle_t dialogHandle);

/* Controls. Every one answers -5 for a dialog handle that is 0 or not registered.
 *
 * signal may come from any thread while a query runs: ABORT ends the running query at its
 * next piece (status 1); PAUSE suspends it (status 3) on the dialog types "basic" and "ssd-q1",
 * and a later RESUME query continues it. Either does nothing when no query runs. 0, or -2 for
 * another action or a pause the dialog type cannot do. The other controls run between
 * queries. */
TEVRA_API Tevra_Status_t TevraDialog_signal(TevraDialog_Handle_t dialogHandle, TevraDialog_Signal_t action);
/* Replaces the stop sequences with the texts of {"stop-sequence": ["...", ...]} (other keys
 * are ignored; NULL or a text without the key removes them all). An answer ends at the first
 * stop sequence it produces; the sequence is not streamed and leaves the context. 0; -7 not
 * JSON; -8 "stop-sequence" not an array, or a repeated top-level key; -9 an element not a text. */
TEVRA_API Tevra_Status_t TevraDialog_setStopSequence(TevraDialog_Handle_t dialogHandle,
                                                     const char* stopSequences);
/* The most pieces a query streams before its closing END (the configuration's "max-num-tokens"
 * until set; 0xFFFFFFFF no limit; 0 acts as 1). A RESUME counts the pieces before the pause. */
TEVRA_API Tevra_Status_t TevraDialog_setMaxNumTokens(TevraDialog_Handle_t dialogHandle, uint32_t maxNumTokens);
/* Starts a new conversation: the context is emptied and a paused query dropped. 0; a failure
 * is -1 and silent. */
TEVRA_API Tevra_Status_t TevraDialog_reset(TevraDialog_Handle_t dialogHandle);
/* save writes the dialog's state (context, sampler state, pending input) into the directory
 * path, created when missing and replaced whole; restore reads such a directory into a dialog
 * made from the same configuration. 0; -2 for a NULL path; -6 when the state cannot be written
 * or read; -1 for another failure. */
TEVRA_API Tevra_Status_t TevraDialog_save(TevraDialog_Handle_t dialogHandle, const char* path);
TEVRA_API Tevra_Status_t TevraDialog_restore(TevraDialog_Handle_t dialogHandle, const char* path);
/* The performance policy (Tevra_PerformancePolicy_t) last set, or the engines' own. get: -2
 * for a NULL output, -11 for a failure; set: -2 for a value other than 10, 20, ..., 90. */
TEVRA_API Tevra_Status_t TevraDialog_getPerformancePolicy(TevraDialog_Handle_t dialogHandle,
                                                          Tevra_PerformancePolicy_t* performancePolicy);
TEVRA_API Tevra_Status_t TevraDialog_setPerformancePolicy(TevraDialog_Handle_t dialogHandle,
                                                          Tevra_PerformancePolicy_t performancePolicy);
/* The execution priority of a role's engine on the accelerator: 0 low, 100 normal, 150 normal
 * high, 200 high. engineRole "primary"/"target" or "secondary"/"draft". -2 for any other
 * priority (checked before the handle) or a NULL role; -1, silent, when the role is unknown,
 * has no engine, or the engine refuses. */
TEVRA_API Tevra_Status_t TevraDialog_setPriority(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                 uint32_t priority);
/* The handles of the dialog's own tokenizer and sampler (the same on every call). They belong
 * to the dialog and go with it; there is no tokenizer free, and TevraSampler_free on the
 * sampler handle drops the handle only. -2 for a NULL output, -11 for a failure. */
TEVRA_API Tevra_Status_t TevraDialog_getTokenizer(TevraDialog_Handle_t dialogHandle,
                                                  TevraTokenizer_Handle_t* tokenizerHandle);
TEVRA_API Tevra_Status_t TevraDialog_getSampler(TevraDialog_Handle_t dialogHandle,
                                                TevraSampler_Handle_t* samplerHandle);
/* key 0: the number of tokens in the context, written as a 32-bit integer (value type 12) to
 * *(int32_t*)value; callback unused. key 1: the name of the LoRA adapter applied to the
 * primary engine ("" for none), value type 30: callback is called once with the name's length
 * plus one and (const char**)value, the text and its NUL land in the buffer it stores there
 * (the caller's; a callback that stores NULL gets nothing written and the call still answers
 * 0). *valueType receives the type. -2 for a NULL valueType or value, key 1 without a callback,
 * or any other key. */
TEVRA_API Tevra_Status_t TevraDialog_getValue(TevraDialog_Handle_t dialogHandle, int32_t key,
                                              Tevra_AllocCallback_t callback, int32_t* valueType, void* value);

/* Engines and LoRA by engine role ("primary"/"target", "secondary"/"draft"). Every one answers
 * -5 for a dialog handle that is 0 or not registered and -2 for a NULL text or output.
 *
 * getEngine hands out a new engine handle on every call, sharing the dialog's engine of that
 * role: the caller frees it with TevraEngine_free, it stays usable after the dialog is freed,
 * and calls through it act on the engine the dialog's queries use. -11 for a role that is
 * unknown or has no engine. */
TEVRA_API Tevra_Status_t TevraDialog_getEngine(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                               TevraEngine_Handle_t* engineHandle);
/* Binds a standalone engine (TevraEngine_create) in the secondary ("draft") role only; the
 * dialog holds the engine, so the handle may be freed afterwards. -5 for an engine handle that
 * is 0 or not registered; -1 for another role or when the dialog refuses the engine. */
TEVRA_API Tevra_Status_t TevraDialog_bindEngine(TevraDialog_Handle_t dialogHandle, const char* engineRole,
                                                TevraEngine_Handle_t engineHandle);
/* LoRA adapters and tensors named in the configuration's "lora" object: apply an adapter to the
 * role's engine, set one tensor's strength (tensorName must not be empty), release an
 * adapter's memory. 0, or -1 when the role is unknown or the engine refuses (applyLora and
 * setLoraStrength silently). releaseLoraMemory checks its texts (-2) before it looks the
 * handle up, and writes no trace lines. */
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
