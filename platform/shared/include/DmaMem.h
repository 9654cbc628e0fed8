/* Zero-copy buffer libraries of the device: the dma-buf heap library ("libdmabufheap.so")
 * and, on older kernels, the ION library ("libion.so"). The library opens them at run time
 * and resolves these functions by name. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* dma-buf heaps: an allocator object, buffers from a named heap (a descriptor, or a
 * negative value on failure), the object's release. The buffers belong to their
 * descriptors: closing a descriptor releases its buffer. */
typedef void* (*CreateDmabufHeapBufferAllocatorFn_t)(void);
typedef int (*DmabufHeapAllocFn_t)(void* allocator, const char* heapName, size_t len, unsigned int heapFlags,
                                   size_t legacyAlign);
typedef void (*FreeDmabufHeapBufferAllocatorFn_t)(void* allocator);

/* ION: a client descriptor (negative on failure), a buffer descriptor written to
 * `handleFd` (result 0, else negative), the client's release. */
typedef int (*IonOpenFn_t)(void);
typedef int (*IonAllocFdFn_t)(int fd, size_t len, size_t align, unsigned int heapMask, unsigned int flags,
                              int* handleFd);
typedef int (*IonCloseFn_t)(int fd);

#ifdef __cplusplus
}
#endif
