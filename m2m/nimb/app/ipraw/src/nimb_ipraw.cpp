// Raw IP sockets on a PDP context's local address. One list holds every
// handle; "IPRawTask" polls their sockets once a second and tells each
// callback, with the list locked, how many bytes wait.
#include "nimb_ipraw.h"

#include <string.h>

#include "f3_msg.h"
#include "nimb_list.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "nimb_pdp.h"
#include "tx_api.h"
#include "vekt_intlock.h"
#include "zubo_socket.h"

#define IPRAW_TRACE_1(fmt, a) F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, fmt, a)

struct nimb_ipraw_record {
  nimb_ipraw_cb callback;
  void *user_data;
  uint8_t family;
  int32_t socket;
  uint16_t timeout;
  uint8_t cid;
};

namespace {

constexpr int32_t kSol = -1;
constexpr int32_t kOptReceiveTimeout = 0x1006, kOptBytesWaiting = 0x1011, kOptHeaderIncluded = 2;
constexpr uint32_t kStack = 16384, kPriority = 229;

nimbList_record *g_list;
nimb_task_record *g_task;
// The list itself comes and goes with its handles: its own lock cannot
// keep the task's scan off one being destroyed.
TX_MUTEX g_list_guard;
uint32_t g_guard_state;  // 0 none, 1 being made, 2 made

struct guard {
  guard() {
    for (;;) {
      uint32_t was;
      {
        vekt_int_lock_guard lock;
        was = g_guard_state;
        if (was == 0) g_guard_state = 1;
      }
      if (was == 2) break;
      if (was == 0) {
        tx_mutex_create(&g_list_guard, const_cast<CHAR *>("IPRAW list"), TX_INHERIT);
        vekt_int_lock_guard lock;
        g_guard_state = 2;
        break;
      }
      tx_thread_relinquish();
    }
    tx_mutex_get(&g_list_guard, TX_WAIT_FOREVER);
  }
  ~guard() { tx_mutex_put(&g_list_guard); }
};

int32_t same_handle(uintptr_t key, uintptr_t item) { return key && item && key == item ? 0 : -1; }
void free_handle(uintptr_t item) { nimb_os_free(reinterpret_cast<void *>(item)); }
nimbList_callbacks g_callbacks = {same_handle, free_handle};

void poll_once() {
  guard g;
  if (!g_list) return;
  nimbList_record *list = g_list;
  nimbList_lock(list);
  const int32_t n = nimbList_count(list);
  for (int32_t i = 0; i < n; i++) {
    auto h = reinterpret_cast<nimb_ipraw_handle>(nimbList_getAt(list, i));
    if (!h || h->socket < 0) continue;
    zubo_fd_set_t set;
    zubo_fd_zero(&set);
    zubo_fd_set(h->socket, &set);
    if (zubo_select(&set, nullptr, nullptr, 1) <= 0 || !zubo_fd_isset(h->socket, &set)) continue;
    int32_t waiting = 0;
    uint32_t length = sizeof waiting;
    if (zubo_getsockopt(h->socket, kSol, kOptBytesWaiting, &waiting, &length) != 0) {
      IPRAW_TRACE_1("IPRAW : bytes waiting not read; error %d", zubo_errno(h->socket));
      continue;
    }
    if (waiting > 0 && h->callback)
      h->callback(h, NIMB_IPRAW_EVENT_DATA, static_cast<uint16_t>(waiting), h->user_data);
  }
  nimbList_unlock(list);
}

void task_entry(ULONG) {
  for (;;) {
    tx_thread_sleep(nimb_os_ms2ticks(1000));
    poll_once();
  }
}

int32_t start_task() {
  if (g_task) return 1;
  const uint32_t r = nimb_os_task_create(&g_task, "IPRawTask", task_entry, 0, kStack, kPriority, kPriority);
  if (r != 0) {
    g_task = nullptr;
    IPRAW_TRACE_1("IPRAW : Thread creation failed; error %d", r);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" int32_t nimb_ipraw_init(nimb_ipraw_handle *handle, nimb_ipraw_cb callback, void *user_data) {
  if (!handle) return 0;
  auto h = static_cast<nimb_ipraw_handle>(nimb_os_calloc(1, sizeof(nimb_ipraw_record)));
  *handle = h;
  if (!h) return 0;
  h->callback = callback;
  h->user_data = user_data;
  h->socket = -1;
  guard g;
  if (!g_list) {
    g_list = nimbList_create(NIMBLIST_UNIQUE | NIMBLIST_OWNS_ITEMS, &g_callbacks);
    if (!g_list) {
      // Nothing holds the handle yet: it would be lost.
      nimb_os_free(h);
      *handle = nullptr;
      return 0;
    }
  }
  if (nimbList_add(g_list, reinterpret_cast<uintptr_t>(h)) < 0) {
    IPRAW_TRACE_1("IPRAW : handle %p not listed", h);
    nimb_os_free(h);
    *handle = nullptr;
    return 0;
  }
  return start_task();
}

extern "C" int32_t nimb_ipraw_deinit(nimb_ipraw_handle handle) {
  if (!handle) return 0;
  guard g;
  if (!g_list) return 0;
  nimbList_lock(g_list);
  const int32_t at = nimbList_find(g_list, reinterpret_cast<uintptr_t>(handle));
  if (at < 0) {
    nimbList_unlock(g_list);
    return 0;
  }
  if (handle->socket >= 0) zubo_socketclose(handle->socket);
  handle->socket = -1;
  nimbList_removeAt(g_list, at);
  const bool empty = nimbList_count(g_list) == 0;
  nimbList_unlock(g_list);
  if (empty) nimbList_destroyIfEmpty(&g_list);
  return 1;
}

// Only a handle still in the list is used: the caller may hold a freed one.
namespace {
bool listed(nimb_ipraw_handle h) {
  guard g;
  return h && g_list && nimbList_find(g_list, reinterpret_cast<uintptr_t>(h)) >= 0;
}
}  // namespace

extern "C" int32_t nimb_ipraw_conf_set(nimb_ipraw_handle handle, uint8_t family, uint16_t timeout, uint8_t cid) {
  if (!listed(handle) || cid == 0 || family > NIMB_IPRAW_IPV6 || handle->socket >= 0) return -1;
  const bool v6 = family == NIMB_IPRAW_IPV6;
  int32_t bound = -1;
  const int32_t d = zubo_socket(v6 ? ZUBO_AF_INET6 : ZUBO_AF_INET, ZUBO_SOCK_RAW, 0);
  if (d >= 0) {
    handle->socket = d;
    uint8_t local[16];
    if (nimb_pdp_get_my_ip(nullptr, cid, v6 ? NIMB_PDP_IPV6 : NIMB_PDP_IPV4, local) == 1) {
      if (v6) {
        zubo_sockaddr_in6 a{};
        a.sin6_family = ZUBO_AF_INET6;
        memcpy(a.sin6_addr, local, 16);
        bound = zubo_bind(d, &a, sizeof a);
      } else {
        zubo_sockaddr_in a{};
        a.sin_family = ZUBO_AF_INET;
        memcpy(&a.sin_addr, local, 4);
        bound = zubo_bind(d, &a, sizeof a);
      }
    }
  }
  int32_t r = 0;
  if (bound == 0) {
    // The socket layer takes a time-out as seconds and microseconds (it
    // refuses a single word); the handle's is in milliseconds.
    const int32_t t[2] = {timeout / 1000, (timeout % 1000) * 1000};
    // A raw socket of protocol 0 carries whole IP packets: without their
    // headers a send would go out as protocol 0 and a reader could not tell
    // one protocol's datagram from another's.
    const uint32_t on = 1;
    r = zubo_setsockopt(d, kSol, kOptReceiveTimeout, &t, sizeof t) == 0 &&
                zubo_setsockopt(d, kSol, kOptHeaderIncluded, &on, sizeof on) == 0
            ? 1
            : 0;
  }
  handle->family = family;
  handle->timeout = timeout;
  handle->cid = cid;
  return r;
}

extern "C" int32_t nimb_ipraw_conf_get(nimb_ipraw_handle handle, uint8_t *family, uint16_t *timeout, uint8_t *cid) {
  if (!listed(handle) || handle->socket < 0) return -1;
  if (family) *family = handle->family;
  if (timeout) *timeout = handle->timeout;
  if (cid) *cid = handle->cid;
  return 1;
}

extern "C" int32_t nimb_ipraw_send(nimb_ipraw_handle handle, const void *buffer, int32_t length) {
  const int32_t d = listed(handle) ? handle->socket : -1;
  // The socket is bound, never connected (the API has no connect): each
  // packet goes to the destination its own header names. A buffer too short
  // for its header takes the plain send and its refusal.
  const uint8_t *packet = static_cast<const uint8_t *>(buffer);
  if (d >= 0 && packet && handle->family == NIMB_IPRAW_IPV4 && length >= 20 && packet[0] >> 4 == 4) {
    zubo_sockaddr_in to{};
    to.sin_family = ZUBO_AF_INET;
    memcpy(&to.sin_addr, packet + 16, 4);
    return zubo_sendto(d, buffer, length, 0, &to, sizeof to);
  }
  if (d >= 0 && packet && handle->family == NIMB_IPRAW_IPV6 && length >= 40 && packet[0] >> 4 == 6) {
    zubo_sockaddr_in6 to{};
    to.sin6_family = ZUBO_AF_INET6;
    memcpy(to.sin6_addr, packet + 24, 16);
    return zubo_sendto(d, buffer, length, 0, &to, sizeof to);
  }
  return zubo_send(d, buffer, length, 0);
}

extern "C" int32_t nimb_ipraw_recv(nimb_ipraw_handle handle, void *buffer, int32_t length) {
  return zubo_recv(listed(handle) ? handle->socket : -1, buffer, length, 0);
}
