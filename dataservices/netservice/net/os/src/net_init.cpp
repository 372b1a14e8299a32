// Start-up of the IP stack: components, interfaces, pools, kernel-call
// families, locks, logs and the console, in that order. A failed step ends
// the start: the stack is then not marked ready and the start-up table's
// entry reports the failure, instead of a stack that looks up and is not.
#include <string.h>

#include "dhcps.h"
#include "dnsc.h"
#include "dravo.h"
#include "dsm.h"
#include "efs.h"
#include "f3_msg.h"
#include "ipv4.h"
#include "ipv6.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_os.h"
#include "net_services.h"
#include "net_socket.h"
#include "net_util.h"
#include "queue.h"
#include "ssl_cert_store.h"
#include "udp.h"
#include "ulog.h"
#include "zubo_registry.h"
#include "zubo_ssl.h"

uint32_t net_max_link_hdr;
uint32_t net_max_mtu;
uint8_t net_icmp_errors_on = 1;

const net_pool_pair *net_pool_in_force(uint32_t *pairs);

// The stack's two DSM pools and their watermarks (outside the unnamed
// namespace for the tests that check a boot makes them afresh).
dsm_pool_type g_dsm_pools[2];
dsm_watermark_type g_dsm_wm[2];
queue_type g_dsm_queue[2];

namespace {

// Rows 0 to 3 are the modem's four data links, whose addresses come when a
// call is configured. A stack started alone (tests, tools) has no
// multiplexer under them: its rows leave their slots empty.
constexpr net_iface_config kIfaceConfig[] = {
    {nullptr, 0, 0, 0, 0},
    {nullptr, 0, 0, 0, 0},
    {nullptr, 0, 0, 0, 0},
    {nullptr, 0, 0, 0, 0},
    {loopback_iface_prepare, 0x7F000001u, 0xFF000000u, 0, 0},
    {ecm_iface_prepare, 0xC0A8E101u, 0xFFFFFF00u, 0, 0},
};
// The image's rows: slots 0 to 3 take the data links' set-up it registered.
constexpr uint32_t kDataLinkSlots = 4;
net_iface_config g_rows_with_links[] = {
    {nullptr, 0, 0, 0, 0},
    {nullptr, 0, 0, 0, 0},
    {nullptr, 0, 0, 0, 0},
    {nullptr, 0, 0, 0, 0},
    {loopback_iface_prepare, 0x7F000001u, 0xFF000000u, 0, 0},
    {ecm_iface_prepare, 0xC0A8E101u, 0xFFFFFF00u, 0, 0},
};
const net_data_links *g_data_links = nullptr;

const net_component *const *g_components = net_component_table;
uint32_t g_component_count = net_component_count;
const net_iface_config *g_rows = kIfaceConfig;
uint32_t g_row_count = sizeof kIfaceConfig / sizeof kIfaceConfig[0];

// The image's start-up opens the data links' BAM-DMUX channel; a start of
// the stack alone (tests, tools) has no multiplexer to open it on.
int (*g_data_channel_open)(void) = nullptr;


int run_components_init() {
  for (uint32_t i = 0; i < g_component_count; i++)
    if (g_components[i]->pre_init) {
      int rc = g_components[i]->pre_init();
      if (rc != 0) return rc;
    }
  for (;;) {
    uint32_t again = 0;
    for (uint32_t i = 0; i < g_component_count; i++) {
      if (!g_components[i]->init) continue;
      int rc = g_components[i]->init();
      if (rc < 0) return rc;
      if (rc == 3) again++;
    }
    if (!again) return 0;
  }
}

int create_ifaces() {
  for (uint32_t slot = 0; slot < NET_IFACES && slot < g_row_count; slot++) {
    if (!g_rows[slot].prepare) continue;
    net_iface *ifp = static_cast<net_iface *>(net_zalloc(sizeof(net_iface)));
    if (!ifp) net_fatal("net alloc");
    ifp->mibp = &ifp->mib;
    net_ifaces[slot] = ifp;
    net_queue_put(&net_iface_list, ifp);
  }
  int count = 0;
  for (uint32_t row = 0; row < g_row_count && row < NET_IFACES; row++) {
    const net_iface_config &c = g_rows[row];
    if (!c.prepare) continue;
    // The row's slot is its index: the data links before it keep theirs.
    if (c.prepare(static_cast<int>(row)) < 0) break;
    net_iface *ifp = net_ifaces[row];
    ifp->addr = net_htonl(c.addr);
    ifp->gateway = net_htonl(c.gateway);
    ifp->mask = 0;
    ip_iface_setup(static_cast<int>(row));
    ifp->mask = net_htonl(c.mask);
    ifp->flags |= c.flags;
    count++;
  }
  ifNumber = static_cast<uint32_t>(count);
  return count;
}

int bring_up_ifaces() {
  net_max_link_hdr = net_max_mtu = 0;
  for (uint32_t slot = 0; slot < NET_IFACES; slot++) {
    net_iface *ifp = net_ifaces[slot];
    if (!ifp) continue;
    if (ifp->mib.ifType == NET_IF_ETHER && ifp->mtu == 0) {
      ifp->mtu = 1514;
      ifp->ip6_mtu = 1280;
    }
    if (ifp->mib.ifType != 207 && ifp->mib.ifType != 208) {
      if (ifp->hdr_len > net_max_link_hdr) net_max_link_hdr = ifp->hdr_len;
      if (ifp->mtu > net_max_mtu) net_max_mtu = ifp->mtu;
    }
    if (ifp->init) {
      if (ifp->init(static_cast<int>(slot)) != 0) {
        ifp->mib.ifOperStatus = NET_IF_DOWN;
        continue;
      }
      if (ifp->mib.ifType == NET_IF_ETHER) ifp->flags |= NET_IF_F_ETHER_UP;
      ifp->mib.ifAdminStatus = NET_IF_UP;
      if (!ifp->name[0]) {
        memcpy(ifp->name, ifp->mib.ifType == NET_IF_ETHER ? "et" : "if", 2);
        ifp->name[2] = static_cast<char>('1' + slot);
      }
    }
    ip_iface_setup(static_cast<int>(slot));
    // The ipv6 module made its tables before the interfaces existed: each
    // starts its IPv6 side here, once its link layer has its address.
    if (ifp->flags & NET_IF_F_IPV6) ip6_iface_start(ifp);
    if (ifp->addr) {
      ifp->bcast = ifp->bcast_all = ifp->addr | ~ifp->mask;
      ifp->net = ifp->addr & ifp->mask;
    }
  }
  if (!net_max_link_hdr) net_max_link_hdr = 14;
  if (!net_max_mtu) net_max_mtu = 1514;
  return 0;
}

int dsm_pool_setup(uint32_t i) {
  dsm_queue_init(&g_dsm_wm[i], 5000, &g_dsm_queue[i]);
  net_state.pool_mem[i] = net_zalloc(50000);
  if (!net_state.pool_mem[i]) return NET_ERR_NO_MEMORY;
  if (dsm_init_pool(&g_dsm_pools[i], net_state.pool_mem[i], 50000, 5000, 0, 0, __FILE_NAME__, __LINE__) == 0)
    return NET_ERR_NO_MEMORY;
  return 0;
}

void read_icmp_switch() {
  int fd = efs_open("/datatx/disable_icmp_redir", EFS_O_RDONLY);
  if (fd < 0) return;
  char c = 0;
  if (efs_read(fd, &c, 1) == 1 && c == '1') {
    net_icmp_errors_on = 0;
    icmp6_errors_on = 0;
  }
  efs_close(fd);
}

int start_steps() {
  int rc = run_components_init();
  if (rc != 0) return rc;
  if (create_ifaces() < 0) return -1;
  net_lock(NET_LOCK_RXQ, -1);
  memset(&rcvdq, 0, sizeof rcvdq);
  net_unlock(NET_LOCK_RXQ);
  uint32_t pairs = 0;
  const net_pool_pair *list = net_pool_in_force(&pairs);
  rc = net_pool_list_create(list, pairs);
  if (rc != 0) return rc;
  if (g_data_channel_open) {
    rc = g_data_channel_open();
    if (rc < 0) return rc;
  }
  // ecm5's frames cross to the host through the USB ECM function.
  rc = ecm_register_usb();
  if (rc != 0) return rc;
  rc = bring_up_ifaces();
  if (rc != 0) return rc;
  rc = zubo_register_handler_range(NET_SHM_ID_REGISTER, NET_SHM_ID_COUNT, net_shm_kcall_handler);
  if (rc != 0) return rc;
  // The file logger's module log-printing families (0x10320, 2; 0x10354, 5).
  rc = dravo_kcall_register();
  if (rc != 0) return rc;
  rc = zubo_register_handler_range(NET_SVC_ID_BASE, NET_SVC_ID_COUNT, net_services_kcall_handler);
  if (rc != 0) return rc;
  rc = zubo_register_handler_range(ZUBO_SSL_ID_BASE, ZUBO_SSL_ID_COUNT, zubo_ssl_kcall_handler);
  if (rc != 0) return rc;
  net_locks_init();
  rc = net_sockets_init();
  if (rc != 0) return rc;
  // The address-text layer and resolver host entries wait for the resolver.
  ULogHandle log = nullptr;
  int ulog_rc = ULogCore_CreateLog(&log, "NET_TX_INFO", 8096, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE, ULOG_LOCK_OS);
  if (ulog_rc == 0 || ulog_rc == ULOG_ERR_ALREADY_CREATED) net_state.ulog = log;
  rc = dsm_pool_setup(0);
  if (rc != 0) return rc;
  if (net_shm_registry_init() != 0)
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Intialization of user space address list failed\n");
  rc = dsm_pool_setup(1);
  if (rc != 0) return rc;
  net_console_setup();
  net_console_printf("IP stack %s started\n", "4.1BETA");
  net_state.dns_enabled = 1;
  rc = dnsc_init();
  if (rc < 0) return rc;
  udp_dns_hook = dnsc_input;
  for (uint32_t i = 0; i < g_component_count; i++)
    if (g_components[i]->start) {
      rc = g_components[i]->start(0);
      if (rc != 0) return rc;
    }
  return 0;
}

}  // namespace

extern "C" void net_stack_set_tables(const net_component *const *components, uint32_t component_count,
                                     const net_iface_config *rows, uint32_t row_count) {
  g_components = components ? components : net_component_table;
  g_component_count = components ? component_count : net_component_count;
  g_rows = rows ? rows : kIfaceConfig;
  g_row_count = rows ? row_count : sizeof kIfaceConfig / sizeof kIfaceConfig[0];
  g_data_channel_open = nullptr;
  loopback_tx_set(nullptr);
}

// The stack's DSM pools and watermarks go with its boot. Left set up, the
// next boot's start takes them as set up already and keeps their items,
// queue and locks, which lay in the heap of the boot before: blocks that the
// new heap has handed to others since (a later free of one is a double free).
void net_dsm_reset(void) {
  for (uint32_t i = 0; i < 2; i++) {
    if (g_dsm_wm[i].magic == DSM_WM_MAGIC) dsm_queue_destroy(&g_dsm_wm[i], __FILE_NAME__, __LINE__);
    if (g_dsm_pools[i].cookie == DSM_POOL_COOKIE) dsm_remove_pool(&g_dsm_pools[i]);
    memset(&g_dsm_wm[i], 0, sizeof g_dsm_wm[i]);
    memset(&g_dsm_queue[i], 0, sizeof g_dsm_queue[i]);
  }
}

extern "C" int net_stack_init(void) {
  net_state.dns_enabled = net_state.stack_ready = net_state.start_suspended = 0;
  net_state.console_stream = 0xFFFF;
  ifNumber = 0;
  int rc = start_steps();
  if (rc != 0)
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "IP stack start-up failed (%d)", rc);
  // The relay starts even after a failed step, so the tethered host's
  // names are still answered by what did start.
  if (dns_relay_start() != 0) F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "DNS relay: no UDP endpoint for port 53");
  if (rc == 0) {
    net_state.stack_ready = 1;
    net_task_wake(NET_TASK_NETMAIN);
  }
  read_icmp_switch();
  return rc;
}

extern "C" void net_stack_data_links_set(const net_data_links *links) { g_data_links = links; }

extern "C" void net_stack_use_data_links(void) {
  // Before the image registers the links their slots stay empty and no
  // channel is opened: the stack starts as it does alone.
  for (uint32_t slot = 0; slot < kDataLinkSlots; slot++)
    g_rows_with_links[slot].prepare = g_data_links ? g_data_links->iface_prepare : nullptr;
  g_rows = g_rows_with_links;
  g_row_count = sizeof g_rows_with_links / sizeof g_rows_with_links[0];
  g_data_channel_open = g_data_links ? g_data_links->channel_open : nullptr;
  loopback_tx_set(g_data_links ? g_data_links->loopback_tx : nullptr);
}

extern "C" void net_stack_rcinit(void) {
  net_stack_use_data_links();
  // The image's certificate store keeps its key in lockboxapp, which the
  // secure-object layer started before this group.
  ssl_km_register(&ssl_km_lockboxapp_ops);
  // The file logger's certificate pushes go into the same store.
  dravo_set_cert_store(ssl_cert_convert_files);
  (void)net_stack_init();
}
