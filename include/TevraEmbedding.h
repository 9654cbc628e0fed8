/* The Embedding family of the Tevra C interface: text embeddings from a JSON configuration or
 * a DLC use-case. */
#ifndef TEVRA_EMBEDDING_H
#define TEVRA_EMBEDDING_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of TevraEmbedding_generate, called once on the caller's thread before it returns:
 * `rank` output dimensions and the embedding data as the encoder produced it (32-bit floats
 * for a text encoder, table rows for a look-up table). Both buffers belong to the library and
 * are valid only during the call. */
typedef void (*TevraEmbedding_GenerateCallback_t)(const uint32_t* dimensions, uint32_t rank,
                                                  const void* embedding, const void* userData);

TEVRA_API Tevra_Status_t TevraEmbeddingConfig_createFromJson(const char* jsonStr,
                                                             TevraEmbeddingConfig_Handle_t* configHandle);
/* `userConfigJson` (may be null) is laid over the use-case's configuration. */
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_createFromDlc(TevraDlc_Handle_t dlcHandle,
                                                            const char* useCaseName,
                                                            const char* userConfigJson,
                                                            TevraEmbeddingConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_bindLogger(TevraEmbeddingConfig_Handle_t configHandle,
                                                         TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_bindProfiler(TevraEmbeddingConfig_Handle_t configHandle,
                                                           TevraProfile_Handle_t profileHandle);
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_free(TevraEmbeddingConfig_Handle_t configHandle);

TEVRA_API Tevra_Status_t TevraEmbedding_create(TevraEmbeddingConfig_Handle_t configHandle,
                                               TevraEmbedding_Handle_t* embeddingHandle);
/* 0, or -10 when the encoder fails (the callback is then not called). */
TEVRA_API Tevra_Status_t TevraEmbedding_generate(TevraEmbedding_Handle_t embeddingHandle, const char* queryText,
                                                 TevraEmbedding_GenerateCallback_t callback, const void* userData);
TEVRA_API Tevra_Status_t TevraEmbedding_setPerformancePolicy(TevraEmbedding_Handle_t embeddingHandle,
                                                             Tevra_PerformancePolicy_t performancePolicy);
TEVRA_API Tevra_Status_t TevraEmbedding_getPerformancePolicy(TevraEmbedding_Handle_t embeddingHandle,
                                                             Tevra_PerformancePolicy_t* performancePolicy);
TEVRA_API Tevra_Status_t TevraEmbedding_free(TevraEmbedding_Handle_t embeddingHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_EMBEDDING_H */
