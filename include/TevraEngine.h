/* The Engine family of the Tevra C interface. */
#ifndef TEVRA_ENGINE_H
#define TEVRA_ENGINE_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine configurations: a JSON text whose root holds only "standalone-engine", validated when
 * it is made. Loggers and profilers bound to it go to the engines made from it afterwards; a
 * profiler with tracing enabled is refused. */
TEVRA_API Tevra_Status_t TevraEngineConfig_createFromJson(const char* jsonStr,
                                                          TevraEngineConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraEngineConfig_bindLogger(TevraEngineConfig_Handle_t configHandle,
                                                      TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraEngineConfig_bindProfiler(TevraEngineConfig_Handle_t configHandle,
                                                        TevraProfile_Handle_t profileHandle);
TEVRA_API Tevra_Status_t TevraEngineConfig_free(TevraEngineConfig_Handle_t configHandle);

/* Engines: built (the model loaded) from a configuration, bound to the configuration's first
 * logger and its profilers. An engine handle may also come from TevraDialog_getEngine; freeing
 * it drops the handle only, whatever dialog holds the engine keeps it. */
TEVRA_API Tevra_Status_t TevraEngine_create(TevraEngineConfig_Handle_t configHandle,
                                            TevraEngine_Handle_t* engineHandle);
TEVRA_API Tevra_Status_t TevraEngine_free(TevraEngine_Handle_t engineHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_ENGINE_H */
