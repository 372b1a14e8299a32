/* The file-system task "fs": start-up of the whole file system, the
 * background work handed to it by signal (synchronisation, golden copies,
 * heartbeat) and the clean shutdown at the end of the start-up framework. */
#ifndef FS_TASK_H
#define FS_TASK_H

#include <stdint.h>

#include "efs_vnode.h"
#include "fs_lib.h"
#include "fs_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signals of the task. */
#define FS_TASK_SIG_HEARTBEAT 0x01u
#define FS_TASK_SIG_SYNC 0x08u
#define FS_TASK_SIG_GOLDEN 0x10u
#define FS_TASK_SIG_RESTORE 0x20u
#define FS_TASK_SIG_HOOK 0x40u
#define FS_TASK_SIG_SPARE 0x80u
#define FS_TASK_WAIT_MASK 0xF9u

#define FS_HEARTBEAT_CFG "/fs_heartbeat.cfg"
#define FS_SHUTDOWN_LOG_CFG "/efs_shutdown_log.cfg"
#define FS_SHUTDOWN_FROM_RCINIT "/efs_shutdown_from_rcinit"
#define FS_SHUTDOWN_FROM_CM "/efs_shutdown_from_cm"
#define FS_FORCE_SHUTDOWN_SYNC "/efs_force_shutdown_sync"

typedef struct {
  uint32_t shutdown; /* 1 from group 7's stop until group 0's hook */
  vekt_thread_t thread;
  fs_os_sig_t *sig;
  uint32_t reserved[2];
} efs_task_state;
extern efs_task_state efs_task;

/* The root file system the task mounts: its registration and mount data.
 * The task's argument points at one (tests); 0 is the image's own. */
typedef struct {
  const char *type;
  void (*register_fs)(void);
  const void *data;
} fs_task_root;

/* Outer API lock of the long operations, then the library calls' lock;
 * both are taken before the global lock. */
extern fs_os_mutex_t efs_api_lock;

void fs_task(uint32_t argument);
void efs_rcinit_group_3_func(void);
/* Under efs_api_lock and the global lock; 0 or a negative EFS error. */
int efs_initialize(const fs_task_root *root);
int efs_shutdown(int mode);
/* Registers the access rule that keeps the host's file commands out of
 * "/.efs_private" and "/safe" (start-up runs it). */
void fs_task_protect_private_trees(void);


/* Golden copies: type 1 the whole file system, 2 to 4 file list 0 to 2. */
int efs_golden_copy_request(uint8_t type, const char *path);
int efs_golden_copy_status(const char *path, uint32_t *status);
int efs_golden_list_register(uint32_t index, const char *const *list, uint32_t count);
int efs_golden_list_contains(const char *path, uint32_t index);
void efs_golden_sync_hooks(uintptr_t a, uintptr_t b);

/* Image sessions: no image type is offered. */
int efs_image_open(const char *path, uint32_t type);
int32_t efs_image_read(void *session, void *buf, uint32_t length);
int efs_image_close(void *session);

/* The heartbeat period read at start-up (ms, 0 off). */
uint32_t fs_task_heartbeat_period(void);
/* Heartbeats fired since start-up. */
uint32_t fs_task_heartbeat_count(void);
/* The start-up framework's hooks (tests call them as shutdown would). */
void fs_task_term_group7(void *remaining_ms);
void fs_task_term_group0(void *remaining_ms);


/* The flash device behind a file system (slot 35). */
#define EFS_DEVICE_KIND_NAND 2u
typedef struct {
  uint32_t maker_id, device_id, block_count, pages_per_block, page_size, total_page_size;
  uint32_t kind;
  uint32_t extra[2];
  char name[257];
} efs_device_info_type;


#ifdef __cplusplus
}
#endif

#endif
