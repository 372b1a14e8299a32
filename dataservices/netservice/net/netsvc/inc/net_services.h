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
/* The same operations under the names of the zubo networking family, for
 * the image's own callers: op 0 reads (config) or adds (route), 1 sets or
 * deletes, 2 lists the routes (NET_SVC_ROUTE_LISTING_SIZE bytes). */
int zubo_Net_IPv4_Config(const char *name, uint8_t op, uint32_t *address, uint32_t *mask, uint32_t *gateway);
int zubo_Net_IPv4_Route(const char *name, uint8_t op, const uint32_t *destination, const uint32_t *mask,
                        const uint32_t *gateway, uint8_t *listing);
int net_ipv6_get_addrs(const char *name, uint8_t *b1, uint8_t *b2, uint8_t *b3, uint8_t *b4, uint32_t *p1,
                       uint32_t *p2, uint32_t *p3, uint32_t *p4);
int net_iface_lookup(const char *name, uint32_t *number);
int net_iface_list_all(net_iface_record *listing);
int net_iface_hwaddr(const char *name, uint8_t *buffer, uint32_t *length);
int net_iface_exists(const char *name);

/* IPv6 static routes and prefixes. The listing of net_ipv6_route (op 2)
 * holds the count word at 0 and a 64-byte entry at 64 x i. */
#define NET_SVC_IPV6_ROUTE_LISTING_SIZE (64u * 50u)
int net_ipv6_route(const char *name, uint8_t op, const uint8_t *prefix, const uint32_t *prefix_len,
                   const uint8_t *next_hop, uint8_t *listing);
int net_ipv6_prefix_add(const char *name, const uint8_t *prefix, uint32_t prefix_len, uint32_t preferred_s,
                        uint32_t valid_s);

/* Pings. */
#define NET_SVC_E_IFACE_NOT_FOUND (-20022)
#define NET_SVC_PING_TEXT 128u
typedef struct {
  int32_t type; /* -1 time-out, -2 bind failure, -20022 no such interface */
  int32_t code;
  char text[NET_SVC_PING_TEXT];
} net_ping_result;
typedef struct {
  net_ping_result r;
  uint32_t ttl; /* of the reply: TTL or hop limit */
} net_ping_result_ext;
typedef struct {
  uint32_t destination, source; /* network order; source 0: any */
  uint32_t size, timeout_ms;
} net_ping4_result_request;
typedef struct {
  uint8_t destination[16], source[16];
  uint32_t size, timeout_ms;
  const char *iface_name; /* null: none */
} net_ping6_result_request;
#define NET_PING_F_DST 0x01u
#define NET_PING_F_SRC 0x02u
#define NET_PING_F_SIZE 0x04u
#define NET_PING_F_TIMEOUT 0x08u
#define NET_PING_F_TTL 0x10u
#define NET_PING_F_HOP_LIMIT 0x20u
typedef struct {
  uint32_t flags;
  uint32_t destination, source;
  uint32_t size, timeout_ms;
  uint8_t ttl;
} net_ping4_ext_request;
typedef struct {
  uint32_t flags;
  uint8_t destination[16];
  uint8_t reserved1[48];
  uint8_t source[16];
  uint8_t reserved2[48];
  uint32_t size, timeout_ms;
  const char *iface_name;
  uint8_t hop_limit;
} net_ping6_ext_request;
/* 0 a reply, 1 a time-out, -1 not started (-20021 a destination that is no
 * unicast address). */
int net_ping4_quick(uint32_t destination, uint32_t size);
int net_ping6_quick(const uint8_t *destination, uint32_t size, const char *iface_name);
/* 0 for an echo reply, else -1 with the outcome in the result record. */
int net_ping4_result(const net_ping4_result_request *request, net_ping_result *result);
int net_ping6_result(const net_ping6_result_request *request, net_ping_result *result);
int net_ping4_ext(net_ping4_ext_request *request, net_ping_result_ext *result);
int net_ping6_ext(net_ping6_ext_request *request, net_ping_result_ext *result);

int32_t net_services_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                   uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint32_t a10, uint32_t a11,
                                   uint32_t a12);

#ifdef __cplusplus
}
#endif

#endif
