/* A text embedding from a small text encoder.
 *
 *   example-embedding [EMBEDDING.json]
 *
 * EMBEDDING.json defaults to tiny-embedding.json: a two-layer encoder of width 32 over a
 * context of 16 tokens, which the fixture tool generates (tiny-encoder.json), and tevra-run's
 * tokenizer. The encoder pools its output: one row of 32 floats per text. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "example.h"

enum { kWidth = 32 };

/* One embedding: its shape and values. */
struct Row {
  uint32_t rank;
  uint32_t dimensions[4];
  float values[kWidth];
  int calls;
};

/* TevraEmbedding_GenerateCallback_t: called once, on the caller's thread, before generate
 * returns; both buffers are the library's and valid during the call only, so they are copied. */
static void on_embedding(const uint32_t* dimensions, uint32_t rank, const void* embedding, const void* user_data) {
  struct Row* row = (struct Row*)user_data;
  ++row->calls;
  row->rank = rank;
  CHECK(rank == 2);
  memcpy(row->dimensions, dimensions, rank * sizeof dimensions[0]);
  CHECK(dimensions[0] == 1 && dimensions[1] == kWidth);
  memcpy(row->values, embedding, sizeof row->values);
}

static struct Row embed(TevraEmbedding_Handle_t embedding, const char* text) {
  struct Row row = {0};
  CHECK_STATUS(TevraEmbedding_generate(embedding, text, on_embedding, &row), TEVRA_STATUS_SUCCESS);
  CHECK(row.calls == 1);
  return row;
}

int main(int argc, char** argv) {
  char* json = read_text_file(argc > 1 ? argv[1] : "tiny-embedding.json");
  TevraEmbeddingConfig_Handle_t config = NULL;
  CHECK_STATUS(TevraEmbeddingConfig_createFromJson(json, &config), TEVRA_STATUS_SUCCESS);
  free(json);
  TevraEmbedding_Handle_t embedding = NULL;
  CHECK_STATUS(TevraEmbedding_create(config, &embedding), TEVRA_STATUS_SUCCESS); /* loads the encoder */
  CHECK_STATUS(TevraEmbeddingConfig_free(config), TEVRA_STATUS_SUCCESS);

  const struct Row hello = embed(embedding, "hello world");
  printf("\"hello world\": [%u, %u]:", hello.dimensions[0], hello.dimensions[1]);
  double norm = 0.0;
  for (int i = 0; i < kWidth; ++i) {
    printf(" %.3f", hello.values[i]);
    CHECK(isfinite(hello.values[i]));
    norm += (double)hello.values[i] * hello.values[i];
  }
  printf("\n");
  CHECK(norm > 0.0);

  /* The same text gives the same row; another text another one. */
  const struct Row again = embed(embedding, "hello world");
  CHECK(memcmp(again.values, hello.values, sizeof hello.values) == 0);
  const struct Row other = embed(embedding, "goodbye");
  CHECK(memcmp(other.values, hello.values, sizeof hello.values) != 0);

  /* A text of more tokens than the encoder's context (16 here, one per byte) is refused, the
   * reason on standard error and the callback not called, unless the "embedding" object sets
   * "truncate-input". */
  struct Row refused = {0};
  CHECK_STATUS(TevraEmbedding_generate(embedding, "a text longer than sixteen tokens", on_embedding, &refused),
               TEVRA_STATUS_ERROR_GENERAL);
  CHECK(refused.calls == 0);

  CHECK_STATUS(TevraEmbedding_free(embedding), TEVRA_STATUS_SUCCESS);
  return 0;
}
