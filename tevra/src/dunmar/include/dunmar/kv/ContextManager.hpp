// Long-context policy of one cache group: decides where a step's new entries go, what a
// variant change or a removal does, and so whether the conversation may outgrow the cache.
// The base is the plain policy: append until full, then the context is full.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/engines/NspEngineConfig.hpp"
#include "dunmar/kv/InferenceStep.hpp"
#include "dunmar/kv/KVUpdate.hpp"

namespace dunmar {

class Env;
class CacheGroup;

class ContextManager {
 public:
  ContextManager(std::shared_ptr<Env> env, const ContextManagementConfig& config);
  virtual ~ContextManager() = default;
  ContextManager(const ContextManager&) = delete;
  ContextManager& operator=(const ContextManager&) = delete;

  virtual void reset() {}
  virtual bool refreshAnchors(int32_t /*split*/, const InferenceStep& /*step*/) { return true; }
  // `kept`: the step rows to keep, ascending.
  UpdateStrategy processUpdate(const InferenceStep& step, const std::vector<int32_t>& kept);
  // The same into `out`, whose range list keeps its capacity: the per-token form.
  virtual void processUpdateInto(const InferenceStep& step, const std::vector<int32_t>& kept, UpdateStrategy& out);
  virtual UpdateStrategy processMove(int32_t ar, int32_t cl);
  virtual bool checkBudget(int32_t ar, int32_t cl);
  virtual UpdateStrategy processReduce(int32_t from, int32_t to);
  // Which token position each stretch of cache slots holds (source -1: nothing).
  std::vector<Range> getWriteRanges(const InferenceStep& step);
  // The same into `out`, whose capacity is reused: the per-step form.
  virtual void writeRanges(const InferenceStep& step, std::vector<Range>& out);
  virtual void reservedHook() {}

  void setGroup(CacheGroup* group) noexcept { m_group = group; }
  CacheGroup* getGroup() const noexcept { return m_group; }

  // Runs of consecutive (source, destination) pairs.
  static std::vector<Range> makeRuns(const std::vector<int32_t>& sources,
                                     const std::vector<int32_t>& destinations);

  std::shared_ptr<Env> env;
  uint8_t type = ContextManagementConfig::DISABLED;
  double anchorAlpha = 0.02;
  int32_t reservedTokens = 0;
  int32_t updateFrequency = 128;
  int32_t windowSize = 0;
  std::string scoringNetwork;

 protected:
  // getPastCapacity of the group's image of (ar, cl).
  int32_t capacity(int32_t ar, int32_t cl) const;
  static UpdateStrategy overBudget() {
    UpdateStrategy s;
    s.kind = UpdateStrategy::OVER_BUDGET;
    return s;
  }

  CacheGroup* m_group = nullptr;
};

}  // namespace dunmar
