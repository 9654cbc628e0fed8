/* tevra-run: text generation through the library's C interface.
 *
 *   tevra-run [OPTIONS] CONFIG.json [PROMPT]        (tevra-run --help lists the options)
 *
 * Creates a dialog configuration from the JSON file, creates the dialog (which loads its
 * models), streams the answer to PROMPT to standard output and writes the time to the first
 * token and the generation rate to standard error. --tokens sends the given token ids as a
 * token query instead of a text; --ids prints the generated ids (decimal, one space apart)
 * instead of their text, a text prompt then going as a token query of its encoding, so that
 * outside tools can compare runs.
 *
 * Standard output carries the answer alone: the library's messages reach standard error
 * through the tool's own logger, and the closing newline is written only for a complete
 * answer. Relative paths inside the configuration are read from the configuration's folder:
 * the tool reads the configuration and opens the profile file from the caller's folder, then
 * enters the configuration's folder before the library sees the configuration. That covers
 * every path key of every object without the tool knowing them, exactly as the library
 * resolves them for a program started in that folder. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "Tevra.h"

#define MAX_PROMPT_IDS 65536

/* Exit statuses, as --help states them. */
enum {
  kExitComplete = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitContextFull = 3,
};

static const char* kDefaultPrompt = "Once upon a time";

static const char kUsage[] =
    "usage: tevra-run [--ids] [--tokens \"I J K\"] [--log-level N] [--profile FILE] CONFIG.json [PROMPT]\n";

static const char kHelp[] =
    "Creates the dialog CONFIG.json describes (loading its models), streams the answer to\n"
    "PROMPT (default \"Once upon a time\") to standard output and writes the time to the first\n"
    "token and the generation rate to standard error. Relative paths inside CONFIG.json are\n"
    "read from the folder CONFIG.json is in.\n"
    "\n"
    "Options:\n"
    "  --ids             print the answer as token ids (decimal, one space apart); a text\n"
    "                    PROMPT goes as the token query of its encoding\n"
    "  --tokens \"I J K\"  send these token ids as the prompt (no PROMPT then)\n"
    "  --log-level N     the library messages shown on standard error: 1 errors (default),\n"
    "                    2 and warnings, 3 and information, 4 everything\n"
    "  --profile FILE    write the profiling report (JSON) of the run to FILE\n"
    "  --help, -h        show this help and exit\n"
    "  --version         show the library's version and exit\n"
    "  --                end of the options: what follows is CONFIG.json and PROMPT\n"
    "\n"
    "From the checkout, ./dev.sh run builds the tool and answers with a generated tiny model:\n"
    "  ./dev.sh run [OPTIONS] [PROMPT]\n"
    "  ./dev.sh run --gguf FILE [OPTIONS] [PROMPT]   import a llama GGUF file and answer with it\n"
    "\n"
    "Standard output carries only the answer, with a closing newline once it is complete;\n"
    "everything else goes to standard error. A notice on standard error tells when loading the\n"
    "models takes longer than a second.\n"
    "\n"
    "Exit status:\n"
    "  0  the answer is complete\n"
    "  1  the configuration, the dialog or the query was refused or failed\n"
    "  2  the command line is malformed\n"
    "  3  the context is full: the prompt or the answer did not fit in it\n";

/* The dialog types the library's configuration accepts; the C interface offers no list, so
   it is kept here (the "type" rule of the dialog configuration's validation). */
static const char* const kDialogTypes[] = {"basic", "ssd-q1",      "lade",   "locateanything-mtp",
                                           "spd",   "multistream", "eaglet", "kv-share"};

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* ---- logging ------------------------------------------------------------------------- */

/* The level shown on standard error. The tool's logger admits warnings at least, so that the
   line of a full context reaches it; those above the shown level are only kept. */
static TevraLog_Level_t g_shown_level = TEVRA_LOG_LEVEL_ERROR;
static pthread_mutex_t g_log_mutex = PTHREAD_MUTEX_INITIALIZER;
static char g_last_error[1024];  /* the last error message, which may name a file */
static char g_context_line[256]; /* the last "Context limit exceeded ..." message */

static void keep_line(char* to, size_t size, const char* line) {
  size_t length = strlen(line);
  if (length >= size) length = size - 1;
  memcpy(to, line, length);
  to[length] = '\0';
}

/* Called on whichever thread logs: formats, prints and keeps under one lock. */
__attribute__((format(printf, 2, 0))) static void on_log(TevraLog_Handle_t handle, const char* fmt,
                                                         TevraLog_Level_t level, uint64_t timestamp, va_list args) {
  (void)handle;
  char line[1024];
  if (vsnprintf(line, sizeof line, fmt, args) < 0) return;
  const char* name = level == TEVRA_LOG_LEVEL_ERROR  ? " ERROR "
                     : level == TEVRA_LOG_LEVEL_WARN ? "WARNING"
                     : level == TEVRA_LOG_LEVEL_INFO ? "  INFO "
                                                     : "VERBOSE";
  pthread_mutex_lock(&g_log_mutex);
  if (level <= g_shown_level) {
    fprintf(stderr, "Tevra: %8.1fms [%s] %s\n", (double)timestamp / 1e6, name, line);
    fflush(stderr);
  }
  if (level == TEVRA_LOG_LEVEL_ERROR) keep_line(g_last_error, sizeof g_last_error, line);
  if (strncmp(line, "Context limit exceeded", 22) == 0) keep_line(g_context_line, sizeof g_context_line, line);
  pthread_mutex_unlock(&g_log_mutex);
}

/* ---- the notice of a long load ------------------------------------------------------- */

/* A thread waits a second for the load to end; if it has not, it prints the notice. The
   notice is printed under the lock that the end of the load takes, and the thread is joined
   before the tool writes anything else: it never appears after the tool moved on. */
struct LoadNotice {
  pthread_mutex_t mutex;
  pthread_cond_t ended;
  int done;
  const char* config;
  pthread_t thread;
  int running;
};

static void* notice_main(void* arg) {
  struct LoadNotice* notice = (struct LoadNotice*)arg;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  pthread_mutex_lock(&notice->mutex);
  int rc = 0;
  while (!notice->done && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&notice->ended, &notice->mutex, &deadline);
  if (!notice->done) {
    fprintf(stderr, "tevra-run: loading the models of %s ...\n", notice->config);
    fflush(stderr);
  }
  pthread_mutex_unlock(&notice->mutex);
  return NULL;
}

static void notice_start(struct LoadNotice* notice, const char* config) {
  notice->done = 0;
  notice->config = config;
  notice->running = 0;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return;
  const int clock_set = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
  const int made = clock_set && pthread_cond_init(&notice->ended, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!made) return;
  if (pthread_mutex_init(&notice->mutex, NULL) != 0) {
    pthread_cond_destroy(&notice->ended);
    return;
  }
  /* Without its thread the load just goes without a notice. */
  if (pthread_create(&notice->thread, NULL, notice_main, notice) == 0) {
    notice->running = 1;
  } else {
    pthread_mutex_destroy(&notice->mutex);
    pthread_cond_destroy(&notice->ended);
  }
}

static void notice_stop(struct LoadNotice* notice) {
  if (!notice->running) return;
  pthread_mutex_lock(&notice->mutex);
  notice->done = 1;
  pthread_cond_signal(&notice->ended);
  pthread_mutex_unlock(&notice->mutex);
  pthread_join(notice->thread, NULL);
  pthread_mutex_destroy(&notice->mutex);
  pthread_cond_destroy(&notice->ended);
  notice->running = 0;
}

/* ---- the answer ---------------------------------------------------------------------- */

struct Stream {
  double start;
  double first;
  double last;
  unsigned long pieces;
};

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

static void* g_buffer = NULL;

/* The library asks for the buffer of an encoding, a decoding or the profile with its size. */
static void allocate(size_t size, const char** buffer) {
  free(g_buffer);
  g_buffer = malloc(size);
  *buffer = (const char*)g_buffer;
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

/* ---- files --------------------------------------------------------------------------- */

/* The whole file as a NUL-terminated text, or NULL with errno set. */
static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  struct stat st;
  const int known = fstat(fileno(file), &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int error = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fclose(file);
    errno = error;
    return NULL;
  }
  const size_t size = (size_t)st.st_size;
  char* text = (char*)malloc(size + 1);
  int error = ENOMEM;
  if (text != NULL && fread(text, 1, size, file) != size) {
    error = ferror(file) ? errno : EIO;
    free(text);
    text = NULL;
  }
  fclose(file);
  if (text == NULL) {
    errno = error;
    return NULL;
  }
  text[size] = '\0';
  return text;
}

/* Writes the whole text to descriptor fd from its start; 0, or -1 with errno set. */
static int write_all(int fd, const char* text, size_t size) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return -1;
  while (size > 0) {
    const ssize_t n = write(fd, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    text += n;
    size -= (size_t)n;
  }
  return 0;
}

/* ---- the configuration's "dialog" "type", for the message of an unknown one ------------ */

/* A small JSON reader: enough to walk past values to a member; NULL on malformed text. */
static const char* skip_space(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

/* p at a string's opening quote: the position after its closing one. */
static const char* skip_string(const char* p) {
  for (++p; *p != '"'; ++p) {
    if (*p == '\0') return NULL;
    if (*p == '\\' && *++p == '\0') return NULL;
  }
  return p + 1;
}

static const char* skip_value(const char* p, int depth) {
  p = skip_space(p);
  if (*p == '"') return skip_string(p);
  if (*p == '{' || *p == '[') {
    const char close = *p == '{' ? '}' : ']';
    if (depth > 64) return NULL;
    p = skip_space(p + 1);
    if (*p == close) return p + 1;
    for (;;) {
      if (close == '}') {
        if (*p != '"' || (p = skip_string(p)) == NULL) return NULL;
        p = skip_space(p);
        if (*p++ != ':') return NULL;
      }
      if ((p = skip_value(p, depth + 1)) == NULL) return NULL;
      p = skip_space(p);
      if (*p == close) return p + 1;
      if (*p++ != ',') return NULL;
      p = skip_space(p);
    }
  }
  /* A number or a literal. */
  const char* start = p;
  while (*p != '\0' && strchr(" \t\r\n,]}", *p) == NULL) ++p;
  return p == start ? NULL : p;
}

/* The value of member `key` of the object at p (its last one, as the library reads it), or
   NULL. Keys are compared as written. */
static const char* find_member(const char* p, const char* key) {
  const size_t length = strlen(key);
  const char* found = NULL;
  p = skip_space(p);
  if (*p != '{') return NULL;
  p = skip_space(p + 1);
  if (*p == '}') return NULL;
  for (;;) {
    const char* name = p;
    if (*p != '"' || (p = skip_string(p)) == NULL) return NULL;
    const int match = (size_t)(p - name) == length + 2 && strncmp(name + 1, key, length) == 0;
    p = skip_space(p);
    if (*p++ != ':') return NULL;
    p = skip_space(p);
    if (match) found = p;
    if ((p = skip_value(p, 1)) == NULL) return NULL;
    p = skip_space(p);
    if (*p == '}') return found;
    if (*p++ != ',') return NULL;
    p = skip_space(p);
  }
}

/* After a refused configuration: if its dialog "type" is none the library knows, says so and
   lists the ones it knows. */
static void explain_type(const char* text) {
  const char* dialog = find_member(text, "dialog");
  const char* type = dialog != NULL ? find_member(dialog, "type") : NULL;
  if (type == NULL || *type != '"') return;
  const char* end = skip_string(type);
  if (end == NULL) return;
  const size_t length = (size_t)(end - type) - 2;
  for (size_t i = 0; i < sizeof kDialogTypes / sizeof kDialogTypes[0]; ++i) {
    if (strlen(kDialogTypes[i]) == length && strncmp(type + 1, kDialogTypes[i], length) == 0) return;
  }
  fprintf(stderr, "tevra-run: \"%.*s\" is not a dialog type; the dialog's \"type\" takes one of", (int)length,
          type + 1);
  for (size_t i = 0; i < sizeof kDialogTypes / sizeof kDialogTypes[0]; ++i)
    fprintf(stderr, "%s \"%s\"", i == 0 ? "" : ",", kDialogTypes[i]);
  fputc('\n', stderr);
}

/* After a failed creation: when the last error the library logged is about a file and ends in
   a name that cannot be read (as "... model file : model.bin"), names it and the reason. */
static void explain_missing_file(const char* folder) {
  char message[sizeof g_last_error];
  pthread_mutex_lock(&g_log_mutex);
  memcpy(message, g_last_error, sizeof message);
  pthread_mutex_unlock(&g_log_mutex);
  const char* colon = strrchr(message, ':');
  if (colon == NULL || (strstr(message, "file") == NULL && strstr(message, "path") == NULL)) return;
  const char* path = skip_space(colon + 1);
  size_t length = strlen(path);
  while (length > 0 && (path[length - 1] == ' ' || path[length - 1] == '"')) --length;
  if (length == 0) return;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == ' ' || path[i] == '\t') return; /* words, not a file name */
  }
  char name[sizeof message];
  memcpy(name, path, length);
  name[length] = '\0';
  if (access(name, R_OK) == 0) return;
  const int error = errno;
  if (name[0] == '/' || folder == NULL) {
    fprintf(stderr, "tevra-run: cannot read %s: %s\n", name, strerror(error));
  } else {
    fprintf(stderr, "tevra-run: cannot read %s: %s (relative paths of the configuration are read from %s)\n", name,
            strerror(error), folder);
  }
}

/* The dialog's context "size" the configuration gives, or -1. */
static long context_size_of(const char* text) {
  const char* dialog = find_member(text, "dialog");
  const char* context = dialog != NULL ? find_member(dialog, "context") : NULL;
  const char* size = context != NULL ? find_member(context, "size") : NULL;
  if (size == NULL) return -1;
  char* end = NULL;
  const long value = strtol(size, &end, 10);
  return end != size && value > 0 ? value : -1;
}

/* After a full context: the sizes, from the library's warning when it gave them, else the
   number of tokens the context holds and the configuration's size. */
static void explain_context(TevraDialog_Handle_t dialog, long context_size, unsigned long streamed) {
  char line[sizeof g_context_line];
  pthread_mutex_lock(&g_log_mutex);
  memcpy(line, g_context_line, sizeof line);
  pthread_mutex_unlock(&g_log_mutex);
  unsigned long past = 0, adding = 0, size = 0;
  fprintf(stderr, "tevra-run: the context is full (status %d, %s) after %lu tokens", (int)TEVRA_STATUS_CONTEXT_EXCEEDED,
          status_name(TEVRA_STATUS_CONTEXT_EXCEEDED), streamed);
  if (sscanf(line, "Context limit exceeded (%lu + %lu > %lu)", &past, &adding, &size) == 3) {
    fprintf(stderr, ": %lu tokens in it and %lu more exceed its size of %lu", past, adding, size);
  } else if (line[0] != '\0') {
    fprintf(stderr, ": %s", line);
  } else {
    int32_t type = 0, held = 0;
    if (TevraDialog_getValue(dialog, 0, NULL, &type, &held) == TEVRA_STATUS_SUCCESS) {
      fprintf(stderr, ": it holds %d tokens", (int)held);
      if (context_size > 0) fprintf(stderr, " of its size of %ld", context_size);
    }
  }
  fputs("; give a shorter prompt, or a larger context \"size\" if the model allows one\n", stderr);
}

/* ---- the command line ---------------------------------------------------------------- */

struct Options {
  int print_ids;
  const char* tokens;
  const char* profile;
  TevraLog_Level_t log_level;
  const char* config;
  const char* prompt;
};

static int usage_error(const char* what, const char* argument) {
  if (what != NULL) fprintf(stderr, "tevra-run: %s%s\n", what, argument != NULL ? argument : "");
  fputs(kUsage, stderr);
  fputs("Try 'tevra-run --help' for more information.\n", stderr);
  return kExitUsage;
}

/* The value of option argv[*i] (as "--name VALUE" or "--name=VALUE"), or NULL when it is not
   that option; *missing is set when the option has no value. */
static const char* option_value(int argc, char** argv, int* i, const char* name, int* missing) {
  const size_t length = strlen(name);
  const char* arg = argv[*i];
  if (strncmp(arg, name, length) != 0) return NULL;
  if (arg[length] == '=') return arg + length + 1;
  if (arg[length] != '\0') return NULL;
  if (*i + 1 >= argc) {
    *missing = 1;
    return NULL;
  }
  return argv[++*i];
}

/* Parses the command line; -1 to go on, else the exit status (help, version, usage). Options
   and the two operands may come in any order; "--" ends the options. */
static int parse_command_line(int argc, char** argv, struct Options* o) {
  const char* operands[2] = {NULL, NULL};
  int count = 0;
  int options_end = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    int missing = 0;
    const char* value = NULL;
    if (options_end || arg[0] != '-' || arg[1] == '\0') {
      if (count == 2) return usage_error("too many arguments: ", arg);
      operands[count++] = arg;
    } else if (strcmp(arg, "--") == 0) {
      options_end = 1;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kUsage, stdout);
      fputc('\n', stdout);
      fputs(kHelp, stdout);
      return kExitComplete;
    } else if (strcmp(arg, "--version") == 0) {
      printf("tevra-run %d.%d.%d\n", (int)Tevra_getApiMajorVersion(), (int)Tevra_getApiMinorVersion(),
             (int)Tevra_getApiPatchVersion());
      return kExitComplete;
    } else if (strcmp(arg, "--ids") == 0) {
      o->print_ids = 1;
    } else if ((value = option_value(argc, argv, &i, "--tokens", &missing)) != NULL) {
      o->tokens = value;
    } else if ((value = option_value(argc, argv, &i, "--profile", &missing)) != NULL) {
      if (value[0] == '\0') return usage_error("--profile takes a file name", NULL);
      o->profile = value;
    } else if ((value = option_value(argc, argv, &i, "--log-level", &missing)) != NULL) {
      char* end = NULL;
      const long level = strtol(value, &end, 10);
      if (end == value || *end != '\0' || level < TEVRA_LOG_LEVEL_ERROR || level > TEVRA_LOG_LEVEL_VERBOSE)
        return usage_error("--log-level takes 1 (errors), 2 (warnings), 3 (information) or 4 (verbose), not ", value);
      o->log_level = (TevraLog_Level_t)level;
    } else if (missing) {
      return usage_error("a value is missing after ", arg);
    } else {
      return usage_error("unknown option ", arg);
    }
  }
  if (count == 0) return usage_error("no configuration file given", NULL);
  if (o->tokens != NULL && count == 2) return usage_error("--tokens takes the place of PROMPT: give one of them", NULL);
  o->config = operands[0];
  o->prompt = count == 2 ? operands[1] : kDefaultPrompt;
  return -1;
}

/* The folder part of a path, or NULL for a bare file name. */
static char* folder_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == NULL) return NULL;
  const size_t length = slash == path ? 1 : (size_t)(slash - path);
  char* folder = (char*)malloc(length + 1);
  if (folder == NULL) return NULL;
  memcpy(folder, path, length);
  folder[length] = '\0';
  return folder;
}

int main(int argc, char** argv) {
  struct Options o = {0, NULL, NULL, TEVRA_LOG_LEVEL_ERROR, NULL, NULL};
  const int parsed = parse_command_line(argc, argv, &o);
  if (parsed >= 0) return parsed;
  g_shown_level = o.log_level;

  static uint32_t prompt_ids[MAX_PROMPT_IDS];
  long prompt_count = 0;
  if (o.tokens != NULL) {
    prompt_count = parse_ids(o.tokens, prompt_ids, MAX_PROMPT_IDS);
    if (prompt_count <= 0) {
      fprintf(stderr, "tevra-run: --tokens takes token ids, as \"1 2 3\"\n");
      return kExitUsage;
    }
  }

  /* The caller's paths first: the configuration and the profile's file. */
  char* text = read_file(o.config);
  if (text == NULL) {
    fprintf(stderr, "tevra-run: cannot read the configuration %s: %s\n", o.config, strerror(errno));
    return kExitFailed;
  }
  int profile_fd = -1;
  if (o.profile != NULL) {
    profile_fd = open(o.profile, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (profile_fd < 0) {
      fprintf(stderr, "tevra-run: cannot write the profile %s: %s\n", o.profile, strerror(errno));
      free(text);
      return kExitFailed;
    }
  }
  char* folder = folder_of(o.config);
  if (folder != NULL && chdir(folder) != 0) {
    fprintf(stderr, "tevra-run: cannot enter the configuration's folder %s: %s\n", folder, strerror(errno));
    free(folder);
    free(text);
    if (profile_fd >= 0) close(profile_fd);
    return kExitFailed;
  }
  /* The folder as messages name it: absolute. */
  char absolute[4096];
  if (folder != NULL && getcwd(absolute, sizeof absolute) != NULL) {
    char* copy = strdup(absolute);
    if (copy != NULL) {
      free(folder);
      folder = copy;
    }
  }

  int rc = kExitFailed;
  TevraLog_Handle_t logger = NULL;
  TevraProfile_Handle_t profile = NULL;
  TevraDialogConfig_Handle_t config = NULL;
  TevraDialog_Handle_t dialog = NULL;
  Tevra_Status_t status = TEVRA_STATUS_SUCCESS;
  /* The profiler first: a run that ends early still writes its (shorter) report. */
  if (profile_fd >= 0 && (status = TevraProfile_create(NULL, &profile)) != TEVRA_STATUS_SUCCESS) {
    profile = NULL;
    fprintf(stderr, "tevra-run: the profiler could not be created (status %d, %s)\n", (int)status, status_name(status));
    free(text);
    goto done;
  }
  const long context_size = context_size_of(text);
  status = TevraDialogConfig_createFromJson(text, &config);
  if (status != TEVRA_STATUS_SUCCESS) {
    fprintf(stderr, "tevra-run: the configuration %s was refused (status %d, %s)\n", o.config, (int)status,
            status_name(status));
    if (status == TEVRA_STATUS_ERROR_JSON_FORMAT) {
      fprintf(stderr, "tevra-run: %s is not a JSON text\n", o.config);
    } else {
      explain_type(text);
    }
    free(text);
    config = NULL;
    goto done;
  }
  free(text);

  /* The library's messages go to standard error through the tool's own callback. */
  const TevraLog_Level_t admitted = o.log_level > TEVRA_LOG_LEVEL_WARN ? o.log_level : TEVRA_LOG_LEVEL_WARN;
  if (TevraLog_create(NULL, on_log, admitted, &logger) == TEVRA_STATUS_SUCCESS) {
    TevraDialogConfig_bindLogger(config, logger);
  } else {
    logger = NULL;
  }
  if (profile != NULL && (status = TevraDialogConfig_bindProfiler(config, profile)) != TEVRA_STATUS_SUCCESS) {
    fprintf(stderr, "tevra-run: the profiler could not be bound (status %d, %s)\n", (int)status, status_name(status));
    goto done;
  }

  const double created = now_seconds();
  struct LoadNotice notice;
  notice_start(&notice, o.config);
  status = TevraDialog_create(config, &dialog);
  notice_stop(&notice);
  if (status != TEVRA_STATUS_SUCCESS) {
    dialog = NULL;
    fprintf(stderr, "tevra-run: the dialog could not be created (status %d, %s)\n", (int)status,
            status_name(status));
    explain_missing_file(folder);
    goto done;
  }
  fprintf(stderr, "tevra-run: dialog ready in %.1f ms\n", (now_seconds() - created) * 1e3);

  struct Stream stream = {0.0, 0.0, 0.0, 0};
  stream.start = now_seconds();
  if (o.tokens == NULL && !o.print_ids) {
    status = TevraDialog_query(dialog, o.prompt, TEVRA_DIALOG_SENTENCE_COMPLETE, on_piece, &stream);
  } else {
    struct IdStream ids = {&stream, o.print_ids, NULL};
    status = TevraDialog_getTokenizer(dialog, &ids.tokenizer);
    if (status == TEVRA_STATUS_SUCCESS && o.tokens == NULL) {
      /* A text prompt goes as the token query of its encoding. */
      const int32_t* encoded = NULL;
      uint32_t count = 0;
      status = TevraTokenizer_encode(ids.tokenizer, o.prompt, allocate, &encoded, &count);
      if (status == TEVRA_STATUS_SUCCESS && count > MAX_PROMPT_IDS) status = TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      for (uint32_t i = 0; status == TEVRA_STATUS_SUCCESS && i < count; ++i) prompt_ids[i] = (uint32_t)encoded[i];
      prompt_count = (long)count;
    }
    if (status == TEVRA_STATUS_SUCCESS) {
      status = TevraDialog_tokenQuery(dialog, prompt_ids, (uint32_t)prompt_count, TEVRA_DIALOG_SENTENCE_COMPLETE,
                                      on_ids, &ids);
    }
  }
  if (status != TEVRA_STATUS_SUCCESS) {
    /* Only a complete answer is a success: a prompt that did not fit, a full context, an
       aborted or paused query all end the run with a failure, and without the newline. */
    if (stream.pieces > 0 && isatty(STDOUT_FILENO)) fputc('\n', stderr);
    if (status == TEVRA_STATUS_CONTEXT_EXCEEDED) {
      explain_context(dialog, context_size, stream.pieces);
      rc = kExitContextFull;
    } else {
      fprintf(stderr, "tevra-run: the query did not complete (status %d, %s) after %lu tokens\n", (int)status,
              status_name(status), stream.pieces);
    }
    goto done;
  }
  fputc('\n', stdout);
  fflush(stdout);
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
  rc = kExitComplete;

done:
  if (dialog != NULL && TevraDialog_free(dialog) != TEVRA_STATUS_SUCCESS && rc == kExitComplete) rc = kExitFailed;
  /* The report after the dialog's release, which it records as well. */
  if (profile != NULL) {
    const char* report = NULL;
    status = TevraProfile_getJsonData(profile, allocate, &report);
    if (status != TEVRA_STATUS_SUCCESS || report == NULL) {
      fprintf(stderr, "tevra-run: the profiling report could not be made (status %d, %s)\n", (int)status,
              status_name(status));
      if (rc == kExitComplete) rc = kExitFailed;
    } else if (write_all(profile_fd, report, strlen(report)) != 0) {
      fprintf(stderr, "tevra-run: cannot write the profile %s: %s\n", o.profile, strerror(errno));
      if (rc == kExitComplete) rc = kExitFailed;
    }
  }
  if (config != NULL && TevraDialogConfig_free(config) != TEVRA_STATUS_SUCCESS && rc == kExitComplete) rc = kExitFailed;
  if (profile != NULL && TevraProfile_free(profile) != TEVRA_STATUS_SUCCESS && rc == kExitComplete) rc = kExitFailed;
  if (logger != NULL && TevraLog_free(logger) != TEVRA_STATUS_SUCCESS && rc == kExitComplete) rc = kExitFailed;
  if (profile_fd >= 0 && close(profile_fd) != 0 && rc == kExitComplete) {
    fprintf(stderr, "tevra-run: cannot write the profile %s: %s\n", o.profile, strerror(errno));
    rc = kExitFailed;
  }
  free(folder);
  free(g_buffer);
  return rc;
}
