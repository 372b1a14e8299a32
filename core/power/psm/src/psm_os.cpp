// The PSM components' OS layer: thin wrappers over the RTOS with fixed
// units (milliseconds) and options, the boot loader's cookie, and the
// "function: text" F3 messages and the "PSM" ULog the components write.
#include <stdio.h>
#include <string.h>

#include "memheap.h"
#include "psm_internal.h"

namespace {
// The PSM timers must wake the processor: a deferrable one would let the
// module sleep through the very time it was to act at.
timer_group_type g_psm_timer_group;
ULogHandle g_ulog;
constexpr uint32_t kLogBuffer = 100;
constexpr uint32_t kUlogSize = 16384;
}  // namespace

int psm_os_format(char *buffer, uint32_t size, const char *format, ...) {
  if (!buffer || size == 0) return 0;
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return 0;
}

int psm_os_mutex_init(vekt_mutex_t *mutex) { return vekt_pimutex_init(mutex); }
int psm_os_mutex_destroy(vekt_mutex_t *mutex) {
  vekt_pimutex_destroy(mutex);
  return 0;
}
int psm_os_mutex_lock(vekt_mutex_t *mutex) { return vekt_pimutex_lock(mutex); }
int psm_os_mutex_unlock(vekt_mutex_t *mutex) { return vekt_pimutex_unlock(mutex); }
int psm_os_signal_init(vekt_signal_t *signal) { return vekt_signal_init(signal); }
int psm_os_signal_destroy(vekt_signal_t *signal) { return vekt_signal_destroy(signal); }
int psm_os_cond_signal(vekt_signal_t *signal) { return vekt_signal_set(signal, 1); }

int psm_os_cond_wait(vekt_signal_t *signal, vekt_mutex_t *mutex) {
  vekt_pimutex_unlock(mutex);
  vekt_signal_wait(signal, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  return vekt_pimutex_lock(mutex);
}

// Option 4 of the RTOS's wait: bit 0 cleared on the way out, as the plain
// wait does, without its "any bit" choice.
int psm_os_cond_wait_all(vekt_signal_t *signal, vekt_mutex_t *mutex) {
  vekt_pimutex_unlock(mutex);
  vekt_signal_wait(signal, 1, VEKT_SIGNAL_CLEAR);
  return vekt_pimutex_lock(mutex);
}

int psm_os_cond_timedwait(vekt_signal_t *signal, vekt_mutex_t *mutex, const uint32_t *milliseconds) {
  vekt_pimutex_unlock(mutex);
  uint32_t bits = 0;
  int rc = vekt_signal_wait_timed(signal, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits,
                                  (uint64_t)(milliseconds ? *milliseconds : 0) * VEKT_COUNTS_PER_MS);
  vekt_pimutex_lock(mutex);
  return rc;
}

uint64_t psm_os_ms_to_ticks(const uint32_t *milliseconds) {
  return milliseconds ? vekt_duration_to_ticks((uint64_t)*milliseconds * VEKT_COUNTS_PER_MS) : 0;
}

int psm_os_sleep(uint32_t milliseconds) {
  timer_sleep(milliseconds, TIMER_UNIT_MSEC, 1);
  return 0;
}

int psm_os_pipe_attr_init(vekt_pipe_attr_t *attr) {
  vekt_pipe_attr_init(attr);
  return 0;
}
int psm_os_pipe_attr_set_elements(vekt_pipe_attr_t *attr, uint32_t elements) {
  vekt_pipe_attr_set_elements(attr, elements);
  return 0;
}
int psm_os_pipe_attr_set_element_size(vekt_pipe_attr_t *attr, uint32_t bytes) {
  vekt_pipe_attr_set_element_size(attr, bytes);
  return 0;
}
int psm_os_pipe_create(vekt_pipe_t *pipe, vekt_pipe_attr_t *attr) { return vekt_pipe_create(pipe, attr); }
int psm_os_pipe_receive(vekt_pipe_t pipe, void *buffer) { return vekt_pipe_receive(pipe, buffer); }
int psm_os_pipe_try_send(vekt_pipe_t pipe, const void *element) {
  return pipe ? vekt_pipe_try_send(pipe, element) : -1;
}

int psm_os_timer_start(timer_type *timer, void (*callback)(timer_cb_data_type), timer_cb_data_type data,
                       uint32_t milliseconds) {
  timer_def(timer, &g_psm_timer_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(callback), data);
  timer_set(timer, milliseconds, 0, TIMER_UNIT_MSEC);
  return 0;
}
int psm_os_timer_restart(timer_type *timer, uint32_t milliseconds) {
  timer_clr(timer, TIMER_UNIT_MSEC, nullptr);
  timer_set(timer, milliseconds, 0, TIMER_UNIT_MSEC);
  return 0;
}
int psm_os_timer_stop(timer_type *timer) {
  timer_clr(timer, TIMER_UNIT_MSEC, nullptr);
  return 0;
}
int psm_os_timer_delete(timer_type *timer) {
  timer_undef(timer);
  return 0;
}
bool psm_os_timer_defined(const timer_type *timer) {
  return timer->group != nullptr && timer->state != TIMER_STATE_UNDEF;
}

int psm_sync_lock_init(psm_sync_lock *lock, uint64_t attr) {
  if (!lock) return 0;
  lock->attr = attr;
  int rc = psm_os_mutex_init(&lock->mutex);
  if (rc != 0) return rc;
  lock->ready = 1;
  if (attr & PSM_SYNC_ATTR_COND) rc = psm_os_signal_init(&lock->signal);
  return rc;
}

int psm_sync_lock_deinit(psm_sync_lock *lock) {
  if (!lock || !lock->ready) return 0;
  if (lock->attr & PSM_SYNC_ATTR_COND) psm_os_signal_destroy(&lock->signal);
  psm_os_mutex_destroy(&lock->mutex);
  lock->ready = 0;
  return 0;
}

int psm_sync_lock_lock(psm_sync_lock *lock) { return lock && lock->ready ? psm_os_mutex_lock(&lock->mutex) : 0; }
int psm_sync_lock_unlock(psm_sync_lock *lock) { return lock && lock->ready ? psm_os_mutex_unlock(&lock->mutex) : 0; }

int psm_sync_lock_signal(psm_sync_lock *lock) {
  if (!lock || !lock->ready || !(lock->attr & PSM_SYNC_ATTR_COND)) return 0;
  return psm_os_cond_signal(&lock->signal);
}

// A lock without a condition has nothing to wait for.
int psm_sync_lock_wait(psm_sync_lock *lock, const uint32_t *milliseconds) {
  if (!lock || !lock->ready || !(lock->attr & PSM_SYNC_ATTR_COND)) return 0;
  if (milliseconds) return psm_os_cond_timedwait(&lock->signal, &lock->mutex, milliseconds);
  return psm_os_cond_wait(&lock->signal, &lock->mutex);
}

void psm_sync_lock_attr_set(uint64_t *attr, uint64_t bits) {
  if (attr) *attr |= bits;
}

uintptr_t psm_os_boot_cookie_address(void) { return 0x08628000u; }
uint32_t psm_os_boot_cookie_magic(void) { return 0xC1F8DB40u; }
void *psm_os_malloc(size_t size) { return sys_malloc(size); }
void psm_os_free(void *p) { sys_free(p); }

void psm_log(uint32_t level, const char *function, const char *format, ...) {
  char text[kLogBuffer];
  int n = snprintf(text, sizeof text, "%s: ", function);
  if (n < 0) return;
  if ((uint32_t)n < sizeof text) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + n, sizeof text - (uint32_t)n, format, ap);
    va_end(ap);
  }
  F3_MSG_SPRINTF(PSM_SSID, level, "%s", text);
}

ULogHandle psm_ulog_handle(void) { return g_ulog; }

int psm_ulog_create(void) {
  if (g_ulog) return 0;
  ULogHandle h = nullptr;
  if (ULogFront_CreateLog(&h, "PSM", kUlogSize, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                          psm_state().ulog_lock_flag ? ULOG_LOCK_OS : ULOG_LOCK_NONE) != ULOG_SUCCESS)
    return -1;
  g_ulog = h;
  return 0;
}

void psm_os_reset_state(void) {
  g_psm_timer_group = timer_group_type{};
  g_ulog = nullptr;
}
