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

typedef struct mem_heap_struct mem_heap_type;

/* Called (heap, size) when an allocation finds no block, without the lock. */
typedef void (*mem_heap_fail_fn)(mem_heap_type *heap, size_t size);
/* Called (heap) around every operation. */
typedef void (*mem_heap_lock_fn)(mem_heap_type *heap);

/* The 12-byte header in front of every block. Blocks start on 16-byte
 * boundaries; a block's size is a multiple of 16 and includes the header. */
typedef struct {
  uint16_t check; /* check word over the fields below */
  uint8_t slack;  /* block size - 12 - the size asked for (0 in a free block) */
  uint8_t flags;  /* low nibble 1: free; high nibble 1: last block of the heap */
  uint32_t size;
  uint32_t link; /* free: next free block in its bin; allocated: caller word,
                    or in the system heap the index of its debug record */
} mem_block_header_type;

#define MEMHEAP_HEADER_BYTES 12u
#define MEMHEAP_GRANULARITY 16u
#define MEMHEAP_BINS 32u
#define MEMHEAP_MAX_HEAPS 31u
#define MEMHEAP_FLAG_BINNED 2u
/* Heaps at least this large keep their free blocks in size-class bins. */
#define MEMHEAP_BINNED_MIN_BYTES 0x20000u
/* The heap's mutex, at the start of a heap's memory (memheap_init). */
#define MEMHEAP_MUTEX_BYTES 64u

typedef struct {
  mem_block_header_type *first; /* smallest */
  mem_block_header_type *last;  /* largest */
  uint16_t next_nonempty;       /* lowest non-empty bin at or above this one */
  uint32_t count;
} mem_heap_bin_type;

/* One heap; provided by its owner, all zero before memheap_init. */
struct mem_heap_struct {
  uint32_t magic; /* the heap-magic table's entry for heap_index while set up */
  mem_block_header_type *first_block;
  mem_block_header_type *rover; /* where the next search of a non-binned heap starts */
  uint32_t block_count;
  uint32_t total_bytes;       /* size of the block area */
  uint32_t used_bytes;        /* sum of the sizes asked for, over allocated blocks */
  uint32_t alloc_block_bytes; /* sum of the sizes of allocated blocks */
  uint32_t peak_used_bytes;
  uint32_t largest_request;
  mem_heap_fail_fn fail_fn;
  mem_heap_lock_fn lock_fn;
  mem_heap_lock_fn unlock_fn;
  void *lock_object; /* the heap's vekt_mutex_t */
  mem_heap_bin_type bins[MEMHEAP_BINS];
  uint32_t flags;
  uint16_t free_key;
  uint16_t alloc_key;
  uint16_t heap_index;
  uint32_t start_align; /* bytes skipped at the start of the memory, mutex area included */
};

/* Filled by memheap_get_stats. A run of adjacent free blocks counts as one
 * block for blocks, header bytes, free bytes and the largest free block. */
typedef struct {
  uint32_t total_bytes;
  uint32_t blocks;
  uint32_t allocated_blocks;
  uint32_t header_bytes;
  uint32_t used_bytes;
  uint32_t free_bytes;
  uint32_t slack_bytes;
  uint32_t largest_free_block; /* usable bytes */
} memheap_stats_type;

/* One allocated block, as memheap_list_allocations reports it. */
typedef struct {
  void *block; /* the block's header */
  uint32_t usable_bytes;
  uint32_t caller; /* the header's link word */
} memheap_alloc_record_type;

/* The block walk. */
typedef struct {
  mem_heap_type *heap;
  mem_block_header_type *next; /* null at the end */
  mem_block_header_type *last; /* the block reported last */
} memheap_block_iter_type;

/* Heaps. Every call is fatal on a null heap or one whose magic does not
 * match its table entry. */
void memheap_init(mem_heap_type *heap, void *memory, uint32_t size, mem_heap_fail_fn fail_fn);
void memheap_deinit(mem_heap_type *heap);
void *memheap_malloc(mem_heap_type *heap, size_t size);
void *memheap_calloc(mem_heap_type *heap, size_t count, size_t size);
void *memheap_realloc(mem_heap_type *heap, void *ptr, size_t size);
void memheap_free(mem_heap_type *heap, void *ptr);
void memheap_get_stats(mem_heap_type *heap, memheap_stats_type *stats);
void memheap_largest_free_blocks(mem_heap_type *heap, uint32_t count, uint32_t *sizes);
/* F3 messages: a header, then each of the 20 last frees of a null pointer
 * (the freeing thread, oldest first). */
void memheap_print_null_frees(void);
uint32_t memheap_list_allocations(mem_heap_type *heap, memheap_alloc_record_type *records, uint32_t count);
void memheap_block_iter_init(memheap_block_iter_type *iter, mem_heap_type *heap);
void memheap_block_iter_reset(memheap_block_iter_type *iter);
int memheap_block_iter_next(memheap_block_iter_type *iter, mem_block_header_type *header, int merge);
uint32_t memheap_granularity(const mem_heap_type *heap);

/* Lock pairs; each returns 1 for a non-null heap, 0 otherwise. */
int memheap_use_default_lock(mem_heap_type *heap);
int memheap_install_lock(mem_heap_type *heap); /* tolerates interrupt context */
int memheap_use_no_lock(mem_heap_type *heap);
int memheap_remove_lock(mem_heap_type *heap);

/* The system heap, set up on first use over the boot path's heap area. */
void *sys_malloc(size_t size);
void *sys_calloc(size_t count, size_t size);
void *sys_realloc(void *ptr, size_t size);
void sys_free(void *ptr);
void *sys_malloc_with_caller(size_t size, void *caller);
void sysheap_debug_check(void);
/* The system heap's record, null until the first allocation sets it up. */
mem_heap_type *sysheap_get(void);
/* How many times the system heap was set up: each boot lays it out afresh,
 * and a record that names blocks of an earlier set-up names nothing now. */
uint32_t sysheap_generation(void);

/* What the system heap's out-of-memory recorder kept. */
#define SYSHEAP_OOM_SNAPSHOTS 2u
#define SYSHEAP_OOM_FREE_RUNS 64u
typedef struct {
  mem_heap_type *heap;
  uint32_t size;
  memheap_stats_type stats;
  uint32_t largest_free[SYSHEAP_OOM_FREE_RUNS];
} sysheap_oom_snapshot_type;
typedef struct {
  uint32_t failures;
  sysheap_oom_snapshot_type snapshots[SYSHEAP_OOM_SNAPSHOTS];
} sysheap_oom_record_type;
const sysheap_oom_record_type *sysheap_oom_record(void);

#ifdef __cplusplus
}
#endif

#endif
