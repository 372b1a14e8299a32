// What the IPv4 files share among themselves.
#ifndef IP_INTERNAL_H
#define IP_INTERNAL_H

#include <stdint.h>

#include "ipv4.h"

// The interface and next hop a datagram to dst would take now, without the
// host route a look-up adds for an on-link destination.
net_iface *ip_route_peek(uint32_t dst, uint32_t *next_hop);

// An ICMP error about a datagram: `orig` holds its header and at least 8
// bytes of its data (orig_len in all); `word` is the second word of the
// message (the next-hop MTU of fragmentation needed).
int icmp_send_error(uint8_t type, uint8_t code, const uint8_t *orig, uint32_t orig_len, uint32_t to, uint32_t from,
                    uint32_t word);

// A Parameter Problem (code 0) about a received datagram, whose header
// octet at `pointer` is in error.
int icmp_send_param_problem(net_pkt *p, uint8_t pointer);

// Frees every datagram being put together.
void ipv4_reasm_reset(void);

#endif
