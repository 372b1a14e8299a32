/* DSM pools and items: fixed-size items carved from a caller's memory block,
 * chained into packets, shared by reference, watched against memory levels. */
#ifndef DSM_POOL_H
#define DSM_POOL_H

#include <stdint.h>

#include "queue.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DSM_ITEM_HEADER_BYTES 52u
#define DSM_ITEM_TRAILER_BYTES 4u
#define DSM_ITEM_COOKIE 0x4ead4eadu
#define DSM_ITEM_TRAILER 0xf007f007u
#define DSM_POOL_COOKIE 0x7ab1e5e7u
#define DSM_ITEM_MAX_SIZE 0xFFE0u
#define DSM_FILL_BYTE 0xAAu
/* Freed items get their data area filled, so that use after free shows. */
#define DSM_FILL_ON_FREE 1

#define DSM_MEM_LEVEL_SLOTS 25
#define DSM_MEM_LEVEL_MAX 24
#define DSM_MEM_LEVEL_EMPTY (-2)
#define DSM_MEM_LEVEL_NONE (-1)
#define DSM_MEM_OP_FEW 0
#define DSM_MEM_OP_MANY 1

/* Watermark queues put packets of this priority ahead of the others. */
#define DSM_PRIORITY_URGENT 127u

typedef struct dsm_pool_struct dsm_pool_type;
/* A pool is named by the address of its record. */
typedef dsm_pool_type *dsm_pool_id;

/* One item: this header, the data area, the trailer word, the pool's pad. */
typedef struct dsm_item_struct {
  queue_link_type link; /* chains queued packets; null while not queued */
  uint32_t reserved;
  struct dsm_item_struct *next; /* next item of the same packet */
  struct dsm_item_struct *dup;  /* the base item whose data this one shares */
  uint8_t *data;                /* first used byte */
  uint32_t app_word;            /* the owner's; low 16 bits: bit count of bit packets */
  uint32_t aux_word;            /* the owner's; cleared on allocation */
  dsm_pool_id pool;
  uint16_t size; /* bytes from data to the end of the data area (or the shared window) */
  uint16_t used; /* bytes held from data on */
  uint8_t references;
  uint8_t kind;
  uint8_t priority;
  const char *file; /* caller of the last operation on the item */
  uint32_t line;
  uint32_t cookie;
} dsm_item_type;

/* Called with the pool's lock held; op is DSM_MEM_OP_FEW or DSM_MEM_OP_MANY. */
typedef void (*dsm_mem_event_cb_type)(dsm_pool_id pool, int32_t level, int32_t op);
/* Called (free_cb_data, item) with the pool's lock held as an item returns. */
typedef void (*dsm_free_cb_type)(void *data, dsm_item_type *item);

typedef struct {
  int8_t level; /* the callers' level id; DSM_MEM_LEVEL_EMPTY for an unused slot */
  uint16_t threshold; /* free items */
  dsm_mem_event_cb_type many_cb;
  dsm_mem_event_cb_type few_cb;
} dsm_mem_level_slot_type;

struct dsm_pool_struct {
  uint32_t cookie;
  dsm_item_type *items;
  dsm_item_type **free_stack; /* the free items are the first free_count entries */
  uint16_t free_count;
  uint16_t item_count;
  uint16_t item_size;
  uint16_t pad;
  uint16_t min_free;
  uint16_t min_free_since_stats;
  uint16_t max_free_since_stats;
  int8_t level; /* highest slot whose threshold free_count reaches, or -1 */
  dsm_mem_level_slot_type levels[DSM_MEM_LEVEL_SLOTS]; /* by ascending threshold */
  dsm_free_cb_type free_cb; /* the owner sets it after dsm_init_pool */
  void *free_cb_data;
  dsm_pool_type *next_pool;
  uint32_t init_word;
  const char *init_file;
  uint32_t init_line;
  vekt_mutex_t *lock; /* a 64-byte block of the system heap */
};

typedef struct {
  dsm_pool_id pool;
  uint16_t item_count;
  uint16_t free_count;
  uint16_t min_free_since_stats;
  uint16_t max_free_since_stats;
} dsm_pool_stats_type;

/* Pools. */
uint16_t dsm_init_pool(dsm_pool_id pool, void *mem, uint32_t mem_size, uint16_t item_size, uint16_t meta,
                       uint32_t init_word, const char *file, uint32_t line);
void dsm_reg_mem_event_level(dsm_pool_id pool, int32_t level, uint16_t threshold);
void dsm_reg_mem_event_cb(dsm_pool_id pool, int32_t level, int32_t op, dsm_mem_event_cb_type cb);
uint16_t dsm_get_mem_event_level(dsm_pool_id pool, int32_t level);
void dsm_pool_stats(dsm_pool_id pool, dsm_pool_stats_type *stats);
void dsm_remove_pool(dsm_pool_id pool);
void dsm_verify_all_pools(void);

/* Items and packets. A packet is the address of its first item; operations
 * that may change the first item take the address of the caller's pointer. */
dsm_item_type *dsm_new_buffer(dsm_pool_id pool, const char *file, uint32_t line);
dsm_item_type *dsm_free_buffer(dsm_item_type *item, const char *file, uint32_t line);
void dsm_free_packet(dsm_item_type **packet, const char *file, uint32_t line);
uint32_t dsm_length_packet(const dsm_item_type *item);
uint16_t dsm_dup_packet(dsm_item_type **dup, dsm_pool_id pool, dsm_item_type *source, uint16_t offset,
                        uint16_t length, const char *file, uint32_t line);
void dsm_append(dsm_item_type **packet, dsm_item_type **tail, const char *file, uint32_t line);

/* The checks every operation makes; each failure is fatal. */
void dsmi_verify_pool_id(dsm_pool_id pool);
void dsmi_verify_item(const dsm_item_type *item);
void dsmi_verify_packet(const dsm_item_type *item);

/* The shared pools, created by the start-up initialiser dsm_init. */
#define DSM_SMALL_ITEM_SIZ 128u
#define DSM_SMALL_ITEM_MEM_BYTES 25119u
#define DSM_LARGE_ITEM_SIZ 1024u
#define DSM_LARGE_ITEM_MEM_BYTES 109231u
#define DSM_DUP_ITEM_MEM_BYTES 6831u
extern dsm_pool_type dsm_small_item_pool;
extern dsm_pool_type dsm_large_item_pool;
extern dsm_pool_type dsm_dup_item_pool;
void dsm_init(void);

#ifdef __cplusplus
}
#endif

#endif
