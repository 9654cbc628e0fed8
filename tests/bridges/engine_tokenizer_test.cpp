// The engine tokenizer: creation from text and from paths (files and DLC records), the
// encode forms, and the streamed decoder's hold-back and left context.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Capture.hpp"
#include "support/ResourceManager.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogFixtures.hpp"

namespace {
namespace engine_tokenizer_test {

using nlohmann::json;

// Byte-level BPE: "é" is 0xC3 0xA9, whose byte characters are U+00C3 and U+00A9.
const std::string kByteLevel = R"({"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"use_regex":true},
  "decoder":{"type":"ByteLevel"},
  "model":{"type":"BPE","vocab":{"a":0,"b":1,"Ġ":2,"Ã":3,"©":4,"Ġb":5,"Ã©":6,"ï":7,"¿":8,"½":9},
  "merges":["Ġ b"]}})";

// Byte fallback with the decoder chain of sentencepiece-style definitions, whose Strip
// removes the leading space of the first token only.
const std::string kByteFallback = R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"Prepend","prepend":"▁"},
    {"type":"Replace","pattern":{"String":" "},"content":"▁"}]},
  "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
    {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]},
  "model":{"type":"BPE","unk_token":"<unk>","fuse_unk":true,"byte_fallback":true,
    "vocab":{"<unk>":0,"▁":1,"a":2,"b":3,"<0xE9>":4,"<0xBE>":5,"<0x98>":6,"▁a":7,"▁b":8,"H":9,"w":10,"▁w":11},
    "merges":["▁ a","▁ b","▁ w"]}})";

// Each test gets its own fixture object and with it its own environment, so the configuration of
// one test does not reach the next.
class EngineTokenizer : public ::testing::Test {
 protected:
  // The id travels as the one setting of the context. With -1 there is no beginning-of-sequence
  // token: tests that pass it and still ask for one find nothing put in front.
  std::shared_ptr<dunmar::Context> context(int bos) {
    return dunmar::Context::create(env, "ctx", json{{"bos-token", bos}});
  }
  // The context handle is local and is released on return, so the tests go on using the tokenizer
  // without holding its context. An unusable definition makes createFromJson throw, and the
  // exception passes through to the test.
  std::unique_ptr<dunmar::Tokenizer> fromJson(const std::string& def, int bos = -1) {
    auto ctx = context(bos);
    return dunmar::Tokenizer::createFromJson(*ctx, def);
  }
  std::shared_ptr<dunmar::Env> env = tevra::test::makeTestEnv();
};

TEST_F(EngineTokenizer, EncodeFormsAndBeginningOfSequence) {
  auto bos1 = fromJson(kByteLevel, 1);
  ASSERT_NE(bos1, nullptr);
  // The byte-level form spells the blank as Ġ and the one merge joins it to the b, so "a b" splits
  // into a and Ġb, ids 0 and 5.
  EXPECT_EQ(bos1->encode("a b"), (std::vector<int32_t>{0, 5}));
  // The 9 already in the vector shows that this form appends: it must survive in front of 0 and 5,
  // and the returned 2 covers the added ids alone.
  std::vector<int32_t> out{9};
  EXPECT_EQ(bos1->encode("a b", out), 2u);
  EXPECT_EQ(out, (std::vector<int32_t>{9, 0, 5}));
  out.clear();
  // The beginning-of-sequence id is written first but not counted, so out holds three ids while
  // the call returns 2.
  EXPECT_EQ(bos1->encode("a b", out, true), 2u);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 0, 5}));
  out.clear();
  // Empty text still gets the beginning-of-sequence id. A caller cannot take a returned 0 to mean
  // that out is unchanged.
  EXPECT_EQ(bos1->encode("", out, true), 0u);
  EXPECT_EQ(out, std::vector<int32_t>{1});
  auto none = fromJson(kByteLevel, -1);
  out.clear();
  EXPECT_EQ(none->encode("a", out, true), 1u);
  EXPECT_EQ(out, std::vector<int32_t>{0});
  // The length is given because a plain literal would end at the NUL. The b is id 1 here and not
  // 5, since no blank stands before it to merge with.
  EXPECT_EQ(none->encode(std::string("a\0b", 3)), (std::vector<int32_t>{0, 1}));  // NUL has no token
}

TEST_F(EngineTokenizer, InvalidUtf8ThrowsAndLeavesOutUnchanged) {
  auto t = fromJson(kByteLevel, 1);
  ASSERT_NE(t, nullptr);
  // 0xC3 opens a two-byte character and nothing follows. The valid "a " in front would give ids of
  // its own, so a form that wrote as it went would leave them in out.
  const std::string bad = "a \xC3";
  const std::string msg = "Failed to tokenize prompt, likely contains invalid UTF-8 character(s)";
  std::vector<int32_t> out{7};
  // The same vector serves all three forms. Its 7 must stand alone after each, which for the last
  // form also means that no beginning-of-sequence id was written before the throw.
  for (int form = 0; form < 3; ++form) {
    try {
      if (form == 0) t->encode(bad);
      if (form == 1) t->encode(bad, out);
      if (form == 2) t->encode(bad, out, true);
      // Reached when no exception came. It records the failure without leaving the loop, so the
      // remaining forms are still tried.
      ADD_FAILURE() << "form " << form << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), msg);
    }
    EXPECT_EQ(out, std::vector<int32_t>{7});
  }
}

TEST_F(EngineTokenizer, CreationFailures) {
  {
    // Descriptor 1 is standard output. The block ends the capture's life before the later cases,
    // so the expected text is what this first failure alone prints.
    tevra::test::FdCapture cap(1);
    try {
      // The definition followed by a second JSON value is no longer one JSON document, so the text
      // is refused as a whole although its first part is valid.
      fromJson(kByteLevel + " {}");
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "init tokenizer_ex failure by tokenizer-file");
    }
    EXPECT_EQ(cap.take(), "TokenizerEX(): Invalid config content for cfg-file\n");
  }
  // A vocabulary the reading accepts but the library refuses: refused with the library's
  // reason, from text and from a path, never a tokenizer that cannot encode.
  using tevra::test::kLibraryRefusalReason;
  const std::string refused = tevra::test::kLibraryRefusedTokenizerJson;
  try {
    fromJson(refused);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    // The prefix differs by source: a definition given as text is refused without a name, while
    // the path form below puts the path into the message.
    EXPECT_EQ(std::string(e.what()), std::string("The tokenizer library refused the definition: ") + kLibraryRefusalReason);
  }
  auto ctx = context(-1);
  tevra::test::TempDir dir;
  const std::string path = (dir.path() / "tokenizer.json").string();
  // The stream is a temporary that closes at the end of this statement, so the whole text is on
  // disk before the first attempt reads it.
  std::ofstream(path) << refused;
  for (int attempt = 0; attempt < 2; ++attempt) {  // nothing kept: the second reads it again
    try {
      dunmar::Tokenizer::create(*ctx, path, std::make_shared<tevra::ResourceManager>());
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "The tokenizer library refused the definition in " + path + ": " + kLibraryRefusalReason);
    }
  }
  try {
    // This path has not been loaded before, so a manager is needed and its absence is the error.
    // The call after it passes a manager and gets a different message, which keeps the two causes
    // apart.
    dunmar::Tokenizer::create(*ctx, "/nowhere/tokenizer.json", nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ResourceManager is null; cannot load tokenizer from: /nowhere/tokenizer.json");
  }
  auto rm = std::make_shared<tevra::ResourceManager>();
  try {
    dunmar::Tokenizer::create(*ctx, "/nowhere/tokenizer.json", rm);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ResourceManager failed to load tokenizer from: /nowhere/tokenizer.json");
  }
}

// Two creations from one path share the definition but not the state: the held bytes and the
// beginning-of-sequence id belong to the single tokenizer.
TEST_F(EngineTokenizer, PathsAreReadOnceAndEachCreationGetsItsOwnDecoder) {
  tevra::test::TempDir dir;
  const std::string path = (dir.path() / "tokenizer.json").string();
  std::ofstream(path) << kByteLevel;
  auto rm = std::make_shared<tevra::ResourceManager>();
  auto ctx = context(1);
  auto first = dunmar::Tokenizer::create(*ctx, path, rm);
  ASSERT_NE(first, nullptr);
  // Cached: no resource manager needed.
  auto second = dunmar::Tokenizer::create(*context(-1), path, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  // Id 3 is the byte 0xC3, the first half of é, so nothing can be given out yet. The byte waits in
  // this tokenizer until id 4 brings 0xA9 two calls later.
  EXPECT_EQ(first->decode({3}), "");
  EXPECT_EQ(second->decode({0}), "a");  // the first's pending byte is not shared
  EXPECT_EQ(first->decode({4}), "é");
  std::vector<int32_t> out;
  second->encode("a", out, true);
  EXPECT_EQ(out, std::vector<int32_t>{0});  // the second creation's context has no bos
  // Another spelling of the same file is the same definition, also without a manager.
  const std::string other = (dir.path() / "." / "tokenizer.json").string();
  // The extra "." makes the string differ while the file stays the same. With a null manager the
  // call can succeed only from the definition already held, so a lookup by the raw string would
  // fail here.
  EXPECT_NE(dunmar::Tokenizer::create(*ctx, other, nullptr), nullptr);
  // A file that is gone names nothing: the path is read anew, and that fails; the tokenizers
  // made before keep their definition.
  std::filesystem::remove(path);
  // The manager is passed here so that the throw comes from the missing file and not from a null
  // manager.
  EXPECT_THROW(dunmar::Tokenizer::create(*ctx, path, rm), std::runtime_error);
  // The earlier tokenizer still encodes after the file is deleted and the reading has failed, so a
  // failed creation must not disturb definitions in use.
  EXPECT_EQ(first->encode("a b"), (std::vector<int32_t>{0, 5}));
}

// The definition read by path is the one its bytes hold now: a relative path names the file
// of the current working directory, a replaced file is read anew, and a record belongs to its
// container. "hi" encodes as one token whose id differs between the three definitions.
TEST_F(EngineTokenizer, EachSourceOfBytesHasItsOwnDefinition) {
  // Only the vocabulary varies. The merge is the same in all three definitions, so "hi" comes out
  // as one token and its id tells which definition was used.
  const auto definition = [](const std::string& vocab) {
    return R"({"model":{"type":"BPE","vocab":{)" + vocab + R"(},"merges":["h i"]}})";
  };
  // The second and third vocabularies also have extra entries, x and y, so the texts differ in
  // length as well as in the ids.
  const std::string defs[] = {definition(R"("hi":0,"h":1,"i":2)"), definition(R"("h":0,"i":1,"hi":2,"x":3)"),
                              definition(R"("i":0,"hi":1,"h":2,"x":3,"y":4)")};
  // Entry i is the id of "hi" in defs[i]. A case with the indexes 0 and 2 therefore expects the
  // ids 0 and 1.
  const int32_t hiOf[] = {0, 2, 1};
  // Creates missing parent directories, then replaces any earlier content, since an output stream
  // opened this way truncates the file. The temporary stream closes before the return, so a
  // tokenizer made next reads the full text.
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  const auto container = [](const std::filesystem::path& path, const std::string& text) {
    json records = json::array({{{"name", "genai.artifact.tok.json"}, {"text", text}}});
    tevra::sim::fixtures::writeBytes(path.string(), tevra::sim::fixtures::makeDlc({{"records", records}}));
    return std::make_shared<tevra::ResourceManager>(path.string());
  };
  using Made = std::shared_ptr<dunmar::Tokenizer>;
  // A case carries out its own file changes and names the definitions its two tokenizers must
  // hold; the loop at the end does the encoding and comparing.
  struct Case {
    const char* what;
    // Makes the first tokenizer, changes what the path names, makes the second.
    std::function<std::pair<Made, Made>(const std::filesystem::path& dir, dunmar::Context& ctx)> make;
    int first;  // index of the definition each encodes with
    int second;
  };
  // One manager serves the cases that read plain files, so a difference between the first and
  // second tokenizer cannot come from a change of manager.
  auto rm = std::make_shared<tevra::ResourceManager>();
  const std::vector<Case> cases = {
      {"a relative path after the working directory changed",
       [&](const std::filesystem::path& dir, dunmar::Context& ctx) {
         write(dir / "a" / "tokenizer.json", defs[0]);
         write(dir / "b" / "tokenizer.json", defs[1]);
         std::pair<Made, Made> made;
         {
           // The inner block ends the life of this object before the next one is made. The same
           // relative name then stands for the file under a first and the file under b second.
           tevra::test::WorkingDirectory cwd(dir / "a");
           made.first = dunmar::Tokenizer::create(ctx, "tokenizer.json", rm);
         }
         tevra::test::WorkingDirectory cwd(dir / "b");
         made.second = dunmar::Tokenizer::create(ctx, "tokenizer.json", rm);
         return made;
       },
       0, 1},
      {"a file replaced by a rename",
       [&](const std::filesystem::path& dir, dunmar::Context& ctx) {
         write(dir / "tok.json", defs[0]);
         Made first = dunmar::Tokenizer::create(ctx, (dir / "tok.json").string(), rm);
         write(dir / "tok.json.new", defs[2]);
         // The rename puts a different file under the old name, while the case after it keeps the
         // file and changes its content. Both must be noticed.
         std::filesystem::rename(dir / "tok.json.new", dir / "tok.json");
         return std::pair{first, dunmar::Tokenizer::create(ctx, (dir / "tok.json").string(), rm)};
       },
       0, 2},
      {"a file rewritten in place",
       [&](const std::filesystem::path& dir, dunmar::Context& ctx) {
         write(dir / "tok.json", defs[0]);
         Made first = dunmar::Tokenizer::create(ctx, (dir / "tok.json").string(), rm);
         // The vocabulary written now differs in length from the one before, and the path string
         // is unchanged. Reusing what was kept for the path would give id 0 for "hi" where 2 is
         // expected.
         write(dir / "tok.json", defs[1]);
         return std::pair{first, dunmar::Tokenizer::create(ctx, (dir / "tok.json").string(), rm)};
       },
       0, 1},
      {"one record name in two containers",
       [&](const std::filesystem::path& dir, dunmar::Context& ctx) {
         Made first = dunmar::Tokenizer::create(ctx, "record://tok.json", container(dir / "one.dlc", defs[0]));
         // Path string and record name equal those of the first creation; only the container
         // behind the manager differs. A definition kept under the record path alone would return
         // the first one here.
         Made second = dunmar::Tokenizer::create(ctx, "record://tok.json", container(dir / "two.dlc", defs[2]));
         return std::pair{first, second};
       },
       0, 2},
      {"one file by two spellings",
       [&](const std::filesystem::path& dir, dunmar::Context& ctx) {
         write(dir / "tok.json", defs[1]);
         Made first = dunmar::Tokenizer::create(ctx, (dir / "tok.json").string(), rm);
         // Shared: the second needs no manager.
         return std::pair{first, dunmar::Tokenizer::create(ctx, (dir / "." / "tok.json").string(), nullptr)};
       },
       1, 1},
      {"one container opened twice",
       [&](const std::filesystem::path& dir, dunmar::Context& ctx) {
         // The container is written once. The second creation opens a new manager on the same
         // file, so equal bytes reached through two managers must give the same definition.
         Made first = dunmar::Tokenizer::create(ctx, "record://tok.json", container(dir / "one.dlc", defs[2]));
         return std::pair{first, dunmar::Tokenizer::create(ctx, "record://tok.json",
                                                           std::make_shared<tevra::ResourceManager>(
                                                               (dir / "one.dlc").string()))};
       },
       2, 2},
  };
  auto ctx = context(-1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory per case keeps files such as tok.json and one.dlc, which several cases use, from
    // carrying over into the next.
    tevra::test::TempDir dir;
    const auto [first, second] = c.make(dir.path(), *ctx);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Encoding happens after both creations, so the first tokenizer must have kept its own
    // definition while the second was read.
    EXPECT_EQ(first->encode("hi"), std::vector<int32_t>{hiOf[c.first]});
    EXPECT_EQ(second->encode("hi"), std::vector<int32_t>{hiOf[c.second]});
  }
}

TEST_F(EngineTokenizer, RecordPathLoadsFromTheContainer) {
  tevra::test::TempDir dir;
  const std::string dlc = (dir.path() / "model.dlc").string();
  json records = json::array({{{"name", "genai.artifact.tok.json"}, {"text", kByteFallback}}});
  tevra::sim::fixtures::writeBytes(dlc, tevra::sim::fixtures::makeDlc({{"records", records}}));
  auto rm = std::make_shared<tevra::ResourceManager>(dlc);
  auto t = dunmar::Tokenizer::create(*context(-1), "record://tok.json", rm);
  ASSERT_NE(t, nullptr);
  // The normalizer puts ▁ in front and turns the blank into ▁, giving "▁a▁b". The merges then join
  // each mark to its letter: ids 7 and 8.
  EXPECT_EQ(t->encode("a b"), (std::vector<int32_t>{7, 8}));
}

TEST_F(EngineTokenizer, StreamedDecodeHoldsUnfinishedCharacters) {
  auto t = fromJson(kByteLevel);
  ASSERT_NE(t, nullptr);
  // The held ids can be read through the concrete class alone, so the test needs the cast;
  // decoding itself goes through the base interface.
  auto* hf = dynamic_cast<dunmar::HFTokenizer*>(t.get());
  ASSERT_NE(hf, nullptr);
  EXPECT_EQ(t->decode({3}), "");
  EXPECT_EQ(hf->pendingIds(), std::vector<int32_t>{3});
  // The held 3 and the new 4 complete é, and the a after it is whole, so one call gives out both
  // and leaves nothing pending.
  EXPECT_EQ(t->decode({4, 0}), "éa");
  EXPECT_TRUE(hf->pendingIds().empty());
  // A literal U+FFFD (EF BF BD) at the end stays pending until more text comes.
  EXPECT_EQ(t->decode({7, 8, 9}), "");
  // The b shows that the replacement character was real text, so both come out together. The
  // literal is split because b is a hexadecimal digit and would be read into the escape.
  EXPECT_EQ(t->decode({1}), "\xEF\xBF\xBD" "b");
  EXPECT_EQ(t->decode({7, 8, 9}), "");
  // A reset drops the held ids instead of giving them out, so the empty decode that follows
  // returns nothing.
  t->resetDecoder();
  EXPECT_TRUE(hf->pendingIds().empty());
  EXPECT_EQ(t->decode({}), "");
  EXPECT_TRUE(t->clearDecoder());
}

// Decoded alone, id 8 becomes " b" and loses its blank to Strip, which is meant for the start of
// the text. The pieces add up to the input only if the decoder knows what came before.
TEST_F(EngineTokenizer, StreamedDecodeKeepsTextThatDecodersTreatAsFirst) {
  auto t = fromJson(kByteFallback);
  ASSERT_NE(t, nullptr);
  // The second text holds a character that is missing from the vocabulary and falls back to the
  // byte tokens 4, 5 and 6, so it also covers a character spread over three calls.
  for (const std::string text : {"a b", "a \xE9\xBE\x98 b"}) {
    // Without the reset the last ids of the previous text would count as left context, and the
    // first token would keep the blank that Strip must remove.
    t->resetDecoder();
    auto ids = t->encode(text);
    std::string streamed;
    for (int32_t id : ids) {
      std::string piece = t->decode({id});
      // A replacement character would mean that an unfinished byte sequence was given out instead
      // of held.
      EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << text;
      streamed += piece;
    }
    EXPECT_EQ(streamed, text);
  }
}

// The streamed step the caller inlines stays off while a collector is attached, so that every
// decode of a traced tokenizer records its scope, whole ids and held ones alike.
TEST_F(EngineTokenizer, EveryStreamedDecodeOfATracedTokenizerIsRecorded) {
  for (const std::string& def : {kByteLevel, kByteFallback}) {
    auto t = fromJson(def);
    ASSERT_NE(t, nullptr);
    // These ids exist in both vocabularies. In the byte-level one 3 and 4 are the halves of é, so
    // the fourth call completes what the third holds back.
    const std::vector<int32_t> ids{0, 5, 3, 4, 1, 2};
    std::string untraced, traced, piece;
    for (int32_t id : ids) untraced += t->decode({id});
    auto collector = std::make_shared<tevra::profiling::TraceLogger>();
    t->setTraceLogger(collector);
    t->resetDecoder();
    for (int32_t id : ids) {
      // This is the form that takes a pointer, a count and an output string. The string is reused,
      // so each call must replace its content; appending would repeat text and traced would not
      // match.
      t->decode(&id, 1, piece);
      traced += piece;
    }
    EXPECT_EQ(traced, untraced);
    json events = json::array();
    collector->writeTraceEvents(events);
    // Six ids in six calls give six events, the call that only holds a byte back included.
    EXPECT_EQ(events.size(), ids.size()) << events.dump();
    // With the collector detached the same ids must decode to the same text, and the count read
    // from the collector below must stay at six.
    t->setTraceLogger(nullptr);
    t->resetDecoder();
    std::string again;
    for (int32_t id : ids) again += t->decode({id});
    EXPECT_EQ(again, untraced);
    events = json::array();
    collector->writeTraceEvents(events);
    EXPECT_EQ(events.size(), ids.size());
  }
}

TEST_F(EngineTokenizer, VocabularyAndDefinition) {
  auto t = fromJson(kByteLevel);
  auto vocab = t->getVocab();
  // The position in the list is the token's id, and the entries keep the vocabulary's spelling:
  // index 5 is Ġb, not a blank and a b.
  ASSERT_EQ(vocab.size(), 10u);
  EXPECT_EQ(vocab[5], "Ġb");
  std::string cfg = t->getConfigJson();
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The input has no version member, so the text returned is not simply the input.
  EXPECT_EQ(cfg.rfind("{\"version\":\"1.0\"", 0), 0u);
  EXPECT_EQ(t->getTraceName(), std::string("Tokenizer"));
}

}  // namespace engine_tokenizer_test
}  // namespace
