// What the parts of the G-Link core share among themselves: the remotes'
// transport lists, the link-state subscribers, the channel records' life
// cycle and the handlers the transports' core tables point at.
#ifndef GLINK_CORE_INTERNAL_H
#define GLINK_CORE_INTERNAL_H

#include "glink_internal.h"

constexpr uint32_t GLINK_LINK_NAME_MAX = 32;  // 31 characters and the terminator
constexpr uint32_t GLINK_NO_BEST_PRIORITY = 100000;

struct glink_link_notif_rec {
  glink_link_notif_rec *next;
  char xport[GLINK_LINK_NAME_MAX];
  char remote[GLINK_LINK_NAME_MAX];
  bool any_xport, any_remote;
  glink_link_state_notif_cb cb;
  void *priv;
};

struct glink_remote_rec {
  glink_transport *xports;
  glink_os_mutex xport_lock;
  glink_os_mutex migration_lock;
};

struct glink_core_state {
  bool ready;
  glink_remote_rec remotes[GLINK_REMOTE_COUNT];
  glink_link_notif_rec *notifs;
  glink_os_mutex notif_lock;
};
extern glink_core_state glink_g;
extern const char *const glink_remote_names[GLINK_REMOTE_COUNT];

inline glink_transport *glink_xport_of(glink_transport_if_type *if_ptr) { return if_ptr->glink_core_priv; }
void glink_notify_link(glink_transport *t, uint8_t state);

// Negotiation.
void glink_link_up(glink_transport_if_type *if_ptr);
void glink_rx_cmd_version(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features);
void glink_rx_cmd_version_ack(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features);

// Channel records and their handshakes.
glink_channel *glink_new_channel(const char *name);
void glink_free_channel(glink_channel *ch);
// Channel-list lock held.
void glink_ref_drop_locked(glink_channel *ch);
// Shared by local and remote opens. On success *out is the channel the
// caller keeps (the existing one when the remote's record matched).
glink_err_type glink_add_channel(glink_transport *t, glink_channel *ch, bool local, uint32_t prio,
                                 glink_channel **out);
void glink_close_ack(glink_transport *t, uint32_t lcid);
void glink_rx_cmd_ch_remote_open(glink_transport_if_type *if_ptr, uint32_t rcid, const char *name, uint32_t prio);
void glink_rx_cmd_ch_open_ack(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t prio);
void glink_rx_cmd_ch_close_ack(glink_transport_if_type *if_ptr, uint32_t lcid);
void glink_rx_cmd_ch_remote_close(glink_transport_if_type *if_ptr, uint32_t rcid);
void glink_rx_cmd_remote_sigs(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t sigs);
void glink_link_down(glink_transport_if_type *if_ptr);

// Migration between the transports of one remote.
// The transport of remote r with the best priority whose link is up. Its
// transport-list lock held.
glink_transport *glink_best_transport(uint32_t r);
void glink_rx_cmd_ch_remote_open_migrating(glink_transport_if_type *if_ptr, uint32_t rcid, const char *name,
                                           uint32_t prio);
void glink_rx_cmd_ch_open_ack_migrating(glink_transport_if_type *if_ptr, uint32_t lcid, uint32_t prio);

#endif
