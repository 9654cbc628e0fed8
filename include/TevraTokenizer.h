/* The Tokenizer family of the Tevra C interface. */
#ifndef TEVRA_TOKENIZER_H
#define TEVRA_TOKENIZER_H

#include "TevraCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRA_TOKENIZER_H */
