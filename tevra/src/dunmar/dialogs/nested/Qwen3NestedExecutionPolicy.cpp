/*
 * Runs a code predictor dialog inside each step of a talker dialog and turns its result into the
 * talker's next input embedding. setup joins the two engines through their adaptors and loads the
 * weight files; startQuery then clears the state of one outer answer. For each step, execute
 * builds a two-row prompt from what the talker adaptor left behind, lets DialogQuery generate the
 * nested tokens, and has compose finish the sum before it is written over the talker's input row.
 * The step counters, the accumulator and the token list are shared with the adaptors or the nested
 * callbacks, so their resets must come before the nested query.
 */
#include "dunmar/dialogs/nested/Qwen3NestedExecutionPolicy.hpp"

#include <cstring>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/common/TensorRows.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/nested/Qwen3ModelAdaptors.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/pal/Files.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

constexpr char kLoad[] = "loadWeightFiles";

// A headerless float32 file, whose value count `check` accepts (it throws
// WeightLoadingException otherwise) before anything is allocated.
template <class Check>
std::vector<float> readFloatFile(const std::string& path, Check&& check) {
  const pal::files::Descriptor in = pal::files::openRegular(path);
  if (!in) throw WeightLoadingException("Failed to open file: " + path);
  const int64_t size = pal::files::sizeOf(in.get());
  // A file of 10 bytes is refused here, since 10 % 4 is 2; so is a negative size.
  if (size < 0 || size % static_cast<int64_t>(sizeof(float)) != 0) {
    throw WeightLoadingException("File size is not a multiple of sizeof(float): " + path);
  }
  const auto count = static_cast<uint64_t>(size) / sizeof(float);
  check(count);
  std::vector<float> values(count);
  // An empty file that `check` accepted gives an empty vector without a read.
  if (count != 0 && !pal::files::readExactly(in.get(), values.data(), static_cast<size_t>(size))) {
    throw WeightLoadingException("Failed to read file (partial read): " + path);
  }
  return values;
}

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

}  // namespace

// The nested query of one run: the code predictor reset, then prompted with the two rows;
// every token is collected and forwarded to the outer token callback, whose refusal (the
// outer answer ended: an abort or its token limit) ends the run.
class Qwen3NestedExecutionPolicy::DialogQuery {
 public:
  DialogQuery(Dialog& dialog, Qwen3NestedExecutionPolicy& policy, ResponseCallback callback)
      : m_dialog(dialog), m_policy(policy), m_callback(std::move(callback)) {}

  // Returns false when the nested dialog fails or reports an abort. Tokens are appended to
  // `tokens`, whose earlier content stays.
  bool query(std::vector<uint8_t>& embeddings, std::vector<int32_t>& tokens) {
    auto onTokens = [this, &tokens](const int32_t* ids, uint32_t count, Sentence::Code code) {
      const int32_t step = m_policy.m_generationStep;
      // The flag makes query return false even if the dialog itself reports success after an
      // abort.
      if (code == Sentence::ABORT) {
        m_aborted = true;
        return false;
      }
      // Collected before forwarding, so tokens that the outer callback then refuses still count in
      // execute.
      if (ids != nullptr) tokens.insert(tokens.end(), ids, ids + count);
      // The nested answer is the middle of the outer one: it neither opens nor closes it.
      if (m_callback.kind == ResponseCallback::TOKENS && m_callback.tokenCallback && *m_callback.tokenCallback &&
          ids != nullptr && count != 0) {
        if (!(*m_callback.tokenCallback)(ids, count, Sentence::CONTINUE)) return false;
      }
      // Generation stops once the step reaches kLastGenerationStep; the tokens of that step are
      // already collected and forwarded by then.
      return step < kLastGenerationStep;
    };
    ResponseCallback response = ResponseCallback::tokens(std::move(onTokens));
    m_dialog.reset();
    std::vector<uint8_t> perLayer;
    Qwen3NestedExecutionPolicy* policy = &m_policy;
    // The table is chosen by the policy's step counter at the moment of the call, so tokens of
    // different steps are embedded from different tables.
    T2ECallback t2e = [policy](Dialog&, int32_t token, void* out, uint32_t bytes) {
      (void)policy->lookupEmbedding(policy->m_generationStep, token, out, bytes);
    };
    const bool ok = m_dialog.query(embeddings, perLayer, Sentence::COMPLETE, t2e, T2ECallback(), response);
    return ok && !m_aborted;
  }

  bool aborted() const noexcept { return m_aborted; }

 private:
  Dialog& m_dialog;
  Qwen3NestedExecutionPolicy& m_policy;
  ResponseCallback m_callback;
  bool m_aborted = false;
};

// Only the paths are read here. The files wait for setup, because their sizes are checked against
// the embedding and vocabulary sizes of the contexts.
Qwen3NestedExecutionPolicy::Qwen3NestedExecutionPolicy(std::shared_ptr<Env> env, const nlohmann::json& parameters)
    : m_env(std::move(env)) {
  const nlohmann::json* paths = findConfig(parameters, "embedding-weight-paths");
  if (paths == nullptr) throwMissingConfigKey(parameters, "embedding-weight-paths");
  m_embeddingWeightPaths = paths->get<std::vector<std::string>>();
  if (m_embeddingWeightPaths.empty())
    throw std::runtime_error("embedding-weight-paths must contain at least one entry");
  m_trailingTextHiddenPath = mandatoryConfigString(parameters, "trailing-text-hidden-path");
  m_ttsPadEmbedPath = mandatoryConfigString(parameters, "tts-pad-embed-path");
}

Qwen3NestedExecutionPolicy::~Qwen3NestedExecutionPolicy() = default;

uint64_t Qwen3NestedExecutionPolicy::nEmbd() const noexcept {
  return m_codePredictorContext != nullptr ? m_codePredictorContext->nEmbd() : 0;
}

// Both sizes must agree because talker rows and code predictor rows share one prompt and one
// accumulator. The accumulator is reset after the contexts are stored, as its length comes from
// nEmbd.
bool Qwen3NestedExecutionPolicy::basicSetup(Context* talker, Context* codePredictor) {
  if (talker->nEmbd() != codePredictor->nEmbd()) {
    tevra::logf(loggerOf(m_env), kError,
                "basicSetup: talker and code_predictor doesn't have the same enmbeds size, talker = {}, "
                "code_predictor = {}",
                talker->nEmbd(), codePredictor->nEmbd());
    return false;
  }
  m_talkerContext = talker;
  m_codePredictorContext = codePredictor;
  resetAccumulator();
  return true;
}

// The contexts are stored before the adaptors are registered, since an adaptor's own setup fails
// without them. The policy must be owned by a shared_ptr, as shared_from_this hands each adaptor a
// shared reference.
bool Qwen3NestedExecutionPolicy::setup(Engine* outer, Engine* inner) {
  if (outer == nullptr || inner == nullptr) return false;
  if (!basicSetup(&outer->getContext(), &inner->getContext())) return false;
  auto self = shared_from_this();
  auto talker = std::make_shared<Qwen3TalkerModelAdaptor>(self);
  auto codePredictor = std::make_shared<Qwen3CodePredictorModelAdaptor>(self);
  // If the outer engine refuses its adaptor, the inner one is not registered.
  bool ok = outer->registerModelAdaptor(talker) && inner->registerModelAdaptor(codePredictor);
  if (ok) {
    try {
      loadWeightFiles();
    } catch (const WeightLoadingException& e) {
      tevra::logf(loggerOf(m_env), kError, "setup: {}", e.what());
      ok = false;
    }
  }
  // With the contexts cleared, adaptors that were registered stay inactive, and execute returns
  // before it starts a nested run.
  if (!ok) {
    m_talkerContext = nullptr;
    m_codePredictorContext = nullptr;
  }
  return ok;
}

// Each file's length is checked against the model before its values are read. The tables are
// gathered in a local list and replace the member only when the whole list has loaded.
void Qwen3NestedExecutionPolicy::loadWeightFiles() {
  const uint64_t n = nEmbd();
  const uint64_t vocab = m_codePredictorContext != nullptr ? m_codePredictorContext->nVocab() : 0;
  const auto logger = loggerOf(m_env);
  m_trailingTextHidden = readFloatFile(m_trailingTextHiddenPath, [n](uint64_t count) {
    // The n == 0 case is split off because a modulo by zero is undefined; it then accepts only an
    // empty file.
    if (n == 0 ? count != 0 : count % n != 0) {
      throw WeightLoadingException("trailing-text-hidden size (" + std::to_string(count) +
                                   ") is not a multiple of n_embd (" + std::to_string(n) + ")");
    }
  });
  tevra::logf(logger, kVerbose, "{}: loaded trailing-text-hidden from '{}'", kLoad, m_trailingTextHiddenPath);
  m_ttsPadEmbed = readFloatFile(m_ttsPadEmbedPath, [n](uint64_t count) {
    if (count != n) {
      throw WeightLoadingException("tts-pad-embed size (" + std::to_string(count) + ") does not equal n_embd (" +
                                   std::to_string(n) + ")");
    }
  });
  tevra::logf(logger, kVerbose, "{}: loaded tts-pad-embed from '{}'", kLoad, m_ttsPadEmbedPath);
  std::vector<std::vector<float>> tables;
  tables.reserve(m_embeddingWeightPaths.size());
  // One row of n values per token: with n = 4 and a vocabulary of 10, each table must hold 40
  // values.
  const uint64_t expected = n * vocab;
  for (const std::string& path : m_embeddingWeightPaths) {
    tables.push_back(readFloatFile(path, [&](uint64_t count) {
      if (count != expected) {
        throw WeightLoadingException("embedding weight '" + path + "' size does not match n_embd * n_vocab (expected " +
                                     std::to_string(expected) + ", got " + std::to_string(count) + ")");
      }
    }));
  }
  m_embeddingTables = std::move(tables);
  tevra::logf(logger, kVerbose, "{}: loaded {} embedding weight file(s) from embedding-weight-paths", kLoad,
              m_embeddingTables.size());
}

// The talker step starts at -1 so that the first finished pass is step 0, and the null tensor
// pointer keeps execute from using a tensor of an earlier answer.
void Qwen3NestedExecutionPolicy::startQuery(ResponseCallback callback) {
  m_callback = std::move(callback);
  m_talkerStep = -1;
  m_talkerInputsEmbeds = nullptr;
  m_codePredictorTokens.clear();
}

void Qwen3NestedExecutionPolicy::executeTokens(std::vector<int32_t>&, ResponseCallback callback) {
  startQuery(std::move(callback));
}

void Qwen3NestedExecutionPolicy::executeEmbeddings(std::vector<uint8_t>&, ResponseCallback callback) {
  startQuery(std::move(callback));
}

// Adds one or more whole rows: with n = 4, eight values are two rows summed into the same four
// slots.
void Qwen3NestedExecutionPolicy::accumulateEmbedding(const float* values, size_t count) {
  const uint64_t n = nEmbd();
  // This also keeps the loop below from running with a stride of 0, since n == 0 permits no
  // values.
  if (n == 0 ? count != 0 : count % n != 0)
    throw std::runtime_error("Internal error! size is not multiply of embeds_size");
  if (m_accumulator.size() != n) m_accumulator.resize(n, 0.0f);
  for (size_t start = 0; start < count; start += n)
    for (uint64_t i = 0; i < n; ++i) m_accumulator[i] += values[start + i];
}

void Qwen3NestedExecutionPolicy::resetAccumulator() { m_accumulator.assign(nEmbd(), 0.0f); }

// Copies one token's row to `out`. On a bad table, length or token it logs, returns false and
// leaves `out` as it was.
bool Qwen3NestedExecutionPolicy::lookupEmbedding(int32_t table, int32_t token, void* out, uint32_t bytes) {
  const auto logger = loggerOf(m_env);
  const uint64_t n = nEmbd();
  if (table < 0 || static_cast<size_t>(table) >= m_embeddingTables.size()) {
    tevra::logf(logger, kError, "code_predictor' generation_step is {} which is out of range.", table);
    return false;
  }
  if (bytes != sizeof(float) * n) {
    tevra::logf(logger, kError, "embeddingLength = {}, {} expected.", bytes, sizeof(float) * n);
    return false;
  }
  const std::vector<float>& rows = m_embeddingTables[static_cast<size_t>(table)];
  // Token 5 with n = 4 needs at least 24 values, and its row is values 20 to 23.
  if (token < 0 || rows.size() < n * (static_cast<uint64_t>(token) + 1)) {
    tevra::logf(logger, kError, "token lookup overflow. token = {}", token);
    return false;
  }
  std::memcpy(out, rows.data() + n * static_cast<uint64_t>(token), bytes);
  return true;
}

// Runs the code predictor for one talker step. Without a captured input tensor, a finished talker
// pass or a context there is nothing to do, which counts as success.
bool Qwen3NestedExecutionPolicy::execute(Dialog& nested, const InferenceInfo& info) {
  DialogQuery query(nested, *this, m_callback);
  if (m_talkerInputsEmbeds == nullptr || m_talkerStep < 0 || m_codePredictorContext == nullptr) return true;
  const uint64_t n = nEmbd();
  // The step's own input row (the talker's embedding of its last token) is the second row.
  const uint64_t row = info.n_process > 0 ? static_cast<uint64_t>(info.n_process - 1) : 0;
  std::vector<float> secondRow(n, 0.0f);
  if (!readTensorRow(*m_talkerInputsEmbeds, row, n, secondRow.data()))
    std::fill(secondRow.begin(), secondRow.end(), 0.0f);
  // The first row is the talker's last hidden state, padded with zeros if it is shorter than n,
  // and the second is the step's own input row.
  std::vector<float> prompt(2 * n, 0.0f);
  std::copy_n(m_talkerHiddenState.begin(), std::min<uint64_t>(n, m_talkerHiddenState.size()), prompt.begin());
  std::copy(secondRow.begin(), secondRow.end(), prompt.begin() + static_cast<ptrdiff_t>(n));
  std::vector<uint8_t> bytes(prompt.size() * sizeof(float));
  std::memcpy(bytes.data(), prompt.data(), bytes.size());

  // The list grows over the whole outer answer, so this step's share is the difference in size.
  const size_t before = m_codePredictorTokens.size();
  // Both resets must precede the query: the code predictor's adaptor adds its rows to the
  // accumulator and counts its steps up from -1 while the query runs.
  resetAccumulator();
  m_generationStep = -1;
  const bool result = query.query(bytes, m_codePredictorTokens);
  const size_t k = m_codePredictorTokens.size() - before;
  const auto logger = loggerOf(m_env);
  tevra::logf(logger, kVerbose, "{} tokens are generated by code_predictor.", k);
  if (query.aborted()) tevra::logf(logger, kError, "code_predictor query aborted after {} tokens", k);
  // If no token came out, the talker's input row stays as it was. Tokens gathered before a failed
  // or refused end are still composed.
  if (k > 0) {
    compose(secondRow);
    // The composed embedding is what the talker step reads for its token.
    (void)writeTensorRow(*m_talkerInputsEmbeds, row, n, m_accumulator.data());
  }
  return result;
}

// Completes the sum begun by the nested run's hidden rows: the step's input row, the last token's
// row from the last table, and one text or padding row. It needs at least one collected token,
// since it reads back(). A failed lookup adds zeros.
void Qwen3NestedExecutionPolicy::compose(const std::vector<float>& secondRow) {
  const uint64_t n = nEmbd();
  accumulateEmbedding(secondRow);
  std::vector<float> last(n, 0.0f);
  (void)lookupEmbedding(static_cast<int32_t>(m_embeddingTables.size()) - 1, m_codePredictorTokens.back(), last.data(),
                        static_cast<uint32_t>(n * sizeof(float)));
  accumulateEmbedding(last);
  const auto rows = static_cast<int32_t>(n == 0 ? 0 : m_trailingTextHidden.size() / n);
  // With three text rows, talker steps 0 to 2 take rows 0 to 2, and from step 3 on the padding row
  // is used.
  if (m_talkerStep < rows) {
    accumulateEmbedding(m_trailingTextHidden.data() + static_cast<uint64_t>(m_talkerStep) * n, n);
  } else {
    accumulateEmbedding(m_ttsPadEmbed);
  }
}

}  // namespace dunmar
