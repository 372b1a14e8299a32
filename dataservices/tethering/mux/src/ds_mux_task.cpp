// The multiplexer's task framework and API. The multiplexer has no thread:
// the bridge task waits on this signal object for the enabled mask and calls
// ds_mux_dispatch_sigs; commands from other threads reach it through the
// command queue (signal 2), and timers call back from the timer service.
#include <stdlib.h>
#include <string.h>

#include "memheap.h"
#include "ds_mux_i.h"
#include "dsm_packet.h"
#include "err.h"
#include "f3_msg.h"
#include "queue.h"

#include <array>

namespace {

// The pool is fixed: with 200 commands waiting, ds_mux_send_cmd returns false until
// ds_mux_process_cmd gives a buffer back.
constexpr uint32_t kCmdBufCount = 200;
// Sets bits 2, 3, 4, 13 and 14; bit 2 is the command signal.
constexpr uint32_t kInitialMask = 0x601Cu;

// A buffer sits in free_q or cmd_q through its one link, never in both, and is in neither only
// while it is being moved between them.
struct cmd_buf {
  queue_link_type link;
  int8_t id;
  uint32_t user;
};

struct sig_entry {
  ds_mux_sig_handler handler;
  void *user;
};

struct deferred_call {
  void (*fn)(void *);
  void *user;
};

// The one instance, g, has static storage and starts zeroed, but its mutex, signal object and
// queues need ds_mux_powerup before use.
struct task_state {
  vekt_mutex_t crit;
  vekt_signal_t sigs;
  uint32_t mask;
  // Indexed by signal number. Setters reach entries 1 to 15 only, and a null handler is replaced
  // by the default, so the dispatcher calls an entry without a null test.
  sig_entry sig_table[16];
  ds_mux_cmd_handler cmd_table[1];
  cmd_buf bufs[kCmdBufCount];
  queue_type free_q;
  queue_type cmd_q;
  uint8_t high_count;
  deferred_call deferred[32];
  uint8_t deferred_count;
  bool powered;
  // The multiplexer record.
  ds_mux_cmux_params *params;
  struct {
    uint16_t supported;
    ds_mux_event_info *info;
  } client;
};
task_state g;

// Stands in for a missing handler, so a stray signal is logged and not a jump through null.
int ds_mux_default_sig_handler(uint8_t sig, void *) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_default_sig_handler(): Signal %d, no handler registered", sig);
  return 1;
}

void ds_mux_default_cmd_handler(int8_t id, uint32_t) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_default_cmd_handler(): Command %d, no handler registered", id);
}

int ds_mux_noop_sig_handler(uint8_t, void *) { return 1; }

int ds_mux_offline_sig_handler(uint8_t, void *) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "ds_mux_task(): DS_MUX_TASK_OFFLINE_SIGNAL received");
  return 1;
}

// Drains the command queue in the task. The lock is held only to move buffers, not while a
// command's handler runs, so other threads can go on sending meanwhile.
int ds_mux_process_cmd(uint8_t, void *) {
  cmd_buf *b;
  {
    vekt_mutex_guard lock(ds_mux_crit());
    // An empty queue is normal here: a sender raises the signal after leaving the lock, so a drain
    // already under way may have taken its command and cleared the signal before that.
    if (queue_cnt(&g.cmd_q) == 0) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, "ds_mux_process_cmd(): No command to process");
      // Left raised, the signal would wake its task for ever.
      vekt_signal_clear(&g.sigs, 1u << DS_MUX_SIG_CMD);
      return 1;
    }
  }
  uint32_t handled = 0;
  for (;;) {
    {
      vekt_mutex_guard lock(ds_mux_crit());
      b = static_cast<cmd_buf *>(queue_get(&g.cmd_q));
      if (b == nullptr) {
        // A command queued after this point raises the signal again.
        vekt_signal_clear(&g.sigs, 1u << DS_MUX_SIG_CMD);
        break;
      }
    }
    // The contents are copied out and the buffer freed before the handler runs, so a handler can
    // itself send a command even when the pool was used up.
    int8_t id = b->id;
    uint32_t user = b->user;
    {
      vekt_mutex_guard lock(ds_mux_crit());
      queue_put(&g.free_q, b);
    }
    if (id == 0) g.cmd_table[0](id, user);
    else F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_process_cmd(): Invalid cmd id 0x%x in Q", id);
    // Calls put off by this command run before the next command is taken, so their order follows
    // that of the commands.
    ds_mux_run_deferred_calls();
    ++handled;
  }
  if (handled > g.high_count) {
    // The field is one byte, so the count is capped: 300 commands are stored as 255, where a plain
    // cast would give 44.
    g.high_count = static_cast<uint8_t>(handled > 255 ? 255 : handled);
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_process_cmd(): New high #  commands processed: %d", handled);
  }
  return 0;
}

// Gives ds_mux_timer_create a harmless target when the caller passes no callback.
void t2_expired(uint32_t) {}

// Stores a setter's value when it is in range.
int set_field(ds_mux_cmux_params *p, uint32_t value, uint32_t lo, uint32_t hi, uint16_t bit) {
  int status;
  if (p == nullptr) status = DS_MUX_NULL_PARAM;
  else if (value < lo || value > hi) status = DS_MUX_INVALID_PARAM;
  else status = DS_MUX_SUCCESS;
  if (status == DS_MUX_SUCCESS) {
    // The narrowing casts rely on the caller's upper bound fitting the field; a setter with a
    // wider range needs a wider field too. A bit without a case is a programming error and stops
    // the system.
    switch (bit) {
    case DS_MUX_MASK_MODE: p->mode = static_cast<uint8_t>(value); break;
    case DS_MUX_MASK_SUBSET: p->subset = static_cast<uint8_t>(value); break;
    case DS_MUX_MASK_PORT_SPEED: p->port_speed = static_cast<uint8_t>(value); break;
    case DS_MUX_MASK_N1: p->n1 = static_cast<uint16_t>(value); break;
    case DS_MUX_MASK_T1: p->t1 = static_cast<uint16_t>(value); break;
    case DS_MUX_MASK_N2: p->n2 = static_cast<uint8_t>(value); break;
    case DS_MUX_MASK_T2: p->t2 = static_cast<uint16_t>(value); break;
    case DS_MUX_MASK_T3: p->t3 = value; break;
    case DS_MUX_MASK_K: p->k = static_cast<uint8_t>(value); break;
    default: ERR_FATAL(bit, 0, 0);
    }
    // Set only after a successful store, so the mask tells which fields hold a chosen value;
    // ds_mux_passive_init uses it to pick between value and default.
    p->mask = static_cast<uint16_t>(p->mask | bit);
  }
  return status;
}

}  // namespace

// The same thread may take this lock again while holding it, as ds_muxi_init does through
// ds_mux_set_cmd_handler, so it has to stay a recursive mutex.
vekt_mutex_t *ds_mux_crit() { return &g.crit; }

// There is no range check: sig must be below 32 for the shift to be defined.
void ds_mux_set_sig(uint8_t sig) { vekt_signal_set(&g.sigs, 1u << sig); }
void ds_mux_clr_sig(uint8_t sig) { vekt_signal_clear(&g.sigs, 1u << sig); }

void ds_mux_enable_sig(uint8_t sig) {
  if (sig >= 16) return;
  {
    vekt_mutex_guard lock(ds_mux_crit());
    if (g.sig_table[sig].handler == ds_mux_default_sig_handler)
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_enable_sig(): Signal %d enabled without a handler", sig);
    g.mask |= 1u << sig;
  }
  // The task may be asleep on the old mask; this signal wakes it so that it fetches the new one
  // before waiting again.
  ds_mux_set_sig(DS_MUX_SIG_REREAD);
}

// No wake-up is needed, because the dispatcher masks the raised bits with the current mask. The
// signal itself stays raised if it was; ds_mux_phys_deinit therefore clears it separately.
void ds_mux_disable_sig(uint8_t sig) {
  if (sig >= 16) return;
  vekt_mutex_guard lock(ds_mux_crit());
  g.mask &= ~(1u << sig);
}

// Returns the previous handler but not its user pointer. A null handler restores the default, so
// after power-up a null result means the signal was out of range.
ds_mux_sig_handler ds_mux_set_sig_handler(uint8_t sig, ds_mux_sig_handler handler, void *user) {
  if (sig < 1 || sig > 15) return nullptr;
  vekt_mutex_guard lock(ds_mux_crit());
  ds_mux_sig_handler old = g.sig_table[sig].handler;
  g.sig_table[sig] = {handler ? handler : ds_mux_default_sig_handler, user};
  return old;
}

ds_mux_cmd_handler ds_mux_set_cmd_handler(int8_t id, ds_mux_cmd_handler handler) {
  if (id != 0) return nullptr;
  vekt_mutex_guard lock(ds_mux_crit());
  ds_mux_cmd_handler old = g.cmd_table[0];
  g.cmd_table[0] = handler ? handler : ds_mux_default_cmd_handler;
  return old;
}

// Callable from other threads. The id is not checked here: anything but 0 is queued, then logged
// and dropped by ds_mux_process_cmd.
bool ds_mux_send_cmd(int8_t id, uint32_t user) {
  cmd_buf *b;
  {
    vekt_mutex_guard lock(ds_mux_crit());
    b = static_cast<cmd_buf *>(queue_get(&g.free_q));
    if (b == nullptr) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_send_cmd(): DS_MUX task cmd buffers unavailable");
      return false;
    }
    b->id = id;
    b->user = user;
    queue_put(&g.cmd_q, b);
  }
  // Raised only once the command is in the queue, so the task cannot clear the signal and leave
  // the command behind unseen.
  ds_mux_set_sig(DS_MUX_SIG_CMD);
  return true;
}

uint8_t ds_mux_get_sig_by_id(uint8_t dlci) {
  // Relies on the three transmit signals being numbered in a row: DLCI 3 gives DS_MUX_SIG_DLCI1_TX
  // + 2. DLCI 0 has none and gets DS_MUX_SIG_NONE.
  if (dlci >= 1 && dlci <= 3) return static_cast<uint8_t>(DS_MUX_SIG_DLCI1_TX + dlci - 1);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_get_sig_by_id invalid DLCI %d ", dlci);
  return DS_MUX_SIG_NONE;
}

// The timer is one-shot and created stopped, so nothing fires before ds_mux_timer_start, which
// also supplies the duration that counts. The callback receives the DLCI.
int ds_mux_timer_create(vekt_timer_t *timer, uint8_t dlci, void (*callback)(uint32_t dlci)) {
  vekt_timer_attr_t attr{};
  vekt_timer_attr_set_callback(&attr, callback ? callback : t2_expired, dlci);
  vekt_timer_attr_set_option(&attr, VEKT_TIMER_ONESHOT | VEKT_TIMER_CREATE_STOPPED);
  vekt_timer_attr_set_duration(&attr, VEKT_TIMER_TICK_COUNTS);
  return vekt_timer_create(timer, &attr);
}

void ds_mux_timer_start(vekt_timer_t timer, uint32_t ms) {
  // The cast comes before the multiplication so that the product is formed in 64 bits.
  if (timer) vekt_timer_restart(timer, static_cast<uint64_t>(ms) * (VEKT_TIMER_TICK_COUNTS / 10));
}

void ds_mux_timer_stop(vekt_timer_t timer) {
  if (timer) vekt_timer_stop(timer);
}

// Nulling the handle makes a second delete harmless and turns a later start or stop into a no-op.
// The pointer to the handle must not be null.
void ds_mux_timer_delete(vekt_timer_t *timer) {
  if (*timer) vekt_timer_delete(*timer);
  *timer = nullptr;
}

// A callback already waiting is not queued twice: it tells the opener that
// a line changed, and the opener reads the line's state when it runs. So a
// host's stream of MSCs cannot fill the queue.
bool ds_mux_defer_call(void (*fn)(void *), void *user) {
  vekt_mutex_guard lock(ds_mux_crit());
  for (uint8_t i = 0; i < g.deferred_count; ++i)
    if (g.deferred[i].fn == fn && g.deferred[i].user == user) return true;
  // Tested after the search for a duplicate, so a call already waiting still succeeds with all 32
  // places taken. On false the caller keeps whatever user points to.
  if (g.deferred_count == sizeof g.deferred / sizeof g.deferred[0]) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ds_mux_defer_call(): %d calls waiting, call dropped", g.deferred_count);
    return false;
  }
  g.deferred[g.deferred_count++] = {fn, user};
  return true;
}

// Runs waiting calls oldest first until none is left, including those that a callback adds. Call
// it without the lock held, or the callbacks run inside the critical section.
void ds_mux_run_deferred_calls() {
  for (;;) {
    deferred_call c;
    {
      vekt_mutex_guard lock(ds_mux_crit());
      if (g.deferred_count == 0) return;
      c = g.deferred[0];
      // The entry leaves the list before its call, so a callback may queue itself again. With
      // three waiting, the count drops to 2 and the two later entries move down one place.
      memmove(&g.deferred[0], &g.deferred[1], --g.deferred_count * sizeof g.deferred[0]);
    }
    c.fn(c.user);
  }
}

extern "C" vekt_signal_t *ds_mux_get_sig_obj(void) { return &g.sigs; }

extern "C" uint32_t ds_mux_get_sig_mask(void) {
  vekt_mutex_guard lock(ds_mux_crit());
  return g.mask;
}

// Writes the set bits' numbers in ascending order and returns how many. 0x601C gives 2, 3, 4 from
// the low byte and 8 + 5, 8 + 6 from the next, so n is 5.
extern "C" uint32_t ds_mux_sig_bits_to_ids(uint32_t mask, uint8_t ids[32]) {
  static constexpr auto kLowest = [] {
    std::array<uint8_t, 256> t{};
    // Starts at 1 because __builtin_ctz is undefined for 0; entry 0 is never looked up, as the
    // loop below ends on a zero byte.
    for (unsigned i = 1; i < 256; ++i) t[i] = static_cast<uint8_t>(__builtin_ctz(i));
    return t;
  }();
  uint32_t n = 0;
  for (uint32_t base = 0; base < 32; base += 8) {
    uint32_t byte = (mask >> base) & 0xFFu;
    while (byte) {
      uint8_t bit = kLowest[byte];
      ids[n++] = static_cast<uint8_t>(base + bit);
      // Clears the lowest set bit: 0x1C & 0x1B leaves 0x18.
      byte &= byte - 1;
    }
  }
  return n;
}

// Every raised, enabled signal is cleared before its handler runs, so one
// raised again while the handler works is seen on the next wait; the command
// signal is the exception, cleared by its handler once the queue is empty.
extern "C" void ds_mux_dispatch_sigs(uint32_t raised) {
  uint8_t ids[32];
  // The mask is sampled once a pass. A signal disabled by an earlier handler in the same pass is
  // still dispatched, but to the table entry as it stands by then.
  uint32_t n = ds_mux_sig_bits_to_ids(raised & ds_mux_get_sig_mask(), ids);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t sig = ids[i];
    // The table has 16 entries, so higher bits are only cleared. The reread signal has done its
    // work by waking the task.
    if (sig >= 16 || sig == DS_MUX_SIG_REREAD) {
      ds_mux_clr_sig(sig);
      continue;
    }
    if (sig != DS_MUX_SIG_CMD) ds_mux_clr_sig(sig);
    sig_entry e;
    {
      // The pair is copied under the lock so that handler and user match, and the handler then
      // runs with the lock released.
      vekt_mutex_guard lock(ds_mux_crit());
      e = g.sig_table[sig];
    }
    e.handler(sig, e.user);
    ds_mux_run_deferred_calls();
  }
}

bool ds_mux_is_powered() { return g.powered; }

// The serial AT/data bridge's start-up initialiser calls ds_mux_powerup and
// its task ds_mux_task_start before serving the signals.
extern "C" void ds_mux_powerup(void) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "ds_mux_powerup(): Data Common Control Task Powerup");
  // Once a boot: the kernel objects belong to the running kernel.
  vekt_pimutex_init(&g.crit);
  // The mutex and signal object come first: the functions that use the rest of the state lock the
  // one and raise the other.
  vekt_signal_init(&g.sigs);
  g.powered = true;
  queue_init(&g.free_q);
  queue_init(&g.cmd_q);
  for (cmd_buf &b : g.bufs) {
    // Ties the link to its buffer, so that queue_get can hand back the buffer; it must precede the
    // first queue_put.
    queue_link(&b, &b.link);
    queue_put(&g.free_q, &b);
  }
  for (sig_entry &e : g.sig_table) e = {ds_mux_default_sig_handler, nullptr};
  g.cmd_table[0] = ds_mux_default_cmd_handler;
  g.mask = kInitialMask;
  g.high_count = 0;
  g.deferred_count = 0;
}

// Needs ds_mux_powerup to have run, since that call resets the handler table and would wipe out
// what is registered here.
extern "C" void ds_mux_task_start(void) {
  ds_mux_set_sig_handler(DS_MUX_SIG_NOOP, ds_mux_noop_sig_handler, nullptr);
  ds_mux_set_sig_handler(DS_MUX_SIG_CMD, ds_mux_process_cmd, nullptr);
  ds_mux_set_sig_handler(DS_MUX_SIG_OFFLINE, ds_mux_offline_sig_handler, nullptr);
  ds_muxi_init();
}

void ds_muxi_init() {
  vekt_mutex_guard lock(ds_mux_crit());
  ds_mux_set_mux_state(DS_MUX_STATE_INIT);
  ds_mux_set_is_initiator(0);
  // Pointers are dropped here, not freed, so this is for a start with nothing held; ds_muxi_deinit
  // is the one that releases them.
  g.params = nullptr;
  g.client = {};
  ds_mux_logical_init_records();
  ds_mux_set_cmd_handler(0, ds_muxi_cmd_hdlr);
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ds_muxi_init done ");
}

void ds_muxi_deinit() {
  vekt_mutex_guard lock(ds_mux_crit());
  // Back in the initial state, ds_mux_passive_init is accepted again. The signal and command
  // handlers of the task stay registered.
  ds_mux_set_mux_state(DS_MUX_STATE_INIT);
  ds_mux_set_is_initiator(0);
  ds_mux_free_all_dlci();
  ds_mux_phys_deinit();
  ds_mux_io_deinit();
  sys_free(g.params);
  g.params = nullptr;
  sys_free(g.client.info);
  g.client = {};
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ds_muxi_deinit done ");
}

namespace {
// Holds its own copy of the client record, so an event still waiting can be delivered after
// ds_muxi_deinit has freed the client's.
struct event_call {
  ds_mux_event_info info;
  uint32_t event;
};
void deliver_event(void *p) {
  auto *c = static_cast<event_call *>(p);
  c->info.callback(c->event, 0, c->info.user);
  sys_free(c);
}
}  // namespace

// The client hears of events outside the critical section.
void ds_mux_report_event(uint32_t event) {
  vekt_mutex_guard lock(ds_mux_crit());
  if (g.client.info == nullptr || g.client.info->callback == nullptr) return;
  // Each event has its own allocation, so the duplicate test in ds_mux_defer_call never matches
  // one: two equal events in a row are both delivered.
  auto *c = static_cast<event_call *>(sys_malloc(sizeof(event_call)));
  if (c == nullptr) return;
  *c = {*g.client.info, event};
  // Once queued, the record is freed by deliver_event; if the list is full, nobody else would free
  // it.
  if (!ds_mux_defer_call(deliver_event, c)) sys_free(c);
}

const ds_mux_cmux_params *ds_mux_stored_params() { return g.params; }

// The lock covers only the reading of the pointer. The record is freed by ds_muxi_deinit, so the
// pointer must not be kept beyond that.
extern "C" const ds_mux_cmux_params *ds_mux_get_params(void) {
  vekt_mutex_guard lock(ds_mux_crit());
  return g.params;
}

// The setters. N1 stops at 32767 and the subset at 1: the frame codec
// carries no longer information field, and builds UIH and UI data frames
// only, so a value beyond them would be accepted now and fail every frame.
extern "C" int ds_mux_set_oprt_mode(uint32_t v, ds_mux_cmux_params *p) {
  // Both bounds are 0, so mode 0 is the only one accepted; 1 gives DS_MUX_INVALID_PARAM and leaves
  // the record as it was.
  int status = set_field(p, v, 0, 0, DS_MUX_MASK_MODE);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_oprt_mode(): mode %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}
extern "C" int ds_mux_set_subset(uint32_t v, ds_mux_cmux_params *p) {
  int status = set_field(p, v, 0, 1, DS_MUX_MASK_SUBSET);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_subset(): subset %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}
extern "C" int ds_mux_set_port_speed(uint32_t v, ds_mux_cmux_params *p) {
  int status = set_field(p, v, 1, 6, DS_MUX_MASK_PORT_SPEED);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_port_speed(): speed %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}
extern "C" int ds_mux_set_N1(uint32_t v, ds_mux_cmux_params *p) {
  int status = set_field(p, v, 1, DS_MUX_MAX_FRAME_LEN, DS_MUX_MASK_N1);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_N1(): size %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}
extern "C" int ds_mux_set_T1(uint32_t v, ds_mux_cmux_params *p) {
  int status = set_field(p, v, 1, 255, DS_MUX_MASK_T1);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_T1(): time %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}
extern "C" int ds_mux_set_N2(uint32_t v, ds_mux_cmux_params *p) {
  int status = set_field(p, v, 0, 100, DS_MUX_MASK_N2);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_N2(): count %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}
extern "C" int ds_mux_set_T2(uint32_t v, ds_mux_cmux_params *p) {
  // 27.010 wants T2 longer than T1, and T1 starts at 1, so 2 is the least T2 that can serve.
  int status = set_field(p, v, 2, 255, DS_MUX_MASK_T2);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_T2(): time %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}
extern "C" int ds_mux_set_T3(uint32_t v, ds_mux_cmux_params *p) {
  int status = set_field(p, v, 1, 255, DS_MUX_MASK_T3);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_T3(): time %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}
extern "C" int ds_mux_set_K(uint32_t v, ds_mux_cmux_params *p) {
  int status = set_field(p, v, 1, 7, DS_MUX_MASK_K);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_set_K(): size %d mask %d status %d", v, p ? p->mask : 0, status);
  return status;
}

extern "C" int ds_mux_passive_init(const ds_mux_cmux_params *in) {
  if (in == nullptr) return DS_MUX_NULL_PARAM;
  vekt_mutex_guard lock(ds_mux_crit());
  // Accepted only in the initial state, so a configured or running multiplexer keeps its
  // parameters until ds_muxi_deinit.
  if (ds_mux_get_mux_state() != DS_MUX_STATE_INIT) return DS_MUX_INVALID_STATE;
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_MED, "ds_muxi_passive_init cmux ptr %x ", reinterpret_cast<uintptr_t>(in));
  auto *p = static_cast<ds_mux_cmux_params *>(sys_calloc(1, sizeof(ds_mux_cmux_params)));
  // A caller's record built without the setters is checked as they would.
  ds_mux_cmux_params checked{};
  const uint16_t m = in->mask;
  bool ok = p != nullptr;
  // Uses the caller's value where its mask bit is set and the default otherwise; the first
  // rejection stops the rest. A record with only the N1 bit and n1 = 64 gets N1 64, T1 10, T2 30
  // and so on.
  auto take = [&](uint16_t bit, int (*setter)(uint32_t, ds_mux_cmux_params *), uint32_t value, uint32_t dflt) {
    if (!ok) return;
    if (setter(m & bit ? value : dflt, &checked) != DS_MUX_SUCCESS) ok = false;
  };
  take(DS_MUX_MASK_MODE, ds_mux_set_oprt_mode, in->mode, 0);
  take(DS_MUX_MASK_SUBSET, ds_mux_set_subset, in->subset, 0);
  take(DS_MUX_MASK_PORT_SPEED, ds_mux_set_port_speed, in->port_speed, 1);
  take(DS_MUX_MASK_N1, ds_mux_set_N1, in->n1, 31);
  take(DS_MUX_MASK_T1, ds_mux_set_T1, in->t1, 10);
  take(DS_MUX_MASK_N2, ds_mux_set_N2, in->n2, 3);
  take(DS_MUX_MASK_T2, ds_mux_set_T2, in->t2, 30);
  take(DS_MUX_MASK_T3, ds_mux_set_T3, in->t3, 10);
  take(DS_MUX_MASK_K, ds_mux_set_K, in->k, 2);
  if (ok) {
    // The setters have by now marked all nine fields; the caller's mask goes back in so that the
    // stored record still shows which values were given and which are defaults.
    checked.mask = m;
    *p = checked;
    g.params = p;
    ok = ds_mux_phys_init() && ds_mux_io_init();
  }
  // Reached from a failed allocation, check or init alike, so the teardown must cope with parts
  // never set up; ds_mux_phys_deinit returns at once on a null port.
  if (!ok) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_muxi_passive_init(): Failed ");
    ds_mux_phys_deinit();
    ds_mux_io_deinit();
    sys_free(p);
    g.params = nullptr;
    return DS_MUX_FAILURE;
  }
  ds_mux_set_mux_state(DS_MUX_STATE_CONFIGURED);
  F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ds_muxi_passive_init Success  ");
  return DS_MUX_SUCCESS;
}

// The client record: a copy of the caller's event info (the caller's may
// not outlive the call); a record already held is let go.
void ds_mux_set_client_param(uint16_t supported, const ds_mux_event_info *event_info) {
  sys_free(g.client.info);
  g.client = {};
  g.client.supported = supported;
  if (event_info) {
    g.client.info = static_cast<ds_mux_event_info *>(sys_malloc(sizeof(ds_mux_event_info)));
    // If the allocation fails the client has no info record: activation goes on, and
    // ds_mux_report_event drops its events.
    if (g.client.info) *g.client.info = *event_info;
  }
}

extern "C" int ds_mux_active_init(sio_stream_id stream, const ds_mux_event_info *event_info) {
  int result;
  {
    vekt_mutex_guard lock(ds_mux_crit());
    if (ds_mux_get_mux_state() != DS_MUX_STATE_CONFIGURED) {
      result = DS_MUX_INVALID_STATE;
    } else {
      F3_MSG_3(F3_SSID_DFLT, F3_LVL_MED, "ds_muxi_active_init is_cmux_supported %d sio port %d event info %x", 1,
               stream, reinterpret_cast<uintptr_t>(event_info));
      // The client is recorded before the port opens, so an event reported during the opening
      // already finds it.
      ds_mux_set_client_param(1, event_info);
      // Nothing here sets the running state; the opening of the port has to have brought it about,
      // and a zero return alone is not success.
      if (ds_mux_phys_open(stream) == 0 && ds_mux_get_mux_state() == DS_MUX_STATE_RUNNING) {
        F3_MSG(F3_SSID_DFLT, F3_LVL_MED, "ds_muxi_active_init Success ");
        result = DS_MUX_SUCCESS;
      } else {
        F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "ds_muxi_active_init(): Failed ");
        sys_free(g.client.info);
        g.client = {};
        if (ds_mux_get_mux_state() == DS_MUX_STATE_RUNNING) ds_muxi_deinit();
        result = DS_MUX_FAILURE;
      }
    }
  }
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_MED, "ds_mux_active_init(): streamId %d result %d", stream, result);
  // Runs after the lock is released, so the client's callback may be called on this caller's
  // thread before the function returns.
  ds_mux_run_deferred_calls();
  return result;
}
