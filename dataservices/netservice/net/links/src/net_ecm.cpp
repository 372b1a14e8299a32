// The stack side of the USB Ethernet interface "ecm5": frames from the
// tethered host are copied into packet buffers and queued for "netmain";
// the stack's frames go to the USB layer's transmit, which hands the packet
// back through ecm_tx_done once it is on the wire.
#include <stdio.h>
#include <string.h>

#include "hsu_al_ecm.h"
#include "ipv4.h"
#include "ipv6.h"
#include "net_links.h"
#include "net_os.h"

namespace {

int g_slot = -1;
net_iface *g_ecm;  // by pointer: deleting a dynamic interface moves the slots after it
ecm_usb_release_fn g_release;
ecm_usb_transmit_fn g_transmit;
uint8_t g_mac[6];
uint8_t g_peer_mac[6];
uint32_t g_short, g_long;
// What the USB ECM adaptation layer gave at registration.
hsu_al_ecm_rx_done_fn g_usb_rx_done;
hsu_al_ecm_tx_fn g_usb_tx;

net_iface *ecm_iface() { return g_ecm; }

void release(void *frame) {
  if (g_release) g_release(frame);
}

void usb_release(void *frame) {
  if (g_usb_rx_done) g_usb_rx_done(frame);
}

void usb_transmit(const uint8_t *data, net_pkt *packet, uint32_t length) { g_usb_tx(data, packet, length); }

void usb_tx_done(void *owner) { ecm_tx_done(static_cast<net_pkt *>(owner)); }

}  // namespace

extern "C" int ecm_iface_prepare(int slot) {
  net_iface *ifp = net_ifaces[slot];
  g_slot = slot;
  g_ecm = ifp;
  snprintf(ifp->name, sizeof ifp->name, "ecm%d", slot);
  ifp->mib.ifType = NET_IF_ETHER;
  ifp->flags |= 160u;
  ifp->mtu = 1500;
  ifp->ip6_mtu = 1500;
  ifp->hdr_len = 0;
  memcpy(ifp->mib.ifPhysAddress, g_mac, 6);
  ifp->pkt_send = ecm_iface_output;
  ifp->mib.ifAdminStatus = ifp->mib.ifOperStatus = NET_IF_DOWN;
  ifp->mib.ifDescr = "USB Ethernet";
  ifp->mib.ifIndex = static_cast<uint32_t>(slot) + 1;
  // IPv6 stays down until the link is configured: its link-local address
  // is made at IPv6 start and checked once it is enabled.
  ifp->ip6_state = NET_IF_DOWN;
  return 1;
}

extern "C" void ecm_usb_bind(ecm_usb_release_fn rel, ecm_usb_transmit_fn transmit) {
  g_release = rel;
  g_transmit = transmit;
}

extern "C" void ecm_iface_input(void *frame, uint32_t length) {
  net_iface *ifp = ecm_iface();
  const uint8_t *f = static_cast<const uint8_t *>(frame);
  if (!f || length == 0 || !ifp) {
    release(frame);
    return;
  }
  // A frame must hold its Ethernet header and at least the byte after it,
  // whose version nibble the type check reads: anything shorter is dropped.
  if (length < 15) {
    g_short++;
    ifp->mib.ifInErrors++;
    release(frame);
    return;
  }
  // A frame longer than the interface's MTU and its Ethernet header is
  // not taken: the host sent more than the link carries.
  if (length > ifp->mtu + 14u) {
    g_long++;
    ifp->mib.ifInErrors++;
    release(frame);
    return;
  }
  net_pkt *p = net_pkt_alloc(length, 1);
  if (!p) {
    ifp->mib.ifInDiscards++;
    release(frame);
    return;
  }
  memcpy(p->data, f, length);
  p->pkt_len = p->data_len = length;
  p->iface = ifp;
  // The Ethernet type names what the frame carries, ARP included.
  p->link_type = static_cast<uint16_t>(f[12] | (f[13] << 8));
  if (p->link_type != NET_LINK_ARP) {
    uint8_t version = f[14] >> 4;
    if (version == 4) p->link_type = NET_LINK_IPV4;
    if (version == 6) p->link_type = NET_LINK_IPV6;
  }
  ifp->mib.ifInOctets += length;
  p->data += 14;
  p->data_len -= 14;
  p->pkt_len -= 14;
  p->ticks = net_cticks();
  net_rx_enqueue(p);
  release(frame);
}

extern "C" int ecm_iface_output(net_pkt *p) {
  net_iface *ifp = ecm_iface();
  if (!g_transmit) {
    if (ifp) ifp->mib.ifOutDiscards++;
    net_pkt_free(p);
    return NET_ERR_LINK;
  }
  if (ifp) {
    ifp->mib.ifOutOctets += p->pkt_len;
    ifp->mib.ifOutUcastPkts++;
  }
  g_transmit(p->data, p, p->pkt_len);
  return 0;
}

extern "C" void ecm_tx_done(net_pkt *p) { net_pkt_free(p); }

extern "C" int ecm_set_mac_addr(const uint8_t mac[6]) {
  if (g_slot < 0) return -1;
  net_iface *ifp = ecm_iface();
  if (!ifp) return 0;
  memcpy(g_mac, mac, 6);
  memcpy(ifp->mib.ifPhysAddress, mac, 6);
  memcpy(g_peer_mac, mac, 6);
  g_peer_mac[5] = static_cast<uint8_t>(mac[5] - 1);
  // The link-local address is made again from the new MAC.
  net_lock(NET_LOCK_CORE, -1);
  if (ifp->flags & NET_IF_F_IPV6) ip6_iface_start(ifp);
  net_unlock(NET_LOCK_CORE);
  return 1;
}

extern "C" const uint8_t *ecm_peer_mac(void) { return g_peer_mac; }

extern "C" uint32_t ecm_short_frames(void) { return g_short; }

extern "C" uint32_t ecm_long_frames(void) { return g_long; }

extern "C" int ecm_register_usb(void) {
  hsu_al_ecm_rx_done_fn rx_done = nullptr;
  hsu_al_ecm_tx_fn tx = nullptr;
  if (hsu_al_ecm_usb_ipstack_cb_reg(ecm_iface_input, &rx_done, &tx, usb_tx_done) != 1 || !rx_done || !tx) return -1;
  g_usb_rx_done = rx_done;
  g_usb_tx = tx;
  ecm_usb_bind(usb_release, usb_transmit);
  return 0;
}

extern "C" void net_links_reset(void) {
  g_slot = -1;
  g_ecm = nullptr;
  g_release = nullptr;
  g_transmit = nullptr;
  memset(g_mac, 0, sizeof g_mac);
  memset(g_peer_mac, 0, sizeof g_peer_mac);
  g_short = g_long = 0;
  loopback_tx_set(nullptr);
  g_usb_rx_done = nullptr;
  g_usb_tx = nullptr;
}
