/* The network services API: interfaces' IPv4 and IPv6 addresses, IPv4
 * routes, interface look-up and listing, address text conversion and the
 * kernel-call family (0x10295, 30 ids) through which loaded applications
 * reach them. Interface and route operations hold net lock 4. Plain C: the
 * applications build against it. */
#ifndef NET_SERVICES_H
#define NET_SERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NET_SVC_ID_BASE 0x10295u
#define NET_SVC_ID_COUNT 30u
#define NET_SVC_ID_IPV4_CONFIG 0x10295u
#define NET_SVC_ID_PING4_QUICK 0x10296u
#define NET_SVC_ID_IPV4_ROUTE 0x10297u
#define NET_SVC_ID_IPV6_GET_ADDRS 0x10298u
#define NET_SVC_ID_PING6_QUICK 0x10299u
#define NET_SVC_ID_IPV6_ROUTE 0x1029Au
#define NET_SVC_ID_IPV6_PREFIX_ADD 0x1029Bu
#define NET_SVC_ID_IFACE_LOOKUP 0x1029Cu
#define NET_SVC_ID_IFACE_LIST 0x1029Du
#define NET_SVC_ID_IFACE_HWADDR 0x1029Eu
#define NET_SVC_ID_IFACE_EXISTS 0x1029Fu
#define NET_SVC_ID_INET_PTON 0x102A0u
#define NET_SVC_ID_INET_NTOP 0x102A1u
#define NET_SVC_ID_IPV4_ATON 0x102A2u
#define NET_SVC_ID_POOL_PROFILE 0x102A8u
#define NET_SVC_ID_PING4_RESULT 0x102A9u
#define NET_SVC_ID_PING6_RESULT 0x102AAu
#define NET_SVC_ID_PING4_EXT 0x102ABu
#define NET_SVC_ID_PING6_EXT 0x102ACu

#define NET_SVC_E_INVALID_ADDR (-20021)
#define NET_SVC_IFACES 6u
#define NET_SVC_ROUTE_LISTING_SIZE (8u + 44u * 16u)
#define NET_SVC_IFACE_RECORD_SIZE 20u

/* One interface of the listing (the op is named net_iface_list_all: the
 * stack's interface queue already holds the name net_iface_list). */
typedef struct {
  uint32_t type;
  char name[12];
  uint32_t up; /* 1 when operationally up */
} net_iface_record;

int net_ipv4_config(const char *name, uint8_t op, uint32_t *address, uint32_t *mask, uint32_t *gateway);
int net_ipv4_route(const char *name, uint8_t op, const uint32_t *destination, const uint32_t *mask,
                   const uint32_t *gateway, uint8_t *listing);
int net_ipv6_get_addrs(const char *name, uint8_t *b1, uint8_t *b2, uint8_t *b3, uint8_t *b4, uint32_t *p1,
                       uint32_t *p2, uint32_t *p3, uint32_t *p4);
int net_iface_lookup(const char *name, uint32_t *number);
int net_iface_list_all(net_iface_record *listing);
int net_iface_hwaddr(const char *name, uint8_t *buffer, uint32_t *length);
int net_iface_exists(const char *name);

int32_t net_services_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                   uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint32_t a10, uint32_t a11,
                                   uint32_t a12);

#ifdef __cplusplus
}
#endif

#endif
