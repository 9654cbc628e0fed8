// How a nested generator dialog runs an inner dialog inside the steps of its outer model:
// the dialog hands the policy both "primary" engines once, every query's prompt and callback,
// and, from inside the outer engine's steps, each request's last step.
#pragma once

#include <cstdint>
#include <vector>

#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/dialog/ResponseCallback.hpp"

namespace dunmar {

class Dialog;
class Engine;

class NestedDialogExecutionPolicy {
 public:
  virtual ~NestedDialogExecutionPolicy() = default;
  // The outer and the inner "primary" engine (not owned); false refuses the pair.
  virtual bool setup(Engine* outer, Engine* inner) {
    (void)outer;
    (void)inner;
    return true;
  }
  // The prompt of a token query and a copy of its callback, before the outer dialog runs it.
  virtual void executeTokens(std::vector<int32_t>& tokens, ResponseCallback callback) = 0;
  // The same for an embedding query with token output; the base does nothing.
  virtual void executeEmbeddings(std::vector<uint8_t>& embeddings, ResponseCallback callback) {
    (void)embeddings;
    (void)callback;
  }
  // A paused query resumed: its callback; the query's own state stays. The base does nothing.
  virtual void resumeQuery(ResponseCallback callback) { (void)callback; }
  // True: `execute` runs before the request's last step; false: after it.
  virtual bool skipNestedOutputs() = 0;
  // Runs (or not) the nested dialog for the outer step `info`; the result is advisory.
  virtual bool execute(Dialog& nested, const InferenceInfo& info) {
    (void)nested;
    (void)info;
    return true;
  }
};

}  // namespace dunmar
