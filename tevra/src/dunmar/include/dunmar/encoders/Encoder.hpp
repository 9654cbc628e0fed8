// Base of the encoders: objects that turn text, token ids or image inputs into embeddings.
// Three kinds derive from it: the text encoder (Embedding.hpp, type name "basicTextEncoder"),
// the look-up table ("lut", LUT.hpp) and the image encoder ("ImageEncoder", ImageEncoder.hpp).
// The base keeps the type name, the environment, the kind's engine (none for the look-up
// table), the KPI record and the performance policy. Operations a kind does not override log
// "<type>-Encoder does not support <operation> method" at the error level and fail softly.
//
// One thread at a time uses an encoder (its owner's); nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/State.hpp"
#include "support/Kpi.hpp"

namespace tevra::log {
struct Logger;
}

namespace dunmar {

class Engine;
class Env;
class ModelIOAdaptor;

class Encoder : public State {
 public:
  using Inputs = std::unordered_map<std::string, std::vector<uint8_t>>;

  // For the kinds: keeps the environment (may be null) and the type name; `config` only
  // appears in the creation line (level 4).
  Encoder(const std::shared_ptr<Env>& env, std::string type, const nlohmann::json& config);
  // No environment, an empty type name.
  Encoder() = default;
  ~Encoder() override;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  const char* getTraceName() const override { return "Encoder"; }

  // The type name; a dialog tests it against "lut" to know it holds a look-up table.
  const std::string& type() const noexcept { return m_type; }
  // The kind's engine; empty for the look-up table.
  const std::shared_ptr<Engine>& engine() const noexcept { return m_engine; }

  // Text into embedding bytes and the ids it was encoded as.
  virtual bool encode(const std::string& text, std::vector<uint8_t>& embeddings, std::vector<int32_t>& tokens);
  // Token ids into their table rows (token-to-embedding conversion).
  virtual bool encode(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings);
  // Token ids through the kind's model.
  virtual bool encodeTokens(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings);
  // Named image inputs into embedding bytes.
  virtual bool encode(const Inputs& inputs, std::vector<uint8_t>& embeddings);

  // The token-to-embedding table: its byte size and its first byte (row t at t times the row
  // size). None in the base: 0 and null.
  virtual uint64_t getEmbeddingLutSize() const;
  virtual const uint8_t* getEmbeddingLut() const;
  // Last id of the last text encode.
  virtual int32_t getLastToken();

  virtual void input_names(std::unordered_set<std::string>& names);
  virtual void output_dimensions(std::vector<uint32_t>& dimensions);
  virtual void outputTensorQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes);
  virtual void get_dimensions(std::vector<uint32_t>& dimensions, uint32_t tensor);
  virtual void get_tensorQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& elementBytes,
                                    uint32_t tensor);

  // Forwarded to the engine (timed into the lora statistic); false without one. `role` is
  // the inner role name, used in messages only.
  virtual bool applyLoraAdapter(const std::string& adapterName, const std::string& role);
  virtual bool applyLoraStrength(const std::string& tensorName, const std::string& role, float strength);

  virtual EncoderKpis& kpis();

  // Stored, then passed to the engine when there is one.
  void setPerformancePolicy(uint32_t policy);
  const uint32_t& getPerformancePolicy() const noexcept { return m_policy; }
  // Handed to the engine: its answer; false without one (nothing to attach the adaptor to).
  bool registerModelAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor);

  // Builds the kind named by "type" ("basicTextEncoder" when absent or when `config` is not
  // an object): std::runtime_error "<type>: encoder not found" for any other name, the JSON
  // library's type error for a non-string type; the kind's own errors pass on. A type given
  // to the test hook (detail/EncoderFactory.hpp) is built by the hook instead.
  static std::unique_ptr<Encoder> create(const std::shared_ptr<Env>& env, const nlohmann::json& config);
  // The configuration as text: a stream parsed whole, or a file ("<path>: file does not
  // exist" when nothing is there).
  static std::unique_ptr<Encoder> create(const std::shared_ptr<Env>& env, std::istream& config);
  static std::unique_ptr<Encoder> create(const std::shared_ptr<Env>& env, const std::string& path);

 protected:
  // The environment's first logger, or none.
  std::shared_ptr<tevra::log::Logger> logger() const;
  // The default of an operation the kind does not override.
  void unsupported(const char* operation) const;
  // Records `since` (steady-clock nanoseconds) into `kpi` in whole microseconds.
  static void record(Kpi& kpi, int64_t sinceNs);
  static int64_t nowNs();
  // The State of one run: cleared before it, marked (not fatally) when it fails.
  void clearFailure();
  void markFailure(const char* message);

  EncoderKpis m_kpis;
  std::shared_ptr<Env> m_env;
  std::shared_ptr<Engine> m_engine;
  uint32_t m_policy = 0;

 private:
  std::string m_type;
};

}  // namespace dunmar
