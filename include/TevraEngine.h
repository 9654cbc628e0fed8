/* The Engine family of the Tevra C interface: an inference engine made on its own, to be
 * bound into a dialog (TevraDialog_bindEngine, secondary role) or a pipeline node
 * (TevraNode_bindEngine).
 *
 * Threads. An engine is shared by every handle and every dialog or node that holds it: calls
 * through an engine handle must not overlap each other nor a call of a dialog or node that
 * uses the engine. Different engines may be used from different threads at once. A
 * configuration may give several engines at once, but binding to it and freeing it must not
 * overlap any other call on it. */
#ifndef TEVRA_ENGINE_H
#define TEVRA_ENGINE_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine configurations: a JSON text whose root holds only "standalone-engine", validated when
 * it is made. Loggers and profilers bound to it go to the engines made from it afterwards; a
 * profiler with tracing enabled is refused. None of these is traced or profiled; engines made
 * from a configuration keep what they need of it, so it may be freed while they live.
 *
 * createFromJson: the text is the caller's (copied); relative file paths in it are opened at
 * TevraEngine_create, against the process's working directory at that time. -2 for a NULL
 * text or output, -7 not JSON, -8 the wrong shape (another root key, a repeated one, a missing
 * or unknown key, a wrong type), -9 a value not accepted, -1 any other failure;
 * *configHandle is written on success only. */
TEVRA_API Tevra_Status_t TevraEngineConfig_createFromJson(const char* jsonStr,
                                                          TevraEngineConfig_Handle_t* configHandle);
/* Engines made afterwards log to one of its loggers (bind one: with several, which one is
 * unspecified); binding a logger twice changes nothing. -5 when either handle is 0 or not
 * registered; -1 for any other failure. */
TEVRA_API Tevra_Status_t TevraEngineConfig_bindLogger(TevraEngineConfig_Handle_t configHandle,
                                                      TevraLog_Handle_t logHandle);
/* Engines made afterwards record their create and free calls into the profiler, which cannot
 * be freed while bound (TevraProfile_free gives -14). -5 as bindLogger; -1 for a profiler
 * with tracing enabled (the reason on standard error; nothing bound). */
TEVRA_API Tevra_Status_t TevraEngineConfig_bindProfiler(TevraEngineConfig_Handle_t configHandle,
                                                        TevraProfile_Handle_t profileHandle);
/* Unbinds its profilers and loggers and drops the handle; engines made from it go on. 0, or -5
 * for a handle that is 0 or not registered; a failure inside is -1 and silent. */
TEVRA_API Tevra_Status_t TevraEngineConfig_free(TevraEngineConfig_Handle_t configHandle);

/* Engines: built (the model loaded) from a configuration, bound to the configuration's first
 * logger and its profilers. An engine handle may also come from TevraDialog_getEngine; freeing
 * it drops the handle only, whatever dialog holds the engine keeps it.
 *
 * create loads the model during the call (it may take long) and writes the handle to
 * *engineHandle on success only; free it with TevraEngine_free. -2 for a NULL output (checked
 * first), -5 for a configuration handle that is 0 or not registered, -1 for every failure to
 * build the engine (a missing or bad file, an engine type not built here, ...; never -3), the
 * reason on standard error; nothing stays registered then. */
TEVRA_API Tevra_Status_t TevraEngine_create(TevraEngineConfig_Handle_t configHandle,
                                            TevraEngine_Handle_t* engineHandle);
/* Unbinds the handle's loggers and profilers and drops it (also a handle from
 * TevraDialog_getEngine or TevraNode_getEngine); the engine is torn down when nothing else
 * holds it. 0, or -5 for a handle that is 0, not registered or already freed; a failure inside
 * is -1 and silent. */
TEVRA_API Tevra_Status_t TevraEngine_free(TevraEngine_Handle_t engineHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_ENGINE_H */
