// The stack's DNS client: queries, their retries over the slot's servers,
// the reply input and the cache of answers (each query record lives on as
// the cache entry of its answer). Everything under net lock 7; a sender
// gives the lock up while it sends and waits, so a busy record is never
// freed under it: the tick leaves it, and a stop hands it to its sender.
#include "dnsc.h"

#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "net_iface.h"
#include "net_resolv.h"
#include "udp.h"

// May turn null whenever lock 7 is given up, so code that has waited must test it again before
// using it.
dnsc_state *dnscstatep;
const uint8_t dnsc_max_servers = DNSC_MAX_SERVERS;

namespace {

constexpr uint32_t kMessageMax = 512;
constexpr uint32_t kMinReply = 19;
// Turns the reply timeout into counts for net_wait_event: 2000 ms are 38,400,000 counts.
constexpr uint32_t kTimeticksPerMs = 19200;
// Query ports come from the dynamic range, 49152 to 65535.
constexpr uint16_t kPortLow = 49152;

// Static storage for the answer to an IPv4 literal. The next literal given to dnsc_gethostbyname
// overwrites it.
dnsc_hostent g_literal;
char g_literal_name[32];
uint32_t g_literal_addr;
char *g_literal_addrs[2];
char *g_literal_aliases[1];

void log0(const char *text) { F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_MED, "%s", text); }

// The signed difference survives the counter's wrap: when = 0xFFFFFFF0 and now = 0x10 differ by
// 0x20, so the time has passed. It holds while the two are less than 2^31 counts apart. A time of
// 0, no expiry set, counts as passed.
bool passed(uint32_t when, uint32_t now) { return when == 0 || static_cast<int32_t>(now - when) >= 0; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The last comparison makes both names end together: "lap" against "laptop" stops with 0 against
// 't' and is no match. A trailing dot counts as part of the name.
bool same_name(const char *a, const char *b) {
  for (; *a && *b; a++, b++)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Entries may have gaps, so the families are counted rather than server_count trusted. The caller
// must have checked the slot and that the client is started.
uint32_t configured(uint32_t slot) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < DNSC_MAX_SERVERS; i++) {
    const uint16_t f = dnscstatep->servers[slot][i].family;
    n += f == 2 || f == 3;
  }
  return n;
}

// p points at the link that leads to the record, so the head of the list needs no case of its own.
// A record not on the list changes nothing.
void unlink_record(dnsc_query *q) {
  for (dnsc_query **p = &dnscstatep->lists[q->slot]; *p; p = &(*p)->next)
    if (*p == q) {
      *p = q->next;
      q->next = nullptr;
      // The count goes up when a record is linked and down here, not when its answer comes.
      if (dnscstatep->pending) dnscstatep->pending--;
      return;
    }
}

// For records that are not busy: a sender still uses its record and its event after waking.
void delete_record(dnsc_query *q) {
  unlink_record(q);
  dnsc_query_release(q);
  net_free(q);
}

bool id_used(uint32_t slot, uint16_t id) {
  for (dnsc_query *q = dnscstatep->lists[slot]; q; q = q->next)
    if (q->id == id) return true;
  return false;
}

bool port_used(uint32_t slot, uint16_t port) {
  for (dnsc_query *q = dnscstatep->lists[slot]; q; q = q->next)
    if (q->src_port == port) return true;
  return false;
}

// A random start, then the next free value: a random source that repeats
// itself (or fails and gives its low bound) must not stall the query.
uint16_t fresh_id(uint32_t slot) {
  uint16_t id = static_cast<uint16_t>(net_random_range(1, 65535));
  // Zero is left out, also on the wrap from 65535 to 1, because the tick passes over records whose
  // id is 0.
  for (uint32_t i = 0; i < 65535 && id_used(slot, id); i++) id = static_cast<uint16_t>(id == 65535 ? 1 : id + 1);
  return id;
}

uint16_t fresh_port(uint32_t slot) {
  uint16_t port = static_cast<uint16_t>(net_random_range(kPortLow, 65535));
  // 16383 steps from the start cover the whole range once, so the search ends even when every port
  // is taken.
  for (uint32_t i = 0; i < 65535u - kPortLow && port_used(slot, port); i++)
    port = static_cast<uint16_t>(port == 65535 ? kPortLow : port + 1);
  return port;
}

// The server of this try: the tries-th configured entry, wrapping.
bool pick_server(uint32_t slot, uint32_t tries, dnsc_server *out) {
  // With servers in entries 0 and 2, tries = 3 gives 3 % 2 = 1, the second configured one, which
  // is entry 2. The entry is copied out because the table can be freed once the lock is released.
  const uint32_t n = configured(slot);
  if (!n) return false;
  uint32_t want = tries % n;
  for (uint32_t i = 0; i < DNSC_MAX_SERVERS; i++) {
    const dnsc_server &s = dnscstatep->servers[slot][i];
    if (s.family != 2 && s.family != 3) continue;
    if (want-- == 0) {
      *out = s;
      return true;
    }
  }
  return false;
}

// The buffer must hold the header, the encoded name and 4 more bytes: "a.com" makes 12 + 7 + 4 =
// 23. The longest accepted name, 254 characters, needs 272 of the 512.
uint32_t build_query(uint8_t *m, const dnsc_query *q) {
  memset(m, 0, 12);
  m[0] = static_cast<uint8_t>(q->id >> 8);
  m[1] = static_cast<uint8_t>(q->id);
  m[2] = 0x01;  // recursion desired
  m[5] = 1;
  uint32_t n = 12 + dnsc_encode_name(m + 12, q->name);
  m[n++] = 0;
  m[n++] = q->qtype;
  m[n++] = 0;
  m[n++] = 1;
  return n;
}

// Sends one try with lock 7 released; false when nothing could be sent.
bool send_try(const dnsc_server &srv, uint32_t slot, uint16_t src_port, const uint8_t *msg, uint32_t len) {
  // Lock 7 must not be held here. UDP input runs under this core lock and calls dnsc_input, which
  // then takes lock 7; taking them in the opposite order could deadlock.
  net_lock(NET_LOCK_CORE, -1);
  // Stays -1 when no packet could be allocated, so the caller goes on to the next server without
  // waiting.
  int rc = -1;
  if (srv.family == 2) {
    net_pkt *p = udp_alloc(len, 0, 0);
    if (p) {
      net_pkt_write(p, 0, msg, static_cast<int32_t>(len));
      p->fhost = srv.v4;
      rc = udp_send_iface(DNSC_PORT, src_port, p, static_cast<int>(slot));
    }
  } else {
    net_pkt *p = udp6_alloc(len, 0, 0);
    if (p) {
      net_pkt_write(p, 0, msg, static_cast<int32_t>(len));
      // A server without a scope of its own gets the slot's, which is the slot number plus one.
      rc = udp6_send(srv.v6, srv.scope_id ? srv.scope_id : slot + 1, DNSC_PORT, src_port, p);
    }
  }
  net_unlock(NET_LOCK_CORE);
  return rc >= 0;
}

// Called and returns with lock 7 held (once).
void send_and_wait(dnsc_query *q) {
  // Must be set before the lock is first released, since the flag is what keeps the tick and
  // dnsc_deinit from freeing the record.
  q->busy = 1;
  if (!q->wake) q->wake = net_event_create();
  uint8_t msg[kMessageMax];
  // Built once: the retries keep the same id and port, so an answer to any of them matches the
  // record.
  const uint32_t len = build_query(msg, q);
  for (;;) {
    if (!dnscstatep || q->orphan || !q->wake) break;
    if (q->error == DNSC_ERR_NO_ANSWER) break;
    dnsc_server srv;
    if (!pick_server(q->slot, q->tries, &srv)) break;
    // Read while the lock is held, like the slot, port and event below, because the state may be
    // gone during the wait. The product fits 32 bits up to 223,696 ms.
    const uint32_t wait_counts = dnscstatep->reply_timeout_ms * kTimeticksPerMs;
    const uint32_t slot = q->slot;
    const uint16_t port = q->src_port;
    q->sent_at = net_cticks();
    net_event *wake = q->wake;
    net_unlock(NET_LOCK_DNS);
    net_wait_event(wake, 0);  // a late reply to an earlier try is no answer to this one
    const bool sent = send_try(srv, slot, port, msg, len);
    // A failed send skips the wait, and the loop moves on to the next server at once.
    const bool woken = sent && net_wait_event(wake, wait_counts) == 0;
    net_lock(NET_LOCK_DNS, -1);
    q->tries++;
    // This test must come before the next one, which reads the server table through dnscstatep.
    // The wake may come from a reply or from dnsc_deinit; orphan tells them apart even if the
    // client has been started again meanwhile.
    if (woken || !dnscstatep || q->orphan) break;
    // One try per configured server: with two servers and the 2000 ms timeout an unanswered query
    // blocks its caller for about 4 seconds.
    if (q->tries >= configured(q->slot)) break;
  }
  q->busy = 0;
  // The record has just become open to removal, so the tick's task is woken to look at it.
  net_task_wake(NET_TASK_DNS_TICK);
}

bool literal(const char *name) {
  uint32_t a;
  uint8_t prefix;
  return net_parse_ipv4(&a, &prefix, name) == nullptr;
}

}  // namespace

extern "C" int dnsc_init(void) {
  // A second call changes nothing and reports success.
  if (dnscstatep) return 0;
  auto *st = static_cast<dnsc_state *>(net_zalloc(sizeof(dnsc_state)));
  if (!st) {
    log0("DNSC init : dnscstate alloc failed");
    return -1;
  }
  for (uint32_t i = 0; i < DNSC_SLOTS; i++) {
    st->servers[i] = static_cast<dnsc_server *>(net_zalloc(DNSC_MAX_SERVERS * sizeof(dnsc_server)));
    if (!st->servers[i]) {
      log0("DNSC init : dns_servers alloc failed");
      // Frees the tables made before the one that failed. The state is published only once all of
      // them exist, so others do not meet a half-built one.
      for (uint32_t j = 0; j < i; j++) net_free(st->servers[j]);
      net_free(st);
      return -1;
    }
  }
  st->reply_timeout_ms = 2000;
  dnscstatep = st;
  log0("DNSC init : DNSC Initialized");
  return 0;
}

extern "C" void dnsc_deinit(void) {
  dnsc_state *st = dnscstatep;
  if (!st) return;
  for (uint32_t i = 0; i < DNSC_SLOTS; i++) {
    for (dnsc_query *q = st->lists[i]; q;) {
      // Saved first, because the record is either freed below or left to its sender.
      dnsc_query *next = q->next;
      q->next = nullptr;
      if (q->busy) {
        // Its sender still holds it: the sender frees it when it wakes.
        q->orphan = 1;
        // The sender would otherwise sleep until its timeout. orphan is set before the wake, so
        // the sender sees it and frees the record in dnsc_start_query.
        if (q->wake) net_wake(q->wake);
      } else {
        dnsc_query_release(q);
        net_free(q);
      }
      q = next;
    }
    net_free(st->servers[i]);
  }
  dnscstatep = nullptr;
  net_free(st);
  log0("DNSC deinit : DNSC De-Initialized");
}

// Frees nothing, unlike dnsc_deinit.
extern "C" void dnsc_reset(void) { dnscstatep = nullptr; }

extern "C" int dnsc_hostname_valid(const char *name) {
  if (!name) return 0;
  const size_t len = strnlen(name, DNSC_NAME_MAX);
  if (len == 0 || len >= DNSC_NAME_MAX) return 0;
  uint8_t v6[16];
  // A numeric address is refused here since there is nothing to ask a server about.
  if (literal(name)) {
    log0("Numeric IPv4 Address \n");
    return 0;
  }
  if (strchr(name, ':') && net_inet_pton(3, name, v6) == 0) {
    log0("Numeric IPv6 Address \n");
    return 0;
  }
  // A closing dot is accepted at length 255 alone. A shorter name such as "a.com." fails below,
  // because its last character is not a letter or digit.
  const bool dot_end = len == 255 && name[len - 1] == '.';
  const size_t body = dot_end ? len - 1 : len;
  if (!dot_end && len > 254) return 0;
  if (!alnum(name[0]) || !alnum(name[body - 1])) return 0;
  size_t label = 0;
  for (size_t i = 0; i < body; i++) {
    const char c = name[i];
    if (c == '.') {
      // Both neighbours of a dot must be letters or digits, so "a..b" and "a-.com" are refused.
      // Reading name[i - 1] is in range because the first character was already checked not to be
      // a dot.
      if (!alnum(name[i - 1]) || i + 1 >= body || !alnum(name[i + 1])) return 0;
      label = 0;
      continue;
    }
    if (!alnum(c) && c != '-') return 0;
    if (++label >= 64) return 0;
  }
  log0(" dnc_validate_hostname execution success \n");
  return 1;
}

extern "C" uint32_t dnsc_encode_name(uint8_t *buffer, const char *name) {
  uint32_t n = 0;
  const char *p = name;
  while (*p) {
    const char *dot = strchr(p, '.');
    const uint32_t l = static_cast<uint32_t>(dot ? dot - p : strlen(p));
    // An empty or overlong label ends the encoding early, and the closing zero is still written.
    if (l == 0 || l > 63) break;
    buffer[n++] = static_cast<uint8_t>(l);
    memcpy(buffer + n, p, l);
    n += l;
    p += l;
    if (*p == '.') p++;
  }
  buffer[n++] = 0;
  return n;
}

extern "C" int dnsc_find(const char *name, dnsc_query **record, int qtype, uint32_t slot) {
  if (record) *record = nullptr;
  if (!dnscstatep || !name || slot >= DNSC_SLOTS) return DNSC_E_NAME;
  for (dnsc_query *q = dnscstatep->lists[slot]; q; q = q->next) {
    // A qtype of -1 matches a record of any type.
    if (qtype != -1 && q->qtype != qtype) continue;
    // A record also answers for its canonical name, so asking for the target of an alias can be
    // served from the alias's record.
    if (!same_name(q->name, name) && !(q->cname && same_name(q->cname, name))) continue;
    if (record) *record = q;
    if (q->status == 0) return 0;
    // Here and on the next line the caller gets the record along with the error. dnsc_start_query
    // relies on that to tell a refused name from one not found.
    if (q->status >= 1 && q->status <= 5) return DNSC_E_NAME;
    // A query without a reply yet counts as not found, which lets dnsc_start_query send a new one.
    if (q->status == DNSC_STATUS_PENDING && q->replies == 0) return DNSC_E_NAME;
    return DNSC_E_PENDING;
  }
  log0("if not found , return error \n");
  return DNSC_E_NAME;
}

extern "C" int dnsc_start_query(const char *name, uint8_t qtype, const void *, uint16_t, uint32_t,
                                dnsc_query **record, uint32_t slot) {
  if (record) *record = nullptr;
  if (!dnscstatep || slot >= DNSC_SLOTS || configured(slot) == 0) return DNSC_E_NOT_STARTED;
  if (!dnsc_hostname_valid(name)) {
    log0("Not valid hostname \n");
    return DNSC_E_NAME;
  }
  dnsc_query *found = nullptr;
  int rc = dnsc_find(name, &found, qtype, slot);
  // A cached answer is returned without sending anything; so is a record that has had a reply but
  // is not settled.
  if (rc == 0 || rc == DNSC_E_PENDING) {
    if (record) *record = found;
    return rc;
  }
  // A name the server refused stays refused until the tick drops it; only a
  // query still without any reply gets a new one beside it.
  if (found && found->status != DNSC_STATUS_PENDING) return DNSC_E_NAME;
  // Catches the one longer form dnsc_hostname_valid accepts, 255 characters with a closing dot.
  if (strlen(name) >= 255) return DNSC_E_FULL;
  auto *q = static_cast<dnsc_query *>(net_zalloc(sizeof(dnsc_query)));
  if (!q) return DNSC_E_FULL;
  q->id = fresh_id(slot);
  q->src_port = fresh_port(slot);
  q->status = DNSC_STATUS_PENDING;
  q->qtype = qtype;
  q->slot = static_cast<uint8_t>(slot);
  // The record was allocated zeroed, so the name stays terminated without copying its end.
  memcpy(q->name, name, strlen(name));
  dnsc_host_view(q);
  // Linked before the first send, since dnsc_input finds the record through this list. At the head
  // it is also found before an older unanswered one for the same name.
  q->next = dnscstatep->lists[slot];
  dnscstatep->lists[slot] = q;
  dnscstatep->pending++;
  send_and_wait(q);
  // The client was stopped during the wait. The record is on no list any more, so it is freed
  // directly; delete_record would go through state that no longer exists.
  if (q->orphan || !dnscstatep) {
    dnsc_query_release(q);
    net_free(q);
    return DNSC_E_NOT_STARTED;
  }
  // The reply's response code is the result: 0 for success, or a positive code such as 3 for a
  // name that does not exist, with the record handed out in both cases.
  if (q->status != DNSC_STATUS_PENDING) {
    if (record) *record = q;
    return static_cast<int>(q->status);
  }
  const uint32_t servers = configured(slot);
  // Every server was tried without an answer. The record stays on the list for the tick to remove,
  // and the caller's pointer stays null.
  if (q->tries >= servers) return DNSC_E_PENDING;
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "####DNS#### retries %d servers %d e %d \n", q->tries, servers, q->error);
  if (passed(q->expires, net_cticks())) {
    log0("####DNS#### calling dns del\n");
    delete_record(q);
  }
  return DNSC_E_PENDING;
}

extern "C" int dnsc_query_copy(const char *name, dnsc_query *copy, uint8_t qtype, uint32_t slot) {
  dnsc_query *q = nullptr;
  const int rc = dnsc_start_query(name, qtype, nullptr, 0, 0, &q, slot);
  // On any other result the caller's copy is left as it was.
  if (rc == 0 && copy && q) {
    memcpy(copy, q, sizeof *copy);
    copy->next = nullptr;
    // The TXT strings and the event belong to the client's record; a copy that kept them would
    // point to memory freed with that record.
    copy->txt = nullptr;
    copy->wake = nullptr;
    dnsc_host_view(copy);
  }
  return rc;
}

extern "C" dnsc_query *dnsc_lookup(const char *name, uint8_t qtype) {
  dnsc_query *q = nullptr;
  net_lock(NET_LOCK_DNS, -1);
  dnsc_start_query(name, qtype, nullptr, 0, 0, &q, 0);
  net_unlock(NET_LOCK_DNS);
  return q;
}

namespace {

// The host entry handed out is a copy in static storage, as a host look-up
// has always returned: the record itself may be removed by the tick (its
// answer's time to live can be a second) while the caller still reads it.
struct host_copy {
  dnsc_hostent host;
  char name[DNSC_NAME_MAX];
  char alias[DNSC_NAME_MAX];
  char *aliases[2];
  // A row has room for an IPv6 address; an IPv4 one uses its first 4 bytes.
  uint8_t addrs[DNSC_MAX_ANSWERS][16];
  char *addr_list[DNSC_MAX_ANSWERS + 1];
};
// One per family, so an IPv6 look-up leaves the last IPv4 result alone, while the next look-up of
// the same family overwrites it.
host_copy g_host4, g_host6;

dnsc_hostent *copy_host(const dnsc_query *q, host_copy *c) {
  const bool v6 = q->qtype == DNSC_T_AAAA;
  const uint32_t count = v6 ? q->aaaa_count : q->a_count;
  *c = host_copy{};
  // When an alias was asked for, the canonical name becomes h_name and the name asked for is
  // listed as the alias.
  memcpy(c->name, q->cname ? q->cname : q->name, DNSC_NAME_MAX);
  c->name[DNSC_NAME_MAX - 1] = 0;
  if (q->cname) {
    memcpy(c->alias, q->name, DNSC_NAME_MAX);
    c->alias[DNSC_NAME_MAX - 1] = 0;
    c->aliases[0] = c->alias;
  }
  // At most five addresses are set in a list of six zeroed pointers, so the list ends in null.
  for (uint32_t i = 0; i < count && i < DNSC_MAX_ANSWERS; i++) {
    memcpy(c->addrs[i], v6 ? q->aaaa[i] : reinterpret_cast<const uint8_t *>(&q->a[i]), v6 ? 16 : 4);
    c->addr_list[i] = reinterpret_cast<char *>(c->addrs[i]);
  }
  c->host = {c->name, c->aliases, static_cast<int16_t>(v6 ? 3 : 2), static_cast<int16_t>(v6 ? 16 : 4), c->addr_list};
  return &c->host;
}

dnsc_hostent *host_lookup(const char *name, uint8_t qtype) {
  dnsc_query *q = nullptr;
  dnsc_hostent *h = nullptr;
  net_lock(NET_LOCK_DNS, -1);
  dnsc_start_query(name, qtype, nullptr, 0, 0, &q, 0);
  // The addresses decide, not the result code: a record without one of the wanted type gives null.
  // The copy is made before the lock is released.
  if (q && (qtype == DNSC_T_AAAA ? q->aaaa_count : q->a_count))
    h = copy_host(q, qtype == DNSC_T_AAAA ? &g_host6 : &g_host4);
  net_unlock(NET_LOCK_DNS);
  return h;
}

}  // namespace

extern "C" dnsc_hostent *dnsc_gethostbyname(const char *name) {
  if (!name) return nullptr;
  uint32_t a;
  uint8_t prefix;
  if (net_parse_ipv4(&a, &prefix, name) == nullptr) {
    // Longer text is cut to 31 characters so that it fits with its terminator.
    const size_t n = strnlen(name, sizeof g_literal_name - 1);
    memcpy(g_literal_name, name, n);
    g_literal_name[n] = 0;
    g_literal_addr = a;
    g_literal_addrs[0] = reinterpret_cast<char *>(&g_literal_addr);
    g_literal_addrs[1] = nullptr;
    g_literal_aliases[0] = nullptr;
    g_literal = {g_literal_name, g_literal_aliases, 2, 4, g_literal_addrs};
    return &g_literal;
  }
  return host_lookup(name, DNSC_T_A);
}

extern "C" dnsc_hostent *dnsc_gethostbyname2(const char *name, int family) {
  if (family == 2) return dnsc_gethostbyname(name);
  if (family != 3) return nullptr;
  return host_lookup(name, DNSC_T_AAAA);
}

extern "C" int dnsc_input(net_pkt *p, uint16_t local_port) {
  if (!p) return DNSC_E_SHORT;
  // Only an answer to a pending query is the client's: anything else from
  // port 53 (too short to be one, or while the client is stopped) goes on
  // to the sockets instead of being dropped.
  if (p->pkt_len < kMinReply || !dnscstatep) return 2;
  const uint32_t len = p->pkt_len;
  auto *msg = static_cast<uint8_t *>(net_zalloc(len));
  if (!msg) return DNSC_E_NO_MEMORY;
  // Copied into one flat buffer before the lock is taken, so the matching and parsing below can
  // index the message directly.
  net_pkt_read(p, 0, msg, static_cast<int32_t>(len));
  // The slot the datagram came in on; one from elsewhere may still answer
  // a query sent out of its slot's interface by a route of its own.
  int32_t arrival = -1;
  for (uint32_t i = 0; i < DNSC_SLOTS; i++)
    if (p->iface && net_ifaces[i] == p->iface) arrival = static_cast<int32_t>(i);
  int rc = 2;
  net_lock(NET_LOCK_DNS, -1);
  if (dnscstatep) {
    dnsc_query *hit = nullptr;
    for (uint32_t s = 0; s < DNSC_SLOTS && !hit; s++) {
      // An arrival of -1, an interface that belongs to no slot, searches the records of all slots.
      if (arrival >= 0 && s != static_cast<uint32_t>(arrival)) continue;
      for (dnsc_query *q = dnscstatep->lists[s]; q && !hit; q = q->next)
        if (q->src_port == local_port && dnsc_reply_matches(msg, len, q)) hit = q;
    }
    if (hit) {
      rc = 0;
      // Repeated replies are counted too, but once the status is 0 the next line keeps them from
      // changing the stored answer.
      hit->replies++;
      if (hit->status != 0) dnsc_parse_reply(msg, len, hit, net_cticks());
      // Done while the lock is held, so the record and its event cannot be freed in between.
      if (hit->wake) net_wake(hit->wake);
    }
  }
  net_unlock(NET_LOCK_DNS);
  net_free(msg);
  return rc;
}

extern "C" void dnsc_tick(void) {
  // Does not wait for the lock: when someone else holds it, this round is skipped.
  if (net_lock(NET_LOCK_DNS, 0) != 0) return;
  if (dnscstatep) {
    const uint32_t now = net_cticks();
    for (uint32_t s = 0; s < DNSC_SLOTS; s++) {
      const uint32_t servers = configured(s);
      for (dnsc_query *q = dnscstatep->lists[s]; q;) {
        dnsc_query *next = q->next;
        // An unanswered record is kept while servers remain to be tried. Otherwise a record goes
        // once its expiry has passed, and an expiry of 0 counts as passed, so a query that failed
        // on every server is removed at the next tick.
        const bool unanswered = q->a_count == 0 && q->aaaa_count == 0 && q->status == DNSC_STATUS_PENDING;
        if (!q->busy && q->id) {
          // Status 3, a name that does not exist, is dropped whatever its expiry, so the refusal
          // is remembered just until the next tick.
          if (q->status == 3)
            delete_record(q);
          else if (!(q->tries < servers && unanswered) && passed(q->expires, now))
            delete_record(q);
        }
        q = next;
      }
    }
  }
  net_unlock(NET_LOCK_DNS);
}

extern "C" int dnsc_busy(void) {
  net_lock(NET_LOCK_DNS, -1);
  int busy = 0;
  if (dnscstatep)
    for (dnsc_query *q : dnscstatep->lists) busy |= q != nullptr;
  net_unlock(NET_LOCK_DNS);
  return busy;
}
