/* Profilers: collect timing records of interface calls and hand out a JSON report. */
#ifndef TEVRA_PROFILE_H
#define TEVRA_PROFILE_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interface call a record was made for. 12 and 13 have no printed name. */
typedef enum {
  TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE = 0,
  TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY = 1,
  TEVRA_PROFILE_EVENTTYPE_DIALOG_FREE = 2,
  TEVRA_PROFILE_EVENTTYPE_EMBEDDING_CREATE = 3,
  TEVRA_PROFILE_EVENTTYPE_EMBEDDING_GENERATE = 4,
  TEVRA_PROFILE_EVENTTYPE_EMBEDDING_FREE = 5,
  TEVRA_PROFILE_EVENTTYPE_PIPELINE_CREATE = 6,
  TEVRA_PROFILE_EVENTTYPE_PIPELINE_EXECUTE = 7,
  TEVRA_PROFILE_EVENTTYPE_PIPELINE_FREE = 8,
  TEVRA_PROFILE_EVENTTYPE_NODE_CREATE = 9,
  TEVRA_PROFILE_EVENTTYPE_NODE_DATA = 10,
  TEVRA_PROFILE_EVENTTYPE_NODE_FREE = 11,
  TEVRA_PROFILE_EVENTTYPE_NODE_GET_ENGINE = 12,
  TEVRA_PROFILE_EVENTTYPE_NODE_BIND_ENGINE = 13,
  TEVRA_PROFILE_EVENTTYPE_DIALOG_GET_ENGINE = 14,
  TEVRA_PROFILE_EVENTTYPE_DIALOG_BIND_ENGINE = 15,
  TEVRA_PROFILE_EVENTTYPE_ENGINE_CREATE = 16,
  TEVRA_PROFILE_EVENTTYPE_ENGINE_FREE = 17,
  TEVRA_PROFILE_EVENTTYPE_APPLY_LORA = 18,
  TEVRA_PROFILE_EVENTTYPE_FORCE_32BIT = 0x7fffffff
} TevraProfile_EventType_t;

typedef enum {
  TEVRA_PROFILE_COMPONENTTYPE_DIALOG = 0,
  TEVRA_PROFILE_COMPONENTTYPE_EMBEDDING = 1,
  TEVRA_PROFILE_COMPONENTTYPE_PIPELINE = 2,
  TEVRA_PROFILE_COMPONENTTYPE_NODE = 3,
  TEVRA_PROFILE_COMPONENTTYPE_ENGINE = 4,
  TEVRA_PROFILE_COMPONENTTYPE_FORCE_32BIT = 0x7fffffff
} TevraProfile_ComponentType_t;

typedef enum {
  TEVRA_PROFILE_EVENTUNIT_NONE = 0,
  TEVRA_PROFILE_EVENTUNIT_MICROSEC = 1,
  TEVRA_PROFILE_EVENTUNIT_BYTES = 2,
  TEVRA_PROFILE_EVENTUNIT_CYCLES = 4,
  TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_SEC = 5,
  TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_ITERATION = 6,
  TEVRA_PROFILE_EVENTUNIT_FORCE_32BIT = 0x7fffffff
} TevraProfile_EventUnit_t;

/* Profile configuration: {"profile": {"version": 1, "trace": {"version": 1, "enable": bool}}},
 * with "trace" optional. */
TEVRA_API Tevra_Status_t TevraProfileConfig_createFromJson(const char* str,
                                                           TevraProfileConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraProfileConfig_bindLogger(TevraProfileConfig_Handle_t configHandle,
                                                       TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraProfileConfig_free(TevraProfileConfig_Handle_t configHandle);

/* A profiler, from a configuration or from none (configHandle 0). */
TEVRA_API Tevra_Status_t TevraProfile_create(TevraProfileConfig_Handle_t configHandle,
                                             TevraProfile_Handle_t* profileHandle);
/* Builds the report and hands it out: callback(length + 1, jsonData) supplies the buffer,
 * which receives the text and its NUL. */
TEVRA_API Tevra_Status_t TevraProfile_getJsonData(TevraProfile_Handle_t profileHandle,
                                                  Tevra_AllocCallback_t callback,
                                                  const char** jsonData);
/* Refused with TEVRA_STATUS_ERROR_BOUND_HANDLE while the profiler is bound anywhere. */
TEVRA_API Tevra_Status_t TevraProfile_free(TevraProfile_Handle_t profileHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_PROFILE_H */
