// G-Link core internals shared by the channel core, the data path and the
// platform layer: the records the core owns and the locks and events it uses.
#ifndef GLINK_INTERNAL_H
#define GLINK_INTERNAL_H

#include "glink.h"
#include "glink_os.h"
#include "glink_transport.h"
#include "ulog.h"

#define GLINK_CH_MAGIC 0x6E496C47u
#define GLINK_CH_NAME_LEN 32u

// Local channel states.
enum : uint8_t { LS_NEVER = 0, LS_CLOSED = 1, LS_OPENING = 2, LS_OPEN = 3, LS_CLOSING = 4 };
// Remote channel states.
enum : uint8_t { RS_NOT_OPENED = 0, RS_CLOSED = 1, RS_OPEN = 2, RS_GONE = 3 };
// Link states.
enum : uint8_t { LINK_DOWN = 0, LINK_NEGOTIATING = 1, LINK_UP = 2 };

struct glink_intent_ctx;
// Defined in glink_intent.cpp alone; other code can hold the pointer but not look inside.
struct glink_tx_worker;

// Incoming commands find the channel by rcid, while commands to the transport carry lcid. The next
// link belongs to the transport's list, under its ch_lock.
struct glink_channel {
  glink_channel *next;
  char name[GLINK_CH_NAME_LEN];
  uint32_t lcid;
  uint32_t rcid;
  uint8_t local_state;
  uint8_t remote_state;
  uint32_t local_sigs;
  uint32_t remote_sigs;
  glink_os_mutex tx_lock;
  // Null until the full set's init has run and again after its cleanup. The intentless set never
  // fills it, so the receive commands test it before use.
  glink_intent_ctx *intents;
  glink_os_mutex sched_lock;
  // A larger number is sent first.
  uint32_t priority;
  glink_transport *xport;
  const void *priv;
  glink_rx_notification_cb notify_rx;
  glink_rx_tracer_pkt_notification_cb notify_rx_tracer_pkt;
  // When set, it takes precedence over notify_rx, and no flat copy buffer is allocated for the
  // channel's intents.
  glink_rxv_notification_cb notify_rxv;
  glink_tx_notification_cb notify_tx_done;
  glink_state_notification_cb notify_state;
  glink_notify_rx_intent_req_cb notify_rx_intent_req;
  glink_notify_rx_intent_cb notify_rx_intent;
  glink_notify_rx_sigs_cb notify_rx_sigs;
  glink_notify_rx_abort_cb notify_rx_abort;
  glink_notify_tx_abort_cb notify_tx_abort;
  uint32_t options;
  uint64_t tx_bytes, tx_done_bytes;
  uint32_t tx_pkts, tx_done_count;
  // With intents, rx counts rise on delivery and rx_done counts when the client returns the
  // packet, so rx_pkts minus rx_done_count is what the client still holds.
  uint64_t rx_bytes, rx_done_bytes;
  uint32_t rx_pkts, rx_done_count;
  // In milliseconds; 0 lets a submit wait for a remote intent without limit.
  uint32_t intent_req_timeout_ms;
  uint32_t refs;
  uint32_t reserved[2];
  uint32_t magic;
  // Guarded by the worker's lock. It also links the worker's private list of channels that met a
  // full transport.
  glink_channel *worker_next; // in the transmit worker's list
};

// The per-transport channel operations, installed when the link comes up.
struct glink_ch_ops {
  // May write to the channel: missing optional callbacks are replaced by defaults.
  glink_err_type (*check_open_cfg)(glink_channel *ch);
  glink_err_type (*init)(glink_channel *ch);
  void (*cleanup)(glink_channel *ch);
  void (*receive_pkt)(glink_channel *ch, glink_rx_intent_type *intent);
  // A non-zero req_intent allows the full set to ask the remote for an intent and block; the
  // intentless set ignores it.
  glink_err_type (*submit_pkt)(glink_channel *ch, glink_tx_pkt_type *pkt, int req_intent);
};

struct glink_transport {
  glink_transport *next;
  const char *name;
  const char *remote;
  uint32_t remote_index;
  const glink_core_version_type *versions;
  int32_t version_index;
  uint8_t link_state;
  // GLINK_CAPABILITY_INTENTLESS makes glink_queue_rx_intent and glink_rx_done answer
  // GLINK_STATUS_NOT_SUPPORTED.
  uint32_t capabilities;
  uint32_t max_cid;
  uint32_t next_cid;
  glink_channel *channels;
  glink_os_mutex ch_lock;
  // Next local intent id, taken and advanced under iid_lock.
  uint32_t next_iid;
  glink_os_mutex iid_lock;
  glink_tx_worker *worker;
  const glink_ch_ops *ops;
  glink_transport_if_type *if_ptr;
};

// A local intent goes from queued to current to delivered, then back to queued if reused or else
// is freed. A remote one goes from remote to in_use and back, or is freed. An intent sits in one
// of these places at a time, and moves are made under lock.
struct glink_intent_ctx {
  glink_channel *ch;
  glink_os_mutex lock;
  glink_os_event req_event;
  // Size a blocked submit is waiting for; 0 means that nobody waits.
  size_t pending_req;
  glink_rx_intent_type *remote;
  glink_rx_intent_type *in_use;
  glink_rx_intent_type *queued;
  glink_rx_intent_type *delivered;
  glink_rx_intent_type *current;
  // Guarded by the transmit worker's lock, not by the lock above. Non-empty means that the channel
  // is in the worker's hands and holds a reference.
  glink_tx_pkt_type *tx_queue;
};

// The event logs.
extern ULogHandle glink_log;
extern ULogHandle glink_err_log;
void glink_log_event(glink_err_type status, const char *event, const char *ch, const char *xport,
                     const char *remote, uint32_t value);
// Takes two numbers at most; a message with three has to be formatted by its caller.
void glink_log_error(const char *format, uint32_t a = 0, uint32_t b = 0);

// Channel core services the data path uses.
int glink_ch_ref_take(glink_channel *ch, bool fully_open);
// Balances a successful glink_ch_ref_take. The channel may be gone afterwards, so this comes last.
void glink_ch_ref_drop(glink_channel *ch);
bool glink_ch_fully_open(const glink_channel *ch);
// channel_by_rcid calls this with the transport's ch_lock held, as the list must not change during
// the search.
glink_channel *glink_find_by_rcid(glink_transport *t, uint32_t rcid);
glink_channel *glink_find_by_lcid(glink_transport *t, uint32_t lcid);
void glink_rx_cmd_rx_intent_req_ack(glink_transport_if_type *if_ptr, uint32_t rcid, int granted);

// The two channel-operation sets and the data-path core operations.
extern const glink_ch_ops glink_ch_ops_full;
extern const glink_ch_ops glink_ch_ops_intentless;
void glink_start_tx_worker(glink_transport *t);
glink_err_type glink_submit(glink_channel *ch, glink_tx_pkt_type *pkt, int req_intent);
// Takes the queued local intents (rx) and the bound remote intents (tx) out
// of the channel for the close acknowledgement's aborts.
void glink_take_aborts(glink_channel *ch, glink_rx_intent_type **rx, glink_rx_intent_type **tx);
// For local intents that are already off their list; frees the transport's buffer, the flat copy
// and the record.
void glink_free_local_intent(glink_channel *ch, glink_rx_intent_type *intent);
void glink_rx_cmd_remote_rx_intent_put(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid, size_t size);
void glink_rx_cmd_remote_rx_intent_put_cookie(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid,
                                              size_t size, uint32_t cookie);
// Returns the same intent for each fragment of a packet, or null for an unknown channel, in which
// case the transport has nowhere to put the data.
glink_rx_intent_type *glink_rx_get_pkt_ctx(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t liid);
void glink_rx_put_pkt_ctx(glink_transport_if_type *if_ptr, uint32_t rcid, glink_rx_intent_type *intent,
                          int complete);
// With reuse set the intent becomes available for another packet; otherwise its record is freed.
void glink_rx_cmd_tx_done(glink_transport_if_type *if_ptr, uint32_t rcid, uint32_t riid, int reuse);
void glink_rx_cmd_remote_rx_intent_req(glink_transport_if_type *if_ptr, uint32_t rcid, size_t size);
void glink_tx_resume(glink_transport_if_type *if_ptr);

// The callbacks of a migrated channel's clone on its old transport: they
// only log that they were called.
void glink_dummy_rx_notification_cb(glink_handle_type h, const void *priv, const void *pkt_priv, const void *ptr,
                                    size_t size, size_t intent_used);
void glink_dummy_rx_tracer_pkt_notification_cb(glink_handle_type h, const void *priv, const void *pkt_priv,
                                               const void *ptr, size_t size);
void glink_dummy_rxv_notification_cb(glink_handle_type h, const void *priv, const void *pkt_priv, void *iovec,
                                     size_t size, size_t intent_used, glink_buffer_provider_fn vprovider,
                                     glink_buffer_provider_fn pprovider);
void glink_dummy_tx_notification_cb(glink_handle_type h, const void *priv, const void *pkt_priv, const void *ptr,
                                    size_t size);
void glink_dummy_state_notification_cb(glink_handle_type h, const void *priv, uint32_t event);
int glink_dummy_notify_rx_intent_req_cb(glink_handle_type h, const void *priv, size_t size);
void glink_dummy_notify_rx_intent_cb(glink_handle_type h, const void *priv, size_t size);
void glink_dummy_notify_rx_sigs_cb(glink_handle_type h, const void *priv, uint32_t prev, uint32_t curr);
void glink_dummy_rx_abort_cb(glink_handle_type h, const void *priv, const void *pkt_priv);
void glink_dummy_notify_tx_abort_cb(glink_handle_type h, const void *priv, const void *pkt_priv);

// Callers count on this not returning: full_receive_pkt, for one, goes on to use the pointer it
// has just tested.
#define GLINK_FATAL(a, b, c) ERR_FATAL_FILE("glink.c", a, b, c)

#endif
