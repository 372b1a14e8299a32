/* The network manager's logged memory, mutex and condition operations. */
#ifndef NETMGR_PLATFORM_H
#define NETMGR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

void *netmgr_malloc(size_t size);
void netmgr_free(void *pointer);
void netmgr_memset(void *pointer, int value, size_t size);
/* Only one size is passed, so the caller must know that both buffers hold that many bytes. */
void netmgr_memcpy(void *destination, const void *source, size_t size);
int netmgr_mutex_init(vekt_mutex_t *mutex);
int netmgr_mutex_lock(vekt_mutex_t *mutex);
int netmgr_mutex_unlock(vekt_mutex_t *mutex);
int netmgr_cond_init(vekt_signal_t *cond);
/* Takes no mutex, so unlike a POSIX condition wait it cannot release one: unlock first, or a
   signaller that needs the mutex stays blocked. */
int netmgr_cond_wait(vekt_signal_t *cond, uint32_t bits);
int netmgr_cond_signal(vekt_signal_t *cond, uint32_t bits);
int netmgr_cond_destroy(vekt_signal_t *cond);

#ifdef __cplusplus
}
#endif

#endif
