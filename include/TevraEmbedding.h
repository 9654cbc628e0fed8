/* The Embedding family of the Tevra C interface. */
#ifndef TEVRA_EMBEDDING_H
#define TEVRA_EMBEDDING_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_EMBEDDING_H */
