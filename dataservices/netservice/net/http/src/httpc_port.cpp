// The HTTP client's port layer over the vekt RTOS layer, the socket API
// and the TLS objects. Other clients of the firmware use it too, so each
// call stands alone.
#include <string.h>

#include "board.h"
#include "httpc_i.h"
#include "net_os.h"

int httpc_mutex_init(vekt_mutex_t *m) { return m && vekt_pimutex_init(m) == VEKT_OK ? 0 : -1; }

void httpc_mutex_delete(vekt_mutex_t *m) {
  if (m) vekt_pimutex_destroy(m);
}

int httpc_mutex_lock(vekt_mutex_t *m, uint32_t timeout_ms, int flag) {
  if (!flag) return 0;
  if (!m) return -1;
  if (timeout_ms == HTTPC_WAIT_FOREVER) return vekt_pimutex_lock(m) == VEKT_OK ? 0 : -1;
  return vekt_pimutex_lock_timed(m, httpc_ms_to_ticks(timeout_ms)) == VEKT_OK ? 0 : -1;
}

void httpc_mutex_unlock(vekt_mutex_t *m, int flag) {
  if (flag && m) vekt_pimutex_unlock(m);
}

int httpc_signal_init(vekt_signal_t *s) { return s && vekt_signal_init(s) == VEKT_OK ? 0 : -1; }

uint32_t httpc_signal_wait(vekt_signal_t *s, uint32_t bits) {
  uint32_t seen = 0;
  if (vekt_signal_wait_timed(s, bits, VEKT_SIGNAL_ANY, &seen, VEKT_WAIT_FOREVER) != VEKT_OK) return 0;
  return seen;
}

void httpc_signal_set(vekt_signal_t *s, uint32_t bits) { vekt_signal_set(s, bits); }
void httpc_signal_clear(vekt_signal_t *s, uint32_t bits) { vekt_signal_clear(s, bits); }
void httpc_signal_delete(vekt_signal_t *s) { vekt_signal_destroy(s); }

uint32_t httpc_ms_to_ticks(uint32_t ms) {
  const uint64_t t = static_cast<uint64_t>(ms) * BOARD_COUNTS_PER_MS;
  return t > 0x7FFFFFFEu ? 0x7FFFFFFEu : static_cast<uint32_t>(t);
}

// The client's pauses (after each delivery, between connect polls) pace
// its own task: a deferrable sleep ends only when something else wakes the
// processor, and while the task pauses the receive window stays closed, so
// nothing on the connection does: a long body then crawled at the pace of
// unrelated timers.
extern "C" void httpc_sleep_ms(uint32_t ms) {
  vekt_timer_sleep_nondeferrable(static_cast<uint64_t>(ms) * VEKT_COUNTS_PER_MS);
}

uint64_t httpc_timetick(void) { return board_clock_now(); }

uint32_t httpc_tls_obj_new(uint32_t role) { return SSL_obj_new(role); }

int32_t httpc_tls_cert_load(uint32_t obj, uint32_t kind, const char *name) { return SSL_cert_load(obj, kind, name); }

uint32_t httpc_tls_con_new(uint32_t obj, int32_t socket) {
  const uint32_t con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
  if (!con) return 0;
  if (SSL_fd_set(con, socket) != 0) {
    SSL_shutdown(con);
    return 0;
  }
  return con;
}

int32_t httpc_tls_connect(uint32_t con) {
  const int32_t rc = SSL_connect(con);
  return rc == SSL_OK_HS ? 0 : (rc ? rc : -1);
}

int32_t httpc_tls_accept(uint32_t con) {
  const int32_t rc = SSL_accept(con);
  return rc == SSL_OK_HS ? 0 : (rc ? rc : -1);
}

void httpc_fd_zero(zubo_fd_set_t *set) { zubo_fd_zero(set); }
void httpc_fd_set(int32_t d, zubo_fd_set_t *set) { zubo_fd_set(d, set); }
int httpc_fd_isset(int32_t d, const zubo_fd_set_t *set) { return zubo_fd_isset(d, set) ? 1 : 0; }

int32_t httpc_select(zubo_fd_set_t *readset, zubo_fd_set_t *writeset, zubo_fd_set_t *exceptset, int32_t timeout_ms) {
  if (writeset || exceptset) return -1;
  return zubo_select(readset, nullptr, nullptr, timeout_ms);
}
