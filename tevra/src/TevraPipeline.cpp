// TevraPipelineConfig_* (configurations, their bindings and release; neither traced nor
// profiled) and TevraPipeline_* (creation, nodes and connections, execution, reset, save,
// restore, priority and release).
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ConfigFunctions.hpp"
#include "Frame.hpp"
#include "TevraPipeline.h"
#include "pipeline/Node.hpp"
#include "pipeline/Pipeline.hpp"
#include "support/Exception.hpp"
#include "support/Logger.hpp"

namespace {

using tevra::handleKey;
using Node = tevra::pipeline::Node;
using Pipeline = tevra::pipeline::Pipeline;

constexpr const char* kSource = "TevraPipeline";

tevra::Catches standardCatches(bool silent) {
  tevra::Catches catches;
  catches.silent = silent;
  return catches;
}

// For creation, save and restore. The other guarded TevraPipeline_* functions use silent catches,
// either kSilent or a set of their own with more exception kinds.
const tevra::Catches kLoud = standardCatches(false);
const tevra::Catches kSilent = standardCatches(true);

// Only these four exact values count, not the range between them: 150 passes, 120 and 201 do not.
bool validPriority(uint32_t priority) { return priority == 0 || priority == 100 || priority == 150 || priority == 200; }

int32_t ioName(const TevraNode_IOName_t& name) {
  int32_t value = 0;
  // Copies the bytes so that a number without a named constant also reaches the pipeline
  // unchanged.
  std::memcpy(&value, &name, sizeof value);
  return value;
}

// The handle's pipeline and its trace around `body`.
template <typename Body>
Tevra_Status_t pipelineFrame(TevraPipeline_Handle_t handle, const char* function, int line, Body&& body) {
  // Holds the pipeline until body has returned, so a free from another thread cannot destroy it in
  // mid-call. The trace is declared after it and therefore ends first.
  auto pipeline = Pipeline::get(handleKey(handle));
  if (!pipeline) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  tevra::ApiCallTrace trace(tevra::firstLogger(pipeline->getLoggers()), function, kSource, line);
  return body(*pipeline);
}

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraPipelineConfig_createFromJson(const char* str,
                                                            TevraPipelineConfig_Handle_t* configHandle) {
  if (str == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    // Parsing happens in the constructor, ahead of the registration: a text that makes it throw
    // produces no handle.
    auto config = std::make_shared<Pipeline::Config>(str);
    *configHandle = reinterpret_cast<TevraPipelineConfig_Handle_t>(Pipeline::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraPipelineConfig_bindLogger(TevraPipelineConfig_Handle_t configHandle,
                                                        TevraLog_Handle_t logHandle) {
  return tevra::configfn::bindLogger<Pipeline::Config>(configHandle, logHandle);
}

TEVRA_API Tevra_Status_t TevraPipelineConfig_bindProfiler(TevraPipelineConfig_Handle_t configHandle,
                                                          TevraProfile_Handle_t profileHandle) {
  return tevra::configfn::bindProfiler<Pipeline::Config>(configHandle, profileHandle, tevra::Catches{});
}

TEVRA_API Tevra_Status_t TevraPipelineConfig_free(TevraPipelineConfig_Handle_t configHandle) {
  return tevra::configfn::release<Pipeline::Config>(configHandle);
}

TEVRA_API Tevra_Status_t TevraPipeline_create(TevraPipelineConfig_Handle_t configHandle,
                                              TevraPipeline_Handle_t* pipelineHandle) {
  // Kept outside guard so that it is destroyed after the pipeline, the trace and the configuration
  // pointer of the body.
  tevra::CallProfile profile;
  if (pipelineHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    // configHandle has no null check of its own, unlike in TevraNode_create; the lookup decides
    // about it.
    auto config = Pipeline::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    profile.begin(config->getProfilers(), TEVRA_PROFILE_EVENTTYPE_PIPELINE_CREATE, "",
                  TEVRA_PROFILE_COMPONENTTYPE_PIPELINE);
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, "TevraPipeline_create", kSource, __LINE__);
    // Nothing is registered yet, so an exception from the constructor needs no clean-up and goes
    // straight to guard. Unlike engines and nodes, the pipeline is not given the record's stat.
    auto pipeline = std::make_shared<Pipeline>(config, logger);
    uint64_t handle = 0;
    try {
      if (logger) pipeline->bindLoggers(tevra::LoggerSet{logger});
      // Marks the point from which a failure must also unregister the pipeline: before it handle
      // is 0 and the catch block skips remove.
      handle = Pipeline::add(pipeline);
      pipeline->bindProfilers(config->getProfilers());
    } catch (...) {
      pipeline->unbindProfilers();
      pipeline->unbindLoggers();
      if (handle != 0) Pipeline::remove(handle);
      // Rethrown so that guard chooses the status. *pipelineHandle has not been written at this
      // point and keeps its old value.
      throw;
    }
    *pipelineHandle = reinterpret_cast<TevraPipeline_Handle_t>(handle);
    // Switches the record from the configuration's profilers to those of the new pipeline, whose
    // name is known only now.
    profile.finishTo(pipeline->getProfilers(), pipeline->getName());
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraPipeline_free(TevraPipeline_Handle_t pipelineHandle) {
  tevra::CallProfile profile;
  return tevra::guard(kSilent, [&]() -> Tevra_Status_t {
    auto pipeline = Pipeline::get(handleKey(pipelineHandle));
    if (!pipeline) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(pipeline->getLoggers()), "TevraPipeline_free", kSource, __LINE__);
    // The profilers and the name are read from the pipeline, so this has to come before the
    // unbinding.
    profile.begin(pipeline->getProfilers(), TEVRA_PROFILE_EVENTTYPE_PIPELINE_FREE, pipeline->getName(),
                  TEVRA_PROFILE_COMPONENTTYPE_PIPELINE);
    pipeline->unbindProfilers();
    pipeline->unbindLoggers();
    // Closes the trace while the pipeline still exists, as the scope's end would be after its
    // removal.
    trace.close();
    // Empties the pointer; it does not call Pipeline::reset(). With this reference gone, remove
    // can release the last one and the destruction is counted in the record.
    pipeline.reset();
    Pipeline::remove(handleKey(pipelineHandle));
    profile.finish();
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraPipeline_addNode(TevraPipeline_Handle_t pipelineHandle, TevraNode_Handle_t nodeHandle) {
  return tevra::guard(kSilent, [&]() -> Tevra_Status_t {
    auto pipeline = Pipeline::get(handleKey(pipelineHandle));
    if (!pipeline) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Both handles are resolved before the trace opens, so a call with a bad node handle leaves no
    // trace. For the same reason pipelineFrame is not used here.
    auto node = Node::get(handleKey(nodeHandle));
    if (!node) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(pipeline->getLoggers()), "TevraPipeline_addNode", kSource, __LINE__);
    // Passes the shared pointer, so the pipeline can keep the node alive beyond its handle if it
    // stores it.
    return pipeline->addNode(node);
  });
}

TEVRA_API Tevra_Status_t TevraPipeline_connect(TevraPipeline_Handle_t pipelineHandle,
                                               TevraNode_Handle_t producerHandle, TevraNode_IOName_t producerName,
                                               TevraNode_Handle_t consumerHandle, TevraNode_IOName_t consumerName) {
  // Tevra exceptions are included because the inner try covers only the connection itself, not the
  // lookups and the trace around it.
  tevra::Catches catches{tevra::Catches::Tevra | tevra::Catches::Standard};
  catches.silent = true;
  return tevra::guard(catches, [&]() -> Tevra_Status_t {
    return pipelineFrame(pipelineHandle, "TevraPipeline_connect", __LINE__, [&](Pipeline& pipeline) -> Tevra_Status_t {
      std::shared_ptr<Node> producer;
      std::shared_ptr<Node> consumer;
      // A null handle is allowed and leaves the pointer empty, so pipeline.connect sees a missing
      // end. A handle that is not null but finds no node is an error. The assignment inside the
      // condition is intended: it tests the result of the lookup.
      if (producerHandle != nullptr && !(producer = Node::get(handleKey(producerHandle)))) {
        return TEVRA_STATUS_ERROR_INVALID_HANDLE;
      }
      if (consumerHandle != nullptr && !(consumer = Node::get(handleKey(consumerHandle)))) {
        return TEVRA_STATUS_ERROR_INVALID_HANDLE;
      }
      // Only Tevra exceptions are answered here. Standard ones pass through and are handled by
      // guard.
      try {
        return pipeline.connect(producer, ioName(producerName), consumer, ioName(consumerName));
      } catch (const tevra::Exception& e) {
        // Refused connections are answered by status alone.
        return e.status();
      }
    });
  });
}

TEVRA_API Tevra_Status_t TevraPipeline_execute(TevraPipeline_Handle_t pipelineHandle, void* userData) {
  tevra::CallProfile profile;
  // The only entry point in this file that also lists ContextLimit, so running out of context is
  // told apart from other failures.
  tevra::Catches catches{tevra::Catches::ContextLimit | tevra::Catches::Tevra | tevra::Catches::Standard};
  catches.silent = true;
  return tevra::guard(catches, [&]() -> Tevra_Status_t {
    return pipelineFrame(pipelineHandle, "TevraPipeline_execute", __LINE__, [&](Pipeline& pipeline) -> Tevra_Status_t {
      profile.begin(pipeline.getProfilers(), TEVRA_PROFILE_EVENTTYPE_PIPELINE_EXECUTE, pipeline.getName(),
                    TEVRA_PROFILE_COMPONENTTYPE_PIPELINE);
      // finish runs whatever status comes back, so a run that fails by status is still recorded;
      // one that throws does not reach it.
      const int32_t status = pipeline.execute(userData, profile.stat());
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraPipeline_reset(TevraPipeline_Handle_t pipelineHandle) {
  return tevra::guard(kSilent, [&]() -> Tevra_Status_t {
    return pipelineFrame(pipelineHandle, "TevraPipeline_reset", __LINE__, [&](Pipeline& pipeline) -> Tevra_Status_t {
      // Here reset is the pipeline's own method, called on a reference; the handle stays valid
      // afterwards.
      pipeline.reset();
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

TEVRA_API Tevra_Status_t TevraPipeline_save(TevraPipeline_Handle_t pipelineHandle, const char* path) {
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return pipelineFrame(pipelineHandle, "TevraPipeline_save", __LINE__, [&](Pipeline& pipeline) -> Tevra_Status_t {
      // Checked after the handle lookup, so a call with both a bad handle and a null path gets
      // INVALID_HANDLE.
      if (path == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      return pipeline.save(path);
    });
  });
}

TEVRA_API Tevra_Status_t TevraPipeline_restore(TevraPipeline_Handle_t pipelineHandle, const char* path) {
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return pipelineFrame(pipelineHandle, "TevraPipeline_restore", __LINE__, [&](Pipeline& pipeline) -> Tevra_Status_t {
      if (path == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      // The pipeline's status is the answer; nothing here undoes a restore that failed partway.
      return pipeline.restore(path);
    });
  });
}

TEVRA_API Tevra_Status_t TevraPipeline_setPriority(TevraPipeline_Handle_t pipelineHandle, const char* engineRole,
                                                   uint32_t priority) {
  // Tested before the handle is looked up: a priority such as 120 gets INVALID_ARGUMENT even when
  // the handle is bad too.
  if (!validPriority(priority)) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(kSilent, [&]() -> Tevra_Status_t {
    auto pipeline = Pipeline::get(handleKey(pipelineHandle));
    if (!pipeline) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // A null role is refused before the trace opens, so only calls that reach the pipeline's
    // setPriority are traced.
    if (engineRole == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
    tevra::ApiCallTrace trace(tevra::firstLogger(pipeline->getLoggers()), "TevraPipeline_setPriority", kSource,
                              __LINE__);
    return pipeline->setPriority(engineRole, priority);
  });
}

}  // extern "C"
