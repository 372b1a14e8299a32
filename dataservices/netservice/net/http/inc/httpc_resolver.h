/* The resolver the HTTP client names a server's host with: the DNS-client
 * API's, on its default link. That API is above the stack; the image
 * registers it. */
#ifndef HTTPC_RESOLVER_H
#define HTTPC_RESOLVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The family asked for in, the family and address found out. */
typedef struct {
  uint16_t family;
  union {
    uint32_t v4; /* network order */
    uint8_t v6[16];
  } addr;
} httpc_host_addr;

/* 0 when the host resolved. */
typedef int (*httpc_resolve_fn)(const char *host, httpc_host_addr *address);
void httpc_resolver_set(httpc_resolve_fn resolve);

#ifdef __cplusplus
}
#endif

#endif
