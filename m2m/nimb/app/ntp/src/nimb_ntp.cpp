// The NTP client: one client record, a task that runs the queries one at a
// time from its queue, and a small SNTP engine over a UDP socket of the
// nimb socket calls bound to the client's PDP context.
#include "nimb_ntp.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "nimb_os.h"
#include "nimb_ntp_internal.h"
#include "nimb_pdp.h"
#include "nimb_rm.h"
#include "nimb_socket.h"
#include "tx_api.h"
#include "zubo_socket.h"

namespace {

constexpr uint32_t kStack = 8192, kPriority = 216;
constexpr uint32_t kMinTimeout = 1000, kMaxWait = 5000, kAttempts = 3;
constexpr uint32_t kNtpEpochTo1970 = 2085978496u;  // 2^32 - 2208988800
constexpr uint32_t kReplyBytes = 48;
constexpr uint8_t kUnsynchronisedStratum = 16;

// Engine error codes, mapped to the callback's results.
enum : uint32_t {
  kOk = 0,
  kOther = 1,
  kBadArgument = 2,
  kNoFamily = 200,
  kSend201 = 201,
  kSend202 = 202,
  kSend204 = 204,
  kSend205 = 205,
  kNoReply = 220,
  kShortSend = 272,
};

}  // namespace

struct nimb_ntp_record {
  uint32_t state;
  uint32_t timeout;
  uint32_t port;
  char server[1024];
  nimb_ntp_cb callback;
  void *user_data;
  nimb_ntp_record *self;
  TX_THREAD *task;
  TX_QUEUE *queue;
  uint32_t queue_area[4];
  void *stack;
};

namespace {

struct slot {
  uint32_t in_use;
  nimb_ntp_record *record;
} g_slot;

struct engine {
  uint8_t cid;
  uint32_t enabled;
  uint32_t busy;
  bool v4, v6;
  uint32_t sent_ms;
} g_engine;
TX_MUTEX g_mutex;
bool g_mutex_made;

struct locked {
  locked() { tx_mutex_get(&g_mutex, TX_WAIT_FOREVER); }
  ~locked() { tx_mutex_put(&g_mutex); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

uint32_t now_ms() {
  static const uint32_t ticks_per_second = nimb_os_ms2ticks(1000) ? nimb_os_ms2ticks(1000) : 1000;
  return static_cast<uint32_t>(static_cast<uint64_t>(tx_time_get()) * 1000u / ticks_per_second);
}

uint32_t be32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }
uint16_t be16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

bool bind_to_cid(int32_t s, uint8_t cid, bool) { return nimb_socket_set_cid(s, cid) == 0; }

int32_t family_of(bool ipv6) { return ipv6 ? NIMB_SOCKET_FAMILY_INET6 : NIMB_SOCKET_FAMILY_INET; }

bool family_usable(uint8_t cid, bool ipv6) {
  const int32_t s = nimb_socket_bsd_socket(family_of(ipv6), ZUBO_SOCK_STREAM, 0);
  if (s < 0) return false;
  const bool ok = g_nimb_ntp_bind(s, cid, ipv6);
  nimb_socket_bsd_close(s);
  return ok;
}

// The destination as the nimb socket calls take it: 16 bytes for IPv4,
// 28 (flow information 0) for IPv6.
struct destination {
  bool ipv6;
  nimb_sockaddr address;
  uint32_t length() const { return ipv6 ? 28u : 16u; }
};

uint32_t send_error() {
  switch (nimb_socket_errno()) {
  case 8:
  case 13:
  case 14:
  case 21: return kSend201;
  case 9: return kSend202;
  case 10: return kSend204;
  case 26: return kSend205;
  case 34: return kNoReply;
  default: return kOther;
  }
}

uint32_t send_request(int32_t s, const destination &to, uint32_t *fraction) {
  uint8_t p[48] = {};
  p[0] = 0x23;
  g_engine.sent_ms = now_ms();
  *fraction = g_engine.sent_ms;
  const uint32_t f = be32(g_engine.sent_ms);
  memcpy(p + 44, &f, 4);
  const int32_t n = nimb_socket_bsd_sendto(s, p, sizeof p, 0, &to.address, to.length());
  if (n < 0) return send_error();
  return n == static_cast<int32_t>(sizeof p) ? kOk : kShortSend;
}

uint32_t word_at(const uint8_t *p, size_t at) {
  uint32_t v;
  memcpy(&v, p + at, 4);
  return be32(v);
}

bool same_address(const destination &to, const nimb_sockaddr &from, uint32_t length) {
  if (length < to.length() || from.family != to.address.family || from.port != to.address.port) return false;
  return to.ipv6 ? memcmp(from.u.v6.address, to.address.u.v6.address, 16) == 0
                 : from.u.v4.address == to.address.u.v4.address;
}

// Waits up to timeout ms from the send for a valid reply; invalid ones and
// receive errors only use up the wait.
uint32_t wait_reply(int32_t s, const destination &to, uint32_t timeout, uint32_t fraction, uint32_t out[2]) {
  if (timeout == 0) return kNoReply;
  for (;;) {
    const uint32_t spent = now_ms() - g_engine.sent_ms;
    if (spent >= timeout) return kNoReply;
    const uint32_t left = timeout - spent;
    // The wait is a select on the socket with the time left, then a receive
    // that does not block: a blocking receive under the socket's receive
    // time-out was seen to outlast it.
    zubo_fd_set_t set;
    zubo_fd_zero(&set);
    zubo_fd_set(s, &set);
    const nimb_socket_timeval wait = {left / 1000u, (left % 1000u) * 1000u};
    if (nimb_socket_bsd_select(s + 1, &set, nullptr, nullptr, &wait) <= 0) continue;
    // One byte more than a reply holds, so that a longer datagram shows
    // itself rather than being cut to a reply's size.
    uint8_t p[kReplyBytes + 1];
    nimb_sockaddr from{};
    uint32_t from_length = sizeof from;
    const int32_t n = nimb_socket_bsd_recvfrom(s, p, sizeof p, ZUBO_MSG_DONTWAIT, &from, &from_length);
    if (n <= 0) continue;
    // A datagram from anyone but the server asked is not its answer.
    if (!same_address(to, from, from_length)) continue;
    // Only a bare reply counts: shorter is cut, longer carries what this
    // client does not read.
    if (n != static_cast<int32_t>(kReplyBytes)) continue;
    const uint8_t version = (p[0] >> 3) & 7, mode = p[0] & 7, stratum = p[1];
    // Leap 3 and stratum 16 (and above) are a server whose clock is not
    // synchronised, stratum 0 a kiss-o'-death: their time is no answer.
    if (version == 0 || stratum == 0 || stratum >= kUnsynchronisedStratum || (p[0] >> 6) == 3 ||
        (mode != 4 && mode != 5))
      continue;
    const uint32_t ts = word_at(p, 40), tf = word_at(p, 44);
    if (ts == 0 || tf == 0) continue;
    if (word_at(p, 24) != 0 || word_at(p, 28) != fraction) continue;
    out[0] = ts;
    out[1] = tf;
    return kOk;
  }
}

uint32_t engine_query(const destination *to, uint32_t timeout, uint32_t out[2]) {
  if (!to || !out || timeout < kMinTimeout) return kBadArgument;
  int32_t s;
  bool ipv6;
  {
    locked l;
    if (!g_engine.v6 && !g_engine.v4) return kNoFamily;
    // Only the family of the destination can reach it from the socket.
    ipv6 = to->ipv6;
    // The datagram type names UDP by itself in the socket layer (17 is not
    // a protocol number it takes).
    s = nimb_socket_bsd_socket(family_of(ipv6), ZUBO_SOCK_DGRAM, 0);
    if (s < 0) return kOther;
    if (!g_nimb_ntp_bind(s, g_engine.cid, ipv6)) {
      nimb_socket_bsd_close(s);
      return kOther;
    }
  }
  uint32_t r = kNoReply, wait = timeout;
  for (uint32_t attempt = 0; attempt < kAttempts; attempt++) {
    uint32_t fraction = 0;
    r = send_request(s, *to, &fraction);
    if (r != kOk) break;
    r = wait_reply(s, *to, wait, fraction, out);
    if (r == kOk) break;
    wait = wait * 2 > kMaxWait ? kMaxWait : wait * 2;
  }
  locked l;
  nimb_socket_bsd_close(s);
  return r;
}

int32_t mapped(uint32_t code) {
  if (code == kNoReply) return NIMB_NTP_ERR_TIMEOUT;
  return NIMB_NTP_ERR_FAIL;
}

void finish(nimb_ntp_record *r, int32_t result, const nimb_ntp_time_t *t) {
  if (r->callback) r->callback(r, result, t ? sizeof *t : 0, t, r->user_data);
}

void run_query(nimb_ntp_record *r) {
  {
    locked l;
    g_engine.enabled = 1;
    g_engine.busy = 1;
  }
  const uint8_t cid = g_engine.cid;
  const bool v4 = family_usable(cid, false), v6 = family_usable(cid, true);
  {
    locked l;
    g_engine.v4 = v4;
    g_engine.v6 = v6;
  }
  if (!v4 && !v6) return finish(r, NIMB_NTP_ERR_FAIL, nullptr);
  char server[sizeof r->server];
  memcpy(server, r->server, sizeof server);
  server[sizeof server - 1] = 0;
  const uint16_t port = static_cast<uint16_t>(r->port ? r->port & 0xFFFFu : 123u);
  destination to{};
  bool found = false;
  // Through the cid's DNS servers (a literal address as it stands); an
  // IPv4 answer replaces an IPv6 one.
  for (const bool ipv6 : {true, false}) {
    if (!(ipv6 ? v6 : v4)) continue;
    static char buffer[1024];
    nimb_hostent host{}, *result = nullptr;
    int32_t error = 0;
    if (nimb_socket_bsd_get_host_by_name_2_r_cid(server, family_of(ipv6), &host, buffer, sizeof buffer, &result,
                                                 &error, cid) != 0 ||
        !result || !result->h_addr_list || !result->h_addr_list[0] || result->h_length != (ipv6 ? 16 : 4))
      continue;
    to = destination{};
    to.ipv6 = ipv6;
    to.address.family = static_cast<uint8_t>(family_of(ipv6));
    to.address.port = be16(port);
    if (ipv6) memcpy(to.address.u.v6.address, result->h_addr_list[0], 16);
    else memcpy(&to.address.u.v4.address, result->h_addr_list[0], 4);
    found = true;
  }
  if (!found) return finish(r, NIMB_NTP_ERR_RESOLVE, nullptr);
  uint32_t ts[2] = {0, 0};
  const uint32_t code = engine_query(&to, r->timeout, ts);
  if (code != kOk) return finish(r, mapped(code), nullptr);
  nimb_ntp_time_t t;
  t.seconds = ts[0] + kNtpEpochTo1970;
  t.micro_seconds = static_cast<uint32_t>((static_cast<uint64_t>(ts[1]) * 1000000u) >> 32);
  finish(r, NIMB_NTP_OK, &t);
}

void task_entry(ULONG input) {
  auto *r = reinterpret_cast<nimb_ntp_record *>(input);
  for (;;) {
    ULONG message = 0;
    if (tx_queue_receive(r->queue, &message, TX_WAIT_FOREVER) != TX_SUCCESS) continue;
    run_query(reinterpret_cast<nimb_ntp_record *>(message));
  }
}

bool ours(nimb_ntp_handle h) { return h && g_slot.in_use && g_slot.record == h && h->self == h && h->state == 1; }

void drop_task(nimb_ntp_record *r) {
  free(r->task);
  free(r->queue);
  free(r->stack);
  r->task = nullptr;
  r->queue = nullptr;
  r->stack = nullptr;
}

}  // namespace

nimb_ntp_binder g_nimb_ntp_bind = bind_to_cid;

extern "C" int32_t nimb_ntp_init(nimb_ntp_handle *handle, nimb_ntp_cb callback, void *user_data) {
  if (!handle) return -1;
  *handle = nullptr;
  if (g_slot.in_use) return 0;
  auto *r = static_cast<nimb_ntp_record *>(calloc(1, sizeof(nimb_ntp_record)));
  if (!r) return 0;
  if (!g_mutex_made) {
    if (tx_mutex_create(&g_mutex, const_cast<char *>("osMtx"), TX_INHERIT) != TX_SUCCESS) {
      free(r);
      return 0;
    }
    g_mutex_made = true;
  }
  g_engine = engine{};
  g_engine.cid = 1;
  g_slot.in_use = 1;
  g_slot.record = r;
  r->callback = callback;
  r->user_data = user_data;
  r->self = r;
  r->state = 1;
  *handle = r;
  return 1;
}

extern "C" int32_t nimb_ntp_set_cid(nimb_ntp_handle handle, uint8_t cid) {
  if (!ours(handle)) return -1;
  locked l;
  g_engine.cid = cid;
  return 1;
}

extern "C" int32_t nimb_ntp_query(nimb_ntp_handle handle, const nimb_ntp_query_param *param) {
  if (!ours(handle) || !param) return -1;
  nimb_ntp_record *r = handle;
  {
    locked l;
    memset(r->server, 0, sizeof r->server);
    if (param->server) strncpy(r->server, param->server, sizeof r->server - 1);
    r->port = param->port;
    r->timeout = param->timeout;
  }
  if (!r->task) {
    r->task = static_cast<TX_THREAD *>(calloc(1, sizeof(TX_THREAD)));
    r->queue = static_cast<TX_QUEUE *>(calloc(1, sizeof(TX_QUEUE)));
    r->stack = malloc(kStack);
    if (!r->task || !r->queue || !r->stack) {
      drop_task(r);
      return 0;
    }
    if (tx_queue_create(r->queue, const_cast<char *>("Myqueue1"), 1u, r->queue_area,
                        sizeof r->queue_area) != TX_SUCCESS) {
      drop_task(r);
      return 0;
    }
    if (tx_thread_create(r->task, const_cast<char *>("nimb_ntp"), task_entry, reinterpret_cast<ULONG>(r), r->stack,
                         kStack, kPriority, kPriority, TX_NO_TIME_SLICE, TX_AUTO_START) != TX_SUCCESS) {
      tx_queue_delete(r->queue);
      drop_task(r);
      return 0;
    }
  }
  ULONG message = reinterpret_cast<ULONG>(r);
  return tx_queue_send(r->queue, &message, TX_NO_WAIT) == TX_SUCCESS ? 1 : 0;
}

extern "C" int32_t nimb_ntp_get_version(nimb_ntp_handle handle, char *version) {
  if (!ours(handle) || !version) return -1;
  memcpy(version, NIMB_NTP_VERSION, sizeof NIMB_NTP_VERSION);
  return 1;
}

extern "C" int32_t nimb_ntp_deinit(nimb_ntp_handle handle) {
  if (!ours(handle)) return -1;
  nimb_ntp_record *r = handle;
  if (r->task) {
    if (tx_thread_terminate(r->task) != TX_SUCCESS || tx_thread_delete(r->task) != TX_SUCCESS) return 0;
    tx_queue_flush(r->queue);
    if (tx_queue_delete(r->queue) != TX_SUCCESS) return 0;
    drop_task(r);
  }
  r->state = 0;
  r->self = nullptr;
  free(r);
  g_slot = slot{};
  g_engine = engine{};
  if (g_mutex_made) {
    tx_mutex_delete(&g_mutex);
    g_mutex_made = false;
  }
  return 1;
}
