/* The DNS-client API: the IP stack's DNS client started and stopped with a
 * reference count, its servers per data link ("rmnet_data0" to
 * "rmnet_data3": at most two IPv4 and two IPv6 each), host resolution on a
 * link and the query time-out. Every call runs on the caller's thread;
 * shared state only under the stack's DNS lock. */
#ifndef ZUBO_DNSC_H
#define ZUBO_DNSC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_DNSC_MAX_SERVERS 4u /* per link: the stack's configured maximum */
#define ZUBO_DNSC_LINKS 4u
#define ZUBO_DNSC_ANY_INDEX 0xFFFFu
#define ZUBO_DNSC_FAMILY_V4 2u
#define ZUBO_DNSC_FAMILY_V6 3u

/* The kernel-call family of loaded applications (0x102C7, 20 ids): a1 to
 * a3 as the calls below take them, texts and records in the application's
 * memory. Ids past the last give -1. */
#define ZUBO_DNSC_ID_BASE 0x102C7u
#define ZUBO_DNSC_ID_COUNT 20u
#define ZUBO_DNSC_ID_COMMAND 0x102C7u           /* a1 command */
#define ZUBO_DNSC_ID_IS_STARTED 0x102C8u
#define ZUBO_DNSC_ID_ADD_SERVER 0x102C9u        /* a1 text, a2 index, a3 link name */
#define ZUBO_DNSC_ID_DEL_SERVER 0x102CAu        /* a1 index, a2 link name */
#define ZUBO_DNSC_ID_GET_SERVER_LIST 0x102CBu   /* a1 four records, a2 link index */
#define ZUBO_DNSC_ID_GET_SERVER_INDEX 0x102CCu  /* a1 text, a2 u16 out, a3 link name */
#define ZUBO_DNSC_ID_RESHOST 0x102CDu           /* a1 host, a2 record in/out, a3 link name */
#define ZUBO_DNSC_ID_SET_CLIENT_TIMEOUT 0x102CEu /* a1 milliseconds */

#define ZUBO_DNSC_E_DUPLICATE (-12)
#define ZUBO_DNSC_E_NOT_STARTED (-13)
#define ZUBO_DNSC_E_INVALID_ADDR (-20021)
#define ZUBO_DNSC_E_NO_SCOPE (-20022)
#define ZUBO_DNSC_E_TOO_MANY (-20024)

/* The API's address record: the family, then the IPv4 (first 4 bytes) or
 * IPv6 address. */
typedef struct {
  uint16_t family;
  union {
    uint32_t v4; /* network order */
    uint8_t v6[16];
  } addr;
} zubo_dnsc_server_entry;

/* A host record in the stack's host-entry form. */
typedef struct {
  char *h_name;
  char **h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char **h_addr_list;
} zubo_dnsc_hostent;

int zubo_dnsc_command(int command); /* 1 start, 2 stop */
int zubo_dnsc_start(void);
int zubo_dnsc_stop(void);
int zubo_dnsc_is_started(void);
int zubo_dnsc_reshost(const char *host, zubo_dnsc_server_entry *address, const char *iface);
int zubo_dnsc_reshost_default(const char *host, zubo_dnsc_server_entry *address);
int zubo_dnsc_add_server(const char *server, uint16_t index, const char *iface);
int zubo_dnsc_add_server_default(const char *server, uint16_t index);
int zubo_dnsc_del_server(uint16_t index, const char *iface);
int zubo_dnsc_get_server_list(zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS], uint8_t iface_index);
int zubo_dnsc_get_server_index(const char *server, uint16_t *index, const char *iface);
zubo_dnsc_hostent *zubo_dnsc_get_host_by_name(const char *host);
zubo_dnsc_hostent *zubo_dnsc_get_host_by_name2(const char *host, int family);
int zubo_dnsc_host_by_name(const char *host, zubo_dnsc_hostent *out);
int zubo_dnsc_host_by_name2(const char *host, int family, zubo_dnsc_hostent *out);
int zubo_dnsc_set_client_timeout(uint32_t milliseconds);
/* 1 when the address may be a server or a resolved address. */
int zubo_dnsc_valid_ip(const zubo_dnsc_server_entry *address);

int32_t zubo_dnsc_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint32_t a10, uint32_t a11,
                                uint32_t a12);

/* The IPv6 scope id a server's scope interface gives (tests). */
uint32_t zubo_dnsc_server_scope(uint8_t iface_index, uint16_t index);
uint32_t zubo_dnsc_client_timeout(void);

#ifdef __cplusplus
}
#endif

#endif
