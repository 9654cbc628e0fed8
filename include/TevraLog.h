/* Loggers: created by the application and bound to configurations. */
#ifndef TEVRA_LOG_H
#define TEVRA_LOG_H

#include <stdarg.h>

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t TevraLog_Level_t;

#define TEVRA_LOG_LEVEL_ERROR   ((TevraLog_Level_t)1)
#define TEVRA_LOG_LEVEL_WARN    ((TevraLog_Level_t)2)
#define TEVRA_LOG_LEVEL_INFO    ((TevraLog_Level_t)3)
#define TEVRA_LOG_LEVEL_VERBOSE ((TevraLog_Level_t)4)

/* Sink of a logger: the logger's handle, the printf format, the message level, nanoseconds
 * since the logger was created and the format's arguments. Format and arguments are valid
 * during the call only. Called on whichever thread logs, so it must be thread-safe. */
typedef void (*TevraLog_Callback_t)(TevraLog_Handle_t handle,
                                    const char* fmt,
                                    TevraLog_Level_t level,
                                    uint64_t timestamp,
                                    va_list args);

/* Creates a logger. reserved must be NULL. A NULL callback selects the console sink. */
TEVRA_API Tevra_Status_t TevraLog_create(const void* reserved,
                                         TevraLog_Callback_t callback,
                                         TevraLog_Level_t level,
                                         TevraLog_Handle_t* logger);

/* Drops the application's reference; objects still holding the logger keep using it. */
TEVRA_API Tevra_Status_t TevraLog_free(TevraLog_Handle_t logger);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_LOG_H */
