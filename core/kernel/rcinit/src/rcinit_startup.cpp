// The start-up pass: "RCINIT" walks the groups 0 to 7, runs each group's
// initialisers on "rcinit_worker", creates its tasks and holds the next group
// back until every task of this one has handshaken.
#include <string.h>

#include "err.h"
#include "kernel_platform.h"
#include "memheap.h"
#include "rcecb.h"
#include "rcevt_internal.h"
#include "rcinit_internal.h"
#include "rcinit_msg.h"

// Outside the state rcinit_reset renews: the layer registers it once.
static rcinit_hw_variant_fn g_hw_variant_read;
static void (*g_trace_event)(uint32_t);
static void (*g_trace_event_args)(uint32_t, uint32_t, uint32_t);

namespace {

void trace_args(uint32_t event, uint32_t a1, uint32_t a2) {
  if (void (*trace)(uint32_t, uint32_t, uint32_t) = g_trace_event_args) trace(event, a1, a2);
}

// Until the image hands its table over, the framework walks none: the one
// policy "default" with eight empty groups.
constexpr const rcinit_info *kNoEntries[] = {nullptr};
constexpr rcinit_group kEmptyGroups[RCINIT_GROUPS] = {kNoEntries, kNoEntries, kNoEntries, kNoEntries,
                                                      kNoEntries, kNoEntries, kNoEntries, kNoEntries};
constexpr rcinit_policy_name kEmptyPolicyNames[] = {{"default", 0}};
constexpr const rcinit_group *kEmptyPolicies[] = {kEmptyGroups, nullptr};
constexpr rcinit_table_desc kEmptyTable = {nullptr, 1, kEmptyPolicyNames, 2, kEmptyPolicies};

const rcinit_table_desc *g_image_table = &kEmptyTable;

constexpr rcinit_term_settings kTermDefaults = {
    0, 0, 8500, {2000, 250, 250, 250, 250, 250, 250, 5000}};

constexpr uint32_t kRcinitStack = 0x1800;

constexpr rcinit_state_type fresh_state() {
  rcinit_state_type s{};
  s.group = 0;
  s.tls_key = -1;
  s.rcxh_tls_key = -1;
  s.term_settings = kTermDefaults;
  s.table = &kEmptyTable;
  return s;
}

} // namespace

constinit rcinit_state_type rcinit_state = fresh_state();

namespace {

rcinit_state_type &st = rcinit_state;

bool is_stack_candidate(const rcinit_info *e, const rcinit_info *self) {
  return e->context && e->stack_size && !e->context->stack && e->entry.task && e != self;
}

bool is_initfn(const rcinit_info *e, const rcinit_info *self) {
  return e->entry.init && e->kind == RCINIT_KIND_INIT && e->priority == RCINIT_PRIO_INIT && e->stack_size == 0 &&
         !e->context && e != self;
}

const rcinit_info *self_entry() { return rcinit_lookup("rcinit"); }

// Runs on "rcinit_worker" while "RCINIT" waits.
void run_initfns(rcinit_group list) {
  const rcinit_info *self = self_entry();
  for (uint8_t i = 0; list[i]; ++i) {
    const rcinit_info *e = list[i];
    if (!is_initfn(e, self)) continue;
    st.list_index = i;
    st.running_initfn = e->entry.init;
    const uint32_t function = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e->entry.init));
    trace_args(RCINIT_TRACE_FUNC_ENTER, st.group, function);
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_FUNC_ENTER, st.group, e->hash, e->name);
    e->entry.init();
    trace_args(RCINIT_TRACE_FUNC_EXIT, st.group, function);
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_FUNC_EXIT, st.group, e->hash, e->name);
    st.running_initfn = nullptr;
  }
}

void *worker_main(void *) {
  // The worker is the table's own "rcinit_worker" task: an initialiser it
  // runs that registers for termination is one the framework started.
  vekt_tls_set_specific(st.tls_key, const_cast<rcinit_info *>(rcinit_lookup("rcinit_worker")));
  for (;;) {
    vekt_signal_wait(&st.worker_signal, kWorkerGo, VEKT_SIGNAL_ANY);
    run_initfns(st.worker_list);
    vekt_signal_clear(&st.worker_signal, kWorkerGo);
    vekt_signal_set(&st.worker_signal, kWorkerDone);
  }
  return nullptr;
}

void *task_trampoline(void *argument) {
  const rcinit_info *e = static_cast<const rcinit_info *>(argument);
  uint8_t group = st.group;
  if (!e || !e->context) {
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_TASK_EXIT_NO_CONTEXT, group);
    return nullptr;
  }
  vekt_tls_set_specific(st.tls_key, const_cast<rcinit_info *>(e));
  rcinit_taskfn entry = e->context->entry;
  if (!entry || entry == RCINIT_TASK_NOSTART) return nullptr;
  rcinit_register_add(st.start_register, group, e->name, rcinit_thread_id());
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_TASK_BEGINS, group, e->hash, e->name);
  entry(0);
  // A task that returns has ended normally: the exception texts belong to an
  // exception unwinding the task, which nothing here raises.
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_TASK_EXIT, group, e->hash, e->name);
  return nullptr;
}

void task_create(const rcinit_info *e, rcinit_taskfn entry) {
  rcinit_task_context *ctx = e->context;
  if (ctx->stack) memset(ctx->stack, 0xA5, e->stack_size);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, e->name);
  vekt_thread_attr_set_stack_size(&attr, e->stack_size);
  vekt_thread_attr_set_priority(&attr, static_cast<uint16_t>(e->priority));
  ctx->entry = entry;
  // A task that was never created never handshakes: its group would wait
  // for ever without a word, so a failed creation stops the system here.
  int rc = vekt_thread_create(&ctx->thread, &attr, task_trampoline, const_cast<rcinit_info *>(e));
  if (rc != VEKT_OK) ERR_FATAL(e->hash, rc, st.group);
}

void choose_policy(rcinit_group list) {
  for (uint8_t i = 0; list[i]; ++i) {
    const rcinit_info *e = list[i];
    if (e->kind != RCINIT_KIND_POLICY || !e->entry.policy || e->context || e->stack_size) continue;
    const char *name = e->entry.policy(st.table->policy_names);
    int32_t policy = rcinit_lookup_policy(name);
    if (policy >= 0 && static_cast<uint32_t>(policy) < rcinit_policy_count()) {
      st.policy_chosen = true;
      st.policy = static_cast<uint32_t>(policy);
      st.policy_groups = st.table->policy_table[policy];
    }
    return;
  }
}

// Stacks of the other runtimes' task kinds come from one block per group;
// this image's own tasks get theirs from the RTOS layer.
void size_and_assign_stacks(uint8_t g, const rcinit_info *self) {
  rcinit_group list = st.group_list;
  st.phase = RCINIT_PHASE_STACK_SIZE;
  uint32_t sum = 0;
  for (uint8_t i = 0; list[i]; ++i) {
    const rcinit_info *e = list[i];
    if (!is_stack_candidate(e, self)) continue;
    if (e->kind == RCINIT_KIND_POSIX_TASK || e->kind == RCINIT_KIND_REX_TASK || e->kind == RCINIT_KIND_OTHER_TASK)
      sum = (sum + e->stack_size + kRcinitStackOverhead + 7) & ~7u;
  }
  st.phase = RCINIT_PHASE_STACK_ALLOC;
  if (sum == 0) return;
  sum = (sum + 7) & ~7u;
  auto *block = static_cast<uint8_t *>(sys_malloc(sum + 8));
  if (!block) ERR_FATAL(g, sum, 0);
  rcinit_group_stack &gs = st.stacks[g];
  gs.block = block;
  gs.next = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t{7});
  gs.end = gs.next + sum;
  st.stack_total += sum;

  st.phase = RCINIT_PHASE_STACK_ASSIGN;
  for (uint8_t i = 0; list[i]; ++i) {
    const rcinit_info *e = list[i];
    if (!is_stack_candidate(e, self) || e->kind < RCINIT_KIND_POSIX_TASK || e->kind > RCINIT_KIND_OTHER_TASK)
      continue;
    st.list_index = i;
    uintptr_t next = reinterpret_cast<uintptr_t>(gs.next) + (e->stack_size & ~3u) + kRcinitStackOverhead;
    next = (next + 7) & ~uintptr_t{7};
    if (next > reinterpret_cast<uintptr_t>(gs.end)) {
      // Handing out a stack past the block would let the 0xA5 fill write
      // over whatever follows it; the entry keeps no framework stack.
      if (e->kind == RCINIT_KIND_POSIX_TASK)
        rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_STACK_PAD_POSIX, g, e->name);
      else
        rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_STACK_PAD_VEKT, g, e->name);
      continue;
    }
    e->context->stack = gs.next;
    gs.next = reinterpret_cast<uint8_t *>(next);
  }
}

void run_group_initfns(const rcinit_info *self) {
  st.phase = RCINIT_PHASE_INITFN;
  bool any = false;
  for (rcinit_group l = st.group_list; *l && !any; ++l) any = is_initfn(*l, self);
  if (!any) return;
  st.worker_list = st.group_list;
  vekt_signal_set(&st.worker_signal, kWorkerGo);
  vekt_signal_wait(&st.worker_signal, kWorkerDone, VEKT_SIGNAL_ANY);
  vekt_signal_clear(&st.worker_signal, kWorkerDone);
}

void start_group_tasks(uint8_t g, const rcinit_info *self) {
  st.phase = RCINIT_PHASE_TASKS;
  st.group_started = 0;
  st.define_base = rcevt_getcount_handle(st.define);
  rcinit_group list = st.group_list;
  for (uint8_t i = 0; list[i]; ++i) {
    const rcinit_info *e = list[i];
    if (!e->entry.task || e->priority == RCINIT_PRIO_INIT || !e->stack_size || !e->context || e == self ||
        e->context->entry == RCINIT_TASK_NOSTART)
      continue;
    st.list_index = i;
    switch (e->kind) {
    case RCINIT_KIND_TASK:
      task_create(e, e->entry.task);
      ++st.group_started;
      break;
    case RCINIT_KIND_DAL_TASK:
      ++st.group_started;
      break;
    case RCINIT_KIND_POSIX_TASK:
    case RCINIT_KIND_REX_TASK:
      if (e->context->stack) ++st.group_started;
      else if (e->kind == RCINIT_KIND_POSIX_TASK)
        rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_STACK_CHECK_POSIX, g, e->name);
      else
        rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_STACK_CHECK_REX, g, e->name);
      break;
    default:
      break;
    }
  }
}

void run_groups() {
  const rcinit_info *self = self_entry();
  if (!self) ERR_FATAL(0, 0, 0);
  if (!st.policy_groups) st.policy_groups = st.table->policy_table[st.policy];
  if (st.group >= RCINIT_GROUP_NONE) {
    st.phase = RCINIT_PHASE_IDLE;
    return;
  }
  for (; st.group < RCINIT_GROUPS; ++st.group) {
    uint8_t g = st.group;
    if (void (*trace)(uint32_t) = g_trace_event) trace(46u + g);
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_GROUP_BEGINS, g);

    st.phase = RCINIT_PHASE_POLICY;
    st.group_list = st.policy_groups[g];
    if (!st.policy_chosen) {
      choose_policy(st.group_list);
      st.group_list = st.policy_groups[g];
    }

    size_and_assign_stacks(g, self);
    run_group_initfns(self);
    start_group_tasks(g, self);

    st.phase = RCINIT_PHASE_HANDSHAKE;
    if (st.group_started) rcevt_wait_count_handle(st.define, st.define_base + st.group_started);

    // One acknowledgement releases every task of the group at once.
    st.phase = RCINIT_PHASE_DEFACK;
    rcevt_signal_handle(st.defack);
    st.group_started = 0;
    st.define_base = 0;
  }
  st.group = RCINIT_GROUP_NONE;
  st.phase = RCINIT_PHASE_IDLE;
}

void create_framework_thread(const char *thread_name, const char *entry_name, uint32_t stack, void *(*fn)(void *)) {
  const rcinit_info *e = rcinit_lookup(entry_name);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, thread_name);
  vekt_thread_attr_set_stack_size(&attr, stack);
  vekt_thread_attr_set_priority(&attr, static_cast<uint16_t>(rcinit_lookup_prio(entry_name)));
  vekt_thread_t local = nullptr;
  vekt_thread_t *out = (e && e->context) ? &e->context->thread : &local;
  int rc = vekt_thread_create(out, &attr, fn, nullptr);
  if (rc != VEKT_OK) ERR_FATAL(rc, stack, 0);
}

} // namespace

void rcinit_trace_event_sink_set(void (*sink)(uint32_t event)) { g_trace_event = sink; }
void rcinit_trace_event_args_sink_set(void (*sink)(uint32_t event, uint32_t a1, uint32_t a2)) {
  g_trace_event_args = sink;
}

void rcinit_hw_variant_source_set(rcinit_hw_variant_fn read) {
  __atomic_store_n(&g_hw_variant_read, read, __ATOMIC_RELEASE);
}

// The shutdown waiter is on "ssr:shutdown" before the framework's thread
// exists: a request made while the groups start (a SIGTERM soon after boot)
// is counted and waits for the termination pass, which runs once the
// start-up is done, instead of finding no one to ask and stopping the run
// with nothing shut down.
namespace {
vekt_signal_t g_shutdown;
rcevt_sigex_t g_shutdown_waiter = {&g_shutdown, 1};
}  // namespace

void rcinit_bootstrap(void) {
  vekt_signal_init(&g_shutdown);
  rcevt_register_sigex_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGNAL, &g_shutdown_waiter);
  create_framework_thread("RCINIT", "rcinit", kRcinitStack, rcinit_main);
}

void *rcinit_main(void *) {
  st.phase = RCINIT_PHASE_STARTED;
  vekt_signal_t &shutdown = g_shutdown;
  rcevt_sigex_t &waiter = g_shutdown_waiter;

  rcinit_init();

  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_STARTUP_DONE);
  rcecb_signal_name("initgroups");
  rcevt_signal_name("initgroups");
  st.phase = RCINIT_PHASE_RUNNING;

  vekt_signal_wait(&shutdown, 1, VEKT_SIGNAL_ANY);
  vekt_signal_clear(&shutdown, 1);
  rcevt_unregister_sigex_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGNAL, &waiter);

  st.phase = RCINIT_PHASE_SHUTDOWN;
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_SHUTDOWN);
  rcevt_signal_name("termgroups");
  rcecb_signal_name("termgroups");
  rcinit_terminate();
  rcevt_signal_name("ssr:ack");

  st.phase = RCINIT_PHASE_TERMINATED;
  // Read for its effect: the variant is cached for whoever asks after.
  if (rcinit_hw_variant_fn read = __atomic_load_n(&g_hw_variant_read, __ATOMIC_ACQUIRE)) (void)read();
  vekt_signal_destroy(&shutdown);
  return nullptr;
}

void rcinit_init(void) {
  int32_t policy = rcinit_lookup_policy("default");
  if (policy < 0 || static_cast<uint32_t>(policy) >= rcinit_policy_count()) ERR_FATAL(policy, 0, 0);
  st.policy = static_cast<uint32_t>(policy);

  // A missing set "tms_rcinit" leaves every default.
  // Before the image registers the properties the set is not found and the
  // shutdown keeps its built-in settings.
  kernel_prop_set term_set;
  if (kernel_props()->open_by_name("tms_rcinit", &term_set) == 0) rcinit_term_settings_read(&term_set);

  rcevt_init();
  rcinit_registers_init();
  // No code raises through the exception frames; only their key is kept.
  if (st.rcxh_tls_key < 0 && vekt_tls_create_key(&st.rcxh_tls_key, nullptr) != VEKT_OK) st.rcxh_tls_key = -1;

  static const char *const term_names[RCINIT_GROUPS] = {"rci:term:0", "rci:term:1", "rci:term:2", "rci:term:3",
                                                         "rci:term:4", "rci:term:5", "rci:term:6", "rci:term:7"};
  for (uint32_t g = 0; g < RCINIT_GROUPS; ++g) st.term[g] = rcevt_create_name(term_names[g]);
  st.define = rcevt_create_name("rci:define");
  st.defack = rcevt_create_name("rci:defack");
  if (!st.define || !st.defack) ERR_FATAL(st.define, st.defack, 0);

  st.policy_groups = st.table->policy_table[st.policy];
  st.group = 0;
  int rc = vekt_tls_create_key(&st.tls_key, nullptr);
  if (rc != VEKT_OK) ERR_FATAL(rc, 0, 0);

  vekt_signal_init(&st.worker_signal);
  create_framework_thread("rcinit_worker", "rcinit_worker", rcinit_lookup_stksz("rcinit_worker"), worker_main);

  run_groups();
}

void rcinit_handshake_startup(void) {
  const rcinit_info *e = rcinit_self_info();
  if (!e) {
    rcinit_caller c = rcinit_identify_caller();
    rcinit_msg(RCINIT_MSG_ERROR, RCINIT_MSG_NOT_IN_FRAMEWORK, st.group, c.hash, c.name);
    return;
  }
  if (st.group == 0 && st.phase == RCINIT_PHASE_INITFN) {
    // Spawned by an initialiser of group 0, which waits for this bit.
    rcinit_register_mark(st.start_register);
    trace_args(RCINIT_TRACE_HANDSHAKE, st.group, e->hash);
    rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_HANDSHAKE, st.group, e->hash, e->name);
    if (st.spawn_live) vekt_signal_set(&st.spawn_signal, kSpawnHandshake);
    return;
  }
  uint32_t n = rcevt_getcount_handle(st.defack) + 1;
  rcinit_register_mark(st.start_register);
  trace_args(RCINIT_TRACE_HANDSHAKE, st.group, e->hash);
  rcinit_msg(RCINIT_MSG_INFO, RCINIT_MSG_HANDSHAKE, st.group, e->hash, e->name);
  rcevt_signal_handle(st.define);
  rcevt_wait_count_handle(st.defack, n);
}

void rcinit_spawn_task(const rcinit_info *info, rcinit_taskfn entry) {
  if (!info || !entry || rcinit_group_of_name(info->name) != 0 || st.group != 0 ||
      st.phase != RCINIT_PHASE_INITFN || info->entry.task)
    ERR_FATAL(info, entry, st.phase);
  vekt_signal_init(&st.spawn_signal);
  st.spawn_live = true;
  if (!info->context || info->context->entry != RCINIT_TASK_NOSTART) {
    if (info->kind != RCINIT_KIND_TASK || !info->context) ERR_FATAL(info->hash, info->kind, 0);
    task_create(info, entry);
    vekt_signal_wait(&st.spawn_signal, kSpawnHandshake, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  }
  st.spawn_live = false;
  vekt_signal_destroy(&st.spawn_signal);
}

extern "C" void rcinit_image_table_set(const rcinit_table_desc *table) {
  g_image_table = table ? table : &kEmptyTable;
  rcinit_state.table = g_image_table;
}

void rcinit_table_select(const rcinit_table_desc *table) {
  rcinit_state.table = table ? table : g_image_table;
}

void rcinit_reset() {
  const rcinit_table_desc *table = rcinit_state.table;
  rcinit_state = fresh_state();
  rcinit_state.table = table;
  // Contexts live in the table's zero-initialised memory and keep the last
  // boot's threads.
  for (uint32_t i = 0; i + 1 < table->name_index_count; ++i) {
    rcinit_task_context *ctx = table->name_index[i].info->context;
    if (ctx) memset(ctx, 0, sizeof *ctx);
  }
  rcevt_reset();
}
