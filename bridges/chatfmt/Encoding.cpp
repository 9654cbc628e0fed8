/*
 * Builds the encoding around a vocabulary and compares requested names with the single accepted
 * one. Both factories pass the vocabulary loader's reason on through err and construct only from a
 * non-null pointer, which vocab() relies on when it dereferences.
 */
#include "chatfmt/Encoding.hpp"

#include "chatfmt/VocabSource.hpp"

namespace chatfmt {

// Nullopt means accepted. A refused name comes back quoted and escaped: a"b becomes "a\"b".
std::optional<std::string> Encoding::checkName(std::string_view name) {
  if (name == kName) return std::nullopt;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::optional<Encoding> Encoding::load(std::string& err) {
  auto vocab = loadVocab(err);
  if (!vocab) return std::nullopt;
  return Encoding(std::move(vocab));
}

Encoding::Encoding(std::shared_ptr<const Vocab> vocab)
    : m_name(kName), m_tokenizerName("o200k_harmony"), m_maxMessageTokens(524288),
      m_vocab(std::move(vocab)) {}

namespace testing {
std::optional<Encoding> encodingFromRankText(std::string_view rankText, std::string& err) {
  auto vocab = Vocab::fromRankText(rankText, err);
  if (!vocab) return std::nullopt;
  return Encoding(std::move(vocab));
}
}  // namespace testing

}  // namespace chatfmt
