/* The ECM adaptation layer: the SIO driver of the USB network ports (a
 * control stream for the encapsulated commands and responses, whose open
 * opens the data path too), the Ethernet frames between the host and the
 * on-module IP stack (the standard ECM function) or BAM-DMUX channel 8 to
 * the modem (the other ECM functions), and the owner of the function's
 * class callbacks. The system has one instance: one ECM function, on core
 * 0, in configuration 1. */
#ifndef HSU_AL_ECM_H
#define HSU_AL_ECM_H

#include <stdint.h>

#include "hsu_ecm.h"
#include "sio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_AL_ECM_RX_ITEMS 8u
#define HSU_AL_ECM_RX_BUFFER 2048u
#define HSU_AL_ECM_TX_ITEMS 5u
#define HSU_AL_ECM_RESPONSE_MAX 8192u
#define HSU_AL_ECM_TX_MAX 16384u
#define HSU_AL_ECM_TX_TIMER_MS 50u
/* The standard function's MAC text: this vendor prefix, five hex digits of
 * the chip, and "0" (a configuration value). */
#define HSU_AL_ECM_MAC_PREFIX "02C6A0"
#define HSU_AL_ECM_DMUX_CHANNEL 8u
#define HSU_AL_ECM_BAM_HEADROOM 8u

/* ioctl codes of the USB network ports. */
#define HSU_AL_ECM_IOCTL_NETWORK_CONNECTION 0x34u
#define HSU_AL_ECM_IOCTL_SPEED_CHANGE 0x35u
#define HSU_AL_ECM_IOCTL_PACKET_FILTER_CB 0x36u
#define HSU_AL_ECM_IOCTL_GET_MAC 0x37u
#define HSU_AL_ECM_IOCTL_IS_STD_ECM 0x38u
#define HSU_AL_ECM_IOCTL_DATA_FORMAT 0x4Eu

/* What ioctl 0x36 takes; 0x34 takes a byte, 0x35 two 32-bit rates, 0x37 a
 * 13-byte buffer, 0x38 a byte, 0x4E a byte and a 32-bit word at offset 4. */
typedef struct hsu_al_ecm_packet_filter_reg {
  void (*fn)(uint16_t bitmap, void *arg);
  void *arg;
} hsu_al_ecm_packet_filter_reg;

/* The function driver's call for the instance's function. */
int hsu_al_ecm_init(ecm_ctx_t *ctx, cdc_callbacks_t *cbs, cdc_init_info_t *info, cdc_appctx_t *app_ctx);

/* The SIO driver init of the USB network ports (the image's driver-init
 * table); non-zero on success. */
uint32_t hsu_al_ecm_sio_init(sio_register_fn register_fn);

/* The IP stack's registration: its receive callback (frame, length) and
 * transmit-done callback (the frame's owner token); gives back the
 * receive-done and the transmit function. 1; a null argument is fatal. */
typedef void (*hsu_al_ecm_ipstack_rx_fn)(void *frame, uint32_t length);
typedef void (*hsu_al_ecm_ipstack_tx_done_fn)(void *owner);
typedef void (*hsu_al_ecm_rx_done_fn)(void *frame);
typedef void (*hsu_al_ecm_tx_fn)(const uint8_t *frame, void *owner, uint32_t length);
int hsu_al_ecm_usb_ipstack_cb_reg(hsu_al_ecm_ipstack_rx_fn rx, hsu_al_ecm_rx_done_fn *rx_done, hsu_al_ecm_tx_fn *tx,
                                  hsu_al_ecm_ipstack_tx_done_fn tx_done);
void hsu_al_ecm_ipstack_rx_done(void *frame);
void hsu_al_ecm_ipstack_tx(const uint8_t *frame, void *owner, uint32_t length);

cdc_ctx_t *hsu_al_ecm_get_shared_intr_owner(void);
int hsu_al_ecm_ctx_is_instance(cdc_appctx_t ctx);
int hsu_al_ecm_bam_flow_enabled(void);
int hsu_al_ecm_is_open(void);

/* The instance's counters (diagnostics and tests). */
typedef struct hsu_al_ecm_stats {
  uint32_t bytes_sent, frames_dropped, tx_errors, response_errors, responses_held_disabled,
      responses_dropped_suspended, response_available_repeats, alloc_failures, frames_received, bytes_received,
      zero_length_receives, rx_errors, rx_completions, frames_dropped_flow_off, frames_oversized;
  uint32_t tx_pending, tx_pending_high;
  /* Times the receive items found no USB memory to be re-armed with and
   * waited for it (the host's transfers held meanwhile). */
  uint32_t rx_rearm_waits;
} hsu_al_ecm_stats;
void hsu_al_ecm_get_stats(hsu_al_ecm_stats *out);
/* Forgets the instance (a fresh start of the stack, tests). */
void hsu_al_ecm_reset(void);

#ifdef __cplusplus
}
#endif

#endif
