/* The module side of a loaded application: the preamble the module manager
 * reads, the mailbox at the start of the module's data, and the kernel-call
 * stub. Shared by the ARM build of apps/ and the firmware's loader. */
#ifndef HX_MODULE_H
#define HX_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HX_MODULE_ID 0x4D4F4455u /* "MODU" */
#define HX_MODULE_VERSION 1u
#define HX_MODULE_PREAMBLE_SIZE 112u
#define HX_MODULE_DEBUG_OFFSET 104u

/* SVC numbers of the module side: a kernel call, the return of a start,
 * stop or callback function to the kernel, and a breakpoint. */
#define HX_SVC_KERNEL_CALL 0u
#define HX_SVC_RETURN 1u
#define HX_SVC_BREAKPOINT 5u

/* The kernel's byte-pool services (ids below the registry): a pool over
 * the module's own data, its record of HX_BYTE_POOL_RECORD_SIZE bytes
 * there too (aligned to a word). hx_kernel_call(id, a1, a2, block):
 *   create   (record, area, {size})            at most 4 pools
 *   delete   (record)
 *   allocate (record, &block, {size, 0})       it never waits (4 otherwise)
 *   release  (block)
 *   info     (record, &available, {&fragments or 0})
 * 0 on success, else the kernel's status (2 not one of the module's pools,
 * 3 an address outside its data, 5 a bad size, 16 no memory, 13 too many
 * pools). */
#define HX_BYTE_POOL_CREATE_CALL 20u
#define HX_BYTE_POOL_DELETE_CALL 21u
#define HX_BYTE_ALLOCATE_CALL 22u
#define HX_BYTE_RELEASE_CALL 23u
#define HX_BYTE_POOL_INFO_GET_CALL 24u
#define HX_BYTE_POOL_RECORD_SIZE 48u

/* Offsets are from the start of the image (its code base). The image is
 * position-independent: code, then data at code_size, then bss; the words at
 * rel_offset are R_ARM_RELATIVE entries (offset, info) that the loader
 * applies to the data. */
typedef struct {
  uint32_t id;
  uint32_t version;
  uint32_t preamble_size;
  uint32_t app_id;
  uint32_t properties;
  uint32_t start_offset;
  uint32_t stop_offset; /* 0: no stop function */
  uint32_t callback_offset; /* reserved: callbacks run the bound function itself */
  uint32_t start_priority;
  uint32_t callback_priority;
  uint32_t start_stack_size;
  uint32_t callback_stack_size;
  uint32_t code_size;       /* a multiple of 4096 */
  uint32_t data_size;       /* data and bss */
  uint32_t data_image_size; /* data bytes the image carries */
  uint32_t rel_offset;
  uint32_t rel_count;
  uint32_t reserved[9];
  uint32_t debug; /* 1: stop at the first instruction for the debugger */
  uint32_t reserved2;
} hx_module_preamble;

/* The first words of a sample module's data: what it reports, for whoever
 * watches it (the tests, a debugger). */
typedef struct {
  uint32_t magic; /* HX_MAILBOX_MAGIC once the module runs */
  uint32_t state;
  uint32_t counter;
  uint32_t param;   /* set by the host before start */
  uint32_t result;  /* last kernel-call result */
  uint32_t callbacks;
  uint32_t last_data;
  uint32_t words[9];
} hx_mailbox;
#define HX_MAILBOX_MAGIC 0x4D424F58u

#ifndef __cplusplus
_Static_assert(sizeof(hx_module_preamble) == HX_MODULE_PREAMBLE_SIZE, "preamble size");
_Static_assert(__builtin_offsetof(hx_module_preamble, debug) == HX_MODULE_DEBUG_OFFSET, "debug word");
#endif

/* A kernel call: SVC #0 with the id in r0, two direct words in r1 and r2
 * and the address of the argument block (ten words) in r3. A host test of
 * module code brings its own. */
int32_t hx_kernel_call(uint32_t id, uint32_t a1, uint32_t a2, const uint32_t *args);
#ifdef __arm__
extern hx_mailbox hx_mb;
#endif

#ifdef __cplusplus
}
#endif

#endif
