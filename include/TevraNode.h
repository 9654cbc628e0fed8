/* The Node family of the Tevra C interface: node configurations (from JSON or from a DLC
 * use case) and the pipeline nodes made from them. */
#ifndef TEVRA_NODE_H
#define TEVRA_NODE_H

#include <stddef.h>
#include <stdint.h>

#include "TevraCommon.h"
#include "TevraDialog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names of node inputs and outputs, in bands per node kind. */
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

/* Streamed text of a text generator; the result is not looked at. */
typedef int (*TevraNode_TextOutputCallback_t)(const char* text, TevraNode_TextOutput_SentenceCode_t code,
                                              const void* userData);
/* Streamed token ids of a text generator; `reserved` is always null. */
typedef void (*TevraNode_TokenOutputCallback_t)(const uint32_t* tokens, uint32_t numTokens,
                                                TevraDialog_SentenceCode_t code, const void* reserved,
                                                const void* userData);
/* An encoder's embedding: dimensions, their number, the size in bytes and the bytes. */
typedef void (*TevraNode_EmbeddingOutputCallback_t)(const uint32_t* dimensions, uint32_t rank, size_t dataSize,
                                                    const void* data, const void* userData);
/* An output buffer with its JSON description. */
typedef void (*TevraNode_DataOutputCallback_t)(const void* data, size_t dataSize, const char* description,
                                               const void* userData);

TEVRA_API Tevra_Status_t TevraNodeConfig_createFromJson(const char* str, TevraNodeConfig_Handle_t* configHandle);
/* A node configuration from the DLC's use case `useCase`, with `userJson` (may be null)
 * merged over it. */
TEVRA_API Tevra_Status_t TevraNodeConfig_createFromDlc(TevraDlc_Handle_t dlcHandle, const char* useCase,
                                                       const char* userJson, TevraNodeConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraNodeConfig_bindLogger(TevraNodeConfig_Handle_t configHandle, TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraNodeConfig_bindProfiler(TevraNodeConfig_Handle_t configHandle,
                                                      TevraProfile_Handle_t profileHandle);
TEVRA_API Tevra_Status_t TevraNodeConfig_free(TevraNodeConfig_Handle_t configHandle);

TEVRA_API Tevra_Status_t TevraNode_create(TevraNodeConfig_Handle_t configHandle, TevraNode_Handle_t* nodeHandle);
TEVRA_API Tevra_Status_t TevraNode_free(TevraNode_Handle_t nodeHandle);

TEVRA_API Tevra_Status_t TevraNode_setData(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name, const void* data,
                                           size_t dataSize, const char* jsonStr);
TEVRA_API Tevra_Status_t TevraNode_getData(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                           const char* jsonStr, TevraNode_DataOutputCallback_t callback,
                                           const void* userData);
TEVRA_API Tevra_Status_t TevraNode_execute(TevraNode_Handle_t nodeHandle, const char* jsonStr, const void* userData);
TEVRA_API Tevra_Status_t TevraNode_reset(TevraNode_Handle_t nodeHandle);

TEVRA_API Tevra_Status_t TevraNode_setTextCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                   TevraNode_TextOutputCallback_t callback);
TEVRA_API Tevra_Status_t TevraNode_setTokenCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                    TevraNode_TokenOutputCallback_t callback);
TEVRA_API Tevra_Status_t TevraNode_setEmbeddingCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                        TevraNode_EmbeddingOutputCallback_t callback);

TEVRA_API Tevra_Status_t TevraNode_getTokenizer(TevraNode_Handle_t nodeHandle, TevraTokenizer_Handle_t* tokenizerHandle);
TEVRA_API Tevra_Status_t TevraNode_getSampler(TevraNode_Handle_t nodeHandle, TevraSampler_Handle_t* samplerHandle);
TEVRA_API Tevra_Status_t TevraNode_getEngine(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                             TevraEngine_Handle_t* engineHandle);
TEVRA_API Tevra_Status_t TevraNode_bindEngine(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                              TevraEngine_Handle_t engineHandle);

TEVRA_API Tevra_Status_t TevraNode_applyLora(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                             const char* loraAdapterName);
TEVRA_API Tevra_Status_t TevraNode_setLoraStrength(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                                   const char* tensorName, float strength);
TEVRA_API Tevra_Status_t TevraNode_saveLora(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                            const char* loraAdapterName);
TEVRA_API Tevra_Status_t TevraNode_train(TevraNode_Handle_t nodeHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_NODE_H */
