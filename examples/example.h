/* The few helpers every example uses: a check that ends the program when it fails, reading a
 * configuration file, and the allocation callback of the functions that hand out a buffer. */
#ifndef TEVRA_EXAMPLE_H
#define TEVRA_EXAMPLE_H

#include <stdio.h>
#include <stdlib.h>

#include "Tevra.h"

/* An example checks what it shows: a failed check names itself and exits with status 1. */
#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      exit(1);                                                                      \
    }                                                                               \
  } while (0)

/* A call that must give `expected`; on failure both statuses are printed. */
#define CHECK_STATUS(call, expected)                                                                                \
  do {                                                                                                              \
    const Tevra_Status_t status_ = (call);                                                                          \
    if (status_ != (expected)) {                                                                                    \
      fprintf(stderr, "%s:%d: %s returned %d, not %d\n", __FILE__, __LINE__, #call, (int)status_, (int)(expected)); \
      exit(1);                                                                                                      \
    }                                                                                                               \
  } while (0)

/* The whole file as a NUL-terminated text the caller frees; exits when it cannot be read. */
static inline char* read_text_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) {
    perror(path);
    exit(1);
  }
  size_t size = 0;
  char* text = NULL;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
    char* grown = (char*)realloc(text, size + n + 1);
    CHECK(grown != NULL);
    text = grown;
    for (size_t i = 0; i < n; ++i) text[size + i] = chunk[i];
    size += n;
  }
  CHECK(!ferror(file) && text != NULL);
  fclose(file);
  text[size] = '\0';
  return text;
}

/* Tevra_AllocCallback_t: the library asks for `size` bytes and fills them; the buffer is the
 * caller's, released with free(). */
static inline void allocate(size_t size, const char** data) { *data = (const char*)malloc(size); }

#endif /* TEVRA_EXAMPLE_H */
