/*
 * Drives a dialog from whatever input the pipeline gathered and streams its answer to a text or
 * token callback. Binding creates the pipeline's accumulator in the quantisation the dialog
 * expects; encoders or callers then fill it, and execute picks an embedding, token or text query
 * from its contents and the registered callback. Each run that reaches the query ends by clearing
 * the accumulator and the input kind in use, even on failure. For training, texts are tokenised
 * into the pipeline's data loader, and train checks its shape before handing it to the dialog.
 */
#include "pipeline/TextGenerator.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "Dialog.hpp"
#include "Tokenizer.hpp"
#include "config/Validation.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "pipeline/DataLoader.hpp"
#include "pipeline/Pipeline.hpp"
#include "support/Exception.hpp"

namespace tevra::pipeline {

namespace {

using nlohmann::json;

// Being marked as not returning lets targetEngine end in a refusal without a return statement.
[[noreturn]] void refuse(Tevra_Status_t status, const char* message) { throw Exception(status, message); }
[[noreturn]] void refuse(Tevra_Status_t status, const std::string& message) { throw Exception(status, message); }

// The caller's callback and user data behind the forwarders the dialog streams to.
struct TextTarget {
  TevraNode_TextOutputCallback_t callback;
  const void* userData;
};
struct TokenTarget {
  TevraNode_TokenOutputCallback_t callback;
  const void* userData;
};

// The target must be a TextTarget, passed as an untyped pointer by query. The cast between the two
// enums keeps the number, so the dialog and node sentence codes must stay aligned.
void forwardText(const char* text, TevraDialog_SentenceCode_t code, const void* target) {
  const auto* t = static_cast<const TextTarget*>(target);
  t->callback(text, static_cast<TevraNode_TextOutput_SentenceCode_t>(code), t->userData);
}

// The target must be a TokenTarget; mixing it with forwardText would read the wrong callback type.
// The node callback's fourth argument is null in each call made here.
void forwardTokens(const uint32_t* ids, uint32_t count, TevraDialog_SentenceCode_t code, const void* target) {
  const auto* t = static_cast<const TokenTarget*>(target);
  t->callback(ids, count, code, nullptr, t->userData);
}

// The engine object the node reads its own settings from: the "target" of an array.
const json* targetEngine(const json& dialog) {
  // The result points into the given JSON, so it is valid only while that document lives. A dialog
  // without an engine gives null, and a single engine is returned whatever its role.
  const auto engine = dialog.find("engine");
  if (engine == dialog.end()) return nullptr;
  if (!engine->is_array()) return &*engine;
  if (engine->empty()) refuse(TEVRA_STATUS_ERROR_GENERAL, "Engine array is empty");
  for (const json& e : *engine) {
    // Entries that are not objects, or whose role is missing or not a string, are passed over. The
    // first "target" wins, so the order matters if several exist.
    if (!e.is_object()) continue;
    const auto role = e.find("role");
    if (role != e.end() && role->is_string() && role->get<std::string>() == "target") return &e;
  }
  refuse(TEVRA_STATUS_ERROR_GENERAL, "No engine with role 'target' found");
}

bool isMultimodalRope(const json& engine) {
  const json::json_pointer at("/model/positional-encoding/rope-scaling/rope-type");
  // Checking the whole path first keeps at() from throwing when a level is missing. A rope-type
  // that is not a string compares unequal and gives false.
  if (!engine.contains(at)) return false;
  const json& type = engine.at(at);
  return type == "qwen2vl-mrope" || type == "qwen3vl-mrope";
}

}  // namespace

TextGenerator::TextGenerator(const json& config, const Context& context) : Node(config) {
  // Makes this node a valid consumer in Pipeline::connect, and bars it from being the producer of
  // a connection to another such node.
  m_acceptsPrimaryInput = true;
  const json& v = config.begin().value();
  // Validation comes before the reads below and before the dialog is built, so a refused
  // configuration creates no dialog.
  config::validateDialog(v);
  const json dialogConfig = {{"dialog", v}};
  if (v.contains("accumulator-size")) m_accumulatorSize = v.at("accumulator-size").get<uint64_t>();
  if (v.contains("callback-type")) {
    const json& type = v.at("callback-type");
    if (!type.is_string()) refuse(TEVRA_STATUS_ERROR_GENERAL, "text-generator 'callback-type' must be a string");
    const std::string& text = type.get_ref<const std::string&>();
    if (text == "any") {
      m_callbackType = ANY;
    } else if (text == "text") {
      m_callbackType = TEXT;
    } else if (text == "token") {
      m_callbackType = TOKEN;
    } else {
      refuse(TEVRA_STATUS_ERROR_GENERAL, "text-generator 'callback-type' must be one of 'any', 'text', or 'token'");
    }
  }
  // The dialog is built from the whole configuration; the lines after it read just the few engine
  // settings the node needs for itself.
  m_dialog = std::make_shared<Dialog>(dialogConfig, context.stat, context.logger, json(), context.env, context.options);
  const json* engine = targetEngine(dialogConfig.at("dialog"));
  // Without an engine object the mode, training limits and attention flags keep their defaults.
  if (engine == nullptr || !engine->is_object()) return;
  const auto model = engine->find("model");
  if (model != engine->end() && model->is_object() && model->contains("cross-attention")) {
    m_crossAttention = model->at("cross-attention").get<bool>();
  }
  if (engine->contains("type")) m_mode = engine->at("type").get<std::string>();
  if (engine->contains("training-config")) {
    const json& training = engine->at("training-config");
    // A missing key becomes JSON null, and converting that to a number throws. Both batch-size and
    // max-iterations are thus required once training-config is present.
    m_batchSize = training.value("batch-size", json()).get<uint64_t>();
    m_maxIterations = training.value("max-iterations", json()).get<uint64_t>();
  }
  m_multimodalRope = isMultimodalRope(*engine);
}

TextGenerator::~TextGenerator() = default;

void TextGenerator::quantizeAccumulator(Accumulator& accumulator) {
  // These starting values describe plain 32-bit floats of 4 bytes each. They are passed by
  // reference, so they stand for whatever the dialog leaves unchanged.
  std::string dataType = "QNN_DATATYPE_FLOAT_32";
  double scale = 1.0;
  int32_t offset = 0;
  uint64_t elementBytes = 4;
  m_dialog->getInputQuantParam(dataType, scale, offset, elementBytes, m_crossAttention);
  accumulator.setQuantization(dataType, offset, scale, static_cast<float>(elementBytes));
}

int32_t TextGenerator::bindPipeline(Pipeline& pipeline) {
  // Stays outside the try block: if the node is already bound this throws, and the handler must
  // not clear that earlier binding.
  Node::bindPipeline(pipeline);
  try {
    const auto rowLength = static_cast<uint64_t>(m_dialog->inner().getEmbeddingSize());
    // Replaces any accumulator the pipeline had. The row length is the dialog's embedding size,
    // and the quantisation has to be set before rows are appended.
    pipeline.createAccumulator(m_accumulatorSize, rowLength);
    quantizeAccumulator(*pipeline.accumulator());
  } catch (...) {
    // Without this the node would stay bound to a pipeline that did not take it in, and could not
    // be added again.
    unbindPipeline();
    throw;
  }
  return 0;
}

// Chooses the dialog call. Accumulated rows without cross-attention are the query itself; with
// cross-attention they are side input to a token or text query. With no rows, the query runs on
// tokens or text alone.
void TextGenerator::query(Accumulator* accumulator, bool tokenPath, const void* userData,
                          const std::shared_ptr<ProfileStat>& stat) {
  const uint64_t size = accumulator->size();
  // The dialog calls take a 32-bit size. Without this check 4294967297 bytes would be cut to 1 by
  // the cast below.
  if (size > std::numeric_limits<uint32_t>::max()) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "accumulated input exceeds 4 GiB");
  }
  const auto n = static_cast<uint32_t>(size);
  // Both targets live on this stack frame and are passed by address, so they must not be used once
  // query has returned.
  const TokenTarget tokens{m_tokenCallback, userData};
  const TextTarget text{m_textCallback, userData};
  // The token path needs no such check, since it is chosen by the presence of a token callback.
  if (!tokenPath && m_textCallback == nullptr) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "no text output callback registered");
  }
  // Rows take precedence here: any text or tokens also set on the node are not sent with an
  // embedding query.
  if (!m_crossAttention && n > 0) {
    // Multimodal rope needs the accumulator's segments handed to the dialog before the embedding
    // query that depends on them.
    if (m_multimodalRope && !m_dialog->setVisionParam(accumulator->segments())) {
      refuse(TEVRA_STATUS_ERROR_GENERAL, "setVisionParam fail on pipeline execute");
    }
    if (tokenPath) {
      m_dialog->embeddingQuery(accumulator->data(), n, TEVRA_DIALOG_SENTENCE_COMPLETE, nullptr, forwardTokens,
                               &tokens, stat);
    } else {
      m_dialog->embeddingQuery(accumulator->data(), n, TEVRA_DIALOG_SENTENCE_COMPLETE, nullptr, forwardText, &text,
                               stat);
    }
    return;
  }
  // The hidden states must be in place before the query below reads them. This call is made even
  // when n is 0.
  if (m_crossAttention && !m_dialog->setCrossAttentionHiddenStates(accumulator->data(), n)) {
    refuse(TEVRA_STATUS_ERROR_GENERAL, "setCrossAttentionHiddenStates fail on pipeline execute");
  }
  if (tokenPath) {
    if (m_tokenInput.empty()) {
      refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
             "Token output callback requires either upstream embedding input or token input via "
             "TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT.");
    }
    m_dialog->tokenQuery(m_tokenInput.data(), static_cast<uint32_t>(m_tokenInput.size()),
                         TEVRA_DIALOG_SENTENCE_COMPLETE, forwardTokens, &tokens, stat);
  } else {
    m_dialog->query(m_queryText.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, forwardText, &text, stat);
  }
}

// Failures reach the caller twice: first as a closing sentence code on the callback, then as the
// rethrown exception. Inputs are cleared on each path out of the query, so a retry must set them
// again.
int32_t TextGenerator::execute(const void* userData, const std::shared_ptr<ProfileStat>& stat, const json&) {
  Accumulator& accumulator = boundAccumulator("execute");
  // Read once, so the closing notice and the clean-up follow the same path even if a callback
  // changes the registration during the query.
  const TevraNode_TokenOutputCallback_t tokenCallback = m_tokenCallback;
  const bool tokenPath = tokenCallback != nullptr;
  // Clears the input of the path taken and leaves the other one alone.
  const auto clean = [&] {
    accumulator.clear();
    if (tokenPath) {
      m_tokenInput.clear();
    } else {
      m_queryText.clear();
    }
  };
  try {
    // A missing text callback is refused inside query, so the handlers have to test it for null
    // before they call it.
    query(&accumulator, tokenPath, userData, stat);
  } catch (const ContextLimitException&) {
    if (tokenPath) {
      tokenCallback(nullptr, 0, TEVRA_DIALOG_SENTENCE_END, nullptr, userData);
    } else if (m_textCallback != nullptr) {
      m_textCallback("", TEVRA_NODE_SENTENCE_END, userData);
    }
    clean();
    throw;
  } catch (...) {
    if (tokenPath) {
      tokenCallback(nullptr, 0, TEVRA_DIALOG_SENTENCE_ABORT, nullptr, userData);
    } else if (m_textCallback != nullptr) {
      m_textCallback("", TEVRA_NODE_SENTENCE_ABORT, userData);
    }
    clean();
    throw;
  }
  clean();
  return 0;
}

// Tokenises one text and stores it as a tensor in the data loader. Without a loader, as in plain
// inference, it returns before touching the tokenizer.
void TextGenerator::addTrainingText(const char* tensorName, const char* text) {
  DataLoader* loader = boundDataLoader();
  if (loader == nullptr) return;
  const uint64_t handle = m_dialog->getTokenizer();
  if (handle == 0) refuse(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED, "Failed to retrieve Tokenizer handle");
  const std::shared_ptr<Tokenizer> tokenizer = Tokenizer::get(handle);
  if (!tokenizer) refuse(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED, "Failed to retrieve Tokenizer object");
  // Encoding comes first: it gives the count that sizes the buffer, and copyEncodedIds then
  // fetches the ids of that encoding.
  const uint32_t count = tokenizer->encode(text);
  std::vector<int32_t> ids(count);
  const int32_t* destination = ids.data();
  tokenizer->copyEncodedIds(&destination, ids.size() * sizeof(int32_t));
  // The ids are widened to 64 bits to match the data type declared to the loader. For 12 tokens
  // the size passed is 96 bytes.
  const std::vector<int64_t> wide(ids.begin(), ids.end());
  std::vector<uint32_t> dims;
  m_dialog->getTensorDimensions(0, dims);
  for (uint32_t& d : dims) {
    // A zero dimension stands for the sequence length: dimensions of 1 and 0 with 12 tokens become
    // 1 and 12.
    if (d == 0) d = count;
  }
  loader->addTensorData(tensorName, wide.data(), wide.size() * sizeof(int64_t), "QNN_DATATYPE_INT_64", 0, dims, 1.0);
}

// Checks names first, then the number of iterations and batches, and last the lengths of each
// pair. The order matters, as each step indexes what the previous one established.
int32_t TextGenerator::train() {
  DataLoader* loader = boundDataLoader();
  if (loader == nullptr) refuse(TEVRA_STATUS_ERROR_GENERAL, "No DataLoader available for training");
  DataLoader::Data& data = loader->getData();
  static constexpr const char* kNames[] = {"input_ids", "targets"};
  for (const char* name : kNames) {
    if (data.find(name) == data.end()) {
      refuse(TEVRA_STATUS_ERROR_GENERAL, std::string("Missing required training data: ") + name);
    }
  }
  for (const char* name : kNames) {
    const auto& iterations = data.at(name);
    // With max-iterations 2 and batch-size 4, both tensors need 2 iterations of 4 entries each;
    // extra entries are refused just like missing ones.
    if (iterations.size() != m_maxIterations) {
      refuse(TEVRA_STATUS_ERROR_GENERAL,
             ("Training data '" + std::string(name) + "' has an inconsistent number of iterations: expected: " +
              std::to_string(m_maxIterations) + " actual: " + std::to_string(iterations.size())));
    }
    for (size_t i = 0; i < iterations.size(); ++i) {
      if (iterations[i].size() != m_batchSize) {
        refuse(TEVRA_STATUS_ERROR_GENERAL,
               ("Training data '" + std::string(name) + "' @ iteration=" + std::to_string(i) +
                " has inconsistent batch size: expected: " + std::to_string(m_batchSize) +
                " actual: " + std::to_string(iterations[i].size())));
      }
    }
  }
  const auto& inputs = data.at("input_ids");
  const auto& targets = data.at("targets");
  // Indexing both tensors with the configured limits relies on the shape checks above having
  // passed.
  for (uint64_t i = 0; i < m_maxIterations; ++i) {
    for (uint64_t j = 0; j < m_batchSize; ++j) {
      const uint64_t t = targets[i][j].count, n = inputs[i][j].count;
      if (t >= n) {
        refuse(TEVRA_STATUS_ERROR_GENERAL,
               ("Training data @ iteration=" + std::to_string(i) + " and batch=" + std::to_string(j) +
                ": 'targets' (size=" + std::to_string(t) + ") is larger than its corresponding 'input_ids' (size=" +
                std::to_string(n) + ")"));
      }
    }
  }
  // The loader's data goes to the dialog by reference and is not cleared here.
  m_dialog->train(data);
  return 0;
}

int32_t TextGenerator::save(const std::string& path) { return m_dialog->save(path); }
int32_t TextGenerator::restore(const std::string& path) { return m_dialog->restore(path); }
void TextGenerator::reset() { m_dialog->reset(); }
int32_t TextGenerator::setPriority(const std::string& role, uint32_t priority) {
  return m_dialog->setPriority(role, priority);
}

// A new adapter can change the input quantisation, so the accumulator is emptied and set up again
// afterwards. An unbound node has no accumulator and skips that step.
int32_t TextGenerator::applyLora(const std::string& adapterName, const std::string& role,
                                 const std::shared_ptr<ProfileStat>& stat) {
  int32_t status = TEVRA_STATUS_ERROR_GENERAL;
  try {
    status = m_dialog->applyLora(adapterName, role, stat);
  } catch (...) {
    // Rows gathered in the old quantisation are dropped however the switch ended.
    if (m_pipeline != nullptr && m_pipeline->accumulator()) {
      m_pipeline->accumulator()->clear();
      quantizeAccumulator(*m_pipeline->accumulator());
    }
    throw;
  }
  // Runs for a non-zero status as well as for success. Clearing comes first, so that no row
  // remains under a quantisation it was not written in.
  if (m_pipeline != nullptr && m_pipeline->accumulator()) {
    m_pipeline->accumulator()->clear();
    quantizeAccumulator(*m_pipeline->accumulator());
  }
  return status;
}

int32_t TextGenerator::applyLoraStrength(const std::string& tensorName, const std::string& role, float strength) {
  return m_dialog->setLoraStrength(tensorName, role, strength);
}

uint64_t TextGenerator::getEngineHandle(const std::string& role, const std::shared_ptr<ProfileStat>& stat) {
  return m_dialog->getEngine(role, stat);
}

void TextGenerator::bindEngine(const std::string& role, const std::shared_ptr<Engine>& engine,
                               const std::shared_ptr<ProfileStat>& stat) {
  // The node's callers hear a failure only as an exception.
  const int32_t status = m_dialog->bindEngine(role, engine, stat);
  if (status != TEVRA_STATUS_SUCCESS) refuse(status, "The dialog refused to bind the engine to role " + role);
}

uint64_t TextGenerator::getSamplerHandle() { return m_dialog->getSampler(); }
uint64_t TextGenerator::getTokenizerHandle() { return m_dialog->getTokenizer(); }

// Takes the prompt, or the target text for training, which arrives under the text output name. The
// prompt is both kept for the query and offered to the data loader; the target goes to the loader
// alone.
int32_t TextGenerator::setTextInputData(int32_t name, const char* text, const std::shared_ptr<ProfileStat>&) {
  if (m_tokenCallback != nullptr) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "setTextInputData is not supported when a token output callback is registered; use "
           "TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT instead.");
  }
  if (name != TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT && name != TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT) {
    refuse(TEVRA_STATUS_ERROR_GENERAL, "Unsupported Node IO for setTextInputData");
  }
  // Has to come before the text is appended, since adding a null pointer to a string is undefined.
  if (text == nullptr) refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "setTextInputData requires a text");
  if (name == TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT) {
    // Successive calls build one prompt: "Hello" and then " world" query as "Hello world". For
    // training, each call is a separate tensor.
    m_queryText += text;
    addTrainingText("input_ids", text);
  } else {
    addTrainingText("targets", text);
  }
  return 0;
}

int32_t TextGenerator::setEmbeddingInputData(int32_t name, const void* data, uint64_t size,
                                             const std::shared_ptr<ProfileStat>&) {
  if (name != TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT) {
    refuse(TEVRA_STATUS_ERROR_GENERAL,
           "setEmbeddingInputData can only be set for TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT");
  }
  // The bytes carry no type or scale of their own here, so the caller must supply them in the form
  // the accumulator expects. An unbound node throws.
  boundAccumulator("setEmbeddingInputData").appendRaw(data, size);
  return 0;
}

int32_t TextGenerator::setTokenInputData(int32_t name, const uint32_t* ids, uint64_t count,
                                         const std::shared_ptr<ProfileStat>&) {
  if (name != TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "setTokenInputData can only be set for TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT");
  }
  if (ids == nullptr || count == 0) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "setTokenInputData requires a non-empty token buffer.");
  }
  // query casts the token count to 32 bits, so a larger count would be cut silently there.
  if (count > std::numeric_limits<uint32_t>::max()) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "setTokenInputData takes at most 2^32 - 1 tokens");
  }
  // Tokens are copied and replace the earlier ones, unlike text, which is appended: setting 1, 2,
  // 3 and then 4 leaves just 4.
  m_tokenInput.assign(ids, ids + count);
  return 0;
}

int32_t TextGenerator::setTextOutputCallback(int32_t, TevraNode_TextOutputCallback_t callback) {
  if (m_callbackType == TOKEN) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "text-generator 'callback-type' is 'token'; text callbacks are not allowed.");
  }
  // With "any", the kind registered first holds the node. Passing null to the same setter releases
  // it, after which the other kind may be registered.
  if (m_callbackType == ANY && m_tokenCallback != nullptr) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "A token output callback is already registered on this text-generator; text callbacks cannot be "
           "registered when 'callback-type' is 'any'.");
  }
  m_textCallback = callback;
  return 0;
}

// Once set, this callback switches execute to the token path and makes setTextInputData refuse.
// Unlike the text setter, it checks the output name.
int32_t TextGenerator::setTokenOutputCallback(int32_t name, TevraNode_TokenOutputCallback_t callback) {
  if (name != TEVRA_NODE_TEXT_GENERATOR_TOKEN_OUTPUT) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "Attempted to set token callback on an unsupported output.");
  }
  if (m_callbackType == TEXT) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "text-generator 'callback-type' is 'text'; token callbacks are not allowed.");
  }
  if (m_callbackType == ANY && m_textCallback != nullptr) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "A text output callback is already registered on this text-generator; token callbacks cannot be "
           "registered when 'callback-type' is 'any'.");
  }
  m_tokenCallback = callback;
  return 0;
}

// A false answer is passed back unchanged, and Pipeline::connectWildcard turns it into an
// exception.
bool TextGenerator::registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) {
  return m_dialog->registerModelAdaptor(std::move(adaptor));
}

}  // namespace tevra::pipeline
