// The engine's link to the PDP context: binds a socket to the local
// address of a cid (false: that family has no address there).
#ifndef NIMB_NTP_INTERNAL_H
#define NIMB_NTP_INTERNAL_H

#include <stdint.h>

using nimb_ntp_binder = bool (*)(int32_t socket, uint8_t cid, bool ipv6);

// The binder in use; tests over a bare stack put one of their own here.
extern nimb_ntp_binder g_nimb_ntp_bind;

#endif
