// SMD's processing layer: the four levels that run ports (two threads of
// their own, the task "smdtask" and each processor's deferred routine), the
// command queue through which clients open, close, flush and control ports,
// the ioctls, the interrupts to and from the other processors, start-up and
// the loopback server.
#include <string.h>

#include <atomic>

#include "dal.h"
#include "dalprop.h"
#include "dsr.h"
#include "err.h"
#include "f3_msg.h"
#include "intctl.h"
#include "ipcint.h"
#include "memheap.h"
#include "rcinit.h"
#include "smd_internal.h"
#include "smem.h"
#include "smsm.h"

namespace {

using namespace smd_shared;

// Levels 0 to 2 each have a thread waiting on a signal, and level 3 has none: its work runs in a
// deferred routine or in the caller. The 75 commands serve all levels together, and running out of
// them is fatal in smd_cmd_send.
constexpr uint32_t kLevels = 4, kInlineLevel = 3, kCmdPool = 75;
constexpr uint32_t kSigCommands = 0x2;
constexpr uint32_t kNoIntr = 0x7FFFFFFu, kNoProc = 0xFFFFu;
constexpr uint16_t kTaskPriority = 0x2F, kDiagPriority = 226;
constexpr uint32_t kThreadStack = 4096;
constexpr uint32_t kSmdInit = 0x8, kLoopbackBit = 0x00800000u;

// For each processor, its bit in the enabled mask, the target and number used to ring it, and the
// interrupt it rings here. Row 0 is this processor, which has neither.
struct intr_row {
  uint32_t proc, bit, target, intr, in_intr;
};
constexpr intr_row kRows[] = {
    {0, 0x1, kNoProc, kNoIntr, kNoIntr}, {1, 0x2, 2, 0, 57},    {2, 0x4, 6, 0, 188},
    {4, 0x10, 9, 1, 174},                 {6, 0x40, 8, 2, 202},
};

// The mutex guards the command queue and changes to the port list. It is not held while a command
// or a port's process routine runs, so these may send commands themselves.
struct level {
  vekt_signal_t sig;
  vekt_mutex_t mutex;
  smd_cmd *head, *tail;
  smd_port *ports;
  uint32_t pending_procs; // inline level: processors whose interrupt came
  bool made;
};

// target and intr ring the other processor, and in_intr is its interrupt to this one. enabled
// comes from the configuration and is fixed after start-up, while on follows whether in_intr is
// currently switched on.
struct proc_intr {
  uint32_t target, intr, in_intr;
  bool enabled, on;
  dsr_obj *dsr;
};

level g_levels[kLevels];
proc_intr g_intr[SMD_HOSTS];
smd_cmd g_pool[kCmdPool];
smd_cmd *g_free;
// The command pool is shared by every level: its own lock.
vekt_mutex_t g_mutex, g_intr_mutex, g_pool_mutex;
bool g_made;
DalDeviceHandle *g_ipc, *g_intc;

void lock_level(level &l) { vekt_pimutex_lock(&l.mutex); }
void unlock_level(level &l) { vekt_pimutex_unlock(&l.mutex); }

void make_mutex(vekt_mutex_t *m) {
  memset(m, 0, sizeof *m);
  if (vekt_pimutex_init(m) != VEKT_OK) ERR_FATAL(0, 0, 0);
}

// Runs from smd_init, smd_task and smd_cmd_send, so whichever comes first sets things up. The
// guard also matters later: a second pass would wipe the interrupt table and put commands still
// queued back on the free list.
void make_levels() {
  if (g_made) return;
  make_mutex(&g_mutex);
  make_mutex(&g_intr_mutex);
  make_mutex(&g_pool_mutex);
  for (level &l : g_levels) {
    if (vekt_signal_init(&l.sig) != VEKT_OK) ERR_FATAL(0, 0, 0);
    make_mutex(&l.mutex);
    l.made = true;
  }
  g_free = nullptr;
  for (smd_cmd &c : g_pool) {
    c.next = g_free;
    g_free = &c;
  }
  // Processors that read_interrupts does not fill in keep this row, so they are never rung and get
  // no handler.
  for (uint32_t i = 0; i < SMD_HOSTS; i++) g_intr[i] = proc_intr{kNoProc, kNoIntr, kNoIntr, false, false, nullptr};
  g_made = true;
}

// A priority outside 0 to 3 falls back to level 1, so a port with priority 7 shares the queue and
// thread of level 1.
level &level_of(uint32_t priority) { return g_levels[priority < kLevels ? priority : 1]; }

void run_command(smd_cmd *c);

// Takes the level's queued commands one by one, then serves the processors
// that rang.
void run_level(level &l, uint32_t procs) {
  for (;;) {
    lock_level(l);
    smd_cmd *c = l.head;
    if (c) {
      l.head = c->next;
      // smd_cmd_send looks at tail to decide whether to append or start a new queue, so tail must
      // not keep pointing at a command that has been taken.
      if (!l.head) l.tail = nullptr;
    }
    // The lock is dropped before the command runs, because the command may call smd_cmd_send or
    // change the port list, and both take it.
    unlock_level(l);
    if (!c) break;
    run_command(c);
    // The command goes back to the pool only after it has run, since run_command reads its fields
    // throughout.
    vekt_pimutex_lock(&g_pool_mutex);
    c->next = g_free;
    g_free = c;
    vekt_pimutex_unlock(&g_pool_mutex);
  }
  for (uint32_t proc = 0; proc < SMD_HOSTS; proc++) {
    if (!(procs & (1u << proc))) continue;
    for (smd_port *p = l.ports; p;) {
      // The successor is read first because processing a port may take it off the list.
      smd_port *next = p->next;
      if (p->remote == proc && p->ops && p->ops->process) p->ops->process(p);
      p = next;
    }
  }
}

void level_loop(level &l) {
  for (;;) {
    // The low half of the signal word says that commands wait, and bit 16 + n says that processor
    // n rang. An interrupt from processor 1 sets 0x20000, which shifts down to the mask 0x2, while
    // the command bit 0x2 shifts out to nothing.
    uint32_t bits = vekt_signal_wait(&l.sig, 0xFFFFFFFFu, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    run_level(l, bits >> 16);
  }
}

void *level_thread(void *arg) {
  level_loop(*static_cast<level *>(arg));
  return nullptr;
}

void start_thread(const char *name, uint16_t priority, level &l) {
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, priority);
  vekt_thread_attr_set_stack_size(&attr, kThreadStack);
  vekt_thread_t t;
  // The thread is handed a pointer to its level, which works because the levels are globals that
  // outlive it.
  if (vekt_thread_create(&t, &attr, level_thread, &l) != VEKT_OK) ERR_FATAL(priority, 0, 0);
}

// The inline level's work for one processor, run in its deferred routine.
void inline_deferred(dsr_obj *, void *context, void *) {
  uint32_t proc = (uint32_t)(uintptr_t)context;
  level &l = g_levels[kInlineLevel];
  // The whole inline queue is drained whichever processor's routine this is. Only the port
  // processing that follows is limited to that processor.
  run_level(l, proc < SMD_HOSTS ? 1u << proc : 0);
}

// Gets a level to look at its queue. The thread levels are signalled. The inline level uses the
// deferred routine of the port's processor, and where that has none the work is done here, in the
// caller's context, before wake returns. Callers must therefore not hold the level's lock.
void wake(uint32_t priority, uint32_t bits, uint32_t proc) {
  if (priority == kInlineLevel) {
    if (proc < SMD_HOSTS && g_intr[proc].dsr) dsr_enqueue(g_intr[proc].dsr, nullptr);
    else run_level(g_levels[kInlineLevel], proc < SMD_HOSTS ? 1u << proc : 0);
    return;
  }
  vekt_signal_set(&level_of(priority).sig, bits);
}

bool level_has_ports(level &l, uint32_t proc) {
  for (smd_port *p = l.ports; p; p = p->next)
    if (p->remote == proc) return true;
  return false;
}

// Does no port work itself. Thread levels are signalled only if they have a port to the processor
// that rang, so the others sleep on, while the inline level's deferred routine is queued every
// time.
void isr(void *context) {
  uint32_t proc = (uint32_t)(uintptr_t)context;
  if (proc >= SMD_HOSTS) return;
  for (uint32_t i = 0; i < kInlineLevel; i++)
    if (level_has_ports(g_levels[i], proc)) vekt_signal_set(&g_levels[i].sig, 1u << (16 + proc));
  if (g_intr[proc].dsr) dsr_enqueue(g_intr[proc].dsr, nullptr);
}

// Called in SMSM's deferred routine: the server is opened on level 1.
void loopback_smsm(uint32_t, uint32_t old_state, uint32_t new_state, void *) {
  // Only the change from clear to set counts, so other state changes made while the bit stays set
  // do not open the server again.
  if ((new_state & kLoopbackBit) && !(old_state & kLoopbackBit)) {
    smd_cmd c{nullptr, SMD_CMD_OPEN_LOOPBACK, SMD_PORT_INVALID, 0, 0, 0, nullptr};
    // The command may live on the stack because smd_cmd_send copies it into a pool entry.
    smd_cmd_send(&c);
  }
}

void open_memcpy(smd_port *p, bool lite) {
  // This has to come first: everything below works through the port's pointers into shared memory.
  smd_shm_setup(p->id, p);
  p->remote_state = smd_state_of(p->theirs);
  // The state was written by the other processor, so a value beyond the last known state is
  // treated as corruption and stops the system.
  if (p->remote_state > SMD_STATE_RESET_OPENING) ERR_FATAL(p->remote_state, p->id, 0);
  // Our half starts out closed with its signals and flags cleared, so that nothing left from an
  // earlier opening is visible when the open event moves the state on.
  smd_set_state(p->ours, SMD_STATE_CLOSED);
  for (uint32_t f = dsr; f <= block_reads; f++) smd_set(p->ours, p->word, f, 0);
  if (lite) smd_lite_open_cmd(p);
  smd_state_event(p, SMD_EV_OPEN);
  if (p->loopback_bit) smsm_state_set(SMSM_APPS_STATE, kLoopbackBit);
}

void run_command(smd_cmd *c) {
  // A command that carries a record uses it directly. Otherwise the port is looked up when the
  // command runs, and if it has gone by then the cases below drop the command.
  smd_port *p = c->record ? c->record : smd_port_get(c->port);
  switch (c->type) {
  case SMD_CMD_OPEN_MEMCPY:
  case SMD_CMD_OPEN_LITE:
    if (p) open_memcpy(p, c->type == SMD_CMD_OPEN_LITE);
    break;
  case SMD_CMD_CLOSE:
    if (!p) break;
    p->close_cb = reinterpret_cast<smd_close_cb>(c->a0);
    p->close_data = reinterpret_cast<void *>(c->a1);
    // With a flush requested on an open port, close_pending is set before the flush starts. If the
    // port is then in FLUSHING, the close is left to that flag; if there was nothing to wait for,
    // the close event is sent here.
    if (c->a2 && smd_port_is_open(p)) {
      p->close_pending = true;
      smd_memcpy_flush(p);
      // The port is looked up again before p is touched, in case the flush led to the record being
      // removed.
      if (smd_port_get(c->port) == p && smd_state_of(p->ours) != SMD_STATE_FLUSHING) {
        p->close_pending = false;
        smd_state_event(p, SMD_EV_CLOSE);
      }
    } else {
      smd_state_event(p, SMD_EV_CLOSE);
    }
    break;
  case SMD_CMD_FLUSH:
    if (!p) break;
    p->flush_cb = reinterpret_cast<smd_flush_cb>(c->a0);
    p->flush_data = reinterpret_cast<void *>(c->a1);
    smd_memcpy_flush(p);
    break;
  case SMD_CMD_IOCTL: {
    if (!p) break;
    smd_ioctl_arg arg{};
    auto *given = reinterpret_cast<smd_ioctl_arg *>(c->a1);
    if (given) {
      // The level owns the copy that smd_ioctl allocated. It is moved to the stack and freed
      // before the ioctl runs, so no path through smd_ioctl_run can leak it.
      arg = *given;
      sys_free(given);
    }
    smd_ioctl_run(p, (uint32_t)c->a0, &arg);
    smd_lock();
    if (p->queued_ioctls) p->queued_ioctls--;
    smd_unlock();
    // Once the last queued ioctl is done, data announced in the meantime is read here. The flag is
    // cleared before the read, so an announcement that arrives during the read stands for the next
    // pass.
    if (!p->queued_ioctls && smd_port_is_open(p) && smd_get(p->theirs, p->word, head_moved)) {
      smd_set(p->theirs, p->word, head_moved, 0);
      smd_stream_read(p);
    }
    break;
  }
  case SMD_CMD_OPEN_LOOPBACK:
    smd_loopback_open();
    break;
  case SMD_CMD_PROCESS:
    if (!p) break;
    // Cleared before the work, not after it: smd_cmd_send drops a process request while the flag
    // is set, so a kick that arrives during processing must be able to queue another pass.
    p->process_queued = false;
    if (p->ops && p->ops->process) p->ops->process(p);
    break;
  default:
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "smd: unknown command %d dropped", c->type);
    break;
  }
}

}  // namespace

void smd_lock(void) { vekt_pimutex_lock(&g_mutex); }
void smd_unlock(void) { vekt_pimutex_unlock(&g_mutex); }

// Copies the command into a pool entry, appends it to the queue of the port's level and wakes that
// level. Commands to one level run in the order they were sent. On the inline level without a
// deferred routine, the command may already have run when this returns.
void smd_cmd_send(const smd_cmd *cmd) {
  make_levels();
  smd_port *p = cmd->record ? cmd->record : smd_port_get(cmd->port);
  // The loopback server, and commands whose port is not found, go to level 1.
  uint32_t priority = cmd->type == SMD_CMD_OPEN_LOOPBACK ? 1 : p ? p->priority : 1;
  level &l = level_of(priority);
  lock_level(l);
  if (cmd->type == SMD_CMD_PROCESS) {
    // One process command in the queue serves any number of kicks, so ten kicks before the level
    // runs take one pool entry, not ten.
    if (!p || p->process_queued) {
      unlock_level(l);
      return;
    }
    p->process_queued = true;
  }
  // The pool lock is taken inside the level lock here. run_level takes it with no level lock held,
  // so the two cannot wait on each other.
  vekt_pimutex_lock(&g_pool_mutex);
  smd_cmd *c = g_free;
  if (c) g_free = c->next;
  vekt_pimutex_unlock(&g_pool_mutex);
  if (!c) {
    unlock_level(l);
    ERR_FATAL(cmd->type, cmd->port, 0);
  }
  *c = *cmd;
  c->next = nullptr;
  if (l.tail) l.tail->next = c;
  else l.head = c;
  l.tail = c;
  // Released before wake, which may run the inline level right here, and run_level takes this
  // lock.
  unlock_level(l);
  wake(priority, kSigCommands, p ? p->remote : SMD_HOSTS);
}

// The list is chosen by the port's priority, here and in smd_level_remove, so the priority must
// not change while the port is listed. Adding a listed port again does nothing.
void smd_level_add(smd_port *p) {
  if (p->listed) return;
  level &l = level_of(p->priority);
  lock_level(l);
  p->next = l.ports;
  l.ports = p;
  p->listed = true;
  unlock_level(l);
}

void smd_level_remove(smd_port *p) {
  if (!p->listed) return;
  level &l = level_of(p->priority);
  lock_level(l);
  // Walking the links rather than the ports lets the first port be unlinked in the same way as the
  // others.
  for (smd_port **at = &l.ports; *at; at = &(*at)->next) {
    if (*at == p) {
      *at = p->next;
      break;
    }
  }
  p->listed = false;
  unlock_level(l);
}

bool smd_intr_enabled_for(uint32_t proc) { return proc < SMD_HOSTS && g_intr[proc].enabled; }

void smd_send_interrupt(uint32_t proc) {
  if (proc >= SMD_HOSTS) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "smd: no interrupt to processor %d", proc);
    return;
  }
  const proc_intr &i = g_intr[proc];
  // A processor that is not enabled or has no outgoing interrupt is passed over silently, as is
  // any call made before smd_init has attached the interrupt device.
  if (!i.enabled || i.intr == kNoIntr || !g_ipc) return;
  IPCInt_Trigger(g_ipc, i.target, i.intr);
}

void smd_notify_remote(smd_port_id id) {
  // The fence makes the writes to shared memory visible before the interrupt goes out; otherwise
  // the other processor could wake and still see the old values.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The processor is held above the low eight bits of the port id, so id 0x103 rings processor 1.
  smd_send_interrupt(id >> 8);
}

extern "C" void smd_kick_read(smd_port_id port) {
  smd_port *p = smd_port_get(port);
  if (!p) return;
  // A kick before the port is open is remembered in the record instead of being lost.
  if (!p->ours || !smd_port_is_open(p)) {
    p->kick_read = true;
    return;
  }
  // Sets the flag that the other side would set for new data, so that the process pass looks at
  // the receive FIFO without any interrupt.
  smd_set(p->theirs, p->word, head_moved, 1);
  smd_cmd c{nullptr, SMD_CMD_PROCESS, port, 0, 0, 0, nullptr};
  smd_cmd_send(&c);
}

extern "C" void smd_kick_write(smd_port_id port) {
  smd_port *p = smd_port_get(port);
  if (!p) return;
  if (!p->ours || !smd_port_is_open(p)) {
    p->kick_write = true;
    // With a port option set, the port is processed even though it is not open yet, provided its
    // shared memory is in place.
    if (p->ours && p->port_option) {
      smd_cmd c{nullptr, SMD_CMD_PROCESS, port, 0, 0, 0, nullptr};
      smd_cmd_send(&c);
    }
    return;
  }
  smd_set(p->theirs, p->word, tail_moved, 1);
  smd_cmd c{nullptr, SMD_CMD_PROCESS, port, 0, 0, 0, nullptr};
  smd_cmd_send(&c);
}

// Returns before the port is closed, as the work is done on the port's level. The callback and its
// data must stay valid until then.
extern "C" void smd_close(smd_port_id port, smd_close_cb cb, void *data, int flush) {
  smd_cmd c{nullptr, SMD_CMD_CLOSE, port, (uintptr_t)cb, (uintptr_t)data, (uintptr_t)(flush ? 1 : 0), nullptr};
  smd_cmd_send(&c);
}

extern "C" void smd_flush(smd_port_id port, smd_flush_cb cb, void *data) {
  smd_cmd c{nullptr, SMD_CMD_FLUSH, port, (uintptr_t)cb, (uintptr_t)data, 0, nullptr};
  smd_cmd_send(&c);
}

// Queries are answered at once in the caller's thread. Everything else is queued, so it takes
// effect in order with the port's other commands and possibly after this returns. An unknown port
// is fatal.
extern "C" void smd_ioctl(smd_port_id port, uint32_t command, smd_ioctl_arg *arg) {
  smd_port *p = smd_port_get(port);
  if (!p) ERR_FATAL(port, command, 0);
  switch (command) {
  case SMD_IOCTL_GET_CD:
  case SMD_IOCTL_GET_RI:
  case SMD_IOCTL_DTE_READY_ASSERTED:
  case SMD_IOCTL_GET_CTS:
  case SMD_IOCTL_GET_FLOW_CTL:
  case SMD_IOCTL_GET_MAX_XFER:
  case SMD_IOCTL_GET_PORT_OPTION:
  case SMD_IOCTL_GET_FILL_RX:
    smd_ioctl_run(p, command, arg);
    return;
  default:
    break;
  }
  // The caller may reuse its argument as soon as this returns. The copy is shallow, though: what
  // out and data point to must live until the level has run the ioctl.
  smd_ioctl_arg *copy = nullptr;
  if (arg) {
    copy = static_cast<smd_ioctl_arg *>(sys_malloc(sizeof *copy));
    if (!copy) ERR_FATAL(port, command, 1);
    *copy = *arg;
  }
  smd_lock();
  // Counted before the command is sent, so the level cannot finish the ioctl and count it down
  // first.
  p->queued_ioctls++;
  smd_unlock();
  smd_cmd c{nullptr, SMD_CMD_IOCTL, port, command, (uintptr_t)copy, 0, nullptr};
  smd_cmd_send(&c);
}

namespace {
void out(smd_ioctl_arg *a, uint32_t v) {
  if (a && a->out) *a->out = v;
}
// The value is written before state_changed, and the interrupt goes last, so the other side finds
// the new value once it sees the flag.
void signal_own(smd_port *p, uint32_t field, uint32_t v) {
  smd_set(p->ours, p->word, field, v);
  smd_set(p->ours, p->word, state_changed, 1);
  smd_notify_remote(p->id);
}
}  // namespace

void smd_ioctl_run(smd_port *p, uint32_t command, smd_ioctl_arg *a) {
  smd_signal_cb cb = a ? reinterpret_cast<smd_signal_cb>(a->cb) : nullptr;
  void *data = a ? a->data : nullptr;
  uint32_t value = a ? a->value : 0;
  switch (command) {
  case SMD_IOCTL_CD_ASSERT: signal_own(p, cd, 1); break;
  case SMD_IOCTL_CD_DEASSERT: signal_own(p, cd, 0); break;
  case SMD_IOCTL_GET_CD: out(a, p->remote_sig[cd]); break;
  case SMD_IOCTL_RI_ASSERT: signal_own(p, ri, 1); break;
  case SMD_IOCTL_RI_DEASSERT: signal_own(p, ri, 0); break;
  case SMD_IOCTL_GET_RI: out(a, p->remote_sig[ri]); break;
  case SMD_IOCTL_ENABLE_DTR_EVENT:
    if (!a || !a->cb) ERR_FATAL(p->id, command, 0);
    p->dtr_plain = reinterpret_cast<smd_plain_cb>(a->cb);
    // If the other side's signal is already up, the callback runs at once, as no change would come
    // to report it.
    if (p->remote_sig[dsr]) p->dtr_plain();
    break;
  case SMD_IOCTL_DISABLE_DTR_EVENT: p->dtr_plain = nullptr; break;
  case SMD_IOCTL_INBOUND_FLOW_ENABLE:
    // Inbound flow requests have an effect only under hardware receive flow control; otherwise cts
    // stays raised.
    if (!p->rx_flow) break;
    signal_own(p, cts, 1);
    if (smd_port_is_open(p)) {
      // Data may already be waiting in the FIFO, so the port is made to look at it now.
      smd_set(p->theirs, p->word, head_moved, 1);
      smd_cmd c{nullptr, SMD_CMD_PROCESS, p->id, 0, 0, 0, nullptr};
      smd_cmd_send(&c);
    }
    break;
  case SMD_IOCTL_INBOUND_FLOW_DISABLE:
    if (p->rx_flow) signal_own(p, cts, 0);
    break;
  case SMD_IOCTL_DSR_ASSERT: signal_own(p, dsr, 1); break;
  case SMD_IOCTL_DSR_DEASSERT: signal_own(p, dsr, 0); break;
  case SMD_IOCTL_DTE_READY_ASSERTED: out(a, p->remote_sig[dsr]); break;
  case SMD_IOCTL_GET_CTS: out(a, p->remote_sig[cts]); break;
  case SMD_IOCTL_SET_FLOW_CTL:
    // A zero leaves that direction's setting as it was, so a client can change one direction
    // alone.
    if (value) p->flow_tx = value;
    if (a && a->value2) p->flow_rx = a->value2;
    p->tx_obeys_cts = p->flow_tx == SMD_FLOW_HARDWARE;
    p->rx_flow = p->flow_rx == SMD_FLOW_HARDWARE;
    // Without receive flow control nothing would raise cts again, so it is raised here for good.
    if (!p->rx_flow) signal_own(p, cts, 1);
    break;
  case SMD_IOCTL_GET_FLOW_CTL:
    out(a, p->flow_tx);
    if (a && a->out2) *a->out2 = p->flow_rx;
    break;
  case SMD_IOCTL_GET_MAX_XFER: out(a, p->max_xfer); break;
  // Capped at four bytes less than the FIFO: with an 8192-byte FIFO, a request for 10000 gives
  // 8188.
  case SMD_IOCTL_SET_MAX_XFER: p->max_xfer = value < p->fifo_size - 4 ? value : p->fifo_size - 4; break;
  case SMD_IOCTL_NOP: break;
  case SMD_IOCTL_SET_XFR_TYPE: {
    int r = smd_set_xfr_type(p->id, value);
    if (r != SMD_XFR_RESULT_SET) F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "smd: port %d transfer type refused (%d)", p->id, r);
    break;
  }
  case SMD_IOCTL_ENABLE_DTR_EVENT_EXT:
    if (!cb) ERR_FATAL(p->id, command, 0);
    p->dtr_cb = cb, p->dtr_data = data;
    if (p->remote_sig[dsr]) cb(data);
    break;
  case SMD_IOCTL_DISABLE_DTR_EVENT_EXT: p->dtr_cb = nullptr; break;
  case SMD_IOCTL_ENABLE_CD_EVENT_EXT:
    p->cd_cb = cb, p->cd_data = data;
    // Unlike the DTR events, this callback runs once on registration whatever the signal's level,
    // and the client can then query it.
    if (cb) cb(data);
    break;
  case SMD_IOCTL_DISABLE_CD_EVENT_EXT: p->cd_cb = nullptr; break;
  case SMD_IOCTL_ENABLE_RI_EVENT_EXT:
    p->ri_cb = cb, p->ri_data = data;
    if (cb) cb(data);
    break;
  case SMD_IOCTL_DISABLE_RI_EVENT_EXT: p->ri_cb = nullptr; break;
  case SMD_IOCTL_SET_PORT_OPTION: p->port_option = (uint8_t)value; break;
  case SMD_IOCTL_GET_PORT_OPTION: out(a, p->port_option); break;
  case SMD_IOCTL_SET_FILL_RX:
    // Packet mode keeps fill_rx at 1, as SET_XFR_MODE sets it, so requests to change it are
    // ignored there.
    if (p->xfr_mode != SMD_XFR_PACKET) p->fill_rx = value ? 1 : 0;
    break;
  case SMD_IOCTL_GET_FILL_RX: out(a, p->fill_rx); break;
  case SMD_IOCTL_SET_XFR_MODE:
    if (value > 2) ERR_FATAL(p->id, value, 0);
    p->xfr_mode = (uint8_t)value;
    if (value == SMD_XFR_PACKET) p->fill_rx = 1;
    smd_packet_layer_set(p, value == SMD_XFR_PACKET);
    out(a, SMD_XFR_RESULT_SET);
    break;
  case SMD_IOCTL_ABORT_TX:
    // The callback gets the byte count itself in place of a data pointer, so it has to run before
    // the count is cleared.
    if (cb) cb(reinterpret_cast<void *>((uintptr_t)p->tx_len));
    p->tx_len = 0;
    break;
  case SMD_IOCTL_ABORT_RX:
    if (cb) cb(reinterpret_cast<void *>((uintptr_t)p->rx_filled));
    p->rx_have = false;
    p->rx_filled = 0;
    break;
  case SMD_IOCTL_ENABLE_CTS_EVENT_EXT:
    p->cts_cb = cb, p->cts_data = data;
    if (cb) cb(data);
    break;
  case SMD_IOCTL_DISABLE_CTS_EVENT_EXT: p->cts_cb = nullptr; break;
  case SMD_IOCTL_SET_PKT_RESET_CB: p->pkt_reset_cb = cb, p->pkt_reset_data = data; break;
  default: ERR_FATAL(p->id, command, 1);
  }
}

// Returns 0 if the interrupt is now off, was off already or does not exist, -1 if the controller
// refused, -2 for a bad processor and -3 before start-up. on changes only on success, so a refused
// call can be repeated.
extern "C" int smd_intr_disable(uint32_t proc) {
  if (proc >= SMD_HOSTS) return -2;
  if (!g_intc) return -3;
  vekt_pimutex_lock(&g_intr_mutex);
  int rc = 0;
  proc_intr &i = g_intr[proc];
  if (i.enabled && i.in_intr != kNoIntr && i.on) {
    if (IntCtl_Disable(g_intc, i.in_intr) != DAL_SUCCESS) rc = -1;
    else i.on = false;
  }
  vekt_pimutex_unlock(&g_intr_mutex);
  return rc;
}

extern "C" int smd_intr_enable(uint32_t proc) {
  if (proc >= SMD_HOSTS) return -2;
  if (!g_intc) return -3;
  vekt_pimutex_lock(&g_intr_mutex);
  int rc = 0;
  proc_intr &i = g_intr[proc];
  if (i.enabled && i.in_intr != kNoIntr && !i.on) {
    if (IntCtl_Enable(g_intc, i.in_intr) != DAL_SUCCESS) rc = -1;
    else i.on = true;
  }
  vekt_pimutex_unlock(&g_intr_mutex);
  return rc;
}

namespace {

// A restarted application processor shows every remote that its ports are
// closed.
void reset_halves() {
  for (uint32_t remote = 1; remote < SMD_HOSTS; remote++) {
    if (!g_intr[remote].enabled) continue;
    bool any = false;
    for (uint32_t i = 0; i < SMD_CHANNELS; i++) {
      // Channel i lies in shared memory item 14 + i, so channel 3 is item 17. Channels that were
      // never allocated are skipped.
      smem_alloc_params c{(uint16_t)remote, (uint16_t)(14 + i), 0, nullptr, 0};
      if (smem_get_addr_ex(&c) != SMEM_STATUS_SUCCESS || !c.buffer) continue;
      // The entry tells the edge and so the layout and our half.
      smem_alloc_params t{(uint16_t)remote, 13, 0, nullptr, 0};
      if (smem_get_addr_ex(&t) != SMEM_STATUS_SUCCESS || !t.buffer || i >= table_entries(t.size)) continue;
      const uint8_t *table = static_cast<const uint8_t *>(t.buffer);
      if (!entry_used(table, i)) continue;
      uint32_t edge = read_entry(table, i).type & 0xFFu, first, second;
      // Only channels between this processor, number 0, and the remote are touched.
      if (!edge_procs(edge, &first, &second) || (first != 0 && second != 0) || (first != remote && second != remote))
        continue;
      // Edges with processor 6 use the word layout, which changes both the size of a half and how
      // its fields are written.
      bool word = first == 6 || second == 6;
      if (c.size < 2 * half_size(word)) continue;
      // The first processor of the edge owns the first half, and the second owns the one after it.
      volatile uint8_t *ours = static_cast<volatile uint8_t *>(c.buffer) + (first == 0 ? 0 : half_size(word));
      if (smd_state_of(ours) == SMD_STATE_CLOSED) continue;
      smd_set_state(ours, SMD_STATE_CLOSED);
      for (uint32_t f = dsr; f <= block_reads; f++) smd_set(ours, word, f, 0);
      smd_set(ours, word, state_changed, 1);
      any = true;
    }
    // One interrupt covers all the channels changed for this remote, and none is sent if they were
    // closed already.
    if (any) smd_send_interrupt(remote);
  }
}

void read_interrupts() {
  DalPropHandle props{};
  DalPropValue v{};
  if (DalProp_GetHandleByName("/core/mproc/smd", &props) != DAL_SUCCESS ||
      DalProp_GetValue(&props, "smd_intr_enabled", 0, &v) != DAL_SUCCESS)
    ERR_FATAL(0, 0, 0);
  uint32_t enabled = v.value;
  for (const intr_row &r : kRows) {
    // A mask of 0x42 would take the rows of processors 1 and 6 and leave the others without
    // interrupts.
    if (!(enabled & r.bit)) continue;
    g_intr[r.proc] = proc_intr{r.target, r.intr, r.in_intr, true, false, nullptr};
  }
}

}  // namespace

// The order matters. make_levels clears the interrupt table that read_interrupts fills, and
// reset_halves needs shared memory, that table and the attached interrupt device to tell the
// remotes.
extern "C" void smd_init(void) {
  make_levels();
  smem_init();
  if (smem_get_host_limit() < SMD_HOSTS) ERR_FATAL(smem_get_host_limit(), 0, 0);
  if (!smem_version_set(SMEM_SMD_VERSION, SMD_VERSION, 0xFFFFFFFFu)) ERR_FATAL(SMD_VERSION, 0, 0);
  if (DalDev_AttachById(DALDEVICEID_IPCINT, &g_ipc) != DAL_SUCCESS || !g_ipc) ERR_FATAL(DALDEVICEID_IPCINT, 0, 0);
  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g_intc) != DAL_SUCCESS || !g_intc)
    ERR_FATAL(DALDEVICEID_INTERRUPTCONTROLLER, 0, 0);
  read_interrupts();
  reset_halves();
  for (uint32_t proc = 1; proc < SMD_HOSTS; proc++) {
    proc_intr &i = g_intr[proc];
    if (!i.enabled || i.in_intr == kNoIntr) continue;
    // Created before the handler is registered, so the first interrupt already finds it.
    if (!dsr_create(&i.dsr, inline_deferred, reinterpret_cast<void *>((uintptr_t)proc), DSR_PRI_HIGH, DSR_CONTEXT_ISR))
      ERR_FATAL(proc, 0, 0);
    if (IntCtl_RegisterIsr(g_intc, i.in_intr, isr, reinterpret_cast<void *>((uintptr_t)proc),
                           INTCTL_CONFIG(0, INTCTL_TRIGGER_RISING)) != DAL_SUCCESS)
      ERR_FATAL(i.in_intr, proc, 0);
    i.on = true;
  }
}

// Starts the threads for levels 0 and 2 and then serves level 1 itself, so it does not return.
extern "C" void smd_task(uint32_t) {
  rcinit_handshake_startup();
  make_levels();
  smsm_state_set(SMSM_APPS_STATE, kSmdInit);
  if (smsm_state_get(SMSM_APPS_STATE) & kLoopbackBit) smd_loopback_open();
  start_thread("SMD_HIGH", kTaskPriority - 1, g_levels[0]);
  start_thread("SMD_LOW", kDiagPriority - 1, g_levels[2]);
  smsm_cb_register(SMSM_MODEM_STATE, kLoopbackBit, loopback_smsm, nullptr);
  // The modem may have asked before the callback was in place.
  if (smsm_state_get(SMSM_MODEM_STATE) & kLoopbackBit) smd_loopback_open();
  level_loop(g_levels[1]);
}

void smd_reset_state(void) {
  void smd_protocol_reset_state(void);
  void smd_ports_reset_state(void);
  if (g_intc) {
    // Handlers are removed before the deferred routines are destroyed below, because isr queues
    // those routines.
    for (uint32_t proc = 0; proc < SMD_HOSTS; proc++)
      if (g_intr[proc].enabled && g_intr[proc].in_intr != kNoIntr) IntCtl_DeregisterIsr(g_intc, g_intr[proc].in_intr);
    DalDev_Detach(g_intc);
  }
  if (g_ipc) DalDev_Detach(g_ipc);
  for (proc_intr &i : g_intr) {
    if (i.dsr) dsr_destroy(i.dsr);
    i.dsr = nullptr;
  }
  g_intc = g_ipc = nullptr;
  for (level &l : g_levels) l = level{};
  // Lets the next make_levels build the locks, the pool and the interrupt table afresh.
  g_made = false;
  smd_ports_reset_state();
  smd_protocol_reset_state();
}
