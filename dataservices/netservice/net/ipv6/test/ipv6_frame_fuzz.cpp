// Fuzz entry of the IPv6 input path: each input's frames go in through
// ecm_iface_input and the receive loop, as a tethered host's would, to an
// interface holding a global and a link-local address and knowing the
// host as a neighbour. After each input the reassembly slots are dropped
// and every packet buffer must be back: a frame may be refused, never
// leak, corrupt or crash.
#include "ipv6_frame_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ipv4.h"
#include "ipv6.h"
#include "ipv6_internal.h"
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
  fprintf(stderr, "ipv6_frame_fuzz: %s\n", what);
  abort();
}

void set_host() {
  static const uint8_t host[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  static const uint8_t host_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x04};
  check(nd6_entry_set(net_if_by_name("ecm5"), host, host_mac, ND6_REACHABLE) != nullptr, "no neighbour");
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
  net_iface *ecm = net_if_by_name("ecm5");
  check(ecm != nullptr, "no ecm5");
  const uint8_t ours[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 0, 0, 5};
  net_lock(NET_LOCK_CORE, -1);
  check(ip6_addr_set(ecm, 1, ours, 64) == 0 && ip6_addr_set(ecm, 0, ll, 64) == 0, "no address");
  set_host();
  net_unlock(NET_LOCK_CORE);
  g_free_baseline = net_pkt_free_count();
}

}  // namespace

uint32_t ipv6_frame_fuzz_answers() { return g_answers; }

void ipv6_frame_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] {
    bring_up();
    inputs();
    net_stack_reset();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kIpv6FrameFuzzMaxInput) size = kIpv6FrameFuzzMaxInput;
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
  ip6_reasm_reset();
  // Packets held for neighbours go with their entries; the host's comes back.
  nd6_flush_all();
  set_host();
  net_unlock(NET_LOCK_CORE);
  check(!ip6_reasm_any(), "a reassembly slot still in use");
  check(net_pkt_free_count() == g_free_baseline, "a packet buffer leaked");
  check(mbufq.len == 0, "a descriptor leaked");
  return 0;
}
