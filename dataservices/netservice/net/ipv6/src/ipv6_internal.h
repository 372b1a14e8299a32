// What the IPv6 files share among themselves.
#ifndef IPV6_INTERNAL_H
#define IPV6_INTERNAL_H

#include "ipv6.h"

// The fixed header and the extension headers, kept for error messages.
#define IP6_SCRATCH 104u

extern "C" {
void ip6_reasm_reset(void);
void icmp6_reset(void);
}

#endif
