/* What a G-Link transport gives the core (a table of operations) and what the
 * core gives a transport back (its table of core operations), with the
 * intent and packet records both sides handle. The shared-memory transport
 * to the modem and the power-processor transport both fill these. */
#ifndef GLINK_TRANSPORT_H
#define GLINK_TRANSPORT_H

#include "glink.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct glink_transport_if glink_transport_if_type;
typedef struct glink_core_if glink_core_if_type;
typedef struct glink_transport glink_transport;

/* An announced receive buffer, local or remote. */
typedef struct glink_rx_intent {
  struct glink_rx_intent *next;
  void *data; /* the flat buffer, when the core allocated one */
  const void *pkt_priv;
  size_t size;      /* announced */
  size_t used;      /* bytes received so far, or being sent */
  size_t pkt_sz;
  uint32_t iid;
  void *iovec;
  void *reserved;
  glink_buffer_provider_fn vprovider;
  glink_buffer_provider_fn pprovider;
  glink_channel *ch;
  uint32_t cookie;
} glink_rx_intent_type;

/* One submitted packet. The first five words are what the flat provider
 * reads: data in word 1, size in word 4. */
typedef struct glink_tx_pkt {
  struct glink_tx_pkt *next;
  const void *data;
  const void *pkt_priv;
  uint32_t iid;
  size_t size;
  size_t size_remaining;
  void *iovec;
  void *reserved;
  glink_buffer_provider_fn vprovider;
  glink_buffer_provider_fn pprovider;
  uint32_t cookie;
} glink_tx_pkt_type;

typedef struct glink_core_version {
  uint32_t version;
  uint32_t features;
  uint32_t (*negotiate_features)(glink_transport_if_type *if_ptr, const struct glink_core_version *entry,
                                 uint32_t features);
} glink_core_version_type;

/* Transport capability bits (set_version's answer). */
#define GLINK_CAPABILITY_SIG_SUPPORT 0x1u
#define GLINK_CAPABILITY_INTENTLESS 0x2u

struct glink_transport_if {
  void (*unused)(glink_transport_if_type *if_ptr);
  void (*tx_cmd_version)(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features);
  void (*tx_cmd_version_ack)(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features);
  uint32_t (*set_version)(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features);
  glink_err_type (*tx_cmd_ch_open)(glink_transport_if_type *if_ptr, uint32_t lcid, const char *name,
                                   uint32_t prio);
  glink_err_type (*tx_cmd_ch_close)(glink_transport_if_type *if_ptr, uint32_t lcid);
  void (*tx_cmd_ch_remote_open_ack)(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t prio);
  void (*tx_cmd_ch_remote_close_ack)(glink_transport_if_type *if_ptr, uint32_t rcid);
  glink_err_type (*allocate_rx_intent)(glink_transport_if_type *if_ptr, size_t size, glink_rx_intent_type *intent);
  glink_err_type (*deallocate_rx_intent)(glink_transport_if_type *if_ptr, glink_rx_intent_type *intent);
  glink_err_type (*tx_cmd_local_rx_intent)(glink_transport_if_type *if_ptr, uint32_t lcid, size_t size,
                                           uint32_t liid);
  void (*tx_cmd_local_rx_done)(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t liid, int reuse);
  glink_err_type (*tx)(glink_transport_if_type *if_ptr, uint32_t lcid, glink_tx_pkt_type *pkt);
  glink_err_type (*tx_cmd_rx_intent_req)(glink_transport_if_type *if_ptr, uint32_t lcid, size_t size);
  glink_err_type (*tx_cmd_remote_rx_intent_req_ack)(glink_transport_if_type *if_ptr, uint32_t lcid, int granted);
  glink_err_type (*tx_cmd_set_sigs)(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t sigs);
  void (*ssr)(glink_transport_if_type *if_ptr);
  glink_err_type (*poll)(glink_transport_if_type *if_ptr);
  glink_err_type (*mask_rx_irq)(glink_transport_if_type *if_ptr, int mask);

  glink_transport *glink_core_priv; /* set at registration */
  glink_core_if_type *glink_core_if_ptr; /* set at registration */
  uint32_t glink_priority; /* lower is preferred */
};

struct glink_core_if {
  void (*link_up)(glink_transport_if_type *if_ptr);
  void (*link_down)(glink_transport_if_type *if_ptr);
  void (*rx_cmd_version)(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features);
  void (*rx_cmd_version_ack)(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features);
  void (*rx_cmd_ch_remote_open)(glink_transport_if_type *if_ptr, uint32_t rcid, const char *name, uint32_t prio);
  void (*rx_cmd_ch_open_ack)(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t prio);
  void (*rx_cmd_ch_close_ack)(glink_transport_if_type *if_ptr, uint32_t lcid);
  void (*rx_cmd_ch_remote_close)(glink_transport_if_type *if_ptr, uint32_t rcid);
  void (*rx_cmd_remote_rx_intent_put)(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid, size_t size);
  void (*rx_cmd_remote_rx_intent_put_cookie)(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid,
                                             size_t size, uint32_t cookie);
  glink_rx_intent_type *(*rx_get_pkt_ctx)(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t liid);
  void (*rx_put_pkt_ctx)(glink_transport_if_type *if_ptr, uint32_t rcid, glink_rx_intent_type *intent,
                         int complete);
  void (*rx_cmd_tx_done)(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid, int reuse);
  void (*rx_cmd_remote_rx_intent_req)(glink_transport_if_type *if_ptr, uint32_t rcid, size_t size);
  void (*rx_cmd_rx_intent_req_ack)(glink_transport_if_type *if_ptr, uint32_t rcid, int granted);
  void (*rx_cmd_remote_sigs)(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t sigs);
  void (*tx_resume)(glink_transport_if_type *if_ptr);
};

typedef struct {
  const char *name;
  const char *remote_ss;
  const glink_core_version_type *version;
  uint32_t version_count;
  uint32_t max_cid;
} glink_core_transport_cfg_type;

glink_err_type glink_register_transport(glink_transport_if_type *if_ptr,
                                             const glink_core_transport_cfg_type *cfg);

/* Runs, for every transport of the remote, the transport's ssr and then the
 * core's link_down. */
void glink_ssr(const char *remote_ss);

/* The remote subsystems' index, 9 for an unknown name. */
uint32_t glink_remote_index(const char *remote_ss);
#define GLINK_REMOTE_COUNT 9u

#ifdef __cplusplus
}
#endif

#endif
