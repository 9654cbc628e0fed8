// Sentence codes: what a query's text says about the user turn, and what each streamed piece
// of an answer is. The numbers are those of the C interface's sentence codes.
#pragma once

#include <cstdint>

namespace dunmar::Sentence {

enum Code : int32_t {
  COMPLETE = 0,  // a whole user turn: feed it and generate
  BEGIN = 1,     // opens a turn (as input); the first piece of an answer (as output)
  CONTINUE = 2,  // continues a turn; every later piece of an answer
  END = 3,       // closes a turn; closes an answer (empty content)
  ABORT = 4,     // feed only; an answer ended by a failure (empty content)
  REWIND = 5,    // restarts the conversation, reusing the cached prefix
  RESUME = 6,    // continues a paused query
};

}  // namespace dunmar::Sentence
