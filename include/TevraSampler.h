/* The Sampler family of the Tevra C interface. */
#ifndef TEVRA_SAMPLER_H
#define TEVRA_SAMPLER_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A custom sampling callback: the logits as 32-bit floats (dequantised first when they are
 * quantised; logitsSize is their size in bytes) and the number of token ids wanted, which the
 * callback writes to tokens. */
typedef void (*TevraSampler_ProcessCallback_t)(uint32_t logitsSize, const void* logits, uint32_t numTokens,
                                               int32_t* tokens);
/* The same, with the user data given when the callback was registered. */
typedef void (*TevraSampler_ProcessUserDataCallback_t)(uint32_t logitsSize, const void* logits,
                                                       uint32_t numTokens, int32_t* tokens,
                                                       const void* userData);
/* The result of TevraSampler_sampleData: the sampled ids, valid during the call only. */
typedef void (*TevraSampler_SampledTokensCallback_t)(uint32_t count, const int32_t* tokens, const void* userData);

/* Sampler configurations: a JSON text whose root holds "sampler" (settings to apply to a
 * sampler) and/or "standalone-sampler" (settings to create a standalone sampler), validated
 * when it is made. setParam changes one setting ("seed", "temp", "top-k", "top-p", "type",
 * "callback-name", "penalize-last-n", "repetition-penalty", "presence-penalty",
 * "frequency-penalty"), or, with an empty key, merges the "sampler" object of a JSON text;
 * changes reach samplers through TevraSampler_applyConfig only. */
TEVRA_API Tevra_Status_t TevraSamplerConfig_createFromJson(const char* jsonStr,
                                                           TevraSamplerConfig_Handle_t* configHandle);
TEVRA_API Tevra_Status_t TevraSamplerConfig_bindLogger(TevraSamplerConfig_Handle_t configHandle,
                                                       TevraLog_Handle_t logHandle);
TEVRA_API Tevra_Status_t TevraSamplerConfig_setParam(TevraSamplerConfig_Handle_t configHandle, const char* keyStr,
                                                     const char* valueStr);
TEVRA_API Tevra_Status_t TevraSamplerConfig_free(TevraSamplerConfig_Handle_t configHandle);

/* Samplers: a standalone sampler made from a "standalone-sampler" configuration, or a
 * dialog's sampler (TevraDialog_getSampler). applyConfig applies a configuration's "sampler"
 * object to every sampler the handle holds. sampleData samples one token from a logits
 * buffer described by a JSON text ("data-type", "dimensions", optional "quant-params"
 * {"scale", "offset"}) and calls the callback once with the result; a buffer the description
 * does not fit calls it with no token and returns TEVRA_STATUS_ERROR_INVALID_ARGUMENT.
 * Freeing a dialog's sampler handle leaves the dialog's sampling as it is. */
TEVRA_API Tevra_Status_t TevraSampler_create(TevraSamplerConfig_Handle_t configHandle,
                                             TevraSampler_Handle_t* samplerHandle);
TEVRA_API Tevra_Status_t TevraSampler_applyConfig(TevraSampler_Handle_t samplerHandle,
                                                  TevraSamplerConfig_Handle_t configHandle);
TEVRA_API Tevra_Status_t TevraSampler_sampleData(TevraSampler_Handle_t samplerHandle, const void* logits,
                                                 size_t logitsSize, const char* dataConfig,
                                                 TevraSampler_SampledTokensCallback_t callback,
                                                 const void* userData);
TEVRA_API Tevra_Status_t TevraSampler_free(TevraSampler_Handle_t samplerHandle);

/* Custom sampling callbacks by name, for samplers of type "custom" with that "callback-name";
 * a later registration under a name replaces the earlier one. registerCallback is deprecated
 * and says so on standard error. */
TEVRA_API Tevra_Status_t TevraSampler_registerCallback(const char* name, TevraSampler_ProcessCallback_t callback);
TEVRA_API Tevra_Status_t TevraSampler_registerUserDataCallback(const char* name,
                                                               TevraSampler_ProcessUserDataCallback_t callback,
                                                               const void* userData);

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_SAMPLER_H */
