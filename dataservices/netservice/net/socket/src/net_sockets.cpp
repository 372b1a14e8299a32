// The sockets' part of the stack's start and reset: UDP's state, the
// descriptor table and the socket family's kernel calls; at a reset every
// socket goes with what it holds.
#include "net_socket.h"
#include "raw.h"
#include "udp.h"
#include "zubo_registry.h"
#include "zubo_socket.h"

extern "C" int net_sockets_init(void) {
  udp_init();
  int rc = zubo_socket_init();
  if (rc != 0) return rc;
  return zubo_register_handler_range(ZUBO_SOCKET_ID_BASE, ZUBO_SOCKET_ID_COUNT, zubo_socket_kcall_handler);
}

extern "C" void net_sockets_reset(void) {
  // TCP's connections go with tcp_reset, which frees the sockets marked
  // here; every other socket goes now.
  net_lock(NET_LOCK_CORE, -1);
  sock_record *so = net_sock_list;
  while (so) {
    sock_record *next = so->next;
    so->so_state |= SS_NOFDREF;
    if (so->so_type == 1 && so->so_pcb) {
      so = next;
      continue;
    }
    if (so->so_pcb) so_core_request(so, NET_PRU_DETACH, nullptr, nullptr);
    so->so_pcb = nullptr;
    so->so_head = nullptr;
    sock_free(so);
    so = next;
  }
  net_unlock(NET_LOCK_CORE);
  udp_reset();
  raw_reset();
  zubo_socket_release();
}
