/* The rest of the EFS public calls (item puts and gets, device nodes, the
 * group, engine and synchronisation requests, file-system lock, remount) and
 * the library calls over them: whole-file puts and gets, directory trees,
 * walks, digests and the path access rules. */
#ifndef FS_LIB_H
#define FS_LIB_H

#include <stdint.h>

#include "efs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EFS_ERB_ROLLBACK 304 /* a rollback-protected stream failed to start or save */
#define EFS_O_AUTODIR 0x80000 /* efs_put: make missing parent directories */
#define EFS_ITEM_MAX 128u

typedef struct {
  uint32_t quota, reservation, used;
} efs_group_info;

typedef struct {
  uint32_t actime, modtime;
} efs_utimbuf;

/* Calls on one slot of the node's table. */
int efs_raw_put(const char *path, const void *data, uint32_t length, int oflag, uint16_t mode);
int efs_raw_get(const char *path, void *buf, uint32_t length);
int efs_mknod(const char *path, uint16_t mode, uint32_t dev);
int efs_set_reservation(const char *path, uint32_t gid, uint32_t bytes);
int efs_set_quota(const char *path, uint32_t gid, uint32_t bytes);
int efs_get_group_info(const char *path, uint32_t gid, efs_group_info *info);
int efs_idle_collect(const char *path);
int efs_scrub(const char *path);
int efs_scrub_to_end(const char *path);
int efs_utime(const char *path, const efs_utimbuf *times);
int efs_utime_item(const char *path, const efs_utimbuf *times);
/* Synchronisation of the file system holding path; refused (1001) between
 * group 7's stop and group 0's hook. */
int efs_sync(const char *path);
/* The internal form: the two values go to the synchronisation's start. */
int efs_sync_with(const char *path, uint32_t a, uint32_t b);
int efs_engine_request_33(const char *path, void *record);
int efs_engine_request_34(const char *path, uint32_t a, uint32_t b);
int efs_get_device_info(const char *path, void *record);
int efs_engine_request_36(const char *path, const void *request, uint32_t length);
int efs_engine_request_37(const char *path);
int efs_engine_request_38(const char *path, void *buf, int32_t length);
int efs_engine_request_39(const char *path, void *record);
int efs_make_golden_copy(const char *path);
int efs_engine_request_43(uint32_t *a, uint32_t *b);
int efs_engine_request_44(const char *path, uint32_t a, uint32_t b);
int efs_engine_request_45(const char *path, uint32_t *a, uint32_t *b, uint32_t *c);
int efs_engine_request_46(const char *path, uint32_t a, uint32_t b, uint32_t c);
int efs_remount(const char *old_dir, const char *new_dir);
/* Lock: on success the caller keeps the global lock until efs_fs_unlock. */
int efs_fs_lock(const char *path);
int efs_fs_unlock(const char *path);
/* Set by the file-system task while shutdown runs: efs_sync is refused. */
void efs_set_shutdown_flag(uint32_t flag);

/* The mutex of the library calls and the rollback journal; taken before the
 * global lock. Created once, on first use. */
void efs_aux_lock(void);
void efs_aux_unlock(void);

int efs_put(const char *path, const void *data, uint32_t length, int oflag, uint16_t mode);
int efs_get(const char *path, void *buf, uint32_t length);
int efs_get_exact(const char *path, void *buf, uint32_t length);
int efs_auto_mkdir(const char *path);
int efs_deltree(const char *path);
int efs_is_directory(const char *path);
typedef int (*efs_walk_cb)(const char *path, const efs_stat_type *st, void *context);
int efs_walk(const char *path, int include_dirs, efs_walk_cb cb, void *context);
int efs_chown_recursive(const char *path, int uid, int gid);
int efs_chmod_recursive(const char *path, uint32_t mode);
int efs_md5sum(const char *path, uint8_t digest[16]);

/* The flat iteration of a whole tree, one path per call; one at a time. */
typedef struct efs_tree_iter efs_tree_iter;
efs_tree_iter *efs_iter_open(const char *path);
/* 0 with the next path in out (257 bytes), or -1: at the end efs_errno is
 * left as it was. */
int efs_iter_next(efs_tree_iter *it, char *out);
int efs_iter_close(efs_tree_iter *it);

/* Access rules of the remote file-system commands (at most 15). */
typedef int (*efs_access_test)(const char *path, uint32_t operation);
void efs_access_rule_add(const char *const *paths, uint32_t count, efs_access_test test);
int efs_access_allowed(const char *path, uint32_t operation);
void efs_access_rules_reset(void);

/* Writes the API call counters to the private profile files. */
int fs_api_counters_save(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Holds the library calls' mutex for its scope (take it before the global lock).
class efs_aux_guard {
 public:
  efs_aux_guard() { efs_aux_lock(); }
  ~efs_aux_guard() { efs_aux_unlock(); }
  efs_aux_guard(const efs_aux_guard &) = delete;
  efs_aux_guard &operator=(const efs_aux_guard &) = delete;
};
#endif

#endif
