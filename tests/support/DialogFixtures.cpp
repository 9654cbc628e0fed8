/*
 * Builds the tokenizer and the configurations that dialog tests run on. The DialogFixture
 * constructor registers the scripted engine, writes the tokenizer into a temporary directory and
 * names that directory as the models path, so the bare file name in config() can be found there.
 * sequenceConfig starts from config() and swaps in sequence-model engines.
 */
#include "DialogFixtures.hpp"

#include <fstream>

#include "TestEngine.hpp"
#include "dunmar/common/Env.hpp"
#include "ScriptedEngine.hpp"

namespace tevra::test {

std::string perCharTokenizerJson(size_t extraTokens) {
  nlohmann::json vocab = nlohmann::json::object();
  for (int c = 32; c < 127; ++c) vocab[std::string(1, static_cast<char>(c))] = c - 32;
  vocab["<s>"] = kBosToken;
  vocab["</s>"] = kEosToken;
  // Extra ids follow the special tokens: "t0" is 97 and "t1" is 98. The "n-vocab" of 97 in
  // config() counts none of them.
  for (size_t i = 0; i < extraTokens; ++i) vocab["t" + std::to_string(i)] = kEosToken + 1 + i;
  nlohmann::json added = nlohmann::json::array();
  for (const int32_t id : {kBosToken, kEosToken}) {
    added.push_back({{"id", id},
                     {"content", id == kBosToken ? "<s>" : "</s>"},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  // With no merges, BPE never joins characters, so each one stays a token of its own; the Fuse
  // decoder concatenates the pieces without separators.
  const nlohmann::json definition = {
      {"version", "1.0"},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer", nullptr},
      {"post_processor", nullptr},
      {"decoder", {{"type", "Fuse"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
  return definition.dump();
}

DialogFixture::DialogFixture() {
  registerScriptedEngine();
  std::ofstream(m_dir.path() / "tokenizer.json") << perCharTokenizerJson();
  m_env = makeTestEnv(nlohmann::json{{"path", {{"models", m_dir.path().string()}}}});
}

nlohmann::json DialogFixture::config() const {
  return {{"context", {{"size", 64}, {"n-vocab", 97}, {"bos-token", kBosToken},
                       {"eos-token", kEosToken}}},
          {"tokenizer", "tokenizer.json"},
          {"sampler", {{"type", "basic"}, {"temp", 0.0}}},
          {"engine", {{"type", "scripted"}, {"role", "primary"}}}};
}

nlohmann::json DialogFixture::sequenceConfig(const std::string& type, const nlohmann::json& target,
                                             const nlohmann::json& draft, uint64_t nCtx) const {
  nlohmann::json c = config();
  c["type"] = type;
  c["context"]["size"] = nCtx;
  // The outer braces are the array's element list and the next pair the engine object. The single
  // engine of config() is replaced, so a null draft leaves an array of one.
  c["engine"] = nlohmann::json::array({{{"type", "scripted"}, {"role", "primary"}, {"sequence", target}}});
  if (!draft.is_null()) c["engine"].push_back({{"type", "scripted"}, {"role", "secondary"}, {"sequence", draft}});
  return c;
}

}  // namespace tevra::test
