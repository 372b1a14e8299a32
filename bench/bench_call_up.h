// The benchmarks that run over a data call bring it up alike: the
// "internet" profile started from a firmware thread, up once the call has
// said so and its interface holds an address. Inside cpe::with_call_path.
#ifndef BENCH_CALL_UP_H
#define BENCH_CALL_UP_H

#include <stdio.h>

#include <atomic>

#include "call_path_env.h"
#include "net_iface.h"
#include "netmgr_exec.h"
#include "zubo_dss.h"

namespace bench_call {

inline std::atomic<bool> g_up{false};

inline void on_event(netmgr_hndl, void *, int32_t event, dss_evt_payload *, int32_t) {
  // One address family: the call is up with its first event.
  if (event == DSS_EVT_NET_IS_CONN || event == DSS_EVT_NET_NEWADDR) g_up = true;
}

// The call's handle once it is up; 0, said on stderr as WHO, when it did
// not come up.
inline netmgr_hndl up(const char *who) {
  netmgr_hndl h = 0;
  int rc = -1;
  g_up = false;
  cpe::run_on_thread([&] {
    h = cpe::new_call_handle("internet", 4, on_event);
    if (h) rc = netmgr_service_start_data_call(h);
  });
  if (rc == 0 && cpe::eventually([] {
        const net_iface *ifp = net_if_by_name("rmnet_data0");
        return g_up.load() && ifp && ifp->addr != 0;
      }))
    return h;
  fprintf(stderr, "%s: the data call did not come up: %s\n", who, cpe::ask("netsvc").c_str());
  return 0;
}

}  // namespace bench_call

#endif
