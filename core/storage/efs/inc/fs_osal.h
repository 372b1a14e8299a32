/* The file system's OS glue over the RTOS: mutexes, signals, timers,
 * threads and each thread's EFS error number. A null object or a zero mask
 * is a fatal error. */
#ifndef FS_OSAL_H
#define FS_OSAL_H

#include <stdint.h>

#include "timer.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef vekt_mutex_t fs_os_mutex_t;
typedef vekt_signal_t fs_os_sig_t;
typedef timer_type fs_os_timer_t;

void fs_os_mutex_init(fs_os_mutex_t *m);
void fs_os_mutex_lock(fs_os_mutex_t *m);
void fs_os_mutex_unlock(fs_os_mutex_t *m);
void fs_os_sig_init(fs_os_sig_t *s);
void fs_os_sig_destroy(fs_os_sig_t *s);
void fs_os_set_sigs(vekt_thread_t thread, fs_os_sig_t *s, uint32_t mask);
void fs_os_clr_sigs(vekt_thread_t thread, fs_os_sig_t *s, uint32_t mask);
uint32_t fs_os_wait_sigs(fs_os_sig_t *s, uint32_t mask);
void fs_os_def_timer(fs_os_timer_t *t, vekt_thread_t thread, fs_os_sig_t *s, uint32_t mask);
void fs_os_set_timer(fs_os_timer_t *t, uint32_t ms);
void fs_os_clr_timer(fs_os_timer_t *t);
uint32_t fs_os_timed_wait(fs_os_sig_t *s, uint32_t mask, fs_os_timer_t *t, uint32_t ms);
vekt_thread_t fs_os_self(void);
void fs_os_thread_name(char *buf, uint32_t size);
void fs_os_thread_create(vekt_thread_t *thread, void *stack, uint32_t stack_size, uint16_t priority,
                         void *(*entry)(void *), void *arg, const char *name);
void fs_os_errno_init(void);
/* The calling thread's EFS error number. */
int32_t *efs_errno_location(void);
#define efs_errno (*efs_errno_location())
void fs_util_sleep(fs_os_sig_t *s, uint32_t ms);

/* DMA buffers in board RAM for the partition layer (3 slots). */
void *flash_dma_buf_alloc(uint32_t size);
void flash_dma_buf_free(void *addr);

/* The engine's static pool: allocations are never returned. */
void fs_malloc_init(void);
void fs_malloc_disable(void);
void *fs_malloc_aligned(uint32_t size, uint32_t alignment);
void *fs_malloc_128(uint32_t size);
void *fs_malloc_any(uint32_t size);
#define FS_MALLOC_POOL_SIZE 121216u

/* Forgets the DMA slots on a fresh board (tests); the error number takes a
   new key by itself once the thread-local table started afresh. */
void fs_osal_reset_state(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// A lock made by whichever caller comes first: the others wait while it is
// being made rather than take a lock not made yet.
enum class fs_os_once : int { none, making, ready };
#endif

#endif
