/* The Pipeline family of the Tevra C interface. */
#ifndef TEVRA_PIPELINE_H
#define TEVRA_PIPELINE_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_PIPELINE_H */
