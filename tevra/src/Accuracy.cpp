// The accuracy evaluator: binding, the dataset, the token and table paths over windows and
// chunks, the log-softmax and the result text.
#include "Accuracy.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Engine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Exception.hpp"
#include "support/Registry.hpp"
#include "support/pal/RegularFile.hpp"

namespace tevra {

namespace {

constexpr const char* kFloat32 = "QNN_DATATYPE_FLOAT_32";
// The widest element the table conversion writes (8- and 16-bit engine inputs only).
constexpr uint64_t kWidestConverted = 2;

const std::vector<int32_t> kNoAttentionMap;

// The most a dataset may hold (see TevraAccuracy_compute).
constexpr size_t kMaxDatasetBytes = size_t{256} << 20;

// The dialog's sizes as the evaluation reads them.
struct Sizes {
  uint32_t window = 0;  // n-ctx
  uint32_t vocab = 0;   // n-vocab
  uint32_t embd = 0;    // n-embd
};

Sizes sizesOf(const dunmar::Dialog& dialog) {
  Sizes sizes;
  if (dialog.context()) {
    sizes.window = static_cast<uint32_t>(dialog.context()->nCtx());
    sizes.vocab = static_cast<uint32_t>(dialog.context()->nVocab());
    sizes.embd = static_cast<uint32_t>(dialog.context()->nEmbd());
  }
  return sizes;
}

// The engine of the mapped role, reset; null when the dialog holds none.
std::shared_ptr<dunmar::Engine> engineOf(dunmar::Dialog& dialog, const std::string& role) {
  auto engine = dialog.getEngine(mapEngineRole(role));
  if (engine) engine->reset();
  return engine;
}

// Every id of the whole windows names a row of the logits.
bool idsInVocabulary(const std::vector<int32_t>& tokens, size_t used, uint32_t vocab) {
  return std::all_of(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(used),
                     [vocab](int32_t id) { return id >= 0 && static_cast<uint32_t>(id) < vocab; });
}

float perplexityOf(double total, uint32_t count) {
  // No scored position (a window of one): 0 / 0, written as null.
  if (count == 0) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(std::exp(total / static_cast<double>(count)));
}

// Scores `windows` windows of `sizes.window` positions: each window's first K - 1 inputs go to
// `feed(first input, count, logits)` in chunks of at most kMaxChunk, committed between chunks,
// and position j is scored against targets[window start + j + 1]. The engine is reset after
// every window, the dialog after the last. -1 at a count or size mismatch or a refused commit;
// otherwise 0 with the perplexity written.
template <class Feed>
int32_t scoreWindows(dunmar::Dialog& dialog, dunmar::Engine& engine, const std::vector<int32_t>& targets,
                     const Sizes& sizes, size_t windows, Feed&& feed, float& perplexity) {
  const uint32_t fed = sizes.window - 1;
  const uint32_t chunk = std::min(fed, Accuracy::kMaxChunk);
  const size_t vocab = sizes.vocab;
  std::vector<float> logits;
  logits.reserve(static_cast<size_t>(chunk) * vocab);
  double total = 0.0;
  uint32_t count = 0;
  for (size_t w = 0; w < windows; ++w) {
    const size_t start = w * sizes.window;
    double sum = 0.0;
    for (uint32_t a = 0; a < fed; a += chunk) {
      const uint32_t length = std::min(chunk, fed - a);
      const uint32_t b = a + length;
      const size_t processed = feed(start + a, length, logits);
      if (processed != length || logits.size() != static_cast<size_t>(length) * vocab) return -1;
      if (b < fed && !engine.updateKV(b)) return -1;
      for (uint32_t i = 0; i < length; ++i) {
        const float* row = logits.data() + static_cast<size_t>(i) * vocab;
        const auto target = static_cast<size_t>(targets[start + a + i + 1]);
        const Accuracy::Shift shift = Accuracy::logSoftmaxShift(row, vocab);
        sum -= static_cast<double>((row[target] - shift.max) - shift.logSum);
      }
    }
    engine.reset();
    total += sum;
    count += fed;
  }
  dialog.reset();
  perplexity = perplexityOf(total, count);
  return 0;
}

}  // namespace

Accuracy::Accuracy(const std::shared_ptr<Config>& config) {
  const nlohmann::json& json = config->getJson();
  m_dataset = json.at("dataset").get<std::string>();
  if (const auto engine = json.find("engine"); engine != json.end()) {
    if (const auto role = engine->find("role"); role != engine->end()) m_role = role->get<std::string>();
    m_convertToBasic = engine->contains("convert-to-basic");
  }
}

Accuracy::~Accuracy() = default;

void Accuracy::setDialog(std::shared_ptr<Dialog> dialog) {
  const bool basic = dialog && dynamic_cast<dunmar::BasicDialog*>(&dialog->inner()) != nullptr;
  if (!basic && !m_convertToBasic) {
    throw Exception(TEVRA_STATUS_ERROR_JSON_VALUE,
                    "Invalid accuracy engine config: convert-to-basic not set for non-basic dialog");
  }
  m_dialog = std::move(dialog);
}

int32_t Accuracy::compute() {
  // Only a regular file is read (a FIFO, a device or a directory would block or never end),
  // and at most kMaxDatasetBytes of it.
  std::string text;
  if (!pal::files::readRegular(m_dataset, text, kMaxDatasetBytes)) {
    const int error = errno;
    if (error == EFBIG) {
      std::fprintf(stderr, "Accuracy dataset %s is larger than %zu bytes\n", m_dataset.c_str(), kMaxDatasetBytes);
      return -1;
    }
    std::fprintf(stderr, "Cannot open accuracy dataset: %s: %s\n", m_dataset.c_str(),
                 error == EINVAL ? "not a regular file" : std::strerror(error));
    return 1;
  }
  text.resize(std::min(text.size(), text.find('\0')));

  dunmar::Dialog& inner = m_dialog->inner();
  if (!inner.tokenizer()) return -1;
  std::vector<int32_t> tokens;
  inner.tokenizer()->encode(text, tokens);
  float perplexity = 0.0f;
  const bool table = inner.encoder() && inner.encoder()->type() == "lut";
  const int32_t status = table ? computeFromEmbeddings(inner, m_role, tokens, perplexity)
                               : computeFromTokens(inner, m_role, tokens, perplexity);
  if (status == 0) m_perplexity = perplexity;
  return status;
}

int32_t Accuracy::computeFromTokens(dunmar::Dialog& dialog, const std::string& role,
                                    const std::vector<int32_t>& tokens, float& perplexity) {
  const auto engine = engineOf(dialog, role);
  const Sizes sizes = sizesOf(dialog);
  if (!engine || sizes.window == 0 || tokens.size() < sizes.window) return -1;
  const size_t windows = tokens.size() / sizes.window;
  if (!idsInVocabulary(tokens, windows * sizes.window, sizes.vocab)) return -1;

  std::vector<int32_t> chunk;
  chunk.reserve(std::min(sizes.window - 1, kMaxChunk));
  const auto feed = [&](size_t first, uint32_t length, std::vector<float>& logits) {
    chunk.assign(tokens.begin() + static_cast<std::ptrdiff_t>(first),
                 tokens.begin() + static_cast<std::ptrdiff_t>(first + length));
    return engine->process(chunk, logits, true);
  };
  return scoreWindows(dialog, *engine, tokens, sizes, windows, feed, perplexity);
}

int32_t Accuracy::computeFromEmbeddings(dunmar::Dialog& dialog, const std::string& role,
                                        const std::vector<int32_t>& tokens, float& perplexity) {
  const auto engine = engineOf(dialog, role);
  const Sizes sizes = sizesOf(dialog);
  dunmar::Encoder* encoder = dialog.encoder();
  if (!engine || encoder == nullptr || sizes.window == 0 || sizes.embd == 0 || sizes.vocab == 0) return -1;

  std::vector<uint8_t> rows;
  if (!encoder->encode(tokens, rows)) return -1;
  // The table holds V rows of D elements: the encoder's bytes must be exactly N of them.
  const uint64_t tableBytes = encoder->getEmbeddingLutSize();
  using Wide = unsigned __int128;
  if (tableBytes == 0 || Wide{rows.size()} * sizes.vocab != Wide{tokens.size()} * tableBytes) return -1;
  const size_t count = tokens.size();

  const bool floatTable = dialog.embeddingQuant().dataType == kFloat32;
  const uint64_t element = floatTable ? sizeof(float) : dialog.embeddingInputBytes();
  uint64_t rowBytes = 0;
  if (element == 0 || __builtin_mul_overflow(uint64_t{sizes.embd}, element, &rowBytes)) return -1;
  const size_t windows = count / sizes.window;

  std::vector<uint8_t> eos;
  if (!encoder->encode(std::vector<int32_t>{dialog.context()->eosToken()}, eos)) return -1;
  if (!floatTable) {
    std::vector<uint8_t> converted(std::max(rowBytes, uint64_t{sizes.embd} * kWidestConverted), 0);
    if (Wide{eos.size()} * sizes.vocab != tableBytes) return -1;  // not one whole row
    dialog.quantizeEmbedding(reinterpret_cast<const char*>(eos.data()), converted.data(), sizes.embd);
    converted.resize(rowBytes);
    eos.swap(converted);
  }
  if (!engine->cacheEosEmbedding(eos)) return -1;
  if (count < sizes.window) return -1;
  if (!idsInVocabulary(tokens, windows * sizes.window, sizes.vocab)) return -1;

  uint64_t inputBytes = 0;
  if (__builtin_mul_overflow(uint64_t{count}, rowBytes, &inputBytes)) return -1;
  std::vector<uint8_t> input;
  if (floatTable) {
    if (rows.size() != inputBytes) return -1;
    input.swap(rows);
  } else {
    // Room for the widest element a conversion writes, whatever width the engine states.
    input.assign(std::max(inputBytes, uint64_t{count} * sizes.embd * kWidestConverted), 0);
    dialog.quantizeEmbedding(reinterpret_cast<const char*>(rows.data()), input.data(),
                             uint64_t{count} * sizes.embd);
  }

  std::vector<uint8_t> chunk;
  chunk.reserve(static_cast<size_t>(std::min(sizes.window - 1, kMaxChunk)) * rowBytes);
  const auto feed = [&](size_t first, uint32_t length, std::vector<float>& logits) {
    const auto* begin = input.data() + first * rowBytes;
    chunk.assign(begin, begin + static_cast<size_t>(length) * rowBytes);
    return engine->process(chunk, kNoAttentionMap, logits, true);
  };
  return scoreWindows(dialog, *engine, tokens, sizes, windows, feed, perplexity);
}

Accuracy::Shift Accuracy::logSoftmaxShift(const float* row, size_t count) noexcept {
  float max = row[0];
  for (size_t i = 1; i < count; ++i) {
    if (row[i] > max) max = row[i];
  }
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(std::exp(row[i] - max));
  return {max, static_cast<float>(std::log(sum))};
}

void Accuracy::logSoftmax(const float* row, size_t count, float* out) noexcept {
  const Shift shift = logSoftmaxShift(row, count);
  for (size_t i = 0; i < count; ++i) out[i] = (row[i] - shift.max) - shift.logSum;
}

size_t Accuracy::serializeResult() {
  if (!m_result) m_result = std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object());
  (*m_result)["perplexity"] = static_cast<double>(m_perplexity);
  m_resultText = m_result->dump(2, ' ');
  return m_resultText.size() + 1;
}

uint64_t Accuracy::add(std::shared_ptr<Accuracy> accuracy) {
  return HandleRegistry<Accuracy>::instance().add(std::move(accuracy));
}

std::shared_ptr<Accuracy> Accuracy::get(uint64_t handle) { return HandleRegistry<Accuracy>::instance().get(handle); }

void Accuracy::remove(uint64_t handle) { HandleRegistry<Accuracy>::instance().remove(handle); }

}  // namespace tevra
