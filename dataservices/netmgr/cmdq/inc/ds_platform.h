/* Thread, mutex and condition shims of the data services over vekt, shaped
 * like a POSIX thread interface; each returns 0, or the vekt status. A
 * condition is a signal set: waits are for any of the bits given. */
#ifndef DS_PLATFORM_H
#define DS_PLATFORM_H

#include <stdint.h>

#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

int ds_thread_attr_set(vekt_thread_attr_t *attr, const char *name, uint16_t priority, uint32_t stack_size);
int ds_mutex_init(vekt_mutex_t *mutex);
int ds_mutex_destroy(vekt_mutex_t *mutex);
int ds_mutex_lock(vekt_mutex_t *mutex);
int ds_mutex_unlock(vekt_mutex_t *mutex);
int ds_cond_init(vekt_signal_t *cond);
int ds_cond_wait(vekt_signal_t *cond, uint32_t bits);
int ds_cond_signal(vekt_signal_t *cond, uint32_t bits);
int ds_cond_clear(vekt_signal_t *cond, uint32_t bits);
int ds_cond_destroy(vekt_signal_t *cond);
vekt_thread_t ds_thread_self(void);
/* The text of a vekt status, for the failure lines. */
const char *ds_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif
