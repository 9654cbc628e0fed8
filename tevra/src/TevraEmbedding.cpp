// TevraEmbeddingConfig_* (configurations from JSON text or a DLC use-case, their bindings and
// release; neither traced nor profiled) and TevraEmbedding_* (creation, generation, the
// performance policy and release).
#include <memory>
#include <utility>

#include "ConfigFunctions.hpp"
#include "Dlc.hpp"
#include "Embedding.hpp"
#include "Frame.hpp"
#include "Profiler.hpp"
#include "TevraEmbedding.h"
#include "dunmar/engines/PerformanceProfile.hpp"
#include "support/Logger.hpp"

namespace {

using tevra::handleKey;

// Exposes text embedding to C callers: a configuration comes from JSON text or a DLC use-case, an
// embedding is created from it, and text is then passed to generate, which reports through a
// callback. Creation copies the configuration's first logger and its profilers to the embedding,
// so bindings made on the configuration later are not passed on by this code. Calls on an existing
// embedding find it by handle and open a trace; creation, generation and release also fill a
// profile record that is started, then finished or dropped.
constexpr const char* kSource = "TevraEmbedding";

// The handle's embedding and its trace around `body`, which checks the remaining arguments
// and does the work.
template <typename Body>
Tevra_Status_t embeddingFrame(TevraEmbedding_Handle_t handle, const char* function, int line, Body&& body) {
  // The local reference is declared before the trace, so the trace is destroyed first, and the
  // object is held for as long as body runs.
  auto embedding = tevra::Embedding::get(handleKey(handle));
  if (!embedding) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  tevra::ApiCallTrace trace(tevra::firstLogger(embedding->getLoggers()), function, kSource, line);
  return body(*embedding);
}

// Needs a live embedding for the profilers and the name, which is why TevraEmbedding_create begins
// its record by hand instead.
void beginRecord(tevra::CallProfile& profile, const tevra::Embedding& embedding, TevraProfile_EventType_t type) {
  profile.begin(embedding.getProfilers(), type, embedding.getName(), TEVRA_PROFILE_COMPONENTTYPE_EMBEDDING);
}

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraEmbeddingConfig_createFromJson(const char* jsonStr,
                                                             TevraEmbeddingConfig_Handle_t* configHandle) {
  if (jsonStr == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    auto config = std::make_shared<tevra::Embedding::Config>(jsonStr);
    *configHandle = reinterpret_cast<TevraEmbeddingConfig_Handle_t>(tevra::Embedding::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

// Null handling matches the dialog counterpart: userConfigJson may reach the constructor as null,
// the other three pointers may not.
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_createFromDlc(TevraDlc_Handle_t dlcHandle, const char* useCaseName,
                                                            const char* userConfigJson,
                                                            TevraEmbeddingConfig_Handle_t* configHandle) {
  if (configHandle == nullptr || useCaseName == nullptr || dlcHandle == nullptr) {
    return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    auto dlc = tevra::Dlc::get(handleKey(dlcHandle));
    if (!dlc) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    auto config = std::make_shared<tevra::Embedding::Config>(std::move(dlc), useCaseName, userConfigJson);
    *configHandle = reinterpret_cast<TevraEmbeddingConfig_Handle_t>(tevra::Embedding::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraEmbeddingConfig_bindLogger(TevraEmbeddingConfig_Handle_t configHandle,
                                                         TevraLog_Handle_t logHandle) {
  return tevra::configfn::bindLogger<tevra::Embedding::Config>(configHandle, logHandle);
}

TEVRA_API Tevra_Status_t TevraEmbeddingConfig_bindProfiler(TevraEmbeddingConfig_Handle_t configHandle,
                                                           TevraProfile_Handle_t profileHandle) {
  return tevra::configfn::bindProfiler<tevra::Embedding::Config>(configHandle, profileHandle, tevra::Catches{});
}

TEVRA_API Tevra_Status_t TevraEmbeddingConfig_free(TevraEmbeddingConfig_Handle_t configHandle) {
  return tevra::configfn::release<tevra::Embedding::Config>(configHandle);
}

TEVRA_API Tevra_Status_t TevraEmbedding_create(TevraEmbeddingConfig_Handle_t configHandle,
                                               TevraEmbedding_Handle_t* embeddingHandle) {
  // Lives outside the guard, so it outlasts the body even when that is left by an exception.
  tevra::CallProfile profile;
  if (embeddingHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kCreate}, [&]() -> Tevra_Status_t {
    auto config = tevra::Embedding::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // No embedding exists yet, so the record starts with the configuration's profilers and an
    // empty name; finishTo supplies the embedding's own at the end.
    profile.begin(config->getProfilers(), TEVRA_PROFILE_EVENTTYPE_EMBEDDING_CREATE, "",
                  TEVRA_PROFILE_COMPONENTTYPE_EMBEDDING);
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, "TevraEmbedding_create", kSource, __LINE__);
    // Stands outside the try block because a constructor that throws has registered and bound
    // nothing that would need undoing.
    auto embedding = std::make_shared<tevra::Embedding>(config, profile.stat(), logger);
    // Zero means not registered yet. If add throws, the handler sees 0 and skips the removal; if
    // bindProfilers throws, the handle is already set and the entry is taken out again.
    uint64_t handle = 0;
    try {
      // Like every object made from a configuration: its first logger only.
      handle = tevra::Embedding::add(embedding);
      if (logger) embedding->bindLoggers(tevra::LoggerSet{logger});
      embedding->bindProfilers(config->getProfilers());
    } catch (...) {
      // Nothing of a failed creation stays registered or counted.
      embedding->unbindProfilers();
      embedding->unbindLoggers();
      if (handle != 0) tevra::Embedding::remove(handle);
      // Rethrown so that the surrounding guard still turns the exception into a status. The
      // caller's handle has not been written at this point.
      throw;
    }
    *embeddingHandle = reinterpret_cast<TevraEmbedding_Handle_t>(handle);
    // Runs after bindProfilers, since it reads the profilers back from the embedding.
    profile.finishTo(embedding->getProfilers(), embedding->getName());
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraEmbedding_generate(TevraEmbedding_Handle_t embeddingHandle, const char* queryText,
                                                 TevraEmbedding_GenerateCallback_t callback, const void* userData) {
  tevra::CallProfile profile;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    return embeddingFrame(embeddingHandle, "TevraEmbedding_generate", __LINE__,
                          [&](tevra::Embedding& embedding) -> Tevra_Status_t {
      // Started before the arguments are checked, so the record covers the whole call; a rejected
      // call must therefore drop it.
      beginRecord(profile, embedding, TEVRA_PROFILE_EVENTTYPE_EMBEDDING_GENERATE);
      if (queryText == nullptr || callback == nullptr) {
        profile.drop();
        return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      }
      const Tevra_Status_t status = embedding.generate(queryText, callback, userData, profile.stat());
      // The record is finished whatever status generate returned, so failed generations are
      // recorded too unless they throw.
      profile.finish();
      return status;
    });
  });
}

TEVRA_API Tevra_Status_t TevraEmbedding_setPerformancePolicy(TevraEmbedding_Handle_t embeddingHandle,
                                                             Tevra_PerformancePolicy_t performancePolicy) {
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    return embeddingFrame(embeddingHandle, "TevraEmbedding_setPerformancePolicy", __LINE__,
                          [&](tevra::Embedding& embedding) -> Tevra_Status_t {
      // Checked on the enum value before the cast, because C callers can pass any number and the
      // setter takes a plain uint32_t.
      if (!dunmar::isPerformanceProfile(performancePolicy)) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      embedding.setPerformancePolicy(static_cast<uint32_t>(performancePolicy));
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

TEVRA_API Tevra_Status_t TevraEmbedding_getPerformancePolicy(TevraEmbedding_Handle_t embeddingHandle,
                                                             Tevra_PerformancePolicy_t* performancePolicy) {
  tevra::Catches catches;
  // Changes one field of the default Catches, so this getter can report a different status from
  // the setter for the same kind of exception.
  catches.otherStatus = TEVRA_STATUS_ERROR_GET_HANDLE_FAILED;
  return tevra::guard(catches, [&]() -> Tevra_Status_t {
    return embeddingFrame(embeddingHandle, "TevraEmbedding_getPerformancePolicy", __LINE__,
                          [&](tevra::Embedding& embedding) -> Tevra_Status_t {
      if (performancePolicy == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
      *performancePolicy = static_cast<Tevra_PerformancePolicy_t>(embedding.getPerformancePolicy());
      return TEVRA_STATUS_SUCCESS;
    });
  });
}

// The order of steps matters here: the trace and the record need the loggers, profilers and name,
// so they are opened before anything is unbound, and the object is given up only after the trace
// is closed. Unlike TevraDlc_free, a null handle is not turned away early but goes through the
// lookup.
TEVRA_API Tevra_Status_t TevraEmbedding_free(TevraEmbedding_Handle_t embeddingHandle) {
  tevra::CallProfile profile;
  tevra::Catches catches;
  catches.silent = true;
  return tevra::guard(catches, [&]() -> Tevra_Status_t {
    auto embedding = tevra::Embedding::get(handleKey(embeddingHandle));
    if (!embedding) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(embedding->getLoggers()), "TevraEmbedding_free", kSource, __LINE__);
    beginRecord(profile, *embedding, TEVRA_PROFILE_EVENTTYPE_EMBEDDING_FREE);
    embedding->unbindLoggers();
    embedding->unbindProfilers();
    trace.close();
    // Drops this function's own reference first, so that if the registry holds the last one, the
    // embedding is destroyed inside remove. The pointer is null from here on, so the removal goes
    // by the handle.
    embedding.reset();
    tevra::Embedding::remove(handleKey(embeddingHandle));
    // Comes after the removal, so the record also spans any destruction that happens there.
    profile.finish();
    return TEVRA_STATUS_SUCCESS;
  });
}

}  // extern "C"
