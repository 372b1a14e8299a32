// The client's judgement of the server after a handshake: the chain
// against the object's CA list, the name, the validity dates. A client
// whose object holds no CA list has nothing to trust the chain with: it
// fails, unless the caller turned the chain check off for the connection.
#include <string.h>

#include "f3_msg.h"
#include "ssl_internal.h"
#include "time_genoff.h"

namespace {

#define VLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)

constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertCertificateExpired = 45;
constexpr uint8_t kAlertCertificateUnknown = 46;
constexpr uint32_t kTimeOfDayBase = 1;

// The system's time of day is known once its base has been set in this
// boot: by the network's time the modem reports, or by a local set. Before
// that it counts from the RTC, which may hold no time at all.
bool time_of_day_known() { return time_genoff_get_base(kTimeOfDayBase)->valid != 0; }

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool same(const char *a, const char *b) {
  const size_t la = strlen(a), lb = strlen(b);
  if (la != lb) return false;
  for (size_t i = 0; i < la; i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool literal(const char *name) { return ssl_is_ip_literal(name); }

bool dotted_quad(const char *s) {
  int parts = 0;
  while (*s) {
    int digits = 0, value = 0;
    while (*s >= '0' && *s <= '9') {
      value = value * 10 + (*s++ - '0');
      if (++digits > 3 || value > 255) return false;
    }
    if (!digits) return false;
    parts++;
    if (*s == '.') {
      if (!*++s) return false;
    } else if (*s) {
      return false;
    }
  }
  return parts == 4;
}

// Hexadecimal groups with colons (at most one "::"), or an IPv4 tail.
bool ipv6_text(const char *s) {
  const char *colon = strchr(s, ':');
  if (!colon) return false;
  int groups = 0, gaps = 0;
  const char *p = s;
  while (*p) {
    if (p[0] == ':' && p[1] == ':') {
      if (++gaps > 1) return false;
      p += 2;
      continue;
    }
    if (*p == ':') {
      p++;
      continue;
    }
    const char *start = p;
    while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')) p++;
    if (*p == '.') return dotted_quad(start) && groups <= 6;
    if (p == start || p - start > 4 || (*p && *p != ':')) return false;
    groups++;
  }
  return groups <= 8 && (gaps || groups == 8);
}

// The host part of a URI ("scheme://[user@]host[:port][/...]"), or the
// whole text when it has no scheme.
void uri_host(const char *uri, char *out, size_t size) {
  const char *p = strstr(uri, "://");
  p = p ? p + 3 : uri;
  const char *at = strchr(p, '@');
  const char *slash = strchr(p, '/');
  if (at && (!slash || at < slash)) p = at + 1;
  size_t n = 0;
  if (*p == '[') {
    p++;
    while (p[n] && p[n] != ']') n++;
  } else {
    while (p[n] && p[n] != ':' && p[n] != '/' && p[n] != '?' && p[n] != '#') n++;
  }
  if (n >= size) n = size - 1;
  memcpy(out, p, n);
  out[n] = 0;
}

bool wildcard_matches(const char *cn, const char *name) {
  if (cn[0] != '*' || cn[1] != '.') return false;
  const char *rest = cn + 2;
  if (same(rest, name)) return true;
  const char *dot = strchr(name, '.');
  return dot && same(rest, dot + 1);
}

}  // namespace

int ssl_is_ip_literal(const char *name) { return dotted_quad(name) || ipv6_text(name); }

int ssl_name_matches(const SharkSslCertInfo *cert, const char *name) {
  const bool lit = literal(name);
  char host[SharkSslCert_NameLen];
  VLOG("sslVal CN=%s, name=%s\n", cert->common_name, name);
  if (same(cert->common_name, name)) return 1;
  if (!lit) {
    uri_host(cert->common_name, host, sizeof host);
    if (strstr(cert->common_name, "://") && same(host, name)) return 1;
    if (wildcard_matches(cert->common_name, name)) return 1;
  }
  for (uint8_t i = 0; i < cert->dns_count && i < SharkSslCert_MaxNames; i++) {
    VLOG("sslVal %s\n", cert->dns[i]);
    if (same(cert->dns[i], name)) return 1;
  }
  for (uint8_t i = 0; i < cert->uri_count && i < SharkSslCert_MaxNames; i++) {
    VLOG("sslVal %s\n", cert->uri[i]);
    if (same(cert->uri[i], name)) return 1;
    if (!lit) {
      VLOG("sslVal subjectAltURI: %s\n", cert->uri[i]);
      uri_host(cert->uri[i], host, sizeof host);
      VLOG("sslVal host:%s\n", host);
      if (same(host, name)) return 1;
    }
  }
  return 0;
}

int ssl_utc_before(const SharkSslTime &a, const SharkSslTime &b) {
  const uint32_t fa[6] = {a.year, a.month, a.day, a.hour, a.minute, a.second};
  const uint32_t fb[6] = {b.year, b.month, b.day, b.hour, b.minute, b.second};
  for (int i = 0; i < 6; i++)
    if (fa[i] != fb[i]) return fa[i] < fb[i];
  return 0;
}

void ssl_now_calendar(SharkSslTime *now) {
  time_julian_type j{};
  time_get_julian(&j);
  now->year = static_cast<uint16_t>(j.year);
  now->month = static_cast<uint8_t>(j.month);
  now->day = static_cast<uint8_t>(j.day);
  now->hour = static_cast<uint8_t>(j.hour);
  now->minute = static_cast<uint8_t>(j.minute);
  now->second = static_cast<uint8_t>(j.second);
}

int32_t ssl_verify_server(ssl_con_rec *c) {
  if (SharkSslCon_isResumed(c->engine)) return SSL_OK_HS;
  const int chain = SharkSslCon_getPeerChainLength(c->engine);
  if (chain <= 0) {
    VLOG("sslVal empty CI\n");
    return SSL_ERR_NOT_VERIFIED;
  }
  int chain_ok;
  if (!c->verify_peer)
    chain_ok = 1;
  else
    chain_ok = c->obj->ca.data && SharkSslCon_trustedCA(c->engine) ? 1 : 0;
  SharkSslCertInfo info;
  int name_ok = 1;
  if (c->policy.domain_check) {
    name_ok = SharkSslCon_getPeerCert(c->engine, 0, &info) == 1 && c->policy.match_name[0] &&
              ssl_name_matches(&info, c->policy.match_name);
  }
  int time_ok = 1;
  // Dates judged against a clock that holds no time would pass or fail by
  // chance: the check is refused until the time of day is known.
  const bool time_unknown = c->policy.time_check == 1 && !time_of_day_known();
  if (time_unknown) VLOG("sslVal: the time of day is not known yet\n");
  if (c->policy.time_check == 1 && !time_unknown) {
    SharkSslTime now;
    ssl_now_calendar(&now);
    for (int i = 0; i < chain; i++) {
      if (SharkSslCon_getPeerCert(c->engine, i, &info) != 1) continue;
      VLOG("Certificate SN:");
      for (uint8_t k = 0; k < info.serial_len && k < sizeof info.serial; k++) VLOG("%2x", info.serial[k]);
      const SharkSslTime &to = info.valid_to, &from = info.valid_from;
      VLOG("sslVal: timeTo %d-%02d-%02d %02d:%02d:%02u\n", to.year, to.month, to.day, to.hour, to.minute, to.second);
      VLOG("sslVal: timeFrom %d-%02d-%02d %02d:%02d:%02u\n", from.year, from.month, from.day, from.hour, from.minute,
           from.second);
      if (ssl_utc_before(to, now) || ssl_utc_before(now, from)) {
        VLOG(" Expired");
        time_ok = 0;
      }
    }
  }
  int32_t result;
  if (!chain_ok)
    result = SSL_ERR_NOT_VERIFIED;
  else if (!name_ok)
    result = time_ok ? SSL_ERR_BAD_NAME : SSL_ERR_NOT_VERIFIED;
  else if (time_unknown)
    result = SSL_ERR_TIME_UNKNOWN;
  else
    result = time_ok ? SSL_OK_HS : SSL_ERR_BAD_DATES;
  VLOG("sslVal %d %c%d %c%d %c%d\n", result, chain_ok ? 'C' : ' ', chain_ok, name_ok ? 'N' : ' ', name_ok,
       time_ok ? 'T' : ' ', time_ok);
  VLOG("sslVal%d\n", result);
  if (result != SSL_OK_HS && c->policy.send_alert)
    ssl_send_alert(c, SharkSsl_AlertFatal,
                   result == SSL_ERR_TIME_UNKNOWN ? kAlertCertificateUnknown
                   : time_ok                      ? kAlertBadCertificate
                                                  : kAlertCertificateExpired);
  return result;
}
