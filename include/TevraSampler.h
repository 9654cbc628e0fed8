/* The Sampler family of the Tevra C interface. */
#ifndef TEVRA_SAMPLER_H
#define TEVRA_SAMPLER_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_SAMPLER_H */
