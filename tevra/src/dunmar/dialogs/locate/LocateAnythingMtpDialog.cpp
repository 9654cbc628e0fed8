// The locate-anything dialog: configuration, the initialisation check, the small queries
// and the sampler parameters.
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/sampler/SamplerParams.hpp"

namespace dunmar {

namespace {

// The key's value by the JSON library's conversion to the field's type, when present.
template <class T>
void readKey(const nlohmann::json& config, const char* key, T& field) {
  // A configuration that is not an object, or lacks the key, leaves the field's default. A value
  // of the wrong type makes get throw.
  if (!config.is_object()) return;
  const auto it = config.find(key);
  if (it != config.end()) field = it->template get<T>();
}

}  // namespace

// The keys must be read before completeInit, which checks mtp_block and decode_ar against each
// other and the context size.
LocateAnythingMtpDialog::LocateAnythingMtpDialog(const std::shared_ptr<Env>& env, const std::string& name,
                                                 const nlohmann::json& config)
    : Dialog(env, name, config) {
  readKey(config, "enable-mtp", enable_mtp);
  readKey(config, "mtp-block", mtp_block);
  readKey(config, "decode-ar", decode_ar);
  readKey(config, "mask-token-id", mask_token_id);
  readKey(config, "null-token-id", null_token_id);
  readKey(config, "im-end-token-id", im_end_token_id);
  readKey(config, "box-start-token-id", box_start_token_id);
  readKey(config, "box-end-token-id", box_end_token_id);
  readKey(config, "coord-start-token-id", coord_start_token_id);
  readKey(config, "coord-end-token-id", coord_end_token_id);
  readKey(config, "ref-end-token-id", ref_end_token_id);
  readKey(config, "none-token-id", none_token_id);
  readKey(config, "first-valid-prob-threshold", first_valid_prob_threshold);
  readKey(config, "abnormal-min-valid-count", abnormal_min_valid_count);
  readKey(config, "abnormal-min-coord-span", abnormal_min_coord_span);
  readKey(config, "box-keep-k", box_keep_k);
  readKey(config, "debug-ar-top-k", debug_ar_top_k);
  readKey(config, "debug-mtp-top-k", debug_mtp_top_k);
  completeInit();
}

LocateAnythingMtpDialog::~LocateAnythingMtpDialog() = default;

// May be called again until it succeeds. Without engines it returns with no error and leaves
// m_primaryReady unset, so a later call can finish the work; after success further calls do
// nothing.
void LocateAnythingMtpDialog::completeInit() {
  if (m_primaryReady) return;
  Dialog::completeInit();
  if (m_engines.empty()) return;
  if (m_engines.count("primary") == 0) {
    error("\"primary\" engine not present in config!");
    return;
  }
  // A zero block would leave filterWindow an empty window, yet it writes the first entry
  // unconditionally. The upper limit keeps a window alone from exceeding the largest forward.
  if (mtp_block == 0 || mtp_block > decode_ar) {
    error("locateanything-mtp requires 0 < mtp-block <= decode-ar");
    return;
  }
  // Also bounds the forwards and their attention maps (a negative configured value wraps
  // to a huge one).
  if (decode_ar > m_ctx->nCtx()) {
    error("locateanything-mtp requires decode-ar <= n-ctx");
    return;
  }
  // Set only after every check has passed, so a rejected configuration is checked again on the
  // next call.
  m_primaryReady = true;
}

int32_t LocateAnythingMtpDialog::getSamplerParams(std::string& out) {
  return detail::writeSamplerParams(detail::primaryOf(m_samplers).get(), out);
}

int32_t LocateAnythingMtpDialog::setSamplerParam(const std::string& key, const std::string& value) {
  return detail::setSamplerParam(detail::primaryOf(m_samplers).get(), loggerAt(kError), key, value);
}

// Asks the context alone; isEnd, which the decode loop uses, also accepts im_end_token_id.
bool LocateAnythingMtpDialog::isEos(int32_t token) { return m_ctx->isEos(token); }
int32_t LocateAnythingMtpDialog::getBosToken() { return m_ctx->bosToken(); }
int32_t LocateAnythingMtpDialog::getEosToken() { return m_ctx->eosToken(); }
int32_t LocateAnythingMtpDialog::getPadToken() { return m_ctx->padToken(); }
size_t LocateAnythingMtpDialog::getContextSize() { return m_ctx->nCtx(); }
size_t LocateAnythingMtpDialog::getVocabSize() { return m_ctx->nVocab(); }
// The lookup throws when there is no primary engine, so initialisation must have succeeded first.
uint64_t LocateAnythingMtpDialog::getEngineEmbeddings() { return m_engines.at("primary")->getEmbeddingVectors(); }

// This form of query is not supported: it returns false without touching the tokens or calling the
// callback.
bool LocateAnythingMtpDialog::process(std::vector<int32_t>&, ResponseCallback&) { return false; }

// Decides for emitToken and the decode loop whether an answer is over. The configured im_end token
// counts even if the context does not list it as an end token.
bool LocateAnythingMtpDialog::isEnd(int32_t token) const { return token == im_end_token_id || m_ctx->isEos(token); }

}  // namespace dunmar
