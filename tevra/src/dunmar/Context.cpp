/*
 * Turns a JSON config into the sizes, special tokens and grammar settings of a Context. The
 * create() overloads end in the constructor, which keeps its own copy of the config and then reads
 * the keys through findKey(), readSize(), readToken() or optionalConfig(). Order matters there, as
 * some later defaults use values read earlier.
 */
#include "dunmar/Context.hpp"

#include <cmath>
#include <istream>
#include <limits>
#include <vector>

#include "dunmar/ConfigUtils.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"

namespace dunmar {

namespace {

using nlohmann::json;

// The pointer refers into config, so it must not outlive it. A key holding null counts as present
// and skips the fallback.
const json* findKey(const json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  const auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

// Sizes: integers (a negative one taken modulo 2^64) and floating-point numbers truncated
// toward zero, negative ones giving 0; anything else is the library's type error.
uint64_t readSize(const json& config, const char* key, uint64_t fallback) {
  const json* value = findKey(config, key);
  if (value == nullptr) return fallback;
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Written as a negation so that NaN also gives 0.
    if (!(d > 0.0)) return 0;
    // The bound is 2^64; casting a double that large or larger would be undefined.
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return value->get<uint64_t>();
}

// Tokens: integers, booleans, floating-point numbers truncated toward zero (saturating).
int32_t toToken(const json& value) {
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
      return std::numeric_limits<int32_t>::min();
    }
    if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
      return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(d);
  }
  return value.get<int32_t>();
}

int32_t readToken(const json& config, const char* key, int32_t fallback) {
  const json* value = findKey(config, key);
  return value == nullptr ? fallback : toToken(*value);
}

}  // namespace

std::shared_ptr<Context> Context::create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const nlohmann::json& config) {
  return std::make_shared<Context>(Token{}, env, name, config);
}

std::shared_ptr<Context> Context::create(const std::shared_ptr<Env>& env, const std::string& name,
                                         std::istream& config) {
  return create(env, name, json::parse(config));
}

std::shared_ptr<Context> Context::create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const std::string& config) {
  return create(env, name, json::parse(config));
}

Context::Context(Token, std::shared_ptr<Env> env, const std::string& name,
                 const nlohmann::json& config)
    : m_name(name), m_env(std::move(env)), m_config(std::make_unique<const json>(config)) {
  // The env parameter has been moved from by now, so the member is used. The level is tested first
  // to spare dumping the config for nothing.
  if (m_env) {
    const auto logger = m_env->getLogger();
    if (logger && logger->admits(kVerbose)) {
      tevra::logf(logger, kVerbose, "ctx-new: {} config {}", m_name, compactJson(config));
    }
  }

  // "n-ctx" wins over "size": 2048 under "size" alone gives 2048, and adding an "n-ctx" of 4096
  // gives 4096.
  m_nCtx = readSize(config, "size", 1024);
  m_nCtx = readSize(config, "n-ctx", m_nCtx);
  m_nVocab = readSize(config, "n-vocab", 32000);
  m_draftNVocab = readSize(config, "draft-n-vocab", m_nVocab);
  m_nEmbd = readSize(config, "n-embd", 1024);
  m_nPerLayerEmbd = readSize(config, "n-per-layer-embd", 1024);
  m_bos = readToken(config, "bos-token", -1);
  m_img = readToken(config, "img-token", -1);
  m_embeddingLength = readToken(config, "embedding-length", -1);
  m_embeddingDatatype =
      optionalConfig<std::string>(config, "embedding-datatype", "QNN_DATATYPE_FLOAT_32");

  const int32_t eot = readToken(config, "eot-token", -1);
  if (eot >= 0) m_eosTokens.insert(eot);
  // With eot 5, an "eos-token" of 7 leaves m_eos at 5 and puts both in the set; the list [7, 8]
  // makes m_eos 7 and the set 5, 7, 8. An empty list or a value of another type assigns nothing to
  // m_eos here.
  const json* eos = findKey(config, "eos-token");
  if (eos == nullptr || eos->is_number_integer()) {
    // An absent "eos-token" reads as the integer -1.
    const int32_t v = eos == nullptr ? -1 : eos->get<int32_t>();
    m_eos = eot >= 0 ? eot : v;
    if (v >= 0) m_eosTokens.insert(v);
  } else if (eos->is_array() && !eos->empty()) {
    const auto tokens = eos->get<std::vector<int32_t>>();
    m_eos = tokens.front();
    // Negative entries are left out of the set, though a leading one still becomes m_eos.
    for (const int32_t t : tokens) {
      if (t >= 0) m_eosTokens.insert(t);
    }
  }
  // Read last because its default is the m_eos settled above.
  m_pad = readToken(config, "pad-token", m_eos);

  if (const json* grammar = findKey(config, "grammar")) {
    m_grammarBackend = optionalConfig<std::string>(*grammar, "backend", "");
    m_grammarType = optionalConfig<std::string>(*grammar, "type", "json-schema");
    m_grammarFile = optionalConfig<std::string>(*grammar, "file", "");
    m_grammarTokenizerJson = optionalConfig<std::string>(*grammar, "tokenizer-json", "");
  }
}

Context::~Context() = default;

}  // namespace dunmar
