/* The Node family of the Tevra C interface: node configurations (from JSON or from a DLC
 * use case) and the pipeline nodes made from them.
 *
 * A node is one stage of a pipeline, of the kind its configuration's first key names:
 * "text-generator" (a dialog), "text-encoder" or "lut-encoder" (a text embedding),
 * "image-encoder", "diffuser" or "lm-executor" (one language-model engine driven step by step).
 * Statuses are the TEVRA_STATUS_* codes of TevraCommon.h. Every function checks its handle
 * first: 0 or a handle that is not a live object of the kind gives
 * TEVRA_STATUS_ERROR_INVALID_HANDLE (-5). Unless a function says otherwise, a node kind that
 * lacks the operation, and every refusal of the node's dialog, embedding or engine, gives
 * TEVRA_STATUS_ERROR_GENERAL (-1) with the reason on standard error.
 *
 * Threads: any function may be called from any thread, and calls on different nodes may
 * overlap. Calls on one node (or one configuration) must not: nothing serialises them, and a
 * node added to a pipeline must not be driven through these functions while its pipeline
 * executes. The output callbacks run on the thread of the call that executes the node
 * (TevraPipeline_execute; TevraNode_getData for the data callback), before that call returns.
 * A callback may call functions on other objects, but none on its own node or pipeline. */
#ifndef TEVRA_NODE_H
#define TEVRA_NODE_H

#include <stddef.h>
#include <stdint.h>

#include "TevraCommon.h"
#include "TevraDialog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names of node inputs and outputs, in bands per node kind: 0-4 text generator, 100-101 text
 * encoder, 200-208 image encoder, 300-303 diffuser, 400-450 language-model executor. */
typedef enum {
  TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT = 0,
  TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT = 1,
  TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT = 2,
  TEVRA_NODE_TEXT_GENERATOR_TARGETS_INPUT = 2,
  TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT = 3,
  TEVRA_NODE_TEXT_GENERATOR_TOKEN_OUTPUT = 4,
  TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT = 100,
  TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT = 101,
  TEVRA_NODE_IMAGE_ENCODER_PIXEL_VALUES_INPUT = 200,
  TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT = 201,
  TEVRA_NODE_IMAGE_ENCODER_POSITION_IDS_SIN_INPUT = 202,
  TEVRA_NODE_IMAGE_ENCODER_POSITION_IDS_COS_INPUT = 203,
  TEVRA_NODE_IMAGE_ENCODER_FULL_ATTENTION_MASK_INPUT = 204,
  TEVRA_NODE_IMAGE_ENCODER_WINDOW_ATTENTION_MASK_INPUT = 205,
  TEVRA_NODE_IMAGE_ENCODER_PRETILE_EMBEDDING_INPUT = 206,
  TEVRA_NODE_IMAGE_ENCODER_POSTTILE_EMBEDDING_INPUT = 207,
  TEVRA_NODE_IMAGE_ENCODER_GATED_POS_EMBEDDING_INPUT = 208,
  TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT = 300,
  TEVRA_NODE_DIFFUSER_IMAGE_EMBEDDING_INPUT = 301,
  TEVRA_NODE_DIFFUSER_NOISE_INPUT = 302,
  TEVRA_NODE_DIFFUSER_TIMESTEP_INPUT = 303,
  TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT = 400,
  TEVRA_NODE_LM_EXECUTOR_EMBEDDING_INPUT = 401,
  TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT = 450,
  TEVRA_NODE_WILDCARD = 1000,
  TEVRA_NODE_IONAME_FORCE_32BIT = 0x7fffffff
} TevraNode_IOName_t;

/* Codes of the text output; the numbers of TevraDialog_SentenceCode_t. */
typedef enum {
  TEVRA_NODE_SENTENCE_COMPLETE = 0,
  TEVRA_NODE_SENTENCE_BEGIN = 1,
  TEVRA_NODE_SENTENCE_CONTINUE = 2,
  TEVRA_NODE_SENTENCE_END = 3,
  TEVRA_NODE_SENTENCE_ABORT = 4,
  TEVRA_NODE_SENTENCE_REWIND = 5,
  TEVRA_NODE_SENTENCE_RESUME = 6
} TevraNode_TextOutput_SentenceCode_t;

/* Streamed text of a text generator, one call per piece: BEGIN, then CONTINUE pieces (a
 * CONTINUE piece may be empty: a token with no text of its own), then an empty END
 * piece. A failed query ends with an empty ABORT piece instead, a full context with an empty
 * END piece. `text` belongs to the library and is valid during the call only; `userData` is
 * the one given to TevraPipeline_execute. The result is not looked at: a callback cannot stop
 * the query. */
typedef int (*TevraNode_TextOutputCallback_t)(const char* text, TevraNode_TextOutput_SentenceCode_t code,
                                              const void* userData);
/* Streamed token ids of a text generator, in pieces coded as for the text callback; the END
 * and ABORT pieces carry (NULL, 0). `tokens` is valid during the call only; `reserved` is
 * always null; `userData` is the one given to TevraPipeline_execute. */
typedef void (*TevraNode_TokenOutputCallback_t)(const uint32_t* tokens, uint32_t numTokens,
                                                TevraDialog_SentenceCode_t code, const void* reserved,
                                                const void* userData);
/* An encoder's embedding, once per execution of the encoder node: `rank` dimensions, the size
 * in bytes and the bytes of the last encoding (dataSize 0 when nothing was encoded since the
 * last execution). The elements are as TevraEmbedding_GenerateCallback_t describes. Both
 * buffers belong to the library and are valid during the call only; `userData` is the one
 * given to TevraPipeline_execute. */
typedef void (*TevraNode_EmbeddingOutputCallback_t)(const uint32_t* dimensions, uint32_t rank, size_t dataSize,
                                                    const void* data, const void* userData);
/* An output buffer with its JSON description, e.g. the logits of a language-model executor:
 * {"data-type":"float32","dimensions":[rows,vocabulary]}. `data` and `description` belong to
 * the library and are valid during the call only; `userData` is TevraNode_getData's. */
typedef void (*TevraNode_DataOutputCallback_t)(const void* data, size_t dataSize, const char* description,
                                               const void* userData);

/* Parses the text into a new configuration; its content is checked only by TevraNode_create.
 * 0 with *configHandle set (free it with TevraNodeConfig_free); -2 for a null argument; -7
 * for a text that is not JSON. The text is copied: the caller may free it on return. Relative
 * paths in it resolve against the process's working directory when a node is created. */
TEVRA_API Tevra_Status_t TevraNodeConfig_createFromJson(const char* str, TevraNodeConfig_Handle_t* configHandle);
/* A node configuration from the DLC's use case `useCase`, with `userJson` (may be null)
 * merged over it. -2 for a null out pointer, use case or DLC handle; -5 for a DLC handle that
 * is not live; -8 for a use case the container does not list or describes wrongly; -7 when
 * the container's record or `userJson` is not JSON (the empty text included); -1 when the
 * record cannot be read. The configuration keeps a share of the container, so the DLC handle
 * may be freed before nodes are made. Paths the record itself names for debug output, nested
 * configurations and a language-model executor's files must be relative and free of "..". */
TEVRA_API Tevra_Status_t TevraNodeConfig_createFromDlc(TevraDlc_Handle_t dlcHandle, const char* useCase,
                                                       const char* userJson, TevraNodeConfig_Handle_t* configHandle);
/* Binds a logger (or profiler) to the configuration, for the nodes made from it afterwards
 * (a node takes the first bound logger and every bound profiler). -5 when either handle is 0
 * or not live; binding one twice changes nothing. The configuration holds the logger or
 * profiler until TevraNodeConfig_free; a bound profiler cannot be freed until then. */
TEVRA_API Tevra_Status_t TevraNodeConfig_bindLogger(TevraNodeConfig_Handle_t configHandle, TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraNodeConfig_bindProfiler(TevraNodeConfig_Handle_t configHandle,
                                                      TevraProfile_Handle_t profileHandle);
/* Releases the configuration's bindings and its handle: 0, or -5. Nodes made from it live on
 * unchanged. */
TEVRA_API Tevra_Status_t TevraNodeConfig_free(TevraNodeConfig_Handle_t configHandle);

/* Makes a node of the configuration's kind, loading its models during the call. 0 with
 * *nodeHandle set (free it with TevraNode_free); -2 for configuration handle 0 or a null out
 * pointer; -5 for a configuration that is not live; TEVRA_STATUS_ERROR_CREATE_FAILED (-3)
 * for an empty document ("{}", "[]", "null"); -1, with the reason on standard error, for every
 * other failure (an unknown kind, a refused setting, a model that does not load). The node
 * keeps what it needs: the configuration may be freed on return. */
TEVRA_API Tevra_Status_t TevraNode_create(TevraNodeConfig_Handle_t configHandle, TevraNode_Handle_t* nodeHandle);
/* Releases the node's bindings and its handle: 0, or -5. A pipeline the node was added to
 * keeps it alive (and running) until that pipeline is freed. Tokenizer and sampler handles the
 * node handed out end with the node; engine handles it handed out stay the caller's. */
TEVRA_API Tevra_Status_t TevraNode_free(TevraNode_Handle_t nodeHandle);

/* Gives the node input `name`; -2 for null `data`, -1 for a name the node kind does not take.
 *  - 0, 2 (text generator) and 100 (text encoder): a text, ending at its first NUL or after
 *    `dataSize` bytes, the size of the caller's buffer (0: -2). Name 0 appends to the prompt
 *    of the next execution and 2 adds training targets (a training pipeline only); a text
 *    encoder encodes the text at once. Refused (-1) while a token callback is registered.
 *  - 3 (text generator): `dataSize` bytes of uint32_t token ids (not a non-zero multiple of
 *    4: -2); they replace the token prompt of the next execution.
 *  - 1 (text generator): embedding rows appended to the pipeline's accumulator, in the form of
 *    the dialog's embedding input; the node must be in a pipeline.
 *  - 200, 202-208 (image encoder): one model input each; the image is encoded once every input
 *    the model has was given.
 *  - 300-303 (diffuser): training tensors of a training pipeline; ignored outside one.
 *  - 400, 401 (language-model executor): the model's input buffer, described by `jsonStr`:
 *    {"dimensions": [...], "data-type": "int32_t" | "uint32_t" | ...}, or "{}" to reuse the
 *    last description (null or not JSON: -1). `dataSize` must be 4 bytes per element. This
 *    buffer is not copied: it must stay valid and unchanged until TevraNode_execute returns.
 * Every other input is copied: the caller may reuse `data` on return. `jsonStr` is read only
 * for 400 and 401. */
TEVRA_API Tevra_Status_t TevraNode_setData(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name, const void* data,
                                           size_t dataSize, const char* jsonStr);
/* Hands the logits of a language-model executor's last step (name 450 only; other names and
 * other kinds: -1) to `callback`, once, on the caller's thread, before returning 0; `userData`
 * reaches the callback. -2 for a null callback. `jsonStr` may be null or empty; it is parsed
 * (not JSON: -1) but not otherwise read. */
TEVRA_API Tevra_Status_t TevraNode_getData(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                           const char* jsonStr, TevraNode_DataOutputCallback_t callback,
                                           const void* userData);
/* Runs a node by itself: only a language-model executor whose configuration says
 * "execution-strategy": "explicit" (every other node: -1, "node is not configured for
 * standalone execution."). One step runs on the input given to 400/401 and is committed to
 * the engine's cache; 0, or -1 when the step fails (the input is consumed either way).
 * `jsonStr` (may be null) is passed to the engine; `userData` is not read by this kind. */
TEVRA_API Tevra_Status_t TevraNode_execute(TevraNode_Handle_t nodeHandle, const char* jsonStr, const void* userData);
/* Empties an explicit language-model executor's cache and position: 0. Any other node: -1,
 * with nothing on standard error (pipeline nodes are reset by TevraPipeline_reset). */
TEVRA_API Tevra_Status_t TevraNode_reset(TevraNode_Handle_t nodeHandle);

/* Output callbacks, kept until replaced (NULL clears one); see the callback types for what
 * they receive. A text generator streams to one of its two: the text callback takes only
 * name 2 (else -1), the token callback only name 4 (else -2); "callback-type" "text" or
 * "token" refuses the other kind, and "any" (the default) refuses one while the other is set:
 * -1 from the text callback setter, -2 from the token callback setter. The embedding callback
 * takes 101 on a text encoder and 201 on an image encoder. Other kinds: -1. */
TEVRA_API Tevra_Status_t TevraNode_setTextCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                   TevraNode_TextOutputCallback_t callback);
TEVRA_API Tevra_Status_t TevraNode_setTokenCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                    TevraNode_TokenOutputCallback_t callback);
TEVRA_API Tevra_Status_t TevraNode_setEmbeddingCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                        TevraNode_EmbeddingOutputCallback_t callback);

/* The tokenizer or sampler of a text generator's dialog: 0 with the handle written, -2 for a
 * null out pointer, TEVRA_STATUS_ERROR_GET_HANDLE_FAILED (-11) for every failure, other node
 * kinds included (-5, with 0 written, when the dialog has none). The handle belongs to the
 * node: use it with TevraTokenizer_* or TevraSampler_*, never free it, and not after the node
 * is gone. */
TEVRA_API Tevra_Status_t TevraNode_getTokenizer(TevraNode_Handle_t nodeHandle, TevraTokenizer_Handle_t* tokenizerHandle);
TEVRA_API Tevra_Status_t TevraNode_getSampler(TevraNode_Handle_t nodeHandle, TevraSampler_Handle_t* samplerHandle);
/* A new engine handle sharing the text generator's engine of `engineRole` ("primary" or
 * "target", "secondary" or "draft"): 0 with the handle written (free it with TevraEngine_free;
 * it stays usable after the node is freed); -2 for a null role or out pointer; -1 for another
 * role, a role without an engine or another node kind. */
TEVRA_API Tevra_Status_t TevraNode_getEngine(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                             TevraEngine_Handle_t* engineHandle);
/* Binds a standalone engine to a text generator's dialog in the "secondary" ("draft") role.
 * -5 for an engine handle that is 0 or not live; -2 for a null role; -1, with the reason on
 * standard error, for any other role, another node kind, or an engine the dialog refuses in
 * that role (one already bound to a dialog, a dialog without a draft engine). The node shares
 * the engine: the caller may free its engine handle. */
TEVRA_API Tevra_Status_t TevraNode_bindEngine(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                              TevraEngine_Handle_t engineHandle);

/* LoRA adapters of text generators and text or image encoders, by engine role ("primary" /
 * "target", "secondary" / "draft"). applyLora switches to the adapter `loraAdapterName` named
 * in the configuration (a text generator in a pipeline also drops the embedding rows gathered
 * so far); setLoraStrength sets the strength of the adapter tensor `tensorName`. 0, -2 for a
 * null role or name (or an empty tensor name), -1 for every refusal, with nothing written to
 * standard error. */
TEVRA_API Tevra_Status_t TevraNode_applyLora(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                             const char* loraAdapterName);
TEVRA_API Tevra_Status_t TevraNode_setLoraStrength(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                                   const char* tensorName, float strength);
/* Writes a diffuser's trained adapter `loraAdapterName` of the role: 0, or -1 (other node
 * kinds, a null argument, a failed write). */
TEVRA_API Tevra_Status_t TevraNode_saveLora(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                            const char* loraAdapterName);
/* Runs training on the data given to the node in a training pipeline (text generator: texts
 * on 0 and 2; diffuser: tensors on 300-303): 0, or -1 for missing or inconsistent data, a node
 * outside such a pipeline, or another node kind. */
TEVRA_API Tevra_Status_t TevraNode_train(TevraNode_Handle_t nodeHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_NODE_H */
