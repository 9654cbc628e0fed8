/*
 * Turns a JSON configuration into the settings of one model context. The stream and string forms
 * of create() parse their input and pass it to the JSON form, which constructs the object. The
 * constructor keeps its own copy of the configuration, then reads each setting with a default for
 * a missing key. Order matters there, because later settings fall back on earlier ones.
 */
#include "dunmar/common/Context.hpp"

#include <istream>
#include <vector>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"

namespace dunmar {

using nlohmann::json;

namespace {

// Sizes are numbers: booleans are the library's type error here.
uint64_t readSize(const json& config, const char* key, uint64_t fallback) {
  const json* value = findConfig(config, key);
  return value == nullptr ? fallback : tevra::config::numberToU64(*value);
}

}  // namespace

std::shared_ptr<Context> Context::create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const nlohmann::json& config) {
  return std::make_shared<Context>(Token{}, env, name, config);
}

std::shared_ptr<Context> Context::create(const std::shared_ptr<Env>& env, const std::string& name,
                                         std::istream& config) {
  // Malformed text makes parse() throw, so no context is created.
  return create(env, name, json::parse(config));
}

std::shared_ptr<Context> Context::create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const std::string& config) {
  return create(env, name, json::parse(config));
}

Context::Context(Token, std::shared_ptr<Env> env, const std::string& name,
                 const nlohmann::json& config)
    : m_name(name), m_env(std::move(env)), m_config(std::make_unique<const json>(config)) {
  if (m_env) {
    const auto logger = m_env->getLogger();
    // Checked first so that the configuration is not turned into text when nobody will log it.
    if (logger && logger->admits(kVerbose)) {
      tevra::logf(logger, kVerbose, "ctx-new: {} config {}", m_name, compactJson(config));
    }
  }

  // "size" serves as the fallback for "n-ctx": 2048 under "size" alone gives 2048, but an "n-ctx"
  // of 4096 beside it wins.
  m_nCtx = readSize(config, "size", 1024);
  m_nCtx = readSize(config, "n-ctx", m_nCtx);
  m_nVocab = readSize(config, "n-vocab", 32000);
  // Must follow n-vocab, whose value it takes when the draft has none of its own.
  m_draftNVocab = readSize(config, "draft-n-vocab", m_nVocab);
  m_nEmbd = readSize(config, "n-embd", 1024);
  m_nPerLayerEmbd = readSize(config, "n-per-layer-embd", 1024);
  m_bos = optionalConfig<int32_t>(config, "bos-token", -1);
  m_img = optionalConfig<int32_t>(config, "img-token", -1);
  m_embeddingLength = optionalConfig<int32_t>(config, "embedding-length", -1);
  m_embeddingDatatype =
      optionalConfig<std::string>(config, "embedding-datatype", "QNN_DATATYPE_FLOAT_32");

  const int32_t eot = optionalConfig<int32_t>(config, "eot-token", -1);
  if (eot >= 0) m_eosTokens.insert(eot);
  const json* eos = findConfig(config, "eos-token");
  if (eos == nullptr || eos->is_number_integer()) {
    // An absent "eos-token" reads as the integer -1.
    const int32_t v = eos == nullptr ? -1 : eos->get<int32_t>();
    // An end-of-turn id takes precedence as the main stop token, yet both ids enter the set:
    // "eot-token" 7 with "eos-token" 2 gives m_eos 7 and the set {2, 7}.
    m_eos = eot >= 0 ? eot : v;
    if (v >= 0) m_eosTokens.insert(v);
  } else if (eos->is_array() && !eos->empty()) {
    const auto tokens = eos->get<std::vector<int32_t>>();
    // In a list the first entry becomes m_eos even when "eot-token" is given. With [5, -1, 9] and
    // "eot-token" 7, m_eos is 5 and the set is {5, 7, 9}; negative ids are left out.
    m_eos = tokens.front();
    for (const int32_t t : tokens) {
      if (t >= 0) m_eosTokens.insert(t);
    }
  }
  // Read after the stop tokens because padding falls back on m_eos.
  m_pad = optionalConfig<int32_t>(config, "pad-token", m_eos);

  // Without this section the grammar members keep their initial values.
  if (const json* grammar = findConfig(config, "grammar")) {
    m_grammarBackend = optionalConfig<std::string>(*grammar, "backend", "");
    m_grammarType = optionalConfig<std::string>(*grammar, "type", "json-schema");
    m_grammarFile = optionalConfig<std::string>(*grammar, "file", "");
    m_grammarTokenizerJson = optionalConfig<std::string>(*grammar, "tokenizer-json", "");
  }
}

Context::~Context() = default;

}  // namespace dunmar
