// What the service manager's files share: the context and the look-ups of a
// handle's entry and its link's calls.
#ifndef NETMGR_SERVICE_INTERNAL_H
#define NETMGR_SERVICE_INTERNAL_H

#include "netmgr_service.h"

namespace netmgr_svc {

inline netmgr_ctx &ctx = g_netmgr_ctx;

bool initialised();
void reset_reason(netmgr_call_end_reason &r);
netmgr_store_entry *find_entry(netmgr_hndl handle);
bool bound(const netmgr_store_entry &e, netmgr_hndl h);
bool up(const netmgr_link_info *l, int idx);
bool any_up(const netmgr_store_entry &e);
bool any_flag(const netmgr_link_info *l);
bool carries_v4(int32_t family);
bool carries_v6(int32_t family);
netmgr_store_entry *bound_entry(netmgr_hndl handle, const void *out);

}  // namespace netmgr_svc

#endif
