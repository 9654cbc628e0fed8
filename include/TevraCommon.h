/* Common types of the Tevra C interface: status codes, handle types, version queries.
 *
 * Rules every family follows unless its header says otherwise:
 * - Every function (the version queries aside) returns a Tevra_Status_t and may be called
 *   from any thread; handles are process-wide. Calls on different objects may run at once;
 *   which calls may overlap on one object, configuration or handle is stated per family.
 * - A failure's reason is written as one line to the process's standard error (never to a
 *   logger); the few functions that fail silently say so.
 * - Texts and buffers passed in are read during the call only, unless the function says
 *   otherwise: the library keeps copies of what it needs, and the caller may free them when
 *   the call returns.
 * - Pointers the library hands to a callback point into its own memory and are valid during
 *   that callback only; copy what you keep.
 * - A configuration may be freed while objects made from it live; objects made from it take
 *   its first bound logger and every bound profiler, later bindings do not reach them.
 * - Objects never freed are released when the library is unloaded. */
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

/* Result of every interface function. The value -4 is never produced.
 *   0  SUCCESS                 done.
 *   1  QUERY_ABORTED           a dialog query ended by TevraDialog_signal(ABORT).
 *   3  QUERY_PAUSED            a dialog query suspended by TevraDialog_signal(PAUSE); a query
 *                              with TEVRA_DIALOG_SENTENCE_RESUME continues it.
 *   4  CONTEXT_EXCEEDED        a dialog query (or a pipeline's text generator) filled the
 *                              model's context; TevraDialog_reset makes room.
 *  -1  ERROR_GENERAL           any other failure. Every function that creates an object from a
 *                              configuration (TevraDialog_create, TevraEngine_create,
 *                              TevraSampler_create, ...) answers -1 for every failure to build
 *                              it, whatever the reason; the reason goes to standard error.
 *  -2  ERROR_INVALID_ARGUMENT  a null pointer, a value out of range or an unknown code.
 *  -3  ERROR_CREATE_FAILED     TevraNode_create, when its factory builds no node (the other
 *                              creation functions answer -1 instead).
 *  -5  ERROR_INVALID_HANDLE    a handle that is 0, freed, never made, or of another kind.
 *  -6  ERROR_QUERY_FAILED      a dialog refused or failed a query, save or restore.
 *  -7  ERROR_JSON_FORMAT       a text that is not JSON (or nests too deeply).
 *  -8  ERROR_JSON_SCHEMA       JSON of the wrong shape: not an object, a missing, unknown or
 *                              repeated key, a value of the wrong type, an unknown engine role.
 *  -9  ERROR_JSON_VALUE        a value of the right type that is not accepted.
 * -10  ERROR_GENERATE_FAILED   an embedding or encoder could not generate its output.
 * -11  ERROR_GET_HANDLE_FAILED a getter (handles, performance policy) failed.
 * -12  ERROR_APPLY_CONFIG_FAILED  TevraSampler_applyConfig failed.
 * -13  ERROR_SET_PARAMS_FAILED    TevraSamplerConfig_setParam refused its key or value.
 * -14  ERROR_BOUND_HANDLE      TevraProfile_free of a profiler still bound somewhere. */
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

/* Handles: opaque pointers used only as 64-bit keys, never dereferenced; 0 is never a
 * handle. Each kind has its own registry, so a handle of one kind given to another kind's
 * function is refused with -5, as is a freed handle. Do not keep a freed handle: a later object
 * of the same kind may be given the same value. */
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

/* Allocation callback of the functions that hand a result out in the caller's memory: the
 * library calls it once, on the calling thread and before the function returns, with the size
 * it needs in bytes (a text's length plus one for its NUL) and the caller's output pointer; the
 * callback stores there the address of a buffer of at least that many bytes (suitably aligned
 * for the result's type; malloc's is), and the library then fills it. The buffer is the
 * caller's: free it with whatever allocated it. A callback that stores NULL gets nothing
 * written; what the function then answers is stated at the function. */
typedef void (*Tevra_AllocCallback_t)(size_t size, const char** data);

/* Performance policy of a dialog's or embedding's engines: one of the nine profiles 10, 20,
 * 30, 40, 50, 60, 70, 80 and 90, from the fastest (10) to the most power-saving (90); the
 * setters refuse any other value with -2. Until one is set, a dialog reports its engines' own
 * profile (30 on the NPU engine). */
typedef int32_t Tevra_PerformancePolicy_t;

/* Version of the interface: 1, 19 and 0. Need no set-up and never fail. */
TEVRA_API int32_t Tevra_getApiMajorVersion(void);
TEVRA_API int32_t Tevra_getApiMinorVersion(void);
TEVRA_API int32_t Tevra_getApiPatchVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_COMMON_H */
