/* The Dlc family of the Tevra C interface. */
#ifndef TEVRA_DLC_H
#define TEVRA_DLC_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names a DLC container file; the file must open for reading. `reserved` is not read. */
TEVRA_API Tevra_Status_t TevraDlcConfig_create(const char* dlcPath, const void* reserved,
                                               TevraDlcConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraDlcConfig_bindLogger(TevraDlcConfig_Handle_t configHandle,
                                                   TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraDlcConfig_free(TevraDlcConfig_Handle_t configHandle);

/* Opens the container through the QNN system library. */
TEVRA_API Tevra_Status_t TevraDlc_create(TevraDlcConfig_Handle_t configHandle,
                                         TevraDlc_Handle_t* dlcHandle);
/* Hands out the container's use-case list as JSON text: the callback receives the size
 * needed (length plus one) and stores a buffer of that size through `useCases`. */
TEVRA_API Tevra_Status_t TevraDlc_getUseCases(TevraDlc_Handle_t dlcHandle,
                                              Tevra_AllocCallback_t callback,
                                              const char** useCases);
TEVRA_API Tevra_Status_t TevraDlc_free(TevraDlc_Handle_t dlcHandle);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_DLC_H */
