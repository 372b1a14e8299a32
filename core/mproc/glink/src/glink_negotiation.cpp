// G-Link version negotiation: a link comes up on the version and features
// both sides accept, and gets the channel operations its capabilities ask for.
#include "err.h"
#include "glink_core_internal.h"

namespace {

// Both the version and the version-ack handler end here, whichever agrees first; the second call
// returns at once, so the worker starts and the clients hear of the link one time.
void complete_link(glink_transport *t, uint32_t version, uint32_t features) {
  if (t->link_state == LINK_UP) return;
  t->capabilities = t->if_ptr->set_version(t->if_ptr, version, features);
  if (t->capabilities & GLINK_CAPABILITY_INTENTLESS) {
    t->ops = &glink_ch_ops_intentless;
  } else {
    t->ops = &glink_ch_ops_full;
    glink_start_tx_worker(t);
  }
  // Set after the operations table is in place, and before the clients are told, since they may
  // open channels on the news.
  t->link_state = LINK_UP;
  glink_notify_link(t, GLINK_LINK_STATE_UP);
}

}  // namespace

void glink_link_up(glink_transport_if_type *if_ptr) {
  glink_transport *t = glink_xport_of(if_ptr);
  t->link_state = LINK_NEGOTIATING;
  const glink_core_version_type &v = t->versions[t->version_index];
  if_ptr->tx_cmd_version(if_ptr, v.version, v.features);
  glink_log_event(0, "GLINK_EVENT_LINK_UP", "", t->name, t->remote, 0);
}

void glink_rx_cmd_version(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features) {
  glink_transport *t = glink_xport_of(if_ptr);
  const glink_core_version_type &v = t->versions[t->version_index];
  if (v.version == version) {
    uint32_t f2 = v.negotiate_features(if_ptr, &v, features);
    if_ptr->tx_cmd_version_ack(if_ptr, version, f2);
    // The link comes up if nothing had to be removed from the remote's features; otherwise the
    // reduced set in the ack is the counter-offer.
    if (f2 == features) complete_link(t, version, f2);
  } else {
    if_ptr->tx_cmd_version_ack(if_ptr, v.version, v.features);
  }
}

void glink_rx_cmd_version_ack(glink_transport_if_type *if_ptr, uint32_t version, uint32_t features) {
  glink_transport *t = glink_xport_of(if_ptr);
  const glink_core_version_type *v = &t->versions[t->version_index];
  if (v->version == version) {
    uint32_t f2 = v->negotiate_features(if_ptr, v, features);
    // Offered 0x3 and accepting 0x1, this side sends 0x1 again; when the ack returns 0x1 both
    // values match and the link completes.
    if (f2 == features) complete_link(t, version, f2);
    else if_ptr->tx_cmd_version(if_ptr, version, f2);
    return;
  }
  while (t->versions[t->version_index].version > version && t->version_index > 0) t->version_index--;
  if (t->version_index < 0) GLINK_FATAL(t->version_index, 0, 0);
  // The index has moved down to the first entry not above the remote's version, or to entry 0.
  // With versions 1 and 2, an ack for 1 leads from index 1 to 0.
  v = &t->versions[t->version_index];
  if_ptr->tx_cmd_version(if_ptr, v->version, v->features);
}
