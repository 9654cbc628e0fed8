// Base of the encoder-decoder models behind the pipeline's diffuser node (the U-Net is the one
// kind), and the factory that builds the kind an engine-level configuration names. Every
// operation has a base body that logs "<name>-EncoderDecoder does not support ..." at error
// level and answers a default; the base throws nothing of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/State.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/models/LayerType.hpp"
#include "support/Kpi.hpp"

namespace tevra::log {
struct Logger;
}

namespace dunmar {

class Engine;
class Env;

class EncoderDecoder : public State {
 public:
  // Builds the kind named by the configuration's "type" ("unet" when the configuration is not
  // an object or has no "type"); `name` is not used. Throws the JSON library's type error 302
  // for a "type" that is not a string, std::runtime_error "<type>: encoder not found" for any
  // other kind, and whatever the kind's constructor throws. The kinds of the library never
  // give an empty pointer.
  static std::unique_ptr<EncoderDecoder> create(const std::shared_ptr<Env>& env, const std::string& name,
                                                const nlohmann::json& config);
  // The whole stream parsed as one JSON value first (parse errors pass on).
  static std::unique_ptr<EncoderDecoder> create(const std::shared_ptr<Env>& env, const std::string& name,
                                                std::istream& config);
  // The file parsed as one JSON value first; a missing file throws std::runtime_error
  // "<path>: file does not exist".
  static std::unique_ptr<EncoderDecoder> create(const std::shared_ptr<Env>& env, const std::string& name,
                                                const std::filesystem::path& config);

  ~EncoderDecoder() override;
  EncoderDecoder(const EncoderDecoder&) = delete;
  EncoderDecoder& operator=(const EncoderDecoder&) = delete;

  // Saves the named adapter of the engine of a role; true on success.
  virtual bool saveLoraAdapter(const std::string& adapter, const std::string& role);
  // One training step over the map (name to iterations to batches); the engine's result.
  virtual std::vector<float> encode(TrainingData& data);
  // Adds the model's input names; the base leaves the list unchanged.
  virtual void input_names(std::unordered_set<std::string>& names);
  // The dimensions of the model tensor of a layer kind.
  virtual void get_dimensions(std::vector<uint32_t>& dims, LayerType layer);
  // The data-type name, scale, offset and element width in bytes of the tensor of a kind.
  virtual void get_tensorQuantParam(std::string& dataType, double& scale, int32_t& offset,
                                    uint64_t& byteWidth, LayerType layer);
  // The initialisation statistic (one sample per completed construction). The base logs that
  // it does not support the call and returns the record all the same.
  virtual Kpi& kpis();

  const std::string& getName() const noexcept { return m_name; }
  const std::shared_ptr<Env>& getEnv() const noexcept { return m_env; }

 protected:
  // Logs "embedding-new: <name> config <configuration>" at verbose level when the
  // environment's logger admits it (nothing is formatted otherwise).
  EncoderDecoder(std::shared_ptr<Env> env, std::string name, const nlohmann::json& config);

  // The environment's logger, or null.
  std::shared_ptr<tevra::log::Logger> logger() const;
  // "<name>-EncoderDecoder does not support <operation>" at error level.
  void unsupported(const char* operation) const;

  std::string m_name;
  Kpi m_initKpi;
  std::shared_ptr<Env> m_env;
  std::shared_ptr<Engine> m_engine;
};

}  // namespace dunmar
