/* The Dlc family of the Tevra C interface. */
#ifndef TEVRA_DLC_H
#define TEVRA_DLC_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_DLC_H */
