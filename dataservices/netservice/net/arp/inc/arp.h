/* Address resolution for IPv4 over the stack's Ethernet-type interfaces: an
 * eight-entry table, packets held while an address resolves, requests,
 * replies, learning, conflict counting and ageing. All of it runs under
 * lock 4. */
#ifndef ARP_H
#define ARP_H

#include <stdint.h>

#include "net_iface.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARP_ENTRIES 8u
#define ARP_F_SPECIAL 0x01u
#define ARP_LIFETIME 1152000u /* 60 s of cticks */

typedef struct {
  uint32_t addr; /* 0: free */
  uint8_t hw[6];
  uint16_t flags;
  net_iface *iface;
  net_queue pending;
  uint32_t expiry;
  uint32_t hold;
  uint32_t retry; /* all ones once resolved */
  uint32_t requests;
} arp_entry;
extern arp_entry arp_table[ARP_ENTRIES];

typedef struct {
  uint32_t requests_in, replies_in, conflicts_in_requests, conflicts_in_replies, requests_out, replies_out;
  uint32_t out_discards;
} arp_mib;
extern arp_mib arp_stats;

int arp_resolve_send(net_pkt *packet, uint32_t next_hop);
int arp_input(net_pkt *packet);
int arp_send_request(arp_entry *entry);
void arp_timer(void);
int arp_busy(void);
int arp_flush(uint32_t address, net_iface *iface);
int arp_holds_packet(const net_pkt *packet);
int arp_iface_present(void);
void arp_reset(void);

#ifdef __cplusplus
}
#endif

#endif
