/* The secure file system of trusted applications: files that are GP
 * persistent objects of the application's private storage, named by their
 * path text. Failures answer -1 or 1; koru_sfs_error gives the reason. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORU_SFS_O_WRONLY 0x1
#define KORU_SFS_O_RDWR 0x2
#define KORU_SFS_O_CREAT 0x40
#define KORU_SFS_O_TRUNC 0x200
#define KORU_SFS_O_APPEND 0x400

typedef struct sfs_file_entry {
  char file_name[68];
  uint32_t file_size;
} sfs_file_entry;

void *koru_sfs_open(const char *path, int32_t flags, int32_t mode);
int32_t koru_sfs_close(void *handle);
int32_t koru_sfs_read(void *handle, void *buffer, int32_t count);
int32_t koru_sfs_write(void *handle, const void *data, int32_t count);
int32_t koru_sfs_seek(void *handle, int32_t offset, int32_t whence);
int32_t koru_sfs_getSize(void *handle, uint32_t *size);
int32_t koru_sfs_mkdir(void);
int32_t koru_sfs_rmdir(void);
int32_t koru_sfs_rm(const char *path);
int32_t koru_sfs_error(void);
int32_t koru_sfs_get_file_list(sfs_file_entry **list, uint32_t *count);
void koru_sfs_clean_file_list(sfs_file_entry *list);
int32_t koru_sfs_is_anti_rollback_enabled(uint8_t *enabled);

#ifdef __cplusplus
}
#endif
