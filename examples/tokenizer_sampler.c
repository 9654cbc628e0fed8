/* The tokenizer of a dialog and a standalone sampler.
 *
 *   example-tokenizer-sampler [DIALOG.json]
 *
 * The tokenizer encodes a text to ids and decodes them back. The standalone sampler, made
 * from a JSON text alone (no model), picks a token from logits of the caller's: float32
 * ones and quantised uint8 ones, greedy first, then from the best two after a setting
 * changed. */
#include <stdint.h>
#include <string.h>

#include "example.h"

/* TevraSampler_SampledTokensCallback_t: the ids are valid during the call only. */
static void on_sampled(uint32_t count, const int32_t* tokens, const void* user_data) {
  int32_t* sampled = (int32_t*)user_data;
  *sampled = count == 1 ? tokens[0] : -1;
}

static int32_t sample(TevraSampler_Handle_t sampler, const void* logits, size_t size, const char* description) {
  int32_t sampled = -1;
  CHECK_STATUS(TevraSampler_sampleData(sampler, logits, size, description, on_sampled, &sampled), TEVRA_STATUS_SUCCESS);
  return sampled;
}

int main(int argc, char** argv) {
  /* 1. The tokenizer belongs to a dialog: it is the dialog's own, valid until the dialog is
   *    freed. */
  char* json = read_text_file(argc > 1 ? argv[1] : "tiny-dialog.json");
  TevraDialogConfig_Handle_t config = NULL;
  CHECK_STATUS(TevraDialogConfig_createFromJson(json, &config), TEVRA_STATUS_SUCCESS);
  free(json);
  TevraDialog_Handle_t dialog = NULL;
  CHECK_STATUS(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  TevraTokenizer_Handle_t tokenizer = NULL;
  CHECK_STATUS(TevraDialog_getTokenizer(dialog, &tokenizer), TEVRA_STATUS_SUCCESS);

  const char* text = "Hello, tokens!";
  const int32_t* ids = NULL;
  uint32_t count = 0;
  CHECK_STATUS(TevraTokenizer_encode(tokenizer, text, allocate, &ids, &count), TEVRA_STATUS_SUCCESS);
  CHECK(count > 0);
  printf("\"%s\" encodes to %u ids:", text, count);
  for (uint32_t i = 0; i < count; ++i) printf(" %d", ids[i]);
  printf("\n");
  const char* decoded = NULL;
  CHECK_STATUS(TevraTokenizer_decode(tokenizer, ids, count, allocate, &decoded), TEVRA_STATUS_SUCCESS);
  printf("and decodes back to \"%s\"\n", decoded);
  CHECK(strcmp(decoded, text) == 0);
  free((void*)decoded);
  free((void*)ids);
  /* A text of no ids is refused, and no buffer is allocated. */
  ids = NULL;
  CHECK_STATUS(TevraTokenizer_encode(tokenizer, "", allocate, &ids, &count), TEVRA_STATUS_ERROR_GENERAL);
  CHECK(ids == NULL);
  CHECK_STATUS(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);

  /* 2. A standalone sampler: "temp" 0 samples greedily. */
  TevraSamplerConfig_Handle_t sampler_config = NULL;
  CHECK_STATUS(TevraSamplerConfig_createFromJson("{\"standalone-sampler\": {\"version\": 1,"
                                                 " \"context\": {\"version\": 1, \"size\": 64, \"n-vocab\": 5,"
                                                 " \"bos-token\": 0, \"eos-token\": 1},"
                                                 " \"sampler\": {\"version\": 1, \"seed\": 7, \"temp\": 0.0}}}",
                                                 &sampler_config),
               TEVRA_STATUS_SUCCESS);
  TevraSampler_Handle_t sampler = NULL;
  CHECK_STATUS(TevraSampler_create(sampler_config, &sampler), TEVRA_STATUS_SUCCESS);

  /* The logits' description names their type and shape. */
  const float logits[5] = {0.5f, -1.0f, 3.25f, 2.0f, 3.0f};
  const int32_t best = sample(sampler, logits, sizeof logits, "{\"data-type\": \"float32\", \"dimensions\": [1, 5]}");
  printf("greedy over float32 logits: %d\n", best);
  CHECK(best == 2);
  /* Quantised logits: the value of a code q is (q + offset) * scale, here 200 -> 7.2 and
   * 201 -> 7.3. */
  const uint8_t codes[4] = {10, 200, 201, 7};
  const int32_t best_code = sample(sampler, codes, sizeof codes,
                                   "{\"data-type\": \"uint8_t\", \"dimensions\": [4],"
                                   " \"quant-params\": {\"scale\": 0.1, \"offset\": -128}}");
  printf("greedy over uint8 logits: %d\n", best_code);
  CHECK(best_code == 2);
  /* A buffer the description does not fit is refused. */
  int32_t none = 0;
  CHECK_STATUS(TevraSampler_sampleData(sampler, logits, 3 * sizeof(float),
                                       "{\"data-type\": \"float32\", \"dimensions\": [5]}", on_sampled, &none),
               TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  CHECK(none == -1);

  /* 3. Settings change on the configuration and reach the sampler through applyConfig: random
   *    sampling from the best two, 2 (3.25) and 4 (3.0), seeded, so every run draws alike. */
  CHECK_STATUS(TevraSamplerConfig_setParam(sampler_config, "temp", "0.8"), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraSamplerConfig_setParam(sampler_config, "top-k", "2"), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraSampler_applyConfig(sampler, sampler_config), TEVRA_STATUS_SUCCESS);
  int drawn[5] = {0};
  for (int i = 0; i < 32; ++i) {
    const int32_t token = sample(sampler, logits, sizeof logits, "{\"data-type\": \"float32\", \"dimensions\": [5]}");
    CHECK(token >= 0 && token < 5);
    ++drawn[token];
  }
  printf("32 draws from the best two: token 2 %d times, token 4 %d times\n", drawn[2], drawn[4]);
  CHECK(drawn[2] > 0 && drawn[4] > 0 && drawn[2] + drawn[4] == 32);

  CHECK_STATUS(TevraSampler_free(sampler), TEVRA_STATUS_SUCCESS);
  CHECK_STATUS(TevraSamplerConfig_free(sampler_config), TEVRA_STATUS_SUCCESS);
  return 0;
}
