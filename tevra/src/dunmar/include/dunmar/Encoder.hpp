// Base of the embedding encoders a dialog may hold: a type name, text and token encoding into
// embedding bytes, and access to a token-to-embedding table. No encoder type is built into
// this build yet: the factory refuses every type it has not been given (see
// detail/EncoderFactory.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/State.hpp"

namespace dunmar {

class Env;

class Encoder : public State {
 public:
  // `name` is the owner's name (used in log lines), `type` the factory's type string.
  Encoder(std::shared_ptr<Env> env, std::string name, std::string type);
  Encoder() = default;
  ~Encoder() override;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  const char* getTraceName() const override { return "Encoder"; }

  // The type string the encoder was created under ("lut" for look-up tables).
  const std::string& type() const noexcept { return m_type; }
  const std::string& name() const noexcept { return m_name; }

  // Text into token ids and their embedding bytes (appended). The default logs
  // "<name>-Encoder does not support encode method" at level 1 and returns false.
  virtual bool encode(const std::string& text, std::vector<uint8_t>& embeddings,
                      std::vector<int32_t>& tokens);
  // Token ids into their embedding bytes (appended); the same default.
  virtual bool encode(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings);

  // The token-to-embedding table: its byte size and its first byte (row t starts at t times
  // the row size). None in the base: 0 and null.
  virtual uint64_t getEmbeddingLutSize() const { return 0; }
  virtual const uint8_t* getEmbeddingLut() const { return nullptr; }

  // Throws std::runtime_error "<type>: encoder not found" for a type this build does not
  // make; the encoder's own errors pass on.
  static std::unique_ptr<Encoder> create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const nlohmann::json& config);

 protected:
  std::shared_ptr<Env> m_env;

 private:
  bool unsupported() const;

  std::string m_name;
  std::string m_type;
};

}  // namespace dunmar
