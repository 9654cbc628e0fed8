// Library-internal addition to the tokenizer bridge: a new handle over the same built
// tokenizer, with caches of its own. The tokenizer is immutable and safe to use from several
// handles on several threads; each handle is used by one thread at a time.
#pragma once

#include "tokenizers/tokenizers_c.h"

namespace tokjson {
class Tokenizer;
}

extern "C" TokenizerHandle* tokenizers_share(const TokenizerHandle* handle);
// The built tokenizer behind a handle (nullptr for none), for the engine's streamed decoder.
const tokjson::Tokenizer* tokenizers_library(const TokenizerHandle* handle);
