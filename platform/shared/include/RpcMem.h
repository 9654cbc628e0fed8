/* DSP shared memory (libcdsprpc.so) as the library calls it; the library opens the library
 * at run time and resolves these three names. */
#ifndef TEVRA_RPCMEM_H
#define TEVRA_RPCMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RPCMEM_HEAP_ID_SYSTEM 25
#define RPCMEM_DEFAULT_FLAGS 1

/* Allocates size bytes of shared memory (null on failure); the memory is reachable through
 * the descriptor rpcmem_to_fd returns for the pointer (-1 for an unknown pointer). */
typedef void* (*RpcMemAllocFn_t)(int heapid, uint32_t flags, int size);
typedef void (*RpcMemFreeFn_t)(void* po);
typedef int (*RpcMemToFdFn_t)(void* po);

#ifdef __cplusplus
}
#endif

#endif
