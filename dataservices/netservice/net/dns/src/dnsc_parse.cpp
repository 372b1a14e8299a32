// The DNS client's reading of replies. A reply comes from the network: every
// length, label and compression pointer is checked against the message, a
// pointer may only go back to an earlier position (so no chain of pointers
// loops), and a name never outgrows its 255 characters.
#include <string.h>

#include "dnsc.h"

namespace {

constexpr uint32_t kHeader = 12;
constexpr uint32_t kDefaultTtl = 300;
// The stack clock wraps after 2^32 cticks; expiry is compared as a signed
// difference, so a time to live stays well inside half of that.
constexpr uint32_t kMaxTtl = 86400;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(const char *a, const char *b) {
  for (; *a && *b; a++, b++)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

// Reads the name at *at as dotted text into out (DNSC_NAME_MAX bytes; bytes
// below 32 become '.') and moves *at past the name where it stands. False
// for a name that runs past the message, loops, uses a reserved label type
// or is longer than 255 characters.
bool read_name(const uint8_t *m, uint32_t len, uint32_t *at, char *out) {
  uint32_t pos = *at, resume = 0, limit = *at, n = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= len) return false;
    const uint8_t l = m[pos];
    if ((l & 0xC0) == 0xC0) {
      if (pos + 1 >= len) return false;
      const uint32_t target = static_cast<uint32_t>(l & 0x3F) << 8 | m[pos + 1];
      if (target >= limit) return false;
      if (!jumped) resume = pos + 2;
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    if (l & 0xC0) return false;
    if (l == 0) {
      if (!jumped) resume = pos + 1;
      break;
    }
    if (l > len - pos - 1) return false;
    if (n + (n ? 1u : 0u) + l > DNSC_NAME_MAX - 1) return false;
    if (n) out[n++] = '.';
    for (uint32_t i = 0; i < l; i++) {
      const uint8_t c = m[pos + 1 + i];
      out[n++] = c < 32 ? '.' : static_cast<char>(c);
    }
    pos += 1u + l;
  }
  out[n] = 0;
  *at = resume;
  return true;
}

void set_expiry(dnsc_query *q, uint32_t ttl, uint32_t now) {
  if (ttl == 0) ttl = kDefaultTtl;
  if (ttl > kMaxTtl) ttl = kMaxTtl;
  q->expires = now + ttl * NET_CTICKS_PER_SEC;
  if (q->expires == 0) q->expires = 1;
}

void add_txt(dnsc_query *q, const uint8_t *rd, uint32_t rdlen) {
  dnsc_txt **tail = &q->txt;
  while (*tail) tail = &(*tail)->next;
  for (uint32_t at = 0; at < rdlen;) {
    const uint32_t l = rd[at];
    if (l > rdlen - at - 1) return;
    auto *t = static_cast<dnsc_txt *>(net_zalloc(static_cast<uint32_t>(sizeof(dnsc_txt)) + l));
    if (!t) return;
    memcpy(t->text, rd + at + 1, l);
    t->text[l] = 0;
    t->length = l;
    *tail = t;
    tail = &t->next;
    at += 1 + l;
  }
}

// The record's name as the question carries it: without a final dot.
void question_name(const dnsc_query *q, char *out) {
  const size_t l = strnlen(q->name, DNSC_NAME_MAX - 1);
  memcpy(out, q->name, l);
  out[l] = 0;
  if (l && out[l - 1] == '.') out[l - 1] = 0;
}

// Whether the message holds every question and record its counts claim,
// starting after the header.
bool sections_fit(const uint8_t *m, uint32_t len, uint32_t questions, uint32_t records) {
  char name[DNSC_NAME_MAX];
  uint32_t at = kHeader;
  for (uint32_t i = 0; i < questions; i++) {
    if (!read_name(m, len, &at, name) || len - at < 4) return false;
    at += 4;
  }
  for (uint32_t i = 0; i < records; i++) {
    if (!read_name(m, len, &at, name) || len - at < 10) return false;
    const uint32_t rdlen = be16(m + at + 8);
    at += 10;
    if (rdlen > len - at) return false;
    at += rdlen;
  }
  return true;
}

}  // namespace

extern "C" void dnsc_host_view(dnsc_query *q) {
  q->cname = q->cname_buf[0] ? q->cname_buf : nullptr;
  const bool v6 = q->qtype == DNSC_T_AAAA;
  q->host.h_name = q->cname ? q->cname : q->name;
  q->host_aliases[0] = q->cname ? q->name : nullptr;
  q->host_aliases[1] = nullptr;
  q->host.h_aliases = q->host_aliases;
  q->host.h_addrtype = static_cast<int16_t>(v6 ? 3 : 2);
  q->host.h_length = static_cast<int16_t>(v6 ? 16 : 4);
  const uint32_t count = v6 ? q->aaaa_count : q->a_count;
  for (uint32_t i = 0; i < count && i < DNSC_MAX_ANSWERS; i++)
    q->host_addrs[i] = v6 ? reinterpret_cast<char *>(q->aaaa[i]) : reinterpret_cast<char *>(&q->a[i]);
  for (uint32_t i = count; i <= DNSC_MAX_ANSWERS; i++) q->host_addrs[i] = nullptr;
  q->host.h_addr_list = q->host_addrs;
}

extern "C" int dnsc_reply_matches(const uint8_t *m, uint32_t len, const dnsc_query *q) {
  if (!m || !q || len < kHeader) return 0;
  if (be16(m) != q->id || be16(m + 4) != 1) return 0;
  uint32_t at = kHeader;
  char qname[DNSC_NAME_MAX];
  if (!read_name(m, len, &at, qname) || len - at < 4) return 0;
  char want[DNSC_NAME_MAX];
  question_name(q, want);
  return same_name(qname, want) && be16(m + at) == q->qtype && be16(m + at + 2) == 1 ? 1 : 0;
}

extern "C" void dnsc_parse_reply(const uint8_t *m, uint32_t len, dnsc_query *q, uint32_t now) {
  if (len < kHeader) {
    q->error = DNSC_ERR_NOT_RESPONSE;
    return;
  }
  const uint16_t flags = be16(m + 2);
  if (!(flags & 0x8000u)) {
    q->error = DNSC_ERR_NOT_RESPONSE;
    return;
  }
  if ((flags >> 11) & 0xFu) {
    q->error = DNSC_ERR_OPCODE;
    return;
  }
  const uint32_t qd = be16(m + 4), an = be16(m + 6), ns = be16(m + 8), ar = be16(m + 10);
  if (an == 0) {
    q->error = DNSC_ERR_NO_ANSWER;
    return;
  }
  const uint32_t rcode = flags & 0xFu;
  q->status = rcode;
  if (rcode) {
    q->error = DNSC_ERR_RCODE;
    return;
  }
  q->error = 0;
  // A reply that does not hold the records its counts claim is not read:
  // what it does hold cannot be told apart from what it lost.
  const uint32_t total = an + ns + ar;
  if (!sections_fit(m, len, qd, total)) {
    dnsc_host_view(q);
    return;
  }
  // Answers count only about the question's name, or the name its chain of
  // aliases has come to: records about other names answer nothing asked.
  char owner[DNSC_NAME_MAX];
  question_name(q, owner);
  char name[DNSC_NAME_MAX];
  uint32_t at = kHeader;
  for (uint32_t i = 0; i < qd; i++) {
    if (!read_name(m, len, &at, name) || len - at < 4) return;
    at += 4;
  }
  bool expiry_set = false;
  for (uint32_t i = 0; i < total; i++) {
    if (!read_name(m, len, &at, name) || len - at < 10) break;
    const uint16_t type = be16(m + at), cls = be16(m + at + 2);
    const uint32_t ttl = be32(m + at + 4), rdlen = be16(m + at + 8);
    at += 10;
    if (rdlen > len - at) break;
    const uint8_t *rd = m + at;
    const uint32_t rd_at = at;
    at += rdlen;
    if (cls != 1) {
      q->error = DNSC_ERR_CLASS;
      continue;
    }
    // Authority and additional records name other servers, which this
    // client does not ask.
    if (i >= an) continue;
    if (!same_name(name, owner)) continue;
    switch (type) {
      case DNSC_T_A:
        if (rdlen != 4) {
          q->error = DNSC_ERR_A_LENGTH;
          break;
        }
        if (q->a_count < DNSC_MAX_ANSWERS) memcpy(&q->a[q->a_count++], rd, 4);
        set_expiry(q, ttl, now);
        expiry_set = true;
        break;
      case DNSC_T_AAAA:
        if (rdlen != 16) break;
        if (q->aaaa_count < DNSC_MAX_ANSWERS) memcpy(q->aaaa[q->aaaa_count++], rd, 16);
        set_expiry(q, ttl, now);
        expiry_set = true;
        break;
      case DNSC_T_PTR: {
        // The target is read within the record's own data.
        uint32_t p = rd_at;
        char text[DNSC_NAME_MAX];
        if (!q->text[0] && read_name(m, rd_at + rdlen, &p, text)) memcpy(q->text, text, sizeof text);
        break;
      }
      case DNSC_T_TXT:
        // Each string is a heap block of its own, held as long as the
        // record: a reply to another question must not pin them there.
        if (q->qtype == DNSC_T_TXT) add_txt(q, rd, rdlen);
        break;
      case DNSC_T_CNAME: {
        uint32_t p = rd_at;
        char target[DNSC_NAME_MAX];
        if (read_name(m, rd_at + rdlen, &p, target)) {
          memcpy(q->cname_buf, target, sizeof target);
          memcpy(owner, target, sizeof target);
        }
        break;
      }
      default:
        break;
    }
  }
  // An answer without addresses (a PTR or TXT answer) is kept as long as
  // an address of no stated lifetime.
  if (!expiry_set && !q->expires) set_expiry(q, 0, now);
  dnsc_host_view(q);
}

extern "C" void dnsc_query_release(dnsc_query *q) {
  for (dnsc_txt *t = q->txt; t;) {
    dnsc_txt *next = t->next;
    net_free(t);
    t = next;
  }
  q->txt = nullptr;
  if (q->wake) net_event_delete(q->wake);
  q->wake = nullptr;
}
