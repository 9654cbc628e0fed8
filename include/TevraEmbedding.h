/* The Embedding family of the Tevra C interface: text embeddings from a JSON configuration or
 * a DLC use-case.
 *
 * Statuses are the TEVRA_STATUS_* codes of TevraCommon.h; a handle that is 0 or not a live
 * object of its kind gives TEVRA_STATUS_ERROR_INVALID_HANDLE (-5). Threads: any function may
 * be called from any thread, and different embeddings may generate at once. Calls on one
 * embedding (or one configuration) must not overlap: one TevraEmbedding_generate at a time,
 * and no free while another call on it runs. Everything runs on the caller's thread. */
#ifndef TEVRA_EMBEDDING_H
#define TEVRA_EMBEDDING_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of TevraEmbedding_generate, called once on the caller's thread before it returns:
 * `rank` output dimensions and the embedding data as the encoder produced it (32-bit floats
 * for a text encoder, table rows for a look-up table). Both buffers belong to the library and
 * are valid only during the call. The data holds as many elements as the product of the
 * dimensions: a text encoder's are floats; a look-up table's are of its "datatype", "float32"
 * as is and a fixed-point value q standing for (q + offset) * scale with its "quant-param"
 * offset and scale. `userData` is TevraEmbedding_generate's. The callback may call functions on other
 * objects, but none on this embedding. */
typedef void (*TevraEmbedding_GenerateCallback_t)(const uint32_t* dimensions, uint32_t rank,
                                                  const void* embedding, const void* userData);

/* Parses and validates the configuration ({"embedding": {...}}): 0 with *configHandle set
 * (free it with TevraEmbeddingConfig_free); -2 for a null argument; -7 for a text that is not
 * JSON; TEVRA_STATUS_ERROR_JSON_SCHEMA (-8) or TEVRA_STATUS_ERROR_JSON_VALUE (-9), with the
 * reason on standard error, for a refused key or value. The text may be freed on return;
 * relative paths in it resolve against the process's working directory. */
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_createFromJson(const char* jsonStr,
                                                             TevraEmbeddingConfig_Handle_t* configHandle);
/* `userConfigJson` (may be null) is laid over the use-case's configuration. The model is read
 * from the container, which the configuration keeps a share of (the DLC handle may be freed
 * on return). -2 for a null out pointer, use-case name or DLC handle; -5 for a DLC handle
 * that is not live; -8 for a use-case the container does not list or describes wrongly; -7,
 * -8 or -9 as for TevraEmbeddingConfig_createFromJson for the merged text; -1 when the
 * container's record cannot be read. */
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_createFromDlc(TevraDlc_Handle_t dlcHandle,
                                                            const char* useCaseName,
                                                            const char* userConfigJson,
                                                            TevraEmbeddingConfig_Handle_t* configHandle);
/* Binds a logger (or any profiler) for the embeddings made from the configuration afterwards:
 * an embedding takes the first bound logger and every bound profiler. -5 when either handle
 * is 0 or not live; binding one twice changes nothing. A bound profiler cannot be freed until
 * the configuration is. */
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_bindLogger(TevraEmbeddingConfig_Handle_t configHandle,
                                                         TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_bindProfiler(TevraEmbeddingConfig_Handle_t configHandle,
                                                           TevraProfile_Handle_t profileHandle);
/* Releases the configuration's bindings and its handle: 0, or -5. Embeddings made from it
 * live on unchanged. */
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_free(TevraEmbeddingConfig_Handle_t configHandle);

/* Makes the embedding, loading its model during the call: 0 with *embeddingHandle set (free
 * it with TevraEmbedding_free); -2 for a null out pointer; -5 for a configuration that is 0
 * or not live; -1, with the reason on standard error, for every failure of the model or the
 * encoder. The configuration may be freed on return. */
TEVRA_API Tevra_Status_t TevraEmbedding_create(TevraEmbeddingConfig_Handle_t configHandle,
                                               TevraEmbedding_Handle_t* embeddingHandle);
/* 0, or -10 when the encoder fails (the callback is then not called). -2 for a null text or
 * callback; -1, with the reason on standard error, for other failures (a text longer than the
 * model's context when the configuration does not truncate). The text is read during the call
 * only. */
TEVRA_API Tevra_Status_t TevraEmbedding_generate(TevraEmbedding_Handle_t embeddingHandle, const char* queryText,
                                                 TevraEmbedding_GenerateCallback_t callback, const void* userData);
/* The performance policy handed to the encoder's engine: 10, 20, ... 90, from the fastest (10)
 * to the most power-saving (90); any other value gives -2 and the policy stays. 0, or -1.
 * getPerformancePolicy writes the last policy set, or the engine's own before any (0 when it
 * reports none): 0; -2 for a null pointer; TEVRA_STATUS_ERROR_GET_HANDLE_FAILED (-11) for a
 * failure. */
TEVRA_API Tevra_Status_t TevraEmbedding_setPerformancePolicy(TevraEmbedding_Handle_t embeddingHandle,
                                                             Tevra_PerformancePolicy_t performancePolicy);
TEVRA_API Tevra_Status_t TevraEmbedding_getPerformancePolicy(TevraEmbedding_Handle_t embeddingHandle,
                                                             Tevra_PerformancePolicy_t* performancePolicy);
/* Releases the embedding, its model and its bindings: 0, or -5. */
TEVRA_API Tevra_Status_t TevraEmbedding_free(TevraEmbedding_Handle_t embeddingHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_EMBEDDING_H */
