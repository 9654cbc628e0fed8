/* Profilers: collect timing records of interface calls and hand out a JSON report.
 *
 * A profiler is bound to the configurations of dialogs, embeddings, engines, nodes and
 * pipelines (their bindProfiler functions); every object made from such a configuration then
 * adds one record per profiled call (the calls of TevraProfile_EventType_t) to it. Statuses
 * are the TEVRA_STATUS_* codes of TevraCommon.h; a handle that is 0 or not a live object of
 * its kind gives TEVRA_STATUS_ERROR_INVALID_HANDLE (-5).
 *
 * Threads: every function runs on the caller's thread and may be called from any thread.
 * Records arrive from whichever threads run profiled calls, and several threads may fetch the
 * report of one profiler at once. Binding loggers to one configuration, and freeing it or a
 * profiler, must not overlap other calls on the same object. */
#ifndef TEVRA_PROFILE_H
#define TEVRA_PROFILE_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interface call a record was made for. 12 and 13 have no printed name; 10 stands for
 * TevraNode_setData, TevraNode_getData and TevraNode_execute alike, 18 for the applyLora
 * calls of dialogs and nodes. */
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

/* The kind of object a record's component (named "dialog0", "pipeline1", ...) is. */
typedef enum {
  TEVRA_PROFILE_COMPONENTTYPE_DIALOG = 0,
  TEVRA_PROFILE_COMPONENTTYPE_EMBEDDING = 1,
  TEVRA_PROFILE_COMPONENTTYPE_PIPELINE = 2,
  TEVRA_PROFILE_COMPONENTTYPE_NODE = 3,
  TEVRA_PROFILE_COMPONENTTYPE_ENGINE = 4,
  TEVRA_PROFILE_COMPONENTTYPE_FORCE_32BIT = 0x7fffffff
} TevraProfile_ComponentType_t;

/* Unit of a measurement a record carries besides its start, stop and duration (microseconds). */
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
 * with "trace" optional. 0 with *configHandle set (free it with TevraProfileConfig_free); -2
 * for a null argument; -7 for a text that is not JSON (the empty text included); -8 or -9,
 * with the reason on standard error, for a refused key or value (another "version": -9). The
 * text may be freed on return. */
TEVRA_API Tevra_Status_t TevraProfileConfig_createFromJson(const char* str,
                                                           TevraProfileConfig_Handle_t* configHandle);
/* Binds a logger for the profilers made from the configuration afterwards (each takes the
 * first bound logger and traces its own calls there). -5 when either handle is 0 or not live. */
TEVRA_API Tevra_Status_t TevraProfileConfig_bindLogger(TevraProfileConfig_Handle_t configHandle,
                                                       TevraLog_Handle_t logHandle);
/* Releases the configuration: 0, or -5. Profilers made from it do not refer to it. */
TEVRA_API Tevra_Status_t TevraProfileConfig_free(TevraProfileConfig_Handle_t configHandle);

/* A profiler, from a configuration or from none (configHandle 0). 0 with *profileHandle set
 * (free it with TevraProfile_free); -2 for a null out pointer; -5 for a configuration handle
 * that is not 0 and not live; -1 otherwise. A configuration with "trace" "enable" true gives
 * a tracing profiler, whose report also holds "traceEvents"; dialogs and engines restrict the
 * tracing profilers they take (see their bindProfiler functions). */
TEVRA_API Tevra_Status_t TevraProfile_create(TevraProfileConfig_Handle_t configHandle,
                                             TevraProfile_Handle_t* profileHandle);
/* Builds the report and hands it out: callback(length + 1, jsonData) supplies the buffer,
 * which receives the text and its NUL. The report is {"components": null or one object per
 * component with its "name", "type" and "events", "header": {...}, "metadata": {"timestamp"}}
 * (and "traceEvents" for a tracing profiler); records are kept, so each report holds every
 * record so far. The callback runs once, on the caller's thread, with no library lock held (it
 * may call other library functions); the buffer is the caller's. 0; -5 for handle 0 (before
 * the other checks) or a profiler that is not live; -2 for a null callback or jsonData; -1
 * when the callback leaves a null buffer (nothing copied) or the report cannot be built (the
 * callback is then not called). */
TEVRA_API Tevra_Status_t TevraProfile_getJsonData(TevraProfile_Handle_t profileHandle,
                                                  Tevra_AllocCallback_t callback,
                                                  const char** jsonData);
/* Refused with TEVRA_STATUS_ERROR_BOUND_HANDLE while the profiler is bound anywhere: to a
 * configuration, or to an object made from one, until that configuration or object is freed.
 * Otherwise drops the profiler and its records: 0; -5. */
TEVRA_API Tevra_Status_t TevraProfile_free(TevraProfile_Handle_t profileHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_PROFILE_H */
