/* The USB stack's memory: one uncached region with known physical
 * addresses (the USB memory pool), carved by bump pools into a guarded heap
 * with size classes and leak tracking, and into DMA buffers with alignment
 * and page rules. Nothing goes back to the pools while the stack runs;
 * freed memory goes to free lists. Runs under the USB giant mutex. Also the
 * uncached region service the stack's pool and log buffers come from. */
#ifndef JOS_MEM_H
#define JOS_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JOS_MEM_CLASSES 15u
#define JOS_MEM_GUARD_BYTES 64u
#define JOS_HEAP_HEAD_MAGIC 0x2b1a11ccu
#define JOS_HEAP_HEAD_MAGIC2 0xd4e5ee33u
#define JOS_HEAP_TAIL_MAGIC 0x3c2b22ddu
#define JOS_HEAP_TAIL_MAGIC2 0xc3d4dd22u
#define JDMA_FREE_MARKER 0xaabb00ccu

#define JOS_MEM_ZERO 0x1u

/* jdma_alloc flags */
#define JDMA_ZERO 0x1u
#define JDMA_KIND 0x2u
#define JDMA_IN_PAGE 0x4u
#define JDMA_ACCEPT_LARGER 0x10u

/* jdma_handle flags */
#define JDMA_H_KIND 0x1u
#define JDMA_H_IN_PAGE 0x2u
#define JDMA_H_OWNS 0x4u
#define JDMA_H_DUMMY 0x8u

#define JOS_ENOMEM (-12)
#define JOS_EINVAL (-22)
#define JOS_ECORRUPT (-1000)

typedef struct jdma_handle {
  uint32_t phys;
  void *virt;
  uint32_t size;
  uint16_t align; /* the lowest set bit of phys, at most 0x2000 */
  uint8_t flags;
  uint8_t pad;
  void *owner;
  struct jdma_handle *next, *prev; /* the free list */
} jdma_handle;
static_assert(sizeof(jdma_handle) == 28, "jdma_handle is 28 bytes");

typedef struct {
  void *ram_virt;
  uint32_t ram_phys;
  uint32_t ram_size;
  void *dma_virt;
  uint32_t dma_phys;
  uint32_t dma_size;
} jos_mem_config;

typedef struct {
  uint32_t freelist_added, freelist_len, freelist_max;
  uint32_t dma_bytes, dma_bytes_max, dma_blocks, dma_blocks_max;
  uint32_t ram_bytes, ram_bytes_max;
  uint32_t pool_total;
  uint32_t class_in_use[JOS_MEM_CLASSES + 1], class_max[JOS_MEM_CLASSES + 1];
  uint32_t live_blocks;
} jos_mem_stats;

int jos_mem_init(const jos_mem_config *config);
/* A zero-filled guarded block, or null when the pool is used up. */
void *jos_heap_alloc(uint32_t size, uint32_t flags, const char *file, uint32_t line);
/* Fatal on a broken guard or a second free. */
void jos_heap_free(void *pointer, const char *file, uint32_t line);
int pool_alloc(uint32_t size, void **virt, uint32_t *phys, uint32_t pool);
void *memp_item_alloc(uint32_t size);

int jdma_alloc(uint32_t size, uint32_t align, void **virt, uint32_t *phys, uint32_t flags, jdma_handle **handle);
void jdma_free(jdma_handle *handle);
void jdma_free_all(void);
void jdma_dummy_set(uint32_t size, void *virt, uint32_t phys, jdma_handle *handle);
uint32_t jdma_phys(const jdma_handle *handle, uint32_t offset);
void *jdma_virt(const jdma_handle *handle, uint32_t offset);

void dump_mem_status(void);
void jos_mem_leak_report(void);
void jos_mem_get_stats(jos_mem_stats *out);
/* The nominal size of each class. */
uint32_t jos_mem_class_size(uint32_t cls);

/* Uncached memory from the default physical pool: 1 with both addresses,
 * or 0. The virtual address is the one the stack and its DMA use. */
uint32_t usb_alloc_memory(uint32_t size, void **virt, uint32_t *phys);
uint32_t usb_free_memory(void *virt);
/* usb_alloc_memory that is fatal on failure; adds to the accounting. */
void *hsu_uncached_alloc(uint32_t size);
uint32_t hsu_uncached_total(void);
/* Test boots: forgets the regions of the previous board. */
void usb_memory_reset(void);

/* Receive buffers the ECM adaptation layer cycles through: items of a
 * caller's array linked into a list. */
typedef struct rb_item {
  uint32_t word0, word1;
  uint32_t buffer;
  uint32_t used;
  uint8_t free;
  uint8_t flag2;
  struct rb_item *next;
} rb_item;
/* Links the first count items; with allocate, each gets a buffer of
 * buffer_size from usb_alloc_memory. 1, or 0 when an allocation failed.
 * A null array or a zero size is fatal. */
uint32_t rb_queue_init(rb_item *items, uint32_t buffer_size, uint32_t count, uint32_t allocate);
rb_item *rb_get_free(rb_item *list, uint32_t count);
uint32_t rb_all_free(rb_item *list, uint32_t count);
rb_item *rb_find_by_buffer(uint32_t buffer, rb_item *list);
void rb_item_release(rb_item *item, uint32_t free_buffer);
uint32_t rb_release_all(rb_item *list, uint32_t free_buffer);

/* The device identity texts for the network function and the serial
 * number: 1 with the text copied (at most 16 bytes with its terminator)
 * when one of that kind is stored. */
uint32_t hsu_get_esn_string(char *buffer);
uint32_t hsu_get_imei_string(char *buffer);
/* The stored text from the modem's NV items: item 550 (the IMEI: a length
 * byte of 1 to 8, then BCD digits; 0 when it is not one) and item 0 (the
 * ESN, printed "%lx"). One text is kept, the last stored. */
uint32_t hsu_identity_store_imei(const uint8_t *item, uint32_t size);
void hsu_identity_store_esn(uint32_t esn);
/* The IMEI as the modem's device management service reports it: 1 to 15
 * decimal digits; 1 when stored, 0 (nothing changed) otherwise. */
uint32_t hsu_identity_store_imei_text(const char *imei);

#define JOS_MALLOC(size) jos_heap_alloc((size), JOS_MEM_ZERO, __FILE_NAME__, __LINE__)
#define JOS_FREE(p) jos_heap_free((p), __FILE_NAME__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
