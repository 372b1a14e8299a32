// The AT forwarding daemon: clients' requests queue as records and run one
// at a time on the daemon task, the only thread that sends messages of the
// modem's AT forwarding service; forwarded commands come as indications and
// go to the client that registered their name.
#include "memheap.h"
#include "atfwd.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "atfwd_kcall.h"
#include "atfwd_text.h"
#include "atfwd_idl.h"
#include "efs.h"
#include "f3_msg.h"
#include "nexo_client.h"
#include "queue.h"
#include "rcinit.h"
#include "sys_m.h"
#include "tx_port.h"
#include "vekt.h"
#include "vekt_timer.h"
#include "zubo_atfwd.h"
#include "zubo_registry.h"

using namespace atfwd_idl;

namespace {

constexpr uint32_t kTimeoutDefault = 60;
constexpr uint32_t kSendTimeoutMs = 10000;
constexpr const char *kTimeoutFile = "/datatx/atfwd_timeout_value";
constexpr uint64_t kSecondTicks = 19200000ull;
constexpr uint32_t kWake = 1u;
constexpr uint32_t kStop = 0x8u;  // the termination event of the daemon's group
constexpr uint32_t kGroup = 2;    // that of its start-up row

enum : int8_t { kReg = 0, kDereg = 1, kResp = 2, kUrc = 3, kTimeout = 4, kExtCmd = 6, kExtReq = 7, kExtChange = 8 };

}  // namespace

struct atfwd_cmd {
  queue_link_type link;
  int8_t kind;
  char *names;
  atfwd_client_cb callback;
  int32_t result;
  char *text;
  void *payload;  // kinds 6 to 8, the AT handler's own
};

namespace {

struct reg_node {
  char *name;
  atfwd_client_cb callback;
  reg_node *next;
};

struct daemon_state {
  vekt_mutex_t mutex;
  vekt_signal_t sig;
  queue_type q;
  bool made;
  bool stopped;  // no record is queued any more
  bool awaiting;
  bool ext_params;
  bool new_request;
  bool service_up;
  bool client_made;
  bool list_made;
  reg_node *list;
  uint32_t timeout_s;
  void (*post_cb)(void *);
  void *post_user;
  void (*up_cb)(void);
  atfwd_ext_handler ext;
  bool ext_set;
  bool ext_start;  // the handler's start is due on the daemon's task
  char fwd_name[kCmdName];  // the command being processed
  uint8_t fwd_op;
  uint32_t handle;
  fwd_ind ind;  // the forwarded command as decoded
  uint32_t fwd_params_len;  // of the parameters handed to the client
  bool timer_running;
  vekt_timer_t timer;
  nexo_client_type client;
  nexo_client_type notifier;
  nexo_client_os_params os;
};
daemon_state g;

void logf(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(uint32_t level, const char *fmt, ...) {
  char b[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  F3_MSG_SPRINTF(65, level, "%s", b);
}

void wake() {
  vekt_pimutex_lock(&g.mutex);
  vekt_signal_set(&g.sig, kWake);
  vekt_pimutex_unlock(&g.mutex);
}

// The put is under the daemon mutex so that the stop, which sets the flag
// under it, drains every record that got in.
int put(atfwd_cmd *c) {
  vekt_pimutex_lock(&g.mutex);
  const bool stopped = g.stopped;
  if (!stopped) {
    queue_link(c, &c->link);
    queue_put(&g.q, c);
  }
  vekt_pimutex_unlock(&g.mutex);
  return stopped ? ATFWD_ERR_STOPPED : 0;
}

void free_cmd(atfwd_cmd *c) {
  sys_free(c->names);
  sys_free(c->text);
  sys_free(c);
}

char *dup_str(const char *s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s);
  char *d = static_cast<char *>(sys_malloc(n + 1));
  if (d) memcpy(d, s, n + 1);
  return d;
}

int queue_cmd(int8_t kind, const char *names, atfwd_client_cb cb, int32_t result, const char *text) {
  auto *c = static_cast<atfwd_cmd *>(sys_calloc(1, sizeof(atfwd_cmd)));
  if (c == nullptr) return ATFWD_ERR_NO_MEMORY;
  c->kind = kind;
  c->callback = cb;
  c->result = result;
  c->names = dup_str(names);
  c->text = dup_str(text);
  if ((names && !c->names) || (text && !c->text)) {
    free_cmd(c);
    return ATFWD_ERR_NO_MEMORY;
  }
  if (put(c) != 0) {
    free_cmd(c);
    return ATFWD_ERR_STOPPED;
  }
  wake();
  return 0;
}

// Names compare without letter case over the longer of the two.
bool same_name(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

reg_node *find(const char *name) {
  for (reg_node *n = g.list; n; n = n->next)
    if (same_name(n->name, name)) return n;
  return nullptr;
}

int32_t send_sync(uint16_t id, const void *req, uint32_t req_len, void *resp, uint32_t resp_len) {
  if (!g.client_made) return -1;
  return nexo_client_send_msg_sync(g.client, id, req, req_len, resp, resp_len, kSendTimeoutMs);
}

// One response piece to the command being processed.
void send_piece(uint32_t result, uint8_t part, const char *text, uint32_t len) {
  resp_req r{};
  r.handle = g.handle;
  r.result = result;
  r.part = part;
  r.len = len;
  if (len) memcpy(r.text, text, len);
  plain_resp out{};
  int32_t rc = send_sync(kMsgResponse, &r, sizeof r, &out, sizeof out);
  if (rc != 0) {
    logf(F3_LVL_ERROR, "send resp fail, nexo_err %d", static_cast<int>(rc));
    logf(F3_LVL_ERROR, "send resp err %d", static_cast<int>(rc));
  } else if (out.res.result == 1) {
    logf(F3_LVL_ERROR, "send resp fail, resp.error %d", out.res.error);
    logf(F3_LVL_ERROR, "send resp err %d", out.res.error);
  } else {
    logf(F3_LVL_LOW, "send NEXO_AT_FWD_RESP_AT_CMD_RESP_V01 succ");
  }
}

// "\n\r", the parts given and "\n\r" when `close`, in a block of the system
// heap (the caller frees it); null when there is no memory.
char *framed(const char *a, const char *b, const char *c, bool close, uint32_t *len) {
  const char *parts[] = {"\n\r", a ? a : "", b ? b : "", c ? c : "", close ? "\n\r" : ""};
  size_t n = 0;
  for (const char *p : parts) n += strlen(p);
  char *out = static_cast<char *>(sys_malloc(n + 1));
  if (out == nullptr) return nullptr;
  size_t at = 0;
  for (const char *p : parts) {
    size_t l = strlen(p);
    memcpy(out + at, p, l);
    at += l;
  }
  out[at] = '\0';
  *len = static_cast<uint32_t>(at);
  return out;
}

void stop_timer() {
  if (g.timer_running && g.timer) vekt_timer_stop(g.timer);
  g.timer_running = false;
}

void respond(int32_t result, const char *text) {
  g.awaiting = false;
  stop_timer();
  uint32_t len = 0;
  char *out = text || result != 0 ? framed(text, nullptr, nullptr, result == 0, &len) : nullptr;
  if (result == 0) {
    // One piece, cut at the message's room.
    send_piece(0, kPartWhole, out, len < kRespText ? len : kRespText);
    sys_free(out);
    return;
  }
  if (out == nullptr) {
    logf(F3_LVL_ERROR, "send resp err %d", ATFWD_ERR_NO_MEMORY);
    return;
  }
  atfwd_cut(out, len, kRespText, [](uint8_t part, const char *p, uint32_t l) { send_piece(1, part, p, l); });
  sys_free(out);
  if (len < kRespText && strncasecmp(g.fwd_name, "+IPR", 4) == 0 && g.fwd_op == ATFWD_OP_SET && g.post_cb)
    g.post_cb(g.post_user);
}

void send_urc(const char *name, const char *text) {
  uint32_t len = 0;
  // A code without a name of its own is sent as its text stands.
  char *out = framed(name, name && *name ? ":" : "", text, true, &len);
  if (out == nullptr) {
    logf(F3_LVL_ERROR, "send URC err %d", ATFWD_ERR_NO_MEMORY);
    return;
  }
  atfwd_cut(out, len, kUrcText, [](uint8_t part, const char *p, uint32_t l) {
    urc_req r{};
    r.part = part;
    r.len = l;
    memcpy(r.text, p, l);
    plain_resp res{};
    int32_t rc = send_sync(kMsgUrc, &r, sizeof r, &res, sizeof res);
    if (rc != 0)
      logf(F3_LVL_ERROR, "send URC fail, nexo_err %d", static_cast<int>(rc));
    else if (res.res.result == 1)
      logf(F3_LVL_ERROR, "send URC fail, resp.error %d", res.res.error);
    else
      logf(F3_LVL_LOW, "send NEXO_AT_SEND_AT_URC_RESP_V01 succ");
  });
  sys_free(out);
}

bool do_register(const char *names, atfwd_client_cb cb, bool builtin) {
  char list[kMaxNames][kNameLen] = {};
  uint32_t count = 0;
  if (!atfwd_split_names(names, list, &count)) {
    if (cb) cb(0, names, nullptr, 1, g.handle);
    logf(F3_LVL_ERROR, "reg AT cmd err %d", -1);
    return false;
  }
  reg_req r{};
  r.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    logf(F3_LVL_MED, builtin ? "Reg cmd %d : %s" : "Reg cmd %d : %s ", static_cast<int>(i), list[i]);
    memcpy(r.entries[i].name, list[i], kNameLen);
  }
  r.ext_valid = r.ext_wanted = atfwd_kcall_long_params_ok() ? 1 : 0;
  reg_resp out{};
  int32_t rc = send_sync(kMsgRegister, &r, sizeof r, &out, sizeof out);
  if (rc != 0 || out.res.result == 1) {
    if (rc != 0)
      logf(F3_LVL_ERROR, "Cmd reg fail,  nexo err %d ", static_cast<int>(rc));
    else
      logf(F3_LVL_ERROR, "Cmd reg fail, resp_err %d", out.res.error);
    if (cb) cb(0, names, nullptr, 1, g.handle);
    logf(F3_LVL_ERROR, "reg AT cmd err %d", static_cast<int>(rc ? rc : out.res.error));
    return false;
  }
  logf(F3_LVL_MED, "Cmd reg succ");
  g.ext_params = out.ext_valid == 1 && out.ext_granted == 1;
  if (builtin) return true;
  // Other threads look names up (answers, owners): the list changes under
  // the daemon mutex.
  for (uint32_t i = 0; i < count; ++i) {
    auto *n = static_cast<reg_node *>(sys_calloc(1, sizeof(reg_node)));
    if (!n) break;
    n->name = dup_str(list[i]);
    n->callback = cb;
    vekt_pimutex_lock(&g.mutex);
    n->next = g.list;
    g.list = n;
    vekt_pimutex_unlock(&g.mutex);
  }
  if (cb && count) cb(1, list[count - 1], nullptr, 0, count);
  return true;
}

void do_deregister(const char *names) {
  char list[kMaxNames][kNameLen] = {};
  uint32_t count = 0;
  uint32_t have = 0;
  for (reg_node *n = g.list; n; n = n->next) ++have;
  if (!atfwd_split_names(names, list, &count) || count > have) {
    logf(F3_LVL_ERROR, "dereg AT cmd err %d", -1);
    return;
  }
  dereg_req r{};
  r.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    if (!find(list[i])) {
      logf(F3_LVL_ERROR, "dereg AT cmd err %d", ATFWD_ERR_PARAM);
      return;
    }
    logf(F3_LVL_MED, "De-Reg cmd %d : %s ", static_cast<int>(i), list[i]);
    memcpy(r.names[i], list[i], kNameLen);
  }
  plain_resp out{};
  int32_t rc = send_sync(kMsgDeregister, &r, sizeof r, &out, sizeof out);
  if (rc != 0 || out.res.result == 1) {
    if (rc != 0)
      logf(F3_LVL_ERROR, "Cmd dereg fail,nexo err %d ", static_cast<int>(rc));
    else
      logf(F3_LVL_ERROR, "Cmd dereg fail,resp_err %d", out.res.error);
    return;
  }
  logf(F3_LVL_MED, "Cmd dereg succ");
  for (uint32_t i = 0; i < count; ++i) {
    vekt_pimutex_lock(&g.mutex);
    reg_node **pp = &g.list;
    while (*pp && !same_name((*pp)->name, list[i])) pp = &(*pp)->next;
    reg_node *n = *pp;
    if (n) *pp = n->next;
    vekt_pimutex_unlock(&g.mutex);
    if (!n) {
      logf(F3_LVL_ERROR, "Cmd %s not reged, can't dereg it\n", list[i]);
      continue;
    }
    if (n->callback) n->callback(0, n->name, nullptr, 0, 0);
    sys_free(n->name);
    sys_free(n);
  }
}

// +CFUN acts only as a set with the reset value (AT+CFUN=<fun>,1).
bool cfun_reset(const fwd_ind &ind) {
  if (ind.op != ATFWD_OP_SET) return false;
  const char *p = ind.params;
  const char *end = ind.params + (ind.param_len < kParams ? ind.param_len : kParams);
  while (p < end && *p) ++p;  // <fun>
  ++p;
  return p + 1 < end && p[0] == '1' && p[1] == '\0';
}

void handle_forwarded() {
  const char *name = g.fwd_name;
  if (name[0] == '\0') {
    logf(F3_LVL_ERROR, "Cmd name NULL");
    return;
  }
  if (strncasecmp(name, "+CFUN", 5) == 0) {
    logf(F3_LVL_HIGH, "recvd +CFUN");
    const bool reset = cfun_reset(g.ind);
    // Answered in full either way; only a reset asked for resets.
    send_piece(reset || g.ind.op == ATFWD_OP_SET ? 1 : 0, kPartWhole, nullptr, 0);
    if (reset) sys_m_request_reset();
    return;
  }
  if (strncasecmp(name, "$KXPWRDN", 8) == 0) {
    logf(F3_LVL_HIGH, "recvd +KXPWRDN");
    sys_m_request_poweroff();
    return;
  }
  reg_node *n = find(name);
  if (n == nullptr) {
    logf(F3_LVL_ERROR, "cmd %s not regd : err resp", name);
    send_piece(0, kPartWhole, nullptr, 0);
    return;
  }
  if (g.timer) {
    vekt_timer_restart(g.timer, g.timeout_s * kSecondTicks);
    g.timer_running = true;
  }
  logf(F3_LVL_MED, "The recvd cmd is reged");
  g.awaiting = true;
  // The parameter text with NULs behind it, so that a reader of NUL-ended
  // parameters never runs off its end.
  const bool ext = g.ext_params;
  const uint32_t cap = ext ? kExtParams : kParams;
  uint32_t len = ext ? g.ind.ext_len : g.ind.param_len;
  if (len > cap) len = cap;
  char *params = static_cast<char *>(sys_calloc(1, len + 16));
  if (params == nullptr) return;
  memcpy(params, ext ? g.ind.ext : g.ind.params, len);
  g.fwd_params_len = len;
  if (n->callback) n->callback(1, name, params, g.fwd_op, g.handle);
  g.fwd_params_len = 0;
  sys_free(params);
}

void run(atfwd_cmd *c) {
  int32_t rc = 0;
  logf(F3_LVL_LOW, "%s evt, CmdId: %d, Ptr: 0x%x", c->kind <= kTimeout ? "ATFWD" : "ATFWD_Ext", c->kind,
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)));
  switch (c->kind) {
  case kReg: rc = do_register(c->names, c->callback, false) ? 0 : -1; break;
  case kDereg: do_deregister(c->names); break;
  case kResp: respond(c->result, c->text); break;
  case kUrc: send_urc(c->names, c->text); break;
  case kTimeout:
    if (g.timer_running && g.awaiting) {
      stop_timer();
      g.awaiting = false;
      // The terminal hears why its command ends in ERROR: a bare one reads
      // as the command's own refusal.
      char why[kRespText];
      const int n = snprintf(why, sizeof why, "\n\rno answer to %s from its application in %u s\n\r", g.fwd_name,
                             static_cast<unsigned>(g.timeout_s));
      send_piece(0, kPartWhole, why, n > 0 && n < static_cast<int>(sizeof why) ? static_cast<uint32_t>(n) : 0);
    }
    break;
  case kExtCmd:
  case kExtReq:
  case kExtChange: {
    atfwd_ext_handler h{};
    vekt_pimutex_lock(&g.mutex);
    const bool set = g.ext_set;
    if (set) h = g.ext;
    vekt_pimutex_unlock(&g.mutex);
    if (c->payload == nullptr) rc = -51;
    else if (!set) rc = ATFWD_ERR_UNKNOWN_KIND;
    else if (c->kind == kExtCmd) rc = h.reg_cmds(c->payload);
    else if (c->kind == kExtChange) rc = h.objchanges_urc(c->payload);
    else {
      const uint8_t op = *static_cast<const uint8_t *>(c->payload);
      rc = op == 10 || op == 11 ? h.event_urc(c->payload) : h.req_urc(c->payload);
    }
    // The payload is the handler's, and its runs free it; only the handler
    // queues these kinds, after it is set.
    c->payload = nullptr;
    break;
  }
  default: rc = ATFWD_ERR_UNKNOWN_KIND; break;
  }
  if (rc == 0 || rc == 1)
    logf(F3_LVL_LOW, "CmdId %d succ", c->kind);
  else
    logf(F3_LVL_ERROR, "CmdId %d err %d", c->kind, static_cast<int>(rc));
}

// At its group's termination: nothing more is queued, and what was queued
// is freed unrun (the handler's records by the handler), so that no record
// outlives the kernel.
void stop_daemon() {
  vekt_pimutex_lock(&g.mutex);
  g.stopped = true;
  atfwd_ext_handler h{};
  const bool set = g.ext_set;
  if (set) h = g.ext;
  vekt_pimutex_unlock(&g.mutex);
  stop_timer();
  int dropped = 0;
  while (auto *c = static_cast<atfwd_cmd *>(queue_get(&g.q))) {
    if (c->payload != nullptr && set && c->kind >= kExtCmd && c->kind <= kExtChange) h.free_record(c->kind, c->payload);
    free_cmd(c);
    ++dropped;
  }
  logf(F3_LVL_MED, "ATFWD stopped, %d cmds dropped", dropped);
  rcinit_handshake_term();
}

void timer_cb(uint32_t) {
  logf(F3_LVL_MED, "atfwd_timer_cb in");
  if (queue_cmd(kTimeout, nullptr, nullptr, 0, nullptr) != 0) logf(F3_LVL_ERROR, "cmd buf err");
}

void ind_cb(nexo_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  logf(F3_LVL_LOW, "unsol_ind_cb: ind id:0x%x", static_cast<unsigned>(msg_id));
  if (msg_id != kMsgForward) {
    logf(F3_LVL_ERROR, "Unsol_ind_cb: ind :%x, err %d", static_cast<unsigned>(msg_id),
         msg_id == kMsgUrcInd ? ATFWD_ERR_UNHANDLED_IND : ATFWD_ERR_UNKNOWN_KIND);
    return;
  }
  auto *ind = static_cast<fwd_ind *>(sys_calloc(1, sizeof(fwd_ind)));
  if (ind == nullptr) return;
  int32_t rc = nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msg_id, payload, len, ind, sizeof *ind);
  if (rc != 0) {
    logf(F3_LVL_ERROR, "Nexo decode err %d", static_cast<int>(rc));
  } else {
    vekt_pimutex_lock(&g.mutex);
    g.handle = ind->handle;
    g.ind = *ind;
    memcpy(g.fwd_name, ind->name, kCmdName);
    g.fwd_name[kCmdName - 1] = '\0';
    g.fwd_op = ind->op;
    g.new_request = true;
    vekt_signal_set(&g.sig, 1u);
    vekt_pimutex_unlock(&g.mutex);
  }
  sys_free(ind);
}

void notify_cb(nexo_client_type, const nexo_idl_service_object *, uint32_t event, void *) {
  logf(F3_LVL_MED, "Recvd NEXO AT notify. service_evt: %d", static_cast<int>(event));
  if (event != NEXO_CLIENT_SERVICE_NEW) {
    logf(F3_LVL_ERROR, "Recvd unsupport evt from Plover notifier.");
    return;
  }
  vekt_pimutex_lock(&g.mutex);
  g.service_up = true;
  vekt_signal_set(&g.sig, 1u);
  vekt_pimutex_unlock(&g.mutex);
}

uint32_t read_timeout() {
  int fd = efs_open(kTimeoutFile, 0);
  if (fd < 0) return kTimeoutDefault;
  char b[5] = {};
  int32_t n = efs_read(fd, b, 4);
  efs_close(fd);
  uint32_t v = 0;
  for (int32_t i = 0; i < n && isdigit(static_cast<unsigned char>(b[i])); ++i) v = v * 10 + (b[i] - '0');
  // A file with no leading digit would arm a timer that expires at once.
  return v ? v : kTimeoutDefault;
}

void make_state() {
  // A new kernel run (a test booting a fresh board) starts the daemon as a
  // power-on does: the lock, queue and list of the run before went with it.
  static unsigned long made_in;
  if (g.made && made_in == tx_port_run_count()) return;
  g = daemon_state{};
  made_in = tx_port_run_count();
  vekt_pimutex_init(&g.mutex);
  vekt_signal_init(&g.sig);
  queue_init(&g.q);
  g.made = true;
}

}  // namespace

atfwd_client_cb atfwd_name_owner(const char *name) {
  if (name == nullptr) return nullptr;
  make_state();
  vekt_pimutex_lock(&g.mutex);
  reg_node *n = find(name);
  atfwd_client_cb cb = n ? n->callback : nullptr;
  vekt_pimutex_unlock(&g.mutex);
  return cb;
}

uint32_t atfwd_forwarded_params_len() { return g.fwd_params_len; }

extern "C" int zubo_atfwd_register(const char *names, atfwd_client_cb callback) {
  if (names == nullptr) return ATFWD_ERR_PARAM;
  return queue_cmd(kReg, names, callback, 0, nullptr);
}

extern "C" int zubo_atfwd_deregister(const char *names) {
  if (names == nullptr) return ATFWD_ERR_PARAM;
  if (!g.list) return -1;
  return queue_cmd(kDereg, names, nullptr, 0, nullptr);
}

// Only the command being processed can be answered, and only by its name:
// another client's response would end a command that is not its own.
extern "C" int zubo_atfwd_send_response(const char *name, const char *text, int32_t result) {
  if (!g.list) return -1;
  if (name == nullptr) return ATFWD_ERR_UNKNOWN_NAME;
  if (result != 0 && result != 1) return ATFWD_ERR_PARAM;
  vekt_pimutex_lock(&g.mutex);
  const bool awaiting = g.awaiting;
  const bool ours = find(name) != nullptr && same_name(name, g.fwd_name);
  const bool known = find(name) != nullptr;
  vekt_pimutex_unlock(&g.mutex);
  if (!known) return ATFWD_ERR_UNKNOWN_NAME;
  if (!awaiting || !ours) return ATFWD_ERR_NOT_AWAITED;
  return queue_cmd(kResp, name, nullptr, result, text);
}

extern "C" int zubo_atfwd_send_urc(const char *name, const char *text) {
  // A code sent before the daemon runs has no queue to go to.
  if (!g.made) return -1;
  return queue_cmd(kUrc, name, nullptr, 0, text);
}

extern "C" void atfwd_set_post_process_cb(void (*callback)(void *), void *user) {
  make_state();
  vekt_pimutex_lock(&g.mutex);
  g.post_cb = callback;
  g.post_user = user;
  vekt_pimutex_unlock(&g.mutex);
  wake();
}

extern "C" void atfwd_set_service_up_cb(void (*callback)(void)) {
  make_state();
  vekt_pimutex_lock(&g.mutex);
  g.up_cb = callback;
  vekt_pimutex_unlock(&g.mutex);
  wake();
}

extern "C" void atfwd_set_ext_handler(const atfwd_ext_handler *handler) {
  if (handler == nullptr || !handler->start || !handler->reg_cmds || !handler->event_urc || !handler->req_urc ||
      !handler->objchanges_urc || !handler->free_record)
    return;
  make_state();
  vekt_pimutex_lock(&g.mutex);
  g.ext = *handler;
  g.ext_set = true;
  // Set after the service came up: the start it missed runs now.
  if (g.client_made) g.ext_start = true;
  vekt_signal_set(&g.sig, 1u);
  vekt_pimutex_unlock(&g.mutex);
}

extern "C" atfwd_cmd *atfwd_get_cmd_buf(void) {
  make_state();
  return static_cast<atfwd_cmd *>(sys_calloc(1, sizeof(atfwd_cmd)));
}

extern "C" void atfwd_cmd_set_ext(atfwd_cmd *c, int8_t kind, void *payload) {
  c->kind = kind;
  c->payload = payload;
}

extern "C" int atfwd_enqueue_cmd(atfwd_cmd *c) {
  if (put(c) == 0) return 0;
  sys_free(c);
  return ATFWD_ERR_STOPPED;
}

extern "C" void atfwd_signal_daemon(void) { wake(); }

extern "C" void atfwd_daemon_task(uint32_t) {
  logf(F3_LVL_HIGH, "Starting ATFWD-daemon");
  rcinit_handshake_startup();
  make_state();
  static const rcevt_sigex_t stop_waiter = {&g.sig, kStop};
  rcinit_register_term_group(kGroup, RCEVT_SIGEX_TYPE_SIGNAL, &stop_waiter);
  logf(F3_LVL_HIGH, "ATFWD try init");
  g.os = {};
  g.os.sig = 0x2;
  g.os.timer_sig = 0x4;
  int32_t rc = nexo_client_notifier_init(atfwd_service_object_v01(1, 6, 6), &g.os, &g.notifier);
  if (rc != 0) logf(F3_LVL_ERROR, "nexo_client_notifier_init, err %d ", static_cast<int>(rc));
  else if ((rc = nexo_client_register_notify_cb(g.notifier, notify_cb, nullptr)) != 0)
    logf(F3_LVL_ERROR, "nexo_client_register_notify_cb, err %d ", static_cast<int>(rc));
  atfwd_kcall_reset();
  logf(F3_LVL_MED, "atfwd_cmdq_init ");
  if (zubo_register_handler_range(ZUBO_ATFWD_ID_BASE, ZUBO_ATFWD_ID_COUNT, zubo_atfwd_dispatch) != 0)
    logf(F3_LVL_ERROR, "atfwd kernel calls not registered");
  g.timeout_s = read_timeout();
  vekt_timer_attr_t attr{};
  vekt_timer_attr_set_callback(&attr, timer_cb, 0);
  vekt_timer_attr_set_option(&attr, VEKT_TIMER_ONESHOT | VEKT_TIMER_CREATE_STOPPED);
  vekt_timer_attr_set_duration(&attr, g.timeout_s * kSecondTicks);
  if (vekt_timer_create(&g.timer, &attr) != 0) {
    logf(F3_LVL_ERROR, "Memory Issue : can't create ATFWD Timer");
    g.timer = nullptr;
  }
  for (;;) {
    vekt_signal_wait(&g.sig, kWake | kStop, VEKT_SIGNAL_ANY);
    vekt_pimutex_lock(&g.mutex);
    vekt_signal_clear(&g.sig, kWake);
    vekt_pimutex_unlock(&g.mutex);
    // A stop asked meanwhile ends the run: what is left is freed unrun.
    while ((vekt_signal_get(&g.sig) & kStop) == 0) {
      auto *c = static_cast<atfwd_cmd *>(queue_get(&g.q));
      if (c == nullptr) break;
      run(c);
      free_cmd(c);
    }
    if (vekt_signal_get(&g.sig) & kStop) {
      stop_daemon();
      return;
    }
    vekt_pimutex_lock(&g.mutex);
    const bool ext_start = g.ext_start;
    g.ext_start = false;
    void (*start)(void) = g.ext.start;
    vekt_pimutex_unlock(&g.mutex);
    if (ext_start && start) start();
    vekt_pimutex_lock(&g.mutex);
    const bool up = g.service_up, req = g.new_request;
    g.service_up = false;
    g.new_request = false;
    void (*up_cb)(void) = g.up_cb;
    vekt_pimutex_unlock(&g.mutex);
    if (!up && !req) continue;
    logf(F3_LVL_MED, "Recd ctrCond: service up evt: %d, new req: %d ", up, req);
    if (up && !g.client_made) {
      nexo_client_os_params os{};
      os.sig = 0x2;
      os.timer_sig = 0x4;
      rc = nexo_client_init_instance(atfwd_service_object_v01(1, 6, 6), NEXO_ANY_INSTANCE, ind_cb, nullptr, &os, 1000, &g.client);
      if (rc != 0) {
        logf(F3_LVL_ERROR, "Fail init NEXO AT Client, err %d", static_cast<int>(rc));
      } else {
        g.client_made = true;
        if (!do_register("+CFUN;$KXPWRDN", nullptr, true)) logf(F3_LVL_ERROR, "NEXO ATCOP cmd reg failed");
        vekt_pimutex_lock(&g.mutex);
        void (*start)(void) = g.ext_set ? g.ext.start : nullptr;
        g.ext_start = false;
        vekt_pimutex_unlock(&g.mutex);
        if (start) start();
        if (up_cb) up_cb();
      }
    }
    if (req) {
      handle_forwarded();
      logf(F3_LVL_MED, "New request processing complete");
    }
  }
}

extern "C" const nexo_idl_service_object *atfwd_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  const nexo_idl_service_object &o = atfwd_idl::kService;
  return major == o.idl_version && minor == o.idl_minor_version && library == o.library_version ? &o : nullptr;
}
