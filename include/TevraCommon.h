/* Common types of the Tevra C interface: status codes, handle types, version queries. */
#ifndef TEVRA_COMMON_H
#define TEVRA_COMMON_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TEVRA_API
#else
#define TEVRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every interface function. The value -4 is never produced. */
typedef int32_t Tevra_Status_t;

#define TEVRA_STATUS_SUCCESS                  ((Tevra_Status_t)0)
#define TEVRA_STATUS_QUERY_ABORTED            ((Tevra_Status_t)1)
#define TEVRA_STATUS_QUERY_PAUSED             ((Tevra_Status_t)3)
#define TEVRA_STATUS_CONTEXT_EXCEEDED         ((Tevra_Status_t)4)
#define TEVRA_STATUS_ERROR_GENERAL            ((Tevra_Status_t)-1)
#define TEVRA_STATUS_ERROR_INVALID_ARGUMENT   ((Tevra_Status_t)-2)
#define TEVRA_STATUS_ERROR_CREATE_FAILED      ((Tevra_Status_t)-3)
#define TEVRA_STATUS_ERROR_INVALID_HANDLE     ((Tevra_Status_t)-5)
#define TEVRA_STATUS_ERROR_QUERY_FAILED       ((Tevra_Status_t)-6)
#define TEVRA_STATUS_ERROR_JSON_FORMAT        ((Tevra_Status_t)-7)
#define TEVRA_STATUS_ERROR_JSON_SCHEMA        ((Tevra_Status_t)-8)
#define TEVRA_STATUS_ERROR_JSON_VALUE         ((Tevra_Status_t)-9)
#define TEVRA_STATUS_ERROR_GENERATE_FAILED    ((Tevra_Status_t)-10)
#define TEVRA_STATUS_ERROR_GET_HANDLE_FAILED  ((Tevra_Status_t)-11)
#define TEVRA_STATUS_ERROR_APPLY_CONFIG_FAILED ((Tevra_Status_t)-12)
#define TEVRA_STATUS_ERROR_SET_PARAMS_FAILED  ((Tevra_Status_t)-13)
#define TEVRA_STATUS_ERROR_BOUND_HANDLE       ((Tevra_Status_t)-14)

/* Handles: opaque pointers used only as 64-bit keys; 0 is never a handle. */
#define TEVRA_DECLARE_HANDLE(Kind) typedef struct Kind##_Opaque* Kind##_Handle_t

TEVRA_DECLARE_HANDLE(TevraDialog);
TEVRA_DECLARE_HANDLE(TevraDialogConfig);
TEVRA_DECLARE_HANDLE(TevraEmbedding);
TEVRA_DECLARE_HANDLE(TevraEmbeddingConfig);
TEVRA_DECLARE_HANDLE(TevraEngine);
TEVRA_DECLARE_HANDLE(TevraEngineConfig);
TEVRA_DECLARE_HANDLE(TevraSampler);
TEVRA_DECLARE_HANDLE(TevraSamplerConfig);
TEVRA_DECLARE_HANDLE(TevraPipeline);
TEVRA_DECLARE_HANDLE(TevraPipelineConfig);
TEVRA_DECLARE_HANDLE(TevraNode);
TEVRA_DECLARE_HANDLE(TevraNodeConfig);
TEVRA_DECLARE_HANDLE(TevraProfile);
TEVRA_DECLARE_HANDLE(TevraProfileConfig);
TEVRA_DECLARE_HANDLE(TevraLog);
TEVRA_DECLARE_HANDLE(TevraTokenizer);
TEVRA_DECLARE_HANDLE(TevraAccuracy);
TEVRA_DECLARE_HANDLE(TevraAccuracyConfig);
TEVRA_DECLARE_HANDLE(TevraDlc);
TEVRA_DECLARE_HANDLE(TevraDlcConfig);

#undef TEVRA_DECLARE_HANDLE

/* Allocation callback of the functions that hand a text out: the library passes the size it
 * needs (length plus one); the callback stores the address of a buffer of at least that many
 * bytes through data. The caller owns the buffer. */
typedef void (*Tevra_AllocCallback_t)(size_t size, const char** data);

/* Performance policy, passed unchanged to the engines. */
typedef int32_t Tevra_PerformancePolicy_t;

TEVRA_API int32_t Tevra_getApiMajorVersion(void);
TEVRA_API int32_t Tevra_getApiMinorVersion(void);
TEVRA_API int32_t Tevra_getApiPatchVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_COMMON_H */
