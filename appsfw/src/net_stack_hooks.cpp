// The IP stack reaches the network manager above it through what the image
// registers: the data links' driver, the data-call layer of the non-IP
// sockets and the DNS-client API the HTTP client resolves with.
#include <string.h>

#include "appsfw_image.h"
#include "httpc_resolver.h"
#include "net_dss.h"
#include "net_os.h"
#include "rmnet_bam.h"
#include "zubo_dnsc.h"
#include "zubo_dss.h"

namespace {

constexpr net_data_links kDataLinks = {
    .iface_prepare = rmnet_bam_iface_init,
    .channel_open = rmnet_bam_open,
    .loopback_tx = rmnet_bam_loopback_tx,
};

static_assert(NET_DSS_EVT_NIPD_DL_DATA == DSS_EVT_NIPD_DL_DATA, "the stack reads the downlink by the layer's event");
constexpr net_dss_ops kDataCalls = {
    .nipd_register_callback = zubo_DSS_Nipd_Register_Callback,
    .nipd_send = zubo_DSS_Nipd_Send,
    .caller_owns = zubo_dss_caller_owns,
};

int http_reshost(const char *host, httpc_host_addr *address) {
  zubo_dnsc_server_entry e{};
  e.family = address->family;
  const int rc = zubo_dnsc_reshost_default(host, &e);
  address->family = e.family;
  static_assert(sizeof address->addr == sizeof e.addr, "one address record");
  memcpy(&address->addr, &e.addr, sizeof address->addr);
  return rc;
}

}  // namespace

extern "C" void appsfw_net_stack_hooks_register(void) {
  net_stack_data_links_set(&kDataLinks);
  net_dss_set(&kDataCalls);
  httpc_resolver_set(http_reshost);
}
