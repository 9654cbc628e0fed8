/* A profiler's report: the timing records of a dialog's creation and query.
 *
 *   example-profile [DIALOG.json [REPORT.json]]
 *
 * Prints the JSON report, and writes it to REPORT.json when that is given. */
#include <string.h>

#include "example.h"

static void on_text(const char* piece, TevraDialog_SentenceCode_t code, const void* user_data) {
  (void)piece;
  (void)code;
  (void)user_data;
}

int main(int argc, char** argv) {
  /* A profiler collects a record of every profiled call of the objects it is bound to. */
  TevraProfileConfig_Handle_t profile_config = NULL;
  CHECK_STATUS(TevraProfileConfig_createFromJson("{\"profile\": {\"version\": 1}}", &profile_config),
               TEVRA_STATUS_SUCCESS);
  TevraProfile_Handle_t profiler = NULL;
  CHECK_STATUS(TevraProfile_create(profile_config, &profiler), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraProfileConfig_free(profile_config), TEVRA_STATUS_SUCCESS);

  /* Bound to the dialog's configuration, it is bound to the dialog made from it. */
  char* json = read_text_file(argc > 1 ? argv[1] : "tiny-dialog.json");
  TevraDialogConfig_Handle_t config = NULL;
  CHECK_STATUS(TevraDialogConfig_createFromJson(json, &config), TEVRA_STATUS_SUCCESS);
  free(json);
  CHECK_STATUS(TevraDialogConfig_bindProfiler(config, profiler), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = NULL;
  CHECK_STATUS(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraDialog_query(dialog, "Once upon a time", TEVRA_DIALOG_SENTENCE_COMPLETE, on_text, NULL),
               TEVRA_STATUS_SUCCESS);

  /* The report goes into a buffer of the caller's, with its NUL. Records are kept until the
   * profiler is freed: a later report holds these and the records after them. */
  const char* report = NULL;
  CHECK_STATUS(TevraProfile_getJsonData(profiler, allocate, &report), TEVRA_STATUS_SUCCESS);
  printf("%s\n", report);
  if (argc > 2) {
    FILE* out = fopen(argv[2], "w");
    CHECK(out != NULL && fputs(report, out) >= 0 && fclose(out) == 0);
  }
  /* One component, the first dialog of the process ("dialog0"), with a record of its creation
   * (with the models' "init-time") and one of its query (with "time-to-first-token"). The
   * report is indented JSON with members in key order. */
  CHECK(strstr(report, "\"artifact_type\": \"TEVRA_PROFILE\"") != NULL);
  CHECK(strstr(report, "\"name\": \"dialog0\"") != NULL);
  const char* create = strstr(report, "\"type\": \"TevraDialog_create\"");
  const char* query = strstr(report, "\"type\": \"TevraDialog_query\"");
  CHECK(create != NULL && query != NULL && create < query);
  CHECK(strstr(report, "\"init-time\"") != NULL && strstr(report, "\"time-to-first-token\"") != NULL);
  free((void*)report);

  /* A profiler cannot be freed while anything is bound to it: here the configuration and the
   * dialog. */
  CHECK_STATUS(TevraProfile_free(profiler), TEVRA_STATUS_ERROR_BOUND_HANDLE);
  CHECK_STATUS(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraProfile_free(profiler), TEVRA_STATUS_SUCCESS);
  return 0;
}
