// The dialog object behind TevraDialog_* and its configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"
#include "EngineRegistry.hpp"
#include "TevraDialog.h"
#include "config/Translate.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/ResponseCallback.hpp"
#include "support/model/PreloadedModels.hpp"

namespace dunmar {
class Dialog;
class Env;
class ModelIOAdaptor;
}  // namespace dunmar

namespace tevra {

class Dlc;
class Engine;
class Profiler;
class ProfileStat;

class Dialog : public LoggerBindings, public ProfilerBindings {
 public:
  // A parsed, normalised and validated dialog configuration. Complete when constructed;
  // dialogs made from it copy what they need.
  class Config : public LoggerBindings, public ProfilerBindings {
   public:
    // Parses and validates a NUL-terminated configuration text. Throws tevra::Exception or
    // the JSON library's parse error; nothing is left behind on a throw.
    explicit Config(const char* text);
    // Takes the configuration of a container's use-case (its "genai.artifact.<name>" record),
    // lays the caller's text over it when given, and validates the result. Keeps the
    // container. Throws tevra::Exception (-8 for use-case faults, -1 for container faults),
    // or the JSON library's errors.
    Config(std::shared_ptr<Dlc> dlc, const char* useCase, const char* userConfig);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Token limit of dialogs made from this configuration; 0xFFFFFFFF when none is set.
    uint32_t getMaxNumTokens() const;

    // The handle registry of dialog configurations.
    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

    // The validated document; its root holds exactly "dialog". Callers may edit it before a
    // dialog is made from it.
    nlohmann::json& getJson() noexcept { return *m_json; }
    const nlohmann::json& getJson() const noexcept { return *m_json; }

    // A profiler must share the trace collector of every profiler already bound: any number
    // without tracing, or one tracing profiler. Throws tevra::Exception -2 otherwise.
    void bindProfiler(const std::shared_ptr<Profiler>& profiler);

    tanzo::sorvik::PreloadedModels& getPreloadedModels() noexcept { return m_preloaded; }
    const tanzo::sorvik::PreloadedModels& getPreloadedModels() const noexcept { return m_preloaded; }
    const std::shared_ptr<Dlc>& getDlc() const noexcept { return m_dlc; }

    // Made from a container's use-case.
    bool fromContainer() const noexcept { return m_dlc != nullptr; }
    // How the translation may trust this configuration's paths: a container's record may not
    // point the debug dumps or the nested generator file outside the working directory; the
    // values the caller's override supplied are the caller's.
    config::TranslateOptions translateOptions() const noexcept;

    // The body of the container constructor.
    void loadUseCase(const char* useCase, const char* userConfig);

    // Moves the preloaded buffers and their decoder into `cache` when this configuration
    // holds preloaded packages (the first dialog made takes them; later ones find none).
    // Safe against dialogs created from this configuration on several threads at once.
    // Returns whether the configuration was filled by a preloading entry.
    bool takePreloaded(dunmar::Env& env);

   private:
    void parseAndValidate(const char* text);

    std::mutex m_preloadMutex;
    tanzo::sorvik::PreloadedModels m_preloaded;
    std::unique_ptr<nlohmann::json> m_json;
    std::shared_ptr<Dlc> m_dlc;
    bool m_debugPathFromCaller = false;
    bool m_nestedPathFromCaller = false;
  };

  // The requests of the engines the dialog shares with other dialogs.
  using SharedEngineKeys = Registry::Requests;

  static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

  // Builds the dialog of a configuration: translation, naming, the inner dialog with its
  // models, shared engines, and the registered sampler and tokenizer objects. Throws on every
  // failure and then leaves nothing registered or acquired.
  Dialog(std::shared_ptr<Config> config, std::shared_ptr<ProfileStat> stat,
         std::shared_ptr<log::Logger> logger);
  // For a pipeline node: `config` holds {"dialog": object}, already validated; `extra` is not
  // read; `env` is the node's (a new one when null); `options` say how far its paths are
  // trusted. Throws as the constructor above.
  Dialog(const nlohmann::json& config, std::shared_ptr<ProfileStat> stat, std::shared_ptr<log::Logger> logger,
         const nlohmann::json& extra, std::shared_ptr<dunmar::Env> env, const config::TranslateOptions& options);
  ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // The dialog handle registry.
  static uint64_t add(std::shared_ptr<Dialog> dialog);
  static std::shared_ptr<Dialog> get(uint64_t handle);
  static void remove(uint64_t handle);

  // Queries: 0 completed, 1 aborted, 3 paused (a query is held for a RESUME), -6 refused
  // (busy shared engine) or failed. The caller's stream is wrapped: every piece is counted
  // against the token limit and an abort, a stream cut short that way is closed with an empty
  // END piece, and nothing reaches the caller after the stream's END. A RESUME goes on with
  // the paused query's count. Exceptions of the inner dialog pass through; the dialog's
  // engines and counters are restored first.
  int32_t query(const char* text, TevraDialog_SentenceCode_t code, TevraDialog_QueryCallback_t callback,
                const void* userData, const std::shared_ptr<ProfileStat>& stat);
  int32_t query(const std::vector<const char*>& prompts, TevraDialog_SentenceCode_t code,
                TevraDialog_QueryCallback_t callback, const void** userData,
                const std::shared_ptr<ProfileStat>& stat);
  int32_t tokenQuery(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t code,
                     TevraDialog_TokenQueryCallback_t callback, const void* userData,
                     const std::shared_ptr<ProfileStat>& stat);
  // Embedding queries, text or token output: the buffer (a whole multiple of the vector size,
  // else std::runtime_error "The embeddings buffer size must be an integer multiple of the
  // embedding vector size in bytes.") is copied once; a given t2e callback converts generated
  // tokens with the same user data.
  int32_t embeddingQuery(const void* embeddings, uint32_t size, TevraDialog_SentenceCode_t code,
                         TevraDialog_TokenToEmbeddingCallback_t t2e, TevraDialog_QueryCallback_t callback,
                         const void* userData, const std::shared_ptr<ProfileStat>& stat);
  int32_t embeddingQuery(const void* embeddings, uint32_t size, TevraDialog_SentenceCode_t code,
                         TevraDialog_TokenToEmbeddingCallback_t t2e, TevraDialog_TokenQueryCallback_t callback,
                         const void* userData, const std::shared_ptr<ProfileStat>& stat);
  // The form in which callers supply embeddings (the inner dialog's answer); always 0.
  int32_t getInputQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& elementBytes,
                             bool floatRequested);
  // The dimensions of the inner dialog's tensor of `kind` (0 the model input): 0, or -1 when
  // there is no inner dialog or it throws a standard exception.
  int32_t getTensorDimensions(uint32_t kind, std::vector<uint32_t>& dims);
  // One training step of the inner dialog over the tensor map (completed in place); its
  // result and its exceptions pass through.
  std::vector<float> train(dunmar::TrainingData& data);
  // Whether every id names an entry of the model's vocabulary ("n-vocab"), so that it may
  // reach an engine; true when the dialog does not know the vocabulary's size.
  bool inVocabulary(const uint32_t* tokens, uint32_t count) const;

  // 1 abort (recorded only while a query runs), 2 pause; 0, or -2 for another action or a
  // pause the dialog kind cannot do.
  int32_t signal(int32_t action);
  void setMaxNumTokens(uint32_t limit) noexcept { m_maxNumTokens.store(limit, std::memory_order_relaxed); }
  uint32_t getMaxNumTokens() const noexcept { return m_maxNumTokens.load(std::memory_order_relaxed); }

  // Controls and settings, forwarded to the inner dialog between queries. An operation that
  // takes an engine role maps it first ("primary"/"target", "secondary"/"draft"; any other
  // text throws tevra::Exception -8 "Unrecognized engine role: " and the text).
  //
  // 0, or -6 when the inner dialog cannot save or restore.
  int32_t save(const std::string& path);
  int32_t restore(const std::string& path);
  void reset();
  void setPerformancePolicy(int32_t policy);
  // The policy the inner dialog stores, copied into this dialog.
  const int32_t& getPerformancePolicy();
  bool setVisionParam(const std::vector<int32_t>& params);
  // The bytes as whole 4-byte floats (a trailing part is dropped; none for null).
  bool setCrossAttentionHiddenStates(const void* bytes, size_t length);
  // True when every engine took the adaptor.
  bool registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor);
  // LoRA and priority: 0, or -1 when the engine refuses. A successful applyLora adds the
  // switch time to `stat` (event 18).
  int32_t applyLora(const std::string& adapterName, const std::string& role, const std::shared_ptr<ProfileStat>& stat);
  int32_t setLoraStrength(const std::string& tensorName, const std::string& role, float strength);
  int32_t releaseLoraMemory(const std::string& adapterName, const std::string& role);
  std::string getAppliedLoraAdapter(const std::string& role);
  int32_t setPriority(const std::string& role, uint32_t priority);
  // Binds a standalone engine's inner engine in the secondary role: 0, or -1 when the inner
  // dialog refuses it; another role throws tevra::Exception -2.
  int32_t bindEngine(const std::string& role, const std::shared_ptr<Engine>& engine,
                     const std::shared_ptr<ProfileStat>& stat);
  // A new engine object over the role's engine, registered: its handle. A role without an
  // engine throws tevra::Exception -11.
  uint64_t getEngine(const std::string& role, const std::shared_ptr<ProfileStat>& stat);
  // Replaces the stop sequences with the "stop-sequence" strings of a JSON object; nothing
  // changes when the text is refused (JSON parse error, -8 not an array, -9 not strings).
  void setStopSequence(const char* json);
  // Tokens the inner dialog holds in its context.
  uint32_t getNPast() const noexcept;

  // Binds loggers to the dialog and to its inner dialog's environment.
  void bindLoggers(const LoggerSet& loggers);
  // Binds profilers; a tracing profiler's collector goes to the inner dialog.
  void bindProfilers(const ProfilerSet& profilers);

  const std::string& getName() const noexcept { return m_name; }
  uint64_t getSampler() const noexcept { return m_samplerHandle; }
  uint64_t getTokenizer() const noexcept { return m_tokenizerHandle; }
  bool usesSharedEngines() const noexcept { return m_usesSharedEngines; }
  const SharedEngineKeys& sharedEngineKeys() const noexcept { return m_sharedKeys; }
  dunmar::Dialog& inner() noexcept { return *m_inner; }

  // The dialogs named so far in this process.
  static uint32_t namedCount() noexcept;

 private:
  void initialize(nlohmann::json& config, const std::shared_ptr<dunmar::Env>& env,
                  const std::shared_ptr<ProfileStat>& stat, const std::shared_ptr<log::Logger>& logger,
                  const std::shared_ptr<Profiler>& profiler, const config::TranslateOptions& options);
  // The caller's stream of one query, on the query's stack: the pieces counted against the
  // token limit, and whether the stream has ended (its END went out, streamed or the
  // wrapper's own): a closed stream passes nothing on and stops the generation.
  struct Stream {
    uint32_t pieces = 0;
    bool closed = false;
  };

  // Start of every query: clears both flags and the pause requests left in the inner dialog
  // and its engines, claims the shared engines and hands them this dialog's engine states
  // (false, with nothing claimed, when either fails), counts the query.
  bool beginQuery();
  void endQuery() noexcept;
  // The stream of a query with `code`: a RESUME goes on with the count of the query it
  // continues, any other code starts from 0.
  Stream openStream(TevraDialog_SentenceCode_t code) noexcept;
  // The result of a finished inner query; clears at most one flag. 3 only when the inner
  // dialog holds a paused query (a query that streamed its END is complete); the count of the
  // query that paused is kept for its RESUME.
  int32_t finishQuery(bool succeeded, const std::shared_ptr<ProfileStat>& stat, const Stream& stream);
  // Whether generation goes on after a piece counted as `pieces`.
  bool keepGoing(uint32_t pieces) const noexcept;
  // The rule of every stream function, after the caller got a piece with code `c`: counts it
  // and answers whether generation goes on; `sendEnd` says that the wrapper closes the stream
  // with its own empty END piece. A piece that ends the stream or stops it closes it.
  bool countPiece(Stream& stream, dunmar::Sentence::Code c, bool& sendEnd) const noexcept;
  // The stream functions of the C callbacks, over the query's `stream`.
  dunmar::ResponseCallback::TextFn textStream(TevraDialog_QueryCallback_t callback, const void* userData,
                                          Stream& stream);
  // Makes m_response the token stream of `callback`.
  void useTokenStream(TevraDialog_TokenQueryCallback_t callback, const void* userData, Stream& stream);
  // The embedding buffer checked against the vector size and copied into m_embeddingInput.
  void takeEmbeddings(const void* embeddings, uint32_t size);

  dunmar::ResponseCallback m_response;
  // The last embedding query's rows (one buffer, reused) and the empty per-layer rows.
  std::vector<uint8_t> m_embeddingInput;
  std::vector<uint8_t> m_noPerLayerInput;
  std::unique_ptr<dunmar::Dialog> m_inner;
  std::atomic<uint32_t> m_maxNumTokens{kNoLimit};
  std::atomic<uint8_t> m_abort{0};
  std::atomic<uint8_t> m_pause{0};
  std::atomic<uint32_t> m_inFlight{0};
  SharedEngineKeys m_sharedKeys;
  bool m_usesSharedEngines = false;
  std::string m_name;
  uint64_t m_samplerHandle = 0;
  uint64_t m_tokenizerHandle = 0;
  int32_t m_performancePolicy = 0;
};

}  // namespace tevra
