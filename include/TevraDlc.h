/* The Dlc family of the Tevra C interface.
 *
 * A DLC container file holds models and their configurations as named use cases; the dialog,
 * embedding and node configurations are made from a use case with their createFromDlc
 * functions. Statuses are the TEVRA_STATUS_* codes of TevraCommon.h. Threads: any function
 * may be called from any thread; one container may hand out its use cases and feed
 * configurations on several threads at once. Binding and freeing must not overlap other calls
 * on the same configuration or container. Everything runs on the caller's thread. */
#ifndef TEVRA_DLC_H
#define TEVRA_DLC_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names a DLC container file; the file must open for reading. `reserved` is not read.
 * 0 with *configHandle set (free it with TevraDlcConfig_free); -2 for a null path or out
 * pointer, and for a path that does not open as a regular file ("Cannot open DLC file: " on
 * standard error). The path is copied; a relative one resolves against the process's working
 * directory. */
TEVRA_API Tevra_Status_t TevraDlcConfig_create(const char* dlcPath, const void* reserved,
                                               TevraDlcConfig_Handle_t* configHandle);
/* Binds a logger for the containers opened from the configuration afterwards (each takes the
 * first bound logger). -5 when either handle is 0 or not live. */
TEVRA_API Tevra_Status_t TevraDlcConfig_bindLogger(TevraDlcConfig_Handle_t configHandle,
                                                   TevraLog_Handle_t logHandle);
/* Releases the configuration: 0, or -5. Containers opened from it stay open. */
TEVRA_API Tevra_Status_t TevraDlcConfig_free(TevraDlcConfig_Handle_t configHandle);

/* Opens the container through the QNN system library. 0 with *dlcHandle set (free it with
 * TevraDlc_free); -2 for a null out pointer; -5 for a configuration that is 0 or not live;
 * -1, with the reason on standard error, when the library does not load or the container
 * does not open. The configuration may be freed on return. */
TEVRA_API Tevra_Status_t TevraDlc_create(TevraDlcConfig_Handle_t configHandle,
                                         TevraDlc_Handle_t* dlcHandle);
/* Hands out the container's use-case list as JSON text: the callback receives the size
 * needed (length plus one) and stores a buffer of that size through `useCases`. The text is
 * the container's "use-cases" array, indented (each element's "name" is what the
 * createFromDlc functions take), or "null" when the container lists none. The callback runs
 * once, on the caller's thread, with no library lock held (it may call other library
 * functions); the buffer is the caller's. 0; -5 for handle 0 (before the other checks) or a
 * container that is not live; -2 for a null callback or `useCases`; -1 when the callback
 * leaves a null buffer (nothing copied) or the container's metadata cannot be read. */
TEVRA_API Tevra_Status_t TevraDlc_getUseCases(TevraDlc_Handle_t dlcHandle,
                                              Tevra_AllocCallback_t callback,
                                              const char** useCases);
/* Releases the handle: 0, or -5. Configurations made from the container keep it open until
 * they and the objects made from them are freed. */
TEVRA_API Tevra_Status_t TevraDlc_free(TevraDlc_Handle_t dlcHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_DLC_H */
