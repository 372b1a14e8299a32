// G-Link's platform layer as the core and its transports see it: locks,
// events, memory, threads and the interrupts. Failures are fatal.
#ifndef GLINK_OS_H
#define GLINK_OS_H

#include <stddef.h>
#include <stdint.h>

#include "glink.h"
#include "vekt.h"

struct glink_os_mutex {
  vekt_mutex_t m;
};
struct glink_os_event {
  vekt_signal_t s;
};

void glink_os_mutex_init(glink_os_mutex *m);
void glink_os_mutex_lock(glink_os_mutex *m);
void glink_os_mutex_unlock(glink_os_mutex *m);
void glink_os_mutex_destroy(glink_os_mutex *m);
void glink_os_event_init(glink_os_event *e);
void glink_os_event_set(glink_os_event *e);
void glink_os_event_clear(glink_os_event *e);
void glink_os_event_wait(glink_os_event *e);
// GLINK_STATUS_TIMEOUT when ms passed first.
glink_err_type glink_os_event_wait_timed(glink_os_event *e, uint32_t ms);
void glink_os_event_destroy(glink_os_event *e);
void *glink_os_calloc(size_t size);
void glink_os_free(void *p);
void glink_os_thread_create(const char *name, void (*entry)(void *), void *arg);
// Registers isr on the incoming line; it runs as a deferred call.
struct glink_os_irq;
glink_os_irq *glink_os_irq_register(uint32_t line, void (*isr)(void *), void *arg);
void glink_os_irq_enable(glink_os_irq *irq);
void glink_os_irq_disable(glink_os_irq *irq);
void glink_os_send_interrupt(uint32_t target, uint32_t interrupt);
// A fresh boot in the same process (tests) attaches the interrupts again.
void glink_os_forget(void);

// Holds a G-Link mutex for its scope, so that every way out of a function
// releases it. The one guard for a G-Link mutex.
class glink_os_lock_guard {
 public:
  explicit glink_os_lock_guard(glink_os_mutex *mutex) : mutex_(mutex) { glink_os_mutex_lock(mutex_); }
  ~glink_os_lock_guard() { glink_os_mutex_unlock(mutex_); }
  glink_os_lock_guard(const glink_os_lock_guard &) = delete;
  glink_os_lock_guard &operator=(const glink_os_lock_guard &) = delete;

 private:
  glink_os_mutex *mutex_;
};

#endif
