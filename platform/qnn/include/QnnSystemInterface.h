/* The QNN system interface: context-binary information and DLC containers, with the
 * provider list the system library exports through QnnSystemInterface_getProviders (the
 * project's own declarations; see QnnCommon.h).
 *
 * The function table has 27 entries; callers rely on the positions written next to each
 * entry. Position 17, the record query by type that yields the GenAI metadata records, is
 * this file's choice. Entries the library never calls are reserved slots. */
#ifndef TEVRA_QNN_SYSTEM_INTERFACE_H
#define TEVRA_QNN_SYSTEM_INTERFACE_H

#include "QnnCommon.h"
#include "QnnContext.h"
#include "QnnTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* QnnSystemContext_Handle_t;
typedef void* QnnSystemLog_Handle_t;
typedef void* QnnSystemDlc_Handle_t;
typedef void* QnnSystemDlc_RecordHandle_t;

/* System-interface codes (chosen); success is 0 in the low 16 bits. */
#define QNN_SYSTEM_ERROR_INVALID_ARGUMENT  ((Qnn_ErrorHandle_t)30001)
#define QNN_SYSTEM_ERROR_INVALID_HANDLE    ((Qnn_ErrorHandle_t)30002)
#define QNN_SYSTEM_ERROR_MALFORMED_BINARY  ((Qnn_ErrorHandle_t)30003)
#define QNN_SYSTEM_ERROR_MEM_ALLOC         ((Qnn_ErrorHandle_t)30004)
#define QNN_SYSTEM_DLC_ERROR_FILE          ((Qnn_ErrorHandle_t)30101)
#define QNN_SYSTEM_DLC_ERROR_MALFORMED     ((Qnn_ErrorHandle_t)30102)
#define QNN_SYSTEM_DLC_ERROR_NO_RECORD     ((Qnn_ErrorHandle_t)30103)
#define QNN_SYSTEM_DLC_ERROR_INVALID_HANDLE ((Qnn_ErrorHandle_t)30104)

/* DLC record types. */
typedef uint32_t QnnSystemDlc_RecordType_t;
#define QNN_SYSTEM_DLC_RECORD_TYPE_DATA          ((QnnSystemDlc_RecordType_t)0)
#define QNN_SYSTEM_DLC_RECORD_TYPE_GENAI_METADATA ((QnnSystemDlc_RecordType_t)17)

/* ---- graph information of a context binary ------------------------------------------ */
typedef uint32_t QnnSystemContext_GraphInfoVersion_t;
#define QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1   ((QnnSystemContext_GraphInfoVersion_t)1)
#define QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_2   ((QnnSystemContext_GraphInfoVersion_t)2)
#define QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3   ((QnnSystemContext_GraphInfoVersion_t)3)
#define QNN_SYSTEM_CONTEXT_GRAPH_INFO_UNDEFINED   ((QnnSystemContext_GraphInfoVersion_t)0x7FFFFFFF)

typedef struct {
  const char* graphName;
  uint32_t numGraphInputs;
  Qnn_Tensor_t* graphInputs;
  uint32_t numGraphOutputs;
  Qnn_Tensor_t* graphOutputs;
} QnnSystemContext_GraphInfoV1_t;

/* Versions 2 and 3 begin with the version-1 fields. */
typedef struct {
  const char* graphName;
  uint32_t numGraphInputs;
  Qnn_Tensor_t* graphInputs;
  uint32_t numGraphOutputs;
  Qnn_Tensor_t* graphOutputs;
  uint64_t spillFillBufferSize;
} QnnSystemContext_GraphInfoV2_t;

typedef struct {
  const char* graphName;
  uint32_t numGraphInputs;
  Qnn_Tensor_t* graphInputs;
  uint32_t numGraphOutputs;
  Qnn_Tensor_t* graphOutputs;
  uint64_t spillFillBufferSize;
  uint32_t numUpdateableTensors;
  const char* graphBlobInfo; /* null */
} QnnSystemContext_GraphInfoV3_t;

typedef struct {
  QnnSystemContext_GraphInfoVersion_t version;
  union {
    QnnSystemContext_GraphInfoV1_t graphInfoV1;
    QnnSystemContext_GraphInfoV2_t graphInfoV2;
    QnnSystemContext_GraphInfoV3_t graphInfoV3;
  };
} QnnSystemContext_GraphInfo_t;

/* ---- binary information ------------------------------------------------------------- */
typedef uint32_t QnnSystemContext_BinaryInfoVersion_t;
#define QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1 ((QnnSystemContext_BinaryInfoVersion_t)1)
#define QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2 ((QnnSystemContext_BinaryInfoVersion_t)2)
#define QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3 ((QnnSystemContext_BinaryInfoVersion_t)3)
#define QNN_SYSTEM_CONTEXT_BINARY_INFO_UNDEFINED ((QnnSystemContext_BinaryInfoVersion_t)0x7FFFFFFF)

/* Version 1 and version 2 records share their leading fields, graphs included; version 3
 * is laid out differently, so its graphs must be read through contextBinaryInfoV3. */
typedef struct {
  uint32_t backendId;
  const char* buildId;
  Qnn_Version_t coreApiVersion;
  Qnn_Version_t backendApiVersion;
  Qnn_Version_t contextBlobVersion;
  uint32_t numContextTensors;
  Qnn_Tensor_t* contextTensors;
  uint32_t numGraphs;
  QnnSystemContext_GraphInfo_t* graphs;
} QnnSystemContext_BinaryInfoV1_t;

typedef struct {
  uint32_t backendId;
  const char* buildId;
  Qnn_Version_t coreApiVersion;
  Qnn_Version_t backendApiVersion;
  Qnn_Version_t contextBlobVersion;
  uint32_t numContextTensors;
  Qnn_Tensor_t* contextTensors;
  uint32_t numGraphs;
  QnnSystemContext_GraphInfo_t* graphs;
  const void* hwInfoBlob; /* null */
  uint32_t hwInfoBlobSize;
} QnnSystemContext_BinaryInfoV2_t;

typedef struct {
  uint32_t backendId;
  const char* buildId;
  Qnn_Version_t coreApiVersion;
  Qnn_Version_t backendApiVersion;
  Qnn_Version_t contextBlobVersion;
  uint64_t contextBinarySize;
  uint32_t numNsps;
  uint32_t numContextTensors;
  Qnn_Tensor_t* contextTensors;
  const void* hwInfoBlob; /* null */
  uint32_t hwInfoBlobSize;
  uint32_t numGraphs;
  QnnSystemContext_GraphInfo_t* graphs;
} QnnSystemContext_BinaryInfoV3_t;

typedef struct {
  QnnSystemContext_BinaryInfoVersion_t version;
  union {
    QnnSystemContext_BinaryInfoV1_t contextBinaryInfoV1;
    QnnSystemContext_BinaryInfoV2_t contextBinaryInfoV2;
    QnnSystemContext_BinaryInfoV3_t contextBinaryInfoV3;
  };
} QnnSystemContext_BinaryInfo_t;

/* ---- the function table ------------------------------------------------------------- */
typedef Qnn_ErrorHandle_t (*QnnSystemInterface_ReservedFn_t)(void);

typedef struct {
  /* 0 */ Qnn_ErrorHandle_t (*systemContextCreate)(QnnSystemContext_Handle_t* sysCtx);
  /* 1 The info stays valid, owned by sysCtx, until sysCtx is freed. */
  /* 1 */ Qnn_ErrorHandle_t (*systemContextGetBinaryInfo)(
      QnnSystemContext_Handle_t sysCtx, void* binaryBuffer, uint64_t binaryBufferSize,
      const QnnSystemContext_BinaryInfo_t** binaryInfo, Qnn_ContextBinarySize_t* binaryInfoSize);
  /* 2 */ QnnSystemInterface_ReservedFn_t systemContextGetMetadata;
  /* 3 */ Qnn_ErrorHandle_t (*systemContextFree)(QnnSystemContext_Handle_t sysCtx);
  /* 4 */ QnnSystemInterface_ReservedFn_t systemTensorGetMemoryFootprint;
  /* 5 */ Qnn_ErrorHandle_t (*systemLogCreate)(QnnLog_Callback_t callback, QnnLog_Level_t level,
                                               QnnSystemLog_Handle_t* logHandle);
  /* 6 */ Qnn_ErrorHandle_t (*systemLogSetLogLevel)(QnnSystemLog_Handle_t logHandle,
                                                    QnnLog_Level_t level);
  /* 7 */ Qnn_ErrorHandle_t (*systemLogFree)(QnnSystemLog_Handle_t logHandle);
  /* 8 */ Qnn_ErrorHandle_t (*dlcCreateFromFile)(QnnSystemLog_Handle_t logHandle,
                                                 const char* path,
                                                 QnnSystemDlc_Handle_t* dlcHandle);
  /* 9 */ Qnn_ErrorHandle_t (*dlcCreateFromBinary)(QnnSystemLog_Handle_t logHandle,
                                                   const uint8_t* buffer, uint64_t size,
                                                   QnnSystemDlc_Handle_t* dlcHandle);
  /* 10 */ QnnSystemInterface_ReservedFn_t dlcComposeGraphs;
  /* 11 */ QnnSystemInterface_ReservedFn_t dlcGetOpMappings;
  /* 12 */ Qnn_ErrorHandle_t (*dlcFree)(QnnSystemDlc_Handle_t dlcHandle);
  /* 13 */ Qnn_ErrorHandle_t (*dlcGetRecordCount)(QnnSystemDlc_Handle_t dlcHandle,
                                                  uint32_t* count);
  /* 14 */ QnnSystemInterface_ReservedFn_t dlcGetRecordInfo;
  /* 15 */ QnnSystemInterface_ReservedFn_t dlcGetRecordName;
  /* 16 Look a record up by its full name; the handle is released with entry 20. */
  /* 16 */ Qnn_ErrorHandle_t (*dlcGetRecordByName)(QnnSystemDlc_Handle_t dlcHandle,
                                                   const char* recordName,
                                                   QnnSystemDlc_RecordHandle_t* record);
  /* 17 All records of a type (flags must be 0), in container order. The array belongs to
   *    the DLC handle; each handle in it is released with entry 20. */
  /* 17 */ Qnn_ErrorHandle_t (*dlcGetRecordsByType)(QnnSystemDlc_Handle_t dlcHandle,
                                                    QnnSystemDlc_RecordType_t type,
                                                    uint32_t flags,
                                                    const QnnSystemDlc_RecordHandle_t** records,
                                                    uint32_t* numRecords);
  /* 18 */ Qnn_ErrorHandle_t (*dlcGetRecordSize)(QnnSystemDlc_RecordHandle_t record,
                                                 uint64_t* size);
  /* 19 The bytes belong to the DLC handle and stay valid until it is freed. */
  /* 19 */ Qnn_ErrorHandle_t (*dlcGetRecordData)(QnnSystemDlc_RecordHandle_t record,
                                                 const uint8_t** data, uint64_t* size);
  /* 20 */ Qnn_ErrorHandle_t (*dlcFreeRecord)(QnnSystemDlc_RecordHandle_t record);
  /* 21..26 */
  QnnSystemInterface_ReservedFn_t reserved21;
  QnnSystemInterface_ReservedFn_t reserved22;
  QnnSystemInterface_ReservedFn_t reserved23;
  QnnSystemInterface_ReservedFn_t reserved24;
  QnnSystemInterface_ReservedFn_t reserved25;
  QnnSystemInterface_ReservedFn_t reserved26;
} QnnSystemInterface_ImplementationV1_t;

#define QNN_SYSTEM_INTERFACE_TABLE_ENTRIES 27u
typedef QnnSystemInterface_ImplementationV1_t QNN_SYSTEM_INTERFACE_VER_TYPE;
#define QNN_SYSTEM_INTERFACE_VER_NAME v1

typedef struct {
  uint32_t backendId;
  const char* providerName;
  Qnn_Version_t systemApiVersion; /* the library needs 1.x with x >= 12 */
  union {
    QNN_SYSTEM_INTERFACE_VER_TYPE QNN_SYSTEM_INTERFACE_VER_NAME;
  };
} QnnSystemInterface_t;

typedef Qnn_ErrorHandle_t (*QnnSystemInterfaceGetProvidersFn_t)(
    const QnnSystemInterface_t*** providerList, uint32_t* numProviders);
Qnn_ErrorHandle_t QnnSystemInterface_getProviders(const QnnSystemInterface_t*** providerList,
                                                  uint32_t* numProviders);

#ifdef __cplusplus
}
#endif

#endif
