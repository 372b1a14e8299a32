// The framework tests' own start-up table.
#include "rcinit_test_table.h"

#include <string>

#include "rcinit_table_build.h"
#include "rcinit_test_env.h"
#include "vekt.h"

namespace rct {

// Supplies small initialisers and tasks whose behaviour shows up in the log and in this shared
// record. The group arrays feed both the default policy and the name index, and test_table ties
// these together for the framework. A task that sets a ready flag does so before its handshake,
// since the handshake may release the code that reads it. After that, tasks wait for their group's
// termination event, park for good or, in one case, return.
observed seen;

namespace {

void note_init(const char *name) { note(std::string("init ") + name + " on " + thread_name()); }

void note_task(const char *name) {
  vekt_thread_t self = vekt_thread_get_id();
  // Read from the running thread and not from the table, so a test can tell whether the table's
  // values were applied.
  note(std::string("task ") + name + " prio " + std::to_string(vekt_thread_get_priority(self)) + " stack " +
       std::to_string(self->tcb.tx_thread_stack_size));
}

// A task that stops at its group's termination event; a mute one never says
// it has stopped.
[[noreturn]] void stopping_task(const char *name, uint32_t group, bool acknowledges, rcinit_termfn termfn = nullptr) {
  // The signal and the waiter that points to it live in this frame. They stay valid for the later
  // termination event because the function never returns.
  vekt_signal_t stop;
  vekt_signal_init(&stop);
  rcevt_sigex_t waiter = {&stop, 0x1};
  // Must come before the start-up handshake: otherwise the group could count as started while its
  // termination event still lacks this registrant.
  rcinit_register_term_group(group, RCEVT_SIGEX_TYPE_SIGNAL, &waiter);
  if (termfn) rcinit_register_termfn_group(group, termfn);
  note_task(name);
  rcinit_handshake_startup();
  vekt_signal_wait(&stop, 0x1, VEKT_SIGNAL_ANY);
  note(std::string("stop ") + name);
  // When g3_mute skips this, group 3 stays at 1 of 2 answers and only a time-out can end its wait.
  if (acknowledges) rcinit_handshake_term();
  // Nothing here sets bit 0x2, so the task stays blocked even if bit 0x1 is still set.
  for (;;) vekt_signal_wait(&stop, 0x2, VEKT_SIGNAL_ANY);
}

// Nothing sets the local signal, so the thread stays alive without using the processor. Returning
// would end the task, as g4_done does.
[[noreturn]] void park() {
  vekt_signal_t never;
  vekt_signal_init(&never);
  for (;;) vekt_signal_wait(&never, 0x1, VEKT_SIGNAL_ANY);
}

void g0_first() { note_init("g0_first"); }
void g0_last() { note_init("g0_last"); }

void spawned_main(uint32_t) {
  note_task("g0_spawned");
  // Set before the handshake, which releases the more urgent spawner; set afterwards, the flag
  // could still be false when the spawner reads it.
  seen.spawned_ready_when_spawn_returned = true;
  rcinit_handshake_startup();
  park();
}

void g0_spawner() {
  note_init("g0_spawner");
  seen.spawned_ready_when_spawn_returned = false;
  rcinit_spawn_task(rcinit_lookup("g0_spawned"), spawned_main);
  note(std::string("spawn returned ready=") + (seen.spawned_ready_when_spawn_returned ? "1" : "0"));
}

void g0_termfn(void *) { seen.g0_termfn_ran = true; }
void g0_term_main(uint32_t) { stopping_task("g0_term", 0, true, g0_termfn); }

void g1_init() { note_init("g1_init"); }
void g1_fast_main(uint32_t) {
  note_task("g1_fast");
  seen.g1_fast_ready = true;
  rcinit_handshake_startup();
  park();
}
void g1_slow_main(uint32_t) {
  note_task("g1_slow");
  // If group 2 did not wait for this handshake, g2_check would run during these 50 ms and see
  // g1_slow_ready false.
  vekt_timer_sleep_nondeferrable(50 * VEKT_COUNTS_PER_MS);
  seen.g1_slow_ready = true;
  rcinit_handshake_startup();
  park();
}

void g2_termfn(void *) { seen.g2_termfn_ran = true; }
// An initialiser registering for termination, as the image's USB start does.
void g2_check() {
  note_init("g2_check");
  seen.g2_saw_both_ready = seen.g1_fast_ready && seen.g1_slow_ready;
  rcinit_register_termfn_group(2, g2_termfn);
}

// The argument points to the milliseconds left of the group's time-out, 0 here once g3_mute has
// used up group 3's 250 ms.
void g3_termfn(void *remaining) { seen.g3_termfn_remaining_ms = *static_cast<uint32_t *>(remaining); }
void g3_ack_main(uint32_t) { stopping_task("g3_ack", 3, true, g3_termfn); }
void g3_mute_main(uint32_t) { stopping_task("g3_mute", 3, false); }

void g6_twice_main(uint32_t) {
  note_task("g6_twice");
  rcinit_handshake_startup();
  note("g6_twice first handshake returned");
  rcinit_handshake_startup();
  note("g6_twice second handshake returned");
  park();
}

// A task whose work is done once it has handshaken: it returns.
void g4_done_main(uint32_t) {
  note_task("g4_done");
  rcinit_handshake_startup();
}

void g7_termfn(void *remaining) { seen.g7_termfn_remaining_ms = *static_cast<uint32_t *>(remaining); }
void g7_term_main(uint32_t) { stopping_task("g7_term", 7, true, g7_termfn); }

RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800);
RCINIT_TASK(rcinit, nullptr, 71, 0x1800);
RCINIT_INIT(rcinit_startup, nullptr);
RCINIT_INIT(g0_first, g0_first);
RCINIT_INIT(g0_spawner, g0_spawner);
// Less urgent than the worker: it runs only once the spawning initialiser
// waits for its handshake.
RCINIT_TASK(g0_spawned, nullptr, 80, 0x800);
RCINIT_INIT(g0_last, g0_last);
RCINIT_TASK(g0_term, g0_term_main, 50, 0x1000);
RCINIT_INIT(g1_init, g1_init);
RCINIT_TASK(g1_fast, g1_fast_main, 40, 0x1000);
// Less urgent than the worker (70) and "RCINIT" (71), so it gets the processor only while both are
// waiting.
RCINIT_TASK(g1_slow, g1_slow_main, 90, 0x2000);
RCINIT_INIT(g2_check, g2_check);
RCINIT_TASK(g3_ack, g3_ack_main, 60, 0x1000);
RCINIT_TASK(g3_mute, g3_mute_main, 61, 0x1000);
// More urgent than "RCINIT", so its second handshake comes while group 6 is
// still the current group.
RCINIT_TASK(g6_twice, g6_twice_main, 65, 0x1000);
RCINIT_TASK(g4_done, g4_done_main, 62, 0x1000);
RCINIT_TASK(g7_term, g7_term_main, 45, 0x1000);

// The null ends the list. Initialisers run in the order given here, whatever tasks stand between
// them, so g0_spawner must stay ahead of g0_last.
constexpr const rcinit_info *group_0[] = {
    RCINIT_REF(rcinit_worker), RCINIT_REF(g0_first), RCINIT_REF(rcinit),   RCINIT_REF(g0_spawner),
    RCINIT_REF(g0_spawned),    RCINIT_REF(g0_last),  RCINIT_REF(g0_term), RCINIT_REF(rcinit_startup),
    nullptr,
};
constexpr const rcinit_info *group_1[] = {RCINIT_REF(g1_fast), RCINIT_REF(g1_init), RCINIT_REF(g1_slow), nullptr};
constexpr const rcinit_info *group_2[] = {RCINIT_REF(g2_check), nullptr};
constexpr const rcinit_info *group_3[] = {RCINIT_REF(g3_ack), RCINIT_REF(g3_mute), nullptr};
constexpr const rcinit_info *group_4[] = {RCINIT_REF(g4_done), nullptr};
// An empty group is just the terminator; the pass still announces it.
constexpr const rcinit_info *group_5[] = {nullptr};
constexpr const rcinit_info *group_6[] = {RCINIT_REF(g6_twice), nullptr};
constexpr const rcinit_info *group_7[] = {RCINIT_REF(g7_term), nullptr};

constexpr rcinit_group policy_default[RCINIT_GROUPS] = {group_0, group_1, group_2, group_3,
                                                        group_4, group_5, group_6, group_7};

// Tests and g0_spawner find entries by name, so a new group array has to be named here as well as
// in the policy.
RCINIT_NAME_INDEX(name_index, group_0, group_1, group_2, group_3, group_4, group_5, group_6, group_7);

constexpr rcinit_policy_name policy_names[] = {{"default", 0}};
constexpr const rcinit_group *policy_table[] = {policy_default, nullptr};

} // namespace

const rcinit_table_desc test_table = {
    name_index.data(), static_cast<uint32_t>(name_index.size() + 1), policy_names, 2, policy_table,
};

} // namespace rct
