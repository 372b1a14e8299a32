/* The secure world's file listeners: listener 10 serves POSIX-style file
 * requests, listener 0x7000 GlobalPlatform trusted-storage requests, each on
 * its own thread, from the firmware's file system under its access rules. */
#ifndef FS_LISTENER_H
#define FS_LISTENER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_LISTENER_ID 10u
#define GPFS_LISTENER_ID 0x7000u
#define FS_LISTENER_BUF 8192u
#define GPFS_LISTENER_BUF 12288u
#define FS_LISTENER_REQ_SIZE 8040u

#define FS_LISTENER_PATH 256u
#define FS_LISTENER_IO 8000u
#define GPFS_LISTENER_IO 8192u

/* The records in the shared buffers: little-endian words at fixed offsets,
 * paths NUL-terminated in fields of 256 bytes. Word 0 names the command;
 * the operands that follow depend on it. */
typedef struct __attribute__((packed)) {
  uint32_t fs_cmd_id;
  union __attribute__((packed)) {
    struct __attribute__((packed)) {
      char pathname[FS_LISTENER_PATH];
      uint32_t flags; /* open's flags, creat's mode */
    } open;
    struct __attribute__((packed)) {
      int32_t fd;
      uint32_t count;
    } read;
    struct __attribute__((packed)) {
      int32_t fd;
      uint8_t data[FS_LISTENER_IO];
      uint32_t count;
    } write;
    struct __attribute__((packed)) {
      int32_t fd;
      int32_t offset;
      uint32_t whence;
    } lseek;
    struct __attribute__((packed)) {
      char oldpath[FS_LISTENER_PATH];
      char newpath[FS_LISTENER_PATH];
    } two_paths; /* link, rename */
    struct __attribute__((packed)) {
      char path[FS_LISTENER_PATH];
      uint32_t path_len;
      char word[FS_LISTENER_PATH];
      uint32_t word_len;
      char owner[FS_LISTENER_PATH];
      uint32_t owner_len;
      char mode[FS_LISTENER_PATH];
      uint32_t mode_len;
      uint32_t level;
    } chown_chmod;
    struct __attribute__((packed)) {
      uint32_t handle;
      uint32_t second;
    } dir; /* dir_read, dir_close */
    int32_t fd;                       /* close, fstat */
    char pathname[FS_LISTENER_PATH];  /* the calls on one path */
  };
} fs_listener_req;

typedef struct __attribute__((packed)) {
  uint32_t fs_cmd_id; /* open, mkdir, testdir, rename and the dir_ calls; else 0 */
  union __attribute__((packed)) {
    int32_t ret;
    struct __attribute__((packed)) {
      uint8_t data[FS_LISTENER_IO];
      int32_t ret;
    } read;
    struct __attribute__((packed)) {
      uint32_t dev;
      uint8_t zero_a[12];
      uint32_t mode, nlink, uid, gid, rdev;
      uint8_t zero_b[8];
      uint32_t size, size_hi, blksize, blocks, blocks_hi;
      uint8_t zero_c[24];
      uint32_t ino, ino_hi;
      int32_t ret;
    } stat;
    struct __attribute__((packed)) {
      uint32_t free_bytes, zero_a, zero_b;
    } free_size;
    struct __attribute__((packed)) {
      uint32_t handle;
      int32_t ret;
    } dir_open;
    struct __attribute__((packed)) {
      uint32_t got;
      uint8_t zero_a[12];
      uint16_t zero_b;
      uint8_t type;
      char name[FS_LISTENER_PATH];
      int32_t ret;
    } dir_read;
  };
} fs_listener_rsp;

/* Word 0: the operation in bits 0-1 (0 read, 1 write, 2 remove, 3 rename),
 * the storage group above them. */
typedef struct __attribute__((packed)) {
  uint32_t cmd;
  union __attribute__((packed)) {
    struct __attribute__((packed)) {
      char pathname[FS_LISTENER_PATH];
      uint32_t offset;
      uint32_t count;
      uint32_t backup; /* write only */
      uint8_t data[GPFS_LISTENER_IO];
    } rw;
    struct __attribute__((packed)) {
      char oldpath[FS_LISTENER_PATH];
      char newpath[FS_LISTENER_PATH];
    } rename;
    char pathname[FS_LISTENER_PATH]; /* remove */
  };
} gp_file_req;

typedef struct __attribute__((packed)) {
  uint32_t zero;
  int32_t error;
  uint32_t count;
  uint8_t data[GPFS_LISTENER_IO];
} gp_file_rsp;

int fs_start(uint32_t listener_id);
int gpfs_start(uint32_t listener_id);
int fs_stop(void);
int gpfs_stop(void);

/* One request of each listener, as its thread runs it: the response and its
 * length. The buffers are the listener's sizes (8040, 12288), cleared by
 * the caller. */
uint32_t fs_listener_handle(const fs_listener_req *req, fs_listener_rsp *rsp);
uint32_t gpfs_listener_handle(const gp_file_req *req, gp_file_rsp *rsp);
/* The error number that command 0x21C answers. */
int32_t fs_listener_last_errno(void);
int32_t fs_listener_translate(int32_t fs_result);

#ifdef __cplusplus
}
#endif

#endif
