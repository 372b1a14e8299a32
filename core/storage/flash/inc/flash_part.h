/* Whole flash partitions by name for firmware outside the file system
 * (loaders, firmware update), and the application flash calls. Partition
 * results: 0; -1 failure; -2 not initialised; -3 invalid argument or range;
 * otherwise the partition layer's. Application results: 0, -1, -2 invalid,
 * -3, -170000 not initialised, -170001 partition unusable, -170002 other. */
#ifndef FLASH_PART_H
#define FLASH_PART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flash_bbm *flash_part_handle;

typedef struct {
  uint8_t device_name[32]; /* not terminated */
  uint32_t maker_id, device_id, page_count, page_size_kb, block_count, block_size_kb;
} zubo_flash_info;

int flash_part_open(flash_part_handle *out, const char *name);
int flash_part_close(flash_part_handle *h);
int flash_part_get_info(flash_part_handle h, zubo_flash_info *info);
int flash_part_read(flash_part_handle h, uint32_t first_page, uint32_t count, void *buf);
int flash_part_write(flash_part_handle h, uint32_t first_page, uint32_t count, const void *buf);
int flash_part_erase(flash_part_handle h, uint32_t first_block, uint32_t count);
int flash_part_read_bytes(flash_part_handle h, uint32_t offset, uint32_t len, void *buf);

int32_t flash_error_to_zubo_error(int result);

#define FLASH_PART_ERR_FAIL (-1)
#define FLASH_PART_ERR_NOT_INIT (-2)
#define FLASH_PART_ERR_INVALID (-3)

#define ZUBO_FLASH_ERR_FAIL (-1)
#define ZUBO_FLASH_ERR_INVALID (-2)
#define ZUBO_FLASH_ERR_NO_MEMORY (-3)
#define ZUBO_FLASH_ERR_NOT_INIT (-170000)
#define ZUBO_FLASH_ERR_PARTITION (-170001)
#define ZUBO_FLASH_ERR_OTHER (-170002)

/* Application flash calls: a handle is a table entry (kind, generation,
 * index), checked at every call, never an address. */
typedef uint32_t zubo_flash_handle;
int32_t zubo_Flash_Open(zubo_flash_handle *handle_out, const char *name);
int32_t zubo_Flash_Close(zubo_flash_handle *handle);
int32_t zubo_Flash_Get_Info(zubo_flash_handle handle, zubo_flash_info *info);
int32_t zubo_Flash_Read(zubo_flash_handle handle, uint32_t first_page, uint32_t count, void *buf);
int32_t zubo_Flash_Write(zubo_flash_handle handle, uint32_t first_page, uint32_t count, const void *buf);
int32_t zubo_Flash_Erase(zubo_flash_handle handle, uint32_t first_block, uint32_t count);

/* The raw-flash kernel-call ids 0x103E8 to 0x10400: the registry's static
 * table binds them to this handler, which refuses them all (-8); loaded
 * applications get no flash. */
#define ZUBO_FLASH_KCALL_FIRST 0x103E8u
#define ZUBO_FLASH_KCALL_COUNT 25u
int32_t zubo_flash_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                 uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                 uint32_t w9);

void flash_part_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
