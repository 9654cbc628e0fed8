/* An application outside the tree, built against the installed package: streams the answer to
 * a prompt and fails unless the library is the release the package names, the query completes
 * (TEVRA_STATUS_SUCCESS, the answer closed by TEVRA_DIALOG_SENTENCE_END) and the answer is not
 * empty. The answer goes to standard output.
 *
 *   stream CONFIG.json PROMPT
 *
 * TEVRA_EXPECTED_VERSION ("1.19.0") comes from the build: the package's version. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <TevraDialog.h>

#ifndef TEVRA_EXPECTED_VERSION
#error "TEVRA_EXPECTED_VERSION: the package's version"
#endif

struct Answer {
  size_t bytes;
  int ended;
  int after_end;
};

static void on_piece(const char* text, TevraDialog_SentenceCode_t code, const void* user_data) {
  struct Answer* answer = (struct Answer*)user_data;
  if (answer->ended) answer->after_end = 1;
  if (code == TEVRA_DIALOG_SENTENCE_END) answer->ended = 1;
  if (text != NULL) {
    answer->bytes += strlen(text);
    fputs(text, stdout);
  }
}

static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  char* text = NULL;
  if (fseek(file, 0, SEEK_END) == 0) {
    const long length = ftell(file);
    if (length >= 0 && fseek(file, 0, SEEK_SET) == 0 && (text = malloc((size_t)length + 1)) != NULL) {
      if (fread(text, 1, (size_t)length, file) == (size_t)length) {
        text[length] = '\0';
      } else {
        free(text);
        text = NULL;
      }
    }
  }
  fclose(file);
  return text;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s CONFIG.json PROMPT\n", argv[0]);
    return 2;
  }
  char version[32];
  snprintf(version, sizeof version, "%d.%d.%d", (int)Tevra_getApiMajorVersion(), (int)Tevra_getApiMinorVersion(),
           (int)Tevra_getApiPatchVersion());
  if (strcmp(version, TEVRA_EXPECTED_VERSION) != 0) {
    fprintf(stderr, "stream: the library is %s, the package %s\n", version, TEVRA_EXPECTED_VERSION);
    return 1;
  }
  char* json = read_file(argv[1]);
  if (json == NULL) {
    fprintf(stderr, "stream: cannot read %s\n", argv[1]);
    return 1;
  }
  TevraDialogConfig_Handle_t config = NULL;
  TevraDialog_Handle_t dialog = NULL;
  Tevra_Status_t status = TevraDialogConfig_createFromJson(json, &config);
  free(json);
  if (status == TEVRA_STATUS_SUCCESS) status = TevraDialog_create(config, &dialog);
  struct Answer answer = {0, 0, 0};
  if (status == TEVRA_STATUS_SUCCESS)
    status = TevraDialog_query(dialog, argv[2], TEVRA_DIALOG_SENTENCE_COMPLETE, on_piece, &answer);
  fputc('\n', stdout);
  int rc = 0;
  if (status != TEVRA_STATUS_SUCCESS) {
    fprintf(stderr, "stream: status %d\n", (int)status);
    rc = 1;
  } else if (!answer.ended) {
    fprintf(stderr, "stream: no piece ended the answer\n");
    rc = 1;
  } else if (answer.after_end) {
    fprintf(stderr, "stream: pieces came after the end\n");
    rc = 1;
  } else if (answer.bytes == 0) {
    fprintf(stderr, "stream: the answer is empty\n");
    rc = 1;
  }
  if (dialog != NULL && TevraDialog_free(dialog) != TEVRA_STATUS_SUCCESS) rc = 1;
  if (config != NULL && TevraDialogConfig_free(config) != TEVRA_STATUS_SUCCESS) rc = 1;
  return rc;
}
