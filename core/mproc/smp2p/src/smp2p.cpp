// SMP2P: per remote, our item and theirs, the negotiation that opens the
// link (and reopens it after either side restarted), the entries that wait
// for it, and the wake-ups of the clients waiting on inbound entries.
#include "smp2p.h"

#include <atomic>
#include <string.h>

#include "dal.h"
#include "dalprop.h"
#include "dsr.h"
#include "err.h"
#include "f3_msg.h"
#include "intctl.h"
#include "ipcint.h"
#include "memheap.h"
#include "mproc_list.h"
#include "smem.h"
#include "smp2p_internal.h"
#include "smp2p_item.h"
#include "timetick.h"
#include "vekt.h"

using namespace smp2p_item;

struct smp2p_context {
  smp2p_context *next;  // the lists' link
  uint16_t remote;
  uint16_t kind;
  char name[SMP2P_NAME_SIZE];
  int32_t index;  // -1 while waiting
  uint32_t last_value;
  vekt_signal_t signal;
  bool signalled;
  bool waiting;
  smp2p_context *waiter;  // the handle whose signal a wait blocks on
};

namespace {

constexpr uint16_t kKindOut = 1, kKindIn = 2;
constexpr uint32_t kRemotes = SMP2P_MAX_REMOTE + 1;
constexpr uint32_t kNone = 0x7FFFFFF;
constexpr uint32_t kLogSize = 16;
constexpr uint32_t kSignalBit = 1;

enum link_state : uint32_t { kClosed = 0, kOpening = 1, kOpen = 2, kWaitRestartAck = 3 };
enum log_event : uint16_t { kEvIntr = 1, kEvCreate = 2, kEvRegister = 3, kEvModify = 4, kEvRead = 5, kEvNegotiate = 14 };

struct intr_row {
  uint32_t out_target, out_bit, in_intr;
};
constexpr intr_row kIntr[kRemotes] = {
    {kNone, kNone, kNone}, {2, 2, 59}, {6, 2, 190}, {kNone, kNone, kNone}, {9, 2, 175}, {kNone, kNone, kNone},
    {kNone, kNone, kNone},
};

struct remote_state {
  volatile uint8_t *out;
  volatile uint8_t *in;
  uint32_t in_size;
  uint16_t in_taken;
  uint16_t in_total;
  uint32_t state;
  uint32_t bytes_out, bytes_in;
  uint32_t modifies, changes, idle_intrs;
  vekt_mutex_t lock;
  mproc_list out_list, out_wait, in_list, in_wait;
  intr_row intr;
  dsr_obj *dsr;
};

struct log_record {
  uint32_t timetick;
  uint16_t remote;
  uint16_t state;
  uint16_t event;
  uint16_t reserved;
  uint32_t data;
};
static_assert(sizeof(log_record) == 16);

struct smp2p_state {
  bool ready;
  remote_state remotes[kRemotes];
  vekt_mutex_t log_lock;
  log_record log[kLogSize];
  uint32_t log_next;
  DalDeviceHandle *timer, *ipcint, *intc;
};
smp2p_state g;

volatile header &hdr(volatile uint8_t *item) { return *reinterpret_cast<volatile header *>(item); }
volatile entry &out_entry(volatile uint8_t *item, uint32_t i) {
  return reinterpret_cast<volatile entry *>(item + kHeaderSize)[i];
}

// The no-lock forms (the error path's) only try the log's lock: its holder
// may be a thread preempted under it, and an interrupt handler owns no lock
// at all, so waiting would raise a fatal error inside the fatal path. Their
// event then goes unlogged.
void log_event(uint32_t remote, uint16_t event, uint32_t data, bool wait = true) {
  if (!wait && vekt_pimutex_try_lock(&g.log_lock) != VEKT_OK) return;
  uint32_t now = 0;
  if (g.timer) Timetick_GetTimetick(g.timer, &now);
  if (wait) vekt_pimutex_lock(&g.log_lock);
  log_record &r = g.log[g.log_next++ % kLogSize];
  r = log_record{now, (uint16_t)remote, (uint16_t)(remote < kRemotes ? g.remotes[remote].state : 0), event, 0, data};
  vekt_pimutex_unlock(&g.log_lock);
}

void ring(remote_state &r) {
  if (r.intr.out_target == kNone) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  IPCInt_Trigger(g.ipcint, r.intr.out_target, r.intr.out_bit);
}

void name_copy(char dst[SMP2P_NAME_SIZE], const char *src) {
  memset(dst, 0, SMP2P_NAME_SIZE);
  memcpy(dst, src, strnlen(src, SMP2P_NAME_SIZE));
}

smp2p_context *find_name(const mproc_list &l, const char name[SMP2P_NAME_SIZE]) {
  for (void *e = mproc_list_first(&l); e; e = mproc_list_next(e)) {
    auto *c = static_cast<smp2p_context *>(e);
    if (memcmp(c->name, name, SMP2P_NAME_SIZE) == 0) return c;
  }
  return nullptr;
}

void signal(smp2p_context *c) {
  c->signalled = true;
  smp2p_context *w = c->waiter ? c->waiter : c;
  vekt_signal_set(&w->signal, kSignalBit);
}

// The remote's item. Looked up on every use, not only until it exists: the
// lookup checks the item's header in the shared partition, and a header the
// remote has broken since must stop the system rather than be read through.
// False while it has none.
bool remote_item(uint32_t remote, remote_state &r) {
  smem_alloc_params p{(uint16_t)remote, (uint16_t)(SMEM_SMP2P_BASE + 8 * remote), 0, nullptr, 0};
  if (smem_get_addr_ex(&p) != SMEM_STATUS_SUCCESS) return false;
  r.in = static_cast<volatile uint8_t *>(p.buffer);
  r.in_size = p.size;
  return true;
}

// The remote's header; a total or a version it may not announce stops the
// system once the remote has seen our version 0xFF.
bool remote_view_of(remote_state &r, remote_view *view) {
  switch (read_remote(r.in, r.in_size, SMP2P_IN_ENTRIES_MAX, view)) {
  case check_result::ok: r.in_total = (uint16_t)view->total; return true;
  case check_result::bad_magic:
  case check_result::too_small: return false;
  case check_result::bad_total:
  case check_result::bad_version: break;
  }
  if (r.out) hdr(r.out).version_features = version_word(kVersionFatal, 0);
  ring(r);
  ERR_FATAL(hdr(r.in).total, hdr(r.in).version_features, 0);
  return false;
}

// Our item's entries: -5 when the name is there, -4 when it is full.
int32_t publish(remote_state &r, smp2p_context *c) {
  volatile header &h = hdr(r.out);
  uint32_t valid = h.valid;
  for (uint32_t i = 0; i < valid && i < SMP2P_OUT_ENTRIES; i++) {
    entry e;
    for (uint32_t b = 0; b < SMP2P_NAME_SIZE; b++) e.name[b] = out_entry(r.out, i).name[b];
    if (memcmp(e.name, c->name, SMP2P_NAME_SIZE) == 0) return SMP2P_EEXIST;
  }
  if (h.total <= valid || valid >= SMP2P_OUT_ENTRIES) return SMP2P_EFULL;
  volatile entry &e = out_entry(r.out, valid);
  for (uint32_t b = 0; b < SMP2P_NAME_SIZE; b++) e.name[b] = c->name[b];
  e.value = 0;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  h.valid = (uint16_t)(valid + 1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  c->index = (int32_t)valid;
  return SMP2P_EOK;
}

int32_t our_index_of(remote_state &r, const char name[SMP2P_NAME_SIZE]) {
  uint32_t valid = hdr(r.out).valid;
  for (uint32_t i = 0; i < valid && i < SMP2P_OUT_ENTRIES; i++) {
    char n[SMP2P_NAME_SIZE];
    for (uint32_t b = 0; b < SMP2P_NAME_SIZE; b++) n[b] = out_entry(r.out, i).name[b];
    if (memcmp(n, name, SMP2P_NAME_SIZE) == 0) return (int32_t)i;
  }
  return -1;
}

void take_remote_entries(remote_state &r) {
  remote_view view;
  if (!remote_view_of(r, &view)) return;
  for (uint32_t i = r.in_taken; i < view.valid; i++) {
    entry e = read_entry(r.in, i);
    smp2p_context *c = find_name(r.in_wait, e.name);
    if (!c) continue;
    mproc_list_remove(&r.in_wait, c);
    c->index = (int32_t)i;
    c->last_value = e.value;
    mproc_list_append(&r.in_list, c);
    signal(c);
  }
  r.in_taken = (uint16_t)view.valid;
}

// The link has just opened: the remote's entries are taken and every entry
// that waited is published.
void link_opened(uint32_t remote, remote_state &r) {
  r.state = kOpen;
  take_remote_entries(r);
  while (auto *c = static_cast<smp2p_context *>(mproc_list_first(&r.out_wait))) {
    mproc_list_remove(&r.out_wait, c);
    int32_t st = publish(r, c);
    if (st == SMP2P_EEXIST) {
      c->index = our_index_of(r, c->name);
    } else if (st != SMP2P_EOK) {
      ERR_FATAL(remote, st, 0);
    }
    mproc_list_append(&r.out_list, c);
    signal(c);
  }
}

// Our version: the highest we support that is not above the remote's.
void offer_version(volatile header &h, const remote_view &view) {
  uint32_t theirs = view.version_features & 0xFFu;
  h.version_features = version_word(theirs < kVersion ? theirs : kVersion, kFeatureRestartAck);
}

// The link opens now; the remote hears of it.
int32_t open_now(uint32_t remote, remote_state &r, uint32_t step) {
  link_opened(remote, r);
  log_event(remote, kEvNegotiate, step);
  ring(r);
  return SMP2P_EOK;
}

// The mutex of the remote is held.
int32_t negotiate(uint32_t remote) {
  remote_state &r = g.remotes[remote];
  remote_view view{};
  switch (r.state) {
  case kClosed: {
    bool in_existed = remote_item(remote, r);
    smem_alloc_params p{(uint16_t)remote, (uint16_t)(SMEM_SMP2P_BASE + remote), SMP2P_ITEM_SIZE, nullptr, 0};
    bool out_existed = smem_get_addr_ex(&p) == SMEM_STATUS_SUCCESS;
    if (!out_existed && smem_alloc_ex(&p) != SMEM_STATUS_SUCCESS) ERR_FATAL(remote, SMEM_SMP2P_BASE + remote, 0);
    if (p.size < SMP2P_ITEM_SIZE) ERR_FATAL(remote, p.size, 0);
    r.out = static_cast<volatile uint8_t *>(p.buffer);
    volatile header &h = hdr(r.out);
    uint32_t our_version_before = h.version_features;
    h.magic = kMagic;
    h.owner = 0;
    h.remote = (uint16_t)remote;
    h.total = SMP2P_OUT_ENTRIES;
    h.valid = 0;
    h.flags = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!in_existed || !remote_view_of(r, &view)) {
      h.version_features = version_word(kVersion, kFeatureRestartAck);
      r.state = kOpening;
      log_event(remote, kEvNegotiate, 5);
      return SMP2P_ENOTOPEN;
    }
    if (out_existed && our_version_before == view.version_features) {
      // This side restarted under a running remote: our entries start over,
      // and the remote acknowledges the restart before the link reopens.
      h.version_features = our_version_before;
      if (our_version_before >> 8 & kFeatureRestartAck) {
        if ((h.flags & kFlagRestartDone) == ((view.flags & kFlagRestartAck) ? kFlagRestartDone : 0))
          h.flags = h.flags ^ kFlagRestartDone;
        r.state = kWaitRestartAck;
        log_event(remote, kEvNegotiate, 2);
        ring(r);
        return SMP2P_ENOTOPEN;
      }
      return open_now(remote, r, 3);
    }
    offer_version(h, view);
    log_event(remote, kEvNegotiate, 4);
    if (h.version_features == view.version_features) {
      link_opened(remote, r);
    } else {
      r.state = kOpening;
    }
    ring(r);
    return r.state == kOpen ? SMP2P_EOK : SMP2P_ENOTOPEN;
  }
  case kOpening: {
    if (!remote_item(remote, r) || !remote_view_of(r, &view)) return SMP2P_ENOTOPEN;
    volatile header &h = hdr(r.out);
    if (h.version_features == view.version_features) return open_now(remote, r, 6);
    offer_version(h, view);
    log_event(remote, kEvNegotiate, 7);
    ring(r);
    return SMP2P_ENOTOPEN;
  }
  case kWaitRestartAck: {
    if (!remote_view_of(r, &view)) return SMP2P_ENOTOPEN;
    bool acked = ((view.flags & kFlagRestartAck) != 0) == ((hdr(r.out).flags & kFlagRestartDone) != 0);
    if (!acked) return SMP2P_ENOTOPEN;
    return open_now(remote, r, 1);
  }
  default: return SMP2P_EOK;
  }
}

void deferred(dsr_obj *, void *context, void *) { smp2p_remote_isr((uint32_t)(uintptr_t)context); }

void isr(void *context) {
  uint32_t remote = (uint32_t)(uintptr_t)context;
  if (remote >= kRemotes || !g.remotes[remote].dsr) ERR_FATAL(remote, 0, 0);
  dsr_enqueue(g.remotes[remote].dsr, context);
}

smp2p_context *new_context(uint32_t remote, uint16_t kind, const char *name) {
  auto *c = static_cast<smp2p_context *>(sys_malloc(sizeof(smp2p_context)));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->remote = (uint16_t)remote;
  c->kind = kind;
  name_copy(c->name, name);
  c->index = -1;
  if (vekt_signal_init(&c->signal) != 0) {
    sys_free(c);
    return nullptr;
  }
  return c;
}

void free_context(smp2p_context *c) {
  vekt_signal_destroy(&c->signal);
  sys_free(c);
}

int32_t check_open_args(smp2p_context **ctx, uint32_t remote, const char *name) {
  if (remote == 0 || remote > SMP2P_MAX_REMOTE) return SMP2P_ENOTOPEN;
  if (!ctx || !name || !name[0]) return SMP2P_EINVAL;
  if (!g.ready) return SMP2P_ENOTOPEN;
  return SMP2P_EOK;
}

// The common start of create and register: the arguments, the log record
// and the new handle.
int32_t begin_open(smp2p_context **ctx, uint32_t remote, const char *name, uint16_t kind, uint16_t event,
                   smp2p_context **out) {
  int32_t st = check_open_args(ctx, remote, name);
  if (st != SMP2P_EOK) return st;
  log_event(remote, event, 0);
  *out = new_context(remote, kind, name);
  return *out ? SMP2P_EOK : SMP2P_ENOMEM;
}

bool valid_handle(const smp2p_context *c) {
  return c && c->remote >= 1 && c->remote <= SMP2P_MAX_REMOTE && (c->kind == kKindOut || c->kind == kKindIn);
}

}  // namespace

extern "C" void smp2p_init(void) {
  if (g.ready) return;
  g = smp2p_state{};
  for (remote_state &r : g.remotes) {
    if (vekt_pimutex_init(&r.lock) != 0) ERR_FATAL(0, 0, 0);
    mproc_list_init(&r.out_list);
    mproc_list_init(&r.out_wait);
    mproc_list_init(&r.in_list);
    mproc_list_init(&r.in_wait);
    r.intr = intr_row{kNone, kNone, kNone};
  }
  if (vekt_pimutex_init(&g.log_lock) != 0) ERR_FATAL(0, 0, 0);
  if (DalDev_AttachByName(TIMETICK_DEVICE_NAME, &g.timer) != DAL_SUCCESS) g.timer = nullptr;
  DalPropHandle props{};
  DalPropValue v{};
  if (DalProp_GetHandleByName("/core/mproc/smp2p", &props) != DAL_SUCCESS ||
      DalProp_GetValue(&props, "smp2p_intr_enabled", 0, &v) != DAL_SUCCESS)
    ERR_FATAL(0, 0, 0);
  const uint8_t *enabled = reinterpret_cast<const uint8_t *>(v.value);
  for (uint32_t i = 0; i < v.length && i < kRemotes; i++)
    if (enabled[i]) g.remotes[i].intr = kIntr[i];
  if (DalDev_AttachById(DALDEVICEID_IPCINT, &g.ipcint) != DAL_SUCCESS) ERR_FATAL(DALDEVICEID_IPCINT, 0, 0);
  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g.intc) != DAL_SUCCESS)
    ERR_FATAL(DALDEVICEID_INTERRUPTCONTROLLER, 0, 0);
  for (uint32_t i = 0; i < kRemotes; i++) {
    remote_state &r = g.remotes[i];
    if (r.intr.in_intr == kNone) continue;
    void *context = reinterpret_cast<void *>((uintptr_t)i);
    if (!dsr_create(&r.dsr, deferred, context, DSR_PRI_HIGH, DSR_CONTEXT_ISR)) ERR_FATAL(i, 0, 0);
    if (IntCtl_RegisterIsr(g.intc, r.intr.in_intr, isr, context, INTCTL_CONFIG(0, INTCTL_TRIGGER_RISING)) !=
        DAL_SUCCESS)
      ERR_FATAL(r.intr.in_intr, i, 0);
  }
  g.ready = true;
}

namespace {

// Remote lock held: lists the new outbound entry, published at once when
// the link is open. *listed false when it was refused (the caller frees it).
int32_t create_locked(remote_state &r, uint32_t remote, smp2p_context *c, bool *listed) {
  int32_t st = SMP2P_EOK;
  *listed = false;
  if (r.state == kOpen) {
    if (find_name(r.out_list, c->name)) st = SMP2P_EEXIST;
  } else if (find_name(r.out_wait, c->name)) {
    st = SMP2P_EEXIST;
  } else if (mproc_list_count(&r.out_wait) >= SMP2P_OUT_ENTRIES) {
    // Our item holds 16 entries: a 17th waiting one could never be
    // published, so it is refused here rather than when the link opens.
    st = SMP2P_EFULL;
  } else {
    st = negotiate(remote);
  }
  if (st == SMP2P_EEXIST || st == SMP2P_EFULL) return st;
  if (r.state == kOpen) {
    int32_t at = our_index_of(r, c->name);
    if (at >= 0) {
      c->index = at;
    } else if ((st = publish(r, c)) != SMP2P_EOK) {
      // A full item is the caller's shortage, not a broken link.
      return st;
    }
    mproc_list_append(&r.out_list, c);
    ring(r);
    st = SMP2P_EOK;
  } else {
    mproc_list_append(&r.out_wait, c);
  }
  *listed = true;
  return st;
}

}  // namespace

extern "C" int32_t smp2p_create(smp2p_context **ctx, uint32_t remote, const char *name) {
  smp2p_context *c = nullptr;
  int32_t st = begin_open(ctx, remote, name, kKindOut, kEvCreate, &c);
  if (st != SMP2P_EOK) return st;
  remote_state &r = g.remotes[remote];
  bool listed;
  {
    vekt_mutex_guard hold(&r.lock);
    st = create_locked(r, remote, c, &listed);
  }
  if (!listed) {
    free_context(c);
    return st;
  }
  *ctx = c;
  return st;
}

extern "C" int32_t smp2p_register(smp2p_context **ctx, uint32_t remote, const char *name) {
  smp2p_context *c = nullptr;
  int32_t st = begin_open(ctx, remote, name, kKindIn, kEvRegister, &c);
  if (st != SMP2P_EOK) return st;
  remote_state &r = g.remotes[remote];
  vekt_pimutex_lock(&r.lock);
  remote_view view{};
  int32_t at = -1;
  if (r.state == kOpen && remote_view_of(r, &view)) at = find_entry(r.in, view, c->name);
  if (at >= 0) {
    if (find_name(r.in_list, c->name)) {
      st = SMP2P_EEXIST;
    } else {
      c->index = at;
      c->last_value = read_entry(r.in, (uint32_t)at).value;
      mproc_list_append(&r.in_list, c);
      signal(c);
      st = SMP2P_EOK;
    }
  } else if (find_name(r.in_wait, c->name)) {
    st = SMP2P_EEXIST;
  } else if (mproc_list_count(&r.in_wait) >= SMP2P_IN_ENTRIES_MAX) {
    st = SMP2P_EFULL;
  } else {
    mproc_list_append(&r.in_wait, c);
    st = SMP2P_ENOENT;
  }
  vekt_pimutex_unlock(&r.lock);
  if (st == SMP2P_EEXIST || st == SMP2P_EFULL) {
    free_context(c);
    return st;
  }
  *ctx = c;
  return st;
}

extern "C" int32_t smp2p_modify(smp2p_context *c, uint32_t clear_mask, uint32_t set_mask, uint32_t flags) {
  if (!valid_handle(c) || c->kind != kKindOut) return SMP2P_EINVAL;
  remote_state &r = g.remotes[c->remote];
  bool lock = !(flags & SMP2P_FLAGS_NO_LOCK);
  if (lock) vekt_pimutex_lock(&r.lock);
  int32_t st = SMP2P_EOK;
  if (r.state != kOpen) {
    st = SMP2P_ENOTOPEN;
  } else if (c->index < 0 || (uint32_t)c->index >= hdr(r.out).valid) {
    st = SMP2P_EINVAL;
  } else {
    log_event(c->remote, kEvModify, set_mask, lock);
    volatile entry &e = out_entry(r.out, (uint32_t)c->index);
    uint32_t value = (e.value & ~clear_mask) | set_mask;
    e.value = value;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!(flags & SMP2P_FLAGS_NO_INTR)) ring(r);
    r.modifies++;
    r.bytes_out += 4;
    c->last_value = value;
  }
  if (lock) vekt_pimutex_unlock(&r.lock);
  return st;
}

extern "C" int32_t smp2p_read(smp2p_context *c, uint32_t *value) {
  if (!valid_handle(c) || c->kind != kKindIn || !value) return SMP2P_EINVAL;
  remote_state &r = g.remotes[c->remote];
  vekt_pimutex_lock(&r.lock);
  int32_t st = SMP2P_EOK;
  remote_view view{};
  if (r.state != kOpen || c->index < 0) {
    st = SMP2P_ENOTOPEN;
  } else if (!remote_view_of(r, &view) || (uint32_t)c->index >= view.valid) {
    st = SMP2P_EINVAL;
  } else {
    log_event(c->remote, kEvRead, (uint32_t)c->index);
    *value = read_entry(r.in, (uint32_t)c->index).value;
    r.bytes_in += 4;
  }
  vekt_pimutex_unlock(&r.lock);
  return st;
}

extern "C" int32_t smp2p_read_nolock(smp2p_context *c, uint32_t *value) {
  if (!valid_handle(c) || c->kind != kKindIn || !value) return SMP2P_EINVAL;
  remote_state &r = g.remotes[c->remote];
  remote_view view{};
  if (r.state != kOpen || c->index < 0) return SMP2P_ENOTOPEN;
  if (!remote_view_of(r, &view) || (uint32_t)c->index >= view.valid) return SMP2P_EINVAL;
  *value = read_entry(r.in, (uint32_t)c->index).value;
  return SMP2P_EOK;
}

extern "C" int32_t smp2p_wait(smp2p_context *c) {
  uint32_t index = 0;
  return smp2p_wait_multiple(&c, 1, &index);
}

extern "C" int32_t smp2p_wait_multiple(smp2p_context **ctx, uint32_t count, uint32_t *index) {
  if (!ctx || count == 0 || !index) return SMP2P_EINVAL;
  for (uint32_t i = 0; i < count; i++)
    if (!valid_handle(ctx[i])) return SMP2P_EINVAL;
  smp2p_context *first = ctx[0];
  // Signals come from the remotes' deferred routines, which take the
  // remote's mutex; marking under the interrupt-free kernel switch is not
  // needed because one runner executes at a time and none of this blocks.
  for (uint32_t i = 0; i < count; i++) {
    if (ctx[i]->waiting) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "smp2p: entry %d already waited on", i);
      for (uint32_t j = 0; j < i; j++) ctx[j]->waiting = false, ctx[j]->waiter = nullptr;
      return SMP2P_ENOMEM;
    }
    ctx[i]->waiting = true;
    ctx[i]->waiter = first;
  }
  for (;;) {
    for (uint32_t i = 0; i < count; i++) {
      if (!ctx[i]->signalled) continue;
      for (uint32_t j = 0; j < count; j++) ctx[j]->waiting = false, ctx[j]->waiter = nullptr;
      ctx[i]->signalled = false;
      vekt_signal_clear(&first->signal, kSignalBit);
      // The others stay signalled: the next wait returns with them at once.
      *index = i;
      return SMP2P_EOK;
    }
    vekt_signal_wait(&first->signal, kSignalBit, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  }
}

void smp2p_remote_isr(uint32_t remote) {
  if (remote >= kRemotes) ERR_FATAL(remote, 0, 0);
  if (!g.ready) return;
  log_event(remote, kEvIntr, 0);
  remote_state &r = g.remotes[remote];
  vekt_pimutex_lock(&r.lock);
  negotiate(remote);
  // An open link still looks its remote item up: the lookup is what finds a
  // header broken since the link opened.
  if (r.state == kOpen && remote_item(remote, r)) {
    take_remote_entries(r);
    remote_view view{};
    bool changed = false;
    if (remote_view_of(r, &view)) {
      for (void *e = mproc_list_first(&r.in_list); e; e = mproc_list_next(e)) {
        auto *c = static_cast<smp2p_context *>(e);
        if (c->index < 0 || (uint32_t)c->index >= view.valid) continue;
        uint32_t value = read_entry(r.in, (uint32_t)c->index).value;
        if (value == c->last_value) continue;
        c->last_value = value;
        changed = true;
        r.changes++;
        signal(c);
      }
      if (!changed) r.idle_intrs++;
      // The remote restarted and says so: acknowledge once per restart.
      volatile header &h = hdr(r.out);
      bool done = (view.flags & kFlagRestartDone) != 0, acked = (h.flags & kFlagRestartAck) != 0;
      if ((view.version_features >> 8 & kFeatureRestartAck) && done != acked) {
        h.flags = h.flags ^ kFlagRestartAck;
        ring(r);
      }
    }
  }
  vekt_pimutex_unlock(&r.lock);
}

void smp2p_reset_state(void) {
  if (g.intc) {
    for (uint32_t i = 0; i < kRemotes; i++)
      if (g.remotes[i].intr.in_intr != kNone) IntCtl_DeregisterIsr(g.intc, g.remotes[i].intr.in_intr);
    DalDev_Detach(g.intc);
  }
  if (g.ipcint) DalDev_Detach(g.ipcint);
  if (g.timer) DalDev_Detach(g.timer);
  for (remote_state &r : g.remotes) {
    for (mproc_list *l : {&r.out_list, &r.out_wait, &r.in_list, &r.in_wait})
      while (auto *c = static_cast<smp2p_context *>(mproc_list_first(l))) {
        mproc_list_remove(l, c);
        free_context(c);
      }
    if (r.dsr) dsr_destroy(r.dsr);
    if (g.ready) vekt_pimutex_destroy(&r.lock);
  }
  if (g.ready) vekt_pimutex_destroy(&g.log_lock);
  g = smp2p_state{};
}
