/* The application file-system API: the zubo_FS_* calls (also called
 * directly by the secure world's file listeners) and the kernel-call family
 * through which loaded applications reach them. */
#ifndef FS_APP_H
#define FS_APP_H

#include <stdint.h>

#include "efs_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel calls: (direct word 1, direct word 2, {block words}); a
 * handle is the application's own, paths are NUL-terminated in its
 * memory, outputs are addresses in its memory. 0x1013A to 0x1013C answer
 * ZUBO_FS_NOT_SUPPORTED, other ids of the range ZUBO_FS_NOT_ASSIGNED.
 * ZUBO_FS_NIMB_REQUEST is the nimb request (operation, descriptor, {the
 * record's words}), answered as request 0x50000 is (29 before the
 * application layer is up). */
#define ZUBO_FS_ID_FIRST 0x1012Cu
#define ZUBO_FS_ID_COUNT 100u
enum {
  ZUBO_FS_OPEN_WITH_MODE = 0x1012C,   /* (path, flags, {mode bits, int32_t *handle}) */
  ZUBO_FS_OPEN = 0x1012D,             /* (path, flags, {int32_t *handle}) */
  ZUBO_FS_READ = 0x1012E,             /* (handle, buffer, {count, int32_t *done}) */
  ZUBO_FS_WRITE = 0x1012F,            /* (handle, buffer, {count, int32_t *done}) */
  ZUBO_FS_CLOSE = 0x10130,            /* (handle) */
  ZUBO_FS_TRUNCATE = 0x10131,         /* (path, length) */
  ZUBO_FS_RENAME = 0x10132,           /* (old path, new path) */
  ZUBO_FS_SEEK = 0x10133,             /* (handle, offset, {origin, uint64_t *position}) */
  ZUBO_FS_MK_DIR = 0x10134,           /* (path, mode bits) */
  ZUBO_FS_RM_DIR = 0x10135,           /* (path) */
  ZUBO_FS_UNLINK = 0x10136,           /* (path) */
  ZUBO_FS_STAT = 0x10137,             /* (path, efs_stat_type *) */
  ZUBO_FS_STAT_WITH_HANDLE = 0x10138, /* (handle, efs_stat_type *) */
  ZUBO_FS_STATVFS = 0x10139,          /* (path, efs_statvfs_type *) */
  ZUBO_FS_LAST_ERROR = 0x1013D,       /* (): the last EFS error number */
  ZUBO_FS_NIMB_REQUEST = 0x10150,
};

/* Status codes. */
#define ZUBO_FS_OK 0
#define ZUBO_FS_BAD_PARAM (-2)
#define ZUBO_FS_NOT_SUPPORTED (-8)
#define ZUBO_FS_NOT_ASSIGNED (-150019)
#define ZUBO_FS_OTHER (-150020)

/* Application open flags and seek origins. */
#define ZUBO_FS_O_WRONLY 0x02u
#define ZUBO_FS_O_RDWR 0x04u
#define ZUBO_FS_O_CREAT 0x08u
#define ZUBO_FS_O_EXCL 0x10u
#define ZUBO_FS_O_TRUNC 0x20u
#define ZUBO_FS_O_APPEND 0x40u
#define ZUBO_FS_SEEK_CUR 0x02u
#define ZUBO_FS_SEEK_END 0x04u

/* The directory entry of zubo_FS_Iter_Next: the name, then zeros. */
typedef struct {
  char name[820];
} zubo_fs_dirent;

int32_t zubo_fs_status_of(int32_t efs_error);
int32_t zubo_fs_result(int32_t efs_result);
int zubo_fs_open_flags(uint32_t app_flags);
uint16_t zubo_fs_mode_bits(uint32_t app_bits);

int32_t zubo_FS_Open_With_Mode(const char *path, uint32_t flags, uint16_t mode, int32_t *fd_out);
int32_t zubo_FS_Open(const char *path, uint32_t flags, int32_t *fd_out);
int32_t zubo_FS_Read(int32_t fd, void *buf, uint32_t count, int32_t *count_out);
int32_t zubo_FS_Write(int32_t fd, const void *buf, uint32_t count, int32_t *count_out);
int32_t zubo_FS_Close(int32_t fd);
int32_t zubo_FS_Truncate(const char *path, uint32_t length);
int32_t zubo_FS_Rename(const char *old_path, const char *new_path);
int32_t zubo_FS_Seek(int32_t fd, uint32_t offset, uint32_t origin, uint64_t *pos_out);
int32_t zubo_FS_Mk_Dir(const char *path, uint16_t bits);
int32_t zubo_FS_Rm_Dir(const char *path);
int32_t zubo_FS_Unlink(const char *path);
int32_t zubo_FS_Stat(const char *path, efs_stat_type *st);
int32_t zubo_FS_Stat_With_Handle(int32_t fd, efs_stat_type *st);
int32_t zubo_FS_Statvfs(const char *path, efs_statvfs_type *st);
int32_t zubo_FS_Last_Error(void);
int32_t zubo_FS_Iter_Open(const char *path, EFSDIR **iter_out);
int32_t zubo_FS_Iter_Next(EFSDIR *iter, zubo_fs_dirent *entry);
int32_t zubo_FS_Iter_Close(EFSDIR *iter);

/* The kernel-call family: paths are checked against the system's protected
 * areas, descriptors are handed out as per-application handles. The
 * descriptors are shared with the firmware (the module loader, the file
 * logger, the diagnostic file service): applications hold at most
 * ZUBO_FS_APP_DESCRIPTORS of them together and ZUBO_FS_APP_DESCRIPTORS_EACH
 * each, so the rest stay the firmware's. */
#define ZUBO_FS_APP_DESCRIPTORS 6
#define ZUBO_FS_APP_DESCRIPTORS_EACH 4
int32_t zubo_fs_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                              uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                              uint32_t w9);
/* 0 when a path may be used by an application (canonical, outside the
 * protected areas; with ancestors_too also not above one), else the status
 * to answer. */
int32_t zubo_fs_admit(const char *path, int ancestors_too);
/* Closes what a stopped application left open. */
void zubo_fs_module_stopped(const void *module);
/* Forgets every application handle (a fresh start). */
void zubo_fs_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
