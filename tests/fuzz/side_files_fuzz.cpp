// Side files of the dialogs and streams of model output. The input's first byte picks the kind:
//  - 0, the draft-to-target token map: the next two bytes give the target vocabulary (1 to
//    65536), the rest is the map file. The map is refused with the JSON library's errors or
//    the runtime error naming an entry outside the vocabulary; an accepted map has one entry
//    per element of the document, each a target id.
//  - 1, a token stream split into chat-format messages over a byte vocabulary: the next byte
//    picks the parser's role (none, the five roles, an unknown one), the one after it the
//    strict switch (its low bit), the rest are tokens: a byte is its own rank, and 0xFF
//    escapes the byte after it (0xFF itself; below 0x80 the marker and reserved ids from the
//    first after the ranks on; then ranks past the byte vocabulary; then the last ids and ids
//    past the end). Every failing call leaves one message of its kind (none comes out when it
//    quotes a NUL byte), the parser keeps every token fed, its state and messages are JSON of
//    their documented shapes, and the one-shot parse of the same tokens gives the streamed
//    messages exactly when every token and the end of stream were accepted.
//  - 2, a look-up table file of the "lut" encoder: the next bytes pick the element type, the
//    embedding size (1 to 16), the context (size 1 to 32, a beginning-of-sequence token,
//    tags, truncation, text or ids) and the count of ids (or text bytes) after them; the rest
//    is the table. Only an empty table is refused; a table is taken whole and read only
//    through whole rows: each id's row is the table's bytes, an id whose row does not end
//    within the table is refused with the overflow error after the rows before it, and a text
//    gives the rows of its ids, at most the context size of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "bridges/harmony/ByteRanks.hpp"
#include "chatfmt/Markers.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "dunmar/encoders/LUT.hpp"
#include "harmony/HarmonyTestHooks.hpp"
#include "harmony/harmony_c.h"
#include "support/Paths.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;
using tevra::fuzz::check;

void tokenMap(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint64_t vocab = 1 + (uint64_t{data[0]} | uint64_t{data[1]} << 8);
  const std::string text = tevra::fuzz::text(data + 2, size - 2);
  std::vector<int32_t> map;
  try {
    map = dunmar::parseTokenMap(text.data(), text.size(), vocab);
  } catch (const nlohmann::json::exception&) {
    return;
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()).find("outside the vocabulary of " + std::to_string(vocab)) != std::string::npos ||
              std::string(e.what()) == "JSON text nested deeper than 512 levels",
          std::string("the token map was refused with ") + e.what());
    return;
  }
  for (const int32_t id : map) check(id >= 0 && static_cast<uint64_t>(id) < vocab, "a token map entry outside the vocabulary");
  const auto document = nlohmann::ordered_json::parse(text);
  const size_t elements = document.is_array() || document.is_object() ? document.size() : 1;
  check(map.size() == elements, "a token map of another length than its document");
}

// The returned string's text (released), or none for NULL.
std::optional<std::string> take(char* s) {
  if (s == nullptr) return std::nullopt;
  std::string text(s);
  harmony_free_string(s);
  return text;
}

// This thread's last error begins with `prefix` (or is `other`); the slot is empty
// afterwards. A message that quotes a NUL byte (a header's text) comes out as none.
void checkError(const char* prefix, const char* call, const char* other = nullptr) {
  const std::optional<std::string> error = take(harmony_get_last_error());
  if (error)
    check(error->rfind(prefix, 0) == 0 || (other != nullptr && *error == other),
          std::string(call) + " failed with " + *error);
}

std::vector<uint32_t> streamTokens(const uint8_t* data, size_t size) {
  std::vector<uint32_t> tokens;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0xFF || i + 1 == size) {
      tokens.push_back(data[i]);
      continue;
    }
    const uint8_t k = data[++i];
    if (k == 0xFF) {
      tokens.push_back(0xFF);
    } else if (k < 0x80) {
      tokens.push_back(chatfmt::ids::kRankCount + k);
    } else if (k < 0xC0) {
      tokens.push_back(256u + (k - 0x80u));
    } else {
      tokens.push_back(chatfmt::ids::kCount - 2 + (k - 0xC0u) % 4);
    }
  }
  return tokens;
}

const HarmonyEncodingHandle* byteEncoding() {
  static const HarmonyEncodingHandle* encoding = [] {
    std::string err;
    const HarmonyEncodingHandle* e = harmonyTestEncodingFromRankText(tevra::test::harmony::byteRankText(), err);
    check(e != nullptr, "the byte vocabulary was refused: " + err);
    return e;
  }();
  return encoding;
}

void checkParserShape(const HarmonyParserHandle* parser) {
  const std::optional<std::string> state = take(harmony_parser_state(parser));
  check(state.has_value(), "a parser without a state");
  const json s = json::parse(*state, nullptr, false);
  check(s.is_object() && s.contains("state") &&
            (s["state"] == "ExpectStart" || s["state"] == "Header" || s["state"] == "Content"),
        "a parser state of another shape: " + *state);
  const std::optional<std::string> messages = take(harmony_parser_messages(parser));
  check(messages.has_value(), "a parser without its messages");
  const json m = json::parse(*messages, nullptr, false);
  check(m.is_array(), "messages that are not a JSON array: " + *messages);
  for (const json& message : m)
    check(message.is_object() && message.contains("role") && message.contains("content"),
          "a message without its role or content: " + message.dump());
  if (s["state"] == "Content" && !take(harmony_parser_current_content(parser)))
    checkError("Failed to get current content: ", "harmony_parser_current_content",
               "Failed to convert content to C string");
}

void harmonyStream(const uint8_t* data, size_t size) {
  if (size < 2) return;
  static const char* const kRoles[] = {nullptr, "user", "assistant", "system", "developer", "tool", "Assistant"};
  const char* role = kRoles[data[0] % 7];
  const int32_t strict = data[1] & 1;
  const std::vector<uint32_t> tokens = streamTokens(data + 2, size - 2);
  // One-shot parsing refuses a null token pointer even for no tokens.
  static const uint32_t kNoToken = 0;
  const uint32_t* const tokenData = tokens.empty() ? &kNoToken : tokens.data();

  HarmonyParserHandle* parser = harmony_parser_new(byteEncoding(), role, strict);
  if (parser == nullptr) {
    checkError("Unknown role: ", "harmony_parser_new");
    check(harmony_parse_messages_from_completion_tokens(byteEncoding(), tokenData, tokens.size(), role,
                                                        strict) == nullptr,
          "one-shot parsing took a role the parser refused");
    checkError("Unknown role: ", "harmony_parse_messages_from_completion_tokens");
    return;
  }
  bool accepted = true;
  for (const uint32_t token : tokens) {
    if (!harmony_parser_process(parser, token)) {
      checkError("Failed to process token: ", "harmony_parser_process");
      accepted = false;
    }
  }
  checkParserShape(parser);
  uint32_t* fed = nullptr;
  size_t count = 0;
  check(harmony_parser_tokens(parser, &fed, &count) && count == tokens.size() &&
            std::equal(tokens.begin(), tokens.end(), fed),
        "the parser does not hold every token fed");
  harmony_free_tokens(fed, count);
  if (!harmony_parser_process_eos(parser)) {
    checkError("Failed to process EOS: ", "harmony_parser_process_eos");
    accepted = false;
  }
  checkParserShape(parser);

  const std::optional<std::string> oneShot = take(harmony_parse_messages_from_completion_tokens(
      byteEncoding(), tokenData, tokens.size(), role, strict));
  if (accepted) {
    check(oneShot.has_value() && *oneShot == take(harmony_parser_messages(parser)).value_or(""),
          "one-shot parsing differs from the stream");
  } else if (!oneShot) {
    checkError("Failed to parse messages: ", "harmony_parse_messages_from_completion_tokens");
  } else {
    check(false, "one-shot parsing accepted a stream the parser refused");
  }
  harmony_parser_free(parser);
}


struct TableKind {
  const char* name;
  uint64_t bits;
};
constexpr TableKind kTableKinds[] = {
    {"QNN_DATATYPE_FLOAT_32", 32},       {"QNN_DATATYPE_SFIXED_POINT_16", 16}, {"QNN_DATATYPE_UFIXED_POINT_16", 16},
    {"QNN_DATATYPE_SFIXED_POINT_8", 8},  {"QNN_DATATYPE_UFIXED_POINT_8", 8},   {"QNN_DATATYPE_UFIXED_POINT_4", 4},
    {"QNN_DATATYPE_FLOAT_16", 8},        {"QNN_DATATYPE_UNDEFINED", 8}};

// The messages a text encode may end with (the tokenizer's for text that is not UTF-8).
bool textRefusal(const std::string& what) {
  return what == "Input exceeds the context of the model." || what == "Error: T2E conversion overflow." ||
         what == "Failed to tokenize prompt, likely contains invalid UTF-8 character(s)";
}

// `rows` holds the table rows of `ids` (R bytes each) for the first `count` of them.
void checkRows(const std::vector<uint8_t>& rows, const std::vector<int32_t>& ids, size_t count, uint64_t r,
               const std::string& table) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t offset = uint64_t{static_cast<uint32_t>(ids[i])} * r;
    check(offset + r <= table.size() && std::memcmp(rows.data() + i * r, table.data() + offset, r) == 0,
          "a table row that is not the table's bytes");
  }
}

void lookupTable(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const TableKind& kind = kTableKinds[data[0] % std::size(kTableKinds)];
  const uint32_t embd = 1 + data[1] % 16;
  const uint8_t mode = data[2];
  const bool text = mode & 1, bos = mode & 2, tags = mode & 4, truncate = mode & 8;
  const uint32_t contextSize = 1 + (mode >> 4) * 2;
  const size_t count = data[3] % 64;
  const size_t used = 4 + (text ? count : 4 * count);
  if (size < used) return;
  const std::string table = tevra::fuzz::text(data + used, size - used);
  const std::filesystem::path path = tevra::fuzz::runDirectory() / "table.lut";
  tevra::fuzz::writeFile(path, table);

  static const std::shared_ptr<dunmar::Env> env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json());
  json config = {{"type", "lut"},
                 {"lut-path", path.string()},
                 {"tokenizer", (std::filesystem::path(tevra::test::sourceDir()) / "apps/tevra-run/tokenizer.json").string()},
                 {"truncate-input", truncate},
                 {"context", {{"size", contextSize}, {"n-vocab", 258}, {"n-embd", embd},
                              {"embedding-datatype", kind.name}, {"quant-param", {{"scale", 0.5}, {"offset", -3}}}}}};
  if (bos) config["context"]["bos-token"] = 256;
  if (tags) config["prompt"] = {{"tags", {"<s>", "</s>"}}};
  std::unique_ptr<dunmar::LUT> lut;
  try {
    lut = std::make_unique<dunmar::LUT>(env, config);
  } catch (const std::runtime_error& e) {
    check(table.empty() && std::string(e.what()) == "Embedding File not present.",
          std::string("a table was refused with ") + e.what());
    return;
  }
  check(!table.empty(), "an empty table was taken");
  const uint64_t r = embd * kind.bits / 8;
  check(lut->rowBytes() == r && lut->getEmbeddingLutSize() == table.size() &&
            std::memcmp(lut->getEmbeddingLut(), table.data(), table.size()) == 0,
        "the table is not the file's bytes in rows of the element type");
  std::string type;
  double scale = 0;
  int32_t offset = 0;
  float elementBytes = 0;
  lut->outputTensorQuantParam(type, scale, offset, elementBytes);
  check(type == kind.name && scale == 0.5 && offset == -3 && elementBytes == static_cast<float>(kind.bits) / 8,
        "a table's type and quantisation other than configured");

  std::vector<int32_t> ids;
  std::vector<uint8_t> rows(7, 0xA5);  // a caller's earlier contents
  if (text) {
    try {
      lut->encode(tevra::fuzz::text(data + 4, count), rows, ids);
    } catch (const std::runtime_error& e) {
      check(textRefusal(e.what()), std::string("a text encode failed with ") + e.what());
      return;
    }
    check(ids.size() <= contextSize && (!bos || (!ids.empty() && ids[0] == 256)),
          "a text gave more ids than the context or lost its first token");
    std::vector<uint32_t> dims;
    lut->output_dimensions(dims);
    check(dims == std::vector<uint32_t>{static_cast<uint32_t>(ids.size()), embd} && rows.size() == ids.size() * r,
          "a text encode of other dimensions than its ids");
    if (!ids.empty()) check(lut->getLastToken() == ids.back(), "the last token is not the text's last id");
    checkRows(rows, ids, ids.size(), r, table);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    int32_t id = 0;
    std::memcpy(&id, data + 4 + 4 * i, 4);
    ids.push_back(id);
  }
  size_t fit = 0;
  while (fit < ids.size() && uint64_t{static_cast<uint32_t>(ids[fit])} * r + r <= table.size()) ++fit;
  try {
    lut->encode(ids, rows);
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()) == "Error: T2E conversion overflow." && fit < ids.size() && r != 0,
          std::string("ids were refused with ") + e.what());
    check(rows.size() == ids.size() * r, "refused ids left rows of another size");
    checkRows(rows, ids, fit, r, table);
    return;
  }
  check(r == 0 || fit == ids.size(), "ids past the table were converted");
  check(rows.size() == ids.size() * r, "converted ids gave rows of another size");
  checkRows(rows, ids, ids.size(), r, table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0]) {
    case 0: tokenMap(data + 1, size - 1); break;
    case 1: harmonyStream(data + 1, size - 1); break;
    case 2: lookupTable(data + 1, size - 1); break;
    default: break;
  }
  return 0;
}
