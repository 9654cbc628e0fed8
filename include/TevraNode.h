/* The Node family of the Tevra C interface. */
#ifndef TEVRA_NODE_H
#define TEVRA_NODE_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_NODE_H */
