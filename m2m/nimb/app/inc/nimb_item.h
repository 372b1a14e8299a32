/* The factory item store (the production record in the flash partition
 * "ico") and the hardware variant; the secure-data-area items restored from
 * their factory copies, the paths applications must not touch, and the
 * file-system error numbers as the application API gives them. */
#ifndef NIMB_ITEM_H
#define NIMB_ITEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_ITEM_RECORD_BYTES 992u
#define NIMB_ITEM_MARKER 0xFEDCu
#define NIMB_ITEM_PARTITION "ico"
#define NIMB_ITEM_COUNT 13u

void *nimb_item_alloc(uint32_t item, uint32_t *size);
/* 0 copied; 1 no buffer, wrong size or no record; 3 unknown item, or one the
 * record's version does not have. */
uint32_t nimb_item_read(uint32_t item, void *buffer, uint32_t size);
uint32_t nimb_free_buffer(void *buffer);
/* 255 while unknown. */
uint8_t nimb_get_hw_variant(void);

/* Where the record comes from: fills out (NIMB_ITEM_RECORD_BYTES), 0 on
 * success. Tests replace it; null restores the partition reader. */
typedef int (*nimb_item_loader)(uint8_t *out);
void nimb_item_loader_set(nimb_item_loader loader);
/* Forgets the record copy and the variant (tests, a new boot). */
void nimb_item_reset_state(void);

/* ---- secure-data-area items, reserved paths, error numbers */
/* Results of the check of an item's file: it has that size and CRC, or
 * why not (-3: a size no item has). */
#define NIMB_SDA_CHECK_OK 0
#define NIMB_SDA_CHECK_MISSING (-1)
#define NIMB_SDA_CHECK_SIZE (-2)
#define NIMB_SDA_CHECK_TOO_LARGE (-3)
#define NIMB_SDA_CHECK_CANNOT_OPEN (-4)
#define NIMB_SDA_CHECK_SHORT_READ (-5)
#define NIMB_SDA_CHECK_CRC (-6)
int32_t nimb_sda_check_file(const char *path, uint32_t size, uint32_t crc);
/* The backed-up item set is read from the "ico" partition through the NV
 * backup image's operator-item record (NORBAK_ico_oe_items_read). A reader
 * set here stands in for the partition: it returns 0 with the set's bytes
 * and length, nonzero when there is no partition handle; null restores the
 * partition. */
typedef int (*nimb_sda_set_reader)(const uint8_t **set, uint32_t *length);
void nimb_sda_set_reader_set(nimb_sda_set_reader reader);
/* Nonzero when the items are in place; -1 the set cannot be read; 0 no
 * partition handle, another version, a bad directory or record, or a
 * failed restore. */
int32_t nimb_sda_restore_oe_items(void);
/* 1 when the path lies in a reserved area. */
int nimb_fs_is_reserved_path(const char *path);
/* The application error number of an EFS error number, and of the
 * current one. */
int32_t nimb_fs_map_error(int32_t efs_error);
int32_t nimb_fs_map_errno(void);
/* The file wrappers of applications: a reserved path is refused (-1) with
 * the file system's error set to NIMB_FS_EFS_EACCES, which maps to 13. */
#define NIMB_FS_EFS_EACCES 1013
int nimb_fs_open(const char *path, int flags);
int nimb_fs_close(int fd);
int nimb_fs_stat(const char *path, void *status);
int nimb_fs_unlink(const char *path);
int nimb_fs_rename(const char *from, const char *to);
int nimb_fs_remove(const char *path);
int nimb_fs_statvfs(const char *path, void *status);
/* The open of an application (family 1), with the same refusal. */
int nimb_fs_app_open(const char *path, int flags);
int32_t nimb_fs_read(int fd, void *buffer, uint32_t length);
int32_t nimb_fs_write(int fd, const void *data, uint32_t length);
/* A stream over the file system's stream calls; null for a reserved path. */
struct efs_stream_type *nimb_fs_fopen(const char *path, const char *mode);

/* Family 1 of the request dispatcher, and the streams and directory
 * iterators of a stopped module closed. */
struct nimb_rm_context;
uint32_t nimb_fs_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                     struct nimb_rm_context *context);
void nimb_fs_release_context(struct nimb_rm_context *context);

#ifdef __cplusplus
}
#endif

#endif
