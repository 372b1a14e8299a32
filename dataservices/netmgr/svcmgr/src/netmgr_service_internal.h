// What the service manager's files share: the context, the guard of its
// locks and the look-ups of a handle's entry and its link's calls.
#ifndef NETMGR_SERVICE_INTERNAL_H
#define NETMGR_SERVICE_INTERNAL_H

#include "netmgr_service.h"

namespace netmgr_svc {

inline netmgr_ctx &ctx = g_netmgr_ctx;

struct locked {
  vekt_mutex_t *m;
  explicit locked(vekt_mutex_t *mutex) : m(mutex) { vekt_pimutex_lock(m); }
  ~locked() { unlock(); }
  void unlock() {
    if (m) vekt_pimutex_unlock(m);
    m = nullptr;
  }
  void relock(vekt_mutex_t *mutex) {
    m = mutex;
    vekt_pimutex_lock(m);
  }
};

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
