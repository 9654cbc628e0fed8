/* The Accuracy family of the Tevra C interface. */
#ifndef TEVRA_ACCURACY_H
#define TEVRA_ACCURACY_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_ACCURACY_H */
