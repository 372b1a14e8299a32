// The nimb socket calls of firmware callers over the platform's sockets:
// nimb's families, options and error numbers translated both ways, the
// caller's last error kept, and a socket's ties to a PDP context (its
// address, its DNS servers).
#include "nimb_socket.h"

#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "net_resolv.h"
#include "nimb_os_task.h"
#include "nimb_pdp.h"
#include "tx_api.h"
#include "vekt_intlock.h"
#include "vekt.h"
#include "zubo_dnsc.h"

#define SOCK_TRACE(fmt) F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, fmt)
#define SOCK_TRACE_2(fmt, a, b) F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, fmt, a, b)

namespace {

constexpr uint32_t kAddrV4 = 16, kAddrV6 = 28;
constexpr int32_t kPlatformLevel = -1;
constexpr uint32_t kErrorSource = 5;  // sockets, in the nimb OS layer's last error
constexpr uint32_t kIfaceName = 64;

// The socket-level options: nimb's, the platform's (0: not offered).
constexpr uint32_t kOptions[20][2] = {
    {0x0001, 0},          {0x0002, 0},          {0x0004, 0x0004},     {0x0008, 0x0008}, {0x0010, 0},
    {0x0020, 0},          {0x0080, 0x0080},     {0x0100, 0x0100},     {0xFFFFFF7Fu, 0xFFFFFF7Fu},
    {0x1001, 0},          {0x1002, 0},          {0x1003, 0},          {0x1004, 0},      {0x1005, 0x1005},
    {0x1006, 0x1006},     {0x1007, 0x1007},     {0x1008, 0},          {0x1009, 0x1012}, {0x1010, 0x1011},
    {0, 0}};

// The platform's error numbers and nimb's, searched by the platform's.
constexpr int32_t kErrors[25][2] = {{-1, -1}, {0, 0},   {20, 3},  {19, 4},  {21, 5},  {10, 6},  {9, 7},
                                    {5, 8},   {7, 9},   {8, 10},  {14, 11}, {29, 12}, {22, 15}, {11, 17},
                                    {3, 18},  {12, 20}, {30, 23}, {1, 24},  {16, 25}, {31, 26}, {24, 27},
                                    {4, 28},  {15, 32}, {2, 34},  {6, 35}};

// The last error of threads that are not nimb tasks (module threads behind
// the dispatcher, the stack's own): the nimb OS layer keeps it only for
// its tasks.
struct thread_error {
  TX_THREAD *thread;
  int32_t error;
};
thread_error g_errors[32];

void set_thread_error(int32_t error) {
  TX_THREAD *self = tx_thread_identify();
  vekt_int_lock_guard lock;
  thread_error *free_slot = nullptr;
  for (thread_error &e : g_errors) {
    if (e.thread == self) {
      e.error = error;
      return;
    }
    if (!e.thread && !free_slot) free_slot = &e;
  }
  // A full table forgets the oldest slot's thread.
  thread_error &slot = free_slot ? *free_slot : g_errors[0];
  slot.thread = self;
  slot.error = error;
}

int32_t thread_error_of_self() {
  TX_THREAD *self = tx_thread_identify();
  vekt_int_lock_guard lock;
  for (const thread_error &e : g_errors)
    if (e.thread == self) return e.error;
  return 0;
}

// nimb's address as the platform's (28 bytes cleared, then the family's
// size copied and the u16 family written over the first two).
void to_platform(const nimb_sockaddr *in, uint8_t (&out)[kAddrV6]) {
  memset(out, 0, sizeof out);
  if (!in) return;
  const bool v6 = in->family == NIMB_SOCKET_FAMILY_INET6;
  memcpy(out, in, v6 ? kAddrV6 : kAddrV4);
  const uint16_t f = v6 ? ZUBO_AF_INET6 : ZUBO_AF_INET;
  memcpy(out, &f, 2);
}

// The platform's address as nimb's, cut to the room the caller's length
// gives; the length becomes the size of the family's form.
void to_nimb(const uint8_t (&in)[kAddrV6], nimb_sockaddr *out, uint32_t *length) {
  uint16_t f;
  memcpy(&f, in, 2);
  const uint32_t n = f == ZUBO_AF_INET6 ? kAddrV6 : kAddrV4;
  uint8_t a[kAddrV6];
  memcpy(a, in, n);
  a[0] = 0;
  a[1] = f == ZUBO_AF_INET6 ? NIMB_SOCKET_FAMILY_INET6 : NIMB_SOCKET_FAMILY_INET;
  if (!length) return;
  const uint32_t copy = *length < n ? *length : n;
  if (out && copy) memcpy(out, a, copy);
  *length = n;
}

// A call that gives a platform address (accept, the names): the error
// stored, and on success the address as nimb's in the caller's room.
int32_t with_address(int32_t (*call)(int32_t, void *, uint32_t *), int32_t s, nimb_sockaddr *address,
                     uint32_t *length) {
  uint8_t a[kAddrV6] = {};
  uint32_t n = sizeof a;
  const int32_t r = call(s, a, &n);
  nimb_socket_store_errno(s);
  if (r >= 0) to_nimb(a, address, length);
  return r;
}

bool iface_of(uint8_t cid, char (&name)[kIfaceName]) {
  memset(name, 0, sizeof name);
  return nimb_pdp_get_device_name(cid, name, sizeof name) == 0 && name[0];
}

// "rmnet_dataN": the DNS client's link index N (255 for another name).
uint8_t link_index(const char *iface) {
  const size_t n = strlen(iface);
  return n && iface[n - 1] >= '0' && iface[n - 1] <= '9' ? static_cast<uint8_t>(iface[n - 1] - '0') : 255;
}

// The primary and, when its add took, the secondary server of one family.
void add_servers(uint8_t cid, uint8_t version, const char *iface) {
  uint8_t primary[16], secondary[16];
  if (nimb_pdp_get_DNS(nullptr, cid, version, primary, secondary) != 1) return;
  const int family = version == NIMB_PDP_IPV6 ? ZUBO_AF_INET6 : ZUBO_AF_INET;
  char text[48];
  if (!net_inet_ntop(family, primary, text, sizeof text)) return;
  int rc = zubo_dnsc_add_server(text, ZUBO_DNSC_ANY_INDEX, iface);
  SOCK_TRACE_2("_nimb_kx_dns_add: primary server family %d add %d", family, rc);
  if (rc != 0 || !net_inet_ntop(family, secondary, text, sizeof text)) return;
  rc = zubo_dnsc_add_server(text, ZUBO_DNSC_ANY_INDEX, iface);
  SOCK_TRACE_2("_nimb_kx_dns_add: secondary server family %d add %d", family, rc);
}

// Lookups that install a context's servers, resolve and remove them again
// take turns: one lookup's removal would otherwise pull the servers out
// from under another's on the same interface. The lock is this kernel
// run's, made by its first lookup while no other thread runs.
vekt_mutex_t g_lookup;
ULONG g_lookup_run = 0;

vekt_mutex_t *lookup_lock() {
  vekt_int_lock_guard hold;
  if (tx_port_first_in_run(&g_lookup_run)) vekt_pimutex_init(&g_lookup);
  return &g_lookup;
}

int32_t fail(int32_t *error, int32_t word) {
  *error = word;
  return -1;
}

}  // namespace

extern "C" int32_t nimb_socket_map_errno(int32_t platform) {
  for (const auto &row : kErrors)
    if (row[0] == platform) return row[1];
  return kErrors[0][1];
}

extern "C" uint32_t nimb_socket_map_sockopt(int32_t level, uint32_t option) {
  if (level != NIMB_SOCKET_LEVEL) return 0;
  for (const auto &row : kOptions)
    if (row[0] == option) return row[1];
  return 0;
}

extern "C" void nimb_socket_set_errno(int32_t value) {
  if (nimb_os_set_last_error(kErrorSource, static_cast<uint32_t>(value)) != 0) set_thread_error(value);
}

extern "C" void nimb_socket_store_errno(int32_t d) {
  if (d == -1) return;
  nimb_socket_set_errno(nimb_socket_map_errno(zubo_errno(d)));
}

extern "C" int32_t nimb_socket_errno(void) {
  const nimb_task_record *task = nimb_os_taskGetCurrent();
  return task ? static_cast<int32_t>(task->last_error_value) : thread_error_of_self();
}

extern "C" int32_t nimb_socket_bsd_socket(int32_t family, int32_t type, int32_t) {
  const int32_t s = zubo_socket(family == NIMB_SOCKET_FAMILY_INET6 ? ZUBO_AF_INET6 : ZUBO_AF_INET, type, 0);
  nimb_socket_store_errno(s);
  return s;
}

extern "C" int32_t nimb_socket_bsd_bind(int32_t s, const nimb_sockaddr *address, uint32_t length) {
  uint8_t a[kAddrV6];
  to_platform(address, a);
  const int32_t r = zubo_bind(s, address ? a : nullptr, length);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_connect(int32_t s, const nimb_sockaddr *address, uint32_t length) {
  uint8_t a[kAddrV6];
  to_platform(address, a);
  const int32_t r = zubo_connect(s, address ? a : nullptr, length);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_listen(int32_t s, int32_t backlog) {
  const int32_t r = zubo_listen(s, backlog);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_accept(int32_t s, nimb_sockaddr *address, uint32_t *length) {
  return with_address(zubo_accept, s, address, length);
}

extern "C" int32_t nimb_socket_bsd_close(int32_t s) {
  const int32_t r = zubo_socketclose(s);
  // A closed descriptor has no error of its own left to read.
  if (r != 0) nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_get_peer_name(int32_t s, nimb_sockaddr *address, uint32_t *length) {
  return with_address(zubo_getpeername, s, address, length);
}

extern "C" int32_t nimb_socket_bsd_get_sock_name(int32_t s, nimb_sockaddr *address, uint32_t *length) {
  return with_address(zubo_getsockname, s, address, length);
}

extern "C" int32_t nimb_socket_bsd_recv(int32_t s, void *buffer, int32_t length, int32_t flags) {
  const int32_t r = zubo_recv(s, buffer, length, flags);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_recvfrom(int32_t s, void *buffer, int32_t length, int32_t flags,
                                            nimb_sockaddr *from, uint32_t *from_length) {
  uint8_t a[kAddrV6] = {};
  uint32_t n = sizeof a;
  const int32_t r = zubo_recvfrom(s, buffer, length, flags, a, &n);
  nimb_socket_store_errno(s);
  if (r > 0) to_nimb(a, from, from_length);
  return r;
}

extern "C" int32_t nimb_socket_bsd_send(int32_t s, const void *buffer, int32_t length, int32_t flags) {
  const int32_t r = zubo_send(s, buffer, length, flags);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_sendto(int32_t s, const void *buffer, int32_t length, int32_t flags,
                                          const nimb_sockaddr *to, uint32_t to_length) {
  uint8_t a[kAddrV6];
  to_platform(to, a);
  const int32_t r = zubo_sendto(s, buffer, length, flags, to ? a : nullptr, to_length);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_get_sock_opt(int32_t s, int32_t level, uint32_t option, void *value,
                                                uint32_t *length) {
  const uint32_t platform = nimb_socket_map_sockopt(level, option);
  if (!platform) return -1;
  const int32_t r = zubo_getsockopt(s, kPlatformLevel, static_cast<int32_t>(platform), value, length);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_set_sock_opt(int32_t s, int32_t level, uint32_t option, const void *value,
                                                uint32_t length) {
  const uint32_t platform = nimb_socket_map_sockopt(level, option);
  if (!platform) return -1;
  const int32_t r = zubo_setsockopt(s, kPlatformLevel, static_cast<int32_t>(platform), value, length);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_ioctl(int32_t s, uint32_t request, const uint32_t *argument) {
  if (request != 1) return -1;
  const int32_t on = argument && *argument ? 1 : 0;
  const int32_t r = zubo_setsockopt(s, NIMB_SOCKET_LEVEL, 0x1016, &on, sizeof on);
  nimb_socket_store_errno(s);
  return r;
}

extern "C" int32_t nimb_socket_bsd_select(int32_t, zubo_fd_set_t *read, zubo_fd_set_t *write, zubo_fd_set_t *error,
                                          const nimb_socket_timeval *timeout) {
  // No time-out record: wait without limit, as BSD's select does.
  const int32_t ms = timeout ? static_cast<int32_t>(timeout->seconds * 1000u + timeout->microseconds / 1000u) : -1;
  return zubo_select(read, write, error, ms);
}

extern "C" int32_t nimb_socket_bsd_inet_ntop(int32_t family, const void *address, char *text, uint32_t size) {
  const char *t = net_inet_ntop(family == NIMB_SOCKET_FAMILY_INET ? ZUBO_AF_INET : ZUBO_AF_INET6, address, text, size);
  return t ? 0 : -1;
}

// The platform answers 0 for an address and 1 for text that is none: BSD's
// 1 and 0 here.
extern "C" int32_t nimb_socket_bsd_inet_pton(int32_t family, const char *text, void *address) {
  const int r = net_inet_pton(family == NIMB_SOCKET_FAMILY_INET ? ZUBO_AF_INET : ZUBO_AF_INET6, text, address);
  return r == 0 ? 1 : r == 1 ? 0 : r;
}

extern "C" int32_t _nimb_kx_dns_add(uint8_t cid, const char *iface) {
  if (!iface) return 0;
  add_servers(cid, NIMB_PDP_IPV4, iface);
  add_servers(cid, NIMB_PDP_IPV6, iface);
  zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS];
  if (zubo_dnsc_get_server_list(list, link_index(iface)) == 0)
    for (const zubo_dnsc_server_entry &e : list) SOCK_TRACE_2("_nimb_kx_dns_add: server family %d word 0x%x", e.family, e.addr.v4);
  return 1;
}

extern "C" int32_t _nimb_kx_dns_remove(const char *iface) {
  if (!iface) {
    SOCK_TRACE("_nimb_kx_dns_remove invalid input");
    return 0;
  }
  for (uint16_t i = 0; i < ZUBO_DNSC_MAX_SERVERS; i++) zubo_dnsc_del_server(i, iface);
  return 1;
}

extern "C" int32_t nimb_socket_cid_dns_add(uint8_t cid) {
  char iface[kIfaceName];
  if (!iface_of(cid, iface)) {
    SOCK_TRACE("nimb_socket_cid_dns_add ERROR");
    return 0;
  }
  _nimb_kx_dns_add(cid, iface);
  return 1;
}

extern "C" int32_t nimb_socket_cid_dns_clean(uint8_t cid) {
  char iface[kIfaceName];
  if (!iface_of(cid, iface)) {
    SOCK_TRACE("nimb_socket_cid_dns_clean ERROR");
    return 0;
  }
  _nimb_kx_dns_remove(iface);
  return 1;
}

extern "C" int32_t nimb_socket_bsd_get_host_by_name_2_r_cid(const char *name, int32_t family, nimb_hostent *host,
                                                            char *buffer, uint32_t buffer_length,
                                                            nimb_hostent **result, int32_t *error, uint8_t cid) {
  int32_t local = 0;
  if (!error) error = &local;
  if (!result) return fail(error, NIMB_SOCKET_EAI_BADARG);
  *result = nullptr;
  if (!name || !host || !buffer) return fail(error, NIMB_SOCKET_EAI_BADARG);
  const bool v4 = family == NIMB_SOCKET_FAMILY_INET;
  const uint32_t name_length = static_cast<uint32_t>(strlen(name));
  // The address list (the address's pointer, then null), the address, an
  // empty alias list and the name with its terminator.
  const uint32_t size = v4 ? 4u : 16u, list = 2 * sizeof(char *), aliases = sizeof(char *);
  if (static_cast<uint64_t>(buffer_length) < static_cast<uint64_t>(name_length) + (v4 ? 17u : 29u))
    return fail(error, NIMB_SOCKET_EAI_BUFFER);
  uint8_t address[16] = {};
  bool through_dns = false;
  char iface[kIfaceName] = {};
  uint8_t literal[16];
  const bool is_v4 = nimb_socket_bsd_inet_pton(NIMB_SOCKET_FAMILY_INET, name, literal) == 1;
  const bool is_v6 = !is_v4 && nimb_socket_bsd_inet_pton(NIMB_SOCKET_FAMILY_INET6, name, literal) == 1;
  vekt_mutex_guard turn(lookup_lock());
  if (is_v4 || is_v6) {
    if (is_v4 != v4) {
      SOCK_TRACE("wrong IP family\n");
      return fail(error, NIMB_SOCKET_EAI_BADARG);
    }
    memcpy(address, literal, size);
  } else {
    if (!iface_of(cid, iface)) return fail(error, NIMB_SOCKET_EAI_NOIFACE);
    if (!zubo_dnsc_is_started()) zubo_dnsc_command(1);
    _nimb_kx_dns_add(cid, iface);
    zubo_dnsc_server_entry found{};
    found.family = v4 ? ZUBO_DNSC_FAMILY_V4 : ZUBO_DNSC_FAMILY_V6;
    through_dns = true;
    if (zubo_dnsc_reshost(name, &found, iface) != 0) {
      SOCK_TRACE("NIMB_SOCKET_HOST_NOT_FOUND\n");
      _nimb_kx_dns_remove(iface);
      return fail(error, NIMB_SOCKET_EAI_NOTFOUND);
    }
    if (v4)
      memcpy(address, &found.addr.v4, 4);
    else
      memcpy(address, found.addr.v6, 16);
  }
  static const uint8_t kZero[16] = {};
  if (memcmp(address, kZero, size) == 0) {
    SOCK_TRACE("void host!\n");
    // The servers installed for the lookup go, as on its other outcomes.
    if (through_dns) _nimb_kx_dns_remove(iface);
    return fail(error, NIMB_SOCKET_EAI_NOTFOUND);
  }
  char **addr_list = reinterpret_cast<char **>(buffer);
  char *addr = buffer + list;
  char **alias_list = reinterpret_cast<char **>(addr + size);
  char *copy = addr + size + aliases;
  memcpy(addr, address, size);
  addr_list[0] = addr;
  addr_list[1] = nullptr;
  alias_list[0] = nullptr;
  memcpy(copy, name, name_length + 1);
  host->h_name = copy;
  host->h_aliases = alias_list;
  host->h_addrtype = v4 ? NIMB_SOCKET_FAMILY_INET : NIMB_SOCKET_FAMILY_INET6;
  host->h_length = static_cast<int32_t>(size);
  host->h_addr_list = addr_list;
  *result = host;
  *error = 0;
  if (through_dns) _nimb_kx_dns_remove(iface);
  return 0;
}

extern "C" int32_t nimb_socket_set_cid(int32_t s, uint8_t cid) {
  uint8_t a[kAddrV6] = {};
  uint32_t n = sizeof a;
  if (zubo_getsockname(s, a, &n) != 0) memset(a, 0, sizeof a);
  nimb_socket_store_errno(s);
  uint16_t f;
  memcpy(&f, a, 2);
  int32_t r;
  if (f == ZUBO_AF_INET6) {
    // The address goes in after the port and flow information, which stay.
    if (nimb_pdp_get_my_ip(nullptr, cid, NIMB_PDP_IPV6, a + 8) != 1) return -1;
    r = zubo_bind(s, a, kAddrV6);
  } else {
    uint8_t v4[kAddrV4] = {};
    const uint16_t family = ZUBO_AF_INET;
    memcpy(v4, &family, 2);
    if (nimb_pdp_get_my_ip(nullptr, cid, NIMB_PDP_IPV4, v4 + 4) != 1) return -1;
    r = zubo_bind(s, v4, kAddrV4);
  }
  nimb_socket_store_errno(s);
  return r;
}
