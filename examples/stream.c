/* Streams replies from a dialog: a text query, a token query of the same prompt, and a query
 * that a second thread aborts.
 *
 *   example-stream [DIALOG.json]
 *
 * DIALOG.json defaults to tiny-dialog.json; the paths inside it are resolved against the
 * working directory. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "example.h"

static const char* kPrompt = "Once upon a time";

/* What a text query streamed: the joined pieces and the code of the first and last call. */
struct Reply {
  char text[4096];
  size_t length;
  unsigned calls;
  TevraDialog_SentenceCode_t first_code;
  TevraDialog_SentenceCode_t last_code;
};

/* TevraDialog_QueryCallback_t: called on the querying thread, once per piece. userData is the
 * pointer given to the query. */
static void on_text(const char* piece, TevraDialog_SentenceCode_t code, const void* user_data) {
  struct Reply* reply = (struct Reply*)user_data;
  const size_t n = strlen(piece);
  CHECK(reply->length + n < sizeof reply->text);
  memcpy(reply->text + reply->length, piece, n + 1);
  reply->length += n;
  if (reply->calls++ == 0) reply->first_code = code;
  reply->last_code = code;
}

/* What a token query streamed: the ids and the code of the last call. */
struct TokenReply {
  int32_t ids[1024];
  uint32_t count;
  TevraDialog_SentenceCode_t last_code;
};

static void on_tokens(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t code, const void* user_data) {
  struct TokenReply* reply = (struct TokenReply*)user_data;
  CHECK(reply->count + count <= sizeof reply->ids / sizeof reply->ids[0]);
  for (uint32_t i = 0; i < count; ++i) reply->ids[reply->count++] = (int32_t)tokens[i];
  reply->last_code = code;
}

/* The abort: the query's callback waits at its fourth piece until the other thread has sent
 * TEVRA_DIALOG_SIGNAL_ABORT, so the signal always lands while the query runs. */
enum { kAbortAfter = 4 };
struct Abort {
  TevraDialog_Handle_t dialog;
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int ready;
  int signal_sent;
  Tevra_Status_t signal_status;
  struct Reply reply;
};

static void* send_abort(void* arg) {
  struct Abort* stop = (struct Abort*)arg;
  pthread_mutex_lock(&stop->lock);
  while (!stop->ready) pthread_cond_wait(&stop->changed, &stop->lock);
  pthread_mutex_unlock(&stop->lock);
  const Tevra_Status_t status = TevraDialog_signal(stop->dialog, TEVRA_DIALOG_SIGNAL_ABORT);
  pthread_mutex_lock(&stop->lock);
  stop->signal_status = status;
  stop->signal_sent = 1;
  pthread_cond_broadcast(&stop->changed);
  pthread_mutex_unlock(&stop->lock);
  return NULL;
}

static void on_text_until_aborted(const char* piece, TevraDialog_SentenceCode_t code, const void* user_data) {
  struct Abort* stop = (struct Abort*)user_data;
  on_text(piece, code, &stop->reply);
  pthread_mutex_lock(&stop->lock);
  if (stop->reply.calls == kAbortAfter) {
    stop->ready = 1;
    pthread_cond_broadcast(&stop->changed);
    while (!stop->signal_sent) pthread_cond_wait(&stop->changed, &stop->lock);
  }
  pthread_mutex_unlock(&stop->lock);
}

int main(int argc, char** argv) {
  char* json = read_text_file(argc > 1 ? argv[1] : "tiny-dialog.json");
  TevraDialogConfig_Handle_t config = NULL;
  CHECK_STATUS(TevraDialogConfig_createFromJson(json, &config), TEVRA_STATUS_SUCCESS);
  free(json);
  TevraDialog_Handle_t dialog = NULL;
  CHECK_STATUS(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS); /* loads the model */
  CHECK_STATUS(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);      /* the dialog keeps what it needs */

  /* 1. A text query: the pieces arrive before the call returns; the first carries BEGIN and
   *    an empty piece with END closes the reply (the tiny model stops at max-num-tokens). */
  struct Reply text = {0};
  CHECK_STATUS(TevraDialog_query(dialog, kPrompt, TEVRA_DIALOG_SENTENCE_COMPLETE, on_text, &text),
               TEVRA_STATUS_SUCCESS);
  CHECK(text.length > 0);
  CHECK(text.first_code == TEVRA_DIALOG_SENTENCE_BEGIN);
  CHECK(text.last_code == TEVRA_DIALOG_SENTENCE_END);
  printf("text query: %s%s\n", kPrompt, text.text);

  /* 2. The same prompt as token ids, from the dialog's tokenizer, in a fresh conversation
   *    (reset): the reply's ids decode to the text reply. */
  TevraTokenizer_Handle_t tokenizer = NULL;
  CHECK_STATUS(TevraDialog_getTokenizer(dialog, &tokenizer), TEVRA_STATUS_SUCCESS);
  const int32_t* prompt_ids = NULL;
  uint32_t prompt_count = 0;
  CHECK_STATUS(TevraTokenizer_encode(tokenizer, kPrompt, allocate, &prompt_ids, &prompt_count), TEVRA_STATUS_SUCCESS);
  uint32_t query_ids[64];
  CHECK(prompt_count > 0 && prompt_count <= 64);
  for (uint32_t i = 0; i < prompt_count; ++i) query_ids[i] = (uint32_t)prompt_ids[i];
  free((void*)prompt_ids);

  CHECK_STATUS(TevraDialog_reset(dialog), TEVRA_STATUS_SUCCESS);
  struct TokenReply tokens = {{0}, 0, TEVRA_DIALOG_SENTENCE_COMPLETE};
  CHECK_STATUS(
      TevraDialog_tokenQuery(dialog, query_ids, prompt_count, TEVRA_DIALOG_SENTENCE_COMPLETE, on_tokens, &tokens),
      TEVRA_STATUS_SUCCESS);
  CHECK(tokens.count > 0);
  CHECK(tokens.last_code == TEVRA_DIALOG_SENTENCE_END);
  /* Decoded one id at a time, as the dialog streams them: the tiny model's bytes include 0,
   * which a NUL-terminated text of the whole reply would end at. */
  struct Reply decoded = {0};
  for (uint32_t i = 0; i < tokens.count; ++i) {
    const char* piece = NULL;
    CHECK_STATUS(TevraTokenizer_decode(tokenizer, &tokens.ids[i], 1, allocate, &piece), TEVRA_STATUS_SUCCESS);
    on_text(piece, TEVRA_DIALOG_SENTENCE_CONTINUE, &decoded);
    free((void*)piece);
  }
  printf("token query: %u ids: %s%s\n", tokens.count, kPrompt, decoded.text);
  CHECK(strcmp(decoded.text, text.text) == 0);

  /* 3. An abort from a second thread ends the running query with TEVRA_STATUS_QUERY_ABORTED:
   *    the piece after the signal is the empty END piece, and what came before is the start of
   *    the text reply. */
  CHECK_STATUS(TevraDialog_reset(dialog), TEVRA_STATUS_SUCCESS);
  struct Abort stop = {.dialog = dialog};
  CHECK(pthread_mutex_init(&stop.lock, NULL) == 0 && pthread_cond_init(&stop.changed, NULL) == 0);
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, send_abort, &stop) == 0);
  const Tevra_Status_t aborted =
      TevraDialog_query(dialog, kPrompt, TEVRA_DIALOG_SENTENCE_COMPLETE, on_text_until_aborted, &stop);
  CHECK(pthread_join(thread, NULL) == 0);
  CHECK_STATUS(stop.signal_status, TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(aborted, TEVRA_STATUS_QUERY_ABORTED);
  CHECK(stop.reply.calls == kAbortAfter + 1);
  CHECK(stop.reply.last_code == TEVRA_DIALOG_SENTENCE_END);
  CHECK(stop.reply.length < text.length && strncmp(stop.reply.text, text.text, stop.reply.length) == 0);
  printf("aborted query: %s%s\n", kPrompt, stop.reply.text);
  pthread_cond_destroy(&stop.changed);
  pthread_mutex_destroy(&stop.lock);

  /* The tokenizer handle belongs to the dialog: freeing the dialog releases both. */
  CHECK_STATUS(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  return 0;
}
