/* The values and records of the EFS calls: open flags, modes, error
 * numbers and the stat records. Plain C with no firmware dependency, as
 * loaded applications see them through the file-system kernel calls. */
#ifndef EFS_TYPES_H
#define EFS_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. */
#define O_ACCMODE_EFS 3
#define EFS_O_RDONLY 0
#define EFS_O_WRONLY 1
#define EFS_O_RDWR 2
#define EFS_O_CREAT 0x40
#define EFS_O_EXCL 0x80
#define EFS_O_TRUNC 0x200
#define EFS_O_APPEND 0x400
#define EFS_O_NOFOLLOW 0x20000

/* File types (the upper four bits of the mode). */
#define EFS_S_IFMT 0xF000u
#define EFS_S_IFIFO 0x1000u
#define EFS_S_IFCHR 0x2000u
#define EFS_S_IFDIR 0x4000u
#define EFS_S_IFBLK 0x6000u
#define EFS_S_IFREG 0x8000u
#define EFS_S_IFLNK 0xA000u
#define EFS_S_IFSOCK 0xC000u
#define EFS_S_IFITM 0xE000u

/* Error numbers. */
#define EFS_EINVAL 5
#define EFS_ENOCARD 6
#define EFS_ESIZE 305 /* the value does not fit an item, or a get's size differs */
#define EFS_EPERM 1001
#define EFS_ENOENT 1002
/* A page of the file cannot be read from the flash (ECC beyond repair). */
#define EFS_EIO 1005
#define EFS_EEXIST 1006
#define EFS_EBADF 1009
#define EFS_EBUSY 1016
#define EFS_EXDEV 1018
#define EFS_ENODEV 1019
#define EFS_ENOTDIR 1020
#define EFS_EISDIR 1021
#define EFS_EMFILE 1024
#define EFS_ETXTBSY 1026
#define EFS_ENOSPC 1028
#define EFS_ESPIPE 1029
#define EFS_ENAMETOOLONG 1036
#define EFS_ENOTEMPTY 1039
#define EFS_ELOOP 1040
#define EFS_ETIMEDOUT 1110
#define EFS_ESTALE 1116
#define EFS_EDQUOT 1122
#define EFS_EEOF 32768

#define EFS_PATH_MAX 256
#define EFS_MAX_DESCRIPTORS 10
#define EFS_MAX_ITERATORS 5

typedef struct {
  uint32_t st_dev;
  uint32_t st_ino;
  uint16_t st_mode;
  uint16_t st_nlink;
  uint32_t st_size;
  uint32_t st_blksize;
  uint32_t st_blocks;
  uint32_t st_atime_sec, st_mtime_sec, st_ctime_sec; /* seconds */
  uint32_t st_rdev;
  uint16_t st_uid, st_gid;
} efs_stat_type;

typedef struct {
  uint32_t f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail, f_fsid, f_flag, f_namemax;
  uint32_t f_maxwrite, f_balloc, f_hardalloc, f_pathmax, f_is_case_sensitive, f_is_case_preserving,
      f_max_file_size, f_max_file_size_unit, f_max_open_files, f_name_rule, f_name_encoding;
} efs_statvfs_type;

struct efs_dirent {
  char d_name[257];
  uint8_t reserved[3];
  uint32_t d_stats_present;
};

typedef struct efs_dir_iter EFSDIR;

#ifdef __cplusplus
}
#endif

#endif
