/* G-Link: named, bidirectional packet channels to the remote processors
 * ("mpss", "rpm", ...), over whichever transport has its link up. Clients
 * open a channel by name, send packets, receive into intents and exchange a
 * 32-bit signal word; a link-state registration tells them when a link comes
 * up or goes down. */
#ifndef GLINK_H
#define GLINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int glink_err_type;
#define GLINK_STATUS_SUCCESS 0
#define GLINK_STATUS_INVALID_PARAM (-1)
#define GLINK_STATUS_OUT_OF_RESOURCES (-3)
#define GLINK_STATUS_NO_TRANSPORT (-4)
#define GLINK_STATUS_NO_REMOTE_INTENT (-5)
#define GLINK_STATUS_CH_NOT_FULLY_OPEN (-6)
#define GLINK_STATUS_BAD_STATE (-7)
#define GLINK_STATUS_NOT_SUPPORTED (-8)
#define GLINK_STATUS_INTENT_REQ_FAILED (-10)
#define GLINK_STATUS_BUSY (-11)
#define GLINK_STATUS_TIMEOUT (-12)
#define GLINK_STATUS_TX_FULL (-13) /* between transport and core only */

/* Channel events given to notify_state. */
#define GLINK_CONNECTED 0u
#define GLINK_LOCAL_DISCONNECTED 1u
#define GLINK_REMOTE_DISCONNECTED 2u

/* Open options. */
#define GLINK_OPT_INITIAL_XPORT 0x1u /* the client accepts migration to a better transport */
#define GLINK_OPT_RESERVED_WORDS 0x2u

/* Transmit options. */
#define GLINK_TX_REQ_INTENT 0x1u

typedef struct glink_channel glink_channel;
typedef glink_channel *glink_handle_type;

/* (vector, offset, out length) -> the contiguous segment at offset, or null
 * past the end. */
typedef void *(*glink_buffer_provider_fn)(void *iovec, size_t offset, size_t *size);

typedef void (*glink_rx_notification_cb)(glink_handle_type h, const void *priv, const void *pkt_priv,
                                         const void *ptr, size_t size, size_t intent_used);
typedef void (*glink_rx_tracer_pkt_notification_cb)(glink_handle_type h, const void *priv, const void *pkt_priv,
                                                    const void *ptr, size_t size);
typedef void (*glink_rxv_notification_cb)(glink_handle_type h, const void *priv, const void *pkt_priv,
                                          void *iovec, size_t size, size_t intent_used,
                                          glink_buffer_provider_fn vprovider, glink_buffer_provider_fn pprovider);
typedef void (*glink_tx_notification_cb)(glink_handle_type h, const void *priv, const void *pkt_priv,
                                         const void *ptr, size_t size);
typedef void (*glink_state_notification_cb)(glink_handle_type h, const void *priv, uint32_t event);
typedef int (*glink_notify_rx_intent_req_cb)(glink_handle_type h, const void *priv, size_t req_size);
typedef void (*glink_notify_rx_intent_cb)(glink_handle_type h, const void *priv, size_t size);
typedef void (*glink_notify_rx_sigs_cb)(glink_handle_type h, const void *priv, uint32_t prev, uint32_t curr);
typedef void (*glink_notify_rx_abort_cb)(glink_handle_type h, const void *priv, const void *pkt_priv);
typedef void (*glink_notify_tx_abort_cb)(glink_handle_type h, const void *priv, const void *pkt_priv);

/* Filled by the client; 18 words. */
typedef struct {
  const char *transport; /* null: any transport */
  const char *remote_ss;
  const char *name;
  uint32_t options;
  const void *priv;
  glink_rx_notification_cb notify_rx;
  glink_rx_tracer_pkt_notification_cb notify_rx_tracer_pkt;
  glink_rxv_notification_cb notify_rxv;
  glink_tx_notification_cb notify_tx_done;
  glink_state_notification_cb notify_state;
  glink_notify_rx_intent_req_cb notify_rx_intent_req;
  glink_notify_rx_intent_cb notify_rx_intent;
  glink_notify_rx_sigs_cb notify_rx_sigs;
  glink_notify_rx_abort_cb notify_rx_abort;
  glink_notify_tx_abort_cb notify_tx_abort;
  uint32_t rx_intent_req_timeout_ms; /* 0: wait without limit */
  uint32_t reserved[2];              /* read only with GLINK_OPT_RESERVED_WORDS */
} glink_open_config_type;

#define GLINK_LINK_STATE_UP 0u
#define GLINK_LINK_STATE_DOWN 1u

typedef struct {
  const char *xport;
  const char *remote_ss;
  uint8_t link_state;
} glink_link_info_type;

typedef void (*glink_link_state_notif_cb)(glink_link_info_type *info, void *priv);
typedef struct glink_link_notif *glink_link_handle_type;

typedef struct {
  uint32_t version; /* must be 1 */
  const char *xport; /* null: any */
  const char *remote_ss; /* null: any */
  glink_link_state_notif_cb link_notifier;
  glink_link_handle_type handle; /* out */
} glink_link_id_type;

#define GLINK_LINK_ID_VER 1u

/* The start-up entry "glink" (group 0). */
void glink_init(void);

glink_err_type glink_open(glink_open_config_type *cfg, glink_handle_type *handle);
glink_err_type glink_close(glink_handle_type handle);
glink_err_type glink_tx(glink_handle_type handle, const void *pkt_priv, const void *data, size_t size,
                        uint32_t options);
glink_err_type glink_txv(glink_handle_type handle, const void *pkt_priv, void *iovec, size_t size,
                         glink_buffer_provider_fn vprovider, glink_buffer_provider_fn pprovider, uint32_t options);
glink_err_type glink_queue_rx_intent(glink_handle_type handle, const void *pkt_priv, size_t size);
glink_err_type glink_rx_done(glink_handle_type handle, const void *ptr, int reuse);
glink_err_type glink_sigs_set(glink_handle_type handle, uint32_t sigs);
glink_err_type glink_sigs_local_get(glink_handle_type handle, uint32_t *sigs);
glink_err_type glink_sigs_remote_get(glink_handle_type handle, uint32_t *sigs);
glink_err_type glink_register_link_state_cb(glink_link_id_type *link_id, void *priv);
glink_err_type glink_deregister_link_state_cb(glink_link_handle_type handle);
glink_err_type glink_rpm_rx_poll(glink_handle_type handle);
glink_err_type glink_rpm_mask_rx_irq(glink_handle_type handle, int mask);

/* The standard providers: over a flat packet (data in word 1, size in word
 * 4), and over a glink_iovec's virtual and physical segment lists. */
void *glink_buf_provider(void *iovec, size_t offset, size_t *size);
void *glink_iovec_provider(void *iovec, size_t offset, size_t *size);
void *glink_iovec_provider2(void *iovec, size_t offset, size_t *size);

typedef struct glink_iovec_seg {
  struct glink_iovec_seg *next;
  void *data;
  size_t start; /* offset of the segment within the packet */
  size_t size;
} glink_iovec_seg;

typedef struct {
  glink_iovec_seg *vlist;
  glink_iovec_seg *vlast;
  glink_iovec_seg *plist;
  glink_iovec_seg *plast;
} glink_iovec;

#ifdef __cplusplus
}
#endif

#endif
