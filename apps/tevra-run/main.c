/* tevra-run: text generation through the library's C interface.
 *
 *   tevra-run CONFIG.json [PROMPT]
 *
 * Creates a dialog configuration from the JSON file, creates the dialog (which loads its
 * models), streams the answer to PROMPT to standard output and writes the time to the first
 * token and the generation rate to standard error. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Tevra.h"

static const char* kDefaultPrompt = "Once upon a time";

struct Stream {
  double start;
  double first;
  double last;
  unsigned long pieces;
};

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void on_piece(const char* text, TevraDialog_SentenceCode_t code, const void* user_data) {
  struct Stream* stream = (struct Stream*)user_data;
  if (code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE ||
      code == TEVRA_DIALOG_SENTENCE_RESUME) {
    const double t = now_seconds();
    if (stream->pieces == 0) stream->first = t;
    stream->last = t;
    ++stream->pieces;
  }
  if (text != NULL && text[0] != '\0') {
    fputs(text, stdout);
    fflush(stdout);
  }
}

/* The name of a status code of the C interface. */
static const char* status_name(Tevra_Status_t status) {
  switch (status) {
    case TEVRA_STATUS_SUCCESS: return "TEVRA_STATUS_SUCCESS";
    case TEVRA_STATUS_QUERY_ABORTED: return "TEVRA_STATUS_QUERY_ABORTED";
    case TEVRA_STATUS_QUERY_PAUSED: return "TEVRA_STATUS_QUERY_PAUSED";
    case TEVRA_STATUS_CONTEXT_EXCEEDED: return "TEVRA_STATUS_CONTEXT_EXCEEDED";
    case TEVRA_STATUS_ERROR_GENERAL: return "TEVRA_STATUS_ERROR_GENERAL";
    case TEVRA_STATUS_ERROR_INVALID_ARGUMENT: return "TEVRA_STATUS_ERROR_INVALID_ARGUMENT";
    case TEVRA_STATUS_ERROR_CREATE_FAILED: return "TEVRA_STATUS_ERROR_CREATE_FAILED";
    case TEVRA_STATUS_ERROR_INVALID_HANDLE: return "TEVRA_STATUS_ERROR_INVALID_HANDLE";
    case TEVRA_STATUS_ERROR_QUERY_FAILED: return "TEVRA_STATUS_ERROR_QUERY_FAILED";
    case TEVRA_STATUS_ERROR_JSON_FORMAT: return "TEVRA_STATUS_ERROR_JSON_FORMAT";
    case TEVRA_STATUS_ERROR_JSON_SCHEMA: return "TEVRA_STATUS_ERROR_JSON_SCHEMA";
    case TEVRA_STATUS_ERROR_JSON_VALUE: return "TEVRA_STATUS_ERROR_JSON_VALUE";
    case TEVRA_STATUS_ERROR_GENERATE_FAILED: return "TEVRA_STATUS_ERROR_GENERATE_FAILED";
    case TEVRA_STATUS_ERROR_GET_HANDLE_FAILED: return "TEVRA_STATUS_ERROR_GET_HANDLE_FAILED";
    case TEVRA_STATUS_ERROR_APPLY_CONFIG_FAILED: return "TEVRA_STATUS_ERROR_APPLY_CONFIG_FAILED";
    case TEVRA_STATUS_ERROR_SET_PARAMS_FAILED: return "TEVRA_STATUS_ERROR_SET_PARAMS_FAILED";
    case TEVRA_STATUS_ERROR_BOUND_HANDLE: return "TEVRA_STATUS_ERROR_BOUND_HANDLE";
    default: return "an unknown status";
  }
}

/* The whole file as a NUL-terminated text, or NULL. */
static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  char* text = NULL;
  size_t size = 0;
  if (fseek(file, 0, SEEK_END) == 0) {
    const long length = ftell(file);
    if (length >= 0 && fseek(file, 0, SEEK_SET) == 0) {
      size = (size_t)length;
      text = (char*)malloc(size + 1);
      if (text != NULL && fread(text, 1, size, file) != size) {
        free(text);
        text = NULL;
      }
    }
  }
  fclose(file);
  if (text != NULL) text[size] = '\0';
  return text;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s CONFIG.json [PROMPT]\n", argv[0]);
    return 2;
  }
  const char* prompt = argc == 3 ? argv[2] : kDefaultPrompt;
  char* text = read_file(argv[1]);
  if (text == NULL) {
    fprintf(stderr, "tevra-run: cannot read %s\n", argv[1]);
    return 1;
  }

  int rc = 1;
  TevraLog_Handle_t logger = NULL;
  TevraDialogConfig_Handle_t config = NULL;
  TevraDialog_Handle_t dialog = NULL;
  Tevra_Status_t status = TevraDialogConfig_createFromJson(text, &config);
  free(text);
  if (status != TEVRA_STATUS_SUCCESS) {
    fprintf(stderr, "tevra-run: the configuration %s was refused (status %d, %s)\n", argv[1], (int)status,
            status_name(status));
    return 1;
  }

  /* Errors of the engine layers go to the console. */
  if (TevraLog_create(NULL, NULL, TEVRA_LOG_LEVEL_ERROR, &logger) == TEVRA_STATUS_SUCCESS) {
    TevraDialogConfig_bindLogger(config, logger);
  }

  const double created = now_seconds();
  status = TevraDialog_create(config, &dialog);
  if (status != TEVRA_STATUS_SUCCESS) {
    fprintf(stderr, "tevra-run: the dialog could not be created (status %d, %s)\n", (int)status,
            status_name(status));
    goto done;
  }
  fprintf(stderr, "tevra-run: dialog ready in %.1f ms\n", (now_seconds() - created) * 1e3);

  struct Stream stream = {0.0, 0.0, 0.0, 0};
  stream.start = now_seconds();
  status = TevraDialog_query(dialog, prompt, TEVRA_DIALOG_SENTENCE_COMPLETE, on_piece, &stream);
  fputc('\n', stdout);
  fflush(stdout);
  if (status != TEVRA_STATUS_SUCCESS) {
    /* Only a complete answer is a success: a prompt that did not fit, a full context, an
       aborted or paused query all end the run with a failure. */
    fprintf(stderr, "tevra-run: the query did not complete (status %d, %s) after %lu tokens\n", (int)status,
            status_name(status), stream.pieces);
    goto done;
  }
  if (stream.pieces == 0) {
    fprintf(stderr, "tevra-run: the answer was empty\n");
  } else {
    const double span = stream.last - stream.first;
    fprintf(stderr, "tevra-run: %lu tokens, time to first token %.2f ms", stream.pieces,
            (stream.first - stream.start) * 1e3);
    if (stream.pieces > 1 && span > 0.0) {
      fprintf(stderr, ", %.1f tokens/s", (double)(stream.pieces - 1) / span);
    }
    fputc('\n', stderr);
  }
  rc = 0;

done:
  if (dialog != NULL && TevraDialog_free(dialog) != TEVRA_STATUS_SUCCESS) rc = 1;
  if (TevraDialogConfig_free(config) != TEVRA_STATUS_SUCCESS) rc = 1;
  if (logger != NULL && TevraLog_free(logger) != TEVRA_STATUS_SUCCESS) rc = 1;
  return rc;
}
