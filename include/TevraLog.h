/* Loggers: created by the application and bound to configurations.
 *
 * A logger bound to a configuration receives, from the objects made from it afterwards, the
 * messages of their dialog, engine, model, sampler and tokenizer layers and, at level INFO and
 * above, an "Entering"/"Returning from" line around each interface call on them. The reasons
 * of failed calls go to standard error, not to loggers.
 *
 * Threads. Both functions may be called from any thread at any time; freeing a logger while
 * another thread logs through it is safe. */
#ifndef TEVRA_LOG_H
#define TEVRA_LOG_H

#include <stdarg.h>

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A message passes when its level is at most the logger's level. */
typedef int32_t TevraLog_Level_t;

#define TEVRA_LOG_LEVEL_ERROR   ((TevraLog_Level_t)1)
#define TEVRA_LOG_LEVEL_WARN    ((TevraLog_Level_t)2)
#define TEVRA_LOG_LEVEL_INFO    ((TevraLog_Level_t)3)
#define TEVRA_LOG_LEVEL_VERBOSE ((TevraLog_Level_t)4)

/* Sink of a logger: the logger's handle, the printf format, the message level, nanoseconds
 * since the logger was created (steady clock) and the format's arguments. Format and arguments
 * are valid during the call only; read args once (va_copy to read it twice), do not va_end it.
 * Called on whichever thread logs (the caller's, the engines' worker threads, a helper thread
 * of TevraDialog_create), several at once, so it must be thread-safe. It must not call into
 * the library: some messages are logged while the library holds a lock of its own (a freed
 * dialog's teardown runs under the dialog registry's lock). */
typedef void (*TevraLog_Callback_t)(TevraLog_Handle_t handle,
                                    const char* fmt,
                                    TevraLog_Level_t level,
                                    uint64_t timestamp,
                                    va_list args);

/* Creates a logger. reserved must be NULL. A NULL callback selects the console sink: one line
 * per message on standard output ("Tevra: <ms>ms [<level>] <message>", cut at 1023 bytes). At
 * level INFO or above, the message "Tevra Logger created with level : <level>" reaches the sink
 * before the call returns. Writes the handle to *logger; free it with TevraLog_free. -2 for a
 * non-NULL reserved, a NULL logger or a level outside 1..4 (*logger untouched); -1 when no
 * memory is left (*logger then 0). */
TEVRA_API Tevra_Status_t TevraLog_create(const void* reserved,
                                         TevraLog_Callback_t callback,
                                         TevraLog_Level_t level,
                                         TevraLog_Handle_t* logger);

/* Drops the application's reference, also of a logger still bound: binding it again gives -5,
 * and no more call-trace lines are written to it, but configurations and objects that hold it
 * keep sending it their messages until they are freed, so its callback must stay callable
 * until then. 0, or -5 for a handle that is 0 or not registered. */
TEVRA_API Tevra_Status_t TevraLog_free(TevraLog_Handle_t logger);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_LOG_H */
