// The network manager's WDS, NIPD, DFS and WDA clients: requests checked
// on the caller's thread, and the framework's callbacks, which only copy or
// decode and post commands for the command thread.
#include "netmgr_clients.h"

#include <string.h>

#include <atomic>

#include "ds_log.h"
#include "ds_util.h"
#include "memheap.h"

namespace {

namespace m = nm_msgs;

// Both stay null until netmgr_clients_set_queue() fills them, and netmgr_clients_forget_boot()
// nulls them again. With no queue, post() drops its command and returns false; with no handler, a
// queued command runs without telling anyone.
ds_cmdq_info_t *g_queue;
netmgr_nexo_cmd_handler g_handler;

// What a client's callbacks need to name their commands.
struct client_ctx {
  // The pointer is handed on in each command made with this record, so the link must outlive its
  // client. It is copied into the command, which therefore does not depend on the record once it
  // is queued.
  netmgr_link_info *link;
  int link_index;
};

// Set once the notifier exists, so that wds_module_init() makes one notifier for the WDS clients
// of all links. It stays false after a failed attempt, and the next client's set-up then tries
// again.
bool g_wds_module_ready;
nexo_client_type g_wds_notifier;
nexo_client_os_params g_wds_notifier_params;

// Runs when the queue executes the command. The cast turns the queue's ds_cmd_t back into the
// whole record, which works only while cmd is the first member of netmgr_nexo_msg_cmd;
// release_cmd() rests on the same layout.
void execute(ds_cmd_t *cmd, void *) {
  auto *c = reinterpret_cast<netmgr_nexo_msg_cmd *>(cmd);
  // The executive registers its handler at its start-up; before that (and
  // in tools that run the clients alone) there is nobody to tell.
  if (g_handler) g_handler(c);
}

// Frees a command with its payload. It serves both as the queue's free_f and as the direct way out
// for a command that was never queued, so a handler must copy what it wants to keep from c->data.
void release_cmd(ds_cmd_t *cmd, void *) {
  auto *c = reinterpret_cast<netmgr_nexo_msg_cmd *>(cmd);
  // The payload goes first because its pointer lives inside the record freed next.
  sys_free(c->data);
  sys_free(c);
}

// Makes a zeroed command that carries its own execute and free functions, with no payload yet: the
// caller sets data and data_len. It returns null when memory is short. A null ctx is allowed and
// gives a command with no link and index 0.
netmgr_nexo_msg_cmd *new_cmd(const client_ctx *ctx, uint32_t kind, nexo_client_type client, uint32_t msg_id) {
  auto *c = static_cast<netmgr_nexo_msg_cmd *>(sys_malloc(sizeof(netmgr_nexo_msg_cmd)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->cmd.execute_f = execute;
  c->cmd.free_f = release_cmd;
  c->cmd.data = c;
  c->type = NETMGR_NEXO_MSG_CMD;
  c->link = ctx ? ctx->link : nullptr;
  c->link_index = ctx ? ctx->link_index : 0;
  c->kind = kind;
  c->client = client;
  c->msg_id = msg_id;
  return c;
}

// Takes ownership of c whatever the result: on success the queue has it, on failure it is freed
// here. Callers must not touch c afterwards, which is why their failure messages take the link
// from ctx and not from the command.
bool post(netmgr_nexo_msg_cmd *c) {
  if (g_queue && ds_cmdq_enq(g_queue, &c->cmd) == 0) return true;
  release_cmd(&c->cmd, nullptr);
  return false;
}

// A synchronous request: the send and the result word must both be good.
// err receives the framework's error, resp the result and error words.
int32_t send_sync(nexo_client_type h, uint32_t msg_id, const void *req, uint32_t req_len, void *resp,
                  uint32_t resp_len) {
  // Blocks the calling thread until the answer or the time-out. The return value is the
  // framework's verdict only; the modem's own verdict is in resp, so callers need ok() to judge
  // both.
  return nexo_client_send_msg_sync(h, msg_id, req, req_len, resp, resp_len, NETMGR_NEXO_TIMEOUT_MS);
}
// The order of the two tests matters. Callers zero their response first, and a zeroed result word
// means success, so after a failed send the response alone would pass as a good answer. Example:
// rc -1 with an untouched response {0, 0} is a failure, and so is rc 0 with {1, 22}.
bool ok(int32_t rc, const nm_std_resp &r) { return rc == 0 && r.result == 0; }

// --- WDS ---------------------------------------------------------------

void wds_error_cb(nexo_client_type, int32_t, void *) { DS_LOG("Handling of WDS error callback not supported"); }
void wds_notify_cb(nexo_client_type, const nexo_idl_service_object *, uint32_t, void *) {
  DS_LOG("Handling of WDS notify callback not supported");
}

// Gives the size of the decoded record, not of the encoded message, and doubles as the list of
// indications that are passed on: 0 makes wds_ind_cb() discard the message. A new indication needs
// its case here before it can reach the handler.
uint32_t wds_ind_size(uint32_t msg_id) {
  switch (msg_id) {
  case NM_WDS_SET_EVENT_REPORT: return sizeof(nm_wds_event_report_ind);
  case NM_WDS_PKT_SRVC_STATUS_IND: return sizeof(nm_wds_pkt_srvc_status_ind);
  case NM_WDS_EXT_IP_CONFIG_IND:
  case NM_WDS_THROTTLE_IND: return sizeof(nm_wds_word_ind);
  default: return 0;
  }
}

// Decodes an indication into a heap record and posts it, so that the work on it happens on the
// command thread. The payload pointer itself is never queued, only the decoded copy, whose layout
// the handler must choose by msg_id.
void wds_ind_cb(nexo_client_type h, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
  const auto *ctx = static_cast<const client_ctx *>(data);
  const uint32_t size = wds_ind_size(msg_id);
  if (!size) {
    DS_LOG("Discarding WDS indication, msg[0x%x], handle[%p]\n", (unsigned)msg_id, (void *)(uintptr_t)h);
    return;
  }
  netmgr_nexo_msg_cmd *c = new_cmd(ctx, NETMGR_NEXO_KIND_IND, h, msg_id);
  if (c) {
    // Replaces the index new_cmd() took from ctx, so WDS indications carry index 0 for whatever
    // link they concern. A handler has to tell links apart by c->link; the log lines below use ctx
    // and still show the real index.
    c->link_index = 0;
    c->data = sys_malloc(size);
    c->data_len = size;
  }
  // The order of the tests keeps the memset, which is an argument of the decode call, from running
  // on a missing buffer. Zeroing makes the presence flags of fields the modem left out read 0. A
  // negative decode result drops the whole indication, so a half-filled record is not posted.
  if (!c || !c->data ||
      nexo_client_message_decode(h, NEXO_IDL_INDICATION, msg_id, payload, len, memset(c->data, 0, size), size) < 0) {
    DS_LOG("Decoding WDS indication, msg[0x%x] link[%d] handle[%p] failed!", (unsigned)msg_id,
           ctx ? ctx->link_index : -1, (void *)(uintptr_t)h);
    if (c) release_cmd(&c->cmd, nullptr);
    return;
  }
  if (!post(c))
    DS_LOG("Posting WDS indication, msg[0x%x] link[%d] handle[%p] failed!", (unsigned)msg_id,
           ctx ? ctx->link_index : -1, (void *)(uintptr_t)h);
}

// Completes the requests sent by netmgr_wds_start_nw_if() and netmgr_wds_stop_nw_if(). It owns
// resp from here on and frees it on each path, after copying the part to keep into a command. The
// transaction's outcome travels in the copied result word, as the command has no other place set
// for it here.
void wds_async_cb(nexo_client_type h, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t result) {
  const auto *ctx = static_cast<const client_ctx *>(data);
  uint32_t keep = 0;
  // The number of bytes to keep depends on the message: a start answer also carries the data
  // handle, end reasons and mux id, while the others are just result and error. The value must not
  // exceed the buffer given at the send, since the memcpy below reads that many bytes from it.
  if (msg_id == 0x00 || msg_id == NM_WDS_ABORT || msg_id == NM_WDS_STOP_NETWORK) keep = sizeof(nm_std_resp);
  else if (msg_id == NM_WDS_START_NETWORK) keep = sizeof(nm_wds_start_resp);
  if (!keep) {
    DS_LOG("Discarding async response, msg[0x%x], handle[%p]", (unsigned)msg_id, (void *)(uintptr_t)h);
    sys_free(resp);
    return;
  }
  netmgr_nexo_msg_cmd *c = new_cmd(ctx, NETMGR_NEXO_KIND_ASYNC_RESP, h, msg_id);
  if (c) {
    c->data = sys_malloc(keep);
    c->data_len = keep;
  }
  if (c && c->data) {
    memcpy(c->data, resp, keep);
    // A transaction the framework failed (time-out, service gone) carries
    // no answer of the modem: it is a failure, whatever the buffer holds.
    if (result != 0) static_cast<nm_std_resp *>(c->data)->result = 1;
  }
  // Freed only after the copy above, and before the failure check below, so that the one call
  // covers both a good copy and a failed allocation.
  sys_free(resp);
  if (!c || !c->data) {
    if (c) release_cmd(&c->cmd, nullptr);
    DS_LOG("Posting async response, msg[0x%x] link[%d] handle[%p] failed!", (unsigned)msg_id,
           ctx ? ctx->link_index : -1, (void *)(uintptr_t)h);
    return;
  }
  if (!post(c))
    DS_LOG("Posting async response, msg[0x%x] link[%d] handle[%p] failed!", (unsigned)msg_id,
           ctx ? ctx->link_index : -1, (void *)(uintptr_t)h);
}

// Prepares what the WDS clients share, on the first call; later calls return at once. The ready
// flag is set last, after the notifier was made and its callback registered.
bool wds_module_init() {
  if (g_wds_module_ready) return true;
  g_wds_notifier_params = nexo_client_os_params{};
  g_wds_notifier_params.sig = 1;
  if (nexo_client_notifier_init(&m::kWds, &g_wds_notifier_params, &g_wds_notifier) != 0) return false;
  nexo_client_register_notify_cb(g_wds_notifier, wds_notify_cb, nullptr);
  g_wds_module_ready = true;
  return true;
}

// Binds a client to the data port that belongs to a network device: the device's name gives the
// endpoint type, interface id and mux id for the request. It returns 0 or -1, and an ip_pref of 0
// leaves the family out of the request.
int32_t bind_mux(nexo_client_type h, uint32_t msg_id, const char *dev, int32_t ip_pref, bool always) {
  int ep_type = 0, iface_id = 0, mux_id = 0;
  if (ds_get_epid(dev, &ep_type, &iface_id, &mux_id) != 0) {
    DS_LOG("Dev to conn_id translation failed: dev %s", dev);
    return -1;
  }
  // A device without a mux id has no mux port to bind, and that counts as success unless the
  // caller insists. Example: mux_id 0 with always false returns 0 and sends nothing; mux_id 3 goes
  // on and is sent as 3.
  if (mux_id <= 0 && !always) return 0;
  nm_bind_req req{};
  req.ep_valid = 1;
  req.ep = {(uint32_t)ep_type, (uint32_t)iface_id};
  req.mux_id_valid = 1;
  req.mux_id = (uint8_t)mux_id;
  if (ip_pref) {
    req.ip_pref_valid = 1;
    req.ip_pref = ip_pref;
  }
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, msg_id, &req, sizeof req, &resp, sizeof resp);
  return ok(rc, resp) ? 0 : -1;
}

// Makes a client for a device in three steps: the framework's client, the check that the device
// has an endpoint, and the mux binding if asked for. A failure in the second or third step
// releases the client and sets the handle to 0, so the caller has nothing to undo. Errors are
// framework codes here, not plain -1.
int32_t init_instance(const char *dev, const nexo_idl_service_object *service, uint32_t instance,
                      nexo_client_ind_cb ind_cb, void *ind_cb_data, nexo_client_os_params *os_params,
                      uint32_t timeout_ms, nexo_client_type *handle, bool bind) {
  if (!dev || !service || !handle) return NEXO_CLIENT_PARAM_ERR;
  const int32_t rc = nexo_client_init_instance(service, instance, ind_cb, ind_cb_data, os_params, timeout_ms, handle);
  if (rc != 0) {
    DS_LOG("nexo_client_init_instance() error %d", (int)rc);
    return rc;
  }
  int ep_type = 0, iface_id = 0, mux_id = 0;
  // Looked up even when bind is false, so a client cannot be made for a device without an
  // endpoint. Of the values found only mux_id is used here; bind_mux() looks the device up again
  // for its request.
  if (ds_get_epid(dev, &ep_type, &iface_id, &mux_id) != 0) {
    DS_LOG("Dev to conn_id translation failed: dev %s", dev);
    nexo_client_release(*handle);
    *handle = 0;
    return NEXO_INTERNAL_ERR;
  }
  if (bind && mux_id > 0 && bind_mux(*handle, NM_WDS_BIND_MUX_DATA_PORT, dev, 0, false) != 0) {
    nexo_client_release(*handle);
    *handle = 0;
    return NEXO_INTERNAL_ERR;
  }
  return 0;
}

// The caller owns the record until keep_ctx() accepts it; from then on free_ctx() frees it.
client_ctx *new_ctx(netmgr_link_info *link, int link_index) {
  auto *ctx = static_cast<client_ctx *>(sys_malloc(sizeof(client_ctx)));
  if (ctx) *ctx = {link, link_index};
  return ctx;
}

// Each client's callback data, by handle, freed with its client. Clients
// are made and released on several threads (the service layer, the command
// thread, start-up), so the table has a lock of its own: a spin lock, as it
// is held only for a scan of a few entries and needs no set-up.
struct ctx_slot {
  // 0 marks a free slot, so only a real, non-zero handle may be stored.
  nexo_client_type handle;
  client_ctx *ctx;
};
// Four slots for each link and four to spare. A client made by client_init() takes one slot until
// it is released; the short-lived WDA clients take none, having no callback data.
constexpr int kSlots = 4 * NETMGR_MAX_LINKS + 4;
ctx_slot g_slots[kSlots];
std::atomic_flag g_slots_lock = ATOMIC_FLAG_INIT;

// Holds the lock for the length of a scope, so the early returns in the scans below release it
// too. The acquire on entry and the release on exit make one thread's slot changes visible to the
// next holder. The lock is not recursive: taking it twice on one thread would spin forever.
struct slots_guard {
  slots_guard() {
    while (g_slots_lock.test_and_set(std::memory_order_acquire)) vekt_thread_yield();
  }
  ~slots_guard() { g_slots_lock.clear(std::memory_order_release); }
};

// False when every slot is taken: the caller releases the client again.
bool keep_ctx(nexo_client_type h, client_ctx *ctx) {
  slots_guard g;
  for (auto &s : g_slots)
    if (!s.handle) {
      s = {h, ctx};
      return true;
    }
  return false;
}
// Does nothing to the table when the handle has no slot.
void free_ctx(nexo_client_type h) {
  client_ctx *gone = nullptr;
  {
    slots_guard g;
    for (auto &s : g_slots)
      if (s.handle == h) {
        gone = s.ctx;
        s = {};
      }
  }
  // Freed after the guard's scope has ended: other threads spin while the lock is held, so no
  // allocator call is made under it.
  sys_free(gone);
}
// Finds the callback data to send along with an asynchronous request. The pointer is used after
// the lock is gone, so the client must not be released meanwhile. Null means the client was not
// made by client_init(), for example by nexo_client_wds_init_instance(); its answers are then
// posted without a link.
client_ctx *ctx_of(nexo_client_type h) {
  slots_guard g;
  for (auto &s : g_slots)
    if (s.handle == h) return s.ctx;
  return nullptr;
}

// Releases a client made by client_init() and its callback data. link_index is used only in the
// log, so callers without one pass -1.
int release_client(nexo_client_type h, int link_index) {
  if (!h) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  // The framework's client goes first, because its callbacks read the record that free_ctx()
  // frees. In the other order an indication arriving in between would use freed memory.
  const int32_t rc = nexo_client_release(h);
  free_ctx(h);
  if (rc != 0) {
    DS_LOG("Failed to release clnt_hndl[%p] on link[%d] with error[%d]", (void *)(uintptr_t)h, link_index, (int)rc);
    return -1;
  }
  return 0;
}

// Turns the link's device name into its index for the log lines. The preset 255 stands for no
// index and becomes -1, so 255 itself can never be reported as an index.
int link_index_of(const netmgr_link_info *link) {
  uint8_t idx = 255;
  ds_iface_name_to_idx(link->name, &idx);
  return idx == 255 ? -1 : idx;
}

// --- NIPD --------------------------------------------------------------

void nipd_ind_cb(nexo_client_type h, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
  const auto *ctx = static_cast<const client_ctx *>(data);
  if (msg_id != NM_NIPD_DL_DATA_IND) return;
  netmgr_nexo_msg_cmd *c = new_cmd(ctx, NETMGR_NEXO_KIND_NIPD_DL, h, msg_id);
  void *buf = c ? sys_malloc(sizeof(nm_nipd_data)) : nullptr;
  if (!buf) {
    DS_LOG("Net manager NIPD allocating memory for decoding the DL data failed[%p]", buf);
    if (c) release_cmd(&c->cmd, nullptr);
    return;
  }
  // From here the buffer belongs to the command, so release_cmd() on the failure path below frees
  // both.
  c->data = buf;
  c->data_len = sizeof(nm_nipd_data);
  memset(buf, 0, sizeof(nm_nipd_data));
  if (nexo_client_message_decode(h, NEXO_IDL_INDICATION, msg_id, payload, len, buf, sizeof(nm_nipd_data)) < 0) {
    DS_LOG("Decoding NIPD DL  indication, msg[0x%x] link info[%p]handle[%p] failed!", (unsigned)msg_id,
           (void *)(ctx ? ctx->link : nullptr), (void *)(uintptr_t)h);
    release_cmd(&c->cmd, nullptr);
    return;
  }
  if (!post(c))
    DS_LOG("Posting NIPD indication, msg[0x%x] link info[%p] handle[%p] failed!", (unsigned)msg_id,
           (void *)(ctx ? ctx->link : nullptr), (void *)(uintptr_t)h);
}

void dfs_ind_cb(nexo_client_type, uint32_t, const void *, uint32_t, void *) {
  DS_LOG("Handling of DFS indication callback not supported");
}

// The common set-up of the WDS, NIPD and DFS clients. It ties together the framework's client, its
// callback data and the slot that remembers the pair; the handle is written only when all three
// are in place. On failure everything made so far is undone and -1 returned.
int client_init(netmgr_link_info *link, int link_index, const nexo_idl_service_object *service,
                nexo_client_ind_cb cb, bool bind_wds, nexo_client_type *handle) {
  if (!link || !handle) {
    DS_LOG("Invalid params, link[%p]", (void *)link);
    return -1;
  }
  // Made before the client, since the framework is given it as callback data at creation and an
  // indication could need it before the handle is known here.
  client_ctx *ctx = new_ctx(link, link_index);
  if (!ctx) return -1;
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  nexo_client_type h = 0;
  const int32_t rc = init_instance(link->name, service, NEXO_ANY_INSTANCE, cb, ctx, &os, NETMGR_NEXO_TIMEOUT_MS, &h,
                                   bind_wds);
  // init_instance() has already released any client it made, so only the record is left to free.
  if (rc != 0) {
    sys_free(ctx);
    return -1;
  }
  if (!keep_ctx(h, ctx)) {
    DS_LOG("Too many clients: clnt_hndl[%p] on link[%d] released", (void *)(uintptr_t)h, link_index);
    // The client must be gone before its record is freed, as its indication callback holds the
    // pointer. free_ctx() cannot be used, because the pair never got a slot.
    nexo_client_release(h);
    sys_free(ctx);
    return -1;
  }
  *handle = h;
  return 0;
}

// A data format's fields, as the modem's answers and our requests log them.
enum class format_log { setting, answered, rejected };
// Writes the format as two lines of log, the link protocol and aggregation first, the sizes,
// header, padding and flow control second. The fields are converted to int beforehand so that each
// matches its %d whatever its type in the record.
void log_format(format_log what, const char *dev, const nm_wda_format &f) {
  const int ll = (int)f.ll_prot, qos = (int)f.qos_format, ul = (int)f.ul_aggr, dl = (int)f.dl_aggr;
  const int pkt = (int)f.dl_max_datagrams, size = (int)f.dl_max_size, hdr = (int)f.qos_header;
  const int pad = (int)f.dl_padding, fc = (int)f.flow_control;
  switch (what) {
  case format_log::setting:
    DS_LOG("Setting WDA data format : dev=%s, ll_prot=%d, qos=%d, ul=%d, dl=%d\n", dev, ll, qos, ul, dl);
    DS_LOG("Setting WDA data format : dl_pkt=%d, dl_size=%d, qos_hdr=%d, dl_pad=%d, fc=%d\n", pkt, size, hdr, pad, fc);
    break;
  case format_log::answered:
    DS_LOG("Modem responded with WDA data format : dev=%s, ll_prot=%d, qos=%d, ul=%d, dl=%d\n", dev, ll, qos, ul, dl);
    DS_LOG("Modem responded with WDA data format : dl_pkt=%d, dl_size=%d, qos_hdr=%d, dl_pad=%d, fc=%d\n", pkt, size,
           hdr, pad, fc);
    break;
  case format_log::rejected:
    DS_LOG("Modem rejected data format and responded with : dev=%s, ll_prot=%d, qos=%d, ul=%d, dl=%d\n", dev, ll, qos,
           ul, dl);
    DS_LOG("Modem rejected data format and responded with : dl_pkt=%d, dl_size=%d, qos_hdr=%d, dl_pad=%d, fc=%d\n", pkt,
           size, hdr, pad, fc);
    break;
  }
}

// Makes a client for a single WDA exchange. It has no indication callback and no slot, so the
// caller must release it itself with nexo_client_release(), not release_client(). 0 means failure.
nexo_client_type wda_client() {
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  nexo_client_type h = 0;
  if (nexo_client_init_instance(&m::kWda, NEXO_ANY_INSTANCE, nullptr, nullptr, &os, NETMGR_NEXO_TIMEOUT_MS, &h) != 0)
    return 0;
  DS_LOG("NEXO WDA client initialization successful with client id[%p]", (void *)(uintptr_t)h);
  return h;
}

// The service manager's view of a link's clients. A non-IP link's one WDS
// client is in the first slot.
nexo_client_type wds_of(netmgr_link_info *l, int idx) {
  // The non-IP index must be tested before the range check. On a link that is not non-IP it gives
  // 0, even if wds[0] holds a client. An invalid link or index also gives 0, which the request
  // functions refuse with -1, so the callers below need no check of their own.
  if (l && idx == NETMGR_IDX_NON_IP) return l->non_ip ? (nexo_client_type)l->wds[0] : 0;
  return l && idx >= 0 && idx < 2 ? (nexo_client_type)l->wds[idx] : 0;
}
nexo_client_type dfs_of(netmgr_link_info *l, int idx) {
  return l && idx >= 0 && idx < 2 ? (nexo_client_type)l->dfs[idx] : 0;
}
// The pattern of the calls below: the link and index become a client handle and an index for the
// log. With a null link these are 0 and -1, and the request is refused without reading the link.
int ops_dfs_add(netmgr_link_info *l, int idx, const netmgr_filter_req *req, netmgr_filter_rsp *rsp) {
  return netmgr_dfs_add_filters(dfs_of(l, idx), l ? link_index_of(l) : -1, req, rsp);
}
int ops_dfs_remove(netmgr_link_info *l, int idx, const netmgr_filter_remove_req *req) {
  return netmgr_dfs_remove_filters(dfs_of(l, idx), l ? link_index_of(l) : -1, req);
}
int ops_transfer(netmgr_link_info *l, int idx, uint32_t status) {
  return netmgr_wds_set_data_transfer_status(wds_of(l, idx), l ? link_index_of(l) : -1, status);
}
int ops_apn_rc(netmgr_link_info *l, int idx, netmgr_apn_rate_control *out) {
  nm_apn_rate_control rc{};
  if (netmgr_wds_get_apn_rate_control(wds_of(l, idx), l ? link_index_of(l) : -1, &rc) != 0) return -1;
  *out = {rc.max_uplink_rate, rc.time_unit};
  return 0;
}
// Hands on only the message limit. The enabled flag can be dropped because the getter has already
// failed for a control that is absent or switched off.
int ops_splmn_rc(netmgr_link_info *l, int idx, uint32_t *out) {
  nm_splmn_rate_control rc{};
  if (netmgr_wds_get_splmn_rate_control(wds_of(l, idx), l ? link_index_of(l) : -1, &rc) != 0) return -1;
  *out = rc.max_messages;
  return 0;
}
int ops_stats(netmgr_link_info *l, int idx, uint32_t mask, netmgr_data_stats *out) {
  return netmgr_wds_get_pkt_stats(wds_of(l, idx), l ? link_index_of(l) : -1, mask, out);
}
int ops_reset(netmgr_link_info *l, int idx) { return netmgr_wds_reset_pkt_stats(wds_of(l, idx), l ? link_index_of(l) : -1); }
int ops_ext(netmgr_link_info *l, int idx, int32_t *t, uint32_t *r, uint64_t *so) {
  return netmgr_wds_get_ext_bearer(wds_of(l, idx), l ? link_index_of(l) : -1, t, r, so);
}
int ops_cur(netmgr_link_info *l, int idx, int32_t *nw, uint32_t *r, uint32_t *so) {
  return netmgr_wds_get_current_bearer(wds_of(l, idx), l ? link_index_of(l) : -1, nw, r, so);
}
// Takes no index, because a link has a single NIPD client. The -2 for a suspended flow passes
// through unchanged.
int ops_nipd(netmgr_link_info *l, const netmgr_nipd_send_req *req) {
  return netmgr_nipd_send_ul(l ? (nexo_client_type)l->nipd : 0, req);
}

}  // namespace

// The table through which the service layer reaches the clients by link and index, without
// handling the modem's handles itself. C++ requires the designators in the order in which the
// structure declares its members, so a new entry must go in its matching place.
const netmgr_link_client_ops netmgr_nexo_link_clients = {
    .get_pkt_stats = ops_stats,
    .reset_pkt_stats = ops_reset,
    .get_ext_bearer_tech = ops_ext,
    .get_bearer_tech = ops_cur,
    .nipd_send = ops_nipd,
    .dfs_add_filters = ops_dfs_add,
    .dfs_remove_filters = ops_dfs_remove,
    .set_transfer_status = ops_transfer,
    .get_apn_rate_control = ops_apn_rc,
    .get_splmn_rate_control = ops_splmn_rc,
};

// netmgr_dfs_add_filters() copies the filters as raw bytes, which needs equal records. The
// assertion compares sizes only: swapping two fields of the same size in one record would still
// compile, so the field order must be kept equal by hand.
static_assert(sizeof(netmgr_filter) == sizeof(nm_dfs_filter) && sizeof(netmgr_filter_error) == sizeof(nm_dfs_error),
              "the service's filter records are the modem's");

// Should run before the first client is made, as commands posted without a queue are dropped. Only
// the pointers are kept, so the queue must live as long as clients can post to it.
extern "C" void netmgr_clients_set_queue(ds_cmdq_info_t *queue, netmgr_nexo_cmd_handler handler) {
  g_queue = queue;
  g_handler = handler;
}

// Only dropped, never freed or released: the records went with the earlier
// boot's heap, and the framework that knew the handles with its kernel. A
// slot left behind would answer for the next boot's client of the same
// handle with a record that is no longer there.
extern "C" void netmgr_clients_forget_boot(void) {
  g_queue = nullptr;
  g_handler = nullptr;
  // Makes the next netmgr_wds_client_init() create a new notifier instead of relying on the
  // earlier boot's.
  g_wds_module_ready = false;
  g_wds_notifier = 0;
  g_wds_notifier_params = {};
  for (auto &s : g_slots) s = {};
  // A thread of the earlier boot may have stopped while it held the lock. Left set, the flag would
  // make the first slots_guard of the next boot spin forever.
  g_slots_lock.clear(std::memory_order_release);
}

extern "C" int32_t nexo_client_wds_init_instance(const char *dev_name, const nexo_idl_service_object *service,
                                                 uint32_t instance, nexo_client_ind_cb ind_cb, void *ind_cb_data,
                                                 nexo_client_os_params *os_params, uint32_t timeout_ms,
                                                 nexo_client_type *handle) {
  DS_LOG("nexo_client_wds_init_instance(): Entry()");
  // The final argument asks for the mux binding, the one difference from the NIPD variant below.
  // The caller brings its own callback and data here, so no slot is taken and the caller keeps
  // charge of that data.
  return init_instance(dev_name, service, instance, ind_cb, ind_cb_data, os_params, timeout_ms, handle, true);
}

extern "C" int32_t nexo_client_nipd_init_instance(const char *dev_name, const nexo_idl_service_object *service,
                                                  uint32_t instance, nexo_client_ind_cb ind_cb, void *ind_cb_data,
                                                  nexo_client_os_params *os_params, uint32_t timeout_ms,
                                                  nexo_client_type *handle) {
  return init_instance(dev_name, service, instance, ind_cb, ind_cb_data, os_params, timeout_ms, handle, false);
}

// The shared notifier comes first, then the client with its mux binding, then the error callback,
// which needs a valid handle. A failure in either of the first two steps returns -1 and leaves no
// client behind.
extern "C" int netmgr_wds_client_init(netmgr_link_info *link, int link_index, nexo_client_type *handle) {
  if (!wds_module_init()) return -1;
  if (client_init(link, link_index, &m::kWds, wds_ind_cb, true, handle) != 0) return -1;
  nexo_client_register_error_cb(*handle, wds_error_cb, nullptr);
  return 0;
}

extern "C" int netmgr_wds_client_release(netmgr_link_info *, int link_index, nexo_client_type handle) {
  return release_client(handle, link_index);
}

// Sends the call's parameters and returns without waiting. A return of 0 means only that the
// request went out; whether the call came up arrives later as an ASYNC_RESP command through
// wds_async_cb(). The transaction id is what netmgr_wds_abort() needs to cancel the start.
extern "C" int netmgr_wds_start_nw_if(nexo_client_type h, int link_index, const netmgr_call_params *params,
                                      uint32_t *txn_id) {
  static_assert(sizeof(netmgr_call_params) == sizeof(nm_wds_start_req), "the start request is the call parameters");
  if (!h || !params || !txn_id) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  *txn_id = 0;
  auto *resp = static_cast<nm_wds_start_resp *>(sys_malloc(sizeof(nm_wds_start_resp)));
  if (!resp) return -1;
  memset(resp, 0, sizeof *resp);
  nm_wds_start_req req;
  // The parameters are already in the shape of the request, which the assertion above checks by
  // size, so one copy fills it. A field added to one structure must be added at the same place in
  // the other.
  memcpy(&req, params, sizeof req);
  client_ctx *ctx = ctx_of(h);
  nexo_txn_handle txn = nullptr;
  // The response buffer is the framework's until the callback frees it.
  const int32_t rc = nexo_client_send_msg_async(h, NM_WDS_START_NETWORK, &req, sizeof req, resp, sizeof *resp,
                                                wds_async_cb, ctx, &txn);
  if (rc != 0) {
    // On a failed send the callback does not take the buffer over, so it is freed here; after a
    // successful one it must not be touched again.
    sys_free(resp);
    DS_LOG("Failed to start network on link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc, 0, 0);
    return -1;
  }
  uint32_t id = 0;
  // A failed lookup does not undo the request. The start still counts as sent, and txn_id stays 0
  // to show that no id is known.
  if (nexo_client_txn_id_of(h, txn, &id) == 0) *txn_id = id;
  return 0;
}

// Stops the call named by its packet data handle, in one of two ways. With a null txn_id it waits
// for the modem's answer and returns its verdict; otherwise it returns once the request is sent,
// and the verdict comes as a command, as for a start.
extern "C" int netmgr_wds_stop_nw_if(nexo_client_type h, int link_index, uint32_t pdh, uint32_t *txn_id) {
  if (!h) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_wds_stop_req req{pdh};
  if (!txn_id) {
    nm_std_resp resp{};
    const int32_t rc = send_sync(h, NM_WDS_STOP_NETWORK, &req, sizeof req, &resp, sizeof resp);
    if (ok(rc, resp)) return 0;
    DS_LOG("Failed to stop network on link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
           (int)resp.result, (int)resp.error);
    return -1;
  }
  *txn_id = 0;
  auto *resp = static_cast<nm_std_resp *>(sys_malloc(sizeof(nm_std_resp)));
  if (!resp) return -1;
  memset(resp, 0, sizeof *resp);
  client_ctx *ctx = ctx_of(h);
  nexo_txn_handle txn = nullptr;
  const int32_t rc =
      nexo_client_send_msg_async(h, NM_WDS_STOP_NETWORK, &req, sizeof req, resp, sizeof *resp, wds_async_cb, ctx, &txn);
  if (rc != 0) {
    // The same ownership rule as for a start: the buffer is ours only while the send has failed.
    sys_free(resp);
    DS_LOG("Failed to stop network on link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc, 0, 0);
    return -1;
  }
  uint32_t id = 0;
  if (nexo_client_txn_id_of(h, txn, &id) == 0) *txn_id = id;
  return 0;
}

// Has three outcomes: 0 with aborted 1 when the modem cancelled the transaction, 0 with aborted 0
// when there was nothing left to cancel, and -1 when the abort failed. In the second case the
// caller should expect the transaction's own answer to decide.
extern "C" int netmgr_wds_abort(nexo_client_type h, int link_index, uint16_t txn_id, uint8_t *aborted) {
  if (!h || !aborted) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  *aborted = 0;
  nm_wds_abort_req req{txn_id};
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_WDS_ABORT, &req, sizeof req, &resp, sizeof resp);
  if (ok(rc, resp)) {
    *aborted = 1;
    return 0;
  }
  // The error word counts only if the exchange itself worked, hence the test of rc. Example: rc 0
  // with response {1, 22} returns 0 and leaves aborted at 0.
  if (rc == 0 && resp.error == NM_ERR_NO_EFFECT) return 0;  // nothing left to abort
  DS_LOG("Failed to abort txn[%d] on link[%d] with error[%d] and response[%d/%d]", (int)txn_id, link_index, (int)rc,
         (int)resp.result, (int)resp.error);
  return -1;
}

// Reads the counters chosen by mask in one synchronous exchange. On failure out is left as it was;
// on success it is overwritten whole.
extern "C" int netmgr_wds_get_pkt_stats(nexo_client_type h, int link_index, uint32_t mask, netmgr_data_stats *out) {
  if (!h || !out) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_wds_stats_req req{mask};
  auto *resp = static_cast<nm_wds_stats_resp *>(sys_malloc(sizeof(nm_wds_stats_resp)));
  if (!resp) return -1;
  memset(resp, 0, sizeof *resp);
  const int32_t rc = send_sync(h, NM_WDS_GET_PKT_STATS, &req, sizeof req, resp, sizeof *resp);
  int result = -1;
  if (ok(rc, resp->resp)) {
    *out = netmgr_data_stats{};
    // Each counter has its own flag, and one the modem did not send stays 0 from the reset above.
    // A caller therefore cannot tell a missing counter from one that is really 0, and should look
    // only at those its mask asked for.
    if (resp->tx_ok_valid) out->pkts_tx = resp->tx_ok;
    if (resp->rx_ok_valid) out->pkts_rx = resp->rx_ok;
    if (resp->tx_bytes_valid) out->bytes_tx = resp->tx_bytes;
    if (resp->rx_bytes_valid) out->bytes_rx = resp->rx_bytes;
    if (resp->tx_dropped_valid) out->pkts_dropped_tx = resp->tx_dropped;
    if (resp->rx_dropped_valid) out->pkts_dropped_rx = resp->rx_dropped;
    result = 0;
  } else {
    DS_LOG("Failed to get packet statistics for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
           (int)resp->resp.result, (int)resp->resp.error);
  }
  sys_free(resp);
  return result;
}

extern "C" int netmgr_wds_reset_pkt_stats(nexo_client_type h, int link_index) {
  if (!h) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_wds_reset_stats_req req{1};
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_WDS_RESET_PKT_STATS, &req, sizeof req, &resp, sizeof resp);
  if (ok(rc, resp)) return 0;
  DS_LOG("Failed to reset packet statistics for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
         (int)resp.result, (int)resp.error);
  return -1;
}

extern "C" int netmgr_wds_get_ext_bearer(nexo_client_type h, int link_index, int32_t *technology, uint32_t *rat,
                                         uint64_t *so_mask) {
  if (!h || !technology || !rat || !so_mask) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_wds_ext_bearer_resp resp{};
  const int32_t rc = send_sync(h, NM_WDS_GET_EXT_BEARER, nullptr, 0, &resp, sizeof resp);
  // An answer without the bearer is a failure too, even if the modem reports success. The log line
  // then shows error 0 and response 0/0, which points to the missing field. The three outputs are
  // written together or not at all.
  if (ok(rc, resp.resp) && resp.bearer_valid) {
    *technology = resp.bearer.technology;
    *rat = resp.bearer.rat;
    *so_mask = resp.bearer.so_mask;
    return 0;
  }
  DS_LOG("Failed to get extended bearer technology for link[%d] with error[%d] and response[%d/%d]", link_index,
         (int)rc, (int)resp.resp.result, (int)resp.resp.error);
  return -1;
}

extern "C" int netmgr_wds_get_current_bearer(nexo_client_type h, int link_index, int32_t *current_nw,
                                             uint32_t *rat_mask, uint32_t *so_mask) {
  if (!h || !current_nw || !rat_mask || !so_mask) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_wds_cur_bearer_resp resp{};
  const int32_t rc = send_sync(h, NM_WDS_GET_CURRENT_BEARER, nullptr, 0, &resp, sizeof resp);
  if (ok(rc, resp.resp) && resp.bearer_valid) {
    *current_nw = resp.bearer.current_nw;
    *rat_mask = resp.bearer.rat_mask;
    *so_mask = resp.bearer.so_mask;
    return 0;
  }
  DS_LOG("Failed to get current bearer technology for link[%d] with error[%d] and response[%d/%d]", link_index,
         (int)rc, (int)resp.resp.result, (int)resp.resp.error);
  return -1;
}

extern "C" int netmgr_wds_set_data_transfer_status(nexo_client_type h, int link_index, uint32_t status) {
  if (!h) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  // The caller's 32-bit status is widened to the 64-bit field of the request, so the upper half
  // sent is 0.
  nm_wds_transfer_status_req req{status};
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_WDS_SET_DATA_TRANSFER_STATUS, &req, sizeof req, &resp, sizeof resp);
  if (ok(rc, resp)) {
    DS_LOG("successfully set the value - %d \n", (int)status);
    return 0;
  }
  DS_LOG("Failed to set data transfer status for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
         (int)resp.result, (int)resp.error);
  return -1;
}

extern "C" int netmgr_wds_get_splmn_rate_control(nexo_client_type h, int link_index, nm_splmn_rate_control *out) {
  if (!h || !out) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_wds_splmn_rc_resp resp{};
  const int32_t rc = send_sync(h, NM_WDS_GET_SPLMN_RATE_CONTROL, nullptr, 0, &resp, sizeof resp);
  if (!ok(rc, resp.resp)) {
    DS_LOG("Failed to get splmn rate control for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
           (int)resp.resp.result, (int)resp.resp.error);
    return -1;
  }
  // Succeeds only for a control that is both present and switched on. The two cases get a log line
  // of their own, since the exchange itself was good and its error words would say nothing.
  if (!resp.rate_control_valid || !resp.rate_control.enabled) {
    DS_LOG("Either splmn rate control not enabled or not valid enabled[%d] valid[%d]", (int)resp.rate_control.enabled,
           (int)resp.rate_control_valid);
    return -1;
  }
  *out = resp.rate_control;
  return 0;
}

// Presence alone decides success here: the enabled flag is handed over inside the record, not
// tested as in the SPLMN getter above.
extern "C" int netmgr_wds_get_apn_rate_control(nexo_client_type h, int link_index, nm_apn_rate_control *out) {
  if (!h || !out) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_wds_apn_rc_resp resp{};
  const int32_t rc = send_sync(h, NM_WDS_GET_APN_RATE_CONTROL, nullptr, 0, &resp, sizeof resp);
  if (ok(rc, resp.resp) && resp.rate_control_valid) {
    *out = resp.rate_control;
    return 0;
  }
  DS_LOG("Failed to get apn rate control for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
         (int)resp.resp.result, (int)resp.resp.error);
  return -1;
}

extern "C" int netmgr_nipd_client_init(netmgr_link_info *link, int link_index, nexo_client_type *handle) {
  return client_init(link, link_index, &m::kNipd, nipd_ind_cb, false, handle);
}

extern "C" int netmgr_nipd_client_release(nexo_client_type h) { return release_client(h, -1); }

extern "C" int netmgr_nipd_register_dl(nexo_client_type h) {
  if (!h) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_nipd_register_req req{1};
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_NIPD_REGISTER_DL, &req, sizeof req, &resp, sizeof resp);
  if (ok(rc, resp)) return 0;
  DS_LOG("Failed to register for non-ip downlink data with error[%d] and response[%d/%d]", (int)rc, (int)resp.result,
         (int)resp.error);
  return -1;
}

// Sends one block of uplink data and waits for the modem to take it. It returns 0 when accepted,
// -2 when the flow is suspended and -1 for other failures, so the caller can keep the data for
// later in the second case.
extern "C" int netmgr_nipd_send_ul(nexo_client_type h, const netmgr_nipd_send_req *request) {
  static_assert(sizeof(netmgr_nipd_send_req) == sizeof(nm_nipd_data), "the send request is the uplink data");
  // The limit itself is allowed: a length of 16384 passes and 16385 is refused. The check must
  // come before the send, because the request is passed to the encoder as it stands, with its
  // length.
  if (!h || !request || request->length > NM_NIPD_DATA_MAX) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_NIPD_SEND_UL, request, sizeof *request, &resp, sizeof resp);
  if (ok(rc, resp)) return 0;
  // Tested only after a good exchange, as the error word is the modem's only then.
  if (rc == 0 && resp.error == NM_ERR_FLOW_SUSPENDED) {
    DS_LOG("Failed to send non-ip uplink data for clnt_handle [%p] due to flow suspension", (void *)(uintptr_t)h);
    return -2;
  }
  DS_LOG("Failed to send non-ip uplink data with error[%d] and response[%d/%d]", (int)rc, (int)resp.result,
         (int)resp.error);
  return -1;
}

extern "C" int netmgr_nipd_get_capability(nexo_client_type h, uint32_t *max_ul_size) {
  if (!h || !max_ul_size) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_nipd_capability_resp resp{};
  const int32_t rc = send_sync(h, NM_NIPD_GET_CAPABILITY, nullptr, 0, &resp, sizeof resp);
  if (ok(rc, resp.resp) && resp.max_ul_size_valid) {
    *max_ul_size = resp.max_ul_size;
    return 0;
  }
  DS_LOG("Failed to get non-ip capability with error[%d] and response[%d/%d]", (int)rc, (int)resp.resp.result,
         (int)resp.resp.error);
  return -1;
}

// Takes the mux id from the caller and a fixed endpoint, the BAM-DMUX type with interface 0, where
// bind_mux() derives all three from a device name.
extern "C" int netmgr_nipd_bind(nexo_client_type h, uint8_t mux_id) {
  if (!h) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_bind_req req{};
  req.ep_valid = 1;
  req.ep = {DS_EP_TYPE_BAM_DMUX, 0};
  req.mux_id_valid = 1;
  req.mux_id = mux_id;
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_NIPD_BIND_CLIENT, &req, sizeof req, &resp, sizeof resp);
  if (ok(rc, resp)) return 0;
  // Logs one number: the framework's error if the exchange failed, otherwise the modem's. Example:
  // rc 0 with error 44 prints 44.
  DS_LOG("NIPD_BIND_CLIENT_REQ error %d", (int)(rc ? rc : resp.error));
  return -1;
}

extern "C" int netmgr_dfs_client_init(netmgr_link_info *link, int link_index, nexo_client_type *handle) {
  return client_init(link, link_index, &m::kDfs, dfs_ind_cb, false, handle);
}

extern "C" int netmgr_dfs_client_release(nexo_client_type h) { return release_client(h, -1); }

// Binds a DFS client to one mux port and one IP family. Just 4 and 6 are accepted, so a link with
// both families needs a client for each; the link's dfs array has the two places dfs_of() reads.
extern "C" int netmgr_dfs_bind(nexo_client_type h, uint8_t mux_id, int32_t ip_pref) {
  if (!h || (ip_pref != 4 && ip_pref != 6)) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_bind_req req{};
  req.ep_valid = 1;
  req.ep = {DS_EP_TYPE_BAM_DMUX, 0};
  req.mux_id_valid = 1;
  req.mux_id = mux_id;
  req.ip_pref_valid = 1;
  req.ip_pref = ip_pref;
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_DFS_BIND_CLIENT, &req, sizeof req, &resp, sizeof resp);
  if (ok(rc, resp)) return 0;
  DS_LOG("Failed to bind DFS client with error[%d] and response[%d/%d]", (int)rc, (int)resp.result, (int)resp.error);
  return -1;
}

extern "C" int netmgr_wda_get_data_format(const char *dev, nm_wda_format *format) {
  int ep_type = 0, iface_id = 0, mux_id = 0;
  // The device is looked up last, after both pointers have been tested. The same message serves
  // for a bad argument and an unknown device, with an empty name in place of a null one.
  if (!dev || !format || ds_get_epid(dev, &ep_type, &iface_id, &mux_id) != 0) {
    DS_LOG("Invalid params, dev[%s]", dev ? dev : "");
    return -1;
  }
  const nexo_client_type h = wda_client();
  if (!h) return -1;
  nm_wda_get_format_req req{1, {(uint32_t)ep_type, (uint32_t)iface_id}};
  nm_wda_format_resp resp{};
  const int32_t rc = send_sync(h, NM_WDA_GET_DATA_FORMAT, &req, sizeof req, &resp, sizeof resp);
  // Released straight after the exchange, before the answer is judged, so that the failure and
  // success paths below share one release. resp is a local copy and stays readable.
  nexo_client_release(h);
  if (!ok(rc, resp.resp)) {
    DS_LOG("Failed to get data format with error[%d] and response[%d/%d]", (int)rc, (int)resp.resp.result,
           (int)resp.resp.error);
    return -1;
  }
  *format = resp.format;
  log_format(format_log::answered, dev, resp.format);
  return 0;
}

// Proposes a data format to the modem. The modem may refuse and answer with a format of its own,
// which goes to counter if the caller gave one; the return is still -1, and it is up to the caller
// to propose again. The endpoint is fixed, so dev serves only the argument check and the log.
extern "C" int netmgr_wda_set_data_format(const char *dev, const nm_wda_format *format, nm_wda_format *counter) {
  if (!dev || !format) {
    DS_LOG("Invalid params, dev[%s]", dev ? dev : "");
    return -1;
  }
  const nexo_client_type h = wda_client();
  if (!h) return -1;
  nm_wda_format_req req{};
  req.format = *format;
  req.ep_valid = 1;
  req.ep = {DS_EP_TYPE_BAM_DMUX, 0};
  log_format(format_log::setting, dev, req.format);
  nm_wda_format_resp resp{};
  const int32_t rc = send_sync(h, NM_WDA_SET_DATA_FORMAT, &req, sizeof req, &resp, sizeof resp);
  nexo_client_release(h);
  if (ok(rc, resp.resp)) return 0;
  // Only an exchange that worked brings a format from the modem. After a framework error counter
  // is left untouched, so the caller should preset it to tell the two failures apart.
  if (rc == 0) {
    log_format(format_log::rejected, dev, resp.format);
    if (counter) *counter = resp.format;
  }
  DS_LOG("Failed to set data format with error[%d] and response[%d/%d]", (int)rc, (int)resp.resp.result,
         (int)resp.resp.error);
  return -1;
}

// Chooses which statistics and bearer reports the modem sends. The answer only confirms the
// choice: the reports come later as indications with the same message id, through wds_ind_cb().
extern "C" int netmgr_wds_set_event_report(nexo_client_type h, int link_index, const nm_wds_event_report_req *request) {
  if (!h || !request) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_WDS_SET_EVENT_REPORT, request, sizeof *request, &resp, sizeof resp);
  if (ok(rc, resp)) return 0;
  DS_LOG("Failed to set event report for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
         (int)resp.result, (int)resp.error);
  return -1;
}

// Fetches the list of addresses and hands over only the first, the preferred one. The answer has
// room for 16 addresses and is kept on the heap during the exchange.
extern "C" int netmgr_wds_get_ext_ipv6_addr(nexo_client_type h, int link_index, nm_ipv6_addr *out) {
  if (!h || !out) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  auto *resp = static_cast<nm_wds_ext_ipv6_resp *>(sys_malloc(sizeof(nm_wds_ext_ipv6_resp)));
  if (!resp) return -1;
  memset(resp, 0, sizeof *resp);
  const int32_t rc = send_sync(h, NM_WDS_GET_EXT_IPV6_ADDR, nullptr, 0, resp, sizeof *resp);
  int result = -1;
  // The length is tested before the first entry is read, so an empty list fails instead of
  // yielding a zero address. A prefix over 128 cannot belong to an IPv6 address and fails the call
  // as well; 128 itself is accepted.
  if (ok(rc, resp->resp) && resp->addrs_valid && resp->addrs_len > 0 && resp->addrs[0].prefix_len <= 128) {
    *out = resp->addrs[0];
    result = 0;
  } else {
    DS_LOG("Failed to get extended IPv6 address for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
           (int)resp->resp.result, (int)resp->resp.error);
  }
  sys_free(resp);
  return result;
}

extern "C" int netmgr_nipd_get_binding_stats(nexo_client_type h, nm_nipd_binding_stats *out) {
  if (!h || !out) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  nm_nipd_binding_stats_resp resp{};
  const int32_t rc = send_sync(h, NM_NIPD_GET_BINDING_STATS, nullptr, 0, &resp, sizeof resp);
  if (ok(rc, resp.resp) && resp.stats_valid) {
    *out = resp.stats;
    return 0;
  }
  DS_LOG("Failed to get non-ip binding statistics with error[%d] and response[%d/%d]", (int)rc, (int)resp.resp.result,
         (int)resp.resp.error);
  return -1;
}

// Installs a list of filters and reports back the modem's handle for each, or which filters failed
// and why. The reply is filled from the answer even if the modem refused, so a caller that gets -1
// should still look at the error list. The returned handles are what netmgr_dfs_remove_filters()
// takes later.
extern "C" int netmgr_dfs_add_filters(nexo_client_type h, int link_index, const netmgr_filter_req *request,
                                      netmgr_filter_rsp *reply) {
  if (!h || !request || !reply || request->count > NM_DFS_FILTERS_MAX) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  // Cleared as soon as the arguments are accepted, so each later failure leaves an empty reply and
  // not the caller's old contents.
  memset(reply, 0, sizeof *reply);
  auto *req = static_cast<nm_dfs_add_req *>(sys_malloc(sizeof(nm_dfs_add_req)));
  auto *resp = static_cast<nm_dfs_add_resp *>(sys_malloc(sizeof(nm_dfs_add_resp)));
  if (!req || !resp) {
    sys_free(req);
    sys_free(resp);
    return -1;
  }
  memset(req, 0, sizeof *req);
  memset(resp, 0, sizeof *resp);
  req->filters_valid = request->list_valid;
  req->filters_len = request->count;
  // The count was limited to 255 at the top, which keeps this copy inside the request's array. The
  // size is the modem record's, equal to the caller's by the assertion further up.
  memcpy(req->filters, request->filters, request->count * sizeof(nm_dfs_filter));
  const int32_t rc = send_sync(h, NM_DFS_ADD_FILTERS, req, sizeof *req, resp, sizeof *resp);
  // The lists are the modem's, refused or not: its errors say which filter failed.
  if (rc == 0) {
    const nm_dfs_add_result &r = resp->result;
    // The lengths come from the modem and are cut to the 255 entries the lists are limited to,
    // before they drive the loops. Example: a handles_len of 300 gives 255, one of 3 stays 3.
    const uint32_t handles = r.handles_len < NM_DFS_FILTERS_MAX ? r.handles_len : NM_DFS_FILTERS_MAX;
    const uint32_t errors = r.errors_len < NM_DFS_FILTERS_MAX ? r.errors_len : NM_DFS_FILTERS_MAX;
    reply->handles_valid = r.handles_valid;
    // A list without its flag counts as empty, whatever its length field says, so the count alone
    // tells the caller how many entries to read.
    reply->handle_count = r.handles_valid ? handles : 0;
    for (uint32_t i = 0; i < reply->handle_count; i++) reply->handles[i] = r.handles[i].handle;
    reply->errors_valid = r.errors_valid;
    reply->error_count = r.errors_valid ? errors : 0;
    for (uint32_t i = 0; i < reply->error_count; i++) reply->errors[i] = {r.errors[i].filter_index, r.errors[i].error};
  }
  const int result = ok(rc, resp->resp) ? 0 : -1;
  if (result != 0)
    DS_LOG("Failed to add filters for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
           (int)resp->resp.result, (int)resp->resp.error);
  sys_free(req);
  sys_free(resp);
  return result;
}

// Removes filters by the handles that netmgr_dfs_add_filters() returned. The verdict is for the
// whole list: unlike the addition, there is no report for each filter.
extern "C" int netmgr_dfs_remove_filters(nexo_client_type h, int link_index, const netmgr_filter_remove_req *request) {
  if (!h || !request || request->count > NM_DFS_FILTERS_MAX) {
    DS_LOG("Invalid params, clnt_hndl[%p]", (void *)(uintptr_t)h);
    return -1;
  }
  auto *req = static_cast<nm_dfs_remove_req *>(sys_malloc(sizeof(nm_dfs_remove_req)));
  if (!req) return -1;
  memset(req, 0, sizeof *req);
  req->handles_valid = 1;
  req->handles_len = request->count;
  // Copied one by one, because the modem's record wraps each handle in a structure while the
  // caller's list holds plain values.
  for (uint32_t i = 0; i < request->count; i++) req->handles[i].handle = request->handles[i];
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_DFS_REMOVE_FILTERS, req, sizeof *req, &resp, sizeof resp);
  sys_free(req);
  if (ok(rc, resp)) return 0;
  DS_LOG("Failed to remove filters for link[%d] with error[%d] and response[%d/%d]", link_index, (int)rc,
         (int)resp.result, (int)resp.error);
  return -1;
}

// Sends one setting for the device's endpoint through a WDA client made for this call alone.
extern "C" int netmgr_wda_set_wendel_settings(const char *dev, uint8_t ibfc) {
  int ep_type = 0, iface_id = 0, mux_id = 0;
  if (!dev || ds_get_epid(dev, &ep_type, &iface_id, &mux_id) != 0) {
    DS_LOG("Invalid params, dev[%s]", dev ? dev : "");
    return -1;
  }
  const nexo_client_type h = wda_client();
  if (!h) return -1;
  // Filled by position: the endpoint's flag, the endpoint, the setting's flag and its value. Both
  // flags are 1, so an ibfc of 0 is sent as a value and not left out.
  nm_wda_wendel_req req{1, {(uint32_t)ep_type, (uint32_t)iface_id}, 1, ibfc};
  DS_LOG("Wendel settings : dev=%s, ibfc=%d", dev, (int)ibfc);
  nm_std_resp resp{};
  const int32_t rc = send_sync(h, NM_WDA_SET_WENDEL, &req, sizeof req, &resp, sizeof resp);
  nexo_client_release(h);
  if (ok(rc, resp)) return 0;
  DS_LOG("Failed to set Wendel settings with error[%d] and response[%d/%d]", (int)rc, (int)resp.result,
         (int)resp.error);
  return -1;
}

// Asks for the data format again, as netmgr_wda_get_data_format() does, but reads the uplink
// limits that stand beside the format in the answer. The mux id from the lookup is not used, as
// the request names only the endpoint.
extern "C" int netmgr_wda_get_ul_aggr_limits(const char *dev, uint32_t *max_datagrams, uint32_t *max_size) {
  int ep_type = 0, iface_id = 0, mux_id = 0;
  if (!dev || !max_datagrams || !max_size || ds_get_epid(dev, &ep_type, &iface_id, &mux_id) != 0) {
    DS_LOG("Invalid params, dev[%s]", dev ? dev : "");
    return -1;
  }
  const nexo_client_type h = wda_client();
  if (!h) return -1;
  nm_wda_get_format_req req{1, {(uint32_t)ep_type, (uint32_t)iface_id}};
  nm_wda_format_resp resp{};
  const int32_t rc = send_sync(h, NM_WDA_GET_DATA_FORMAT, &req, sizeof req, &resp, sizeof resp);
  nexo_client_release(h);
  // Both limits must be present. If the modem sends just one, the call fails and neither output is
  // written, so a caller never mixes a new limit with an old one.
  if (ok(rc, resp.resp) && resp.ul_max_datagrams_valid && resp.ul_max_size_valid) {
    *max_datagrams = resp.ul_max_datagrams;
    *max_size = resp.ul_max_size;
    return 0;
  }
  DS_LOG("Failed to get uplink aggregation limits with error[%d] and response[%d/%d]", (int)rc, (int)resp.resp.result,
         (int)resp.resp.error);
  return -1;
}
