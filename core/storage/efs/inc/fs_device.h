/* The flash device layer: the storage engine's device object (a table of
 * 40 operations with timed, counted wrappers), the ZOD2 flash device on
 * "0:ZOD2APPS" over the NAND driver, and the partition block access with
 * bad-block skipping that the partition calls use. */
#ifndef FS_DEVICE_H
#define FS_DEVICE_H

#include <stdint.h>

#include "flash.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fs_device_data *fs_device_t;

#define FS_DEVICE_OK 0
#define FS_DEVICE_FAIL (-1)
#define FS_DEVICE_BAD_BLOCK (-12)

/* Device types (the type byte of a device object): 0 and 1 are NAND; 2 and 7
 * are the other flash kinds (two-step log writes, erase suspend and resume);
 * 3 to 6 and 8 are kinds that open nothing; 9 and above do not exist. */
#define FS_DEVICE_TYPE_NAND 0
#define FS_DEVICE_TYPE_NAND_1 1
#define FS_DEVICE_TYPE_OTHER_2 2
#define FS_DEVICE_TYPE_OTHER_7 7
#define FS_DEVICE_TYPE_LIMIT 9

typedef struct {
  const char *(*device_name)(fs_device_t d);                                            /* 0 */
  uint32_t (*device_maker_id)(fs_device_t d);                                           /* 1 */
  uint32_t (*device_id)(fs_device_t d);                                                 /* 2 */
  uint32_t (*block_count)(fs_device_t d);                                               /* 3 */
  uint32_t (*pages_per_block)(fs_device_t d);                                           /* 4 */
  uint32_t (*page_size)(fs_device_t d);                                                 /* 5 */
  uint32_t (*total_page_size)(fs_device_t d);                                           /* 6 */
  uint32_t (*device_type)(fs_device_t d);                                               /* 7 */
  int (*bad_block_check)(fs_device_t d, uint32_t block);                                /* 8 */
  int (*mark_block_bad)(fs_device_t d, uint32_t block);                                 /* 9 */
  int (*write_page)(fs_device_t d, uint32_t page, const void *buf);                     /* 10 */
  int (*erase_block)(fs_device_t d, uint32_t block);                                    /* 11 */
  void *(*read_pointer)(fs_device_t d, uint32_t page);                                  /* 12 */
  int (*read_page)(fs_device_t d, uint32_t page, void *buf);                            /* 13 */
  int (*is_page_erased)(fs_device_t d, uint32_t page);                                  /* 14 */
  int (*partial_write)(fs_device_t d, uint32_t page, const void *buf, uint32_t off, uint32_t len); /* 15 */
  int (*begin_erase)(fs_device_t d, uint32_t block);                                    /* 16 */
  int (*erase_status)(fs_device_t d);                                                   /* 17 */
  int (*suspend_erase)(fs_device_t d);                                                  /* 18 */
  int (*resume_erase)(fs_device_t d);                                                   /* 19 */
  int (*is_block_erased)(fs_device_t d, uint32_t block);                                /* 20 */
  int (*read_page_spare)(fs_device_t d, uint32_t page, void *buf, void *spare, uint32_t len); /* 21 */
  int (*read_pages)(fs_device_t d, uint32_t page, uint32_t count, void *buf);           /* 22 */
  int (*copy_page)(fs_device_t d, uint32_t src, uint32_t dst);                          /* 23 */
  int (*no_op_24)(fs_device_t d);                                                       /* 24 */
  uint32_t (*spare_bytes)(fs_device_t d);                                               /* 25 */
  int (*write_page_spare)(fs_device_t d, uint32_t page, const void *buf, const void *spare, uint32_t len); /* 26 */
  int (*read_spare)(fs_device_t d, uint32_t page, void *spare, uint32_t len);           /* 27 */
  int (*read_main_spare)(fs_device_t d, uint32_t page, void *buf, void *spare, uint32_t len); /* 28 */
  int (*absent_29)(fs_device_t d);                                                       /* 29 */
  void (*absent_30)(fs_device_t d);                                                      /* 30 */
  int (*ecc_word)(fs_device_t d);                                                       /* 31 */
  int (*reserved_32)(fs_device_t d);
  int (*reserved_33)(fs_device_t d);
  int (*reserved_34)(fs_device_t d);
  int (*reserved_35)(fs_device_t d);
  int (*reserved_36)(fs_device_t d);
  int (*reserved_37)(fs_device_t d);
  int (*reserved_38)(fs_device_t d);
  int (*reserved_39)(fs_device_t d);
} fs_device_ops;

struct fs_device_data {
  fs_device_ops ops;
  uint8_t type;
  void *shim;
  uint32_t sub_pages;
  uint32_t device_page_size;
};

/* Types 0, 1, 2 and 7 open the ZOD2 flash device (index 0 only); 3 to 6
 * and 8 open nothing; others are fatal. Null when the partition cannot be
 * opened. */
fs_device_t fs_device_open(uint32_t type, uint32_t index);
void fs_device_close(fs_device_t d);
int fs_device_is_nand(fs_device_t d);

/* Timed, counted wrappers (counter ids of fs_counters.h). */
int fs_device_read_page(fs_device_t d, uint32_t page, void *buf, uint32_t counter_id, int fatal_on_fail);
int fs_device_write_page(fs_device_t d, uint32_t page, const void *buf, uint32_t counter_id);
int fs_device_erase_block(fs_device_t d, uint32_t block, uint32_t counter_id);
int fs_device_partial_write(fs_device_t d, uint32_t page, const void *buf, uint32_t off, uint32_t len,
                            uint32_t counter_id);
int fs_device_begin_erase(fs_device_t d, uint32_t block, uint32_t counter_id);
int fs_device_erase_status(fs_device_t d, uint32_t counter_id);
void *fs_device_read_pointer(fs_device_t d, uint32_t page, uint32_t counter_id);

/* Partition block access with bad-block skipping. Results: 0; -1 attach
 * or open failure; -3 out of range; -4 no memory; -5 too many bad blocks. */
#define FLASH_BBM_ERR_OPEN (-1)       /* attach or open failure */
#define FLASH_BBM_ERR_RANGE (-3)      /* out of range, or a null argument */
#define FLASH_BBM_ERR_NO_MEMORY (-4)
#define FLASH_BBM_ERR_BAD_BLOCKS (-5) /* too many bad blocks */
typedef struct flash_bbm *flash_bbm_handle;
struct flash_bbm_info {
  char device_name[32];
  uint32_t maker_id, device_id, usable_pages, page_size_kb, usable_blocks, block_size_kb;
};
int flash_bbm_open(flash_bbm_handle *out, const char *name);
int flash_bbm_close(flash_bbm_handle h);
int flash_bbm_get_info(flash_bbm_handle h, struct flash_bbm_info *info);
uint8_t *flash_bbm_page_buffer(flash_bbm_handle h);
int flash_bbm_erase(flash_bbm_handle h, uint32_t first_block, uint32_t count);
int flash_bbm_read(flash_bbm_handle h, uint32_t first_page, uint32_t count, void *buf);
int flash_bbm_write(flash_bbm_handle h, uint32_t first_page, uint32_t count, const void *buf);

/* The lock every partition call holds. Created once; never destroyed while
 * a caller may still take it. */
void efs_flash_dev_lock_init(void);
void efs_flash_dev_lock(void);
void efs_flash_dev_unlock(void);
void efs_flash_dev_lock_destroy(void);
/* The lock itself, made first if no caller has made it yet: for a scoped
 * vekt_mutex_guard over a partition call. */
vekt_mutex_t *efs_flash_dev_mutex(void);
/* Forgets the lock on a fresh board (tests). */
void fs_device_reset_state(void);
/* Hooks of the global lock (entering, leaving). */
void efs_flash_dev_enter(void);
void efs_flash_dev_leave(void);

#ifdef __cplusplus
}
#endif

#endif
