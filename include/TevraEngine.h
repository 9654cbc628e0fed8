/* The Engine family of the Tevra C interface. */
#ifndef TEVRA_ENGINE_H
#define TEVRA_ENGINE_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_ENGINE_H */
