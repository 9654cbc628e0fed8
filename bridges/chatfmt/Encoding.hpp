// The one encoding of the chat format, "HarmonyGptOss": its names, its message token limit
// and the vocabulary, shared by reference count with every copy (a copy is O(1)).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chatfmt/Vocab.hpp"

namespace chatfmt {

class Encoding {
 public:
  static constexpr std::string_view kName = "HarmonyGptOss";

  // Refuses any name but kName (case-sensitive): the reason quotes the name given.
  static std::optional<std::string> checkName(std::string_view name);

  // Loads the vocabulary (see VocabSource.hpp); nullopt with a reason.
  static std::optional<Encoding> load(std::string& err);

  explicit Encoding(std::shared_ptr<const Vocab> vocab);

  const std::string& name() const { return m_name; }
  const std::string& tokenizerName() const { return m_tokenizerName; }
  uint64_t maxMessageTokens() const { return m_maxMessageTokens; }
  const Vocab& vocab() const { return *m_vocab; }

 private:
  std::string m_name;
  std::string m_tokenizerName;
  uint64_t m_maxMessageTokens;
  std::shared_ptr<const Vocab> m_vocab;  // never null
};

namespace testing {
// An encoding over a small rank text, without the pinned check (fast parser tests).
std::optional<Encoding> encodingFromRankText(std::string_view rankText, std::string& err);
}  // namespace testing

}  // namespace chatfmt
