/* The loopback interface "lo" and the stack side of the USB Ethernet (ECM)
 * interface "ecm5": the frames a tethered host sends come in through
 * ecm_iface_input, and the stack's frames leave through the transmit
 * function the USB ECM adaptation layer binds. */
#ifndef NET_LINKS_H
#define NET_LINKS_H

#include <stdint.h>

#include "net_iface.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

int loopback_iface_prepare(int slot);
/* The loopback's transmit: the data-link driver's, which frames the packet
 * and hands it to its own receive path (the image registers it with the
 * data links); null, as in a stack started alone, queues it directly. */
void loopback_tx_set(int (*transmit)(net_pkt *packet));
int ecm_iface_prepare(int slot);

/* What the USB ECM adaptation layer fills in when the stack registers: the
 * release of a received USB frame and the USB transmit of a packet, whose
 * completion calls ecm_tx_done with it. */
typedef void (*ecm_usb_release_fn)(void *frame);
typedef void (*ecm_usb_transmit_fn)(const uint8_t *data, net_pkt *packet, uint32_t length);
/* The places the layer fills at registration (ecm_register_usb binds the
 * USB ECM adaptation layer's; the test link binds its own). */
void ecm_usb_bind(ecm_usb_release_fn release, ecm_usb_transmit_fn transmit);
/* Registers ecm5 with the USB ECM adaptation layer: its frames come in
 * through ecm_iface_input and leave through the layer's transmit; 0, or -1
 * when the layer refuses. */
int ecm_register_usb(void);

void ecm_iface_input(void *frame, uint32_t length);
int ecm_iface_output(net_pkt *packet);
void ecm_tx_done(net_pkt *packet);
/* 1 once the MAC is stored, 0 without "ecm5", -1 when it has no slot. */
int ecm_set_mac_addr(const uint8_t mac[6]);
const uint8_t *ecm_peer_mac(void);
/* Frames from the host shorter than an Ethernet header and one byte. */
uint32_t ecm_short_frames(void);
/* Frames from the host longer than the MTU and an Ethernet header. */
uint32_t ecm_long_frames(void);
/* Forgets the driver state (a fresh start of the stack). */
void net_links_reset(void);

#ifdef __cplusplus
}
#endif

#endif
