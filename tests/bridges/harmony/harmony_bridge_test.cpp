// The chat-format C bridge over a small byte vocabulary: argument refusals and the last
// error, parser states and queries, failures that keep a parser usable, strict and lenient
// headers, content deltas and the JSON texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "HarmonyTestSupport.hpp"
#include "chatfmt/HeaderParser.hpp"
#include "chatfmt/Markers.hpp"
#include "chatfmt/Vocab.hpp"

namespace {
namespace harmony_bridge_test {

namespace th = tevra::test::harmony;

using th::lastError;
using th::take;

// Feeds `text` token by token; every token must be accepted.
void feed(HarmonyParserHandle* p, std::string_view text) {
  // A refused token ends feed but not the test that called it. The error is taken out of its slot
  // only when the check fails, so an accepted stream leaves that slot alone.
  for (uint32_t t : th::byteTokens(text)) ASSERT_TRUE(harmony_parser_process(p, t)) << *lastError();
}

// Copies the returned array and hands it back with the same count. A parser that has been fed
// nothing gives a count of 0 and an empty vector.
std::vector<uint32_t> tokensOf(const HarmonyParserHandle* p) {
  uint32_t* tokens = nullptr;
  size_t n = 0;
  EXPECT_TRUE(harmony_parser_tokens(p, &tokens, &n));
  std::vector<uint32_t> out(tokens, tokens + n);
  harmony_free_tokens(tokens, n);
  return out;
}

// Both helpers dereference the result, so they are for live parsers whose query returns a string;
// the null-handle checks call the bridge directly.
std::string state(const HarmonyParserHandle* p) { return *take(harmony_parser_state(p)); }
std::string messages(const HarmonyParserHandle* p) { return *take(harmony_parser_messages(p)); }

TEST(HarmonyBridge, EncodingCreationRefusesBadArguments) {
  struct Case {
    const char* name;
    const char* vocabPath;
    const char* message;
  };
  // The index in a message is where the bad sequence starts, and the byte count is the part that
  // was still valid. After 0xE0 the byte 0x80 is not allowed, so one byte is bad at index 2. Three
  // bytes of a four-byte character followed by A give three bad bytes, while the same three at the
  // end of the text are called incomplete. The last row has both arguments bad and shows that the
  // name is checked first.
  const Case cases[] = {
      {nullptr, nullptr, "Null encoding name"},
      {"harmonygptoss", nullptr, "Invalid encoding name: \"harmonygptoss\""},
      {"Harmony\"Gpt", nullptr, "Invalid encoding name: \"Harmony\\\"Gpt\""},
      {"", nullptr, "Invalid encoding name: \"\""},
      {"\xff", nullptr, "Invalid UTF-8 in encoding name: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe0\x80", nullptr, "Invalid UTF-8 in encoding name: invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xed\xa0\x80", nullptr, "Invalid UTF-8 in encoding name: invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x98" "A", nullptr, "Invalid UTF-8 in encoding name: invalid utf-8 sequence of 3 bytes from index 0"},
      {"x\xf0\x9f\x98", nullptr, "Invalid UTF-8 in encoding name: incomplete utf-8 byte sequence from index 1"},
      {"HarmonyGptOss", "/v/\xe4\xb8", "Invalid UTF-8 in vocab_path: incomplete utf-8 byte sequence from index 3"},
      {"\xff", "/v/\xe4\xb8", "Invalid UTF-8 in encoding name: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    // The message labels the case because the name can be null or hold bytes that do not print.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(harmony_encoding_new(c.name, c.vocabPath), nullptr);
    EXPECT_EQ(lastError(), c.message);
    EXPECT_EQ(lastError(), std::nullopt) << "the message is given once";
  }
}

TEST(HarmonyBridge, EncodingQueries) {
  // A null handle yields 0 here and NULL from the string queries. The error slot is what tells
  // such a 0 from a real answer.
  EXPECT_EQ(harmony_encoding_max_message_tokens(nullptr), 0u);
  EXPECT_EQ(lastError(), "Null encoding handle");
  EXPECT_EQ(take(harmony_encoding_name(nullptr)), std::nullopt);
  EXPECT_EQ(lastError(), "Null encoding handle");
  EXPECT_EQ(take(harmony_encoding_tokenizer_name(nullptr)), std::nullopt);
  EXPECT_EQ(lastError(), "Null encoding handle");

  th::Encoding e = th::byteEncoding();
  EXPECT_EQ(take(harmony_encoding_name(e.get())), "HarmonyGptOss");
  EXPECT_EQ(take(harmony_encoding_tokenizer_name(e.get())), "o200k_harmony");
  EXPECT_EQ(harmony_encoding_max_message_tokens(e.get()), 524288u);
  // The errors above were all taken, so an empty slot here means that the three successful queries
  // left no message behind.
  EXPECT_EQ(lastError(), std::nullopt);
}

// Roles are matched exactly: a capital letter, a trailing blank or an empty string is refused. The
// one-shot call must report the same message as the parser's creation.
TEST(HarmonyBridge, ParserCreationRefusesBadRoles) {
  th::Encoding e = th::byteEncoding();
  const std::pair<const char*, const char*> cases[] = {
      {"Assistant", "Unknown role: Assistant"},
      {"", "Unknown role: "},
      {"assistant ", "Unknown role: assistant "},
      {"\xc3", "Invalid UTF-8 in role: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [role, message] : cases) {
    EXPECT_EQ(harmony_parser_new(e.get(), role, 0), nullptr);
    EXPECT_EQ(lastError(), message);
    // A lone start marker would fail as an unfinished header if it were parsed. Getting the role
    // message instead shows that the role is checked before the tokens.
    const uint32_t token = chatfmt::ids::kStart;
    EXPECT_EQ(harmony_parse_messages_from_completion_tokens(e.get(), &token, 1, role, 0), nullptr);
    EXPECT_EQ(lastError(), message);
  }
  // Both arguments are null and the encoding is what gets reported. A null role alone is allowed
  // and means that the stream names its own.
  EXPECT_EQ(harmony_parser_new(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(lastError(), "Null encoding handle");
  // The temporary owner frees the parser at the end of the statement.
  for (const char* role : {"user", "assistant", "system", "developer", "tool"})
    EXPECT_NE(th::Parser(harmony_parser_new(e.get(), role, 1)), nullptr) << role;
}

TEST(HarmonyBridge, StatesAndQueries) {
  th::Encoding e = th::byteEncoding();

  // With a creation role the parser starts inside the header, as if the start marker had already
  // come; without one, below, it waits for that marker.
  th::Parser withRole(harmony_parser_new(e.get(), "assistant", 0));
  EXPECT_EQ(state(withRole.get()), R"({"state":"Header","header_tokens":[]})");
  EXPECT_EQ(take(harmony_parser_current_role(withRole.get())), "assistant");

  th::Parser p(harmony_parser_new(e.get(), nullptr, 0));
  EXPECT_EQ(state(p.get()), R"({"state":"ExpectStart"})");
  EXPECT_EQ(take(harmony_parser_current_content(p.get())), "") << "a real empty string";
  EXPECT_EQ(take(harmony_parser_current_role(p.get())), std::nullopt);
  EXPECT_EQ(take(harmony_parser_current_channel(p.get())), std::nullopt);
  EXPECT_EQ(take(harmony_parser_last_content_delta(p.get())), std::nullopt);
  EXPECT_EQ(lastError(), std::nullopt) << "none is no failure";
  EXPECT_EQ(tokensOf(p.get()), std::vector<uint32_t>{});
  EXPECT_EQ(messages(p.get()), "[]");

  // The header is cut inside the word on purpose. The state lists the ids collected so far without
  // the start marker: 97 and 115 for "as".
  feed(p.get(), "<|start|>as");
  EXPECT_EQ(state(p.get()), R"({"state":"Header","header_tokens":[97,115]})");
  // The message marker ends the header, and only then are role and channel known as fields of the
  // state.
  feed(p.get(), "sistant<|channel|>final<|message|>");
  EXPECT_EQ(state(p.get()),
            R"({"state":"Content","header":{"author":{"role":"assistant"},"recipient":null,)"
            R"("channel":"final","content_type":null},"content_tokens":[]})");
  EXPECT_EQ(take(harmony_parser_current_role(p.get())), "assistant");
  EXPECT_EQ(take(harmony_parser_current_channel(p.get())), "final");
  EXPECT_EQ(take(harmony_parser_current_recipient(p.get())), std::nullopt);
  EXPECT_EQ(take(harmony_parser_current_content_type(p.get())), std::nullopt);
  feed(p.get(), "Hi");
  EXPECT_EQ(take(harmony_parser_current_content(p.get())), "Hi");
  // The delta belongs to the last token alone, so after "Hi" it is "i" while the content is the
  // whole text.
  EXPECT_EQ(take(harmony_parser_last_content_delta(p.get())), "i");
  EXPECT_EQ(state(p.get()).substr(state(p.get()).find("\"content_tokens\"")),
            R"("content_tokens":[72,105]})");
  feed(p.get(), "<|end|>");
  EXPECT_EQ(take(harmony_parser_last_content_delta(p.get())), std::nullopt) << "a stop clears it";
  EXPECT_EQ(messages(p.get()), R"([{"role":"assistant","content":"Hi","channel":"final"}])");

  // A tool's answer with every header field, and the Content header of a named author.
  feed(p.get(), "<|start|>functions.lookup to=assistant<|channel|>commentary json<|message|>{\"a\":\"\\\"\"}");
  // Cut before the content tokens so that the comparison covers just the header part.
  EXPECT_EQ(state(p.get()).substr(0, state(p.get()).find(",\"content_tokens\"")),
            R"({"state":"Content","header":{"author":{"role":"tool","name":"functions.lookup"},)"
            R"("recipient":"assistant","channel":"commentary","content_type":"json"})");
  EXPECT_EQ(take(harmony_parser_current_recipient(p.get())), "assistant");
  EXPECT_EQ(take(harmony_parser_current_content_type(p.get())), "json");
  ASSERT_TRUE(harmony_parser_process_eos(p.get())) << "end of stream completes the content";
  EXPECT_EQ(messages(p.get()),
            R"([{"role":"assistant","content":"Hi","channel":"final"},)"
            R"({"role":"tool","name":"functions.lookup","recipient":"assistant",)"
            R"("content":"{\"a\":\"\\\"\"}","channel":"commentary","content_type":"json"}])");
  // The token list runs over the whole stream, markers and stops included, and is not emptied when
  // a message completes: 20 ids for the first message and 57 for the second. The end of stream
  // adds none.
  EXPECT_EQ(tokensOf(p.get()).size(), th::byteTokens("<|start|>assistant<|channel|>final<|message|>Hi<|end|>").size() +
                                          th::byteTokens("<|start|>functions.lookup to=assistant<|channel|>commentary json<|message|>{\"a\":\"\\\"\"}").size());
}

TEST(HarmonyBridge, FailuresKeepTheParserUsable) {
  th::Encoding e = th::byteEncoding();
  th::Parser p(harmony_parser_new(e.get(), nullptr, 0));

  // A byte where a start marker is due is refused, and the parser stays where it was. 'H' is id 72
  // in the byte vocabulary.
  EXPECT_FALSE(harmony_parser_process(p.get(), 'H'));
  EXPECT_EQ(lastError(), "Failed to process token: token id 72 where <|start|> (id 200006) must open a message");
  EXPECT_FALSE(harmony_parser_process(p.get(), 300000));
  EXPECT_EQ(lastError(), "Failed to process token: token id 300000 is outside the vocabulary of 201088 ids");
  // The count itself is the first id outside the vocabulary, so this is the boundary case next to
  // the far larger 300000.
  EXPECT_FALSE(harmony_parser_process(p.get(), chatfmt::ids::kCount));
  EXPECT_EQ(lastError(), "Failed to process token: token id 201088 is outside the vocabulary of 201088 ids");
  // Refused tokens are still recorded in the token list even though the state does not move, so
  // the list shows what was fed, not what was accepted.
  EXPECT_EQ(tokensOf(p.get()), (std::vector<uint32_t>{'H', 300000, chatfmt::ids::kCount}));
  EXPECT_EQ(state(p.get()), R"({"state":"ExpectStart"})");

  feed(p.get(), "<|start|>assistant");
  // The nine tokens are the letters of "assistant"; the start marker is not counted. The refusal
  // does not close the header, which takes more text in the next step.
  EXPECT_FALSE(harmony_parser_process_eos(p.get()));
  EXPECT_EQ(lastError(), "Failed to process EOS: end of stream inside a message header of 9 tokens");
  feed(p.get(), " to=a to=b");
  // The header is parsed when the message marker arrives, so the doubled recipient is noticed here
  // and not while its bytes are fed.
  EXPECT_FALSE(harmony_parser_process(p.get(), chatfmt::ids::kMessage));
  EXPECT_EQ(lastError(),
            "Failed to process token: invalid message header \"assistant to=a to=b\": second recipient "
            "\"to=b\" (at token id 200008)");
  // A refused message marker leaves the header open. The state is parsed because its list of
  // header tokens is long and of no interest here.
  EXPECT_EQ(nlohmann::json::parse(state(p.get())).at("state"), "Header") << "still in the header";

  // Content cut inside a character: the delta is empty, the content refused, the message
  // shows U+FFFD.
  th::Parser cut(harmony_parser_new(e.get(), "assistant", 0));
  // 0xE4 opens a three-byte character. The next byte, 0xB8, still leaves it one short, so both
  // deltas are empty strings, which is not the same as no delta.
  feed(cut.get(), "<|message|>A\xe4");
  EXPECT_EQ(take(harmony_parser_last_content_delta(cut.get())), "");
  EXPECT_EQ(take(harmony_parser_current_content(cut.get())), std::nullopt);
  EXPECT_EQ(lastError(), "Failed to get current content: incomplete utf-8 byte sequence from index 1");
  feed(cut.get(), "\xb8");
  EXPECT_EQ(take(harmony_parser_last_content_delta(cut.get())), "");
  EXPECT_TRUE(harmony_parser_process_eos(cut.get()));
  // The two bytes left over form one unfinished character and so become a single U+FFFD, not two.
  EXPECT_EQ(messages(cut.get()), "[{\"role\":\"assistant\",\"content\":\"A\xef\xbf\xbd\"}]");

  // A NUL byte cannot become a C string; the JSON escapes it.
  th::Parser nul(harmony_parser_new(e.get(), "assistant", 0));
  feed(nul.get(), "<|message|>a");
  // Fed by id because a literal passed to feed would end at the NUL byte.
  ASSERT_TRUE(harmony_parser_process(nul.get(), 0));
  EXPECT_EQ(take(harmony_parser_current_content(nul.get())), std::nullopt);
  EXPECT_EQ(lastError(), "Failed to convert content to C string");
  // The NUL is also the last delta, so this query fails for the same reason as the content, with a
  // message of its own.
  EXPECT_EQ(take(harmony_parser_last_content_delta(nul.get())), std::nullopt);
  EXPECT_EQ(lastError(), "Failed to convert content delta to C string");
  feed(nul.get(), "<|end|>");
  EXPECT_EQ(messages(nul.get()), R"([{"role":"assistant","content":"a\u0000"}])");

  // Null handles.
  EXPECT_FALSE(harmony_parser_process(nullptr, 1));
  EXPECT_EQ(lastError(), "Null parser handle");
  EXPECT_FALSE(harmony_parser_process_eos(nullptr));
  EXPECT_EQ(lastError(), "Null parser handle");
  // These are the eight string queries, called through pointers to one signature. Each must return
  // NULL and set the error again, since the check before has just taken it.
  for (auto query : {harmony_parser_current_role, harmony_parser_current_channel,
                     harmony_parser_current_recipient, harmony_parser_current_content_type,
                     harmony_parser_current_content, harmony_parser_last_content_delta,
                     harmony_parser_messages, harmony_parser_state}) {
    EXPECT_EQ(take(query(nullptr)), std::nullopt);
    EXPECT_EQ(lastError(), "Null parser handle");
  }
}

// Bytes go in one per token, and the delta after each is what has become certain: a complete
// character, or U+FFFD once the bytes can no longer form one.
TEST(HarmonyBridge, ContentDeltasAreTheCharactersEachTokenCompletes) {
  th::Encoding e = th::byteEncoding();
  struct Case {
    std::vector<std::string> pieces;  // fed one token per byte
    std::vector<std::string> deltas;  // the delta after each piece's last token
    const char* content;              // strict content, or nullptr when refused
    std::string message;              // the completed message's content
  };
  const std::string repl = "\xef\xbf\xbd";
  // 0xE4 waits, then A proves it broken, so the delta is U+FFFD and A together. 0xFF can start no
  // character and is replaced at once. 0xED waits, but 0xA0 may not follow it, so that one token
  // gives two replacements, and 0x80 gives a third. In the row that ends in 0xE4 0xB8 no token
  // settles the matter, so the replacement shows up in the finished message alone.
  const Case cases[] = {
      {{"ab", "c"}, {"b", "c"}, "abc", "abc"},
      {{"\xe4\xb8", "\xad"}, {"", "\xe4\xb8\xad"}, "\xe4\xb8\xad", "\xe4\xb8\xad"},
      {{"\xf0\x9f", "\x98\x80", "!"}, {"", "\xf0\x9f\x98\x80", "!"}, "\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {{"\xe4", "A"}, {"", repl + "A"}, nullptr, repl + "A"},
      {{"\xff", "b"}, {repl, "b"}, nullptr, repl + "b"},
      {{"\xc3\xa9", "\xe4\xb8"}, {"\xc3\xa9", ""}, nullptr, "\xc3\xa9" + repl},
      {{"\xed", "\xa0", "\x80"}, {"", repl + repl, repl}, nullptr, repl + repl + repl},
  };
  for (const Case& c : cases) {
    th::Parser p(harmony_parser_new(e.get(), "assistant", 0));
    feed(p.get(), "<|message|>");
    std::string joined;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      std::optional<std::string> delta;
      for (uint32_t t : th::byteTokens(c.pieces[i])) {
        ASSERT_TRUE(harmony_parser_process(p.get(), t));
        // Read after each token and joined, because the next token replaces it. The table compares
        // the last delta of a piece; the joined text covers those in between.
        delta = take(harmony_parser_last_content_delta(p.get()));
        // While content is open a delta must exist, even if it is empty.
        ASSERT_TRUE(delta);
        joined += *delta;
      }
      EXPECT_EQ(delta, c.deltas[i]) << "piece " << i;
    }
    auto content = take(harmony_parser_current_content(p.get()));
    if (c.content) {
      EXPECT_EQ(content, c.content);
    } else {
      EXPECT_EQ(content, std::nullopt);
    }
    // Drops the message left by a refused content read, so it does not stay in the slot for later
    // checks.
    lastError();
    feed(p.get(), "<|return|>");
    const auto list = nlohmann::json::parse(messages(p.get()));
    EXPECT_EQ(list.at(0).at("content"), c.message);
    if (c.content) {
      // Checked for valid text only. A character cut off at the end adds a U+FFFD to the message
      // that no delta carried, so there the two may differ.
      EXPECT_EQ(joined, c.message) << "the deltas make up the content";
    }
  }
}

// Each of the three stops ends a message's content: it completes the message without
// joining its text, and the next message opens after it.
TEST(HarmonyBridge, EveryStopCompletesTheContent) {
  th::Encoding e = th::byteEncoding();
  for (const char* stop : {"<|end|>", "<|return|>", "<|call|>"}) {
    SCOPED_TRACE(stop);
    // A new parser for each stop, so the expected list holds just the two messages fed here.
    th::Parser p(harmony_parser_new(e.get(), nullptr, 0));
    feed(p.get(), "<|start|>assistant to=functions.f<|channel|>commentary<|message|>{\"x\":1}");
    feed(p.get(), stop);
    EXPECT_EQ(state(p.get()), R"({"state":"ExpectStart"})");
    EXPECT_EQ(take(harmony_parser_last_content_delta(p.get())), std::nullopt);
    // The next message opens with its own start marker and author. It has no stop, so the end of
    // stream completes it and both messages are listed.
    feed(p.get(), "<|start|>functions.f to=assistant<|channel|>commentary<|message|>2");
    ASSERT_TRUE(harmony_parser_process_eos(p.get()));
    EXPECT_EQ(messages(p.get()),
              R"([{"role":"assistant","recipient":"functions.f","content":"{\"x\":1}","channel":"commentary"},)"
              R"({"role":"tool","name":"functions.f","recipient":"assistant","content":"2","channel":"commentary"}])");
  }
}

TEST(HarmonyBridge, StopInsideAHeaderStrictAndLenient) {
  th::Encoding e = th::byteEncoding();
  const std::string end = "<|end|>";
  // The last argument chooses the mode: 0 is lenient. There a stop inside the header completes the
  // message with empty content and keeps the channel read so far.
  th::Parser lenient(harmony_parser_new(e.get(), "assistant", 0));
  feed(lenient.get(), "<|channel|>final" + end);
  EXPECT_EQ(messages(lenient.get()), R"([{"role":"assistant","content":"","channel":"final"}])");
  EXPECT_EQ(state(lenient.get()), R"({"state":"ExpectStart"})");
  // The creation role serves the first message; the next one must open with a start marker and
  // name its own author.
  EXPECT_EQ(take(harmony_parser_current_role(lenient.get())), std::nullopt) << "the creation role is used up";

  // A nonzero value means strict, 7 as well as 1. The stop then counts as one more header token
  // and the message stays unfinished.
  th::Parser strict(harmony_parser_new(e.get(), "assistant", 7));
  feed(strict.get(), "<|channel|>final" + end);
  EXPECT_EQ(messages(strict.get()), "[]");
  const auto s = nlohmann::json::parse(state(strict.get()));
  EXPECT_EQ(s.at("state"), "Header");
  EXPECT_EQ(s.at("header_tokens").back(), chatfmt::ids::kEnd) << "the stop joins the header";
  // The end of stream cannot complete a header in this mode either, so nothing is added to the
  // messages and the call reports a failure.
  EXPECT_FALSE(harmony_parser_process_eos(strict.get()));
  EXPECT_EQ(lastError()->rfind("Failed to process EOS: ", 0), 0u);

  // Without a creation role the header's first word must name a role; a header that does
  // not parse gives the role alone.
  struct Case {
    const char* text;
    const char* messages;
  };
  // In the third row the blank right after the channel marker leaves the channel name empty. That
  // header does not parse, so just the role is kept. In the second row the header parses, and the
  // recipient stays with the message.
  const Case cases[] = {
      {"<|start|>user<|end|>", R"([{"role":"user","content":""}])"},
      {"<|start|>assistant to=x<|call|>", R"([{"role":"assistant","recipient":"x","content":""}])"},
      {"<|start|>assistant<|channel|> x<|return|>", R"([{"role":"assistant","content":""}])"},
      {"<|start|>functions.f to=assistant<|end|>", "[]"},
      {"<|start|>nobody<|end|>", "[]"},
  };
  for (const Case& c : cases) {
    th::Parser p(harmony_parser_new(e.get(), nullptr, 0));
    feed(p.get(), c.text);
    EXPECT_EQ(messages(p.get()), c.messages) << c.text;
  }
}

// Calls the header parser directly on text, without tokens or a parser state, so each rule can be
// checked with and without a role given from outside.
TEST(HarmonyBridge, HeaderRules) {
  using chatfmt::Role;
  struct Case {
    const char* text;
    std::optional<Role> given;
    const char* expected;  // role|name|recipient|channel|content type, or "!" + reason
  };
  // Given a role, the header may repeat it or leave it out. A different word is then no role but a
  // content type: "system" under a given assistant ends up in the last field. The recipient may
  // stand before or after the channel, and the constrain marker stays part of the content type.
  const Case cases[] = {
      {"assistant<|channel|>final", {}, "assistant|||final|"},
      {"assistant<|channel|>commentary to=functions.get_weather <|constrain|>json", {},
       "assistant||functions.get_weather|commentary|<|constrain|>json"},
      {"assistant to=functions.f<|constrain|>json<|channel|>commentary", {},
       "assistant||functions.f|commentary|<|constrain|>json"},
      // The channel name ends at the next marker.
      {"assistant<|channel|>commentary<|constrain|>json", {}, "assistant|||commentary|<|constrain|>json"},
      {"functions.get_weather to=assistant<|channel|>commentary", {},
       "tool|functions.get_weather|assistant|commentary|"},
      {"  user\t\n", {}, "user||||"},
      {"<|channel|>final", Role::Assistant, "assistant|||final|"},
      {"assistant<|channel|>final", Role::Assistant, "assistant|||final|"},
      {"to=x", Role::User, "user||x||"},
      {"system", Role::Assistant, "assistant||||system"},
      {"<|channel|>", {}, "!empty channel"},
      {"user<|channel|> final", {}, "!empty channel"},
      {"", {}, "!no role"},
      {"nobody", {}, "!unknown role \"nobody\""},
      {"user to=a to=b", {}, "!second recipient \"to=b\""},
      {"user a b", {}, "!second content type \"b\""},
  };
  // Absent and empty fields print alike, so "user||||" is a header with a role and nothing else.
  const auto opt = [](const std::optional<std::string>& v) { return v.value_or(""); };
  for (const Case& c : cases) {
    chatfmt::Header h;
    std::string err;
    std::string got;
    if (chatfmt::parseHeader(c.text, c.given, h, err)) {
      got = std::string(chatfmt::roleName(h.author.role)) + "|" + opt(h.author.name) + "|" +
            opt(h.recipient) + "|" + opt(h.channel) + "|" + opt(h.contentType);
    } else {
      // The error quotes the header text before the reason. Cutting after the first quote, colon
      // and blank leaves the reason: from the header "user a b" it is: second content type "b".
      got = "!" + err.substr(err.find("\": ") + 3);
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(HarmonyBridge, TokensAndOneShotArguments) {
  th::Encoding e = th::byteEncoding();
  // Starts at 7 so that the 0 expected further down must have been written by the call.
  size_t n = 7;
  uint32_t* tokens = nullptr;
  // The parser is null as well in these three calls. The output pointers are checked first, and
  // the handle is reported once both of them are given.
  EXPECT_FALSE(harmony_parser_tokens(nullptr, nullptr, &n));
  EXPECT_EQ(lastError(), "Null output pointer argument");
  EXPECT_FALSE(harmony_parser_tokens(nullptr, &tokens, nullptr));
  EXPECT_EQ(lastError(), "Null output pointer argument");
  EXPECT_FALSE(harmony_parser_tokens(nullptr, &tokens, &n));
  EXPECT_EQ(lastError(), "Null parser handle");
  th::Parser p(harmony_parser_new(e.get(), nullptr, 0));
  ASSERT_TRUE(harmony_parser_tokens(p.get(), &tokens, &n));
  EXPECT_EQ(n, 0u);

  // A null token pointer is refused even with a count of 0, while a valid pointer with the same
  // count is an empty stream and gives an empty list.
  EXPECT_EQ(harmony_parse_messages_from_completion_tokens(e.get(), nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(lastError(), "Null pointer argument");
  const uint32_t one = chatfmt::ids::kStart;
  EXPECT_EQ(harmony_parse_messages_from_completion_tokens(nullptr, &one, 1, nullptr, 0), nullptr);
  EXPECT_EQ(lastError(), "Null pointer argument");
  EXPECT_EQ(take(harmony_parse_messages_from_completion_tokens(e.get(), &one, 0, nullptr, 0)), "[]");

  // Each of these streams fails as a whole. In the third the given role opens the header, so the
  // channel marker is its one token and the stream ends inside it.
  const struct {
    const char* text;
    const char* role;
    const char* error;
  } failing[] = {
      {"x", nullptr, "Failed to parse messages: token id 120 where <|start|> (id 200006) must open a message"},
      {"<|start|>assistant", nullptr, "Failed to parse messages: end of stream inside a message header of 9 tokens"},
      {"<|channel|>", "user", "Failed to parse messages: end of stream inside a message header of 1 tokens"},
  };
  for (const auto& f : failing) {
    const auto t = th::byteTokens(f.text);
    EXPECT_EQ(harmony_parse_messages_from_completion_tokens(e.get(), t.data(), t.size(), f.role, 0), nullptr);
    EXPECT_EQ(lastError(), f.error);
  }
  // The given role replaces the start marker and author of the first message. The last message has
  // no stop and is completed by the end of the tokens.
  const auto t = th::byteTokens("<|message|>Hi<|end|><|start|>user<|message|>Yo");
  EXPECT_EQ(take(harmony_parse_messages_from_completion_tokens(e.get(), t.data(), t.size(), "assistant", 1)),
            R"([{"role":"assistant","content":"Hi"},{"role":"user","content":"Yo"}])");

  // The release functions accept null, with a nonzero count too. The bytes form also takes a block
  // that came from malloc.
  harmony_free_string(nullptr);
  harmony_free_tokens(nullptr, 3);
  harmony_free_bytes(nullptr, 0);
  harmony_free_bytes(static_cast<uint8_t*>(std::malloc(1)), 1);
  harmony_encoding_free(nullptr);
  harmony_parser_free(nullptr);
}

TEST(HarmonyBridge, ParserOutlivesItsEncoding) {
  th::Encoding e = th::byteEncoding();
  th::Parser p(harmony_parser_new(e.get(), "assistant", 0));
  // The encoding handle is freed before the first token, so the parser must keep whatever part of
  // the vocabulary it needs.
  e.reset();
  feed(p.get(), "<|channel|>final<|message|>still here<|return|>");
  EXPECT_EQ(messages(p.get()), R"([{"role":"assistant","content":"still here","channel":"final"}])");
}

// Token streams are outside input: random mixtures of markers, bytes and ids past the
// vocabulary, every query after every token (run under the sanitizers in CI).
TEST(HarmonyBridge, RandomStreamsKeepEveryResultWellFormed) {
  th::Encoding e = th::byteEncoding();
  // Besides the markers with a meaning, the list has 200000, which reads as a reserved text, and
  // the last id of the vocabulary.
  const uint32_t markers[] = {chatfmt::ids::kStart,   chatfmt::ids::kMessage, chatfmt::ids::kEnd,
                              chatfmt::ids::kReturn,  chatfmt::ids::kCall,    chatfmt::ids::kChannel,
                              chatfmt::ids::kConstrain, 200000, chatfmt::ids::kCount - 1};
  // A fixed start value gives the same streams in each run, so a failure can be repeated. It must
  // not be zero, because shifts and exclusive ors would keep it zero.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const char* roles[] = {nullptr, "assistant", "tool"};
  for (int stream = 0; stream < 150; ++stream) {
    // The two remainders run through all six pairs of role and mode, 25 streams for each.
    th::Parser p(harmony_parser_new(e.get(), roles[stream % 3], stream % 2));
    std::vector<uint32_t> fed;
    for (int i = 0; i < 120; ++i) {
      const uint64_t r = next();
      // A byte is the default, about one token in four becomes a marker, and about one in 97 is
      // replaced by an id past the vocabulary, which overrides the other two. The id comes from
      // higher bits than those that dominate the choice.
      uint32_t token = static_cast<uint32_t>(r >> 8) % 256;
      if (r % 4 == 0) token = markers[(r >> 20) % std::size(markers)];
      // The shift leaves at most 24 bits, so the sum fits the 32-bit id and stays at or above the
      // count.
      if (r % 97 == 0) token = chatfmt::ids::kCount + static_cast<uint32_t>(r >> 40);
      fed.push_back(token);
      // The result is ignored, since many of these tokens are refused. What matters is that the
      // queries after it still work.
      harmony_parser_process(p.get(), token);
      // No value is compared, because NULL is a valid answer here. Taking the result releases the
      // string, so a stream leaks none of them.
      for (auto query : {harmony_parser_current_role, harmony_parser_current_channel,
                         harmony_parser_current_recipient, harmony_parser_current_content_type,
                         harmony_parser_current_content, harmony_parser_last_content_delta})
        take(query(p.get()));
      EXPECT_TRUE(nlohmann::json::accept(state(p.get())));
    }
    harmony_parser_process_eos(p.get());
    const auto list = nlohmann::json::parse(messages(p.get()));
    EXPECT_TRUE(list.is_array());
    // Accepted or refused, each token fed must be in the list, in order.
    EXPECT_EQ(tokensOf(p.get()), fed);
    lastError();
  }
}

TEST(HarmonyBridge, RankTextRefusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Lines are counted from 1 and ranks from 0 without a gap. The last two rows have the value 0
  // but are not written as a plain 0, and they are refused. "QQ=" has the wrong length, and "Q@=="
  // has a character outside the base64 alphabet.
  const Case cases[] = {
      {"QQ== 0\nQg== 2\n", "line 2: rank 2 where 1 was due"},
      {"QQ== 0\nQg== 1", "line 2: no line feed at the end"},
      {"QQ==0\n", "line 1: no blank between token and rank"},
      {"QQ= 0\n", "line 1: \"QQ=\" is not padded base64"},
      {"Q@== 0\n", "line 1: \"Q@==\" is not padded base64"},
      {"QQ== -0\n", "line 1: rank -0 where 0 was due"},
      {"QQ== 00000000000000000000\n", "line 1: rank 00000000000000000000 where 0 was due"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(chatfmt::Vocab::fromRankText(c.text, err), nullptr) << c.text;
    EXPECT_EQ(err, c.error);
  }
  std::string err;
  // "QQ==" is the one byte A and "QUI=" is the two bytes AB, so a token may be longer than one
  // byte.
  auto v = chatfmt::Vocab::fromRankText("QQ== 0\nQUI= 1\n", err);
  ASSERT_NE(v, nullptr) << err;
  EXPECT_EQ(v->bytes(0), "A");
  EXPECT_EQ(v->bytes(1), "AB");
  EXPECT_EQ(v->bytes(2), "") << "ranks the text does not reach";
  // Marker and reserved texts do not come from the rank text: they are there although just two
  // ranks were given.
  EXPECT_EQ(v->bytes(chatfmt::ids::kStart), "<|start|>");
  EXPECT_EQ(v->bytes(200000), "<|reserved_200000|>");
  EXPECT_EQ(v->bytes(chatfmt::ids::kCount - 1), "<|reserved_201087|>");
}

}  // namespace harmony_bridge_test
}  // namespace
