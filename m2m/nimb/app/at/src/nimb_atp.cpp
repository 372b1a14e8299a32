// The AT parser's side of the AT-instance API. An instance's lower port
// (5 to 7) attached to its user port makes the instance's command ring the
// parser's input: the parser's thread "nimb_atp" takes each line ended by
// a carriage return, has the modem's AT processor run it, and writes the
// answer into the response ring, as a host on a serial port would read it.
#include "nimb_atp.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "atfwd.h"
#include "f3_msg.h"
#include "fs_nexo_svc.h"
#include "m2m_nexo_at.h"
#include "nimb_app_internal.h"
#include "nimb_ati.h"
#include "rdm.h"
#include "tx_port.h"
#include "vekt.h"

namespace {

constexpr uint32_t kUserPorts = 6;     // 1 to 5
constexpr uint32_t kFirstLower = 5;    // lower ports 5 to 7: instances 0 to 2
constexpr uint32_t kLineMax = 256;     // what the modem's AT service carries
constexpr uint32_t kReplyMax = 256;
constexpr uint32_t kStack = 8192;

struct instance_line {
  char text[kLineMax];
  uint32_t len;
  bool overlong;  // past kLineMax: the line is answered ERROR as a whole
};

struct atp_state {
  bool started;
  vekt_mutex_t lock;  // the port table and the thread's start
  uint32_t lower_of[kUserPorts];
  vekt_signal_t work;  // bit i: instance i has commands waiting
  vekt_thread_t thread;
  instance_line lines[NIMB_ATI_INSTANCES];
};
atp_state g;
bool g_lock_made;
nimb_atp_line_fn g_send = m2m_nexo_at_send_line;

// The parser's lock, made by its first caller: start-up's, before any
// application runs.
vekt_mutex_t *parser_lock() {
  if (!g_lock_made) {
    vekt_pimutex_init(&g.lock);
    g_lock_made = true;
  }
  return &g.lock;
}

template <uint32_t I>
void notify(uint32_t, uint32_t waiting) {
  if (waiting) vekt_signal_set(&g.work, 1u << I);
}
const nimb_ati_notify_fn kNotify[NIMB_ATI_INSTANCES] = {notify<0>, notify<1>, notify<2>};

void answer(uint32_t instance, const char *text) {
  const uint32_t n = (uint32_t)strlen(text);
  if (n && nimb_ati_write_resp(instance, text, n) != (int32_t)n)
    nimb_app_log(2, "nimb_atp: instance %u: the response ring is full", (unsigned)instance);
}

// One line as the terminal typed it: the modem's answer, or ERROR when it
// could not be asked.
void run_line(uint32_t instance, instance_line &l) {
  l.text[l.len] = 0;
  const char *p = l.text;
  while (*p == ' ' || *p == '\n') p++;
  if (!*p) return;
  if (l.overlong) {
    answer(instance, "\r\nERROR\r\n");
    return;
  }
  char reply[kReplyMax];
  reply[0] = 0;
  const int rc = g_send(p, reply, sizeof reply);
  if (reply[0]) answer(instance, reply);
  else answer(instance, rc == 0 ? "\r\nOK\r\n" : "\r\nERROR\r\n");
}

void take(uint32_t instance) {
  instance_line &l = g.lines[instance];
  char buf[128];
  for (;;) {
    const int32_t n = nimb_ati_read_cmd(instance, buf, sizeof buf);
    if (n <= 0) return;
    for (int32_t i = 0; i < n; i++) {
      const char c = buf[i];
      if (c == '\r') {
        run_line(instance, l);
        l = instance_line{};
      } else if (l.len < kLineMax - 1) {
        l.text[l.len++] = c;
      } else {
        l.overlong = true;
      }
    }
  }
}

void *parser_thread(void *) {
  const uint32_t all = (1u << NIMB_ATI_INSTANCES) - 1;
  for (;;) {
    const uint32_t bits = vekt_signal_wait(&g.work, all, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    for (uint32_t i = 0; i < NIMB_ATI_INSTANCES; i++)
      if (bits & (1u << i)) take(i);
  }
  return nullptr;
}

bool start_thread() {
  if (g.started) return true;
  if (vekt_signal_init(&g.work) != VEKT_OK) return false;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "nimb_atp");
  vekt_thread_attr_set_stack_size(&attr, kStack);
  if (vekt_thread_create(&g.thread, &attr, parser_thread, nullptr) != VEKT_OK) {
    vekt_signal_destroy(&g.work);
    return false;
  }
  g.started = true;
  return true;
}

uint32_t port_map(uint32_t instance, uint32_t *available) {
  return nimb_atp_get_port_map(rdm_port_config_byte(0, 0), instance, available, 0);
}

// Lower port 0 detaches; 5 to 7 make the instance's ring the parser's input.
int32_t attach(uint32_t user, uint32_t lower) {
  if (user == 0 || user >= kUserPorts) return -1;
  const bool parser = lower >= kFirstLower && lower < kFirstLower + NIMB_ATI_INSTANCES;
  if (lower != 0 && !parser) return -1;
  {
    vekt_mutex_guard hold(parser_lock());
    if (parser && !start_thread()) return -1;
    g.lower_of[user] = lower;
    if (parser) g.lines[lower - kFirstLower] = instance_line{};
  }
  if (parser && nimb_ati_set_notify(lower - kFirstLower, kNotify[lower - kFirstLower]) != 0) return -1;
  return 0;
}

// A user port goes back to what it had before an instance took it: here
// nothing else is attached to user ports, so that is the detached port.
int32_t reattach(uint32_t user, uint32_t lower) {
  if (user == 0 || user >= kUserPorts) return -1;
  vekt_mutex_guard hold(parser_lock());
  g.lower_of[user] = lower;
  return 0;
}

uint32_t attached(uint32_t user) {
  if (user == 0 || user >= kUserPorts) return 0;
  vekt_mutex_guard hold(parser_lock());
  return g.lower_of[user];
}

const nimb_ati_stack_ops kStackOps = {
    .get_port_map = port_map,
    .attach = attach,
    .reattach = reattach,
    .attached = attached,
};

}  // namespace

extern "C" uint32_t nimb_atp_get_port_map(uint8_t portcfg, uint32_t instance, uint32_t *available, uint32_t) {
  if (!available || instance >= NIMB_ATP_INSTANCES) return 0;
  // The known configurations; any other is none the device mapper keeps.
  if (portcfg != 0 && portcfg != 3 && portcfg != 8 && portcfg != NIMB_ATP_PORTCFG_NO_VSD_2_4) return 0;
  *available = portcfg == NIMB_ATP_PORTCFG_NO_VSD_2_4 && instance >= 2 ? 0 : 1;
  return 1;
}

extern "C" uint32_t nimb_extatp_set(uint32_t id, void *callback) {
  if (id != NIMB_EXTATP_PROFILE) return 0;
  fs_nexo_svc_set_profile_cb(reinterpret_cast<fs_nexo_profile_cb>(callback));
  return 1;
}

extern "C" void nimb_atp_set_line_sender(nimb_atp_line_fn fn) { g_send = fn ? fn : m2m_nexo_at_send_line; }



// ---- commands applications register ----

struct nimb_atp_record {
  bool used;
  nimb_atp_cb callback;
  void *user;
  char names[NIMB_ATP_NAMES][NIMB_ATP_NAME_LEN];
  char pending[NIMB_ATP_NAME_LEN];  // the forwarded command awaiting its answer
  char answer[NIMB_ATP_ANSWER_LEN];
  uint32_t answer_len;
};

namespace {

nimb_atp_record g_handles[NIMB_ATP_HANDLES];
vekt_mutex_t g_cmd_lock;
bool g_cmd_lock_made;

const nimb_atp_fwd_ops kDaemon = {
    .reg = zubo_atfwd_register,
    .dereg = zubo_atfwd_deregister,
    .respond = zubo_atfwd_send_response,
    .urc = zubo_atfwd_send_urc,
};
const nimb_atp_fwd_ops *g_fwd = &kDaemon;

// The commands' lock, made at start-up (nimb_atp_link_start), before any
// application.
// A lock of an earlier kernel run (a test's boots) is no lock of this one.
ULONG g_cmd_lock_run;
vekt_mutex_t *cmd_lock() {
  if (!g_cmd_lock_made || g_cmd_lock_run != tx_port_run_count()) {
    vekt_pimutex_init(&g_cmd_lock);
    g_cmd_lock_made = true;
    g_cmd_lock_run = tx_port_run_count();
  }
  return &g_cmd_lock;
}

bool known(nimb_atp_record *h) { return h >= g_handles && h < g_handles + NIMB_ATP_HANDLES && h->used; }

bool valid_name(const char *name) {
  if (!name || (name[0] != '+' && name[0] != '$')) return false;
  const size_t n = strnlen(name, NIMB_ATP_NAME_LEN);
  if (n < 2 || n >= NIMB_ATP_NAME_LEN) return false;
  for (size_t i = 1; i < n; i++)
    if (!((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9')))
      return false;
  return true;
}

nimb_atp_record *owner_of(const char *name, int *slot) {
  for (nimb_atp_record &h : g_handles) {
    if (!h.used) continue;
    for (int i = 0; i < (int)NIMB_ATP_NAMES; i++)
      if (h.names[i][0] && strcasecmp(h.names[i], name) == 0) {
        if (slot) *slot = i;
        return &h;
      }
  }
  return nullptr;
}

// On the forwarding daemon's thread.
void forwarded(int32_t kind, const char *name, const char *params, uint8_t op, uint32_t) {
  if (kind != 1 || op == 0 || !name) return;
  nimb_atp_cb cb = nullptr;
  void *user = nullptr;
  nimb_atp_record *h = nullptr;
  {
    vekt_mutex_guard hold(cmd_lock());
    h = owner_of(name, nullptr);
    if (h) {
      snprintf(h->pending, sizeof h->pending, "%s", name);
      h->answer_len = 0;
      h->answer[0] = 0;
      cb = h->callback;
      user = h->user;
    }
  }
  if (cb) cb(h, NIMB_ATP_EV_COMMAND, name, params ? params : "", op, user);
}

}  // namespace

extern "C" uint8_t nimb_atp_init(nimb_atp_handle *out, nimb_atp_cb callback, void *user) {
  if (!out || !callback) return 0;
  vekt_mutex_guard hold(cmd_lock());
  for (nimb_atp_record &h : g_handles) {
    if (h.used) continue;
    h = nimb_atp_record{};
    h.used = true;
    h.callback = callback;
    h.user = user;
    *out = &h;
    return 1;
  }
  return 0;
}

// The daemon is asked to take or drop a name with the commands' lock held:
// its calls only queue the request, and the requests then reach it in the
// order the names changed owner here. A deinit between a registration's
// claim and its request would leave the daemon a name nobody owns, and
// a failed request would clear the slot of a handle made again meanwhile.
extern "C" uint8_t nimb_atp_deinit(nimb_atp_handle h) {
  vekt_mutex_guard hold(cmd_lock());
  if (!known(h)) return 0;
  char names[NIMB_ATP_NAMES][NIMB_ATP_NAME_LEN];
  memcpy(names, h->names, sizeof names);
  *h = nimb_atp_record{};
  for (const char *n : names)
    if (n[0]) g_fwd->dereg(n);
  return 1;
}

extern "C" uint8_t nimb_atp_register(nimb_atp_handle h, const char *name) {
  if (!valid_name(name)) return 0;
  vekt_mutex_guard hold(cmd_lock());
  if (!known(h) || owner_of(name, nullptr)) return 0;  // one owner a name
  int free_slot = -1;
  for (int i = 0; i < (int)NIMB_ATP_NAMES && free_slot < 0; i++)
    if (!h->names[i][0]) free_slot = i;
  if (free_slot < 0 || g_fwd->reg(name, forwarded) != 0) return 0;
  snprintf(h->names[free_slot], NIMB_ATP_NAME_LEN, "%s", name);
  return 1;
}

extern "C" uint8_t nimb_atp_deregister(nimb_atp_handle h, const char *name) {
  if (!name) return 0;
  vekt_mutex_guard hold(cmd_lock());
  int slot = -1;
  if (!known(h) || owner_of(name, &slot) != h) return 0;
  h->names[slot][0] = 0;
  return g_fwd->dereg(name) == 0 ? 1 : 0;
}

extern "C" uint8_t nimb_atp_msgout(nimb_atp_handle h, const char *text) {
  if (!text) return 0;
  vekt_mutex_guard hold(cmd_lock());
  if (!known(h) || !h->pending[0]) return 0;
  const size_t n = strlen(text);
  if (h->answer_len + n >= sizeof h->answer) return 0;
  memcpy(h->answer + h->answer_len, text, n);
  h->answer_len += (uint32_t)n;
  h->answer[h->answer_len] = 0;
  return 1;
}

extern "C" uint8_t nimb_atp_release(nimb_atp_handle h, uint8_t ok) {
  char name[NIMB_ATP_NAME_LEN];
  char answer[NIMB_ATP_ANSWER_LEN];
  {
    vekt_mutex_guard hold(cmd_lock());
    if (!known(h) || !h->pending[0]) return 0;
    memcpy(name, h->pending, sizeof name);
    memcpy(answer, h->answer, sizeof answer);
    h->pending[0] = 0;
    h->answer_len = 0;
  }
  return g_fwd->respond(name, answer[0] ? answer : nullptr, ok ? 1 : 0) == 0 ? 1 : 0;
}

extern "C" uint8_t nimb_atp_get_atp_handle(nimb_atp_handle *out) {
  if (!out) return 0;
  vekt_mutex_guard hold(cmd_lock());
  for (nimb_atp_record &h : g_handles)
    if (h.used) {
      *out = &h;
      return 1;
    }
  *out = nullptr;
  return 0;
}

extern "C" uint8_t nimb_atp_unsolicited_broadcast(nimb_atp_handle, const char *text, uint32_t) {
  if (!text) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "nimb_atp_unsolicited_broadcast Msg Error");
    return 0;
  }
  // The forwarding daemon frames a code as name ":" text; a text without a
  // name of its own goes under the empty name, as it stands.
  char name[NIMB_ATP_NAME_LEN] = {};
  const char *colon = strchr(text, ':');
  const size_t n = colon ? (size_t)(colon - text) : 0;
  const bool named = colon && n > 0 && n < sizeof name && !memchr(text, ' ', n);
  if (named) memcpy(name, text, n);
  if (g_fwd->urc && g_fwd->urc(name, named ? colon + 1 : text) != 0)
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "nimb_atp_unsolicited_broadcast not queued");
  return 1;
}

extern "C" void nimb_atp_set_fwd_ops(const nimb_atp_fwd_ops *ops) { g_fwd = ops ? ops : &kDaemon; }

extern "C" void nimb_atp_link_start(void) {
  nimb_ati_stack_set(&kStackOps);
  // The locks are made here, before any application runs.
  { vekt_mutex_guard made(parser_lock()); }
  vekt_mutex_guard made(cmd_lock());
}

extern "C" void nimb_atp_reset_state(void) {
  g = atp_state{};
  g_lock_made = false;
  g_send = m2m_nexo_at_send_line;
  for (nimb_atp_record &h : g_handles) h = nimb_atp_record{};
  g_cmd_lock_made = false;
  g_fwd = &kDaemon;
}
