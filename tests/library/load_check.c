/* Loading the library must start no thread and open no QNN library. */
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Takes the process's thread count on both sides of dlopen, then searches its memory map, and only
   after that resolves and calls the version functions, so nothing those calls do can be mistaken
   for an effect of loading. Both helpers read the process's own entries under /proc/self. The
   first failed check prints its reason and ends the run with status 1. */
static int countThreads(void) {
  DIR* dir = opendir("/proc/self/task");
  int count = 0;
  struct dirent* entry;
  if (dir == NULL) return -1;
  while ((entry = readdir(dir)) != NULL) {
    /* Each thread has an entry named by its numeric id; the test drops "." and "..". */
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

static int mapsMention(const char* needle) {
  char line[4096];
  int found = 0;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return -1;
  while (fgets(line, sizeof(line), maps) != NULL) {
    if (strstr(line, needle) != NULL) found = 1;
  }
  fclose(maps);
  return found;
}

int main(void) {
  const int before = countThreads();
  void* lib = dlopen(TEVRA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  const int after = countThreads();
  if (before != after) {
    fprintf(stderr, "loading started threads: %d -> %d\n", before, after);
    return 1;
  }
  /* mapsMention answers -1 when the map cannot be opened, so comparing with 0 makes an unreadable
     map fail as well. */
  if (mapsMention("libQnn") != 0 || mapsMention("libcdsprpc") != 0) {
    fprintf(stderr, "loading opened a QNN or DSP library\n");
    return 1;
  }
  typedef int (*VersionFn)(void);
  VersionFn major = (VersionFn)dlsym(lib, "Tevra_getApiMajorVersion");
  VersionFn minor = (VersionFn)dlsym(lib, "Tevra_getApiMinorVersion");
  VersionFn patch = (VersionFn)dlsym(lib, "Tevra_getApiPatchVersion");
  if (major == NULL || minor == NULL || patch == NULL) {
    fprintf(stderr, "version queries missing\n");
    return 1;
  }
  if (major() != 1 || minor() != 19 || patch() != 0) {
    fprintf(stderr, "unexpected version %d.%d.%d\n", major(), minor(), patch());
    return 1;
  }
  if (dlclose(lib) != 0) {
    fprintf(stderr, "dlclose failed\n");
    return 1;
  }
  printf("load ok\n");
  return 0;
}
