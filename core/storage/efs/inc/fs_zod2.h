/* ZOD2, the file system mounted at the root: inodes, directory records,
 * record-held small files and the block map, over the buffer cache and the
 * database of the storage engine. */
#ifndef FS_ZOD2_H
#define FS_ZOD2_H

#include <stdint.h>

#include "efs_vnode.h"
#include "fs_buffer.h"
#include "fs_device.h"
#include "fs_pm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_ZOD2_MAGIC 0xA7B93EA0u
#define FS_ZOD2_VERSION 6
#define FS_ZOD2_SMALL_MAX 128 /* data bytes a directory record holds */

/* What the mount is given: a mounted page manager and its flash device. */
struct fs_zod2_mount_data {
  fs_pm_t pm;
  fs_device_t dev;
};

/* The one ZOD2 instance and its mount operations; the file-system task
 * registers it as "ZOD2" and mounts it as the image's root, where start
 * without mount data opens "0:ZOD2APPS" and mounts the page manager on it
 * (fs_pm_init). */
struct efs_fs_instance *fs_zod2_instance(void);
extern const struct efs_mount_ops fs_zod2_mount_ops;

/* Mounts the instance over a mounted page manager: formats a blank one
 * (root directory 0x41FF) and gets the root node. */
int fs_zod2_start_on(struct efs_fs_instance *fs, fs_pm_t pm, fs_device_t dev);

/* What the page manager's mount on "0:ZOD2APPS" found (its mount_report,
 * FS_PM_MOUNT_*), for the tools that tell the user; 0 before it. */
uint32_t fs_zod2_mount_report(void);

/* The instance's buffer cache (for tests and the engine's neighbours). */
fs_buffer_t fs_zod2_buffer(void);

#ifdef __cplusplus
}
#endif

#endif
