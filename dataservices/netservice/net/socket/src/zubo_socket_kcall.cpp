// The socket family's kernel calls: a loaded application's arguments
// (a1, a2 and the block's words as a3 to a6), each pointer checked to lie
// in the calling module's memory for the length it claims before any
// socket is touched. Length words are read once into the firmware's own
// memory, so a second thread of the module cannot change a checked length
// under the call.
#include <string.h>

#include "net_dss.h"
#include "zubo_handles.h"
#include "zubo_socket.h"

namespace {

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

bool read_word(uint32_t address, uint32_t *out) {
  if (!mine(address, 4)) return false;
  memcpy(out, ptr(address), 4);
  return true;
}

void write_word(uint32_t address, uint32_t v) { memcpy(ptr(address), &v, 4); }

bool set_ok(uint32_t set) { return !set || mine(set, sizeof(zubo_fd_set_t)); }

// A call with an address buffer and its length word: (d, addr, lenp).
template <typename Call>
int32_t with_length(uint32_t addr, uint32_t lenp, bool need_addr, Call call) {
  uint32_t len = 0;
  if (lenp && !read_word(lenp, &len)) return -1;
  if (addr && (!lenp || !mine(addr, len))) return -1;
  if (need_addr && !addr) return -1;
  uint32_t local = len;
  int32_t rc = call(addr ? ptr(addr) : nullptr, lenp ? &local : nullptr);
  if (lenp && rc >= 0) write_word(lenp, local);
  return rc;
}

// A set is copied in, used and copied back: select and the set calls work
// on the firmware's copy only.
template <typename Call>
int32_t with_set(uint32_t set, Call call) {
  if (!set || !mine(set, sizeof(zubo_fd_set_t))) return -1;
  zubo_fd_set_t copy;
  memcpy(&copy, ptr(set), sizeof copy);
  int32_t rc = call(&copy);
  memcpy(ptr(set), &copy, sizeof copy);
  return rc;
}

}  // namespace

extern "C" int32_t zubo_socket_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                             uint32_t a5, uint32_t a6, uint32_t, uint32_t, uint32_t, uint32_t,
                                             uint32_t, uint32_t) {
  const int32_t d = static_cast<int32_t>(a1);
  switch (id) {
  case ZUBO_SOCKET_ID_SOCKET:
    // Every-protocol raw sockets see all traffic for an address: not for
    // applications.
    if (a3 == 255) return -1;
    return zubo_socket(static_cast<int32_t>(a1), static_cast<int32_t>(a2), static_cast<int32_t>(a3));
  case ZUBO_SOCKET_ID_BIND:
  case ZUBO_SOCKET_ID_CONNECT:
    if (!a2 || !a3 || !mine(a2, a3)) return -1;
    return id == ZUBO_SOCKET_ID_BIND ? zubo_bind(d, ptr(a2), a3) : zubo_connect(d, ptr(a2), a3);
  case ZUBO_SOCKET_ID_LISTEN: return zubo_listen(d, static_cast<int32_t>(a2));
  case ZUBO_SOCKET_ID_ACCEPT:
    return with_length(a2, a3, false, [&](void *addr, uint32_t *lenp) { return zubo_accept(d, addr, lenp); });
  case ZUBO_SOCKET_ID_SETSOCKOPT:
    // The receive callbacks would have the firmware call an address the
    // module names, in the stack's own context: not for applications.
    if (a3 == 17 || a3 == 4119 || a3 == 4121) return -1;
    if (a4 && !mine(a4, a5)) return -1;
    if (a3 == 0x10000 && a2 != 1) {
      // A non-IP socket's data-call handle must be the module's own:
      // another application's would give it that call's data and uplink.
      uint32_t h = 0;
      if (a5 != 4 || !read_word(a4, &h) || !net_dss_caller_owns(h)) return -1;
      return zubo_setsockopt(d, static_cast<int32_t>(a2), static_cast<int32_t>(a3), &h, 4);
    }
    return zubo_setsockopt(d, static_cast<int32_t>(a2), static_cast<int32_t>(a3), a4 ? ptr(a4) : nullptr, a5);
  case ZUBO_SOCKET_ID_GETSOCKOPT: {
    if (a3 == 17 || !a4 || !a5) return -1;
    return with_length(a4, a5, true, [&](void *value, uint32_t *lenp) {
      return zubo_getsockopt(d, static_cast<int32_t>(a2), static_cast<int32_t>(a3), value, lenp);
    });
  }
  case ZUBO_SOCKET_ID_CLOSE: return zubo_socketclose(d);
  case ZUBO_SOCKET_ID_ERRNO: return zubo_errno(d);
  case ZUBO_SOCKET_ID_RECVFROM:
  case ZUBO_SOCKET_ID_RECV: {
    const int32_t len = static_cast<int32_t>(a3);
    if (len < 1 || !a2 || !mine(a2, a3)) return -1;
    if (id == ZUBO_SOCKET_ID_RECV) return zubo_recv(d, ptr(a2), len, static_cast<int32_t>(a4));
    return with_length(a5, a6, false, [&](void *from, uint32_t *lenp) {
      return zubo_recvfrom(d, ptr(a2), len, static_cast<int32_t>(a4), from, lenp);
    });
  }
  case ZUBO_SOCKET_ID_SENDTO:
  case ZUBO_SOCKET_ID_SEND: {
    const int32_t len = static_cast<int32_t>(a3);
    if (len < 1 || !a2 || !mine(a2, a3)) return -1;
    if (id == ZUBO_SOCKET_ID_SEND) return zubo_send(d, ptr(a2), len, static_cast<int32_t>(a4));
    if (a5 && (!a6 || !mine(a5, a6))) return -1;
    return zubo_sendto(d, ptr(a2), len, static_cast<int32_t>(a4), a5 ? ptr(a5) : nullptr, a6);
  }
  case ZUBO_SOCKET_ID_SELECT: {
    if (!set_ok(a1) || !set_ok(a2) || !set_ok(a3)) return -1;
    zubo_fd_set_t copies[3];
    zubo_fd_set_t *sets[3] = {};
    const uint32_t where[3] = {a1, a2, a3};
    for (int i = 0; i < 3; i++)
      if (where[i]) {
        memcpy(&copies[i], ptr(where[i]), sizeof copies[i]);
        sets[i] = &copies[i];
      }
    int32_t rc = zubo_select(sets[0], sets[1], sets[2], static_cast<int32_t>(a4));
    if (rc >= 0)
      for (int i = 0; i < 3; i++)
        if (where[i]) memcpy(ptr(where[i]), &copies[i], sizeof copies[i]);
    return rc;
  }
  case ZUBO_SOCKET_ID_FD_ZERO: return with_set(a1, [](zubo_fd_set_t *s) { return zubo_fd_zero(s); });
  case ZUBO_SOCKET_ID_FD_CLR: return with_set(a2, [&](zubo_fd_set_t *s) { return zubo_fd_clr(d, s); });
  case ZUBO_SOCKET_ID_FD_SET: return with_set(a2, [&](zubo_fd_set_t *s) { return zubo_fd_set(d, s); });
  case ZUBO_SOCKET_ID_FD_ISSET: return with_set(a2, [&](zubo_fd_set_t *s) { return zubo_fd_isset(d, s); });
  case ZUBO_SOCKET_ID_GETSOCKNAME:
  case ZUBO_SOCKET_ID_GETPEERNAME:
    return with_length(a2, a3, true, [&](void *addr, uint32_t *lenp) {
      return id == ZUBO_SOCKET_ID_GETSOCKNAME ? zubo_getsockname(d, addr, lenp) : zubo_getpeername(d, addr, lenp);
    });
  case ZUBO_SOCKET_ID_SHUTDOWN: return zubo_shutdown(d, static_cast<int32_t>(a2));
  default: return -1;
  }
}
