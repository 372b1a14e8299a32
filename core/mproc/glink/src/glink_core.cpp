// G-Link core: the transports of each remote, their registration and the
// core tables they call, the event logs, and the channel references and
// look-ups the data path shares with the channel code.
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "glink_core_internal.h"

// Keeps the global state that ties transports to their remotes. glink_init has to run first,
// because registration is refused until it sets the ready flag. A registering transport gets a
// record on its remote's list and a table of handlers, through which its later calls enter the
// core. The channel helpers work under the transport's ch_lock: the two look-ups expect the caller
// to hold it, while taking or dropping a reference acquires it. glink_ssr walks one remote's list
// and brings each link down.
ULogHandle glink_log;
ULogHandle glink_err_log;
glink_core_state glink_g;
// The position of a name is its remote's index into glink_g.remotes, so "apss" is 0 and "wcnss" is
// 4.
const char *const glink_remote_names[GLINK_REMOTE_COUNT] = {"apss", "mpss", "lpass", "dsps", "wcnss",
                                                            "tz",   "rpm",  "spss",  "cdsp"};

namespace {

constexpr uint32_t kLogSize = 16384;
constexpr uint32_t kErrLogSize = 2048;
constexpr uint32_t kLogFlags = ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED;

// Handed to transports that provide allocate_rx_intent. Remote opens and open acknowledgements go
// to the migrating handlers here, whereas the intentless table below uses the plain ones.
const glink_core_if_type kCoreIf = {
    .link_up = glink_link_up,
    .link_down = glink_link_down,
    .rx_cmd_version = glink_rx_cmd_version,
    .rx_cmd_version_ack = glink_rx_cmd_version_ack,
    .rx_cmd_ch_remote_open = glink_rx_cmd_ch_remote_open_migrating,
    .rx_cmd_ch_open_ack = glink_rx_cmd_ch_open_ack_migrating,
    .rx_cmd_ch_close_ack = glink_rx_cmd_ch_close_ack,
    .rx_cmd_ch_remote_close = glink_rx_cmd_ch_remote_close,
    .rx_cmd_remote_rx_intent_put = glink_rx_cmd_remote_rx_intent_put,
    .rx_cmd_remote_rx_intent_put_cookie = glink_rx_cmd_remote_rx_intent_put_cookie,
    .rx_get_pkt_ctx = glink_rx_get_pkt_ctx,
    .rx_put_pkt_ctx = glink_rx_put_pkt_ctx,
    .rx_cmd_tx_done = glink_rx_cmd_tx_done,
    .rx_cmd_remote_rx_intent_req = glink_rx_cmd_remote_rx_intent_req,
    .rx_cmd_rx_intent_req_ack = glink_rx_cmd_rx_intent_req_ack,
    .rx_cmd_remote_sigs = glink_rx_cmd_remote_sigs,
    .tx_resume = glink_tx_resume,
};

// For transports that carry no intents: the intent slots stay empty.
const glink_core_if_type kCoreIfIntentless = {
    .link_up = glink_link_up,
    .link_down = glink_link_down,
    .rx_cmd_version = glink_rx_cmd_version,
    .rx_cmd_version_ack = glink_rx_cmd_version_ack,
    .rx_cmd_ch_remote_open = glink_rx_cmd_ch_remote_open,
    .rx_cmd_ch_open_ack = glink_rx_cmd_ch_open_ack,
    .rx_cmd_ch_close_ack = glink_rx_cmd_ch_close_ack,
    .rx_cmd_ch_remote_close = glink_rx_cmd_ch_remote_close,
    .rx_cmd_remote_rx_intent_put = nullptr,
    .rx_cmd_remote_rx_intent_put_cookie = nullptr,
    .rx_get_pkt_ctx = nullptr,
    .rx_put_pkt_ctx = glink_rx_put_pkt_ctx,
    .rx_cmd_tx_done = nullptr,
    .rx_cmd_remote_rx_intent_req = nullptr,
    .rx_cmd_rx_intent_req_ack = nullptr,
    .rx_cmd_remote_sigs = glink_rx_cmd_remote_sigs,
    .tx_resume = nullptr,
};

}  // namespace

// A subscriber must match on both remote and transport, each of which can be a wildcard. Callbacks
// run with notif_lock held, and info lives on this stack, so its pointer is good only during the
// call.
void glink_notify_link(glink_transport *t, uint8_t state) {
  glink_link_info_type info{t->name, t->remote, state};
  glink_os_lock_guard hold(&glink_g.notif_lock);
  for (glink_link_notif_rec *n = glink_g.notifs; n; n = n->next) {
    if (!n->any_remote && strcmp(n->remote, t->remote) != 0) continue;
    if (!n->any_xport && strcmp(n->xport, t->name) != 0) continue;
    n->cb(&info, n->priv);
  }
}

// A non-zero status does two things: it sends the line to the error log and takes the place of
// value in the last field. A failed remote open with rcid 5 therefore shows the status, not the 5.
// Text beyond 159 characters is cut off.
void glink_log_event(glink_err_type status, const char *event, const char *ch, const char *xport, const char *remote,
                     uint32_t value) {
  char text[160];
  snprintf(text, sizeof text, "[%s, %s, %s, %s, %x]", event, ch ? ch : "", xport ? xport : "", remote ? remote : "",
           status ? (uint32_t)status : value);
  ULogFront_String(status ? glink_err_log : glink_log, text);
}

// The format may use fewer than two values, since snprintf ignores surplus arguments.
void glink_log_error(const char *format, uint32_t a, uint32_t b) {
  char text[160];
  snprintf(text, sizeof text, format, a, b);
  ULogFront_String(glink_err_log, text);
}

bool glink_ch_fully_open(const glink_channel *ch) {
  return ch->xport && ch->xport->link_state == LINK_UP && ch->local_state == LS_OPEN && ch->remote_state == RS_OPEN;
}

// Each successful take needs a matching glink_ch_ref_drop. With fully_open false, a channel still
// in its handshake also gets a reference. Every refusal, a null channel included, returns the same
// status.
int glink_ch_ref_take(glink_channel *ch, bool fully_open) {
  if (!ch || ch->magic != GLINK_CH_MAGIC || !ch->xport) return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  glink_transport *t = ch->xport;
  glink_os_lock_guard hold(&t->ch_lock);
  // The test and the increment share one hold of the lock, so no drop can bring the count to zero
  // between them.
  if (ch->magic != GLINK_CH_MAGIC || (fully_open && !glink_ch_fully_open(ch))) return GLINK_STATUS_CH_NOT_FULLY_OPEN;
  ch->refs++;
  return GLINK_STATUS_SUCCESS;
}

void glink_ch_ref_drop(glink_channel *ch) {
  // Read before the drop, which may free ch; the guard still has to release the transport's lock
  // afterwards.
  glink_transport *t = ch->xport;
  if (!t) GLINK_FATAL(ch, 0, 0);
  glink_os_lock_guard hold(&t->ch_lock);
  glink_ref_drop_locked(ch);
}

// The state test matters because records the remote has not opened, or has closed, carry rcid 0
// and would otherwise match a search for 0. The result carries no reference of its own.
glink_channel *glink_find_by_rcid(glink_transport *t, uint32_t rcid) {
  for (glink_channel *c = t->channels; c; c = c->next)
    if (c->rcid == rcid && c->remote_state == RS_OPEN) return c;
  return nullptr;
}

glink_channel *glink_find_by_lcid(glink_transport *t, uint32_t lcid) {
  // A record whose close was acknowledged has its lcid reset to 0, so 0 must not find it.
  if (lcid == 0) return nullptr;
  for (glink_channel *c = t->channels; c; c = c->next)
    if (c->lcid == lcid) return c;
  return nullptr;
}

// Null and unknown names both give GLINK_REMOTE_COUNT, one past the last valid index, which
// callers must test before indexing.
uint32_t glink_remote_index(const char *remote_ss) {
  if (!remote_ss) return GLINK_REMOTE_COUNT;
  for (uint32_t i = 0; i < GLINK_REMOTE_COUNT; i++)
    if (strcmp(glink_remote_names[i], remote_ss) == 0) return i;
  return GLINK_REMOTE_COUNT;
}

extern "C" void glink_init(void) {
  glink_os_forget();
  glink_g = glink_core_state{};
  int rc = ULogFront_CreateLog(&glink_log, "G-LINK ULOG", kLogSize, kLogFlags, ULOG_LOCK_OS);
  // A log that already exists is accepted, so only a real creation failure is fatal.
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED) GLINK_FATAL(rc, 0, 0);
  rc = ULogFront_CreateLog(&glink_err_log, "G-LINK ERROR ULOG", kErrLogSize, kLogFlags, ULOG_LOCK_OS);
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED) GLINK_FATAL(rc, 0, 0);
  glink_os_mutex_init(&glink_g.notif_lock);
  for (glink_remote_rec &r : glink_g.remotes) {
    glink_os_mutex_init(&r.xport_lock);
    glink_os_mutex_init(&r.migration_lock);
  }
  // Set last, once the logs and mutexes that registration relies on exist.
  glink_g.ready = true;
}

glink_err_type glink_register_transport(glink_transport_if_type *if_ptr, const glink_core_transport_cfg_type *cfg) {
  if (!if_ptr || !cfg || !cfg->name || !cfg->remote_ss || !cfg->version || !cfg->version_count || !cfg->max_cid ||
      !if_ptr->tx_cmd_version || !if_ptr->tx_cmd_version_ack || !if_ptr->set_version || !if_ptr->tx_cmd_ch_open ||
      !if_ptr->tx_cmd_ch_close || !if_ptr->tx_cmd_ch_remote_open_ack || !if_ptr->tx_cmd_ch_remote_close_ack ||
      !if_ptr->ssr || !glink_g.ready) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_REGISTER_XPORT", "", cfg ? cfg->name : "",
                    cfg ? cfg->remote_ss : "", 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  uint32_t r = glink_remote_index(cfg->remote_ss);
  if (r >= GLINK_REMOTE_COUNT) {
    glink_log_event(GLINK_STATUS_INVALID_PARAM, "GLINK_EVENT_REGISTER_XPORT", "", cfg->name, cfg->remote_ss, 0);
    return GLINK_STATUS_INVALID_PARAM;
  }
  auto *t = static_cast<glink_transport *>(glink_os_calloc(sizeof(glink_transport)));
  if (!t) {
    glink_log_event(GLINK_STATUS_OUT_OF_RESOURCES, "GLINK_EVENT_REGISTER_XPORT", "", cfg->name, cfg->remote_ss, 0);
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  // The name and version pointers are kept, not copied, so what they point at must outlive the
  // transport. The remote's name comes from the core's own table instead.
  t->name = cfg->name;
  t->remote = glink_remote_names[r];
  t->remote_index = r;
  t->versions = cfg->version;
  // Starts at the last entry of the version array: a count of 3 gives index 2. The check above has
  // ruled out a count of 0.
  t->version_index = (int32_t)cfg->version_count - 1;
  // The maximum is exclusive: with 4, pick_lcid hands out 1, 2 and 3.
  t->max_cid = cfg->max_cid;
  t->next_cid = 1;
  t->if_ptr = if_ptr;
  glink_os_mutex_init(&t->ch_lock);
  glink_os_mutex_init(&t->iid_lock);
  // Must be set before the transport joins the list, because glink_ssr passes listed interfaces to
  // glink_link_down, which finds the transport through this pointer.
  if_ptr->glink_core_priv = t;
  // Transports without intent operations get the table without the intent slots.
  if_ptr->glink_core_if_ptr = const_cast<glink_core_if_type *>(if_ptr->allocate_rx_intent ? &kCoreIf
                                                                                          : &kCoreIfIntentless);
  glink_remote_rec &rr = glink_g.remotes[r];
  {
    glink_os_lock_guard hold(&rr.xport_lock);
    glink_transport **p = &rr.xports;
    while (*p) p = &(*p)->next;
    *p = t;
  }
  glink_log_event(0, "GLINK_EVENT_REGISTER_XPORT", "", t->name, t->remote, 0);
  return GLINK_STATUS_SUCCESS;
}

// An unknown remote is ignored. For each transport its own ssr operation runs first;
// glink_link_down then notifies subscribers and disconnects the channels, completing closes that
// still await an acknowledgement.
void glink_ssr(const char *remote_ss) {
  uint32_t r = glink_remote_index(remote_ss);
  if (r >= GLINK_REMOTE_COUNT) return;
  for (glink_transport *t = glink_g.remotes[r].xports; t; t = t->next) {
    t->if_ptr->ssr(t->if_ptr);
    glink_link_down(t->if_ptr);
  }
}
