// The termination pass: from group 7 down to 0, tell the group's registered
// tasks to stop, wait for their acknowledgements under the group's limit and
// the overall bailout, then run the group's termination callbacks.
#include <stdio.h>

#include "err.h"
#include "kernel_platform.h"
#include "rcecb.h"
#include "rcevt_internal.h"
#include "rcinit_internal.h"
#include "rcinit_msg.h"

namespace {

rcinit_state_type &st = rcinit_state;

constexpr uint32_t kAck = 0x10000;
constexpr uint32_t kGroupTimeout = 0x20000;
constexpr uint32_t kBailout = 0x40000;
constexpr uint32_t kLatencyStepMs = 500;

void name_of(char (&out)[12], const char *prefix, uint32_t group) { snprintf(out, sizeof out, "%s%u", prefix, group); }

void set_group_timeout(ULONG signal) { vekt_signal_set(reinterpret_cast<vekt_signal_t *>(signal), kGroupTimeout); }
void set_bailout(ULONG signal) { vekt_signal_set(reinterpret_cast<vekt_signal_t *>(signal), kBailout); }

// The pass's two timers are kernel timers: the pass must not hang on the
// timer services, which live in group 0 among the services it stops, and a
// kernel timer is never deferred, which is what a non-deferrable group gives.
struct term_timers {
  vekt_signal_t signal;
  TX_TIMER group;
  TX_TIMER bailout;

  void create() {
    vekt_signal_init(&signal);
    ULONG arg = reinterpret_cast<ULONG>(&signal);
    tx_timer_create(&group, const_cast<CHAR *>("rcinit_term_group"), set_group_timeout, arg, 1, 0, TX_NO_ACTIVATE);
    tx_timer_create(&bailout, const_cast<CHAR *>("rcinit_term_bailout"), set_bailout, arg, 1, 0, TX_NO_ACTIVATE);
  }
  static void start(TX_TIMER *t, uint32_t ms) {
    tx_timer_deactivate(t);
    tx_timer_change(t, rcevt_ms_to_ticks(ms), 0);
    tx_timer_activate(t);
  }
  void destroy() {
    tx_timer_deactivate(&group);
    tx_timer_deactivate(&bailout);
    tx_timer_delete(&group);
    tx_timer_delete(&bailout);
    vekt_signal_destroy(&signal);
  }
};

// The group's callbacks get a pointer to the group's remaining time; that
// time also bounds them. With nothing left (no group limit, or all of it
// spent on a task that never answered) they run without a limit rather
// than meeting an already expired one.
void run_termfns(uint32_t group, uint32_t remaining_ms) {
  char name[12];
  name_of(name, "rci:tfcb:", group);
  st.term_remaining_ms[group] = remaining_ms;
  if (remaining_ms) rcecb_signal_name_timed(name, &st.term_remaining_ms[group]);
  else rcecb_signal_name_nolimit(name);
}

// True when the bailout ended the pass.
bool terminate_group(uint8_t g, term_timers &t, rcevt_handle trmack, const rcevt_sigex_t &ack_waiter) {
  st.group = g;
  st.phase = RCINIT_PHASE_TERM_NOTIFY;
  uint32_t limit = st.term_settings.group_timeout_ms[g];
  if (limit) {
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_GROUP_TIMER_SET, static_cast<int>(limit), g);
    vekt_signal_clear(&t.signal, kGroupTimeout);
    term_timers::start(&t.group, limit);
  }
  uint32_t n = rcevt_getregistrants_handle(st.term[g]);
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_TERM_BEGIN_REGISTRANTS, static_cast<int>(n), g);

  uint32_t base = rcevt_getcount_handle(trmack);
  rcevt_register_sigex_handle(trmack, RCEVT_SIGEX_TYPE_SIGNAL, &ack_waiter);
  vekt_signal_clear(&t.signal, kAck);
  rcevt_signal_handle(st.term[g]);

  if (n >= 1) {
    st.phase = RCINIT_PHASE_TERM_WAIT;
    for (;;) {
      uint32_t bits = vekt_signal_wait(&t.signal, kAck | kGroupTimeout | kBailout, VEKT_SIGNAL_ANY);
      vekt_signal_clear(&t.signal, bits & (kAck | kGroupTimeout | kBailout));
      if (bits & kBailout) {
        tx_timer_deactivate(&t.bailout);
        // The local signal goes away with the pass; it must not stay on the
        // list of an event that tasks still signal.
        rcevt_unregister_sigex_handle(trmack, RCEVT_SIGEX_TYPE_SIGNAL, &ack_waiter);
        st.phase = RCINIT_PHASE_TERM_CALLBACKS;
        st.group = 0;
        rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_BAILOUT_TERMFN, 0);
        run_termfns(0, st.term_settings.group_timeout_ms[0]);
        st.phase = RCINIT_PHASE_IDLE;
        st.group = RCINIT_GROUP_NONE;
        if (st.term_settings.err_fatal) ERR_FATAL(g, 0, 0);
        rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_BAILOUT_EXPIRE, g);
        return true;
      }
      if (bits & kGroupTimeout) {
        tx_timer_deactivate(&t.group);
        char missing[kRcinitRowNameLen];
        bool found = rcinit_register_first_missing(st.term_register, g, missing);
        rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_GROUP_TIMER_EXPIRE, g, 0u, found ? missing : "(null)");
        break;
      }
      if (bits & kAck) {
        uint32_t k = rcevt_getcount_handle(trmack) - base;
        rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_HANDSHAKE_COUNT, static_cast<int>(k), static_cast<int>(n), g);
        if (k >= n) break;
      }
    }
  }

  st.phase = RCINIT_PHASE_TERM_CALLBACKS;
  rcevt_unregister_sigex_handle(trmack, RCEVT_SIGEX_TYPE_SIGNAL, &ack_waiter);
  uint32_t remaining = rcevt_timer_remaining_ms(&t.group);
  tx_timer_deactivate(&t.group);
  vekt_signal_clear(&t.signal, kAck | kGroupTimeout);
  char name[12];
  name_of(name, "rci:tfcb:", g);
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_TERMFN_PROCESSING, static_cast<int>(rcecb_count_callbacks(name)), g,
             static_cast<int>(remaining));
  run_termfns(g, remaining);
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_TERM_END_GROUP, g);
  return false;
}

void artificial_latency(term_timers &t) {
  rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_LATENCY_BEG);
  for (;;) {
    term_timers::start(&t.group, kLatencyStepMs);
    uint32_t bits = vekt_signal_wait(&t.signal, kGroupTimeout | kBailout, VEKT_SIGNAL_ANY);
    vekt_signal_clear(&t.signal, bits & (kGroupTimeout | kBailout));
    if (bits & kBailout) break;
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_LATENCY_ACTIVE);
  }
  rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_LATENCY_END);
}

struct group_name {
  char text[12];
  bool ok;
};

group_name term_event_name(uint32_t group) {
  group_name n{};
  n.ok = group < RCINIT_GROUPS;
  if (n.ok) name_of(n.text, "rci:term:", group);
  return n;
}

group_name termfn_list_name(uint32_t group) {
  group_name n{};
  n.ok = group < RCINIT_GROUPS;
  if (n.ok) name_of(n.text, "rci:tfcb:", group);
  return n;
}

} // namespace

void rcinit_terminate(void) {
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_TERM_BEGINS, 0u);
  term_timers t;
  t.create();
  rcevt_handle trmack = rcevt_create_name("rci:trmack");
  rcevt_sigex_t ack_waiter = {&t.signal, kAck};

  uint32_t bailout = st.term_settings.timeout_ms;
  if (bailout) {
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_BAILOUT_SET, static_cast<int>(bailout));
    vekt_signal_clear(&t.signal, kBailout);
    term_timers::start(&t.bailout, bailout);
  }

  bool bailed = false;
  for (int g = RCINIT_GROUPS - 1; g >= 0 && !bailed; --g)
    bailed = terminate_group(static_cast<uint8_t>(g), t, trmack, ack_waiter);

  if (!bailed) {
    st.group = RCINIT_GROUP_NONE;
    st.phase = RCINIT_PHASE_IDLE;
    if (st.term_settings.latency && bailout) artificial_latency(t);
  }
  t.destroy();
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_TERM_ENDS, 0u);
}

void rcinit_register_term_group(uint32_t group, uint32_t kind, const rcevt_sigex_t *waiter) {
  rcinit_caller c = rcinit_identify_caller();
  if (!c.info) rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_REGISTER_FOREIGN, group, c.hash, c.name);
  group_name ev = term_event_name(group);
  if (!ev.ok) return;
  if (!rcinit_register_add(st.term_register, static_cast<uint8_t>(group), c.name, rcinit_thread_id())) {
    rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_REGISTER_IGNORED, group, c.hash, c.name);
    return;
  }
  if (rcevt_register_sigex_name(ev.text, kind, waiter))
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_REGISTER, group, c.hash, c.name);
}

void rcinit_unregister_term_group(uint32_t group, uint32_t kind, const rcevt_sigex_t *waiter) {
  rcinit_caller c = rcinit_identify_caller();
  if (!c.info) rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_UNREGISTER_FOREIGN, group, c.hash, c.name);
  group_name ev = term_event_name(group);
  if (!ev.ok) return;
  if (rcevt_unregister_sigex_name(ev.text, kind, waiter))
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_UNREGISTER, group, c.hash, c.name);
}

void rcinit_register_termfn_group(uint32_t group, rcinit_termfn function) {
  rcinit_caller c = rcinit_identify_caller();
  if (!c.info) rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_REGISTER_TERMFN_FOREIGN, group, c.hash, c.name);
  group_name list = termfn_list_name(group);
  if (!list.ok) return;
  if (rcecb_register_parm_name(list.text, function, &st.term_remaining_ms[group]))
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_REGISTER_TERMFN, group, c.hash, c.name);
}

void rcinit_unregister_termfn_group(uint32_t group, rcinit_termfn function) {
  rcinit_caller c = rcinit_identify_caller();
  if (!c.info) rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_UNREGISTER_TERMFN_FOREIGN, group, c.hash, c.name);
  group_name list = termfn_list_name(group);
  if (!list.ok) return;
  if (rcecb_unregister_parm_name(list.text, function, &st.term_remaining_ms[group]))
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_UNREGISTER_TERMFN, group, c.hash, c.name);
}

void rcinit_handshake_term(void) {
  rcinit_caller c = rcinit_identify_caller();
  if (!c.info) rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_HANDSHAKE_FOREIGN, st.group, c.hash, c.name);
  bool open = st.group < RCINIT_GROUP_NONE &&
              (st.phase == RCINIT_PHASE_TERM_NOTIFY || st.phase == RCINIT_PHASE_TERM_WAIT);
  if (!open) {
    rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_HANDSHAKE_DISCARDED, st.group, c.hash, c.name);
    return;
  }
  if (rcinit_register_mark(st.term_register) == kRcinitNoRow) {
    rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_HANDSHAKE_IGNORED, st.group, c.hash, c.name);
    return;
  }
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_HANDSHAKE, st.group, c.hash, c.name);
  rcevt_signal_name("rci:trmack");
}

void rcinit_term_settings_read(const void *set) {
  if (!set) return;
  const kernel_prop_ops *props = kernel_props();
  uint32_t v = 0;
  if (props->read_u32(set, "rcinit_term_err_fatal_enable", &v) == 0) rcinit_set_term_err_fatal(v);
  if (props->read_u32(set, "rcinit_term_latency_enable", &v) == 0) rcinit_set_term_latency(v);
  if (props->read_u32(set, "rcinit_term_timeout", &v) == 0) rcinit_set_term_timeout(v);
  char name[] = "rcinit_term_timeout_group_0";
  for (uint32_t g = 0; g < RCINIT_GROUPS; g++) {
    name[sizeof name - 2] = (char)('0' + g);
    if (props->read_u32(set, name, &v) == 0) rcinit_set_term_timeout_group(g, v);
  }
}

uint32_t rcinit_set_term_err_fatal(uint32_t value) {
  uint32_t old = st.term_settings.err_fatal;
  st.term_settings.err_fatal = value;
  return old;
}

uint32_t rcinit_set_term_latency(uint32_t value) {
  uint32_t old = st.term_settings.latency;
  st.term_settings.latency = value;
  return old;
}

uint32_t rcinit_set_term_timeout(uint32_t ms) {
  uint32_t old = st.term_settings.timeout_ms;
  st.term_settings.timeout_ms = ms;
  return old;
}

uint32_t rcinit_set_term_timeout_group(uint32_t group, uint32_t ms) {
  if (group >= RCINIT_GROUPS) return 0;
  uint32_t old = st.term_settings.group_timeout_ms[group];
  st.term_settings.group_timeout_ms[group] = ms;
  return old;
}

int rcinit_request_shutdown(uint32_t timeout_ms) {
  return rcinit_notify_and_collect("ssr:shutdown", "ssr:ack", timeout_ms);
}

int rcinit_notify_and_collect(const char *event, const char *ack_event, uint32_t timeout_ms) {
  rcevt_record *request = rcevt_find_or_create(event);
  rcevt_record *ack = rcevt_find_or_create(ack_event);
  if (!request || !ack) return VEKT_ERR_NO_MEMORY;
  vekt_signal_t signal;
  if (vekt_signal_init(&signal) != 0) return VEKT_ERR_REFUSED;

  // The waiter goes on "ssr:ack" before the request goes out, so an answer
  // that comes at once is not missed.
  uint32_t clients = rcevt_getregistrants_handle(request);
  vekt_pimutex_lock(&ack->lock);
  uint32_t target = ack->count + clients;
  bool waiting = ack->count < target &&
                 rcevt_sig_register_locked(ack, RCEVT_SIGEX_TYPE_SIGNAL, &signal, 1, nullptr, target);
  vekt_pimutex_unlock(&ack->lock);

  rcevt_signal_handle(request);

  int rc = VEKT_OK;
  if (waiting) {
    // Timed waits take the low 32 bits of the count (about 223 s at most).
    uint64_t counts = static_cast<uint64_t>(timeout_ms) * VEKT_COUNTS_PER_MS;
    if (counts > 0xFFFFFFFEull) counts = 0xFFFFFFFEull;
    uint32_t bits = 0;
    rc = vekt_signal_wait_timed(&signal, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, counts) == VEKT_OK
             ? VEKT_OK
             : VEKT_ERR_TIMEOUT;
    vekt_pimutex_lock(&ack->lock);
    rcevt_sig_unregister_locked(ack, RCEVT_SIGEX_TYPE_SIGNAL, &signal);
    vekt_pimutex_unlock(&ack->lock);
  }
  vekt_signal_destroy(&signal);
  return rc;
}
