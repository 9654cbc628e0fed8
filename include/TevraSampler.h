/* The Sampler family of the Tevra C interface.
 *
 * Threads. One call at a time per sampler handle and per sampler configuration. A dialog's
 * sampler (TevraDialog_getSampler, TevraNode_getSampler) must not be used while that dialog
 * runs a call; samplers of different dialogs and standalone samplers may be used from
 * different threads at once. The registration functions may be called from any thread at any
 * time, also while queries sample: a registration takes effect at a sampler's next sampling
 * call. */
#ifndef TEVRA_SAMPLER_H
#define TEVRA_SAMPLER_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A custom sampling callback: the logits as 32-bit floats (dequantised first when they are
 * quantised; logitsSize is their size in bytes) and the number of token ids wanted, which the
 * callback writes to tokens (room for numTokens ids, zero-filled). logits and tokens are the
 * library's and valid during the call only. Called for every sampling of a "custom" sampler,
 * on the thread that samples (the caller of the dialog query or of TevraSampler_sampleData),
 * without a library lock held: it may call the registration functions and functions on other
 * objects, nothing on the sampling dialog or sampler. */
typedef void (*TevraSampler_ProcessCallback_t)(uint32_t logitsSize, const void* logits, uint32_t numTokens,
                                               int32_t* tokens);
/* The same, with the user data given when the callback was registered. */
typedef void (*TevraSampler_ProcessUserDataCallback_t)(uint32_t logitsSize, const void* logits,
                                                       uint32_t numTokens, int32_t* tokens,
                                                       const void* userData);
/* The result of TevraSampler_sampleData: the sampled ids (count 0 and NULL when none), called
 * once on the caller's thread before sampleData returns, with its userData. tokens is the
 * library's and valid during the call only. */
typedef void (*TevraSampler_SampledTokensCallback_t)(uint32_t count, const int32_t* tokens, const void* userData);

/* Sampler configurations: a JSON text whose root holds "sampler" (settings to apply to a
 * sampler) and/or "standalone-sampler" (settings to create a standalone sampler, with its own
 * "context"), validated when it is made. Sampler configurations take no profiler. A
 * configuration may be freed once the samplers it made or configured exist: they keep nothing
 * of it.
 *
 * createFromJson: the text is the caller's (copied). -2 for a NULL text or output, -7 not JSON,
 * -8 the wrong shape (a repeated root key among them), -9 a value not accepted, -1 any other
 * failure; *configHandle is written on success only. */
TEVRA_API Tevra_Status_t TevraSamplerConfig_createFromJson(const char* jsonStr,
                                                           TevraSamplerConfig_Handle_t* configHandle);
/* Standalone samplers made from the configuration afterwards log to its logger (one of them,
 * when several are bound). -5 when either handle is 0 or not registered; -1 for any other
 * failure. */
TEVRA_API Tevra_Status_t TevraSamplerConfig_bindLogger(TevraSamplerConfig_Handle_t configHandle,
                                                       TevraLog_Handle_t logHandle);
/* Changes one setting of the configuration's "sampler" object, keyStr one of "seed" and
 * "penalize-last-n" (integers), "temp", "top-k", "top-p", "repetition-penalty",
 * "presence-penalty" and "frequency-penalty" (numbers), "type" and "callback-name" (texts),
 * the value given as text (numbers in decimal); or, with an empty keyStr, merges the "sampler"
 * object of the JSON text valueStr. Changes reach samplers through TevraSampler_applyConfig
 * only (TevraSampler_create uses the text the configuration was made from). -5 for the handle;
 * -13 for every refusal: a NULL or unknown key, a NULL value, a value that is no number, beyond
 * its type or refused by the value rules, both texts empty, or a merge text that is not a valid
 * "sampler" object. */
TEVRA_API Tevra_Status_t TevraSamplerConfig_setParam(TevraSamplerConfig_Handle_t configHandle, const char* keyStr,
                                                     const char* valueStr);
/* Unbinds its loggers and drops the handle. 0, or -5 for a handle that is 0 or not registered;
 * a failure inside is -1 and silent. */
TEVRA_API Tevra_Status_t TevraSamplerConfig_free(TevraSamplerConfig_Handle_t configHandle);

/* Samplers: a standalone sampler made from a "standalone-sampler" configuration, or a
 * dialog's sampler (TevraDialog_getSampler). applyConfig applies a configuration's "sampler"
 * object to every sampler the handle holds. sampleData samples one token from a logits
 * buffer described by a JSON text ("data-type", "dimensions", optional "quant-params"
 * {"scale", "offset"}) and calls the callback once with the result; a buffer the description
 * does not fit calls it with no token and returns TEVRA_STATUS_ERROR_INVALID_ARGUMENT.
 * Freeing a dialog's sampler handle leaves the dialog's sampling as it is.
 *
 * create makes a standalone sampler (from the defaults when the configuration has no
 * "standalone-sampler") and writes its handle on success; free it with TevraSampler_free. -2
 * for a NULL output, -5 for a configuration handle that is 0 or not registered, -1 for every
 * failure to build it. */
TEVRA_API Tevra_Status_t TevraSampler_create(TevraSamplerConfig_Handle_t configHandle,
                                             TevraSampler_Handle_t* samplerHandle);
/* The configuration may be freed afterwards. 0; -5 when either handle is 0 or not registered;
 * -12 for every failure: the samplers applied before the failure keep their new settings. */
TEVRA_API Tevra_Status_t TevraSampler_applyConfig(TevraSampler_Handle_t samplerHandle,
                                                  TevraSamplerConfig_Handle_t configHandle);
/* logits: logitsSize bytes, only read (the caller's). dataConfig, e.g.
 * {"data-type": "uint8_t", "dimensions": [1, 32000], "quant-params": {"scale": 0.1, "offset":
 * -128}}: the product of "dimensions" times the type's size must be logitsSize, and the whole
 * buffer is one row of logits, one per token id. Sampled types: "float" and "float32" (32-bit
 * floats), "uint8_t" and "uint16_t" (quantised). Every value stands for (value + offset) *
 * scale; without "quant-params" scale is 1 and offset 0, and a "quant-params" object that
 * lacks one of them has scale 0 or offset 0. The names "char", "int8_t", "int16_t", "uint32_t",
 * "int32_t", "uint64_t", "int64_t" and "double" are known but not sampled.
 * 0 after the callback got one token. -2 after the callback got none: a type not sampled, or a
 * size that does not fit. Without a callback made: -5 for handle 0 (checked first), -2 for a
 * NULL logits, dataConfig or callback or logitsSize 0 (checked before the lookup), -5 for an
 * unregistered handle, -7 for a dataConfig that is not JSON, -1 for a description without
 * "dimensions", with an unknown type name or values of the wrong type, or a custom sampler
 * whose callback name is not registered. */
TEVRA_API Tevra_Status_t TevraSampler_sampleData(TevraSampler_Handle_t samplerHandle, const void* logits,
                                                 size_t logitsSize, const char* dataConfig,
                                                 TevraSampler_SampledTokensCallback_t callback,
                                                 const void* userData);
/* Drops the handle: a standalone sampler goes with it; for a dialog's sampler only the handle
 * goes (TevraDialog_getSampler keeps returning the freed value, which then gives -5). 0, or -5
 * for a handle that is 0 or not registered; -1 for a failure inside. */
TEVRA_API Tevra_Status_t TevraSampler_free(TevraSampler_Handle_t samplerHandle);

/* Custom sampling callbacks by name, for samplers of type "custom" with that "callback-name";
 * a later registration under a name replaces the earlier one. registerCallback is deprecated
 * and says so on standard error.
 *
 * The name (case-sensitive) is copied; userData is kept and handed to every call of the
 * callback, so it must stay valid as long as a sampler may call it. Names stay registered
 * until the library is unloaded; there is no unregistration. A sampler whose name has no
 * registration when it samples fails that sampling (-1). 0; -2 for a NULL callback (before
 * the deprecation line); -1 for a NULL name. */
TEVRA_API Tevra_Status_t TevraSampler_registerCallback(const char* name, TevraSampler_ProcessCallback_t callback);
TEVRA_API Tevra_Status_t TevraSampler_registerUserDataCallback(const char* name,
                                                               TevraSampler_ProcessUserDataCallback_t callback,
                                                               const void* userData);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_SAMPLER_H */
