/*
 * Shared steps for setting up and running a text encoder: reading its options from JSON, making
 * its tokenizer, and turning a query into token ids that fit the context. tokenizeQuery has to run
 * before fitToContext, which shortens the finished id list and puts the closing tag back at its
 * end.
 */
#include "dunmar/encoders/EncoderSetup.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/JsonNumber.hpp"

namespace dunmar::detail {

// Without "context" or its "quant-param" both outputs keep the caller's values, so the caller must
// have set defaults. Once "quant-param" exists, a missing "scale" reads as JSON null, and
// get<double>() throws on that.
void readQuantParam(const nlohmann::json& config, double& scale, int32_t& offset) {
  const nlohmann::json* context = findConfig(config, "context");
  const nlohmann::json* quant = context != nullptr ? findConfig(*context, "quant-param") : nullptr;
  if (quant == nullptr) return;
  const nlohmann::json& scaleValue =
      quant->is_object() && quant->contains("scale") ? (*quant)["scale"] : nlohmann::json();
  const nlohmann::json& offsetValue =
      quant->is_object() && quant->contains("offset") ? (*quant)["offset"] : nlohmann::json();
  scale = scaleValue.get<double>();
  offset = tevra::config::toI32(offsetValue);
}

std::vector<std::string> readTags(const nlohmann::json& config) {
  std::vector<std::string> tags;
  const nlohmann::json* prompt = findConfig(config, "prompt");
  if (const nlohmann::json* list = prompt != nullptr ? findConfig(*prompt, "tags") : nullptr) {
    tags = list->get<std::vector<std::string>>();
  }
  // tokenizeQuery reads tags[0] and tags[1] without a check, so the list is filled up with empty
  // strings to two entries. Longer lists are kept as they are.
  if (tags.size() < 2) tags.resize(2);
  return tags;
}

bool readTruncate(const nlohmann::json& config) {
  const nlohmann::json* truncate = findConfig(config, "truncate-input");
  return truncate != nullptr && truncate->get<bool>();
}

std::shared_ptr<Tokenizer> makeTokenizer(const std::shared_ptr<Env>& env, Context& context,
                                         const nlohmann::json& config) {
  // A cached tokenizer configuration wins, so the "tokenizer" key is mandatory only when there is
  // no environment or no cache.
  if (env && env->getCache()) return Tokenizer::createFromJson(context, env->getCache()->tokenizer_cfg);
  const std::filesystem::path relative = mandatoryConfigString(config, "tokenizer");
  const std::filesystem::path models = env ? env->getModelsPath() : std::filesystem::path();
  // Joining paths keeps an absolute right-hand side: "/m" and "tok.json" give "/m/tok.json", while
  // "/m" and "/x/tok.json" give "/x/tok.json".
  return Tokenizer::create(context, (models / relative).string(),
                           env ? env->getResourceManager() : std::shared_ptr<tevra::ResourceManager>());
}

// Counted in bits because a 4-bit element has no whole number of bytes. A type not named here
// counts as 8 bits.
uint64_t elementBits(const std::string& dataType) {
  if (dataType == "QNN_DATATYPE_FLOAT_32") return 32;
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_16" || dataType == "QNN_DATATYPE_UFIXED_POINT_16") return 16;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_4") return 4;
  return 8;
}

void tokenizeQuery(const std::shared_ptr<tevra::log::Logger>& logger, Tokenizer& tokenizer,
                   const std::vector<std::string>& tags, const std::string& text, std::vector<int32_t>& ids) {
  const std::string prompt = tags[0] + text + tags[1];
  tevra::logf(logger, kVerbose, "embedding-query: {}", text);
  tevra::logf(logger, kVerbose, "embedding-prompt: {}", prompt);
  tokenizer.encode(prompt, ids);
  tevra::logf(logger, kVerbose, "embedding-tokens: {}", ids);
}

// Cuts an overlong list at the end and writes the closing tag over its last places. With a limit
// of 8, a tag of 2 ids and 12 ids given, ids 0 to 5 stay and places 6 and 7 take the tag. A list
// of exactly limit ids is left alone.
void fitToContext(std::vector<int32_t>& ids, size_t limit, size_t keep, bool truncate, Tokenizer& tokenizer,
                  const std::string& closingTag) {
  if (ids.size() <= limit) return;
  if (!truncate) throw std::runtime_error("Input exceeds the context of the model.");
  std::vector<int32_t> tag;
  tokenizer.encode(closingTag, tag);
  // The first keep ids must survive. Without this test a long tag would overwrite them, or the
  // copy would start before the beginning of the vector.
  if (tag.size() + keep > limit) throw std::runtime_error("Input exceeds the context of the model.");
  ids.resize(limit);
  std::copy(tag.begin(), tag.end(), ids.end() - static_cast<std::ptrdiff_t>(tag.size()));
}

}  // namespace dunmar::detail
