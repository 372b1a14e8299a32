// Addresses and UDP sockets of the agent. Addresses are shared through a
// five-entry cache keyed by the URI's scheme and authority, so that equal
// peers are one record whatever way they were met (resolved or received);
// the last reference frees it.
#include "network_abstraction.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

// Turns coap and coaps URIs into counted address records and moves datagrams between those records
// and a socket's IPv4 and IPv6 descriptors. A resolve tries the cache by URI prefix, then a host
// lookup, then the cache again by address, while a read looks its sender up by address alone. For
// secure records, reads pass through DTLS_Decrypt and sends through DTLS_Encrypt, and DTLS sends
// its own handshake flights back through sendUDP. A socket must be created, then set listening,
// before it has a descriptor to read or send on. Success or failure is returned, with the reason
// left in the socket's last_error.
#define LWM2M_SRC "network_abstraction_skerry"
#include "dtls_abstraction.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "tx_api.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

// The socket layer takes the address's own length: 16 bytes for IPv4, 28
// for IPv6 (a longer one is refused).
uint32_t address_length(int32_t family) { return family == NIMB_SOCKET_FAMILY_INET6 ? 28u : 16u; }


constexpr uint16_t k_coap_port = 5683;
constexpr uint16_t k_coaps_port = 5684;
constexpr int32_t k_would_block = 35;
// Counts consecutive failures in sendUDP, which sleeps 50 ms after each: about 6000 x 50 ms, or
// five minutes, before it gives up.
constexpr int k_max_send_failures = 6000;

// A slot is free when address is null. The prefix is the slot's own heap copy and is set whenever
// address is, because the resolver calls strlen on it without a check.
struct cache_entry {
  char *prefix;
  net_address *address;
};
cache_entry g_cache[NET_ADDRESS_CACHE];

// Swaps the two bytes, so it converts in both directions: 5683 is 0x1633 and becomes 0x3316, and a
// second call gives 0x1633 back.
uint16_t be16(uint16_t v) { return (uint16_t)(v >> 8 | v << 8); }

char *dup_n(const char *s, size_t n) {
  char *t = static_cast<char *>(nimb_os_malloc((uint32_t)n + 1));
  if (t) {
    memcpy(t, s, n);
    t[n] = 0;
  }
  return t;
}

size_t prefix_length(const char *uri, size_t len) {
  const char *sep = static_cast<const char *>(memchr(uri, ':', len));
  if (sep == nullptr || (size_t)(sep - uri) + 3 > len || sep[1] != '/' || sep[2] != '/') return 0;
  size_t at = (size_t)(sep - uri) + 3;
  while (at < len && uri[at] != '/') ++at;
  return at;
}

// Matches on family, address and port only. The caller gets the record without a new reference and
// must add one to keep it.
net_address *cached(const net_address *a) {
  for (cache_entry &e : g_cache)
    if (e.address && NetworkAddress_Compare(e.address, a) == 0) return e.address;
  return nullptr;
}

// Stores the record without counting a reference; the callers set refs themselves. False means
// that all slots are taken or the prefix could not be copied, and in both cases the record still
// belongs to the caller.
bool cache_insert(net_address *a, const char *prefix, size_t n) {
  for (cache_entry &e : g_cache) {
    if (e.address != nullptr) continue;
    e.prefix = dup_n(prefix, n);
    if (e.prefix == nullptr) return false;
    e.address = a;
    return true;
  }
  return false;
}

void clear_psk(net_address *a);

// A sender nobody resolved holds only the cache's reference: with the cache
// full it makes room, so datagrams from ever new ports cannot pile up
// records that nothing would free.
bool evict_received_only() {
  for (cache_entry &e : g_cache) {
    // An empty uri marks a record made from a received datagram. A DTLS session adds its own
    // reference, so a peer with a live session has refs of at least 2 and stays.
    if (e.address == nullptr || e.address->uri[0] != 0 || e.address->refs != 1) continue;
    net_address *a = e.address;
    nimb_os_free(e.prefix);
    e.prefix = nullptr;
    e.address = nullptr;
    clear_psk(a);
    nimb_os_free(a);
    return true;
  }
  return false;
}

void clear_psk(net_address *a) {
  // The wipe needs the old key length, so it has to come before psk_key_len is cleared.
  if (a->psk_key) memset(a->psk_key, 0, a->psk_key_len);
  nimb_os_free(a->psk_identity);
  nimb_os_free(a->psk_key);
  a->psk_identity = nullptr;
  a->psk_key = nullptr;
  a->psk_key_len = 0;
}

// Numeric addresses are taken as they are, without a lookup. Names are asked for as IPv4 first and
// as IPv6 only if that gives nothing, and the first address of the answer is used. The new record
// has refs 0, which NetworkAddress_Resolve uses to tell it from a cached one.
net_address *resolve_host(const char *host, uint16_t port) {
  net_address *a = NetworkAddress_New(host, port);
  if (a != nullptr) return a;
  int32_t cid = getTaskContext(0);
  for (int32_t family : {NIMB_SOCKET_FAMILY_INET, NIMB_SOCKET_FAMILY_INET6}) {
    nimb_hostent he, *res = nullptr;
    char buf[256];
    int32_t err = 0;
    if (nimb_socket_bsd_get_host_by_name_2_r_cid(host, family, &he, buf, sizeof buf, &res, &err,
                                                 (uint8_t)(cid < 0 ? 0 : cid)) != 0 ||
        res == nullptr || res->h_addr_list == nullptr || res->h_addr_list[0] == nullptr)
      continue;
    a = static_cast<net_address *>(nimb_os_malloc(sizeof(net_address)));
    if (a == nullptr) return nullptr;
    memset(a, 0, sizeof *a);
    a->sa.family = (uint8_t)family;
    a->sa.port = be16(port);
    if (family == NIMB_SOCKET_FAMILY_INET)
      memcpy(&a->sa.u.v4.address, res->h_addr_list[0], 4);
    else
      memcpy(a->sa.u.v6.address, res->h_addr_list[0], 16);
    return a;
  }
  return nullptr;
}

// Errors that end a send at once; sendUDP retries after any other.
bool fatal_send_error(int32_t e) { return e == 7 || e == 10 || e == 23 || e == 26; }

}  // namespace

extern "C" {

// Accepts numeric addresses only and takes the port in host order. The record comes back with refs
// 0 and outside the cache, so the caller has to set the count.
net_address *NetworkAddress_New(const char *text, uint16_t port) {
  if (text == nullptr) return nullptr;
  nimb_sockaddr sa;
  memset(&sa, 0, sizeof sa);
  // The address bytes are already zero from the memset, so only the family is needed.
  if (strcmp(text, "0.0.0.0") == 0) {
    sa.family = NIMB_SOCKET_FAMILY_INET;
  } else if (nimb_socket_bsd_inet_pton(NIMB_SOCKET_FAMILY_INET, text, &sa.u.v4.address) == 1) {
    sa.family = NIMB_SOCKET_FAMILY_INET;
  } else if (nimb_socket_bsd_inet_pton(NIMB_SOCKET_FAMILY_INET6, text, sa.u.v6.address) == 1) {
    sa.family = NIMB_SOCKET_FAMILY_INET6;
  } else {
    return nullptr;
  }
  sa.port = be16(port);
  auto *a = static_cast<net_address *>(nimb_os_malloc(sizeof(net_address)));
  if (a == nullptr) return nullptr;
  memset(a, 0, sizeof *a);
  a->sa = sa;
  return a;
}

// Returns a record with one reference added for the caller, to be given back with
// NetworkAddress_Free. The URI need not be terminated if length bounds it. Null means a malformed
// URI, an unknown scheme, a failed lookup or no memory.
net_address *NetworkAddress_Resolve(const char *uri, int length) {
  if (uri == nullptr || length <= 0) return nullptr;
  size_t len = strnlen(uri, (size_t)length);
  size_t plen = prefix_length(uri, len);
  if (plen == 0) return nullptr;
  // A hit here avoids the host lookup. The scheme is part of the key, so coap and coaps URIs of
  // one host do not match each other at this point.
  for (cache_entry &e : g_cache) {
    if (e.address && strlen(e.prefix) == plen && memcmp(e.prefix, uri, plen) == 0) {
      ++e.address->refs;
      return e.address;
    }
  }
  const char *sep = static_cast<const char *>(memchr(uri, ':', len));
  size_t scheme = (size_t)(sep - uri);
  bool secure;
  uint16_t port;
  if (scheme == 4 && memcmp(uri, "coap", 4) == 0) {
    secure = false, port = k_coap_port;
  } else if (scheme == 5 && memcmp(uri, "coaps", 5) == 0) {
    secure = true, port = k_coaps_port;
  } else {
    return nullptr;
  }
  const char *h = uri + scheme + 3, *end = uri + plen;
  char host[128];
  size_t hlen;
  const char *after;
  // An IPv6 literal contains colons, so its end is found by the bracket: "[::1]:5684" gives the
  // host "::1" and leaves after at ":5684".
  if (h < end && *h == '[') {
    const char *close = static_cast<const char *>(memchr(h, ']', (size_t)(end - h)));
    if (close == nullptr) return nullptr;
    hlen = (size_t)(close - h - 1);
    // Refusing a length equal to the buffer keeps a byte for the terminator, so a host has at most
    // 127 characters.
    if (hlen >= sizeof host) return nullptr;
    memcpy(host, h + 1, hlen);
    after = close + 1;
  } else {
    const char *colon = static_cast<const char *>(memchr(h, ':', (size_t)(end - h)));
    after = colon ? colon : end;
    hlen = (size_t)(after - h);
    if (hlen >= sizeof host) return nullptr;
    memcpy(host, h, hlen);
  }
  host[hlen] = 0;
  if (hlen == 0) return nullptr;
  if (after < end) {
    if (*after != ':' || after + 1 == end) return nullptr;
    uint32_t p = 0;
    for (const char *c = after + 1; c < end; ++c) {
      if (*c < '0' || *c > '9') return nullptr;
      p = p * 10u + (uint32_t)(*c - '0');
      // Checked after each digit, so p never exceeds 65535 x 10 + 9 before the test and cannot
      // wrap, however many digits follow.
      if (p > 65535) return nullptr;
    }
    port = (uint16_t)p;
  }
  if (port == 0) return nullptr;
  net_address *a = resolve_host(host, port);
  if (a == nullptr) return nullptr;
  a->secure = secure;
  clear_psk(a);
  if (net_address *same = cached(a)) {
    // Filling in the uri also takes a record that was only received off the list of those
    // evict_received_only may free.
    if (same->uri[0] == 0) snprintf(same->uri, sizeof same->uri, "%.*s", (int)len, uri);
    same->secure = secure;
    nimb_os_free(a);
    a = same;
  }
  // Only a record fresh from resolve_host has refs 0 here. If no slot can be found it is still
  // returned, but later resolves will not find it.
  if (a->refs == 0) {
    if (!cache_insert(a, uri, plen) && evict_received_only()) cache_insert(a, uri, plen);
    snprintf(a->uri, sizeof a->uri, "%.*s", (int)len, uri);
  }
  ++a->refs;
  return a;
}

// Clears the caller's pointer in every case, so the same variable can be passed again without
// effect. With a count of 0 or 1 the record itself goes.
void NetworkAddress_Free(net_address **ap) {
  if (ap == nullptr || *ap == nullptr) return;
  net_address *a = *ap;
  *ap = nullptr;
  if (a->refs > 1) {
    --a->refs;
    return;
  }
  // The slot is emptied before the memory is released, otherwise a later lookup would compare
  // against a freed record.
  for (cache_entry &e : g_cache) {
    if (e.address != a) continue;
    nimb_os_free(e.prefix);
    e.prefix = nullptr;
    e.address = nullptr;
  }
  clear_psk(a);
  nimb_os_free(a);
}

void network_address_reset_state(void) {
  for (cache_entry &e : g_cache) e = cache_entry{};
}

// Zero means same family, address and port; secure and the PSK are not compared. Do not sort by
// the result: a null or a family mismatch gives -1 whichever way round the arguments are.
int NetworkAddress_Compare(const net_address *a, const net_address *b) {
  if (a == nullptr || b == nullptr || a->sa.family != b->sa.family) return -1;
  int r;
  if (a->sa.family == NIMB_SOCKET_FAMILY_INET)
    r = memcmp(&a->sa.u.v4.address, &b->sa.u.v4.address, 4);
  else if (a->sa.family == NIMB_SOCKET_FAMILY_INET6)
    r = memcmp(a->sa.u.v6.address, b->sa.u.v6.address, 16);
  else
    return -1;
  if (r != 0) return r;
  if (a->sa.port == b->sa.port) return 0;
  // Ports are stored byte-swapped, so they are swapped back to compare by their numeric value.
  return be16(a->sa.port) > be16(b->sa.port) ? 1 : -1;
}

// Out-of-range input is ignored without a report: the identity must have 1 to 126 characters and
// the key 1 to 127 bytes, which also fits the one-byte length.
void NetworkAddress_SetPSK(net_address *a, const char *identity, const uint8_t *key, int key_length) {
  if (a == nullptr || identity == nullptr || key == nullptr) return;
  size_t ilen = strlen(identity);
  if (ilen < 1 || ilen > NET_PSK_IDENTITY_MAX || key_length < 1 || key_length > (int)NET_PSK_KEY_MAX) return;
  if (a->psk_identity && strcmp(a->psk_identity, identity) == 0 && a->psk_key_len == key_length &&
      memcmp(a->psk_key, key, (size_t)key_length) == 0)
    return;
  // Both copies are made before the old pair is cleared, so running out of memory leaves the
  // previous PSK in place and never an identity without its key.
  char *id = dup_n(identity, ilen);
  auto *k = static_cast<uint8_t *>(nimb_os_malloc((uint32_t)key_length));
  if (id == nullptr || k == nullptr) {
    nimb_os_free(id);
    nimb_os_free(k);
    return;
  }
  memcpy(k, key, (size_t)key_length);
  clear_psk(a);
  a->psk_identity = id;
  a->psk_key = k;
  a->psk_key_len = (uint8_t)key_length;
}

// The copy holds no pointers and no reference, so it may outlive the record. Its length is the
// size of the whole sockaddr for both families.
void NetworkAddress_ToPeer(const net_address *a, PeerAddress *out) {
  if (a == nullptr || out == nullptr) return;
  memset(out, 0, sizeof *out);
  out->length = sizeof a->sa;
  out->sa = a->sa;
  out->secure = a->secure;
}

int NetworkAddress_IsSecure(const net_address *a) { return a != nullptr && a->secure; }

// Opens no descriptor yet. A null or empty address leaves bound null, which makes
// NetworkSocket_StartListening try both families; a given address must be numeric.
NetworkSocket *NetworkSocket_New(const char *address, uint8_t kind, uint16_t port) {
  auto *s = static_cast<NetworkSocket *>(nimb_os_malloc(sizeof(NetworkSocket)));
  if (s == nullptr) return nullptr;
  memset(s, 0, sizeof *s);
  // Descriptor 0 counts as open in the checks here, so the zeros from the memset would make the
  // socket look open and get closed later.
  s->fd4 = s->fd6 = -1;
  s->kind = kind;
  s->port = port;
  if (address != nullptr && address[0] != 0) {
    s->bound = NetworkAddress_New(address, port);
    if (s->bound == nullptr) {
      nimb_os_free(s);
      return nullptr;
    }
    // NetworkAddress_New leaves the count at 0. This one reference is the socket's, given back in
    // NetworkSocket_Free.
    s->bound->refs = 1;
  }
  DTLS_SetRawSend(sendUDP);
  return s;
}

// Succeeds when at least one family could be bound. A family that fails is logged and keeps -1,
// and the other is still tried.
int NetworkSocket_StartListening(NetworkSocket *s) {
  if (s == nullptr) return 0;
  int32_t type = (s->kind & NET_SOCKET_STREAM) ? 1 : 2;
  int32_t proto = (s->kind & NET_SOCKET_STREAM) ? 6 : 17;
  int32_t cid = getTaskContext(0);
  bool any = false;
  for (int32_t family : {NIMB_SOCKET_FAMILY_INET, NIMB_SOCKET_FAMILY_INET6}) {
    if (s->bound && s->bound->sa.family != family) continue;
    int32_t fd = nimb_socket_bsd_socket(family, type, proto);
    if (fd < 0) {
      LWM2M_ERR("NetworkSocket_StartListening nimb_socket_bsd_socket ERROR ");
      continue;
    }
    if (cid >= 0 && nimb_socket_set_cid(fd, (uint8_t)cid) != 0)
      LWM2M_ERR("NetworkSocket_StartListening nimb_socket_set_cid ERROR ");
    const uint32_t on = 1;
    nimb_socket_bsd_ioctl(fd, 1, &on);
    nimb_sockaddr local;
    memset(&local, 0, sizeof local);
    // Without a bound address the zeroed one stands, which binds to every local interface.
    if (s->bound) local = s->bound->sa;
    local.family = (uint8_t)family;
    local.port = be16(s->port);
    if (nimb_socket_bsd_bind(fd, &local, address_length(family)) != 0) {
      if (family == NIMB_SOCKET_FAMILY_INET)
        LWM2M_ERR("Failed to bind to ip4 socket. Error %d\n", (int)nimb_socket_errno());
      else
        LWM2M_ERR("Failed to bind to ip6 socket\n");
      nimb_socket_bsd_close(fd);
      continue;
    }
    (family == NIMB_SOCKET_FAMILY_INET ? s->fd4 : s->fd6) = fd;
    any = true;
  }
  return any;
}

// Tries both descriptors even if the first fails. With none open there is nothing to do and it
// returns 1.
int NetworkSocket_BindToCid(NetworkSocket *s, uint8_t cid) {
  if (s == nullptr) return 0;
  bool ok = true;
  for (int32_t fd : {s->fd4, s->fd6})
    if (fd >= 0 && nimb_socket_set_cid(fd, cid) != 0) ok = false;
  return ok;
}

int NetworkSocket_Check(const NetworkSocket *s, uint8_t) {
  if (s == nullptr) return -1;
  if (NetworkSocket_GetDescriptor(s) < 0) return 0;
  // Read and Send clear last_error when they start, so this reflects the latest operation only. A
  // failed receive, NET_ERR_RECEIVE, does not make the socket unusable.
  return s->last_error == NET_ERR_NETWORK_GONE || s->last_error == NET_ERR_CLOSED ? 0 : 1;
}

int32_t NetworkSocket_GetDescriptor(const NetworkSocket *s) {
  if (s == nullptr) return -1;
  // With both families open only the IPv4 descriptor is reported, although NetworkSocket_Read
  // polls both.
  return s->fd4 >= 0 ? s->fd4 : s->fd6;
}

// Returns 1 with a length of 0 when nothing is waiting, so callers must look at the length too; 0
// means an error, kept in last_error. The record put in from is borrowed: take a reference to keep
// it, since a later read or resolve may evict it.
int NetworkSocket_Read(NetworkSocket *s, uint8_t *buffer, int size, net_address **from, int *length) {
  if (s == nullptr) return 0;
  s->last_error = NET_ERR_NONE;
  if (buffer == nullptr || size < 1 || length == nullptr) {
    s->last_error = NET_ERR_ARGS;
    return 0;
  }
  *length = 0;
  if (s->kind & NET_SOCKET_STREAM) {
    int32_t n = nimb_socket_bsd_recv(s->fd4, buffer, size, 0);
    int32_t e = n < 0 ? nimb_socket_errno() : 0;
    // A stream read of 0 bytes is the peer's orderly close; the two error codes are reported the
    // same way.
    if (n == 0 || e == 26 || e == 7) {
      s->last_error = NET_ERR_CLOSED;
      return 0;
    }
    if (n < 0) return e == k_would_block ? 1 : (s->last_error = NET_ERR_RECEIVE, 0);
    *length = n;
    return 1;
  }
  if (from == nullptr) {
    s->last_error = NET_ERR_ARGS;
    return 0;
  }
  nimb_sockaddr sa;
  int32_t n = -1;
  // These starting values make a socket without descriptors read as nothing waiting rather than as
  // an error.
  int32_t e = k_would_block;
  for (int32_t fd : {s->fd4, s->fd6}) {
    if (fd < 0) continue;
    uint32_t salen = sizeof sa;
    memset(&sa, 0, sizeof sa);
    n = nimb_socket_bsd_recvfrom(fd, buffer, size, 0x20, &sa, &salen);
    if (n > 0) break;
    // An empty datagram is treated like nothing waiting, so the loop goes on to the IPv6
    // descriptor. A real error ends the loop instead.
    e = n < 0 ? nimb_socket_errno() : k_would_block;
    if (e != k_would_block) break;
  }
  if (n <= 0) {
    if (e == k_would_block) return 1;
    s->last_error = NET_ERR_RECEIVE;
    return 0;
  }
  net_address probe;
  memset(&probe, 0, sizeof probe);
  probe.sa = sa;
  net_address *a = cached(&probe);
  if (a == nullptr) {
    a = static_cast<net_address *>(nimb_os_malloc(sizeof(net_address)));
    if (a == nullptr) {
      s->last_error = NET_ERR_RECEIVE;
      return 0;
    }
    memset(a, 0, sizeof *a);
    a->sa = sa;
    a->secure = (s->kind & NET_SOCKET_COAPS) ? 1 : 0;
    // This reference belongs to the cache, not to the caller.
    a->refs = 1;
    char prefix[80];
    // No URI is known for this sender, so the record's own address makes a prefix that differs
    // from those of other live records.
    int pl = snprintf(prefix, sizeof prefix, "%s://peer-%p", a->secure ? "coaps" : "coap", (void *)a);
    if (!cache_insert(a, prefix, (size_t)pl) && !(evict_received_only() && cache_insert(a, prefix, (size_t)pl))) {
      // No room and nothing to give up: the datagram is dropped, not the memory.
      nimb_os_free(a);
      s->last_error = NET_ERR_RECEIVE;
      return 0;
    }
  }
  *from = a;
  if (a->secure) {
    static uint8_t plain[DTLS_BUFFER_SIZE];
    int plen = 0;
    // Handshake records carry no data for the caller, so during a handshake reads end here with
    // NET_ERR_RECEIVE even while it makes progress.
    if (!DTLS_Decrypt(a, buffer, n, plain, sizeof plain, &plen, s) || plen <= 0) {
      s->last_error = NET_ERR_RECEIVE;
      return 0;
    }
    if (plen > size) plen = size;
    memcpy(buffer, plain, (size_t)plen);
    *length = plen;
    return 1;
  }
  *length = n;
  return 1;
}

// Returns 1 only when the whole length went out. It blocks the calling task while it retries, and
// that includes DTLS handshake flights, which are sent through here too.
int sendUDP(NetworkSocket *s, const net_address *to, const uint8_t *data, int length) {
  if (s == nullptr || to == nullptr || data == nullptr) return 0;
  int32_t fd = (to->sa.family == NIMB_SOCKET_FAMILY_INET6 && s->fd6 >= 0) ? s->fd6 : s->fd4;
  int sent = 0, failures = 0;
  int32_t last = 0;
  while (sent < length && failures <= k_max_send_failures) {
    int32_t n = nimb_socket_bsd_sendto(fd, data + sent, length - sent, 0, &to->sa, address_length(to->sa.family));
    if (n > 0) {
      sent += n;
      // Progress resets the count, so the limit applies to failures in a row.
      failures = 0;
      continue;
    }
    last = nimb_socket_errno();
    if (fatal_send_error(last)) {
      // From here NetworkSocket_Check reports 0 until the next read or send clears the error.
      s->last_error = NET_ERR_NETWORK_GONE;
      break;
    }
    ++failures;
    tx_thread_sleep(nimb_os_ms2ticks(50));
  }
  LWM2M_DBG("sendUDP: sentBytes %d, lastError %d\n", sent, (int)last);
  return sent == length;
}

int32_t NetworkSocket_Send(NetworkSocket *s, net_address *to, const uint8_t *data, int length) {
  if (s == nullptr) return NET_SEND_NOT_UDP;
  s->last_error = NET_ERR_NONE;
  if (data == nullptr || length < 1) {
    s->last_error = NET_ERR_ARGS;
    return NET_SEND_FAILED;
  }
  if (!(s->kind & NET_SOCKET_UDP)) return NET_SEND_NOT_UDP;
  if (to == nullptr) {
    s->last_error = NET_ERR_ARGS;
    return NET_SEND_FAILED;
  }
  if (to->secure) {
    static uint8_t cipher[DTLS_BUFFER_SIZE];
    int clen = 0;
    // Pending means this datagram was neither sent nor queued, so the caller has to send it again.
    // The first send to a new peer only starts the handshake, and later ones also return pending
    // until the session is connected. A failed encryption gives the same result.
    if (!DTLS_Encrypt(to, data, length, cipher, sizeof cipher, &clen, s)) return NET_SEND_PENDING;
    return sendUDP(s, to, cipher, clen) ? NET_SEND_OK : NET_SEND_FAILED;
  }
  return sendUDP(s, to, data, length) ? NET_SEND_OK : NET_SEND_FAILED;
}

// Only marks the calling task's session. The next send drops it and returns pending, and the send
// after that starts the new handshake. Returns -2 for a null address and -1 when there is no
// session.
int32_t NetworkAddress_ForceHSResume(net_address *address) { return DTLS_ForceHSResume(address); }

// DTLS sessions opened through this socket are not closed here; they belong to the task and take
// the socket passed with the next encrypt or decrypt.
void NetworkSocket_Free(NetworkSocket **sp) {
  if (sp == nullptr || *sp == nullptr) return;
  NetworkSocket *s = *sp;
  for (int32_t fd : {s->fd4, s->fd6})
    if (fd >= 0) nimb_socket_bsd_close(fd);
  NetworkAddress_Free(&s->bound);
  nimb_os_free(s);
  *sp = nullptr;
}

}  // extern "C"
