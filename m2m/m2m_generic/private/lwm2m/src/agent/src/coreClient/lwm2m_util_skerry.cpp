// The client core's platform port on the module: the agent's clock, and
// peer addresses printed through the stack's address-to-text call.
#define LWM2M_SRC "lwm2m_util_skerry"
#include "lwm2m_util_skerry.h"

#include <stdio.h>
#include <string.h>

#include "net_resolv.h"
#include "ostra_lwm2m_utils_debug.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

// Lwm2mCore_AddressToString hands out this one buffer, so a returned text holds only until the
// next call; copy it before asking for a second address.
char g_text[80];

// Swaps the two bytes of the network-order port. Port 5683 is 0x1633; it sits in the field as
// 0x3316 and comes out as 0x1633 again.
uint16_t host_port(const NetworkAddress *a) { return static_cast<uint16_t>((a->port >> 8) | (a->port << 8)); }

// The address's text in buf, or false for a family the core does not use.
bool address_text(const NetworkAddress *a, char *buf, uint32_t size) {
  buf[0] = 0;
  // The text call has its own family numbers: IPv6 is passed as 3, while the record's family for
  // it is 10.
  if (a->family == LWM2M_ADDR_IPV4) return net_inet_ntop(2, a->ipv4, buf, size) != nullptr;
  if (a->family == LWM2M_ADDR_IPV6) return net_inet_ntop(3, a->ipv6, buf, size) != nullptr;
  LWM2M_ERR("Unsupported address family: %d\n", a->family);
  return false;
}

}  // namespace

extern "C" uint64_t Lwm2mCore_GetTickCountMs(void) {
  uint64_t t = 0;
  if (ostra_lwm2m_utils_get_time_ms(&t) != 0) {
    LWM2M_ERR("Lwm2mCore_GetTickCountMs FAILED");
    // Zero stands for a failed clock read.
    return 0;
  }
  return t;
}

extern "C" void Lwm2mCore_AddressToUri(char *buffer, size_t size, const NetworkAddress *address) {
  if (!buffer || size == 0 || !address) return;
  int n = snprintf(buffer, size, "coap%s", address->secure ? "s" : "");
  // Past this check n is below size, so size - n leaves room for at least the terminator.
  if (n < 0 || static_cast<size_t>(n) >= size) return;
  char text[80];
  if (!address_text(address, text, sizeof text)) return;
  snprintf(buffer + n, size - n, address->family == LWM2M_ADDR_IPV4 ? "://%s:%d" : "://[%s]:%d", text,
           host_port(address));
}

extern "C" const char *Lwm2mCore_AddressToString(const NetworkAddress *address) {
  g_text[0] = 0;
  if (!address) return g_text;
  char text[80];
  if (address_text(address, text, sizeof text))
    snprintf(g_text, sizeof g_text, address->family == LWM2M_ADDR_IPV4 ? "%s:%d" : "[%s]:%d", text,
             host_port(address));
  return g_text;
}

// Zero means same family, address bytes and port. The secure flag is not compared.
extern "C" int Lwm2mCore_CompareAddresses(const NetworkAddress *a, const NetworkAddress *b) {
  if (!a || !b) {
    LWM2M_ERR("Lwm2mCore_CompareAddresses fails. INVALID ARGS");
    return -1;
  }
  if (a->family != b->family) return -1;
  int c;
  if (a->family == LWM2M_ADDR_IPV4) {
    c = memcmp(a->ipv4, b->ipv4, sizeof a->ipv4);
  } else if (a->family == LWM2M_ADDR_IPV6) {
    c = memcmp(a->ipv6, b->ipv6, sizeof a->ipv6);
  } else {
    LWM2M_ERR("Unsupported address family: %d\n", a->family);
    return -1;
  }
  if (c != 0) return c;
  uint16_t pa = host_port(a), pb = host_port(b);
  return pa == pb ? 0 : pa > pb ? 1 : -1;
}
