// The MQTT client's port layer over the vekt RTOS layer. The lock trace
// lines are the ones the client's lock-order problems were found with.
#include "mqtt_port.h"

#include <string.h>

#include "f3_msg.h"
#include "net_os.h"

namespace {
// The client's marker for an endless wait is swapped for the kernel's own, since plain widening
// would pass on the marker's 32-bit value. Other timeouts keep their value: 500 stays 500.
uint64_t duration_of(uint32_t timeout) {
  return timeout == MQTT_PORT_WAIT_FOREVER ? VEKT_WAIT_FOREVER : static_cast<uint64_t>(timeout);
}
// Yields -1 when there is no current thread, so that the trace lines do not ask for the priority
// of a null one.
int prio() {
  vekt_thread_t t = vekt_thread_get_id();
  return t ? vekt_thread_get_priority(t) : -1;
}
}  // namespace

// Null means no memory or a failed init. In the second case the block is already freed, so the
// caller has nothing to release.
extern "C" mqtt_port_mutex *mqtt_port_mutex_new(void) {
  auto *m = static_cast<mqtt_port_mutex *>(net_zalloc(sizeof(mqtt_port_mutex)));
  if (!m) return nullptr;
  if (vekt_pimutex_init(m) != VEKT_OK) {
    net_free(m);
    return nullptr;
  }
  return m;
}

extern "C" void mqtt_port_mutex_free(mqtt_port_mutex *mutex) {
  if (!mutex) return;
  // The kernel object lives inside the block, so it is destroyed before the block goes back to the
  // heap.
  vekt_pimutex_destroy(mutex);
  net_free(mutex);
}

extern "C" void mqtt_port_lock(mqtt_port_mutex *mutex, const char *file, int line) {
  if (!mutex) return;
  vekt_pimutex_lock(mutex);
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_LOW, "[%s,%d] >>>>>> LOCK MUTEX %p SUCCESS for tid: %u with prio: %d", file,
                 line, static_cast<void *>(mutex), mqtt_port_thread_id(), prio());
}

extern "C" void mqtt_port_unlock(mqtt_port_mutex *mutex, const char *file, int line) {
  if (!mutex) return;
  // Traced while the mutex is still held: after the release, another thread's LOCK line could come
  // out ahead of this one.
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_LOW, "[%s,%d] >>>>>> UNLOCK MUTEX %p SUCCESS for tid: %u with prio: %d",
                 file, line, static_cast<void *>(mutex), mqtt_port_thread_id(), prio());
  vekt_pimutex_unlock(mutex);
}

// Gives 0 with the mutex held, -1 for a null mutex and -2 when the lock was not obtained.
// MQTT_PORT_TRY takes the try call and so does not wait.
extern "C" int mqtt_port_mutex_timed_lock(mqtt_port_mutex *mutex, uint32_t timeout) {
  if (!mutex) return -1;
  int rc = timeout == MQTT_PORT_TRY ? vekt_pimutex_try_lock(mutex)
                                    : vekt_pimutex_lock_timed(mutex, duration_of(timeout));
  return rc == VEKT_OK ? 0 : -2;
}

extern "C" int mqtt_port_mutex_unlock(mqtt_port_mutex *mutex) {
  if (!mutex) return -1;
  vekt_pimutex_unlock(mutex);
  return 0;
}

extern "C" mqtt_port_signal *mqtt_port_signal_new(void) {
  auto *s = static_cast<mqtt_port_signal *>(net_zalloc(sizeof(mqtt_port_signal)));
  if (!s) return nullptr;
  if (vekt_signal_init(s) != VEKT_OK) {
    net_free(s);
    return nullptr;
  }
  return s;
}

extern "C" void mqtt_port_signal_free(mqtt_port_signal *signal) {
  if (!signal) return;
  vekt_signal_destroy(signal);
  net_free(signal);
}

extern "C" int mqtt_port_signal_set(mqtt_port_signal *signal, uint32_t bits) {
  return signal && vekt_signal_set(signal, bits) == VEKT_OK ? 0 : -1;
}

extern "C" void mqtt_port_wake(mqtt_port_signal *signal) { mqtt_port_signal_set(signal, 1u); }

// A result of 0 stands for a null signal, a timeout or a failed wait alike; callers cannot tell
// them apart.
extern "C" uint32_t mqtt_port_signal_wait(mqtt_port_signal *signal, uint32_t bits, int all, int clear,
                                          uint32_t timeout) {
  if (!signal) return 0;
  uint32_t options = (all ? VEKT_SIGNAL_ALL : VEKT_SIGNAL_ANY) | (clear ? VEKT_SIGNAL_CLEAR : 0u);
  uint32_t seen = 0;
  if (vekt_signal_wait_timed(signal, bits, options, &seen, duration_of(timeout)) != VEKT_OK) return 0;
  return seen;
}

// Waits for the bit mqtt_port_wake sets and clears it on return, so the next wait needs a new
// wake. It is a flag, not a count.
extern "C" uint32_t mqtt_port_wait_wake(mqtt_port_signal *signal, uint32_t timeout) {
  return mqtt_port_signal_wait(signal, 1u, 0, 1, timeout);
}

extern "C" uint32_t mqtt_port_thread_id(void) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vekt_thread_get_id()));
}

extern "C" void mqtt_port_free(void *block) { net_free(block); }

extern "C" void mqtt_port_memcpy(void *dst, const void *src, uint32_t n) {
  if (!dst || !src || !n) return;
  auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  // One OR tests both addresses and the length for multiples of 4: 0x1000, 0x2004 and 8 give
  // 0x300C, so two words are copied. A length of 6 leaves a low bit set and goes to memcpy.
  if (((d | s | n) & 3u) == 0) {
    auto *dw = static_cast<uint32_t *>(dst);
    const auto *sw = static_cast<const uint32_t *>(src);
    for (uint32_t i = 0; i < n / 4; i++) dw[i] = sw[i];
    return;
  }
  memcpy(dst, src, n);
}
