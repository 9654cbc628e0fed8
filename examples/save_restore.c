/* Saving a conversation and restoring it into another dialog, which continues it as the
 * first one does.
 *
 *   example-save-restore [DIALOG.json [DIRECTORY]]
 *
 * The state goes into DIRECTORY (default saved-dialog), which the save creates or replaces:
 * among its files the token history, each engine's KV cache and the sampler's state. A restore
 * needs a dialog of the same configuration. */
#include <stdint.h>
#include <string.h>

#include "example.h"

static const char* kFirst = "Once upon a time";
static const char* kSecond = " The end came at last";

/* The joined pieces of a reply. */
struct Reply {
  char text[4096];
  size_t length;
};

static void on_text(const char* piece, TevraDialog_SentenceCode_t code, const void* user_data) {
  struct Reply* reply = (struct Reply*)user_data;
  const size_t n = strlen(piece);
  CHECK(reply->length + n < sizeof reply->text);
  memcpy(reply->text + reply->length, piece, n + 1);
  reply->length += n;
  (void)code;
}

static TevraDialog_Handle_t make_dialog(const char* path) {
  char* json = read_text_file(path);
  TevraDialogConfig_Handle_t config = NULL;
  CHECK_STATUS(TevraDialogConfig_createFromJson(json, &config), TEVRA_STATUS_SUCCESS);
  free(json);
  TevraDialog_Handle_t dialog = NULL;
  CHECK_STATUS(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  return dialog;
}

static struct Reply ask(TevraDialog_Handle_t dialog, const char* prompt) {
  struct Reply reply = {{0}, 0};
  CHECK_STATUS(TevraDialog_query(dialog, prompt, TEVRA_DIALOG_SENTENCE_COMPLETE, on_text, &reply),
               TEVRA_STATUS_SUCCESS);
  CHECK(reply.length > 0);
  return reply;
}

/* TevraDialog_getValue key 0: the number of tokens the conversation holds (an int32). */
static int32_t tokens_held(TevraDialog_Handle_t dialog) {
  int32_t type = 0;
  int32_t count = -1;
  CHECK_STATUS(TevraDialog_getValue(dialog, 0, allocate, &type, &count), TEVRA_STATUS_SUCCESS);
  return count;
}

int main(int argc, char** argv) {
  const char* config_path = argc > 1 ? argv[1] : "tiny-dialog.json";
  const char* directory = argc > 2 ? argv[2] : "saved-dialog";

  /* The first dialog answers a prompt, saves the conversation, then answers a second prompt. */
  TevraDialog_Handle_t first = make_dialog(config_path);
  ask(first, kFirst);
  const int32_t saved_tokens = tokens_held(first);
  CHECK(saved_tokens > 0);
  CHECK_STATUS(TevraDialog_save(first, directory), TEVRA_STATUS_SUCCESS);
  const struct Reply expected = ask(first, kSecond);
  CHECK_STATUS(TevraDialog_free(first), TEVRA_STATUS_SUCCESS);
  printf("saved after %d tokens; the first dialog continued:%s\n", saved_tokens, expected.text);

  /* A new dialog of the same configuration restores the saved conversation and answers the
   * second prompt exactly as the first dialog did. */
  TevraDialog_Handle_t second = make_dialog(config_path);
  CHECK(tokens_held(second) == 0);
  CHECK_STATUS(TevraDialog_restore(second, directory), TEVRA_STATUS_SUCCESS);
  CHECK(tokens_held(second) == saved_tokens);
  const struct Reply restored = ask(second, kSecond);
  printf("the restored dialog continued:%s\n", restored.text);
  CHECK(strcmp(restored.text, expected.text) == 0);

  /* Without the saved conversation the same prompt gets another reply. */
  CHECK_STATUS(TevraDialog_reset(second), TEVRA_STATUS_SUCCESS);
  const struct Reply fresh = ask(second, kSecond);
  CHECK(strcmp(fresh.text, expected.text) != 0);
  CHECK_STATUS(TevraDialog_free(second), TEVRA_STATUS_SUCCESS);
  return 0;
}
