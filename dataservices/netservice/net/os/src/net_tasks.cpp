// The stack's tasks: "netmain" drains the received-packet queue, and the
// tick tasks drive the stack's clocks. Each sleeps on its own event while it
// has nothing to do, so an idle stack costs no processor time.
#include <string.h>

#include "arp.h"
#include "dhcps.h"
#include "dnsc.h"
#include "ipv4.h"
#include "ipv6.h"
#include "nat.h"
#include "net_os.h"
#include "tcp.h"
#include "zubo_httpc.h"
#include "zubo_ssl.h"

namespace {

struct task_row {
  const char *name;
  uint16_t create_priority;
  uint16_t run_priority;
  uint16_t stack;
  void (*entry)(void *);
};

void netmain_task(void *);
void timer_tick_task(void *);
void frag_tick_task(void *);
void arp_tick_task(void *);
void tcp_tick_task(void *);
void dns_tick_task(void *);
void dns_proxy_task(void *);

// "ping" is created by the ping service with its first ping.
constexpr task_row net_task_table[NET_TASK_COUNT] = {
    {"netmain", 190, 37, 8192, netmain_task},
    {"timer tick", 195, 39, 8192, timer_tick_task},
    {"Ip Frag tick", 195, 42, 8192, frag_tick_task},
    {"arp_nat tick", 195, 51, 8192, arp_tick_task},
    {"tcp tick", 195, 36, 8192, tcp_tick_task},
    {"dnstick", 195, 41, 8192, dns_tick_task},
    {"dns_proxy", 195, 43, 8192, dns_proxy_task},
};

net_task g_handles[NET_TASK_COUNT];
net_event *g_events[NET_TASK_COUNT];

constexpr uint32_t k10ms = 192000, k100ms = 1920000, k1s = 19200000;

void set_running_priority(net_task_index i) {
  vekt_thread_set_priority(vekt_thread_get_id(), net_task_table[i].run_priority);
}

void idle_wait(net_task_index i) { net_wait_event(g_events[i], 0xFFFFFFFFu); }

void netmain_task(void *) {
  set_running_priority(NET_TASK_NETMAIN);
  for (;;) {
    // The start-up wakes "netmain" once it has marked the stack ready;
    // frames that come earlier wait on rcvdq.
    idle_wait(NET_TASK_NETMAIN);
    if (net_state.stack_ready) pktdemux();
  }
}

void timer_tick_task(void *) {
  set_running_priority(NET_TASK_TIMER_TICK);
  for (;;) {
    net_timer_run();
    // The periodic hook's 200 ms and 1 s slots are empty in this system.
    net_sleep_ticks(k10ms);
    if (!net_timer_any()) idle_wait(NET_TASK_TIMER_TICK);
  }
}

void frag_tick_task(void *) {
  set_running_priority(NET_TASK_FRAG_TICK);
  for (;;) {
    if (ipv4_reasm_pending()) ipv4_reasm_timer();
    // Neighbour discovery's step runs the IPv6 reassembly timer too.
    if (nd6_busy())
      ip6_slow_tick();
    else if (ip6_reasm_any())
      ip6_reasm_timer();
    net_sleep_ticks(k100ms);
    if (!ipv4_reasm_any() && !ip6_reasm_any() && !nd6_busy()) idle_wait(NET_TASK_FRAG_TICK);
  }
}

void arp_tick_task(void *) {
  set_running_priority(NET_TASK_ARP_TICK);
  for (;;) {
    arp_timer();
    nat_timer();
    net_sleep_ticks(k1s);
    if (arp_busy() == 0 && !nat_busy()) idle_wait(NET_TASK_ARP_TICK);
  }
}

void tcp_tick_task(void *) {
  set_running_priority(NET_TASK_TCP_TICK);
  for (;;) {
    tcp_tick_run();
    net_sleep_ticks(k10ms);
    // Without a connection there is nothing to time; a connect, a listen or
    // an accepted connection wakes the task.
    if (!tcp_busy()) idle_wait(NET_TASK_TCP_TICK);
  }
}

// Cached answers age out while any slot holds a record; a query wakes it.
void dns_tick_task(void *) {
  set_running_priority(NET_TASK_DNS_TICK);
  for (;;) {
    idle_wait(NET_TASK_DNS_TICK);
    while (dnsc_busy()) {
      dnsc_tick();
      net_sleep_ticks(k1s);
    }
  }
}

// The DNS relay's queries, queued by its UDP input.
void dns_proxy_task(void *) {
  set_running_priority(NET_TASK_DNS_PROXY);
  for (;;) {
    idle_wait(NET_TASK_DNS_PROXY);
    _DnsServerProcessRequest();
  }
}

int module_ready() { return 0; }

constexpr net_component kNetmain = {
    .pre_init = netmain_prepare,
    .init = netmain_init,
    .start = netmain_start,
    .stop = netmain_stop,
    .reserved = nullptr,
    .needs = netmain_status,
    .name = "netmain",
    .version = "4.1BETA",
};

constexpr net_component kIpv6 = {
    .pre_init = module_ready,
    .init = ipv6_mod_init,
    .start = nullptr,
    .stop = ipv6_mod_reset,
    .reserved = nullptr,
    .needs = nullptr,
    .name = "ipv6",
    .version = "4.1BETA",
};

constexpr net_component kNat = {
    .pre_init = module_ready,
    .init = module_ready,
    .start = nullptr,
    .stop = nat_mod_stop,
    .reserved = nullptr,
    .needs = nullptr,
    .name = "NAT",
    .version = "4.1",
};

constexpr net_component kDhcpServer = {
    .pre_init = module_ready,
    .init = module_ready,
    .start = dhcps_mod_start,
    .stop = dhcps_mod_stop,
    .reserved = nullptr,
    .needs = nullptr,
    .name = "DHCP server",
    .version = "4.01",
};

}  // namespace

const net_component *const net_component_table[] = {&kNetmain, &kIpv6, &kNat, &kDhcpServer};
const uint32_t net_component_count = sizeof net_component_table / sizeof net_component_table[0];

extern "C" void net_task_wake(net_task_index task) {
  if (task < NET_TASK_COUNT && g_events[task]) net_wake(g_events[task]);
}

extern "C" int netmain_prepare(void) {
  memset(&mfreeq, 0, sizeof mfreeq);
  memset(&mbufq, 0, sizeof mbufq);
  memset(&rcvdq, 0, sizeof rcvdq);
  net_state.stack_ready = 0;
  return 0;
}

extern "C" int netmain_init(void) {
  for (uint32_t i = 0; i < NET_TASK_COUNT; i++) {
    if (g_events[i]) continue;
    g_events[i] = net_event_create();
    if (!g_events[i]) {
      netmain_stop();
      return -1;
    }
  }
  for (uint32_t i = 0; i < NET_TASK_COUNT; i++) {
    if (g_handles[i]) continue;
    int rc = net_task_create(net_task_table[i].entry, net_task_table[i].stack, net_task_table[i].name, net_task_table[i].create_priority, nullptr,
                             nullptr, &g_handles[i]);
    if (rc != 0) {
      netmain_stop();
      return rc;
    }
  }
  arp_reset();
  int rc = ipv4_init();
  if (rc == 0) rc = tcp_start();
  if (rc != 0) {
    net_exit_hooks_run();
    return rc;
  }
  for (uint32_t i = 0; i < NET_IFACES; i++)
    if (net_ifaces[i] && (net_ifaces[i]->flags & NET_IF_F_MCAST) &&
        !ip_mcast_join(net_htonl(0xE0000001u), net_ifaces[i])) {
      net_exit_hooks_run();
      return -1;
    }
  // The TLS tables and the certificate store; without them TLS is refused
  // but the stack runs. The HTTP client starts either way: its plain
  // sessions need nothing of the store, and a TLS session is refused at
  // its connect.
  (void)ssl_init();
  (void)httpc_init();
  return 0;
}

extern "C" int netmain_start(int) {
  for (net_task t : g_handles)
    if (t) net_task_resume(t);
  return 0;
}

extern "C" int netmain_stop(void) {
  // net_task_exit ends only its caller: the tasks run on and only their
  // handles are forgotten.
  for (net_task &t : g_handles)
    if (t) {
      net_task_exit(static_cast<int>(reinterpret_cast<uintptr_t>(t)));
      t = nullptr;
    }
  return 0;
}

extern "C" void netmain_status(uint32_t *task_count, uint32_t *stack_bytes) {
  *task_count = 3;
  *stack_bytes = 8192 + 8192;
}

// Forgets the task handles and events of a previous boot (tests boot a
// fresh board for each case).
void net_tasks_reset(void) {
  memset(g_handles, 0, sizeof g_handles);
  memset(g_events, 0, sizeof g_events);
}
