// Version queries of the C interface.
#include "TevraCommon.h"

extern "C" {

TEVRA_API int32_t Tevra_getApiMajorVersion(void) { return 1; }
TEVRA_API int32_t Tevra_getApiMinorVersion(void) { return 19; }
TEVRA_API int32_t Tevra_getApiPatchVersion(void) { return 0; }

}
