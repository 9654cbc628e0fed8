// TevraNodeConfig_* (configurations from JSON text or a DLC use case, their bindings and
// release; neither traced nor profiled) and TevraNode_* (creation, data, callbacks, engines,
// LoRA, training and release).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ConfigFunctions.hpp"
#include "Dlc.hpp"
#include "Engine.hpp"
#include "Frame.hpp"
#include "TevraNode.h"
#include "pipeline/Node.hpp"
#include "support/Exception.hpp"
#include "support/JsonDepth.hpp"
#include "support/Logger.hpp"

namespace {

using tevra::handleKey;
using Node = tevra::pipeline::Node;

constexpr const char* kSource = "TevraNode";

// An IO name from C as the int it holds.
int32_t ioName(const TevraNode_IOName_t& name) {
  // Copying the bytes passes on any number a C caller put in the enum, named or not, so that
  // refusals can print it. The assertion stops the build if the two sizes ever differ, since the
  // copy would then read too much or too little.
  static_assert(sizeof(TevraNode_IOName_t) == sizeof(int32_t));
  int32_t value = 0;
  std::memcpy(&value, &name, sizeof value);
  return value;
}

// Only the fallback status and the silent flag vary between the entry points; the other fields
// keep their defaults.
tevra::Catches standardCatches(Tevra_Status_t status, bool silent) {
  tevra::Catches catches;
  catches.otherStatus = status;
  catches.silent = silent;
  return catches;
}

// Shared by most of the TevraNode_* functions. The two getters for tokenizer and sampler build
// their own set, because their fallback status is GET_HANDLE_FAILED.
const tevra::Catches kLoud = standardCatches(TEVRA_STATUS_ERROR_GENERAL, false);
const tevra::Catches kSilent = standardCatches(TEVRA_STATUS_ERROR_GENERAL, true);

// The handle's node and its trace around `body`.
template <typename Body>
Tevra_Status_t nodeFrame(TevraNode_Handle_t handle, const char* function, int line, Body&& body) {
  // The local pointer keeps the node alive until body returns, even if another thread frees the
  // handle during the call. As the lookup comes before body, a bad handle is reported ahead of any
  // bad argument that body checks.
  auto node = Node::get(handleKey(handle));
  if (!node) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  // Declared after node and so destroyed before it: the trace ends while the node is still there.
  tevra::ApiCallTrace trace(tevra::firstLogger(node->getLoggers()), function, kSource, line);
  return body(*node);
}

// Reads the node's profilers and name at the time of the call, so it has to run before the node is
// unbound.
void beginRecord(tevra::CallProfile& profile, Node& node, TevraProfile_EventType_t type) {
  profile.begin(node.getProfilers(), type, node.getName(), TEVRA_PROFILE_COMPONENTTYPE_NODE);
}

// A refusal that names itself on standard error.
Tevra_Status_t refuseLoudly(Tevra_Status_t status, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return status;
}

nlohmann::json optionsOf(const char* text) {
  // No text means no options: the caller gets a JSON null, not a parse error.
  if (text == nullptr || text[0] == '\0') return nlohmann::json();
  // The nesting check has to come before the parse, so that a text it refuses never reaches the
  // parser. Whatever either of them throws travels up to the guard of the calling function.
  tevra::checkJsonNesting(text);
  return nlohmann::json::parse(text);
}

// Writes a handle the node yields; -5 when it yields none.
template <class Handle>
Tevra_Status_t handOut(uint64_t handle, Handle* out) {
  *out = reinterpret_cast<Handle>(handle);
  // The variable has been written by now in both cases, so on failure the caller finds a null
  // handle there and not its old value.
  return handle != 0 ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_INVALID_HANDLE;
}

// The parsed data description of an executor input. A step sends the same text every time, so
// each thread keeps its last text and parse: an unchanged text is not parsed again. A text
// that fails to parse is not kept.
const nlohmann::json& descriptionOf(const char* text) {
  // One set per thread, so no lock is needed. The returned reference points into this storage: it
  // holds until the same thread calls again with a different text, and must not be passed to
  // another thread.
  thread_local std::string lastText;
  thread_local nlohmann::json lastParsed;
  thread_local bool kept = false;
  // A null pointer cannot be compared with or assigned to a std::string, so it is replaced first.
  const char* t = text != nullptr ? text : "";
  if (kept && lastText == t) return lastParsed;
  // Cleared before anything changes. If the parse throws, or copying the text does after
  // lastParsed was replaced, the old text can no longer be matched with a parse that is not its
  // own.
  kept = false;
  lastParsed = nlohmann::json::parse(t);
  lastText = t;
  kept = true;
  return lastParsed;
}

// The operation TevraNode_setData routes a name to.
int32_t routeData(Node& node, int32_t name, const void* data, size_t size, const char* json,
                  tevra::CallProfile& profile) {
  // Besides the pixel values, this takes each number from POSITION_IDS_SIN to GATED_POS_EMBEDDING,
  // both ends included. It relies on the numeric order of the constants: a new name placed between
  // the two would be routed here without any change to this code.
  if (name == TEVRA_NODE_IMAGE_ENCODER_PIXEL_VALUES_INPUT ||
      (name >= TEVRA_NODE_IMAGE_ENCODER_POSITION_IDS_SIN_INPUT &&
       name <= TEVRA_NODE_IMAGE_ENCODER_GATED_POS_EMBEDDING_INPUT)) {
    return node.setImageInputData(name, data, size, profile.stat());
  }
  // The generator's text output is accepted here as well and goes the same way as the two text
  // inputs.
  if (name == TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT || name == TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT ||
      name == TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT) {
    // The size is the caller's buffer: the text ends at its NUL or at the buffer's end.
    if (size == 0 || size > static_cast<size_t>(PTRDIFF_MAX)) {
      // Each refusal in this function drops the record that TevraNode_setData has begun. That
      // function still calls finish afterwards, so finish has to be harmless on a dropped record.
      profile.drop();
      return refuseLoudly(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
                          "Text input dataSize must be the non-zero size of the text's buffer");
    }
    const char* text = static_cast<const char*>(data);
    // strnlen never reads beyond size bytes, so the text needs no terminator. A buffer of 8 bytes
    // holding "hi" and a NUL gives 2 characters; a buffer of 3 bytes holding "abc" with no NUL
    // gives 3. The copy adds the NUL that c_str() callers expect, and lives only until
    // setTextInputData returns.
    const std::string bounded(text, ::strnlen(text, size));
    return node.setTextInputData(name, bounded.c_str(), profile.stat());
  }
  // Another inclusive range over the constants, from TEXT_EMBEDDING to TIMESTEP, with the same
  // dependence on their numeric order.
  if ((name >= TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT && name <= TEVRA_NODE_DIFFUSER_TIMESTEP_INPUT) ||
      name == TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT) {
    return node.setEmbeddingInputData(name, data, size, profile.stat());
  }
  if (name == TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT) {
    // The byte count must be made of whole tokens. 12 bytes pass and become 3 tokens below; 10
    // bytes would leave half a token and are refused, as is 0.
    if (size == 0 || size % sizeof(uint32_t) != 0) {
      profile.drop();
      return refuseLoudly(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
                          "Token input dataSize must be a non-zero multiple of sizeof(uint32_t)");
    }
    return node.setTokenInputData(name, static_cast<const uint32_t*>(data), size / sizeof(uint32_t), profile.stat());
  }
  // The only branch that reads json. The other inputs ignore it, even when it is malformed.
  if (name == TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT || name == TEVRA_NODE_LM_EXECUTOR_EMBEDDING_INPUT) {
    return node.setInputBufferData(name, data, size, descriptionOf(json), profile.stat());
  }
  // Reached by names that match no branch above, including numbers that are no IO name at all.
  profile.drop();
  return refuseLoudly(TEVRA_STATUS_ERROR_GENERAL, "setData not supported on node input " + std::to_string(name));
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Configurations

TEVRA_API Tevra_Status_t TevraNodeConfig_createFromJson(const char* str, TevraNodeConfig_Handle_t* configHandle) {
  if (str == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    // Built completely before it is registered, so a constructor that throws leaves no handle
    // behind and *configHandle untouched.
    auto config = std::make_shared<Node::Config>(str);
    *configHandle = reinterpret_cast<TevraNodeConfig_Handle_t>(Node::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraNodeConfig_createFromDlc(TevraDlc_Handle_t dlcHandle, const char* useCase,
                                                       const char* userJson, TevraNodeConfig_Handle_t* configHandle) {
  // userJson is the one pointer not checked here; it goes to the constructor as it came, null
  // included.
  if (configHandle == nullptr || useCase == nullptr || dlcHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    auto dlc = tevra::Dlc::get(handleKey(dlcHandle));
    if (!dlc) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // The DLC pointer is moved into the configuration's constructor, so dlc is empty from here on
    // and must not be used again.
    auto config = std::make_shared<Node::Config>(std::move(dlc), useCase, userJson);
    *configHandle = reinterpret_cast<TevraNodeConfig_Handle_t>(Node::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraNodeConfig_bindLogger(TevraNodeConfig_Handle_t configHandle,
                                                    TevraLog_Handle_t logHandle) {
  // The same template serves engine, node and pipeline configurations; the type argument selects
  // which one the handle is taken for.
  return tevra::configfn::bindLogger<Node::Config>(configHandle, logHandle);
}

TEVRA_API Tevra_Status_t TevraNodeConfig_bindProfiler(TevraNodeConfig_Handle_t configHandle,
                                                      TevraProfile_Handle_t profileHandle) {
  return tevra::configfn::bindProfiler<Node::Config>(configHandle, profileHandle, tevra::Catches{});
}

TEVRA_API Tevra_Status_t TevraNodeConfig_free(TevraNodeConfig_Handle_t configHandle) {
  return tevra::configfn::release<Node::Config>(configHandle);
}

// ---------------------------------------------------------------------------------------------
// Creation and release

TEVRA_API Tevra_Status_t TevraNode_create(TevraNodeConfig_Handle_t configHandle, TevraNode_Handle_t* nodeHandle) {
  // Lives outside guard so that the record is still valid while the body's locals are destroyed,
  // whether by return or by exception.
  tevra::CallProfile profile;
  if (configHandle == nullptr || nodeHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    auto config = Node::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    profile.begin(config->getProfilers(), TEVRA_PROFILE_EVENTTYPE_NODE_CREATE, "", TEVRA_PROFILE_COMPONENTTYPE_NODE);
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, "TevraNode_create", kSource, __LINE__);
    // A creation can fail in two ways: with an empty pointer, handled just below, or with an
    // exception, which goes to guard. They end in different statuses.
    std::shared_ptr<Node> node = Node::create(config, profile.stat(), logger);
    if (!node) {
      profile.drop();
      return TEVRA_STATUS_ERROR_CREATE_FAILED;
    }
    uint64_t handle = 0;
    try {
      // Like every object made from a configuration: its first logger only.
      if (logger) node->bindLoggers(tevra::LoggerSet{logger});
      // The node is registered before its profilers are bound. A throw from bindProfilers
      // therefore finds handle set and must undo the registration; a throw from an earlier step
      // finds 0 and has nothing to remove.
      handle = Node::add(node);
      node->bindProfilers(config->getProfilers());
    } catch (...) {
      // Both unbind calls run whichever step failed, so they have to cope with a node to which
      // nothing was bound yet.
      node->unbindProfilers();
      node->unbindLoggers();
      if (handle != 0) Node::remove(handle);
      throw;
    }
    *nodeHandle = reinterpret_cast<TevraNode_Handle_t>(handle);
    // begin used the configuration's profilers because there was no node; the end of the record
    // goes to the node's, under its name.
    profile.finishTo(node->getProfilers(), node->getName());
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraNode_free(TevraNode_Handle_t nodeHandle) {
  tevra::CallProfile profile;
  return tevra::guard(kSilent, [&]() -> Tevra_Status_t {
    auto node = Node::get(handleKey(nodeHandle));
    if (!node) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // This function does not use nodeFrame, since that would hold its own pointer and its trace
    // until after the node had been removed.
    tevra::ApiCallTrace trace(tevra::firstLogger(node->getLoggers()), "TevraNode_free", kSource, __LINE__);
    // Taken while the profilers are still bound; after the next line the node would have none to
    // report to.
    beginRecord(profile, *node, TEVRA_PROFILE_EVENTTYPE_NODE_FREE);
    node->unbindProfilers();
    node->unbindLoggers();
    // Ends the trace before the node goes away, not at the end of the scope.
    trace.close();
    // This empties the local pointer and is not the node's own reset(). Without it the node would
    // outlive remove and be destroyed after profile.finish, outside the measured span.
    node.reset();
    Node::remove(handleKey(nodeHandle));
    profile.finish();
    return TEVRA_STATUS_SUCCESS;
  });
}

// ---------------------------------------------------------------------------------------------
// Data and execution

TEVRA_API Tevra_Status_t TevraNode_setData(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name, const void* data,
                                           size_t dataSize, const char* jsonStr) {
  tevra::CallProfile profile;
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_setData", __LINE__, [&](Node& node) -> Tevra_Status_t {
      // Refused for every input, even with a size of 0, and before the record begins, so such a
      // call is not profiled.
      if (data == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      beginRecord(profile, node, TEVRA_PROFILE_EVENTTYPE_NODE_DATA);
      // The status is kept and returned after finish: an input the node refuses by status is still
      // recorded. An exception skips finish.
      const int32_t status = routeData(node, ioName(name), data, dataSize, jsonStr, profile);
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_getData(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                           const char* jsonStr, TevraNode_DataOutputCallback_t callback,
                                           const void* userData) {
  tevra::CallProfile profile;
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_getData", __LINE__, [&](Node& node) -> Tevra_Status_t {
      if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      beginRecord(profile, node, TEVRA_PROFILE_EVENTTYPE_NODE_DATA);
      const int32_t value = ioName(name);
      // The executor's logits are the only output that can be fetched; other outputs are refused
      // by number.
      if (value != TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT) {
        profile.drop();
        return refuseLoudly(TEVRA_STATUS_ERROR_GENERAL, "getData not supported on node input " + std::to_string(value));
      }
      // jsonStr is optional here: null or an empty text reaches the node as JSON null. In
      // TevraNode_setData the description is always parsed for executor inputs.
      const int32_t status = node.getOutputBufferData(value, optionsOf(jsonStr), callback, userData, profile.stat());
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_execute(TevraNode_Handle_t nodeHandle, const char* jsonStr, const void* userData) {
  tevra::CallProfile profile;
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_execute", __LINE__, [&](Node& node) -> Tevra_Status_t {
      beginRecord(profile, node, TEVRA_PROFILE_EVENTTYPE_NODE_DATA);
      // Parsed before the strategy is checked, so a malformed text is reported first, even on a
      // node that could not be executed anyway.
      const nlohmann::json options = optionsOf(jsonStr);
      // An IMPLICIT node cannot be run by itself. The record is dropped before the throw, and
      // guard turns the exception into the status the caller sees.
      if (node.executionStrategy() == tevra::pipeline::ExecutionStrategy::IMPLICIT) {
        profile.drop();
        throw std::runtime_error("node is not configured for standalone execution.");
      }
      const int32_t status = node.execute(userData, profile.stat(), options);
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_reset(TevraNode_Handle_t nodeHandle) {
  return tevra::guard(kSilent, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_reset", __LINE__, [&](Node& node) -> Tevra_Status_t {
      // The same restriction as in TevraNode_execute, but with no record to drop, as resets are
      // not profiled.
      if (node.executionStrategy() == tevra::pipeline::ExecutionStrategy::IMPLICIT) {
        throw std::runtime_error("node is not configured for standalone execution, reset is invalid.");
      }
      node.reset();
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Callbacks

TEVRA_API Tevra_Status_t TevraNode_setTextCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                   TevraNode_TextOutputCallback_t callback) {
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_setTextCallback", __LINE__, [&](Node& node) -> Tevra_Status_t {
      const int32_t value = ioName(name);
      // The name is checked here, whereas the token and embedding setters pass any name on and
      // leave the refusal to the node.
      if (value != TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT) {
        return refuseLoudly(TEVRA_STATUS_ERROR_GENERAL,
                            "setTextCallback not supported on node output " + std::to_string(value));
      }
      return node.setTextOutputCallback(value, callback);
    });
  });
}

// Not traced; the node's refusals keep their status.
TEVRA_API Tevra_Status_t TevraNode_setTokenCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                    TevraNode_TokenOutputCallback_t callback) {
  // Adds Tevra exceptions to the standard ones, so that a refusal thrown by the node keeps its own
  // status and does not become the general one.
  return tevra::guard(tevra::Catches{tevra::Catches::Tevra | tevra::Catches::Standard}, [&]() -> Tevra_Status_t {
    auto node = Node::get(handleKey(nodeHandle));
    if (!node) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    return node->setTokenOutputCallback(ioName(name), callback);
  });
}

TEVRA_API Tevra_Status_t TevraNode_setEmbeddingCallback(TevraNode_Handle_t nodeHandle, TevraNode_IOName_t name,
                                                        TevraNode_EmbeddingOutputCallback_t callback) {
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_setEmbeddingCallback", __LINE__, [&](Node& node) -> Tevra_Status_t {
      // The callback is passed on unchecked, null included; what it means is up to the node.
      return node.setEmbeddingOutputCallback(ioName(name), callback);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Tokenizer, sampler and engines

TEVRA_API Tevra_Status_t TevraNode_getTokenizer(TevraNode_Handle_t nodeHandle,
                                                TevraTokenizer_Handle_t* tokenizerHandle) {
  // An exception while the handle is fetched is reported as GET_HANDLE_FAILED, while a node that
  // yields no tokenizer gives INVALID_HANDLE through handOut.
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED, false), [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_getTokenizer", __LINE__, [&](Node& node) -> Tevra_Status_t {
      if (tokenizerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      return handOut(node.getTokenizerHandle(), tokenizerHandle);
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_getSampler(TevraNode_Handle_t nodeHandle, TevraSampler_Handle_t* samplerHandle) {
  return tevra::guard(standardCatches(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED, false), [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_getSampler", __LINE__, [&](Node& node) -> Tevra_Status_t {
      // Checked inside the frame, so a bad node handle is reported before a null output pointer.
      if (samplerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      return handOut(node.getSamplerHandle(), samplerHandle);
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_getEngine(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                             TevraEngine_Handle_t* engineHandle) {
  tevra::CallProfile profile;
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_getEngine", __LINE__, [&](Node& node) -> Tevra_Status_t {
      if (engineRole == nullptr || engineHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      beginRecord(profile, node, TEVRA_PROFILE_EVENTTYPE_NODE_GET_ENGINE);
      // The lookup is given the record's stat, so the record has to be begun before this line.
      const Tevra_Status_t status = handOut(node.getEngineHandle(engineRole, profile.stat()), engineHandle);
      if (status != TEVRA_STATUS_SUCCESS) return status;
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_bindEngine(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                              TevraEngine_Handle_t engineHandle) {
  tevra::CallProfile profile;
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_bindEngine", __LINE__, [&](Node& node) -> Tevra_Status_t {
      // The engine handle is judged before the role: a call with both wrong gets INVALID_HANDLE,
      // not INVALID_ARGUMENT.
      if (engineHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
      const auto engine = tevra::Engine::get(handleKey(engineHandle));
      if (!engine) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
      if (engineRole == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      beginRecord(profile, node, TEVRA_PROFILE_EVENTTYPE_NODE_BIND_ENGINE);
      // Passes the shared pointer and not the handle, so the engine cannot vanish during the
      // binding even if its handle is freed meanwhile.
      node.bindEngine(engineRole, engine, profile.stat());
      profile.finish();
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

// ---------------------------------------------------------------------------------------------
// LoRA and training

TEVRA_API Tevra_Status_t TevraNode_applyLora(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                             const char* loraAdapterName) {
  tevra::CallProfile profile;
  return tevra::guard(kSilent, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_applyLora", __LINE__, [&](Node& node) -> Tevra_Status_t {
      if (engineRole == nullptr || loraAdapterName == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      beginRecord(profile, node, TEVRA_PROFILE_EVENTTYPE_APPLY_LORA);
      // The C function takes the role first, the node takes the adapter name first. Both are plain
      // C strings, so swapping them would compile without a warning.
      const int32_t status = node.applyLora(loraAdapterName, engineRole, profile.stat());
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_setLoraStrength(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                                   const char* tensorName, float strength) {
  return tevra::guard(kSilent, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_setLoraStrength", __LINE__, [&](Node& node) -> Tevra_Status_t {
      // An empty tensor name is refused like a null one; an empty role is passed on to the node.
      if (engineRole == nullptr || tensorName == nullptr || tensorName[0] == '\0') {
        return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      }
      // Name before role here too, the reverse of the C parameters. strength is handed over as it
      // is, with no range check at this level.
      return node.applyLoraStrength(tensorName, engineRole, strength);
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_saveLora(TevraNode_Handle_t nodeHandle, const char* engineRole,
                                            const char* loraAdapterName) {
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_saveLora", __LINE__, [&](Node& node) -> Tevra_Status_t {
      if (engineRole == nullptr || loraAdapterName == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      // Adapter name first, then role, as in applyLora; the third argument is always null from
      // this entry point.
      return node.saveLora(loraAdapterName, engineRole, nullptr);
    });
  });
}

TEVRA_API Tevra_Status_t TevraNode_train(TevraNode_Handle_t nodeHandle) {
  return tevra::guard(kLoud, [&]() -> Tevra_Status_t {
    return nodeFrame(nodeHandle, "TevraNode_train", __LINE__, [&](Node& node) -> Tevra_Status_t {
      // Takes no options and is traced but not profiled; the node's status is returned unchanged.
      return node.train();
    });
  });
}

}  // extern "C"
