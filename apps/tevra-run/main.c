/* tevra-run: drives the library from its C interface. */
#include <stdio.h>

#include "Tevra.h"

int main(void) {
  TevraLog_Handle_t logger = NULL;
  if (TevraLog_create(NULL, NULL, TEVRA_LOG_LEVEL_INFO, &logger) != TEVRA_STATUS_SUCCESS) {
    fprintf(stderr, "tevra-run: could not create a logger\n");
    return 1;
  }
  printf("Tevra API %d.%d.%d\n", (int)Tevra_getApiMajorVersion(), (int)Tevra_getApiMinorVersion(),
         (int)Tevra_getApiPatchVersion());
  if (TevraLog_free(logger) != TEVRA_STATUS_SUCCESS) {
    fprintf(stderr, "tevra-run: could not free the logger\n");
    return 1;
  }
  return 0;
}
