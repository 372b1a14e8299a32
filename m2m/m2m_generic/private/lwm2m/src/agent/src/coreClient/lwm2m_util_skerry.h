/* The client core's platform port: its millisecond clock and the text,
 * URI and comparison of its peers' network addresses. */
#ifndef LWM2M_UTIL_SKERRY_H
#define LWM2M_UTIL_SKERRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_ADDR_IPV4 2u
#define LWM2M_ADDR_IPV6 10u

/* The core's peer address (shared with the network layer). */
typedef struct NetworkAddress {
  uint8_t family;
  uint16_t port; /* network byte order */
  uint8_t ipv4[4];
  uint8_t ipv6[16];
  uint8_t secure;
} NetworkAddress;

uint64_t Lwm2mCore_GetTickCountMs(void);
void Lwm2mCore_AddressToUri(char *buffer, size_t size, const NetworkAddress *address);
const char *Lwm2mCore_AddressToString(const NetworkAddress *address);
int Lwm2mCore_CompareAddresses(const NetworkAddress *a, const NetworkAddress *b);

#ifdef __cplusplus
}
#endif

#endif
