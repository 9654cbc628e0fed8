// A pipeline: nodes executed, reset, saved and restored together, the input accumulator
// through which primary connections feed its text generator, and its training data loader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"

namespace tevra {
class Accumulator;
class Profiler;
class ProfileStat;
}  // namespace tevra

namespace tevra::pipeline {

class DataLoader;
class Node;

class Pipeline : public LoggerBindings, public ProfilerBindings {
 public:
  // The configuration: any JSON text (kept, never read), or the empty text (null document).
  class Config : public LoggerBindings, public ProfilerBindings {
   public:
    explicit Config(const char* text);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    const nlohmann::json& getJson() const noexcept { return *m_json; }
    // Any profiler; one already bound changes nothing.
    void bindProfiler(const std::shared_ptr<Profiler>& profiler);

    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

   private:
    std::unique_ptr<nlohmann::json> m_json;
  };

  // Neither argument is read; the interface binds loggers and profilers afterwards.
  Pipeline(const std::shared_ptr<Config>& config, const std::shared_ptr<log::Logger>& logger);
  // Unbinds the nodes it still holds, so that none reaches it afterwards.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Binds the node, then takes it in; a node bound already (here or elsewhere) refuses with
  // tevra::Exception -1 "Node already bound to Pipeline" and the pipeline is unchanged. The
  // first node in mode "train" makes the data loader.
  int32_t addNode(const std::shared_ptr<Node>& node);
  // The connection rules of TevraPipeline_connect, on the two nodes (either may be null).
  int32_t connect(const std::shared_ptr<Node>& producer, int32_t producerName, const std::shared_ptr<Node>& consumer,
                  int32_t consumerName);
  // A wildcard connection (the producer primary-connected, neither node wildcard-connected,
  // this pipeline holding an accumulator: tevra::Exception -2 otherwise): a producer and a
  // consumer adaptor over one new sequence map and the accumulator's tracker, registered
  // with the producer and then the consumer; a refusal of either leaves both flags unset.
  void connectWildcard(const std::shared_ptr<Node>& producer, const std::shared_ptr<Node>& consumer);

  // Every node once, in address order; the first exception stops the run.
  int32_t execute(const void* userData, const std::shared_ptr<ProfileStat>& stat);
  // Every node, then the accumulator (with its tracker); the data loader keeps its data.
  void reset();
  // Every node in address order; the first non-zero status is the answer (0 with no nodes).
  int32_t save(const std::string& path);
  int32_t restore(const std::string& path);
  int32_t setPriority(const std::string& role, uint32_t priority);

  // Replaces the accumulator (each text generator bound makes a new one).
  void createAccumulator(uint64_t capacity, uint64_t rowLength);
  const std::shared_ptr<Accumulator>& accumulator() const noexcept { return m_accumulator; }
  const std::shared_ptr<DataLoader>& dataLoader() const noexcept { return m_dataLoader; }

  struct ByAddress {
    bool operator()(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) const noexcept {
      return std::less<const Node*>()(a.get(), b.get());
    }
  };
  using Nodes = std::set<std::shared_ptr<Node>, ByAddress>;
  const Nodes& nodes() const noexcept { return m_nodes; }

  const std::string& getName() const noexcept { return m_name; }
  // Any profiler; a logger or profiler counts once however often it is bound.
  void bindProfilers(const ProfilerSet& profilers) { binding::bindAnyProfilers(m_profilers, profilers); }

  static uint64_t add(std::shared_ptr<Pipeline> pipeline);
  static std::shared_ptr<Pipeline> get(uint64_t handle);
  static void remove(uint64_t handle);

 private:
  template <class Op>
  int32_t eachUntilFailure(Op&& op);

  std::shared_ptr<Accumulator> m_accumulator;
  std::shared_ptr<DataLoader> m_dataLoader;
  Nodes m_nodes;
  std::string m_name;
};

}  // namespace tevra::pipeline
