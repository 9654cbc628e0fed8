// Library-internal additions to the tokenizer bridge: a new handle over the same built
// tokenizer, with caches of its own, and a creation that says why it refuses. The tokenizer
// is immutable and safe to use from several handles on several threads; each handle is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "tokenizers/tokenizers_c.h"

namespace tokjson {
class Tokenizer;
}

extern "C" TokenizerHandle* tokenizers_share(const TokenizerHandle* handle);
// tokenizers_new_from_str that says why it refuses a definition: null with the tokenizer
// library's reason in `reason` (emptied on success).
TokenizerHandle* tokenizers_new_from_str_reason(const char* json, size_t len, std::string& reason);
// The built tokenizer behind a handle (nullptr for none), for the engine's streamed decoder.
const tokjson::Tokenizer* tokenizers_library(const TokenizerHandle* handle);
