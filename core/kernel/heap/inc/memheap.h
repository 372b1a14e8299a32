/* The heap allocator (memheap) and the system heap on top of it. The host's
 * C library owns the names malloc and free in this process, so the system
 * heap's entry points carry the sys_ prefix. */
#ifndef MEMHEAP_H
#define MEMHEAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mem_heap_struct mem_heap_type; /* defined by the heap component */

void *sys_malloc(size_t size);
void *sys_calloc(size_t count, size_t size);
void *sys_realloc(void *ptr, size_t size);
void sys_free(void *ptr);
void *sys_malloc_with_caller(size_t size, void *caller);

#ifdef __cplusplus
}
#endif

#endif
