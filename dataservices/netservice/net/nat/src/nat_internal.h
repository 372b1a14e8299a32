// What the NAT's files share: the settings and the entry table (nat.cpp),
// the fragment chains (nat_frag.cpp), the FTP rewrite (nat_ftp.cpp) and the
// ICMP errors (nat_icmp.cpp). All of it runs under net_lock 4.
#ifndef NET_NAT_INTERNAL_H
#define NET_NAT_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "ipv4.h"
#include "nat.h"
#include "net_pkt.h"

namespace nat_core {

struct nat_settings {
  bool enabled;
  uint32_t outside_addr, outside_mask, inside_addr, inside_mask;
  int outside_if;
  bool dmz;
  uint32_t dmz_addr;
  uint16_t next_port;
  uint32_t clock;
};

extern nat_settings g_nat;
extern nat_entry *g_buckets[NAT_BUCKETS];
// What the last translation wrote, for the fragments that follow it.
extern nat_entry *g_used;
extern uint32_t g_used_addr;

enum class dir { out, in };

constexpr uint16_t kFtpPort = 0x1500;  // 21, network order

inline uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline void wr16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
inline uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint32_t bucket_of(uint16_t port);
void adjust16(uint8_t *sum, uint16_t old_word, uint16_t new_word);
void adjust32(uint8_t *sum, uint32_t old_v, uint32_t new_v);
void ip_cksum(ip_hdr *h);
bool port_in_use(uint16_t port_n);
uint16_t new_port();
nat_entry *make_entry(uint8_t proto, uint32_t remote, uint16_t rport, uint32_t outside, uint32_t inside,
                      uint16_t iport, uint16_t mapped, uint8_t kind);
nat_entry *find_in(uint8_t proto, uint32_t remote, uint16_t rport, uint16_t mapped, uint32_t outside);
uint32_t outside_for(uint32_t inside);
int forward(net_pkt *p);
bool headers_ready(net_pkt **pp, uint32_t hlen);
int nat_translate_out(net_pkt *p, uint32_t hlen, uint32_t outside);
int nat_translate_in(net_pkt *p, uint32_t hlen);

// Fragment chains.
int fragment_input(net_pkt **pp, net_pkt **list, uint32_t *count, bool out);
void free_chains_of(const nat_entry *e);
void frag_age();
void frag_free_all();
bool frag_busy();

// The FTP control connection's rewrite and sequence offsets.
bool ftp_rewrite(net_pkt **pp, uint32_t hlen, nat_entry *ctl, dir d);
void ftp_shift(nat_entry *e, uint8_t *t, dir d);

// ICMP errors: an inbound one about a translated flow, an outbound one the
// inside host sends about a packet it got through the NAT; and the answer
// to an inbound datagram too big for the inside link.
int translate_error_in(net_pkt *p, uint32_t hlen);
int translate_error_out(net_pkt *p, uint32_t hlen);
bool answer_too_big_in(net_pkt *p, uint32_t inside);

}  // namespace nat_core

#endif
