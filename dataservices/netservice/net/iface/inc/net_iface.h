/* Network interface records of the IP stack and the interface list: six
 * slots in creation order, dynamic interfaces, state changes, look-ups and
 * the link packet types every interface is offered. */
#ifndef NET_IFACE_H
#define NET_IFACE_H

#include <stdint.h>

#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_IFACES 6u

#define NET_IF_F_ETHER_UP 0x01u
#define NET_IF_F_MCAST 0x02u
#define NET_IF_F_DYNAMIC 0x04u
#define NET_IF_F_LOOP 0x08u
#define NET_IF_F_CHAINS 0x10u
#define NET_IF_F_IPV6 0x80u

#define NET_IF_ETHER 6u
#define NET_IF_PPP 23u
#define NET_IF_PPP2 28u
#define NET_IF_RAWIP 209u

#define NET_IF_UP 1u
#define NET_IF_DOWN 2u

/* The RFC 1213 interfaces-group entry. */
typedef struct {
  uint32_t ifIndex;
  const char *ifDescr;
  uint32_t ifType;
  uint32_t ifMtu;
  uint32_t ifSpeed;
  uint8_t ifPhysAddress[6];
  uint32_t ifAdminStatus;
  uint32_t ifOperStatus;
  uint32_t ifLastChange;
  uint32_t ifInOctets;
  uint32_t ifInUcastPkts;
  uint32_t ifInNUcastPkts;
  uint32_t ifInDiscards;
  uint32_t ifInErrors;
  uint32_t ifInUnknownProtos;
  uint32_t ifOutOctets;
  uint32_t ifOutUcastPkts;
  uint32_t ifOutNUcastPkts;
  uint32_t ifOutDiscards;
  uint32_t ifOutErrors;
  uint32_t ifOutQLen;
} net_if_mib;

struct ip_mcast;

typedef struct net_iface {
  struct net_iface *qlink;
  char name[20];
  int (*init)(int slot);
  int (*close)(int slot);
  int (*reg_type)(uint16_t type, struct net_iface *iface);
  void (*poll)(int slot);
  int (*pkt_send)(net_pkt *packet);
  int (*raw_send)(struct net_iface *iface, uint8_t *data, uint32_t length);
  int (*set_state)(struct net_iface *iface, int state);
  uint32_t hdr_len;
  uint32_t mtu;
  uint32_t addr;     /* network order */
  uint32_t mask;
  uint32_t gateway;
  uint32_t bcast;    /* directed broadcast */
  uint32_t bcast_all;
  uint32_t bcast3;   /* a third broadcast field, kept for its users */
  uint32_t net;      /* address AND mask */
  net_if_mib mib;
  net_if_mib *mibp;
  uint32_t flags;
  struct ip_mcast *mc_list;
  void (*mc_update)(struct net_iface *iface);
  /* The IPv6 side: its state (0 disabled, 2 down) and link MTU. */
  uint32_t ip6_state;
  uint32_t ip6_mtu;
} net_iface;

extern net_iface *net_ifaces[NET_IFACES];
extern net_queue net_iface_list;
extern uint32_t ifNumber;

int net_iface_create(int (*init)(net_iface *iface, void *argument), const char *name, void *argument);
int net_iface_delete(net_iface *iface);
int net_iface_set_state(net_iface *iface, int state);
void net_iface_abort_sockets(net_iface *iface);
net_iface *net_iface_by_num(int n);
net_iface *net_if_by_name(const char *name);
net_iface *net_iface_by_text(const char *text);
int net_iface_register_type(uint16_t type);
int net_iface_is_bcast(const net_iface *iface, const uint8_t *link_address);
int net_if_index(const net_iface *iface);
/* Forgets every interface (a fresh start of the stack). */
void net_iface_reset(void);

#ifdef __cplusplus
}
#endif

#endif
