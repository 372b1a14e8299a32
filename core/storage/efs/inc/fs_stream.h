/* Buffered streams over the EFS descriptors, and the rollback journal that
 * brings a file opened with "u" back to its state before the open when the
 * module restarts in the middle of the update. */
#ifndef FS_STREAM_H
#define FS_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "efs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EFS_STREAM_MAGIC 0x279B0D00u
#define EFS_STREAM_COUNT 32u
#define EFS_SF_READ 0x01u
#define EFS_SF_WRITE 0x02u
#define EFS_SF_APPEND 0x04u
#define EFS_SF_ROLLBACK 0x08u
#define EFS_SF_BUFFERED 0x10u
/* The failure result of efs_fflush and efs_fclose. */
#define EFS_STREAM_FAILED 32768

typedef struct {
  int32_t number; /* the rollback file's number; -1 none */
  int32_t fd;     /* its descriptor; -1 none (or a link record) */
} efs_rollback_handle;

typedef struct efs_stream_type {
  uint32_t magic;
  uint32_t pos;     /* file position of the buffer's start, or of the next transfer */
  uint32_t held;    /* bytes loaded (read buffer) or pending (write buffer) */
  uint32_t cursor;  /* in the buffer */
  uint32_t bufsize;
  uint8_t *buf;
  int32_t fd;
  uint16_t flags;   /* EFS_SF_*; non-zero while in use */
  int32_t error;    /* sticky: 1009 once used against its direction */
  uint32_t pending; /* 1 while the buffer holds bytes to write */
  fs_os_mutex_t lock;
  efs_rollback_handle rb;
} efs_stream_type;

void efs_stream_init(void);
efs_stream_type *efs_fopen(const char *path, const char *mode);
efs_stream_type *efs_fdopen(int fd, const char *mode);
size_t efs_fread(void *buf, size_t size, size_t count, efs_stream_type *s);
size_t efs_fwrite(const void *buf, size_t size, size_t count, efs_stream_type *s);
int efs_fflush(efs_stream_type *s);
int efs_fseek(efs_stream_type *s, int32_t offset, int whence);
int efs_fseek64(efs_stream_type *s, int64_t offset, int whence);
int32_t efs_ftell(efs_stream_type *s);
int64_t efs_ftell64(efs_stream_type *s);
int efs_setvbuf(efs_stream_type *s, void *buf, int mode, size_t size);
int efs_fileno(efs_stream_type *s);
int efs_fclose(efs_stream_type *s);

/* The rollback journal. Begin is given the open flags, so that a truncating
 * open first saves what it will cut. */
int efs_rollback_begin(const char *path, int oflag, efs_rollback_handle *h);
int efs_rollback_save(efs_rollback_handle *h, int fd, uint32_t offset, uint32_t length);
int efs_rollback_commit(efs_rollback_handle *h);
/* Run at start-up (the file-system task, once the root is mounted): undoes
 * every update that was not committed. */
void efs_rollback_recover(void);
#define EFS_ROLLBACK_DIR "/.efs_private/.rollback"

#ifdef __cplusplus
}
#endif

#endif
