// The AT parser's side of the AT-instance API. An instance's lower port
// (5 to 7) attached to its user port makes the instance's command ring the
// parser's input: the parser's thread "nimb_atp" takes each line ended by
// a carriage return, has the modem's AT processor run it, and writes the
// answer into the response ring, as a host on a serial port would read it.
#include "nimb_atp.h"

#include <string.h>

#include "fs_nexo_svc.h"
#include "m2m_nexo_at.h"
#include "nimb_app_internal.h"
#include "nimb_ati.h"
#include "rdm.h"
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

void lock() {
  // The first caller is start-up's, before any application runs.
  if (!g_lock_made) {
    vekt_pimutex_init(&g.lock);
    g_lock_made = true;
  }
  vekt_pimutex_lock(&g.lock);
}
void unlock() { vekt_pimutex_unlock(&g.lock); }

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
  lock();
  if (parser && !start_thread()) {
    unlock();
    return -1;
  }
  g.lower_of[user] = lower;
  if (parser) g.lines[lower - kFirstLower] = instance_line{};
  unlock();
  if (parser && nimb_ati_set_notify(lower - kFirstLower, kNotify[lower - kFirstLower]) != 0) return -1;
  return 0;
}

// A user port goes back to what it had before an instance took it: here
// nothing else is attached to user ports, so that is the detached port.
int32_t reattach(uint32_t user, uint32_t lower) {
  if (user == 0 || user >= kUserPorts) return -1;
  lock();
  g.lower_of[user] = lower;
  unlock();
  return 0;
}

uint32_t attached(uint32_t user) {
  if (user == 0 || user >= kUserPorts) return 0;
  lock();
  const uint32_t lower = g.lower_of[user];
  unlock();
  return lower;
}

const nimb_ati_stack_ops kStackOps = {port_map, attach, reattach, attached};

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

extern "C" void nimb_atp_link_start(void) { nimb_ati_stack_set(&kStackOps); }

extern "C" void nimb_atp_reset_state(void) {
  g = atp_state{};
  g_lock_made = false;
  g_send = m2m_nexo_at_send_line;
}
