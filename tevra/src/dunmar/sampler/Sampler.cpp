/*
 * Turns a row of logits into token ids, either with the built-in "basic" steps or by handing the
 * row to a callback registered under a name. process() answers a greedy single-token request with
 * a direct argmax where it can; other requests go through sampleInto(), which picks the element
 * type and leaves the ids in m_result. Configuration is read at construction and partly again in
 * applyConfig(), while reset(), save() and restore() act on the random generator that the basic
 * draws use. The callback registry is shared by the whole process and guarded by a mutex. A
 * sampler's own generator and scratch buffers have no lock here, so calls on one sampler must not
 * overlap.
 */
#include "dunmar/sampler/Sampler.hpp"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/IODataConfig.hpp"
#include "dunmar/common/Log.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

// Position of the largest value, the first on ties; -1 for an empty row.
int32_t argmaxOfTensor(const Tensor& logits) {
  switch (logits.type) {
    case Tensor::UFIXED_8:
      // Quantized rows are compared by their raw codes. Since a value is (offset + code) * scale,
      // the order is the same as long as the scale is positive, so nothing needs converting.
      return static_cast<int32_t>(
          detail::argmaxFirst(static_cast<const uint8_t*>(logits.data), logits.count));
    case Tensor::UFIXED_16:
      return static_cast<int32_t>(
          detail::argmaxFirst(static_cast<const uint16_t*>(logits.data), logits.count));
    case Tensor::FLOAT_16: {
      if (logits.count == 0) return -1;
      const auto* bits = static_cast<const uint16_t*>(logits.data);
      // Half-precision values must be decoded before comparing, because their bit patterns do not
      // sort like numbers: -1.0 is 0xBC00 and 1.0 is 0x3C00, so an integer comparison would pick
      // the negative one.
      float best = halfToFloat(bits[0]);
      uint64_t bestIndex = 0;
      for (uint64_t i = 1; i < logits.count; ++i) {
        const float v = halfToFloat(bits[i]);
        // The strict comparison keeps the earlier position when two values are equal.
        if (v > best) {
          best = v;
          bestIndex = i;
        }
      }
      return static_cast<int32_t>(bestIndex);
    }
    default:
      // Callers send only 32-bit float rows down this branch; another element type would be read
      // as floats.
      return static_cast<int32_t>(
          detail::argmaxFirst(static_cast<const float*>(logits.data), logits.count));
  }
}

// Writes a 128-bit value in decimal, taking the lowest digit first and putting each new one in
// front: 120 grows as "0", "20", "120". The loop body runs before the test, so zero gives "0" and
// not an empty string.
std::string toDecimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Checks a state file: exactly 625 unsigned decimal numbers, the words below 2^32 and the
// position at most 624. Only the count and the last number are kept: the standard text form
// then reads the words.
bool isValidState(const std::string& text) {
  constexpr size_t kWords = std::mt19937::state_size;
  size_t count = 0;
  uint64_t last = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    // A sign, a letter or the start of a 626th number ends the check at once, so a long file is
    // not scanned to its end.
    if (c < '0' || c > '9' || count == kWords + 1) return false;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      // Testing after each digit also keeps the 64-bit arithmetic from wrapping: the value is at
      // most 4294967295 before the next multiplication, and ten times that plus nine still fits
      // easily.
      if (value > 0xffffffffull) return false;
      ++i;
    }
    // A number must end at white space or at the end of the text, so "12a" and "12-3" are refused.
    if (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) return false;
    ++count;
    last = value;
  }
  // Empty text fails here with a count of 0. The last number is the position and has a tighter
  // bound than the words, which were only held below 2^32.
  return count == kWords + 1 && last <= kWords;
}

}  // namespace

// A local static is built on first use, and the language makes that thread-safe. Registration
// therefore also works from the initializer of a global object in another source file.
Sampler::CallbackRegistry& Sampler::callbackRegistry() {
  static CallbackRegistry registry;
  return registry;
}

// Stores a callback without user data, replacing an earlier entry of the same name. Entries are
// immutable and shared, so a call already running on the old entry keeps it alive while later
// calls find the new one. The entry is built before the lock is taken, to hold the lock briefly.
void Sampler::registerCallback(const std::string& name, SamplerCallback callback) {
  auto entry = std::make_shared<const CallbackEntry>(CallbackEntry{std::move(callback), nullptr, nullptr});
  CallbackRegistry& registry = callbackRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries[name] = std::move(entry);
}

// As registerCallback(), but fills the other function slot; processCustom() chooses between the
// two by testing the plain slot first. The user data is kept as a bare pointer, so what it points
// to must outlive every call that can still reach this entry.
void Sampler::registerUserDataCallback(const std::string& name, SamplerUserDataCallback callback,
                                       const void* userData) {
  auto entry = std::make_shared<const CallbackEntry>(CallbackEntry{nullptr, std::move(callback), userData});
  CallbackRegistry& registry = callbackRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries[name] = std::move(entry);
}

bool Sampler::isCallbackRegistered(const std::string& name) {
  CallbackRegistry& registry = callbackRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.entries.count(name) != 0;
}

// The base class is initialized first, so ctx can still be read there before it is moved into
// context. After the move only context may be used, and env depends on context being declared
// ahead of it.
Sampler::Sampler(std::shared_ptr<Context> ctx, const std::string& samplerType,
                 const nlohmann::json& config)
    : State(ctx->getEnv() ? ctx->getEnv()->getTraceLogger() : nullptr),
      type(samplerType),
      context(std::move(ctx)),
      env(context->getEnv()) {
  const nlohmann::json* penaltyConfig = findConfig(config, "token-penalty");
  // Without a "token-penalty" section the penalty is built from a null JSON value.
  penalty = TokenPenalty(penaltyConfig != nullptr ? *penaltyConfig : nlohmann::json());

  // logs() returns true only when env and its logger exist, which is what allows env to be
  // dereferenced here without another test.
  if (logs(kVerbose)) {
    tevra::logf(env->getLogger(), kVerbose, "sampler-new: {} ctx {} config {}", type,
                context->getName(), compactJson(config));
  }

  role = optionalConfig<std::string>(config, "role", "primary");
  seed = optionalConfig<int32_t>(config, "seed", -1);
  if (const nlohmann::json* value = findConfig(config, "greedy")) greedy = value->get<bool>();
  gumbel = optionalConfig<bool>(config, "use-gumbel", false);
  // Read after "use-gumbel", so "gumbel" wins when both keys are present.
  if (const nlohmann::json* value = findConfig(config, "gumbel")) gumbel = value->get<bool>();

  if (type == "basic") {
    temp = optionalConfig<float>(config, "temp", 0.1f);
    const nlohmann::json* k = findConfig(config, "top-k");
    topK = k != nullptr ? tevra::config::numberToU64(*k) : 0;
    topP = optionalConfig<float>(config, "top-p", 0.8f);
    // Must follow the reading of temp and topK, because the greedy choice is derived from them.
    refreshGreedy();
    // A seed of -1 asks for a start taken from the clock; another seed is used as given, which
    // makes the draws repeatable.
    const uint32_t start =
        seed == -1 ? static_cast<uint32_t>(std::time(nullptr)) : static_cast<uint32_t>(seed);
    rng.seed(start);
  } else if (type == "custom") {
    greedy = true;
    callbackName = mandatoryConfigString(config, "callback-name");
    checkCallbackName();
  } else {
    // An unknown type is logged but does not stop construction. Such a sampler yields no tokens:
    // sampleInto() leaves the result empty and the single-token process() returns -1.
    tevra::logf(env ? env->getLogger() : nullptr, kError, "Invalid sampler type ");
  }
}

Sampler::~Sampler() = default;

std::shared_ptr<Sampler> Sampler::create(const std::shared_ptr<Context>& ctx,
                                         const nlohmann::json& config) {
  const std::string samplerType = optionalConfig<std::string>(config, "type", "basic");
  return std::make_shared<Sampler>(ctx, samplerType, config);
}

// Malformed text makes the JSON parser throw, so no sampler is created.
std::shared_ptr<Sampler> Sampler::create(const std::shared_ptr<Context>& ctx,
                                         const std::string& config) {
  return create(ctx, nlohmann::json::parse(config));
}

std::shared_ptr<Sampler> Sampler::create(const std::shared_ptr<Context>& ctx,
                                         std::istream& config) {
  return create(ctx, nlohmann::json::parse(config));
}

// Besides testing the level, this is the null guard for env that logInput() and the constructor's
// log line rely on.
bool Sampler::logs(int32_t level) const {
  if (!env) return false;
  const auto logger = env->getLogger();
  return logger && logger->admits(level);
}

// Only logs a missing name and does not refuse it. The lookup is made again on each custom call,
// so a callback registered later under this name will still be found.
void Sampler::checkCallbackName() const {
  if (!isCallbackRegistered(callbackName)) {
    tevra::logf(env ? env->getLogger() : nullptr, kError, "callback-name {} passed not registered ",
                callbackName);
  }
}

// Changes only the settings whose keys are present. The type is read first because it decides
// which of the other keys are looked at. The token penalty, role and gumbel settings are not read
// here and keep their values.
void Sampler::applyConfig(const nlohmann::json& config) {
  if (const nlohmann::json* value = findConfig(config, "type")) type = value->get<std::string>();
  if (type == "basic") {
    // The new seed is only stored; the running generator goes on undisturbed until reset() uses
    // it.
    if (const nlohmann::json* value = findConfig(config, "seed")) seed = value->get<int32_t>();
    bool rederive = false;
    if (const nlohmann::json* value = findConfig(config, "temp")) {
      temp = value->get<float>();
      rederive = true;
    }
    if (const nlohmann::json* value = findConfig(config, "top-k")) {
      topK = tevra::config::numberToU64(*value);
      rederive = true;
    }
    if (const nlohmann::json* value = findConfig(config, "top-p")) topP = value->get<float>();
    // A temperature of 0 or a top-k of 1 can only be served by the argmax.
    if (rederive) refreshGreedy();
  } else if (type == "custom") {
    if (const nlohmann::json* value = findConfig(config, "callback-name")) {
      callbackName = value->get<std::string>();
      checkCallbackName();
    }
  } else {
    tevra::logf(env ? env->getLogger() : nullptr, kError, "Invalid sampler type ");
  }
}

// Restarts the generator from the stored seed and resets the penalty. With a fixed seed such as 7,
// the random stream begins again exactly as it did after construction with that seed.
void Sampler::reset() {
  if (type != "basic") {
    tevra::logf(env ? env->getLogger() : nullptr, kWarn, "{}-sampler does not support reset",
                type);
    return;
  }
  rng.seed(static_cast<uint32_t>(seed));
  penalty.reset();
}

// Builds the file name shared by save() and restore(): role "primary" in directory "ckpt" gives
// "ckpt/sampler.primary.rng". A state is found again only with the same directory and role, and
// samplers that share a directory need different roles to keep their files apart.
std::string Sampler::statePath(const std::string& directory) const {
  return (std::filesystem::path(directory) / fmt::format("sampler.{}.rng", role)).string();
}

// Writes the generator state only. The seed, the penalty and the sampling settings are not in the
// file, so whoever restores must configure the sampler separately.
bool Sampler::save(const std::string& directory) {
  if (type != "basic") {
    tevra::logf(env ? env->getLogger() : nullptr, kWarn, "{}-sampler does not support save",
                type);
    return false;
  }
  const std::string path = statePath(directory);
  // The role names a file inside the directory, never a path of its own.
  pal::files::Descriptor out;
  if (role.find('/') == std::string::npos) out = pal::files::createRegular(path);
  // A role containing a slash leaves the descriptor empty and so ends in the same error as a file
  // that cannot be created.
  if (!out) {
    tevra::logf(env ? env->getLogger() : nullptr, kError,
                "basic-sampler: failed to open {} for writing", path);
    return false;
  }
  // The standard text form: the 624 words, each followed by a blank, then the position.
  std::ostringstream text;
  text << rng;
  const std::string bytes = text.str();
  if (!pal::files::writeAll(out.get(), bytes.data(), bytes.size())) {
    // A cut state would be refused by restore anyway; no file is better than a wrong one.
    ::unlink(path.c_str());
    tevra::logf(env ? env->getLogger() : nullptr, kError, "basic-sampler: failed to write {}", path);
    return false;
  }
  return true;
}

// Replaces the generator with a saved one. Everything is read and checked in local variables
// first, so a false return leaves the current generator as it was.
bool Sampler::restore(const std::string& directory) {
  const auto logger = env ? env->getLogger() : nullptr;
  if (type != "basic") {
    tevra::logf(logger, kWarn, "{}-sampler does not support restore", type);
    return false;
  }
  const std::string path = statePath(directory);
  pal::files::Descriptor in;
  if (role.find('/') == std::string::npos) in = pal::files::openRegular(path);
  if (!in) {
    tevra::logf(logger, kError, "basic-sampler: failed to open {} for reading", path);
    return false;
  }
  // A valid file has at most 625 numbers of ten digits with their blanks.
  constexpr size_t kLimit = 16 * 1024;
  std::string text;
  // Reading one byte past the limit tells an oversized file from one that just fits: 16385 bytes
  // read means it is too long. A valid file in the standard form needs at most 625 * 11 = 6875
  // bytes.
  const bool read = pal::files::readUpTo(in.get(), text, kLimit + 1);
  std::mt19937 restored;
  bool valid = read && text.size() <= kLimit && isValidState(text);
  if (valid) {
    std::istringstream canonical(text);
    canonical >> restored;
    valid = !canonical.fail();
  }
  if (!valid) {
    tevra::logf(logger, kError, "basic-sampler: invalid state file {}", path);
    return false;
  }
  rng = restored;
  return true;
}

template <class T>
void Sampler::logInput(const T* values, uint64_t count) const {
  // Short rows overlap in the two lists: with 4 values both show the whole row, and with 15 the
  // middle 5 appear twice. The caller must have checked logs(kVerbose), as env is used without a
  // test.
  const uint64_t group = std::min<uint64_t>(10, count);
  const std::vector<T> head(values, values + group);
  const std::vector<T> tail(values + (count - group), values + count);
  tevra::logf(env->getLogger(), kVerbose, "input-logits: [{}] ... [{}]", fmt::join(head, ", "),
              fmt::join(tail, ", "));
}

// Returns one token id, or -1 when nothing was chosen. A greedy basic sampler takes the argmax
// straight from the row, without building candidates or touching m_result, and the row number
// plays no part there.
int32_t Sampler::process(const Tensor& logits, int32_t row) {
  tevra::profiling::TraceScope scope(this, "process");
  const bool flat = logits.type == Tensor::UFIXED_8 || logits.type == Tensor::UFIXED_16 ||
                    logits.type == Tensor::FLOAT_32;
  if (type == "basic" && greedy && flat) {
    switch (logits.type) {
      case Tensor::UFIXED_8:
        if (logs(kVerbose)) logInput(static_cast<const uint8_t*>(logits.data), logits.count);
        break;
      case Tensor::UFIXED_16:
        if (logs(kVerbose)) logInput(static_cast<const uint16_t*>(logits.data), logits.count);
        break;
      default:
        if (logs(kVerbose)) logInput(static_cast<const float*>(logits.data), logits.count);
        break;
    }
    tevra::profiling::TraceScope argmax(this, "argmax");
    return argmaxOfTensor(logits);
  }
  // With verbose logging on, half-precision rows take the longer path below instead, where they
  // are widened to float and can then be logged.
  if (type == "basic" && greedy && logits.type == Tensor::FLOAT_16 && !logs(kVerbose)) {
    tevra::profiling::TraceScope argmax(this, "argmax");
    return argmaxOfTensor(logits);
  }
  sampleInto(logits, nullptr, 1, row, 0, false);
  return m_result.empty() ? -1 : m_result.front();
}

// The returned reference is to a member that sampleInto() clears and refills, so a caller who
// needs the ids beyond the next such call must copy them.
const std::vector<int32_t>& Sampler::process(const Tensor& logits, std::vector<float>* probs,
                                      int32_t numTokens, int32_t row, uint64_t topKOverride,
                                      bool fullVocab) {
  sampleInto(logits, probs, numTokens, row, topKOverride, fullVocab);
  return m_result;
}

void Sampler::sampleInto(const Tensor& logits, std::vector<float>* probs, int32_t numTokens,
                         int32_t row, uint64_t topKOverride, bool fullVocab) {
  // Cleared before anything else, so that an unsupported element type or an unknown sampler type
  // gives an empty result and not the ids of the previous call.
  m_result.clear();
  if (type == "basic") {
    switch (logits.type) {
      case Tensor::UFIXED_8:
        return processBasic<uint8_t>(logits, probs, numTokens, row, topKOverride, fullVocab);
      case Tensor::UFIXED_16:
        return processBasic<uint16_t>(logits, probs, numTokens, row, topKOverride, fullVocab);
      case Tensor::FLOAT_16:
        // Half-precision logits are widened to a private float32 row.
        widenHalfRow(logits, m_widened, m_widenedView);
        return processBasic<float>(m_widenedView, probs, numTokens, row, topKOverride, fullVocab);
      case Tensor::FLOAT_32:
        return processBasic<float>(logits, probs, numTokens, row, topKOverride, fullVocab);
      default:
        tevra::logf(env ? env->getLogger() : nullptr, kWarn, "Unsupported datatype");
        return;
    }
  }
  if (type == "custom") {
    if (probs != nullptr) {
      tevra::logf(env ? env->getLogger() : nullptr, kWarn,
                  "Custom sampler does not support returning probabilities");
    }
    switch (logits.type) {
      case Tensor::UFIXED_8:
      case Tensor::UFIXED_16:
      case Tensor::FLOAT_16:
      case Tensor::FLOAT_32:
        return processCustom(logits, numTokens);
      default:
        tevra::logf(env ? env->getLogger() : nullptr, kWarn, "Unsupported datatype");
        return;
    }
  }
}

// Runs the basic steps in a fixed order: penalty, top-k, top-p, normalization, then the choice.
// One token is drawn at random; for several, the best ones are taken. Probabilities are appended
// to probs, so the rows of successive calls collect in one vector.
template <class T>
void Sampler::processBasic(const Tensor& logits, std::vector<float>* probs, int32_t numTokens,
                           int32_t row, uint64_t topKOverride, bool fullVocab) {
  std::vector<int32_t>& result = m_result;
  if (logs(kVerbose)) logInput(static_cast<const T*>(logits.data), logits.count);
  if (probs == nullptr && numTokens == 0) return;
  // This shortcut returns before the penalty and the cuts. Asking for probabilities rules it out,
  // because they come from the full set of steps.
  if (greedy && probs == nullptr && numTokens == 1) {
    tevra::profiling::TraceScope argmax(this, "argmax");
    const int64_t id = detail::argmaxFirst(static_cast<const T*>(logits.data), logits.count);
    if (id >= 0) result.push_back(static_cast<int32_t>(id));
    return;
  }

  IndexedQuantLogits<T> candidates(m_traceLogger, rng, logits, &penalty, m_kernels);
  candidates.penalizeLogits(row);
  // An override of 0 means the configured top-k applies, and a configured 0 means no top-k cut at
  // all.
  const uint64_t k = topKOverride != 0 ? topKOverride : topK;
  if (k != 0) candidates.topK(static_cast<int32_t>(static_cast<uint32_t>(k)));
  candidates.topP(topP, 1);

  // Shared by the branches that return several tokens. It cuts the candidates down to numTokens
  // and copies their ids.
  const auto keepBest = [&] {
    candidates.topK(numTokens);
    result.assign(candidates.indices.begin(), candidates.indices.end());
  };
  if (gumbel) {
    candidates.logSoftmax(temp);
    if (numTokens == 1) {
      const int32_t id = candidates.sampleUsingGumbelMax();
      if (id >= 0) result.push_back(id);
    } else if (numTokens > 1) {
      keepBest();
    }
    // Added after the id has been chosen, so the noise changes the reported values and not the
    // token. It works from the same generator as the draws, so requesting probabilities can alter
    // later tokens.
    if (probs != nullptr) addGumbelNoise(candidates.probs.data(), candidates.probs.size(), rng);
  } else if (probs != nullptr || numTokens == 1) {
    candidates.softmax(temp);
    if (numTokens == 1) {
      const int32_t id = candidates.sampleFromProbs();
      if (id >= 0) result.push_back(id);
    } else if (numTokens > 1) {
      keepBest();
    }
  } else if (numTokens > 1) {
    // Neither probabilities nor a draw are wanted here, and softmax would not change which logits
    // rank highest, so it is left out.
    keepBest();
  }

  if (probs != nullptr) {
    if (fullVocab) {
      const size_t vocab = static_cast<size_t>(context->nVocab());
      const size_t start = probs->size();
      // Ids that were cut need the value of zero probability: minus infinity in the gumbel case,
      // where the values are logarithms, and 0 otherwise. For a vocabulary of 5 with ids 3 and 1
      // left at 0.75 and 0.25, the plain row is 0, 0.25, 0, 0.75, 0.
      probs->resize(start + vocab, gumbel ? -std::numeric_limits<float>::infinity() : 0.f);
      // Taken after the resize, which may move the vector's storage.
      float* out = probs->data() + start;
      for (size_t i = 0; i < candidates.probs.size(); ++i) {
        const int32_t id = candidates.idAt(i);
        // Ids beyond the vocabulary (a row longer than n-vocab) have no place in the row.
        if (id >= 0 && static_cast<size_t>(id) < vocab) out[id] = candidates.probs[i];
      }
    } else {
      // The compact form keeps candidate order and carries no ids; the same example appends just
      // 0.75, 0.25.
      probs->insert(probs->end(), candidates.probs.begin(), candidates.probs.end());
    }
  }
}

// Converts the row to floats in a scratch buffer and lets the registered callback fill in the ids.
// The callback gets the copy, so it may change the values without touching the caller's logits.
void Sampler::processCustom(const Tensor& logits, int32_t numTokens) {
  // A negative count asks for nothing (it would otherwise be a four-billion-entry request).
  const uint32_t wanted = numTokens > 0 ? static_cast<uint32_t>(numTokens) : 0u;
  std::vector<int32_t>& result = m_result;
  // The buffer is sized before the call because the callback writes into it directly; entries it
  // leaves alone stay 0.
  result.assign(wanted, 0);
  const uint64_t n = logits.count;
  std::vector<float>& values = m_values;
  values.resize(n);
  const float offset = static_cast<float>(logits.offset);
  const float scale = static_cast<float>(logits.scale);
  switch (logits.type) {
    case Tensor::UFIXED_8: {
      const auto* q = static_cast<const uint8_t*>(logits.data);
      // Undoes the quantization: with offset -128 and scale 0.5, code 130 becomes (-128 + 130) *
      // 0.5 = 1.0. The float branches use the same formula, where offset 0 and scale 1 leave the
      // values unchanged.
      for (uint64_t i = 0; i < n; ++i) values[i] = (offset + static_cast<float>(q[i])) * scale;
      break;
    }
    case Tensor::UFIXED_16: {
      const auto* q = static_cast<const uint16_t*>(logits.data);
      for (uint64_t i = 0; i < n; ++i) values[i] = (offset + static_cast<float>(q[i])) * scale;
      break;
    }
    case Tensor::FLOAT_16: {
      const auto* q = static_cast<const uint16_t*>(logits.data);
      for (uint64_t i = 0; i < n; ++i) values[i] = (offset + halfToFloat(q[i])) * scale;
      break;
    }
    default: {
      const auto* q = static_cast<const float*>(logits.data);
      for (uint64_t i = 0; i < n; ++i) values[i] = (offset + q[i]) * scale;
      break;
    }
  }
  // The entry is taken under the lock (a reference, no copy of its functions) and called
  // outside it.
  std::shared_ptr<const CallbackEntry> entry;
  {
    // The lock covers the lookup only. A callback may therefore register callbacks itself, which
    // would otherwise lock the same non-recursive mutex twice, and a slow one does not hold up
    // other samplers. The shared pointer keeps the entry alive even if its name is replaced
    // meanwhile.
    CallbackRegistry& registry = callbackRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.entries.find(callbackName);
    if (it != registry.entries.end()) entry = it->second;
  }
  // Nothing usable registered: std::bad_function_call.
  if (!entry) throw std::bad_function_call();
  // The callback receives the size in bytes, not the number of logits: 1000 logits are announced
  // as 4000.
  const auto bytes = static_cast<uint32_t>(n * sizeof(float));
  if (entry->callback) {
    entry->callback(bytes, values.data(), wanted, result.data());
  } else {
    entry->userDataCallback(bytes, values.data(), wanted, result.data(), entry->userData);
  }
}

// Samples from a raw buffer described by a JSON text. An unsupported type or a size mismatch is
// logged and gives an empty list; malformed JSON throws. The ids are returned by value, so they do
// not depend on later calls.
std::vector<int32_t> Sampler::sampleData(const void* data, size_t byteSize, std::string_view dataConfig,
                                         int32_t numTokens, bool* fits) {
  // Set first, so that each early return and each exception leaves it false.
  if (fits != nullptr) *fits = false;
  const IODataConfig config = IODataConfig::fromJson(nlohmann::json::parse(dataConfig));
  int32_t elementType = Tensor::NO_TYPE;
  size_t elementSize = 0;
  switch (config.dataType) {
    case DataType::UINT8: elementType = Tensor::UFIXED_8; elementSize = 1; break;
    case DataType::UINT16: elementType = Tensor::UFIXED_16; elementSize = 2; break;
    case DataType::UINT32:
    case DataType::INT32: elementType = Tensor::INT_32; elementSize = 4; break;
    case DataType::FLOAT: elementType = Tensor::FLOAT_32; elementSize = 4; break;
    default:
      tevra::logf(env ? env->getLogger() : nullptr, kError, "Unsupported data-type for sampler");
      return {};
  }
  // The product is formed in 128 bits because it can exceed 64: 2^62 elements of 4 bytes would
  // wrap to 0 and wrongly match an empty buffer.
  const unsigned __int128 expected =
      static_cast<unsigned __int128>(config.elementCount) * elementSize;
  if (expected != byteSize) {
    tevra::logf(env ? env->getLogger() : nullptr, kError,
                "Data size mismatch: expected {} bytes, got {} bytes", toDecimal(expected),
                byteSize);
    return {};
  }
  // Integer rows pass the size test but no sampling step takes them (process logs it).
  if (fits != nullptr) *fits = elementType != Tensor::INT_32;
  // The kernels rewrite their row in place: they get a private copy, never the caller's
  // buffer (which may be read-only).
  std::vector<unsigned char> copy(byteSize);
  // memcpy must not be given a null pointer even for zero bytes, and an empty buffer may well come
  // with one.
  if (byteSize != 0) std::memcpy(copy.data(), data, byteSize);
  Tensor logits;
  logits.data = copy.data();
  logits.type = elementType;
  logits.count = config.elementCount;
  logits.dims = config.dimensions;
  logits.borrowed = true;
  if (config.quantParams) {
    logits.scale = config.quantParams->scale;
    logits.offset = config.quantParams->offset;
  }
  // Without a positive count, the first of two or more dimensions supplies it: dimensions 4 and
  // 32000 ask for 4 tokens, while a single dimension asks for 1.
  if (numTokens <= 0) {
    numTokens = config.dimensions.size() >= 2 ? static_cast<int32_t>(config.dimensions[0]) : 1;
  }
  return process(logits, nullptr, numTokens, 0, 0, false);
}

}  // namespace dunmar
