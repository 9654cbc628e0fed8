// Configuration readers and the context bound shared by the text and table encoders.
// Internal to the encoders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tevra::log {
struct Logger;
}

namespace dunmar {
class Context;
class Env;
class Tokenizer;
}  // namespace dunmar

namespace dunmar::detail {

// "context"."quant-param" "scale" (double) and "offset" (signed 32-bit, cut toward zero);
// both required once "quant-param" is there (JSON type errors otherwise). Without it the
// outputs keep their values.
void readQuantParam(const nlohmann::json& config, double& scale, int32_t& offset);
// "prompt"."tags" as strings, at least two (missing ones are ""); two empty strings without.
std::vector<std::string> readTags(const nlohmann::json& config);
// "truncate-input": a boolean, false when absent.
bool readTruncate(const nlohmann::json& config);
// From the environment's preloaded tokenizer text when it carries a cache, else from the
// mandatory "tokenizer" path under the models directory.
std::shared_ptr<Tokenizer> makeTokenizer(const std::shared_ptr<Env>& env, Context& context,
                                         const nlohmann::json& config);
// Bits per element of a data-type name: 32, 16, 8 or 4; 8 for any other name.
uint64_t elementBits(const std::string& dataType);

// Appends the ids of first tag + `text` + second tag, logging the query, the prompt and the
// ids at the verbose level.
void tokenizeQuery(const std::shared_ptr<tevra::log::Logger>& logger, Tokenizer& tokenizer,
                   const std::vector<std::string>& tags, const std::string& text, std::vector<int32_t>& ids);

// Keeps `ids` within `limit`: a longer list throws std::runtime_error "Input exceeds the
// context of the model." unless `truncate`, when it is cut to `limit` and its last ids are
// replaced by the ids of `closingTag`. The first `keep` ids are never replaced; a tag that
// does not fit after them refuses the input as an over-long one.
void fitToContext(std::vector<int32_t>& ids, size_t limit, size_t keep, bool truncate, Tokenizer& tokenizer,
                  const std::string& closingTag);

}  // namespace dunmar::detail
