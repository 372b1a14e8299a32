/* The stack's ping service: one ICMP or ICMPv6 echo request a ping, sent
 * by the "ping" task, and the caller told whether a reply came in time. */
#ifndef PING_H
#define PING_H

#include <stdint.h>

#include "net_iface.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the caller's event is told. */
#define PING_EVENT_TIMEOUT 1u
#define PING_EVENT_REPLY 2u
typedef void (*ping_event_fn)(void *argument, uint32_t what);

#define PING_F_IPV6 0x01u
#define PING_F_BCAST 0x02u /* broadcast or multicast destination */

typedef struct ping_record {
  struct ping_record *link;
  uint32_t timeout_ms;
  uint32_t size;
  uint32_t send_time, deadline; /* stack clock */
  uint32_t count;
  uint16_t seq;
  uint16_t id;
  uint32_t replies;
  ping_event_fn event;
  void *argument;
  uint32_t flags;
  net_iface *iface;
  uint32_t dst4, src4; /* network order */
  uint8_t dst6[16], src6[16], next_hop6[16];
  uint32_t scope_id;
  uint8_t ttl;
  uint8_t has_next_hop;
  net_pkt *replies_q; /* replies waiting for the task */
} ping_record;

/* The last reply: ICMP type and code and its TTL or hop limit. */
typedef struct {
  uint8_t type, code, ttl;
} ping_last_reply_t;

typedef struct {
  uint32_t started, echoes_sent, replies, lost, late, unknown;
} ping_stats_t;

extern ping_last_reply_t ping_last_reply;
extern ping_stats_t ping_stats;

/* The identifier (>= 0), -1 (bad argument, no memory) or -2 (a source that
 * is not ours). count, size and timeout_ms default to 5, 64 and 19200. */
int ping_start(void *reserved, uint32_t dst, uint32_t src, uint32_t count, uint32_t size, uint32_t timeout_ms,
               uint8_t ttl, ping_event_fn event, void *argument);
int ping6_start(void *reserved, const uint8_t dst[16], const uint8_t *src, uint32_t scope_id, uint32_t count,
                uint32_t size, uint32_t timeout_ms, uint8_t ttl, ping_event_fn event, void *argument);
/* An echo reply; the packet starts at its IP or IPv6 header, the message at
 * offset. Takes the packet: 0 queued for its ping, -1 freed. */
int ping_reply_input(net_pkt *packet, uint32_t offset);
/* An ICMP or ICMPv6 error (the packet from its IP or IPv6 header, the
 * error message at offset) quoting one of our echo requests: queued for
 * that ping, whose caller then learns its type and code (0, the packet
 * taken), else -1 and the packet stays the caller's. */
int ping_error_input(net_pkt *packet, uint32_t offset);
/* Forgets every ping (a fresh start of the stack). */
void ping_reset(void);

#ifdef __cplusplus
}
#endif

#endif
