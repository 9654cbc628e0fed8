/* QNN context configuration, context buffers and the parameters of asynchronous creation
 * from a binary list (the project's own declarations; see QnnCommon.h). */
#ifndef TEVRA_QNN_CONTEXT_H
#define TEVRA_QNN_CONTEXT_H

#include "QnnCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the data a caller passes in to configure a context, to create contexts from serialized
   binaries, and to apply a binary section to an existing one. Nearly all of it is tagged unions:
   an option, version or memType field is set first and tells the reader which union member is
   valid. For creation from a list, each binary gets its own parameter record with its
   configuration, bytes and callback, and the resulting handles come back through that callback.
   The structs hold plain pointers and carry no ownership information. */
typedef uint64_t Qnn_ContextBinarySize_t;

/* ---- context configuration ---------------------------------------------------------- */
typedef uint32_t QnnContext_ConfigOption_t;
#define QNN_CONTEXT_CONFIG_OPTION_CUSTOM               ((QnnContext_ConfigOption_t)0)
#define QNN_CONTEXT_CONFIG_OPTION_PRIORITY             ((QnnContext_ConfigOption_t)1)
#define QNN_CONTEXT_CONFIG_OPTION_ERROR_REPORTING      ((QnnContext_ConfigOption_t)2)
/* 3 has no name */
#define QNN_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH ((QnnContext_ConfigOption_t)4)
#define QNN_CONTEXT_CONFIG_ENABLE_GRAPHS               ((QnnContext_ConfigOption_t)5)
#define QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT           ((QnnContext_ConfigOption_t)6)
#define QNN_CONTEXT_CONFIG_PERSISTENT_BINARY           ((QnnContext_ConfigOption_t)7)
#define QNN_CONTEXT_CONFIG_BINARY_COMPATIBILITY        ((QnnContext_ConfigOption_t)8)
#define QNN_CONTEXT_CONFIG_OPTION_DEFER_GRAPH_INIT     ((QnnContext_ConfigOption_t)9)
#define QNN_CONTEXT_CONFIG_UNDEFINED                   ((QnnContext_ConfigOption_t)0x7FFFFFFF)

typedef void* QnnContext_CustomConfig_t; /* for the HTP backend: QnnHtpContext_CustomConfig_t* */

typedef struct {
  uint32_t reportingLevel;
  uint32_t storageLimit;
} QnnContext_ErrorReportingConfig_t;

typedef struct {
  uint32_t type;
  uint32_t depth;
} QnnContext_AsyncExecutionQueueDepth_t;

typedef uint32_t QnnContext_BinaryCompatibilityType_t;

/* One setting per record; several settings need several records, passed as a null-terminated array
   of pointers. The union members differ in width: writing isPersistentBinary sets one byte and
   leaves the rest of the union as it was, so reading memoryLimitHint from that record gives a
   meaningless number. For example, option 1 with priority 100 asks for QNN_PRIORITY_NORMAL. */
typedef struct {
  QnnContext_ConfigOption_t option;
  union {
    QnnContext_CustomConfig_t customConfig;
    Qnn_Priority_t priority;
    QnnContext_ErrorReportingConfig_t errorConfig;
    QnnContext_AsyncExecutionQueueDepth_t asyncExeQueueDepth;
    const char* const* enableGraphs; /* null-terminated list of graph names */
    uint64_t memoryLimitHint;
    uint8_t isPersistentBinary;
    QnnContext_BinaryCompatibilityType_t binaryCompatibilityType;
    uint8_t isGraphInitDeferred;
  };
} QnnContext_Config_t;

/* ---- context buffers (binary sections) ---------------------------------------------- */
typedef uint32_t QnnContext_BufferVersion_t;
#define QNN_CONTEXT_BUFFER_VERSION_1 ((QnnContext_BufferVersion_t)1)

typedef uint32_t QnnContext_BufferMemoryType_t;
#define QNN_CONTEXTMEMTYPE_RAW ((QnnContext_BufferMemoryType_t)0)

typedef struct {
  void* data;
  uint64_t dataSize;
} QnnContext_RawBuffer_t;

typedef struct {
  QnnContext_BufferMemoryType_t memType;
  union {
    QnnContext_RawBuffer_t binaryBuf;
  };
} QnnContext_BufferV1_t;

/* Two tags guard the payload. A raw buffer has version 1, then v1.memType 0, and only then are
   v1.binaryBuf.data and v1.binaryBuf.dataSize meaningful; both tags must be filled in. */
typedef struct {
  QnnContext_BufferVersion_t version;
  union {
    QnnContext_BufferV1_t v1;
  };
} QnnContext_Buffer_t;

typedef uint32_t QnnContext_SectionType_t;
#define QNN_CONTEXT_SECTION_UPDATABLE ((QnnContext_SectionType_t)1)

/* ---- asynchronous creation from a binary list ---------------------------------------- */
typedef uint32_t QnnContext_createFromBinaryAsyncNotifyType_t;
#define QNN_CONTEXT_NOTIFY_TYPE_GRAPH_INIT   ((QnnContext_createFromBinaryAsyncNotifyType_t)0)
#define QNN_CONTEXT_NOTIFY_TYPE_CONTEXT_INIT ((QnnContext_createFromBinaryAsyncNotifyType_t)1)

/* Called on the backend's worker threads: once per graph (type 0) and once per context
 * (type 1) of each binary, before contextCreateFromBinaryListAsync returns. */
typedef void (*QnnContext_NotifyFn_t)(Qnn_ContextHandle_t context, Qnn_GraphHandle_t graph,
                                      const char* graphName,
                                      QnnContext_createFromBinaryAsyncNotifyType_t notifyType,
                                      void* notifyParam, Qnn_ErrorHandle_t status);

typedef uint32_t QnnContext_ParamsVersion_t;
#define QNN_CONTEXT_PARAMS_VERSION_1 ((QnnContext_ParamsVersion_t)1)

/* Describes one binary of the list. contextCreateFromBinaryListAsync has no output parameter for
   handles, so notifyFunc is where the caller learns the context, the graphs and their status.
   notifyParam is handed back to it as given; since the calls come from worker threads, state
   shared between them through this pointer needs its own locking. */
typedef struct {
  const QnnContext_Config_t** config; /* null-terminated, may be null */
  const void* binaryBuffer;
  Qnn_ContextBinarySize_t binaryBufferSize;
  Qnn_ProfileHandle_t profile;
  QnnContext_NotifyFn_t notifyFunc;
  void* notifyParam;
} QnnContext_ParamsV1_t;

typedef struct {
  QnnContext_ParamsVersion_t version;
  union {
    QnnContext_ParamsV1_t v1;
  };
} QnnContext_Params_t;

#ifdef __cplusplus
}
#endif

#endif
