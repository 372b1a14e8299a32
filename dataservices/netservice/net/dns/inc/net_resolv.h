/* Address text conversion for the whole firmware (network byte order
 * throughout) and host resolution through the DNS client: in46_reshost for
 * the DNS-client API and a waiting resolver for the DNS relay. */
#ifndef NET_RESOLV_H
#define NET_RESOLV_H

#include <stdint.h>

#include "dnsc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The text of the last net_inet_pton failure (shared, unguarded). */
extern const char *net_pton_error;

/* Null on success, else a constant error text. */
const char *net_parse_ipv4(uint32_t *address, uint8_t *prefix_length, const char *text);
uint32_t net_ipv4_aton(const char *text);
int net_inet_pton(int family, const char *text, void *out);
char *net_inet_ntop(int family, const void *address, char *buffer, uint32_t size);
char *net_ipv6_to_text(const uint8_t *address, char *buffer);

#define DNS_RESOLVE_WAIT 2u /* dns_resolve_wait: wait for a pending query */
int in46_reshost(const char *name, uint8_t qtype, dnsc_query *copy, uint32_t reserved, uint32_t slot);
int dns_resolve_wait(const char *name, dnsc_query *copy, uint8_t qtype, uint32_t flags);
int dns_resolve(const char *name, uint32_t *ipv4, uint8_t *ipv6, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
