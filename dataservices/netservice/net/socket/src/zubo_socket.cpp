// The socket API: small descriptors over the stack's sockets, each call
// dispatched through the operation row of the socket's family, descriptor
// sets and select. A descriptor belongs to the application (module) that
// opened it; the firmware's own clients are one owner of their own. The
// slot array is guarded by net lock 10, which is never held while the
// socket layer (lock 4) is waited for except around create and close.
#include <string.h>

#include "f3_msg.h"
#include "net_socket.h"
#include "raw.h"
#include "zubo_handles.h"
#include "zubo_socket.h"

namespace {

constexpr int32_t kTagMask = ZUBO_SOCK_TAG_V4 | ZUBO_SOCK_TAG_V6;
constexpr uint32_t kSelectSlice = NET_MS_TO_CTICKS(100);

struct sock_family_ops {
  int32_t (*socket)(int type, int protocol, sock_record *existing);
  int (*bind)(sock_record *so, const void *addr, uint32_t len);
  int (*listen)(sock_record *so, int backlog);
  int32_t (*accept)(sock_record *so, void *addr, uint32_t *lenp);
  int (*connect)(sock_record *so, const void *addr, uint32_t len);
  int (*setsockopt)(sock_record *so, int level, int name, const void *value, uint32_t len);
  int (*getsockopt)(sock_record *so, int level, int name, void *value, uint32_t *lenp);
  int (*close)(sock_record *so);
  int32_t (*recv)(sock_record *so, void *buf, int32_t len, int flags, void *from, uint32_t *fromlenp);
  int32_t (*send)(sock_record *so, const void *buf, int32_t len, int flags, const void *to, uint32_t tolen);
  int (*err)(const sock_record *so);
  int (*getpeername)(sock_record *so, void *addr, uint32_t *lenp);
  int (*getsockname)(sock_record *so, void *addr, uint32_t *lenp);
  int (*shutdown)(sock_record *so, int how);
};

struct desc_slot {
  sock_record *so;
  const void *owner;  // the module that opened it, null for the firmware
};

struct sock_desc_table {
  desc_slot *slots;  // ZUBO_SOCK_MAX + 1, slot 0 unused
  sock_family_ops *rows;
  uint32_t highest;
};
sock_desc_table g_table;

// A firmware client called on an application's thread (through its own
// kernel calls) opens and uses its sockets as the firmware, so that its task
// can use them too.
thread_local int t_firmware_scope;

const void *caller() { return t_firmware_scope > 0 ? nullptr : zubo_handles::caller_module(); }

int32_t register_socket(int family, int type, int protocol, sock_record *existing) {
  net_lock_guard hold(NET_LOCK_SOCK_TABLE);
  if (!g_table.slots) return -1;
  uint32_t index = 0;
  for (uint32_t i = 1; i <= g_table.highest; i++)
    if (!g_table.slots[i].so) {
      index = i;
      break;
    }
  if (!index) return -1;
  sock_record *so = existing ? existing : sock_create(family, type, protocol);
  if (!so) return -1;
  g_table.slots[index] = desc_slot{so, caller()};
  so->so_owner = caller();
  return static_cast<int32_t>(index) | (family == 3 ? ZUBO_SOCK_TAG_V6 : ZUBO_SOCK_TAG_V4);
}

int32_t socket_v4(int type, int protocol, sock_record *existing) { return register_socket(2, type, protocol, existing); }
int32_t socket_v6(int type, int protocol, sock_record *existing) { return register_socket(3, type, protocol, existing); }

// The peer's address in full goes to a buffer of the caller's length; the
// length word then tells the address's own length.
int32_t accept_row(sock_record *so, void *addr, uint32_t *lenp, int family) {
  uint8_t name[28] = {};
  sock_record *c = sock_accept(so, name, sizeof name);
  if (!c) return -1;
  int32_t d = register_socket(family, c->so_type, 0, c);
  if (d < 0) {
    // No descriptor is left for it: the connection is not kept half-owned.
    sock_close(c);
    return -1;
  }
  if (addr && lenp) {
    uint32_t full = family == 3 ? 28u : 16u;
    memcpy(addr, name, *lenp < full ? *lenp : full);
    *lenp = full;
  }
  return d;
}
int32_t accept_v4(sock_record *so, void *addr, uint32_t *lenp) { return accept_row(so, addr, lenp, 2); }
int32_t accept_v6(sock_record *so, void *addr, uint32_t *lenp) { return accept_row(so, addr, lenp, 3); }

int getsockopt_row(sock_record *so, int level, int name, void *value, uint32_t *lenp) {
  if (!value || !lenp) return -1;
  uint32_t need = name == 128 ? 8u : name == 17 ? 4u + 64u * (so->so_family == 3 ? 16u : 4u) : 4u;
  if (*lenp < need) return -1;
  int rc = sock_getsockopt(so, level, name, value);
  if (rc == 0) *lenp = need;
  return rc;
}

int close_row(sock_record *so) {
  net_lock_guard hold(NET_LOCK_SOCK_TABLE);
  uint32_t index = 0;
  for (uint32_t i = 1; i <= g_table.highest; i++)
    if (g_table.slots[i].so == so) index = i;
  sock_close(so);
  if (index) g_table.slots[index] = desc_slot{};
  return 0;
}

// The operations of IPv4 (and non-IP) sockets.
constexpr sock_family_ops kOpsInet = {
    .socket = socket_v4,
    .bind = sock_bind,
    .listen = sock_listen,
    .accept = accept_v4,
    .connect = sock_connect,
    .setsockopt = sock_setsockopt,
    .getsockopt = getsockopt_row,
    .close = close_row,
    .recv = sock_recv,
    .send = sock_send_v4,
    .err = sock_errno,
    .getpeername = sock_getpeername,
    .getsockname = sock_getsockname,
    .shutdown = sock_shutdown,
};

// The operations of IPv6 sockets.
constexpr sock_family_ops kOpsInet6 = {
    .socket = socket_v6,
    .bind = sock_bind,
    .listen = sock_listen,
    .accept = accept_v6,
    .connect = sock_connect,
    .setsockopt = sock_setsockopt,
    .getsockopt = getsockopt_row,
    .close = close_row,
    .recv = sock_recv,
    .send = sock_send_v6,
    .err = sock_errno,
    .getpeername = sock_getpeername,
    .getsockname = sock_getsockname,
    .shutdown = sock_shutdown,
};

// Each family's operations and the row that holds them: a socket's row is
// its family less 2 (row 0 IPv4, row 1 IPv6).
struct family_row {
  int family;
  const sock_family_ops *ops;
};
constexpr family_row kFamilyRows[] = {
    {.family = ZUBO_AF_INET, .ops = &kOpsInet},
    {.family = ZUBO_AF_INET6, .ops = &kOpsInet6},
};
constexpr uint32_t kRows = sizeof kFamilyRows / sizeof kFamilyRows[0];

uint32_t row_of(int family) { return static_cast<uint32_t>(family - ZUBO_AF_INET); }

}  // namespace

extern "C" void zubo_socket_firmware_scope(int enter) { t_firmware_scope += enter ? 1 : -1; }

// The socket a descriptor names for its caller, or null: a wrong family
// tag, an index out of range, an empty slot or another owner's slot.
sock_record *sock_fd_to_so(int32_t d) {
  if (d <= 0) return nullptr;
  const int32_t tag = d & kTagMask;
  if (tag != ZUBO_SOCK_TAG_V4 && tag != ZUBO_SOCK_TAG_V6) return nullptr;
  const uint32_t index = static_cast<uint32_t>(d & 0x3FFF);
  net_lock_guard hold(NET_LOCK_SOCK_TABLE);
  if (!g_table.slots || index < 1 || index > g_table.highest) return nullptr;
  const desc_slot &s = g_table.slots[index];
  if (!s.so || s.owner != caller()) return nullptr;
  if ((s.so->so_family == 3) != (tag == ZUBO_SOCK_TAG_V6)) return nullptr;
  return s.so;
}

const sock_family_ops *sock_family_lookup(int32_t d, sock_record **so) {
  *so = sock_fd_to_so(d);
  if (!*so || !g_table.rows) return nullptr;
  return &g_table.rows[row_of((*so)->so_family)];
}

extern "C" int zubo_socket_init(void) {
  net_lock_guard hold(NET_LOCK_SOCK_TABLE);
  g_table.highest = ZUBO_SOCK_MAX;
  if (!g_table.slots) {
    g_table.slots = static_cast<desc_slot *>(net_zalloc((ZUBO_SOCK_MAX + 1) * sizeof(desc_slot)));
    if (!g_table.slots) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "socket descriptor table: no memory");
      return -2;
    }
  }
  if (!g_table.rows) {
    g_table.rows = static_cast<sock_family_ops *>(net_zalloc(kRows * sizeof(sock_family_ops)));
    if (!g_table.rows) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "socket family operations: no memory");
      net_free(g_table.slots);
      g_table.slots = nullptr;
      return -2;
    }
  }
  for (const family_row &r : kFamilyRows) g_table.rows[row_of(r.family)] = *r.ops;
  return 0;
}

extern "C" void zubo_socket_module_stopped(const void *module) {
  if (!module) return;
  net_lock_guard hold(NET_LOCK_SOCK_TABLE);
  if (!g_table.slots) return;
  for (uint32_t i = 1; i <= g_table.highest; i++) {
    desc_slot &s = g_table.slots[i];
    if (!s.so || s.owner != module) continue;
    sock_close(s.so);
    s = desc_slot{};
  }
  // The module's threads ended before its stop got here: a socket one of
  // them slept in stays held by a call that never returns.
  net_lock_guard core(NET_LOCK_CORE);
  so_core_owner_gone(module);
}

extern "C" void zubo_socket_release(void) {
  if (g_table.slots) net_free(g_table.slots);
  if (g_table.rows) net_free(g_table.rows);
  g_table = sock_desc_table{};
}

namespace {

// Raw sockets the raw layer refuses to the API: without an endpoint, or of
// every protocol without the header-included option.
bool raw_refused(const sock_record *so) {
  if (so->so_type != 3) return false;
  return !rawip_endpoint_of(so) || (rawip_is_all_proto(so) && !(so->so_options & SO_HDRINCL));
}

}  // namespace

extern "C" int32_t zubo_socket(int32_t family, int32_t type, int32_t protocol) {
  if (family == ZUBO_AF_NONIP) {
    if (type != ZUBO_SOCK_NONIP) return -1;
    family = ZUBO_AF_INET;
  }
  if ((family != ZUBO_AF_INET && family != ZUBO_AF_INET6) || type < 1 || type > 4) return -1;
  if (!g_table.rows) return -1;
  const sock_family_ops &row = g_table.rows[row_of(family)];
  return row.socket ? row.socket(type, protocol, nullptr) : -1;
}

extern "C" int32_t zubo_bind(int32_t d, const void *addr, uint32_t addrlen) {
  if (!addr || !addrlen) return -1;
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->bind ? row->bind(so, addr, addrlen) : -1;
}

extern "C" int32_t zubo_listen(int32_t d, int32_t backlog) {
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->listen ? row->listen(so, backlog) : -1;
}

extern "C" int32_t zubo_accept(int32_t d, void *addr, uint32_t *addrlenp) {
  if (addr && !addrlenp) return -1;
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->accept ? row->accept(so, addr, addrlenp) : -1;
}

extern "C" int32_t zubo_connect(int32_t d, const void *addr, uint32_t addrlen) {
  if (!addr || !addrlen) return -1;
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->connect ? row->connect(so, addr, addrlen) : -1;
}

extern "C" int32_t zubo_setsockopt(int32_t d, int32_t level, int32_t name, const void *value, uint32_t len) {
  // The core reads whole words of a value: a shorter one is refused here.
  uint32_t need = (name == 128 || name == 4101 || name == 4102 || name == 12 || name == 13) ? 8u : 4u;
  if (level == 1 || name == 0x10000 || name == 0x20000) need = 1;
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  if (name == 17 && value) {
    if (len < 4) return -1;
    uint32_t count;
    memcpy(&count, value, 4);
    const uint32_t size = so && so->so_family == 3 ? 16u : 4u;
    need = count <= 64 ? 4u + size * count : 0xFFFFFFFFu;
  }
  if (value && len < need) return -1;
  return row && row->setsockopt ? row->setsockopt(so, level, name, value, len) : -1;
}

extern "C" int32_t zubo_getsockopt(int32_t d, int32_t level, int32_t name, void *value, uint32_t *lenp) {
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->getsockopt ? row->getsockopt(so, level, name, value, lenp) : -1;
}

extern "C" int32_t zubo_socketclose(int32_t d) {
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  if (!row || !row->close) return -1;
  row->close(so);
  return 0;
}

extern "C" int32_t zubo_errno(int32_t d) {
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->err ? row->err(so) : SOE_NOTSOCK;
}

extern "C" int32_t zubo_recvfrom(int32_t d, void *buf, int32_t len, int32_t flags, void *from, uint32_t *fromlenp) {
  if (!buf || len < 1) return -1;
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  if (!row || !row->recv || raw_refused(so)) return -1;
  if ((so->so_type == 1 && so->so_rcv_callback) || (so->so_type == 2 && so->so_dgram_callback)) return -1;
  return row->recv(so, buf, len, flags, from, fromlenp);
}

extern "C" int32_t zubo_recv(int32_t d, void *buf, int32_t len, int32_t flags) {
  return zubo_recvfrom(d, buf, len, flags, nullptr, nullptr);
}

extern "C" int32_t zubo_sendto(int32_t d, const void *buf, int32_t len, int32_t flags, const void *to,
                               uint32_t tolen) {
  if (!buf || len < 1) return -1;
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  if (!row || !row->send || raw_refused(so)) return -1;
  // The packet-buffer form is the firmware's own: an application's buffer
  // is always bytes.
  return row->send(so, buf, len, flags & ~SOF_PKT, to, tolen);
}

extern "C" int32_t zubo_send(int32_t d, const void *buf, int32_t len, int32_t flags) {
  return zubo_sendto(d, buf, len, flags, nullptr, 0);
}

extern "C" int32_t zubo_getsockname(int32_t d, void *addr, uint32_t *lenp) {
  if (!addr || !lenp) return -1;
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->getsockname ? row->getsockname(so, addr, lenp) : -1;
}

extern "C" int32_t zubo_getpeername(int32_t d, void *addr, uint32_t *lenp) {
  if (!addr || !lenp) return -1;
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->getpeername ? row->getpeername(so, addr, lenp) : -1;
}

extern "C" int32_t zubo_shutdown(int32_t d, int32_t how) {
  sock_record *so;
  const sock_family_ops *row = sock_family_lookup(d, &so);
  return row && row->shutdown ? row->shutdown(so, how) : -1;
}

extern "C" int32_t zubo_fd_zero(zubo_fd_set_t *set) {
  if (!set) return -1;
  set->fd_count = 0;
  return 0;
}

extern "C" int32_t zubo_fd_set(int32_t d, zubo_fd_set_t *set) {
  if (!set) return -1;
  sock_record *so = sock_fd_to_so(d);
  if (!so || raw_refused(so)) return -1;
  // A full set says so: a silent 0 would leave the caller selecting on a
  // socket that is not in the set.
  if (set->fd_count >= ZUBO_FD_SETSIZE) return -1;
  set->fd_array[set->fd_count++] = d;
  return 0;
}

extern "C" int32_t zubo_fd_clr(int32_t d, zubo_fd_set_t *set) {
  if (!set || !sock_fd_to_so(d)) return -1;
  uint32_t n = set->fd_count < ZUBO_FD_SETSIZE ? set->fd_count : ZUBO_FD_SETSIZE;
  for (uint32_t i = 0; i < n; i++) {
    if (set->fd_array[i] != d) continue;
    for (uint32_t j = i; j + 1 < n; j++) set->fd_array[j] = set->fd_array[j + 1];
    set->fd_count = n - 1;
    return 0;
  }
  return 0;
}

extern "C" int32_t zubo_fd_isset(int32_t d, const zubo_fd_set_t *set) {
  if (!set || !sock_fd_to_so(d)) return -1;
  uint32_t n = set->fd_count < ZUBO_FD_SETSIZE ? set->fd_count : ZUBO_FD_SETSIZE;
  for (uint32_t i = 0; i < n; i++)
    if (set->fd_array[i] == d) return 1;
  return 0;
}

namespace {

enum set_kind { kRead = 0, kWrite, kExcept, kKinds };

struct select_entry {
  int32_t d;
  sock_record *so;
  bool held;  // a hold on the socket for the whole select
};

struct select_set {
  uint32_t count;
  select_entry e[ZUBO_FD_SETSIZE];
};

bool ready(sock_record *so, int kind) {
  switch (kind) {
  case kRead:
    // A callback socket's data went to its callback: each arrival is
    // reported once.
    if ((so->so_type == 1 && so->so_rcv_callback) || (so->so_type == 2 && so->so_dgram_callback)) {
      if (so->so_state & (SS_CB_DATA | SS_CANTRCVMORE)) {
        so->so_state &= static_cast<uint16_t>(~SS_CB_DATA);
        return true;
      }
      so->so_rcv.sb_flags |= SB_SEL;
      return false;
    }
    if (so->so_rcv.sb_cc > 0 || (so->so_state & SS_CANTRCVMORE) || ((so->so_options & SO_ACCEPTCONN) && so->so_q))
      return true;
    so->so_rcv.sb_flags |= SB_SEL;
    return false;
  case kWrite:
    if (sockbuf_space(&so->so_snd) > 0 &&
        ((so->so_state & (SS_ISCONNECTED | SS_CANTSENDMORE)) || !(so->so_proto->pr_flags & PR_CONNREQUIRED)))
      return true;
    so->so_snd.sb_flags |= SB_SEL;
    return false;
  default:
    return so->so_oobmark || (so->so_state & SS_RCVATMARK) ||
           (so->so_error != 0 && so->so_error != SOE_INPROGRESS && so->so_error != SOE_WOULDBLOCK);
  }
}

}  // namespace

extern "C" int32_t zubo_select(zubo_fd_set_t *readset, zubo_fd_set_t *writeset, zubo_fd_set_t *exceptset,
                               int32_t timeout_ms) {
  zubo_fd_set_t *in[kKinds] = {readset, writeset, exceptset};
  select_set sets[kKinds] = {};
  zubo_fd_set_t out[kKinds] = {};
  // Every entry is the caller's own descriptor, resolved now: a set is
  // never a list of references the caller could have forged.
  uint32_t total = 0;
  for (int k = 0; k < kKinds; k++) {
    if (!in[k]) continue;
    uint32_t n = in[k]->fd_count;
    if (n > ZUBO_FD_SETSIZE) return -1;
    for (uint32_t i = 0; i < n; i++) {
      int32_t d = in[k]->fd_array[i];
      sock_record *so = sock_fd_to_so(d);
      if (!so) return -1;
      sets[k].e[sets[k].count++] = select_entry{d, so, false};
    }
    total += n;
  }
  // A time-out is bounded to what the stack clock counts without wrapping
  // twice (about 62 hours).
  constexpr int32_t kLongest = 200000000;
  const int32_t ms = timeout_ms < 0 ? 0 : timeout_ms > kLongest ? kLongest : timeout_ms;
  uint32_t limit = 0;
  if (timeout_ms != -1) {
    limit = NET_MS_TO_CTICKS(ms);
    if (limit == 0) limit = 1;
  }
  auto write_out = [&]() {
    for (int k = 0; k < kKinds; k++)
      if (in[k]) *in[k] = out[k];
  };
  if (total == 0) {
    // The caller's time-out paces its own work (a protocol's resends run
    // on its select loop), as the socket wait below does: an idle processor
    // wakes for it, whether or not the set named a socket.
    if (timeout_ms != -1) net_sleep_ms_nondeferrable(ms ? static_cast<uint32_t>(ms) : 1u);
    write_out();
    return 0;
  }
  net_event *ev = net_event_create();
  if (!ev) return -1;
  const uint32_t deadline = net_cticks() + limit;
  int32_t count = 0;
  net_lock(NET_LOCK_CORE, -1);
  for (int k = 0; k < kKinds; k++)
    for (uint32_t i = 0; i < sets[k].count; i++)
      if (sock_validate(sets[k].e[i].so) == 0) {
        so_core_use(sets[k].e[i].so);
        sets[k].e[i].held = true;
      }
  for (;;) {
    count = 0;
    for (int k = 0; k < kKinds; k++) {
      out[k].fd_count = 0;
      for (uint32_t i = 0; i < sets[k].count; i++) {
        sock_record *so = sets[k].e[i].so;
        if (!sets[k].e[i].held || sock_validate(so) != 0) {
          // Closed meanwhile: the entry is ready, so that the caller's
          // next call reports it.
          if (out[k].fd_count < ZUBO_FD_SETSIZE) out[k].fd_array[out[k].fd_count++] = sets[k].e[i].d;
          count++;
          continue;
        }
        so->so_event = ev;
        if (ready(so, k)) {
          if (out[k].fd_count < ZUBO_FD_SETSIZE) out[k].fd_array[out[k].fd_count++] = sets[k].e[i].d;
          count++;
        }
      }
    }
    // A zero time-out polls once: its one stack tick is shorter than any
    // wait the kernel can make, and looking again at once spun forever.
    if (count || timeout_ms == 0) break;
    uint32_t wait = kSelectSlice;
    if (timeout_ms != -1) {
      int32_t left = static_cast<int32_t>(deadline - net_cticks());
      if (left <= 0) break;
      if (static_cast<uint32_t>(left) < wait) wait = static_cast<uint32_t>(left);
    }
    // The wait is cut into slices: a second select on one of these sockets
    // may take its event away, and a slice ends the loss.
    net_unlock(NET_LOCK_CORE);
    net_wait_event(ev, wait * 1000u);
    net_lock(NET_LOCK_CORE, -1);
  }
  for (int k = 0; k < kKinds; k++)
    for (uint32_t i = 0; i < sets[k].count; i++) {
      if (!sets[k].e[i].held) continue;
      sock_record *so = sets[k].e[i].so;
      if (so->so_event == ev) so->so_event = so->so_own_event;
      so->so_rcv.sb_flags &= static_cast<uint16_t>(~SB_SEL);
      so->so_snd.sb_flags &= static_cast<uint16_t>(~SB_SEL);
      so_core_unuse(so);
    }
  net_unlock(NET_LOCK_CORE);
  net_event_delete(ev);
  write_out();
  return count;
}
