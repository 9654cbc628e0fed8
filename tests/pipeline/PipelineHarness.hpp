// Helpers of the pipeline tests: nodes and pipelines made through the C interface, their
// objects behind the handles, and the refusal an operation throws.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "TevraNode.h"
#include "TevraPipeline.h"
#include "pipeline/Node.hpp"
#include "pipeline/Pipeline.hpp"
#include "support/Capture.hpp"
#include "support/Exception.hpp"

namespace tevra::test {

// Creates a node from `text` (its configuration freed again, `profiler` bound to it when
// given); the status of TevraNode_create, with its standard error in `err`.
inline Tevra_Status_t createNode(const std::string& text, TevraNode_Handle_t& node, std::string* err = nullptr,
                                 TevraProfile_Handle_t profiler = nullptr) {
  TevraNodeConfig_Handle_t config = nullptr;
  EXPECT_EQ(TevraNodeConfig_createFromJson(text.c_str(), &config), TEVRA_STATUS_SUCCESS) << text;
  if (profiler != nullptr) {
    EXPECT_EQ(TevraNodeConfig_bindProfiler(config, profiler), TEVRA_STATUS_SUCCESS);
  }
  FdCapture capture(2);
  node = nullptr;
  const Tevra_Status_t status = TevraNode_create(config, &node);
  const std::string written = capture.take();
  if (err != nullptr) *err = written;
  EXPECT_EQ(TevraNodeConfig_free(config), TEVRA_STATUS_SUCCESS);
  return status;
}

inline Tevra_Status_t createNodeOf(const nlohmann::json& config, TevraNode_Handle_t& node, std::string* err = nullptr) {
  return createNode(config.dump(), node, err);
}

// A pipeline from the configuration text (its configuration freed again).
inline TevraPipeline_Handle_t makePipeline(TevraProfile_Handle_t profiler = nullptr, const char* text = "") {
  TevraPipelineConfig_Handle_t config = nullptr;
  EXPECT_EQ(TevraPipelineConfig_createFromJson(text, &config), 0);
  if (profiler != nullptr) {
    EXPECT_EQ(TevraPipelineConfig_bindProfiler(config, profiler), 0);
  }
  TevraPipeline_Handle_t pipeline = nullptr;
  EXPECT_EQ(TevraPipeline_create(config, &pipeline), 0);
  EXPECT_EQ(TevraPipelineConfig_free(config), 0);
  return pipeline;
}

inline std::shared_ptr<pipeline::Pipeline> pipelineOf(TevraPipeline_Handle_t handle) {
  return pipeline::Pipeline::get(reinterpret_cast<uint64_t>(handle));
}

inline std::shared_ptr<pipeline::Node> nodeOf(TevraNode_Handle_t handle) {
  return pipeline::Node::get(reinterpret_cast<uint64_t>(handle));
}

// The status and message of the tevra::Exception `fn` throws; (0, "") when none.
template <class Fn>
std::pair<int, std::string> refusal(Fn&& fn) {
  try {
    fn();
  } catch (const tevra::Exception& e) {
    return {e.status(), e.what()};
  }
  return {0, ""};
}

}  // namespace tevra::test
