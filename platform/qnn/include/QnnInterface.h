/* The QNN backend interface: its function table and the provider list the backend library
 * exports through QnnInterface_getProviders (the project's own declarations; see
 * QnnCommon.h).
 *
 * The function table has 72 entries; the library copies it whole by value. Entries the
 * library never calls are declared as reserved slots of type QnnInterface_ReservedFn_t. */
#ifndef TEVRA_QNN_INTERFACE_H
#define TEVRA_QNN_INTERFACE_H

#include "QnnBackend.h"
#include "QnnCommon.h"
#include "QnnContext.h"
#include "QnnGraph.h"
#include "QnnTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes how a caller finds a backend and calls it without linking to its functions.
   QnnInterface_getProviders yields a list of provider records; the caller picks one by backend id
   and API version and then makes its calls through the function table inside it. Handles passed
   between entries set the order: a backend and a device go into context creation, a context into
   graph creation or retrieval, and a graph into execution. The generic slot type used here takes
   no arguments, so it only holds a place in the table and must not be called as if it were the
   real signature. */
typedef Qnn_ErrorHandle_t (*QnnInterface_ReservedFn_t)(void);

/* The order of the members is the binary contract with the backend library: an entry is found by
   its offset, not by its name. With 8-byte function pointers graphExecute, number 25, lies at byte
   25 * 8 = 200, and the whole table takes 72 * 8 = 576 bytes. Inserting, removing or reordering a
   member shifts the later ones, and calls would then land in the wrong function with no compile
   error. To start using a reserved slot, replace its type with the proper signature and leave its
   position alone. */
typedef struct {
  /* 0 */ Qnn_ErrorHandle_t (*propertyHasCapability)(QnnProperty_Key_t key);
  /* 1 */ Qnn_ErrorHandle_t (*backendCreate)(Qnn_LogHandle_t logger,
                                             const QnnBackend_Config_t** config,
                                             Qnn_BackendHandle_t* backend);
  /* 2 */ Qnn_ErrorHandle_t (*backendSetConfig)(Qnn_BackendHandle_t backend,
                                                const QnnBackend_Config_t** config);
  /* 3 */ Qnn_ErrorHandle_t (*backendGetApiVersion)(Qnn_ApiVersion_t* version);
  /* 4 */ Qnn_ErrorHandle_t (*backendGetBuildId)(const char** id);
  /* 5 */ Qnn_ErrorHandle_t (*backendRegisterOpPackage)(Qnn_BackendHandle_t backend,
                                                        const char* packagePath,
                                                        const char* interfaceProvider,
                                                        const char* target);
  /* 6 */ QnnInterface_ReservedFn_t backendGetSupportedOperations;
  /* 7 */ QnnInterface_ReservedFn_t backendValidateOpConfig;
  /* 8 */ Qnn_ErrorHandle_t (*backendFree)(Qnn_BackendHandle_t backend);

  /* 9 */ Qnn_ErrorHandle_t (*contextCreate)(Qnn_BackendHandle_t backend,
                                             Qnn_DeviceHandle_t device,
                                             const QnnContext_Config_t** config,
                                             Qnn_ContextHandle_t* context);
  /* 10 */ Qnn_ErrorHandle_t (*contextSetConfig)(Qnn_ContextHandle_t context,
                                                 const QnnContext_Config_t** config);
  /* 11 */ Qnn_ErrorHandle_t (*contextGetBinarySize)(Qnn_ContextHandle_t context,
                                                     Qnn_ContextBinarySize_t* size);
  /* 12 */ Qnn_ErrorHandle_t (*contextGetBinary)(Qnn_ContextHandle_t context, void* buffer,
                                                 Qnn_ContextBinarySize_t bufferSize,
                                                 Qnn_ContextBinarySize_t* writtenSize);
  /* 13 */ Qnn_ErrorHandle_t (*contextCreateFromBinary)(
      Qnn_BackendHandle_t backend, Qnn_DeviceHandle_t device,
      const QnnContext_Config_t** config, const void* binaryBuffer,
      Qnn_ContextBinarySize_t binaryBufferSize, Qnn_ContextHandle_t* context,
      Qnn_ProfileHandle_t profile);
  /* 14 */ Qnn_ErrorHandle_t (*contextFree)(Qnn_ContextHandle_t context,
                                            Qnn_ProfileHandle_t profile);
  /* 15 */ Qnn_ErrorHandle_t (*contextCreateFromBinaryListAsync)(
      Qnn_BackendHandle_t backend, Qnn_DeviceHandle_t device,
      const QnnContext_Params_t** contextParams, const QnnContext_Config_t** listConfig,
      Qnn_SignalHandle_t signal);
  /* 16 */ Qnn_ErrorHandle_t (*contextApplyBinarySection)(
      Qnn_ContextHandle_t context, Qnn_GraphHandle_t graph,
      QnnContext_SectionType_t section, const QnnContext_Buffer_t* buffer,
      Qnn_ProfileHandle_t profile, Qnn_SignalHandle_t signal);
  /* 17 */ QnnInterface_ReservedFn_t contextGetBinarySectionSize;
  /* 18 */ QnnInterface_ReservedFn_t contextGetBinarySection;

  /* 19 */ Qnn_ErrorHandle_t (*graphCreate)(Qnn_ContextHandle_t context, const char* name,
                                            const QnnGraph_Config_t** config,
                                            Qnn_GraphHandle_t* graph);
  /* 20 */ QnnInterface_ReservedFn_t graphCreateSubgraph;
  /* 21 */ Qnn_ErrorHandle_t (*graphSetConfig)(Qnn_GraphHandle_t graph,
                                               const QnnGraph_Config_t** config);
  /* 22 */ Qnn_ErrorHandle_t (*graphAddNode)(Qnn_GraphHandle_t graph, Qnn_OpConfig_t opConfig);
  /* 23 */ Qnn_ErrorHandle_t (*graphFinalize)(Qnn_GraphHandle_t graph,
                                              Qnn_ProfileHandle_t profile,
                                              Qnn_SignalHandle_t signal);
  /* 24 */ Qnn_ErrorHandle_t (*graphRetrieve)(Qnn_ContextHandle_t context,
                                              const char* graphName,
                                              Qnn_GraphHandle_t* graph);
  /* 25 */ Qnn_ErrorHandle_t (*graphExecute)(Qnn_GraphHandle_t graph,
                                             const Qnn_Tensor_t* inputs, uint32_t numInputs,
                                             Qnn_Tensor_t* outputs, uint32_t numOutputs,
                                             Qnn_ProfileHandle_t profile,
                                             Qnn_SignalHandle_t signal);
  /* 26 */ QnnInterface_ReservedFn_t graphExecuteAsync;
  /* 27 */ QnnInterface_ReservedFn_t graphPrepareExecutionEnvironment;
  /* 28 */ QnnInterface_ReservedFn_t graphReleaseExecutionEnvironment;
  /* 29 */ QnnInterface_ReservedFn_t graphGetProperty;

  /* 30 */ Qnn_ErrorHandle_t (*tensorCreateContextTensor)(Qnn_ContextHandle_t context,
                                                          Qnn_Tensor_t* tensor);
  /* 31 */ Qnn_ErrorHandle_t (*tensorCreateGraphTensor)(Qnn_GraphHandle_t graph,
                                                        Qnn_Tensor_t* tensor);
  /* 32 */ QnnInterface_ReservedFn_t tensorUpdateGraphTensors;
  /* 33 */ QnnInterface_ReservedFn_t tensorUpdateContextTensors;

  /* 34 */ Qnn_ErrorHandle_t (*logCreate)(QnnLog_Callback_t callback, QnnLog_Level_t level,
                                          Qnn_LogHandle_t* logger);
  /* 35 */ Qnn_ErrorHandle_t (*logSetLogLevel)(Qnn_LogHandle_t logger, QnnLog_Level_t level);
  /* 36 */ Qnn_ErrorHandle_t (*logFree)(Qnn_LogHandle_t logger);

  /* 37 */ Qnn_ErrorHandle_t (*profileCreate)(Qnn_BackendHandle_t backend, uint32_t level,
                                              Qnn_ProfileHandle_t* profile);
  /* 38 */ QnnInterface_ReservedFn_t profileSetConfig;
  /* 39 */ QnnInterface_ReservedFn_t profileGetEvents;
  /* 40 */ QnnInterface_ReservedFn_t profileGetSubEvents;
  /* 41 */ QnnInterface_ReservedFn_t profileGetEventData;
  /* 42 */ QnnInterface_ReservedFn_t profileGetExtendedEventData;
  /* 43 */ Qnn_ErrorHandle_t (*profileFree)(Qnn_ProfileHandle_t profile);

  /* 44 */ Qnn_ErrorHandle_t (*memRegister)(Qnn_ContextHandle_t context,
                                            const Qnn_MemDescriptor_t* memDescriptors,
                                            uint32_t numDescriptors,
                                            Qnn_MemHandle_t* memHandles);
  /* 45 */ Qnn_ErrorHandle_t (*memDeregister)(const Qnn_MemHandle_t* memHandles,
                                              uint32_t numHandles);

  /* 46 */ Qnn_ErrorHandle_t (*deviceGetPlatformInfo)(Qnn_LogHandle_t logger,
                                                      const QnnDevice_PlatformInfo_t** info);
  /* 47 */ Qnn_ErrorHandle_t (*deviceFreePlatformInfo)(Qnn_LogHandle_t logger,
                                                       const QnnDevice_PlatformInfo_t* info);
  /* 48 */ QnnInterface_ReservedFn_t deviceGetInfrastructure;
  /* 49 */ Qnn_ErrorHandle_t (*deviceCreate)(Qnn_LogHandle_t logger,
                                             const QnnDevice_Config_t** config,
                                             Qnn_DeviceHandle_t* device);
  /* 50 */ Qnn_ErrorHandle_t (*deviceSetConfig)(Qnn_DeviceHandle_t device,
                                                const QnnDevice_Config_t** config);
  /* 51 */ Qnn_ErrorHandle_t (*deviceGetInfo)(Qnn_DeviceHandle_t device,
                                              const QnnDevice_PlatformInfo_t** info);
  /* 52 */ Qnn_ErrorHandle_t (*deviceFree)(Qnn_DeviceHandle_t device);

  /* 53 */ QnnInterface_ReservedFn_t signalCreate;
  /* 54 */ QnnInterface_ReservedFn_t signalSetConfig;
  /* 55 */ QnnInterface_ReservedFn_t signalTrigger;
  /* 56 */ QnnInterface_ReservedFn_t signalFree;

  /* 57 */ Qnn_ErrorHandle_t (*errorGetMessage)(Qnn_ErrorHandle_t error, const char** message);
  /* 58 */ QnnInterface_ReservedFn_t errorGetVerboseMessage;
  /* 59 */ QnnInterface_ReservedFn_t errorFreeVerboseMessage;

  /* 60..71: further entries of the interface that this project does not use. */
  QnnInterface_ReservedFn_t reserved60;
  /* These slots are never called here but still count towards the size of the table. Dropping them
     would make a copy by value shorter than 72 entries and would move whatever follows the table
     in an enclosing struct. */
  QnnInterface_ReservedFn_t reserved61;
  QnnInterface_ReservedFn_t reserved62;
  QnnInterface_ReservedFn_t reserved63;
  QnnInterface_ReservedFn_t reserved64;
  QnnInterface_ReservedFn_t reserved65;
  QnnInterface_ReservedFn_t reserved66;
  QnnInterface_ReservedFn_t reserved67;
  QnnInterface_ReservedFn_t reserved68;
  QnnInterface_ReservedFn_t reserved69;
  QnnInterface_ReservedFn_t reserved70;
  QnnInterface_ReservedFn_t reserved71;
} QnnInterface_ImplementationV2_t;

/* Has to match the struct above by hand, as nothing ties the two together: the numbered entries 0
   to 59 make 60, and reserved60 to reserved71 add 12, which gives 72. */
#define QNN_INTERFACE_TABLE_ENTRIES 72u
/* Callers that use this alias instead of the versioned struct name need no edit when the table
   type changes. It has to change together with QNN_INTERFACE_VER_NAME. */
typedef QnnInterface_ImplementationV2_t QNN_INTERFACE_VER_TYPE;
/* Expands to a member name, not to a value. The union in QnnInterface_t therefore declares a
   member called v2, and provider->QNN_INTERFACE_VER_NAME.graphExecute means
   provider->v2.graphExecute. */
#define QNN_INTERFACE_VER_NAME v2

/* The table is embedded by value, not pointed to. With 8-byte pointers and the usual alignment it
   starts at byte 40: 4 for backendId, 4 of padding, 8 for providerName and 24 for the two
   versions. A new field ahead of the union would move every function pointer. */
typedef struct {
  /* Lets a caller choose among several providers; the HTP one reports QNN_BACKEND_ID_HTP, which is
     6. */
  uint32_t backendId;
  const char* providerName;
  /* Check this before touching the union, which has no tag of its own. By the rule given in
     QnnCommon.h, a core version of 2.40.0 is acceptable, while 2.36.9 and 3.0.0 are not; patch
     plays no part. */
  Qnn_ApiVersion_t apiVersion;
  union {
    /* After macro expansion this reads QnnInterface_ImplementationV2_t v2. The union is anonymous,
       so v2 is reached directly from the provider record. */
    QNN_INTERFACE_VER_TYPE QNN_INTERFACE_VER_NAME;
  };
} QnnInterface_t;

/* Exported by the backend library. The list stays valid while the library is loaded. */
typedef Qnn_ErrorHandle_t (*QnnInterfaceGetProvidersFn_t)(const QnnInterface_t*** providerList,
                                                          uint32_t* numProviders);
/* Both parameters are outputs. The caller declares a const QnnInterface_t** and a uint32_t, passes
   their addresses, and after QNN_SUCCESS reads list[0] to list[numProviders - 1]. The elements are
   pointers, so stepping through the list does not depend on the size of a record. The signature
   must stay equal to QnnInterfaceGetProvidersFn_t, through which a symbol looked up at run time is
   called, and the extern "C" block keeps the exported name unmangled so that such a lookup by name
   works from C++ builds too. */
Qnn_ErrorHandle_t QnnInterface_getProviders(const QnnInterface_t*** providerList,
                                            uint32_t* numProviders);

#ifdef __cplusplus
}
#endif

#endif
