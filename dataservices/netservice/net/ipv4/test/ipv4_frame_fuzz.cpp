// Fuzz entry of the IPv4 input path: each input's frames go in through
// ecm_iface_input and the receive loop, as a tethered host's would. After
// each input the reassembly and address-resolution state is dropped and
// every packet buffer must be back: a frame may be refused, never leak,
// corrupt or crash.
#include "ipv4_frame_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "arp.h"
#include "ip_internal.h"
#include "ipv4.h"
#include "ipv6.h"
#include "kernel_fixture.h"
#include "net_links.h"
#include "net_os.h"
#include "net_util.h"
#include "ulog_internal.h"
#include "zubo_registry.h"

namespace {

uint32_t g_answers;
int32_t g_free_baseline;

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "ipv4_frame_fuzz: %s\n", what);
  abort();
}

void bring_up() {
  ulog::forget_boot();
  zubo_registry_init();
  check(net_stack_init() == 0, "the stack did not start");
  ecm_usb_bind([](void *) {},
               [](const uint8_t *, net_pkt *p, uint32_t len) {
                 check(len >= 14 && len <= 1514, "a frame longer than the link");
                 g_answers++;
                 ecm_tx_done(p);
               });
  static const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
  ecm_set_mac_addr(mac);
  net_iface_addr_config c{};
  c.family = 2;
  const uint8_t addr[4] = {192, 168, 225, 7}, gw[4] = {192, 168, 225, 254}, mask[4] = {255, 255, 255, 0};
  memcpy(c.addr, addr, 4);
  memcpy(c.gateway, gw, 4);
  memcpy(&c.mask, mask, 4);
  check(net_iface_set_addr("ecm5", &c, 1500) == 0, "no address");
  g_free_baseline = net_pkt_free_count();
}

}  // namespace

uint32_t ipv4_frame_fuzz_answers() { return g_answers; }

void ipv4_frame_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] {
    bring_up();
    inputs();
    net_stack_reset();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kIpv4FrameFuzzMaxInput) size = kIpv4FrameFuzzMaxInput;
  std::vector<uint8_t> frame;
  for (size_t at = 0; at < size;) {
    size_t len = size - at >= 2 ? static_cast<size_t>(data[at] << 8 | data[at + 1]) : 0;
    at += size - at >= 2 ? 2 : 1;
    if (len > size - at) len = size - at;
    // A copy of its own length, so the sanitizer sees any read past the frame.
    frame.assign(data + at, data + at + len);
    ecm_iface_input(len ? frame.data() : nullptr, static_cast<uint32_t>(len));
    pktdemux();
    at += len;
  }
  check(rcvdq.len == 0 && rcvdq.head == nullptr, "frames left on the receive queue");
  net_lock(NET_LOCK_CORE, -1);
  ipv4_reasm_reset();
  arp_flush(0, net_if_by_name("ecm5"));
  ip_route_del(0, 0, -1);
  nd6_flush_all();  // packets held for IPv6 neighbours
  net_unlock(NET_LOCK_CORE);
  check(ipv4_reasm_bytes() == 0, "reassembly memory still charged");
  check(net_pkt_free_count() == g_free_baseline, "a packet buffer leaked");
  check(mbufq.len == 0, "a descriptor leaked");
  return 0;
}
