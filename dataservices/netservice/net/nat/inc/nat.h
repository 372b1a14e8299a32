/* Address translation for the tethered host: the IPv4 stack rewrites the
 * host's private addresses (the inside, "ecm5") to the data call's address
 * (the outside) for TCP, UDP and ICMP, and back. IPv4 input hands it every
 * received packet; "arp_nat tick" ages its entries once a second. Runs under
 * net_lock 4. */
#ifndef NET_NAT_H
#define NET_NAT_H

#include <stdint.h>

#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NAT_KIND_DYNAMIC 1u
#define NAT_KIND_FORWARD 2u
#define NAT_KIND_EXPECTED 4u
/* Entry flags: a passive-mode command was seen on this FTP control connection. */
#define NAT_FLAG_PASV 0x1u

#define NAT_PORT_FIRST 1054u
#define NAT_BUCKETS 16u
/* The table's bound: a flood of new flows cannot take the heap; past it new
 * flows are dropped until old entries expire. */
#define NAT_MAX_ENTRIES 2048u

enum nat_tcp_state {
  NAT_TCP_NONE = 0,
  NAT_TCP_EXPECTED = 1,
  NAT_TCP_SYN_OUT = 2,
  NAT_TCP_SYN_IN = 3,
  NAT_TCP_ESTABLISHED = 4,
  NAT_TCP_FIN_IN = 5,
  NAT_TCP_FIN_OUT = 6,
  NAT_TCP_FIN_BOTH = 7,
};

/* Addresses and ports in network order. */
typedef struct nat_entry {
  uint32_t remote_addr;
  uint16_t remote_port;
  uint16_t mapped_port;
  uint32_t outside_addr;
  uint32_t inside_addr;
  uint16_t inside_port;
  uint8_t protocol;
  uint8_t kind;
  uint8_t tcp_state;
  uint8_t flags;
  uint32_t last_seq_in, last_ack_in, last_seq_out, last_ack_out;
  uint32_t pkts_in, pkts_out, bytes_in, bytes_out, rexmit_in, rexmit_out;
  uint32_t last_used;
  /* An FTP control connection's rewrites: outbound sequence numbers up to
   * ftp_pos move by ftp_before, later ones by ftp_after (and inbound
   * acknowledgements back), so a retransmitted or pipelined segment keeps
   * its place. */
  uint32_t ftp_pos;
  int32_t ftp_before, ftp_after;
  uint8_t ftp_pos_valid;
  struct nat_entry *hash_next;
  struct nat_entry *all_next;
} nat_entry;

typedef struct nat_stats_t {
  uint32_t pkts_out, pkts_in, bytes_out, bytes_in;
  uint32_t made[3], freed[3]; /* ICMP, TCP, UDP */
  uint32_t drop_no_memory, drop_table_full, drop_header, drop_inside_from_outside, drop_fragment,
      drop_forged_error, drop_mtu;
  /* ICMP errors of the inside host about a packet that no entry (nor the
   * DMZ host) took in: nothing names the outside for them. */
  uint32_t drop_untranslated_error;
} nat_stats_t;

extern nat_stats_t nat_stats;
/* Timeouts in NAT-clock seconds (flush: TCP 300, UDP 120; ICMP 30). */
extern uint16_t nat_tcp_timeout, nat_udp_timeout;
/* Clamps of the TCP maximum segment size and window; 0 is off. */
extern uint16_t nat_mss_clamp, nat_window_clamp;

/* The access point manager's: its connection-manager callback enables
 * translation when the IPv4 backhaul connects (ecm5 inside, rmnet_data0
 * outside), and the tethered host's set-up turns it on and off. */
void nat_set_addrs(int enable, int inside_if, int outside_if);
void nat_set_mode(uint32_t dmz_address, int dmz_enable);
void nat_flush(void);
/* Null without memory. */
void *nat_add_host_map(uint32_t inside, uint32_t outside);
void *nat_add_forward(uint16_t external_port, uint32_t inside_address, uint16_t inside_port, uint8_t protocol);
/* The packet starts at its IPv4 header. 1: the caller goes on with
 * *packet (the list's count packets held back are none here); 0: the
 * packet was consumed (sent on, or dropped). */
int nat_input(net_pkt **packet, net_pkt **list, uint32_t *count);
void nat_timer(void);
int nat_busy(void);
uint32_t nat_entry_count(void);
/* The entry of an inside flow (tests and the console); null when none. */
const nat_entry *nat_find_out(uint8_t protocol, uint32_t inside_addr, uint16_t inside_port, uint32_t remote_addr,
                              uint16_t remote_port);
int nat_mod_stop(void);
void nat_reset(void);

#ifdef __cplusplus
}
#endif

#endif
