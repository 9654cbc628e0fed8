/* C interface over the chat-format library: the "HarmonyGptOss" encoding, streaming parsers
 * that split a model's output into messages, and one-shot parsing of a completion.
 *
 * Failures return NULL, 0 or false and leave one message in the calling thread's last-error
 * slot (harmony_get_last_error takes it out); successful calls leave the slot alone. Every
 * char* result is a new NUL-terminated UTF-8 string for harmony_free_string; the array of
 * harmony_parser_tokens is released with harmony_free_tokens. An encoding is read-only and
 * may be shared by threads; a parser is used by one thread at a time and keeps working
 * after its encoding is freed. */
#ifndef TEVRA_BRIDGES_HARMONY_C_H
#define TEVRA_BRIDGES_HARMONY_C_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define HARMONY_API
#else
#define HARMONY_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HarmonyEncodingHandle HarmonyEncodingHandle;
typedef struct HarmonyParserHandle HarmonyParserHandle;

/* Loads the encoding `name` ("HarmonyGptOss"). A non-empty `vocab_path` (may be NULL)
 * names the vocabulary file; its directory is used when TEVRA_HARMONY_VOCAB_DIR names none,
 * and the first such directory stays for the rest of the process. */
HARMONY_API HarmonyEncodingHandle* harmony_encoding_new(const char* name, const char* vocab_path);
HARMONY_API void harmony_encoding_free(HarmonyEncodingHandle* encoding);
HARMONY_API char* harmony_encoding_name(const HarmonyEncodingHandle* encoding);
HARMONY_API char* harmony_encoding_tokenizer_name(const HarmonyEncodingHandle* encoding);
HARMONY_API size_t harmony_encoding_max_message_tokens(const HarmonyEncodingHandle* encoding);

/* A parser; `role` (may be NULL) is "user", "assistant", "system", "developer" or "tool" and
 * starts it inside that role's header; any non-zero `strict` selects strict parsing. */
HARMONY_API HarmonyParserHandle* harmony_parser_new(const HarmonyEncodingHandle* encoding,
                                                    const char* role, int32_t strict);
HARMONY_API void harmony_parser_free(HarmonyParserHandle* parser);
HARMONY_API bool harmony_parser_process(HarmonyParserHandle* parser, uint32_t token);
HARMONY_API bool harmony_parser_process_eos(HarmonyParserHandle* parser);

/* NULL without a new message means none. */
HARMONY_API char* harmony_parser_current_role(const HarmonyParserHandle* parser);
HARMONY_API char* harmony_parser_current_channel(const HarmonyParserHandle* parser);
HARMONY_API char* harmony_parser_current_recipient(const HarmonyParserHandle* parser);
HARMONY_API char* harmony_parser_current_content_type(const HarmonyParserHandle* parser);
/* The content so far ("" outside a message body); fails when it is not valid UTF-8. */
HARMONY_API char* harmony_parser_current_content(const HarmonyParserHandle* parser);
HARMONY_API char* harmony_parser_last_content_delta(const HarmonyParserHandle* parser);
/* JSON array of the completed messages. */
HARMONY_API char* harmony_parser_messages(const HarmonyParserHandle* parser);
/* JSON object of the stream state. */
HARMONY_API char* harmony_parser_state(const HarmonyParserHandle* parser);
/* Every token fed so far, in a new array of *out_count values. */
HARMONY_API bool harmony_parser_tokens(const HarmonyParserHandle* parser, uint32_t** out_tokens,
                                       size_t* out_count);

/* Parses a whole completion (then end of stream) into the JSON array of its messages. */
HARMONY_API char* harmony_parse_messages_from_completion_tokens(
    const HarmonyEncodingHandle* encoding, const uint32_t* tokens, size_t token_count,
    const char* role, int32_t strict);

/* Takes this thread's last error out of its slot; NULL when there is none. */
HARMONY_API char* harmony_get_last_error(void);

HARMONY_API void harmony_free_string(char* string);
/* Release a buffer when both the pointer and the count are non-zero; otherwise nothing. */
HARMONY_API void harmony_free_tokens(uint32_t* tokens, size_t count);
HARMONY_API void harmony_free_bytes(uint8_t* bytes, size_t count);

#ifdef __cplusplus
}
#endif

#endif
