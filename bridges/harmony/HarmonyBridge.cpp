// The exported chat-format bridge: argument checks, the per-thread last error, and results
// handed over as malloc'ed C strings and arrays.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "chatfmt/Encoding.hpp"
#include "chatfmt/Json.hpp"
#include "chatfmt/StreamParser.hpp"
#include "chatfmt/VocabDir.hpp"
#include "harmony/HarmonyTestHooks.hpp"
#include "harmony/harmony_c.h"
#include "tokjson/Unicode.hpp"

// Owns an Encoding by value; C callers see only a pointer to it.
struct HarmonyEncodingHandle {
  chatfmt::Encoding encoding;
};

// Owns the parser and so its whole state; like the parser, it serves one thread at a time.
struct HarmonyParserHandle {
  chatfmt::StreamParser parser;
};

namespace {

// One slot per thread, so an error must be fetched on the thread whose call failed. Successful
// calls do not clear it.
thread_local std::optional<std::string> t_lastError;

// Stores `message` as this thread's last error (keeping the old one if even that fails).
void fail(std::string_view prefix, std::string_view detail = {}) {
  try {
    // Built in a local and then moved in, so a failed allocation leaves the earlier error intact.
    std::string m;
    m.reserve(prefix.size() + detail.size());
    m.append(prefix).append(detail);
    t_lastError = std::move(m);
  } catch (...) {
  }
}

std::string what(const std::exception& e) { return e.what(); }

// Stores `message` and returns `result`, the failure value of the caller.
template <class T>
T refused(const char* message, T result) {
  // T follows the argument: nullptr converts to whichever pointer the caller returns, and 0 or
  // false serve the other results.
  fail(message);
  return result;
}

// A malloc'ed copy of `text`, or nullptr when it holds a NUL byte or memory runs out.
// `mayHoldNul` false: the caller knows it holds none.
char* copyCString(std::string_view text, bool mayHoldNul = true) {
  // A C string ends at its first NUL, so text holding one would reach the caller cut short. Empty
  // text skips memchr, since its data pointer may be null.
  if (mayHoldNul && !text.empty() && std::memchr(text.data(), '\0', text.size())) return nullptr;
  // The extra byte holds the terminator, so empty text yields a real one-byte string and null is
  // left to mean failure.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Gives the copy or stores `conversionMessage`; an embedded NUL and exhausted memory are reported
// alike.
char* toCString(std::string_view text, const char* conversionMessage, bool mayHoldNul = true) {
  char* out = copyCString(text, mayHoldNul);
  if (!out) fail(conversionMessage);
  return out;
}

// False (with "<prefix>: <fault>") when `text` is not valid UTF-8.
bool checkUtf8(std::string_view text, const char* prefix) {
  tokjson::uni::Utf8Fault fault{};
  // firstUtf8Fault() returns true when it found a fault, hence the negation.
  if (!tokjson::uni::firstUtf8Fault(text, fault)) return true;
  fail(prefix, tokjson::uni::describeUtf8Fault(fault));
  return false;
}

// Reads an optional role argument; false with the message when it is refused.
bool roleArgument(const char* role, std::optional<chatfmt::Role>& out) {
  out.reset();
  // A null role is valid and means none was given; an empty string is not null and is looked up
  // like any other name.
  if (!role) return true;
  const std::string_view text(role);
  if (!checkUtf8(text, "Invalid UTF-8 in role: ")) return false;
  out = chatfmt::roleFromName(text);
  if (!out) fail("Unknown role: ", text);
  return out.has_value();
}

// Runs one step of a parser; on failure stores `prefix` and the reason.
template <class Step>
bool advance(const char* prefix, Step step) {
  // Exceptions must not cross into a C caller, so one thrown by the step becomes a stored error
  // and false, like an ordinary refusal.
  try {
    std::string err;
    if (step(err)) return true;
    fail(prefix, err);
  } catch (const std::exception& e) {
    fail(prefix, what(e));
  }
  return false;
}

// The text of an optional header value of the current message, or nullptr for none.
template <class Get>
char* headerValue(const HarmonyParserHandle* parser, Get get, const char* conversionMessage) {
  if (!parser) return refused("Null parser handle", nullptr);
  const chatfmt::Header* h = parser->parser.currentHeader();
  // Null without a new error: the parser is not in Content. An absent optional value below is
  // reported the same way, so null alone does not mean failure.
  if (!h) return nullptr;
  const std::optional<std::string>& value = get(*h);
  return value ? toCString(*value, conversionMessage) : nullptr;
}

}  // namespace

extern "C" {

// Checks its arguments, remembers the directory of a given path, then loads the encoding. The
// caller owns the handle and releases it with harmony_encoding_free(). Null means failure, with
// the reason in the thread's last error.
HarmonyEncodingHandle* harmony_encoding_new(const char* name, const char* vocab_path) {
  if (!name) {
    fail("Null encoding name");
    return nullptr;
  }
  const std::string_view nameText(name);
  if (!checkUtf8(nameText, "Invalid UTF-8 in encoding name: ")) return nullptr;
  if (vocab_path) {
    const std::string_view path(vocab_path);
    if (!checkUtf8(path, "Invalid UTF-8 in vocab_path: ")) return nullptr;
    // Remembered before the name is compared; a failure here only leaves it unremembered.
    try {
      // Only the directory is kept: "/v/x.tiktoken" remembers "/v" and drops the file name. An
      // empty path is skipped because vocabPathDirectory() does not accept one.
      if (!path.empty()) chatfmt::rememberVocabDir(chatfmt::vocabPathDirectory(path));
    } catch (...) {
    }
  }
  try {
    // checkName() yields a reason only for a refused name, and runs before loading so that a bad
    // name costs no file or network access.
    if (auto why = chatfmt::Encoding::checkName(nameText)) {
      fail("Invalid encoding name: ", *why);
      return nullptr;
    }
    std::string err;
    auto encoding = chatfmt::Encoding::load(err);
    if (!encoding) {
      fail("Failed to load encoding: ", err);
      return nullptr;
    }
    return new HarmonyEncodingHandle{std::move(*encoding)};
  } catch (const std::exception& e) {
    fail("Failed to load encoding: ", what(e));
    return nullptr;
  }
}

// Null is allowed, as delete ignores it.
void harmony_encoding_free(HarmonyEncodingHandle* encoding) { delete encoding; }

// The string is a fresh copy that the caller releases with harmony_free_string(), as with every
// char* returned by these functions.
char* harmony_encoding_name(const HarmonyEncodingHandle* encoding) {
  if (!encoding) return refused("Null encoding handle", nullptr);
  return toCString(encoding->encoding.name(), "Failed to convert encoding name to C string");
}

char* harmony_encoding_tokenizer_name(const HarmonyEncodingHandle* encoding) {
  if (!encoding) return refused("Null encoding handle", nullptr);
  return toCString(encoding->encoding.tokenizerName(),
                   "Failed to convert tokenizer name to C string");
}

// A null handle gives 0 and stores an error.
size_t harmony_encoding_max_message_tokens(const HarmonyEncodingHandle* encoding) {
  if (!encoding) return refused("Null encoding handle", 0);
  return static_cast<size_t>(encoding->encoding.maxMessageTokens());
}

HarmonyParserHandle* harmony_parser_new(const HarmonyEncodingHandle* encoding, const char* role,
                                        int32_t strict) {
  if (!encoding) return refused("Null encoding handle", nullptr);
  std::optional<chatfmt::Role> r;
  if (!roleArgument(role, r)) return nullptr;
  try {
    // StreamParser takes its Encoding by value, so the new handle keeps no pointer to the encoding
    // handle. Any non-zero `strict` selects strict parsing.
    return new HarmonyParserHandle{chatfmt::StreamParser(encoding->encoding, r, strict != 0)};
  } catch (const std::exception& e) {
    fail("Failed to create parser: ", what(e));
    return nullptr;
  }
}

void harmony_parser_free(HarmonyParserHandle* parser) { delete parser; }

// False leaves the parser usable: its state is unchanged, though the refused token still appears
// in harmony_parser_tokens().
bool harmony_parser_process(HarmonyParserHandle* parser, uint32_t token) {
  if (!parser) return refused("Null parser handle", false);
  return advance("Failed to process token: ",
                 [&](std::string& err) { return parser->parser.process(token, err); });
}

// Completes a message whose content is open, succeeds without effect between messages, and fails
// inside a header.
bool harmony_parser_process_eos(HarmonyParserHandle* parser) {
  if (!parser) return refused("Null parser handle", false);
  return advance("Failed to process EOS: ",
                 [&](std::string& err) { return parser->parser.processEos(err); });
}

char* harmony_parser_current_role(const HarmonyParserHandle* parser) {
  if (!parser) return refused("Null parser handle", nullptr);
  const auto role = parser->parser.currentRole();
  // Null with no new error means that no role is known yet, for example between messages once the
  // first header has completed.
  return role ? toCString(chatfmt::roleName(*role), "Failed to convert role to C string")
              : nullptr;
}

char* harmony_parser_current_channel(const HarmonyParserHandle* parser) {
  // The getter's declared reference return lets headerValue() read the string in place; a plain
  // lambda would return a copy of it.
  return headerValue(
      parser, [](const chatfmt::Header& h) -> const auto& { return h.channel; },
      "Failed to convert channel to C string");
}

char* harmony_parser_current_recipient(const HarmonyParserHandle* parser) {
  return headerValue(
      parser, [](const chatfmt::Header& h) -> const auto& { return h.recipient; },
      "Failed to convert recipient to C string");
}

char* harmony_parser_current_content_type(const HarmonyParserHandle* parser) {
  return headerValue(
      parser, [](const chatfmt::Header& h) -> const auto& { return h.contentType; },
      "Failed to convert content type to C string");
}

// Outside Content this gives an empty string rather than null. Bytes that are not valid UTF-8 fail
// the call, although the same message can still complete with lossy text.
char* harmony_parser_current_content(const HarmonyParserHandle* parser) {
  if (!parser) return refused("Null parser handle", nullptr);
  try {
    std::string_view content;
    std::string err;
    if (!parser->parser.currentContent(content, err)) {
      fail("Failed to get current content: ", err);
      return nullptr;
    }
    // The parser answers this itself, so the text need not be scanned for a NUL on each call.
    if (parser->parser.currentContentHasNul()) {
      fail("Failed to convert content to C string");
      return nullptr;
    }
    // `false` skips the scan in copyCString(), as the test above has ruled a NUL out.
    return toCString(content, "Failed to convert content to C string", false);
  } catch (const std::exception& e) {
    fail("Failed to get current content: ", what(e));
    return nullptr;
  }
}

char* harmony_parser_last_content_delta(const HarmonyParserHandle* parser) {
  if (!parser) return refused("Null parser handle", nullptr);
  // process() and processEos() both reset the delta, so after a header token, a stop marker, a
  // refused token or the end of the stream there is none, and null comes back without a new error.
  const std::string* delta = parser->parser.lastContentDelta();
  return delta ? toCString(*delta, "Failed to convert content delta to C string") : nullptr;
}

char* harmony_parser_messages(const HarmonyParserHandle* parser) {
  if (!parser) return refused("Null parser handle", nullptr);
  try {
    // Holds completed messages only; one still being read is absent until a stop marker or
    // harmony_parser_process_eos() ends it.
    return toCString(chatfmt::messagesJson(parser->parser.messages()),
                     "Failed to convert messages to C string");
  } catch (const std::exception& e) {
    fail("Failed to serialize messages to JSON: ", what(e));
    return nullptr;
  }
}

char* harmony_parser_state(const HarmonyParserHandle* parser) {
  if (!parser) return refused("Null parser handle", nullptr);
  try {
    return toCString(chatfmt::stateJson(parser->parser), "Failed to convert state to C string");
  } catch (const std::exception& e) {
    fail("Failed to get parser state: ", what(e));
    return nullptr;
  }
}

bool harmony_parser_tokens(const HarmonyParserHandle* parser, uint32_t** out_tokens,
                           size_t* out_count) {
  // The outputs are written only on success, so after false they still hold what the caller put
  // there.
  if (!out_tokens || !out_count) {
    fail("Null output pointer argument");
    return false;
  }
  if (!parser) return refused("Null parser handle", false);
  const auto& tokens = parser->parser.tokens();
  uint32_t* copy = nullptr;
  // With no tokens the result is true with a null array and count 0, which avoids malloc(0) and
  // its implementation-defined result.
  if (!tokens.empty()) {
    copy = static_cast<uint32_t*>(std::malloc(tokens.size() * sizeof(uint32_t)));
    if (!copy) {
      fail("Failed to allocate the token array");
      return false;
    }
    std::memcpy(copy, tokens.data(), tokens.size() * sizeof(uint32_t));
  }
  *out_tokens = copy;
  *out_count = tokens.size();
  return true;
}

// Runs a whole completion through a temporary parser and returns its messages as JSON. It is all
// or nothing: the first refused token, or an end inside a header, returns null even when earlier
// messages were complete.
char* harmony_parse_messages_from_completion_tokens(const HarmonyEncodingHandle* encoding,
                                                    const uint32_t* tokens, size_t token_count,
                                                    const char* role, int32_t strict) {
  // A null `tokens` is refused even with a count of 0.
  if (!encoding || !tokens) {
    fail("Null pointer argument");
    return nullptr;
  }
  std::optional<chatfmt::Role> r;
  if (!roleArgument(role, r)) return nullptr;
  std::string json;
  try {
    chatfmt::StreamParser parser(encoding->encoding, r, strict != 0);
    std::string err;
    for (size_t i = 0; i < token_count; ++i) {
      if (!parser.process(tokens[i], err)) {
        fail("Failed to parse messages: ", err);
        return nullptr;
      }
    }
    // Needed for a completion without a final stop marker: it completes the message still open in
    // Content.
    if (!parser.processEos(err)) {
      fail("Failed to parse messages: ", err);
      return nullptr;
    }
    // The inner handler gives serialization failures their own prefix; the outer one would report
    // them as parse failures.
    try {
      json = chatfmt::messagesJson(parser.messages());
    } catch (const std::exception& e) {
      fail("Failed to serialize messages to JSON: ", what(e));
      return nullptr;
    }
  } catch (const std::exception& e) {
    fail("Failed to parse messages: ", what(e));
    return nullptr;
  }
  return toCString(json, "Failed to convert messages JSON to C string");
}

char* harmony_get_last_error(void) {
  if (!t_lastError) return nullptr;
  // Moved out and reset, so each error is handed over once and a second call returns null until
  // something fails again.
  std::string message = std::move(*t_lastError);
  t_lastError.reset();
  return copyCString(message);
}

void harmony_free_string(char* string) { std::free(string); }

// Pass the count that harmony_parser_tokens() gave: with 0 nothing is freed, which matches the
// null array it returns for no tokens.
void harmony_free_tokens(uint32_t* tokens, size_t count) {
  if (tokens && count) std::free(tokens);
}

// Follows the same rule as harmony_free_tokens(): the pointer must come from malloc and the count
// must not be 0 for the block to be freed.
void harmony_free_bytes(uint8_t* bytes, size_t count) {
  if (bytes && count) std::free(bytes);
}

}  // extern "C"

// Has C++ linkage, as it takes a string_view, and reports through `err` instead of the thread's
// last error. The caller owns the handle and releases it with harmony_encoding_free().
HarmonyEncodingHandle* harmonyTestEncodingFromRankText(std::string_view rankText, std::string& err) {
  auto encoding = chatfmt::testing::encodingFromRankText(rankText, err);
  return encoding ? new HarmonyEncodingHandle{std::move(*encoding)} : nullptr;
}
