/* A pipeline of one node: a text generator over tevra-run's tiny model, which answers a text
 * as a dialog of the same configuration does.
 *
 *   example-pipeline [NODE.json [DIALOG.json]]
 *
 * NODE.json defaults to tiny-node.json, {"text-generator": {...}} holding the "dialog" object
 * of tiny-dialog.json (the fixture step writes it), and DIALOG.json to tiny-dialog.json. */
#include <string.h>

#include "example.h"

static const char* kPrompt = "Once upon a time";

/* The streamed reply: the joined pieces and the code of the last one. */
struct Reply {
  char text[4096];
  size_t length;
  int last_code;
};

static void append(struct Reply* reply, const char* piece, int code) {
  const size_t n = strlen(piece);
  CHECK(reply->length + n < sizeof reply->text);
  memcpy(reply->text + reply->length, piece, n + 1);
  reply->length += n;
  reply->last_code = code;
}

/* TevraNode_TextOutputCallback_t: userData is the pointer given to TevraPipeline_execute. */
static int on_node_text(const char* piece, TevraNode_TextOutput_SentenceCode_t code, const void* user_data) {
  append((struct Reply*)user_data, piece, (int)code);
  return 0;
}

static void on_dialog_text(const char* piece, TevraDialog_SentenceCode_t code, const void* user_data) {
  append((struct Reply*)user_data, piece, (int)code);
}

int main(int argc, char** argv) {
  /* The node: made from its configuration, which may be freed once the node exists. */
  char* json = read_text_file(argc > 1 ? argv[1] : "tiny-node.json");
  TevraNodeConfig_Handle_t node_config = NULL;
  CHECK_STATUS(TevraNodeConfig_createFromJson(json, &node_config), TEVRA_STATUS_SUCCESS);
  free(json);
  TevraNode_Handle_t generator = NULL;
  CHECK_STATUS(TevraNode_create(node_config, &generator), TEVRA_STATUS_SUCCESS); /* loads the model */
  CHECK_STATUS(TevraNodeConfig_free(node_config), TEVRA_STATUS_SUCCESS);

  /* The pipeline: its configuration text is not read ("{}" will do). */
  TevraPipelineConfig_Handle_t pipeline_config = NULL;
  CHECK_STATUS(TevraPipelineConfig_createFromJson("{}", &pipeline_config), TEVRA_STATUS_SUCCESS);
  TevraPipeline_Handle_t pipeline = NULL;
  CHECK_STATUS(TevraPipeline_create(pipeline_config, &pipeline), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraPipelineConfig_free(pipeline_config), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraPipeline_addNode(pipeline, generator), TEVRA_STATUS_SUCCESS);

  /* The node's text output streams to a callback; its text input takes the prompt with its
   * NUL. Execution runs every node once and returns when the reply is complete. */
  CHECK_STATUS(TevraNode_setTextCallback(generator, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, on_node_text),
               TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraNode_setData(generator, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, kPrompt, strlen(kPrompt) + 1, NULL),
               TEVRA_STATUS_SUCCESS);
  struct Reply node_reply = {{0}, 0, -1};
  CHECK_STATUS(TevraPipeline_execute(pipeline, &node_reply), TEVRA_STATUS_SUCCESS);
  printf("pipeline: %s%s\n", kPrompt, node_reply.text);
  CHECK(node_reply.length > 0);
  CHECK(node_reply.last_code == TEVRA_NODE_SENTENCE_END);

  /* The pipeline is freed before its nodes. */
  CHECK_STATUS(TevraPipeline_free(pipeline), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraNode_free(generator), TEVRA_STATUS_SUCCESS);

  /* A dialog of the same configuration gives the same reply. */
  json = read_text_file(argc > 2 ? argv[2] : "tiny-dialog.json");
  TevraDialogConfig_Handle_t dialog_config = NULL;
  CHECK_STATUS(TevraDialogConfig_createFromJson(json, &dialog_config), TEVRA_STATUS_SUCCESS);
  free(json);
  TevraDialog_Handle_t dialog = NULL;
  CHECK_STATUS(TevraDialog_create(dialog_config, &dialog), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraDialogConfig_free(dialog_config), TEVRA_STATUS_SUCCESS);
  struct Reply dialog_reply = {{0}, 0, -1};
  CHECK_STATUS(TevraDialog_query(dialog, kPrompt, TEVRA_DIALOG_SENTENCE_COMPLETE, on_dialog_text, &dialog_reply),
               TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  printf("dialog:   %s%s\n", kPrompt, dialog_reply.text);
  CHECK(strcmp(node_reply.text, dialog_reply.text) == 0);
  return 0;
}
