// Address text conversion and host resolution over the DNS client.
#include "net_resolv.h"

#include <stdio.h>
#include <string.h>

#include "f3_msg.h"

// Converts addresses between text and network-order bytes, and resolves host names through
// dnsc_query_copy. The parsers return null on success and an error text on failure; net_inet_pton
// turns that into a result code and leaves its reason in this global, which a later success does
// not clear. dns_resolve first tries the name as an IPv4 literal if its caller asks for that, then
// queries for A and, if that fails, for AAAA. Queries run under NET_LOCK_DNS, which
// dns_resolve_wait gives up between attempts.
const char *net_pton_error;

namespace {

// 384000 cticks over 20 s means 19200 cticks a second.
constexpr uint32_t kWaitCticks = 384000;  // 20 s
constexpr uint32_t kRetryMs = 50;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns null on success, else the reason. out is written only once exactly eight groups are
// stored, so a failure leaves it untouched.
const char *parse_ipv6(const char *text, uint8_t *out) {
  uint32_t colons = 0;
  for (const char *p = text; *p; p++) colons += *p == ':';
  if (colons < 2 || colons > 7) return "must have 2-7 colons";
  uint16_t groups[8] = {};
  uint32_t n = 0;
  // Refuses a ninth group, which keeps writes inside groups.
  auto store = [&](uint16_t v) {
    if (n >= 8) return false;
    groups[n++] = v;
    return true;
  };
  const char *p = text;
  // A leading colon has an empty group before it, stored as zero: "::1" gives 1 zero here, 6 from
  // the second colon, then the 1, eight in all.
  if (*p == ':') {
    if (!store(0)) return "internal";
    p++;
  }
  while (static_cast<unsigned char>(*p) > 32) {
    if (*p == ':') {
      // A colon met here follows another colon, so it stands for the zeros left out. "1::2" has 2
      // colons and gets 8 - 2 = 6 zeros between its two groups.
      for (uint32_t i = 0; i < 8 - colons; i++)
        if (!store(0)) return "internal";
      p++;
      // Text ending in "::" has an empty last group too: "fe80::" is 1 group, 6 zeros and this
      // one.
      if (static_cast<unsigned char>(*p) <= 32 && !store(0)) return "internal";
      continue;
    }
    while (*p == ' ' || *p == '\t') p++;
    const char first = *p;
    uint32_t v = 0;
    for (;; p++) {
      // Drops the 0 of a "0x" prefix, so "0x12" reads as 12 hex.
      if (*p == 'x') {
        v = 0;
        continue;
      }
      const int h = hexval(*p);
      if (h < 0) break;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    // Zero is accepted only when written with a leading 0; a character that is no hex digit also
    // leaves v at 0 and is caught here.
    if ((v & 0xFFFFu) == 0 && first != '0') return "must be hex numbers or colons";
    // A dotted IPv4 tail is no group: ::ffff:1.2.3.4 must not read as
    // ::ffff:0:1.
    if (*p == '.') return "too short - missing colon?";
    if (!store(static_cast<uint16_t>(v))) return "internal";
    const char *colon = strchr(p, ':');
    if (!colon) break;
    p = colon + 1;
  }
  if (n != 8) return "too short - missing colon?";
  for (uint32_t i = 0; i < 8; i++) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return nullptr;
}

}  // namespace

// Both outputs are written only on success; dns_resolve relies on this when a host name fails to
// parse as an address.
extern "C" const char *net_parse_ipv4(uint32_t *address, uint8_t *prefix_length, const char *text) {
  if (!address || !prefix_length || !text) return "NULL pointers";
  uint32_t dots = 0;
  for (const char *p = text; *p; p++) {
    if (*p == '.')
      dots++;
    else if (*p < '0' || *p > '9')
      return "all chars must be digits (0-9) or dots (.)";
  }
  if (dots < 1 || dots > 3) return "string must contain 1 - 3 dots (.)";
  uint32_t parts[4] = {};
  uint32_t count = 0;
  const char *p = text;
  for (;;) {
    uint32_t v = 0;
    uint32_t digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      // Checked after each digit, so a long run of digits cannot overflow v.
      if (v > 255) return "each number must be less than 255";
      digits++;
    }
    // An empty part ("1..2", ".1.2") is no number.
    if (!digits) return "all chars must be digits (0-9) or dots (.)";
    // At most 3 dots were counted, so count cannot pass 4.
    parts[count++] = v;
    if (!*p) break;
    p++;
  }
  uint8_t b[4] = {};
  b[0] = static_cast<uint8_t>(parts[0]);
  if (count == 2) {
    b[3] = static_cast<uint8_t>(parts[1]);
  } else if (count == 3) {
    b[2] = static_cast<uint8_t>(parts[1]);
    b[3] = static_cast<uint8_t>(parts[2]);
  } else {
    b[1] = static_cast<uint8_t>(parts[1]);
    b[2] = static_cast<uint8_t>(parts[2]);
    b[3] = static_cast<uint8_t>(parts[3]);
  }
  // Copied bytewise, so the word holds network order on any host. The prefix follows the first
  // byte: 10 gives 8, 172 gives 16, 192 gives 24.
  memcpy(address, b, 4);
  *prefix_length = b[0] < 128 ? 8 : b[0] < 192 ? 16 : 24;
  return nullptr;
}

extern "C" uint32_t net_ipv4_aton(const char *text) {
  uint32_t a = 0;
  uint8_t prefix = 0;
  return net_parse_ipv4(&a, &prefix, text) ? 0 : a;
}

// Returns 0 on success, 1 for bad text or a null pointer and -1 for an unknown family, unlike the
// POSIX inet_pton, where 1 is success. Families are 2 for IPv4 and 3 for IPv6.
extern "C" int net_inet_pton(int family, const char *text, void *out) {
  if (family != 2 && family != 3) {
    net_pton_error = "bad domain";
    return -1;
  }
  if (!text || !out) return 1;
  if (family == 2) {
    uint32_t a = 0;
    uint8_t prefix = 0;
    if (net_parse_ipv4(&a, &prefix, text)) {
      net_pton_error = "IPv4 address parse failure";
      return 1;
    }
    memcpy(out, &a, 4);
    return 0;
  }
  uint8_t v6[16];
  if (const char *err = parse_ipv6(text, v6)) {
    net_pton_error = err;
    return 1;
  }
  memcpy(out, v6, 16);
  return 0;
}

// buffer needs up to 40 bytes: eight groups of 4 digits, 7 colons and the terminator.
extern "C" char *net_ipv6_to_text(const uint8_t *a, char *buffer) {
  if (!a || !buffer) return nullptr;
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int run = -1, run_end = -1;
  // Picks the first run of zero groups, not the longest, and even a single zero counts:
  // 1:0:2:0:0:0:0:3 becomes "1::2:0:0:0:0:3".
  for (int i = 0; i < 8; i++)
    if (g[i] == 0) {
      run = i;
      run_end = i;
      while (run_end + 1 < 8 && g[run_end + 1] == 0) run_end++;
      break;
    }
  char *o = buffer;
  for (int i = 0; i < 8; i++) {
    if (i == run) {
      o += sprintf(o, "::");
      i = run_end;
      continue;
    }
    // The group right after the run needs no colon, as "::" already ends in one.
    if (i > 0 && i != run_end + 1) *o++ = ':';
    o += sprintf(o, "%X", g[i]);
  }
  *o = 0;
  return buffer;
}

extern "C" char *net_inet_ntop(int family, const void *address, char *buffer, uint32_t size) {
  if (!address || !buffer) return nullptr;
  char text[48];
  if (family == 2) {
    const auto *b = static_cast<const uint8_t *>(address);
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else if (family == 3) {
    net_ipv6_to_text(static_cast<const uint8_t *>(address), text);
  } else {
    return nullptr;
  }
  const size_t len = strlen(text);
  if (len >= size) return nullptr;
  memcpy(buffer, text, len + 1);
  return buffer;
}

// Makes one query and does not wait: a pending one is logged as a timeout and its code returned.
// The lock is held until return.
extern "C" int in46_reshost(const char *name, uint8_t qtype, dnsc_query *copy, uint32_t, uint32_t slot) {
  net_lock_guard hold(NET_LOCK_DNS);
  if (!dnscstatep || slot >= DNSC_SLOTS || dnscstatep->server_count[slot] == 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "in46_reshost : DNSC not initialized or DNS servers not set ");
    return DNSC_E_NAME;
  }
  if (!name) return DNSC_E_NAME;
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_MED, "in46_reshost : Resolving DNS for %s", name);
  char *trimmed = nullptr;
  const size_t len = strnlen(name, DNSC_NAME_MAX);
  if (len && name[len - 1] == '.') {
    trimmed = static_cast<char *>(net_zalloc(static_cast<uint32_t>(len)));
    if (!trimmed) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "in46_reshost : malloc allocation failure ");
      return DNSC_E_NO_MEMORY;
    }
    // One final dot is dropped; the last of the len zeroed bytes ends the string.
    memcpy(trimmed, name, len - 1);
  }
  const int rc = dnsc_query_copy(trimmed ? trimmed : name, copy, qtype, slot);
  if (rc == 0)
    F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_MED, "in46_reshost : DNS Resolution successfull for %s", name);
  else if (rc == DNSC_E_PENDING)
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "in46_reshost : DNS timeout");
  else
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "in46_reshost : DNS error, rcode = %d\n", rc);
  net_free(trimmed);
  return rc;
}

extern "C" int dns_resolve_wait(const char *name, dnsc_query *copy, uint8_t qtype, uint32_t flags) {
  // Taken before the lock, so time spent waiting for it counts. The loop tests the signed
  // difference, which stays right when the clock wraps.
  const uint32_t deadline = net_cticks() + kWaitCticks;
  net_lock(NET_LOCK_DNS, -1);
  int rc = dnsc_query_copy(name, copy, qtype, 0);
  // A pending query is asked again until it is answered or the 20 s are
  // up; a server's answer, even a failing one, is final.
  while ((flags & DNS_RESOLVE_WAIT) && rc == DNSC_E_PENDING && static_cast<int32_t>(deadline - net_cticks()) > 0) {
    // The lock is let go during the sleep so that other users of it can run.
    net_unlock(NET_LOCK_DNS);
    net_sleep_ms(kRetryMs);
    net_lock(NET_LOCK_DNS, -1);
    rc = dnsc_query_copy(name, copy, qtype, 0);
  }
  net_unlock(NET_LOCK_DNS);
  return rc;
}

// A nonzero *ipv4 on entry asks for name to be tried as a literal address first, which needs no
// DNS client.
extern "C" int dns_resolve(const char *name, uint32_t *ipv4, uint8_t *ipv6, uint32_t flags) {
  if (ipv4 && *ipv4) {
    uint8_t prefix = 0;
    if (net_parse_ipv4(ipv4, &prefix, name) == nullptr) return 0;
  }
  if (!dnscstatep) return DNSC_E_NAME;
  // The record copy is 1.5 KB: kept off the caller's stack.
  auto *copy = static_cast<dnsc_query *>(net_zalloc(sizeof(dnsc_query)));
  if (!copy) return DNSC_E_NO_MEMORY;
  int rc = -1;
  if (ipv4) rc = dns_resolve_wait(name, copy, DNSC_T_A, flags);
  // AAAA is tried only after A failed or was not wanted. Each wait has its own 20 s, so both
  // together can take about 40 s.
  if (rc != 0 && ipv6) rc = dns_resolve_wait(name, copy, DNSC_T_AAAA, flags);
  if (rc == 0) {
    // An output is written only if the record has an address of its type; otherwise it keeps its
    // old value, even when 0 is returned.
    if (copy->qtype == DNSC_T_A && ipv4 && copy->a_count) *ipv4 = copy->a[0];
    if (copy->qtype == DNSC_T_AAAA && ipv6 && copy->aaaa_count) memcpy(ipv6, copy->aaaa[0], 16);
  }
  net_free(copy);
  return rc;
}
