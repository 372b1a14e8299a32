// DNS messages as the tests' servers write them.
#ifndef DNS_WIRE_H
#define DNS_WIRE_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace dns_wire {

using bytes = std::vector<uint8_t>;

// Writes and reads DNS messages in network byte order, high byte first. name turns dotted text
// into labels, reply joins header, question and records into one message, and parse_query takes
// the question back out of a message, so a responder can echo it.
inline void put16(bytes &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
// Writes a length byte before each label and a zero at the end: "ab.c" gives 2 a b 1 c 0. A final
// dot adds no label, and empty text gives the lone zero.
inline bytes name(const std::string &dotted) {
  bytes b;
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - at));
    b.insert(b.end(), dotted.begin() + static_cast<long>(at), dotted.begin() + static_cast<long>(dot));
    at = dot + 1;
  }
  b.push_back(0);
  return b;
}

struct rr {
  bytes owner;  // default: a pointer to the question's name
  uint16_t type;
  uint16_t cls = 1;
  uint32_t ttl = 60;
  bytes data;
};

inline rr a(const uint8_t (&v4)[4], uint32_t ttl = 60) { return rr{{}, 1, 1, ttl, bytes(v4, v4 + 4)}; }
inline rr aaaa(const uint8_t (&v6)[16], uint32_t ttl = 60) { return rr{{}, 28, 1, ttl, bytes(v6, v6 + 16)}; }

// A reply: header, the question, then the records (answers first; an
// records counted as answers, the rest as additional).
inline bytes reply(uint16_t id, const std::string &qname, uint16_t qtype, uint16_t flags, const std::vector<rr> &records,
                   uint32_t an = 0xFFFFFFFFu) {
  if (an == 0xFFFFFFFFu) an = static_cast<uint32_t>(records.size());
  bytes b;
  put16(b, id);
  put16(b, flags);
  put16(b, 1);
  put16(b, an);
  put16(b, 0);
  // With three records and an = 1 the header counts one answer and two additional records.
  put16(b, static_cast<uint32_t>(records.size()) - an);
  bytes q = name(qname);
  b.insert(b.end(), q.begin(), q.end());
  put16(b, qtype);
  put16(b, 1);
  for (const rr &r : records) {
    if (r.owner.empty()) {
      // C0 0C is a compression pointer to offset 12, the first byte after the header, where the
      // question's name starts.
      b.push_back(0xC0);
      b.push_back(12);
    } else {
      b.insert(b.end(), r.owner.begin(), r.owner.end());
    }
    put16(b, r.type);
    put16(b, r.cls);
    put32(b, r.ttl);
    put16(b, static_cast<uint32_t>(r.data.size()));
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}

// The id, name and type of a query.
struct question {
  uint16_t id = 0;
  std::string qname;
  uint16_t qtype = 0;
  bool ok = false;
};
inline question parse_query(const uint8_t *m, size_t n) {
  question q;
  // 17 bytes are the least a question can take: 12 of header, one for an empty name, four for type
  // and class.
  if (n < 17) return q;
  q.id = static_cast<uint16_t>(m[0] << 8 | m[1]);
  size_t at = 12;
  while (at < n && m[at]) {
    const size_t l = m[at];
    // A label that runs past the end leaves ok false, though id and part of the name are already
    // set.
    if (at + 1 + l > n) return q;
    if (!q.qname.empty()) q.qname += '.';
    q.qname.append(reinterpret_cast<const char *>(m + at + 1), l);
    at += 1 + l;
  }
  if (at + 5 > n) return q;
  q.qtype = static_cast<uint16_t>(m[at + 1] << 8 | m[at + 2]);
  q.ok = true;
  return q;
}

}  // namespace dns_wire

#endif
