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

int fs_start(uint32_t listener_id);
int gpfs_start(uint32_t listener_id);
int fs_stop(void);
int gpfs_stop(void);

/* One request of each listener, as its thread runs it: the response and its
 * length. The buffers are the listener's sizes (8040, 12288). */
uint32_t fs_listener_handle(const uint8_t *req, uint8_t *rsp);
uint32_t gpfs_listener_handle(const uint8_t *req, uint8_t *rsp);
/* The error number that command 0x21C answers. */
int32_t fs_listener_last_errno(void);
int32_t fs_listener_translate(int32_t fs_result);

#ifdef __cplusplus
}
#endif

#endif
