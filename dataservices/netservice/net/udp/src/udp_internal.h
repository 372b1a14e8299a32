// What UDP's files share: the checksum over a pseudo header, the packet
// chains of a datagram and the send with a given source.
#ifndef UDP_INTERNAL_H
#define UDP_INTERNAL_H

#include "udp.h"

/* The complemented Internet checksum of the packet from offset on, started
 * with the pseudo header's words: 0 when a received datagram verifies. */
uint16_t udp_cksum(net_pkt *p, uint32_t offset, const uint8_t *pseudo, uint32_t pseudo_words);
/* A copy of a received datagram for one more receiver, its headroom too;
 * null without a buffer. */
net_pkt *udp_copy(const net_pkt *p);
/* A chain of packet buffers for length bytes, the first with headroom. */
net_pkt *udp_chain_alloc(uint32_t length, uint32_t headroom);
/* IPv4 output of a datagram from laddr (0: chosen for the destination in
 * the packet's foreign host); the packet is consumed. */
int udp_send_from(uint32_t laddr, uint16_t fport, uint16_t lport, net_pkt *p);
/* IPv6 output from src (null or unspecified: chosen for dst); scope_index
 * is the interface slot + 1 of a link-local destination (0: none). The
 * packet holds the payload and is consumed. */
int udp6_send_from(const uint8_t *src, const uint8_t *dst, uint32_t scope_index, uint16_t fport, uint16_t lport,
                   net_pkt *p);

#endif
