/* C interface over one tokenizer built from a tokenizer.json definition. Results stay in
 * caches inside the handle and are read through getters as borrowed pointer + length. */
#ifndef TEVRA_BRIDGES_TOKENIZERS_C_H
#define TEVRA_BRIDGES_TOKENIZERS_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TOKENIZERS_API
#else
#define TOKENIZERS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TokenizerHandle TokenizerHandle;

TOKENIZERS_API TokenizerHandle* tokenizers_new_from_str(const char* json, size_t len);
TOKENIZERS_API TokenizerHandle* tokenizers_new_from_file(const char* path, size_t path_len);
/* Returns 0 on success, 1 on failure; the ids are then read with tokenizers_get_encode_ids. */
TOKENIZERS_API int32_t tokenizers_encode(TokenizerHandle* handle, const char* text, size_t len,
                                         int32_t add_special_tokens);
/* The pointer refers to the handle's own storage and must be copied if it is needed after the next
   encode on that handle. */
TOKENIZERS_API void tokenizers_get_encode_ids(TokenizerHandle* handle, const uint32_t** ids,
                                              size_t* count);
TOKENIZERS_API void tokenizers_decode(TokenizerHandle* handle, const uint32_t* ids, size_t count,
                                      int32_t skip_special_tokens);
/* The text is given by pointer and length, so use the length: decoded text may itself contain NUL
   bytes. */
TOKENIZERS_API void tokenizers_get_decode_str(TokenizerHandle* handle, const char** text,
                                              size_t* len);
/* The string of id i lies in bytes from offsets[i] up to offsets[i + 1], so offset_count is one
   more than the number of id slots. */
TOKENIZERS_API void tokenizers_get_vocab(TokenizerHandle* handle, const char** bytes,
                                         size_t* byte_count, const size_t** offsets,
                                         size_t* offset_count);
TOKENIZERS_API void tokenizers_get_config_json(TokenizerHandle* handle, const char** text,
                                               size_t* len);
/* Ends the life of every pointer the getters lent from this handle; null is accepted. */
TOKENIZERS_API void tokenizers_free(TokenizerHandle* handle);
TOKENIZERS_API void tokenizer_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
