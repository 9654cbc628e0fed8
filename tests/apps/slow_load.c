/* Preloaded into tevra-run by its tests: before main, sets the simulated NPU's delay of making
 * a context from a binary to TEVRA_TEST_CREATE_DELAY_MS milliseconds, so that loading the
 * models takes at least that long. The stand-in is opened by the name the library loads it
 * under, on the same search path, and stays open: the library then uses this very instance. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "TevraSimControl.h"

__attribute__((constructor)) static void slow_load(void) {
  const char* delay = getenv("TEVRA_TEST_CREATE_DELAY_MS");
  if (delay == NULL) return;
  void* htp = dlopen("libQnnHtp.so", RTLD_NOW);
  TvSimHtp_setDevice_t set_device = htp != NULL ? (TvSimHtp_setDevice_t)dlsym(htp, "TvSimHtp_setDevice") : NULL;
  char device[96];
  snprintf(device, sizeof device, "{\"create_delay_ms\": %s}", delay);
  if (set_device == NULL || set_device(device) != 0) {
    fprintf(stderr, "slow-load: the delay %s could not be set\n", delay);
    abort();
  }
}
