// The DNS-client API over the IP stack's DNS client.
#include "zubo_dnsc.h"

#include <stdlib.h>
#include <string.h>

#include "ds_log.h"
#include "ds_util.h"
#include "net_iface.h"
#include "dnsc.h"
#include "net_os.h"
#include "net_resolv.h"
#include "tx_port.h"

// zubo_dnsc_get_host_by_name and zubo_dnsc_get_host_by_name2 cast the client's record pointer to
// the API's type, so the two structs must match field for field. This check compares sizes only; a
// reordering of fields of equal size would pass it.
static_assert(sizeof(zubo_dnsc_hostent) == sizeof(dnsc_hostent), "the API's host record is the client's");

namespace {

// The reference count of one kernel run, allocated by the first start and freed by the stop that
// brings refs to 0. Two starts and two stops take refs through 1, 2, 1, 0.
struct start_record {
  uint32_t started;
  uint32_t refs;
};

start_record *g_start;
ULONG g_start_run;  // the kernel run whose heap holds g_start

// A kernel run starts with the client stopped, as a power-on does: the
// record of a run before lay in that run's heap, whose blocks the new run
// hands to others.
start_record *start_of_this_run() {
  // The old pointer is dropped and not freed: its block belonged to the earlier heap, and freeing
  // it now could release a block the new run has given to someone else.
  if (g_start && g_start_run != tx_port_run_count()) g_start = nullptr;
  return g_start;
}

// Callers hold the DNS lock and have found dnscstatep non-null; neither is checked here.
dnsc_server *server_table(uint8_t link) { return dnscstatep->servers[link]; }

// Turns a link name into its table index, with 255 for "no such link". A null name stays at 255 as
// well, so callers need a single test for both.
uint8_t link_index(const char *iface) {
  uint8_t idx = 255;
  if (iface) ds_iface_name_to_idx(iface, &idx);
  // Only the link's own name, not a longer one that begins with it.
  if (idx != 255 && strlen(iface) != 11) idx = 255;
  return idx;
}

bool parse_v4(const char *s, uint32_t *out) {
  uint32_t parts[4];
  for (int i = 0; i < 4; i++) {
    if (*s < '0' || *s > '9') return false;
    uint32_t v = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9') {
      v = v * 10 + (uint32_t)(*s++ - '0');
      // Checked at each digit, so v cannot overflow however long the text is.
      if (++digits > 3 || v > 255) return false;
    }
    parts[i] = v;
    if (i < 3 && *s++ != '.') return false;
  }
  if (*s) return false;
  // Copying bytes in text order gives network order on a CPU of either endianness.
  const uint8_t b[4] = {(uint8_t)parts[0], (uint8_t)parts[1], (uint8_t)parts[2], (uint8_t)parts[3]};
  memcpy(out, b, 4);
  return true;
}

// parse_v6 relies on a negative result for a character that is no hex digit, the terminating null
// included; that is what ends its digit loop.
int hex(char c) { return ds_hex_char_to_int(c); }

// Collects the 16-bit words in text order and remembers in gap how many came before "::"; the
// zeros are put in at the end. "%scope" must already be cut off, as add_at and
// zubo_dnsc_get_server_index do.
bool parse_v6(const char *s, uint8_t out[16]) {
  uint16_t words[8] = {};
  int n = 0, gap = -1;
  // A leading colon is legal only as part of "::". The bare "::" returns here as all zeros;
  // refusing that address is left to valid_v6.
  if (s[0] == ':') {
    if (s[1] != ':') return false;
    gap = 0;
    s += 2;
    if (!*s) {
      memset(out, 0, 16);
      return true;
    }
  }
  while (*s) {
    if (n == 8) return false;
    // A trailing dotted IPv4 part fills the last two words.
    if (strchr(s, '.') && !strchr(s, ':')) {
      uint32_t v4;
      if (n > 6 || !parse_v4(s, &v4)) return false;
      const auto *b = reinterpret_cast<const uint8_t *>(&v4);
      words[n++] = (uint16_t)(b[0] << 8 | b[1]);
      words[n++] = (uint16_t)(b[2] << 8 | b[3]);
      break;
    }
    uint32_t v = 0;
    int digits = 0;
    while (hex(*s) >= 0) {
      v = v << 4 | (uint32_t)hex(*s++);
      if (++digits > 4) return false;
    }
    if (!digits) return false;
    words[n++] = (uint16_t)v;
    if (!*s) break;
    if (*s++ != ':') return false;
    if (*s == ':') {
      // A second "::" would leave the length of both gaps open, so "2001:db8::1::2" is refused.
      if (gap >= 0) return false;
      gap = n;
      s++;
      // The text may end in "::", as in "fe80::", but the branch below refuses a single trailing
      // colon.
      if (!*s) break;
    } else if (!*s) {
      return false;
    }
  }
  // Without "::" exactly eight words are needed; with it at most seven, so that the gap stands for
  // at least one zero word.
  if (gap < 0 && n != 8) return false;
  if (gap >= 0 && n == 8) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    memcpy(full, words, sizeof full);
  } else {
    for (int i = 0; i < gap; i++) full[i] = words[i];
    // Words after the gap are aligned to the end. For "2001:db8::1", gap is 2 and n is 3: words 0
    // and 1 stay in place and word 2 moves to 8 - (3 - 2) = 7.
    for (int i = gap; i < n; i++) full[8 - (n - i)] = words[i];
  }
  for (int i = 0; i < 8; i++) {
    out[2 * i] = (uint8_t)(full[i] >> 8);
    out[2 * i + 1] = (uint8_t)full[i];
  }
  return true;
}

// Refuses multicast (first octet 224 to 239), the broadcast address and 0.0.0.0. The value is in
// network order, so its first byte in memory is the first octet.
bool valid_v4(uint32_t a) {
  const auto *b = reinterpret_cast<const uint8_t *>(&a);
  if (b[0] >= 224 && b[0] <= 239) return false;
  return a != 0xFFFFFFFFu && a != 0;
}
// Refuses multicast (first byte 0xFF) and the unspecified address "::".
bool valid_v6(const uint8_t a[16]) {
  if (a[0] == 0xFF) return false;
  bool zeros = true, ones = true;
  for (int i = 0; i < 16; i++) {
    zeros = zeros && a[i] == 0;
    ones = ones && a[i] == 0xFF;
  }
  return !zeros && !ones;
}

uint32_t family_count(uint8_t link, uint16_t family) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < ZUBO_DNSC_MAX_SERVERS; i++) n += server_table(link)[i].family == family;
  return n;
}

// Parses a server text and stores it in the given slot. The caller holds the DNS lock, has checked
// that the state exists and the slot is in range and free, and raises server_count on 0. The slot
// is written only after the last check, so a refusal leaves the table as it was.
int add_at(uint8_t link, uint16_t index, const char *text) {
  char addr[64];
  const char *pct = strchr(text, '%');
  const size_t len = pct ? (size_t)(pct - text) : strlen(text);
  // A length of 64 is refused too, since the terminator needs the last byte.
  if (len >= sizeof addr) {
    DS_LOG("DNSC add server : Invalid ip address");
    return ZUBO_DNSC_E_INVALID_ADDR;
  }
  memcpy(addr, text, len);
  addr[len] = 0;
  const char *scope = pct ? pct + 1 : nullptr;
  dnsc_server &e = server_table(link)[index];
  uint32_t v4 = 0;
  if (parse_v4(addr, &v4)) {
    if (!valid_v4(v4)) {
      DS_LOG("DNSC add server : Invalid ipv4 dns address");
      return ZUBO_DNSC_E_INVALID_ADDR;
    }
    for (uint32_t i = 0; i < ZUBO_DNSC_MAX_SERVERS; i++)
      if (server_table(link)[i].family == ZUBO_DNSC_FAMILY_V4 && server_table(link)[i].v4 == v4) {
        DS_LOG("DNSC add server : server is already added");
        return ZUBO_DNSC_E_DUPLICATE;
      }
    // Half of the four slots go to each family. The duplicate search runs first, so adding a
    // stored address again reports a duplicate even when its family is full.
    if (family_count(link, ZUBO_DNSC_FAMILY_V4) >= ZUBO_DNSC_MAX_SERVERS / 2) {
      DS_LOG("DNSC add server : max v4 server limit reached");
      return ZUBO_DNSC_E_TOO_MANY;
    }
    e = dnsc_server{};
    e.family = ZUBO_DNSC_FAMILY_V4;
    e.v4 = v4;
    return 0;
  }
  uint8_t v6[16];
  if (!parse_v6(addr, v6)) {
    DS_LOG("DNSC add server : Invalid ip address");
    return ZUBO_DNSC_E_INVALID_ADDR;
  }
  if (!valid_v6(v6)) {
    DS_LOG("DNSC add server : Invalid ipv6 dns address");
    return ZUBO_DNSC_E_INVALID_ADDR;
  }
  uint32_t scope_id = 0;
  static const uint8_t kLinkLocal[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
  // Compares the first 64 bits, fe80::/64. A link-local address means nothing without its
  // interface, so "fe80::1" alone is refused, while "fe80::1%ecm5" takes ecm5's ifIndex. For other
  // addresses the scope text is ignored and the id stays 0.
  if (memcmp(v6, kLinkLocal, 8) == 0) {
    net_iface *ifp = scope && *scope ? net_if_by_name(scope) : nullptr;
    if (!ifp) {
      DS_LOG("DNSC add server : Cannot get scope id");
      return ZUBO_DNSC_E_NO_SCOPE;
    }
    scope_id = ifp->mib.ifIndex;
  }
  for (uint32_t i = 0; i < ZUBO_DNSC_MAX_SERVERS; i++)
    if (server_table(link)[i].family == ZUBO_DNSC_FAMILY_V6 && memcmp(server_table(link)[i].v6, v6, 16) == 0) {
      DS_LOG("DNSC add server : svr is already added");
      return ZUBO_DNSC_E_DUPLICATE;
    }
  if (family_count(link, ZUBO_DNSC_FAMILY_V6) >= ZUBO_DNSC_MAX_SERVERS / 2) {
    DS_LOG("DNSC add server : max v6 server limit reached");
    return ZUBO_DNSC_E_TOO_MANY;
  }
  e = dnsc_server{};
  e.family = ZUBO_DNSC_FAMILY_V6;
  memcpy(e.v6, v6, 16);
  e.scope_id = scope_id;
  return 0;
}

// The record of a dotted IPv4 name.
char g_static_name[32];
// One record serves all dotted names: g_static_host points at these variables, so the next dotted
// lookup overwrites what an earlier caller was given.
uint32_t g_static_addr;
// The address and the null that ends the list.
char *g_static_addrs[2];
char *g_no_aliases[1];
zubo_dnsc_hostent g_static_host;

// Call with the DNS lock held; it may clear g_start. After a true result g_start can be
// dereferenced.
bool started_locked() { return start_of_this_run() && g_start->started; }

}  // namespace

extern "C" int zubo_dnsc_valid_ip(const zubo_dnsc_server_entry *a) {
  if (!a) return 0;
  if (a->family == ZUBO_DNSC_FAMILY_V4) return valid_v4(a->addr.v4) ? 1 : 0;
  if (a->family == ZUBO_DNSC_FAMILY_V6) return valid_v6(a->addr.v6) ? 1 : 0;
  return 0;
}

extern "C" int zubo_dnsc_start(void) {
  net_lock_guard l(NET_LOCK_DNS);
  if (!start_of_this_run()) {
    // Runs for the first start only; later ones find the record and just count. If the record
    // cannot be allocated, dnsc_deinit takes this step back, so a failed start leaves no client
    // state behind.
    if (dnsc_init() != 0) return -1;
    g_start = static_cast<start_record *>(net_zalloc(sizeof(start_record)));
    if (!g_start) {
      DS_LOG("DNSC start : DNSc info alloc failed");
      dnsc_deinit();
      return -1;
    }
    g_start_run = tx_port_run_count();
  }
  // A newly allocated record is expected to be zeroed and takes this branch; one that survived
  // earlier calls has started set.
  if (!g_start->started) {
    g_start->started = 1;
    g_start->refs = 1;
    DS_LOG("DNSC started");
  } else {
    g_start->refs++;
  }
  DS_LOG("DNSC start : Ref count = %d", (int)g_start->refs);
  return 0;
}

extern "C" int zubo_dnsc_stop(void) {
  net_lock_guard l(NET_LOCK_DNS);
  // A surplus stop succeeds without touching the count, which would otherwise wrap below 0.
  if (!started_locked()) return 0;
  g_start->refs--;
  DS_LOG("DNSC stop : Ref count = %d", (int)g_start->refs);
  // dnsc_deinit drops the server lists and the time-out with the client state. Until the next
  // start, calls that need dnscstatep return -1.
  if (g_start->refs == 0) {
    g_start->started = 0;
    DS_LOG("DNSC stopped");
    net_free(g_start);
    g_start = nullptr;
    dnsc_deinit();
  }
  return 0;
}

extern "C" int zubo_dnsc_command(int command) {
  if (command == 1) return zubo_dnsc_start();
  if (command == 2) return zubo_dnsc_stop();
  if (command != 0) DS_LOG("ZUBO DNSC command : Bad parameter");
  return -1;
}

extern "C" int zubo_dnsc_is_started(void) {
  net_lock_guard l(NET_LOCK_DNS);
  return started_locked() ? 1 : 0;
}

// The family in *address chooses the query, A or AAAA, and must be set by the caller. *address is
// replaced only on success.
extern "C" int zubo_dnsc_reshost(const char *host, zubo_dnsc_server_entry *address, const char *iface) {
  if (!host || !*host || !address ||
      (address->family != ZUBO_DNSC_FAMILY_V4 && address->family != ZUBO_DNSC_FAMILY_V6) || link_index(iface) == 255) {
    DS_LOG("ZUBO DNSC reshost : Bad parameter");
    return -1;
  }
  // This check takes and releases the DNS lock, so the lock is not held here during the resolution
  // that follows.
  if (!zubo_dnsc_is_started()) {
    DS_LOG("ZUBO DNSC reshost : DNSC not started");
    return -1;
  }
  auto *copy = static_cast<dnsc_query *>(net_zalloc(sizeof(dnsc_query)));
  if (!copy) return -1;
  const bool v4 = address->family == ZUBO_DNSC_FAMILY_V4;
  int err = in46_reshost(host, v4 ? DNSC_T_A : DNSC_T_AAAA, copy, 0, link_index(iface));
  if (err == 0) {
    zubo_dnsc_server_entry found{};
    found.family = address->family;
    // An answer without a record of the wanted family leaves the address zero, which the validity
    // check below turns into ZUBO_DNSC_E_INVALID_ADDR.
    if (v4)
      found.addr.v4 = copy->a_count ? copy->a[0] : 0;
    else if (copy->aaaa_count)
      memcpy(found.addr.v6, copy->aaaa[0], 16);
    net_free(copy);
    if (!zubo_dnsc_valid_ip(&found)) {
      DS_LOG(v4 ? "DNSC reshost : Invalid dns resolved ipv4 address" : "DNSC reshost : Invalid dns resolved ipv6 address");
      return ZUBO_DNSC_E_INVALID_ADDR;
    }
    *address = found;
    DS_LOG("DNSC reshost : DNS resolution Successfull!");
    return 0;
  }
  net_free(copy);
  DS_LOG("DNSC reshost : DNS resolution Failed! err = %d", err);
  return err;
}

extern "C" int zubo_dnsc_reshost_default(const char *host, zubo_dnsc_server_entry *address) {
  return zubo_dnsc_reshost(host, address, "rmnet_data0");
}

extern "C" int zubo_dnsc_add_server(const char *server, uint16_t index, const char *iface) {
  const uint8_t link = link_index(iface);
  if (!server || !*server || link == 255) {
    DS_LOG("ZUBO DNSC add server : Bad parameter");
    return -1;
  }
  net_lock_guard l(NET_LOCK_DNS);
  // A full link gives -1 before the text is parsed, even for a duplicate. The state exists before
  // the first start, so a started client is not required.
  if (!dnscstatep || dnscstatep->server_count[link] >= ZUBO_DNSC_MAX_SERVERS) {
    DS_LOG("ZUBO DNSC add server : dnscstatep not initialized or max servers limit on iface reached");
    return -1;
  }
  // Takes the lowest free slot; setting index ends the loop. If none is free, index stays 0xFFFF
  // and fails the range check below.
  if (index == ZUBO_DNSC_ANY_INDEX)
    for (uint16_t i = 0; i < ZUBO_DNSC_MAX_SERVERS && index == ZUBO_DNSC_ANY_INDEX; i++)
      if (!server_table(link)[i].family) index = i;
  if (index >= ZUBO_DNSC_MAX_SERVERS || dnscstatep->servers[link][index].family) {
    DS_LOG("ZUBO DNSC add server : Max server limit reached");
    return -1;
  }
  const int rc = add_at(link, index, server);
  // server_count must equal the number of slots with a non-zero family; zubo_dnsc_del_server
  // lowers it under the same rule.
  if (rc == 0) dnscstatep->server_count[link]++;
  return rc;
}

extern "C" int zubo_dnsc_add_server_default(const char *server, uint16_t index) {
  return zubo_dnsc_add_server(server, index, "rmnet_data0");
}

extern "C" int zubo_dnsc_del_server(uint16_t index, const char *iface) {
  const uint8_t link = link_index(iface);
  if (index >= ZUBO_DNSC_MAX_SERVERS || link == 255) {
    DS_LOG("ZUBO DNSC del server : Bad parameter");
    return -1;
  }
  net_lock_guard l(NET_LOCK_DNS);
  if (!dnscstatep) {
    DS_LOG("ZUBO DNSC del server : dnscstatep not initialized");
    return -1;
  }
  // The other servers keep their indexes, so a hole may remain, which the next add with the any
  // index fills. A free slot leaves the count alone and still returns 0.
  dnsc_server &e = dnscstatep->servers[link][index];
  if (e.family) {
    e = dnsc_server{};
    dnscstatep->server_count[link]--;
  }
  return 0;
}

extern "C" int zubo_dnsc_get_server_list(zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS], uint8_t iface_index) {
  if (!list || iface_index >= ZUBO_DNSC_LINKS) {
    DS_LOG("ZUBO DNSC get server list : Bad parameter");
    return -1;
  }
  net_lock_guard l(NET_LOCK_DNS);
  if (!dnscstatep) {
    DS_LOG("ZUBO DNSC get server list : dnscstatep not initialized");
    return -1;
  }
  // List positions are the slot indexes; free slots come back zeroed with family 0.
  for (uint32_t i = 0; i < ZUBO_DNSC_MAX_SERVERS; i++) {
    list[i] = zubo_dnsc_server_entry{};
    const dnsc_server &s = dnscstatep->servers[iface_index][i];
    list[i].family = s.family;
    if (s.family == ZUBO_DNSC_FAMILY_V4) list[i].addr.v4 = s.v4;
    else if (s.family == ZUBO_DNSC_FAMILY_V6) memcpy(list[i].addr.v6, s.v6, 16);
  }
  return 0;
}

extern "C" int zubo_dnsc_get_server_index(const char *server, uint16_t *index, const char *iface) {
  const uint8_t link = link_index(iface);
  // Bad parameters give -2 here, unlike the -1 of the add and delete calls, because -1 means the
  // server was not found.
  if (!server || !*server || !index || link == 255) return -2;
  char addr[64];
  // The scope is cut off and not compared: "fe80::1%ecm5" finds the server by its address alone.
  const char *pct = strchr(server, '%');
  const size_t len = pct ? (size_t)(pct - server) : strlen(server);
  if (len >= sizeof addr) return ZUBO_DNSC_E_INVALID_ADDR;
  memcpy(addr, server, len);
  addr[len] = 0;
  uint32_t v4 = 0;
  uint8_t v6[16];
  const bool is_v4 = parse_v4(addr, &v4);
  // v6 is filled only when the IPv4 parse failed, which is why the search tests is_v4 before
  // looking at it.
  if (!is_v4 && !parse_v6(addr, v6)) return ZUBO_DNSC_E_INVALID_ADDR;
  net_lock_guard l(NET_LOCK_DNS);
  if (!dnscstatep) return -1;
  for (uint16_t i = 0; i < ZUBO_DNSC_MAX_SERVERS; i++) {
    const dnsc_server &s = dnscstatep->servers[link][i];
    if ((is_v4 && s.family == ZUBO_DNSC_FAMILY_V4 && s.v4 == v4) ||
        (!is_v4 && s.family == ZUBO_DNSC_FAMILY_V6 && memcmp(s.v6, v6, 16) == 0)) {
      *index = i;
      return 0;
    }
  }
  return -1;
}

extern "C" zubo_dnsc_hostent *zubo_dnsc_get_host_by_name(const char *host) {
  if (!host) return nullptr;
  if (!zubo_dnsc_is_started()) {
    DS_LOG("ZUBO DNSC get host by name : dnsc not started");
    return nullptr;
  }
  uint32_t v4 = 0;
  // A dotted address is answered without a query. It has at most 15 characters, so the copy into
  // g_static_name is never cut.
  if (parse_v4(host, &v4)) {
    strncpy(g_static_name, host, sizeof g_static_name - 1);
    g_static_name[sizeof g_static_name - 1] = 0;
    g_static_addr = v4;
    g_static_addrs[0] = reinterpret_cast<char *>(&g_static_addr);
    g_static_addrs[1] = nullptr;
    g_no_aliases[0] = nullptr;
    g_static_host = {g_static_name, g_no_aliases, (int16_t)ZUBO_DNSC_FAMILY_V4, 4, g_static_addrs};
    return &g_static_host;
  }
  return reinterpret_cast<zubo_dnsc_hostent *>(dnsc_gethostbyname(host));
}

extern "C" zubo_dnsc_hostent *zubo_dnsc_get_host_by_name2(const char *host, int family) {
  if (family == (int)ZUBO_DNSC_FAMILY_V4) {
    return zubo_dnsc_get_host_by_name(host);
  }
  if (family != (int)ZUBO_DNSC_FAMILY_V6 || !host) return nullptr;
  if (!zubo_dnsc_is_started()) {
    DS_LOG("ZUBO DNSC get host by name : dnsc not started");
    return nullptr;
  }
  return reinterpret_cast<zubo_dnsc_hostent *>(dnsc_gethostbyname2(host, family));
}

extern "C" int zubo_dnsc_host_by_name(const char *host, zubo_dnsc_hostent *out) {
  if (!host || !*host || !out) return -2;
  // Checked here as well as in the lookup, so that a stopped client gives its own code and not the
  // -1 of a failed lookup.
  if (!zubo_dnsc_is_started()) return ZUBO_DNSC_E_NOT_STARTED;
  zubo_dnsc_hostent *h = zubo_dnsc_get_host_by_name(host);
  if (!h) return -1;
  *out = *h;
  return 0;
}

// Copies the record but not what it points to: the name and address list in *out still belong to
// the lookup's storage, so a later lookup may change them.
extern "C" int zubo_dnsc_host_by_name2(const char *host, int family, zubo_dnsc_hostent *out) {
  if (!host || !*host || !out || (family != (int)ZUBO_DNSC_FAMILY_V4 && family != (int)ZUBO_DNSC_FAMILY_V6))
    return -2;
  if (!zubo_dnsc_is_started()) return ZUBO_DNSC_E_NOT_STARTED;
  zubo_dnsc_hostent *h = zubo_dnsc_get_host_by_name2(host, family);
  if (!h) return -1;
  *out = *h;
  DS_LOG("ZUBO DNSC host by name2 : dnsc resolution success forhostname %s", host);
  return 0;
}

extern "C" int zubo_dnsc_set_client_timeout(uint32_t ms) {
  // Both ends are allowed: 500 and 65535 pass, 499 and 65536 do not.
  if (ms < 500 || ms > 65535) {
    DS_LOG("ZUBO DNSC set client timeout failed: Out of Range\n");
    return -1;
  }
  net_lock_guard l(NET_LOCK_DNS);
  if (!dnscstatep) return -1;
  dnscstatep->reply_timeout_ms = ms;
  DS_LOG("ZUBO DNSC set client timeout to %d msec", (int)ms);
  return 0;
}

// Gives 0 for missing state, an index out of range, a free slot, and a server stored without a
// scope; the caller cannot tell these apart.
extern "C" uint32_t zubo_dnsc_server_scope(uint8_t link, uint16_t index) {
  net_lock_guard l(NET_LOCK_DNS);
  return dnscstatep && link < ZUBO_DNSC_LINKS && index < ZUBO_DNSC_MAX_SERVERS ? dnscstatep->servers[link][index].scope_id
                                                                           : 0;
}

// 0 means there is no client state; zubo_dnsc_set_client_timeout cannot store it.
extern "C" uint32_t zubo_dnsc_client_timeout(void) {
  net_lock_guard l(NET_LOCK_DNS);
  return dnscstatep ? dnscstatep->reply_timeout_ms : 0;
}
