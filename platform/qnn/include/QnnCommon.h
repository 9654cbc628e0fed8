/* QNN declarations shared by every part of the interface: versions, handles, error codes,
 * priorities, property keys and the log callback.
 *
 * These are the project's own declarations, written for the simulated platform under
 * platform/. On a device the vendor's runtime serves the same calls; only the names and the
 * numeric values listed here are relied upon by the library. Values that the library does
 * not fix are this file's choice and are marked "chosen". */
#ifndef TEVRA_QNN_COMMON_H
#define TEVRA_QNN_COMMON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- versions ---------------------------------------------------------------------- */
typedef struct {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
} Qnn_Version_t;

typedef struct {
  Qnn_Version_t coreApiVersion;    /* the library needs 2.x with x >= 37 */
  Qnn_Version_t backendApiVersion; /* informational */
} Qnn_ApiVersion_t;

/* ---- opaque handles ---------------------------------------------------------------- */
typedef void* Qnn_Handle_t;
typedef Qnn_Handle_t Qnn_BackendHandle_t;
typedef Qnn_Handle_t Qnn_DeviceHandle_t;
typedef Qnn_Handle_t Qnn_ContextHandle_t;
typedef Qnn_Handle_t Qnn_GraphHandle_t;
typedef Qnn_Handle_t Qnn_LogHandle_t;
typedef Qnn_Handle_t Qnn_ProfileHandle_t;
typedef Qnn_Handle_t Qnn_SignalHandle_t;
typedef Qnn_Handle_t Qnn_MemHandle_t;
typedef Qnn_Handle_t Qnn_OpPackageHandle_t;

/* ---- error codes --------------------------------------------------------------------
 * Every call returns a Qnn_ErrorHandle_t; 0 is success. The low 16 bits carry the code.
 * QNN_COMMON_ERROR_NOT_SUPPORTED (1000) is fixed; the other codes are chosen. */
typedef uint64_t Qnn_ErrorHandle_t;

#define QNN_SUCCESS                              ((Qnn_ErrorHandle_t)0)
#define QNN_GET_ERROR_CODE(e)                    ((uint16_t)((e) & 0xFFFFu))

#define QNN_COMMON_ERROR_NOT_SUPPORTED           ((Qnn_ErrorHandle_t)1000)
#define QNN_COMMON_ERROR_MEM_ALLOC               ((Qnn_ErrorHandle_t)1002)
#define QNN_COMMON_ERROR_SYSTEM                  ((Qnn_ErrorHandle_t)1003)
#define QNN_COMMON_ERROR_INVALID_ARGUMENT        ((Qnn_ErrorHandle_t)1004)
#define QNN_COMMON_ERROR_OPERATION_NOT_PERMITTED ((Qnn_ErrorHandle_t)1005)
#define QNN_COMMON_ERROR_LOADING_BINARIES        ((Qnn_ErrorHandle_t)1009)
#define QNN_COMMON_ERROR_GENERAL                 ((Qnn_ErrorHandle_t)1100)

/* Per-family codes (chosen). */
#define QNN_LOG_ERROR_INVALID_ARGUMENT           ((Qnn_ErrorHandle_t)2001)
#define QNN_LOG_ERROR_INVALID_HANDLE             ((Qnn_ErrorHandle_t)2002)
#define QNN_BACKEND_ERROR_INVALID_ARGUMENT       ((Qnn_ErrorHandle_t)3001)
#define QNN_BACKEND_ERROR_INVALID_HANDLE         ((Qnn_ErrorHandle_t)3002)
#define QNN_DEVICE_ERROR_INVALID_ARGUMENT        ((Qnn_ErrorHandle_t)4001)
#define QNN_DEVICE_ERROR_INVALID_HANDLE          ((Qnn_ErrorHandle_t)4002)
#define QNN_CONTEXT_ERROR_INVALID_ARGUMENT       ((Qnn_ErrorHandle_t)5001)
#define QNN_CONTEXT_ERROR_INVALID_HANDLE         ((Qnn_ErrorHandle_t)5002)
#define QNN_CONTEXT_ERROR_INVALID_CONFIG         ((Qnn_ErrorHandle_t)5003)
#define QNN_CONTEXT_ERROR_BINARY_CORRUPT         ((Qnn_ErrorHandle_t)5004)
#define QNN_CONTEXT_ERROR_INVALID_SECTION        ((Qnn_ErrorHandle_t)5005)
#define QNN_GRAPH_ERROR_INVALID_ARGUMENT         ((Qnn_ErrorHandle_t)6001)
#define QNN_GRAPH_ERROR_INVALID_HANDLE           ((Qnn_ErrorHandle_t)6002)
#define QNN_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST     ((Qnn_ErrorHandle_t)6003)
#define QNN_GRAPH_ERROR_INVALID_TENSOR           ((Qnn_ErrorHandle_t)6004)
#define QNN_GRAPH_ERROR_EXECUTION                ((Qnn_ErrorHandle_t)6005)
#define QNN_MEM_ERROR_INVALID_ARGUMENT           ((Qnn_ErrorHandle_t)7001)
#define QNN_MEM_ERROR_INVALID_HANDLE             ((Qnn_ErrorHandle_t)7002)
#define QNN_MEM_ERROR_MAPPING                    ((Qnn_ErrorHandle_t)7003)
#define QNN_PROPERTY_ERROR_UNKNOWN_KEY           ((Qnn_ErrorHandle_t)8001)

/* ---- priorities -------------------------------------------------------------------- */
typedef uint32_t Qnn_Priority_t;
#define QNN_PRIORITY_LOW           ((Qnn_Priority_t)0)
#define QNN_PRIORITY_NORMAL_LOW    ((Qnn_Priority_t)50)
#define QNN_PRIORITY_NORMAL        ((Qnn_Priority_t)100)
#define QNN_PRIORITY_DEFAULT       QNN_PRIORITY_NORMAL
#define QNN_PRIORITY_NORMAL_HIGH   ((Qnn_Priority_t)150)
#define QNN_PRIORITY_HIGH          ((Qnn_Priority_t)200)
#define QNN_PRIORITY_HIGH_PLUS     ((Qnn_Priority_t)300)
#define QNN_PRIORITY_CRITICAL      ((Qnn_Priority_t)400)
#define QNN_PRIORITY_CRITICAL_PLUS ((Qnn_Priority_t)500)
#define QNN_PRIORITY_UNDEFINED     ((Qnn_Priority_t)0x7FFFFFFF)

/* ---- property capability keys ------------------------------------------------------ */
typedef uint32_t QnnProperty_Key_t;
#define QNN_PROPERTY_GROUP_CONTEXT                       ((QnnProperty_Key_t)201)
#define QNN_PROPERTY_CONTEXT_SUPPORT_CONFIGURATION       ((QnnProperty_Key_t)205)
/* Asynchronous creation of contexts from a binary list (no enumerator name). */
#define QNN_PROPERTY_CONTEXT_SUPPORT_ASYNC_BINARY_LIST   ((QnnProperty_Key_t)212)
/* propertyHasCapability answers QNN_PROPERTY_SUPPORTED or QNN_PROPERTY_NOT_SUPPORTED. */
#define QNN_PROPERTY_SUPPORTED                           ((Qnn_ErrorHandle_t)0)
#define QNN_PROPERTY_NOT_SUPPORTED                       QNN_COMMON_ERROR_NOT_SUPPORTED

/* ---- logging ----------------------------------------------------------------------- */
typedef uint32_t QnnLog_Level_t;
#define QNN_LOG_LEVEL_ERROR   ((QnnLog_Level_t)1)
#define QNN_LOG_LEVEL_WARN    ((QnnLog_Level_t)2)
#define QNN_LOG_LEVEL_INFO    ((QnnLog_Level_t)3)
#define QNN_LOG_LEVEL_VERBOSE ((QnnLog_Level_t)4)
#define QNN_LOG_LEVEL_DEBUG   ((QnnLog_Level_t)5)

/* Called by the backend, possibly from its own threads: printf format, level, timestamp
 * (nanoseconds of a steady clock, chosen), arguments. */
typedef void (*QnnLog_Callback_t)(const char* fmt, QnnLog_Level_t level, uint64_t timestamp,
                                  va_list args);

#ifdef __cplusplus
}
#endif

#endif
