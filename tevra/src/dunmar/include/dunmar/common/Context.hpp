// The model context of a dialog, encoder or engine: the model's sizes and special tokens that
// the engine layer needs before any model is loaded, and the grammar settings. Immutable once
// built; made only by Context::create, so it is always held by shared ownership.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/State.hpp"

namespace dunmar {

class Env;

class Context : public State, public std::enable_shared_from_this<Context> {
  struct Token {};

 public:
  // Builds the context from its "context" object; the JSON library's type errors (302) of a
  // wrongly typed key leave it.
  static std::shared_ptr<Context> create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const nlohmann::json& config);
  // Parse the whole text first (parse errors pass on).
  static std::shared_ptr<Context> create(const std::shared_ptr<Env>& env, const std::string& name,
                                         std::istream& config);
  static std::shared_ptr<Context> create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const std::string& config);

  Context(Token, std::shared_ptr<Env> env, const std::string& name, const nlohmann::json& config);
  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& getName() const noexcept { return m_name; }
  const std::shared_ptr<Env>& getEnv() const noexcept { return m_env; }
  const nlohmann::json& getConfig() const noexcept { return *m_config; }

  uint64_t nCtx() const noexcept { return m_nCtx; }
  uint64_t nVocab() const noexcept { return m_nVocab; }
  uint64_t draftNVocab() const noexcept { return m_draftNVocab; }
  uint64_t nEmbd() const noexcept { return m_nEmbd; }
  uint64_t nPerLayerEmbd() const noexcept { return m_nPerLayerEmbd; }
  int32_t bosToken() const noexcept { return m_bos; }
  // The primary end token; -1 for none.
  int32_t eosToken() const noexcept { return m_eos; }
  int32_t padToken() const noexcept { return m_pad; }
  int32_t imgToken() const noexcept { return m_img; }
  int32_t embeddingLength() const noexcept { return m_embeddingLength; }
  // Every token that ends a generated sequence (no negative id).
  const std::unordered_set<int32_t>& eosTokens() const noexcept { return m_eosTokens; }
  bool isEos(int32_t token) const { return m_eosTokens.count(token) != 0; }
  // QNN data-type name of the model's embedding input.
  const std::string& embeddingDatatype() const noexcept { return m_embeddingDatatype; }

  const std::string& grammarBackend() const noexcept { return m_grammarBackend; }
  const std::string& grammarType() const noexcept { return m_grammarType; }
  const std::string& grammarFile() const noexcept { return m_grammarFile; }
  const std::string& grammarTokenizerJson() const noexcept { return m_grammarTokenizerJson; }

 private:
  std::string m_name;
  std::shared_ptr<Env> m_env;
  std::unique_ptr<const nlohmann::json> m_config;
  uint64_t m_nCtx = 0;
  uint64_t m_nVocab = 0;
  uint64_t m_draftNVocab = 0;
  uint64_t m_nEmbd = 0;
  uint64_t m_nPerLayerEmbd = 0;
  int32_t m_bos = -1;
  int32_t m_eos = -1;
  int32_t m_pad = -1;
  int32_t m_img = -1;
  int32_t m_embeddingLength = -1;
  std::unordered_set<int32_t> m_eosTokens;
  std::string m_embeddingDatatype;
  std::string m_grammarBackend;
  std::string m_grammarType;
  std::string m_grammarFile;
  std::string m_grammarTokenizerJson;
};

}  // namespace dunmar
