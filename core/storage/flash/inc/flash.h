/* The NAND flash driver: attach the flash device, open one partition by
 * name and read, program and erase inside it through the device's table of
 * operations. Results: 0, -1 failure, -5 erased page, -6 out of range. */
#ifndef FLASH_H
#define FLASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_DEVICE_ID 0x2000050u   /* the NAND device */
#define FLASH_DEVICE_ID_2 0x200013Fu /* the second flash device: no driver */

#define FLASH_DEVICE_DONE 0
#define FLASH_DEVICE_FAIL (-1)
#define FLASH_DEVICE_NOT_SUPPORTED (-2)
#define FLASH_DEVICE_CP_READ_FAIL (-3)
#define FLASH_DEVICE_CP_WRITE_FAIL (-4)
#define FLASH_DEVICE_FAIL_PAGE_ERASED (-5)
#define FLASH_DEVICE_INVALID_PARAMETER (-6)
#define FLASH_DEVICE_NO_MEM (-7)

#define FLASH_NAND 2u

/* Read and write modes. */
#define FLASH_READ_MAIN 0u
#define FLASH_READ_SPARE 1u
#define FLASH_READ_MAIN_SPARE 2u
#define FLASH_READ_RAW 3u

#define FLASH_BLOCK_OK 1u
#define FLASH_BLOCK_BAD 2u

typedef struct {
  uint32_t family, width_flag, device_width, count_word;
  char device_name[32];
  uint32_t maker_id, device_id, version_id, total_blocks, ecc_mode;
  uint32_t block_count, pages_per_block, page_size, total_page_size, max_spare_udata_bytes;
  uint32_t first_block, attributes, dev_word1, dev_word2, cur_ptable_block, prev_ptable_block;
} flash_info;

typedef struct {
  uint32_t start_page, total_page_count, main_size_bytes, spare_size_bytes;
} flash_page_iovec;

/* Two consecutive records per run: main first, then spare. */
typedef struct {
  uint32_t vaddr, paddr, total_size, num_pages;
} flash_dma_iovec;

typedef struct {
  uint32_t start_block, block_count;
  int32_t *result_vector;
} flash_block_vector;

typedef struct {
  uint32_t src_page, dest_page, num_pages;
} flash_page_copy;

typedef struct flash_client flash_client;

/* The device's operations, in their positions; empty positions are null. */
typedef struct {
  void *reserved0;
  int (*close)(flash_client *c);
  int (*device_close)(flash_client *c);
  int (*open_partition)(flash_client *c, const char *name);
  int (*get_info)(flash_client *c, uint32_t kind, flash_info *info);
  void *reserved5;
  int (*erase_blocks)(flash_client *c, flash_block_vector *vectors, uint32_t count);
  void *reserved7, *reserved8, *reserved9;
  int (*block_set_state)(flash_client *c, uint32_t block, uint32_t state);
  int (*block_get_state)(flash_client *c, uint32_t block, uint32_t *state);
  int (*write_pages)(flash_client *c, uint32_t mode, flash_dma_iovec *bufs, flash_page_iovec *run);
  void *reserved13, *reserved14;
  int (*read_pages)(flash_client *c, uint32_t mode, flash_dma_iovec *bufs, flash_page_iovec *run);
  void *reserved16;
  int (*copy_pages)(flash_client *c, flash_page_copy *copies, uint32_t count);
  int (*get_uuid)(flash_client *c, void *buf, uint32_t len, uint32_t *len_out);
} flash_ops;

/* A client of the device through the device access layer: attaches
 * (probing the chip at the first attach) and detaches. Null when the device
 * has no driver or cannot be attached. */
flash_client *flash_client_attach(uint32_t device_id);
void flash_client_detach(flash_client *c);
const flash_ops *flash_client_ops(const flash_client *c);

/* The target configuration (-1 for an unknown id) and the boot flash state
 * from the partition table in shared memory. */
uint32_t nand_cfg_get(uint32_t id);
uint32_t flash_boot_flash_state(void);
/* Attaches the NAND device for the client: probe, geometry, partition table. */
int flash_device_attach(flash_client *c);
void flash_power_on(void);
void flash_power_idle(void);

/* Start-up of the driver state for a fresh board (tests). */
void flash_driver_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
