/* tevra-run: text generation through the library's C interface.
 *
 *   tevra-run [--ids] [--tokens "I J K"] CONFIG.json [PROMPT]
 *
 * Creates a dialog configuration from the JSON file, creates the dialog (which loads its
 * models), streams the answer to PROMPT to standard output and writes the time to the first
 * token and the generation rate to standard error. --tokens sends the given token ids as a
 * token query instead of a text; --ids prints the generated ids (decimal, one space apart)
 * instead of their text, a text prompt then going as a token query of its encoding, so that
 * outside tools can compare runs. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Tevra.h"

#define MAX_PROMPT_IDS 65536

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

/* The ids of a token query's answer: printed as they come (--ids) or decoded to text. */
struct IdStream {
  struct Stream* timing;
  int print_ids;
  TevraTokenizer_Handle_t tokenizer;
};

static void* g_decoded = NULL;

/* The library asks for the decode's buffer with its size. */
static void allocate(size_t size, const char** buffer) {
  free(g_decoded);
  g_decoded = malloc(size);
  *buffer = (const char*)g_decoded;
}

static void on_ids(const uint32_t* ids, uint32_t count, TevraDialog_SentenceCode_t code, const void* user_data) {
  struct IdStream* stream = (struct IdStream*)user_data;
  if (count > 0) {
    const double t = now_seconds();
    if (stream->timing->pieces == 0) stream->timing->first = t;
    stream->timing->last = t;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (stream->print_ids) {
      printf(stream->timing->pieces == 0 ? "%u" : " %u", ids[i]);
    } else if (stream->tokenizer != NULL) {
      const char* text = NULL;
      const int32_t id = (int32_t)ids[i];
      if (TevraTokenizer_decode(stream->tokenizer, &id, 1, allocate, &text) == TEVRA_STATUS_SUCCESS && text != NULL)
        fputs(text, stdout);
    }
    ++stream->timing->pieces;
  }
  (void)code;
  fflush(stdout);
}

/* Parses "I J K" into ids; the count, or -1 for a text that is not ids. */
static long parse_ids(const char* text, uint32_t* ids, long capacity) {
  long count = 0;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') break;
    char* end = NULL;
    const unsigned long long v = strtoull(p, &end, 10);
    if (end == p || *p == '-' || v > 0x7FFFFFFFull || count == capacity) return -1;
    ids[count++] = (uint32_t)v;
    p = end;
  }
  return count;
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
  int print_ids = 0;
  const char* tokens = NULL;
  int arg = 1;
  for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (strcmp(argv[arg], "--ids") == 0) {
      print_ids = 1;
    } else if (strcmp(argv[arg], "--tokens") == 0 && arg + 1 < argc) {
      tokens = argv[++arg];
    } else {
      break;
    }
  }
  const int rest = argc - arg;
  if (rest < 1 || rest > 2 || (tokens != NULL && rest != 1)) {
    fprintf(stderr, "usage: %s [--ids] [--tokens \"I J K\"] CONFIG.json [PROMPT]\n", argv[0]);
    return 2;
  }
  const char* config_path = argv[arg];
  const char* prompt = rest == 2 ? argv[arg + 1] : kDefaultPrompt;
  static uint32_t prompt_ids[MAX_PROMPT_IDS];
  long prompt_count = 0;
  if (tokens != NULL) {
    prompt_count = parse_ids(tokens, prompt_ids, MAX_PROMPT_IDS);
    if (prompt_count <= 0) {
      fprintf(stderr, "tevra-run: --tokens takes token ids, as \"1 2 3\"\n");
      return 2;
    }
  }
  char* text = read_file(config_path);
  if (text == NULL) {
    fprintf(stderr, "tevra-run: cannot read %s\n", config_path);
    return 1;
  }

  int rc = 1;
  TevraLog_Handle_t logger = NULL;
  TevraDialogConfig_Handle_t config = NULL;
  TevraDialog_Handle_t dialog = NULL;
  Tevra_Status_t status = TevraDialogConfig_createFromJson(text, &config);
  free(text);
  if (status != TEVRA_STATUS_SUCCESS) {
    fprintf(stderr, "tevra-run: the configuration %s was refused (status %d, %s)\n", config_path, (int)status,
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
  if (tokens == NULL && !print_ids) {
    status = TevraDialog_query(dialog, prompt, TEVRA_DIALOG_SENTENCE_COMPLETE, on_piece, &stream);
  } else {
    struct IdStream ids = {&stream, print_ids, NULL};
    status = TevraDialog_getTokenizer(dialog, &ids.tokenizer);
    if (status == TEVRA_STATUS_SUCCESS && tokens == NULL) {
      /* A text prompt goes as the token query of its encoding. */
      const int32_t* encoded = NULL;
      uint32_t count = 0;
      status = TevraTokenizer_encode(ids.tokenizer, prompt, allocate, &encoded, &count);
      if (status == TEVRA_STATUS_SUCCESS && count > MAX_PROMPT_IDS) status = TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      for (uint32_t i = 0; status == TEVRA_STATUS_SUCCESS && i < count; ++i) prompt_ids[i] = (uint32_t)encoded[i];
      prompt_count = (long)count;
    }
    if (status == TEVRA_STATUS_SUCCESS) {
      status = TevraDialog_tokenQuery(dialog, prompt_ids, (uint32_t)prompt_count, TEVRA_DIALOG_SENTENCE_COMPLETE,
                                      on_ids, &ids);
    }
  }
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
  free(g_decoded);
  return rc;
}
