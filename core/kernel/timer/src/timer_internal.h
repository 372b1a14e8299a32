// The timer services' records and their one state instance, shared by the
// list, interface, task and group files.
#ifndef TIMER_INTERNAL_H
#define TIMER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "f3_msg.h"
#include "kernel_platform.h"
#include "queue.h"
#include "timer.h"
#include "vekt.h"

constexpr uint32_t kTimerRecords = 64;
constexpr uint32_t kTimerBins = 64;
constexpr uint32_t kTimerSlaveCommands = 50;
// Slave commands that the callbacks of loaded applications' timers may hold
// at once: an application timer that fires faster than the slave runs drops
// its own expiries, never the firmware's commands.
constexpr uint32_t kTimerAppSlaveCommands = 16;
constexpr uint32_t kTimerWatchers = 4;

constexpr uint32_t kRecordInUse = 0x0CACACAC;
constexpr uint32_t kRecordFree = 0x0BABABAB;

constexpr uint64_t kBinBits = 0x493E00;       // about 250 ms of ticks
constexpr uint64_t kEarlyTolerance = 1920;    // 100 us
constexpr uint64_t kLateLimit = 192000;       // 10 ms
constexpr uint64_t kCountMask = (1ull << 56) - 1;

// The timer services' F3 messages.
#define TIMER_F3_SSID F3_SSID_TIME

// The calling thread's name, at most 12 characters, for the F3 messages.
struct timer_task_name {
  char text[13];
};
timer_task_name timer_caller_name();

constexpr uint32_t kTaskSigInterrupt = 0x1;
constexpr uint32_t kTaskSigProcess = 0x2;
constexpr uint32_t kSlaveSigCommands = 0x1;
constexpr uint32_t kSlaveSigOther = 0x2;
constexpr uint32_t kSleepSig = 0x8;

constexpr uint32_t kTimerIrq = 38;
constexpr uint32_t kTimerIrqTrigger = 2;

// Reason codes of a match programming, kept in its ring.
enum timer_match_reason : uint32_t {
  MATCH_PASS_END = 1,
  MATCH_ARM = 2,
  MATCH_DEFER = 3,
  MATCH_UNDEFER = 4,
  MATCH_GROUP_DISABLE = 5,
  MATCH_GROUP_ENABLE = 6,
  MATCH_CLEAR = 7,
  MATCH_PAUSE = 8,
  MATCH_RESUME = 9,
  MATCH_TASK_TIMERS = 10,
};

struct timer_bin_type;

// The record that carries an armed or paused timer: 152 bytes, laid out as
// on the module's ABI (64-bit fields on 8-byte boundaries).
struct timer_active_struct {
  queue_link_type link;
  uint32_t index;
  timer_group_type *group;
  vekt_signal_t *signal;
  vekt_thread_t owner;
  uint32_t mask;
  timer_t1_cb_type data_cb;
  timer_t2_cb_type time_cb;
  timer_cb_data_type data;
  uint8_t kind;
  uint8_t pad0[3];
  timer_group_type *list; // the active list or a disabled group; null on none
  uint32_t pad1;
  uint64_t expiry;        // absolute; while paused the ticks that were left
  uint64_t reload;        // 0 for one-shot
  uint64_t start;
  uint64_t time_passed;   // in the caller's unit
  uint64_t time_ticks;
  uint64_t reload_passed;
  uint64_t reload_ticks;
  uint8_t unit;
  uint8_t pad2[3];
  timer_active_struct *next;
  timer_active_struct *prev;
  timer_bin_type *bin;
  uint32_t record_word;
  timer_type *timer;
  uint8_t slave_index;
  uint8_t slave_flag;
  uint8_t pad3[2];
  uint32_t owner_word;
  uint32_t caller_tag;
  uint32_t spare[3];
};
static_assert(sizeof(timer_active_struct) == 152, "active timer record is 152 bytes");
static_assert(offsetof(timer_active_struct, kind) == 36);
static_assert(offsetof(timer_active_struct, list) == 40);
static_assert(offsetof(timer_active_struct, expiry) == 48);
static_assert(offsetof(timer_active_struct, reload_ticks) == 96);
static_assert(offsetof(timer_active_struct, unit) == 104);
static_assert(offsetof(timer_active_struct, record_word) == 120);
static_assert(offsetof(timer_active_struct, caller_tag) == 136);

// One expiry bin: 40 bytes.
struct timer_bin_type {
  timer_active_struct *first;
  timer_active_struct *last;
  uint64_t lower;
  uint64_t upper;
  uint32_t count;
  timer_bin_type *next;
  timer_bin_type *prev;
  uint32_t pad;
};
static_assert(sizeof(timer_bin_type) == 40, "expiry bin is 40 bytes");
static_assert(offsetof(timer_bin_type, lower) == 8);
static_assert(offsetof(timer_bin_type, count) == 24);

// A callback handed to the slave task: 56 bytes.
struct timer_slave_cmd {
  queue_link_type link;
  uint32_t kind; // 1 data callback, 2 time callback
  timer_type *timer;
  timer_t1_cb_type data_cb;
  timer_t2_cb_type time_cb;
  uint32_t pad0;
  uint64_t elapsed_ms;
  timer_cb_data_type data;
  uint8_t slave_index;
  uint8_t application; // 1: a loaded application's timer, counted in its share
  uint8_t pad1[2];
  uint32_t spare[4];
};
static_assert(sizeof(timer_slave_cmd) == 56, "slave command is 56 bytes");
static_assert(offsetof(timer_slave_cmd, elapsed_ms) == 24);

static_assert(sizeof(timer_type) == 64, "timer record is 64 bytes");
static_assert(offsetof(timer_type, last_expiry) == 32);
static_assert(offsetof(timer_type, state) == 48);
static_assert(offsetof(timer_type, owner_word) == 56);
static_assert(sizeof(timer_group_type) == 16, "timer group is 16 bytes");

constexpr uint32_t kSlaveCmdData = 1;
constexpr uint32_t kSlaveCmdTime = 2;

// A diagnostic ring: written, never read back by the services.
template <typename T, uint32_t N>
struct timer_ring {
  T entries[N];
  uint32_t next;
  void put(const T &e) {
    entries[next] = e;
    next = (next + 1) % N;
  }
};

struct timer_match_event {
  uint32_t event; // 0 interrupt seen, 1 pass start, 2 pass end, 3 programmed
  uint64_t count;
  uint64_t match;
};
struct timer_match_prog {
  uint64_t count_after;
  uint64_t value;
  timer_type *timer;
  uint64_t request_time;
  uint64_t requested;
  uint32_t reason;
};
struct timer_arm_entry {
  timer_type *timer;
  uint64_t time;
  uint64_t expiry;
};
struct timer_expiry_entry {
  uint32_t pass;
  timer_type *timer;
  uint64_t time;
  uint64_t expiry;
  uint64_t start;
  uint32_t notification; // 1 signal, 2 data callback, 4 time callback
  void *target;
  uint8_t slave_index;
};
struct timer_notify_entry {
  timer_type *timer;
  vekt_thread_t owner;
  uint32_t kind;
  uint64_t start;
  uint64_t duration;
};
struct timer_defer_entry {
  uint32_t count;
  uint64_t time;
  uint32_t what; // 3 deferral, 4 its end
};
struct timer_slave_entry {
  timer_type *timer;
  uint64_t start;
  uint64_t duration;
  uint32_t kind; // 2 data callback, 4 time callback
  void *callback;
};
struct timer_slave_choice {
  uint8_t level; // 255 minus the arming thread's priority
  uint8_t slave;
};

struct timer_watcher {
  uint8_t kind;
  void *object;
  uint32_t mask;
};

// How the timer task registers its interrupt.
struct timer_isr_registration {
  int (*register_isr)(void *intc, uint32_t line, void (*isr)(void *), void *context, uint32_t trigger);
  uint32_t irq;
  uint32_t trigger;
};

struct timer_state_type {
  // The active list; its next anchors the ring of every group ever used.
  timer_group_type active;
  bool lists_ready;

  timer_active_struct records[kTimerRecords];
  queue_type free_records;
  bool pool_ready;

  timer_bin_type bins[kTimerBins];
  timer_bin_type *free_bins;
  timer_bin_type *bins_head;
  timer_bin_type *bins_tail;

  uint32_t active_count;
  uint32_t in_use_count;
  uint32_t paused_count;
  uint32_t processed;
  uint32_t pass_counter;

  timer_active_struct *first_non_defer;

  uint64_t last_match;      // last requested
  uint64_t device_match;    // what the device reported programmed
  uint64_t last_prog_time;
  uint64_t last_attempt_time;
  uint64_t isr_time;
  uint64_t judged_isr_time;  // the interrupt the last lateness check looked at

  uint8_t processing;
  uint8_t match_follows_all;
  int32_t defer_count;

  uint64_t task_warn_ticks;
  uint64_t task_fatal_ticks;
  uint64_t slave_warn_ticks;
  uint64_t slave_fatal_ticks;

  vekt_mutex_t lock;
  vekt_mutex_t trace_lock;
  bool lock_ready;
  vekt_signal_t task_signal;
  vekt_signal_t slave_signal;

  timer_isr_registration isr_reg;
  void *intc;      // the interrupt controller's handle
  void *timetick;  // the system timer's handle
  vekt_thread_t timer_thread;
  bool initialised;

  queue_type slave_free;
  queue_type slave_pending;
  timer_slave_cmd slave_cmds[kTimerSlaveCommands];
  uint32_t app_cmds_pending;  // applications' commands posted, not yet run
  uint32_t app_cmd_drops;     // applications' expiries dropped for want of share
  uint8_t slave_thresholds[1];

  timer_watcher watchers[kTimerWatchers];
  uint32_t watcher_count;

  timer_ring<timer_match_event, 64> ring_match_events;
  timer_ring<timer_match_prog, 32> ring_match_prog;
  timer_ring<timer_arm_entry, 64> ring_arm;
  timer_ring<timer_expiry_entry, 128> ring_expiry;
  timer_ring<timer_notify_entry, 32> ring_notify;
  timer_ring<timer_defer_entry, 8> ring_defer;
  timer_ring<timer_slave_entry, 30> ring_slave;
  timer_ring<timer_slave_choice, 1000> ring_slave_choice;
};

extern timer_state_type timer_state;

// The count, and conversions through the system timer.
uint64_t timer_now();
uint64_t timer_to_ticks(uint64_t value, timer_unit_type unit);
uint64_t timer_from_ticks(uint64_t ticks, timer_unit_type unit);

// Set-up done by whichever comes first, timer_def or timer_init.
void timer_lists_prepare();
void timer_pool_prepare();
void timer_lock_prepare();

// Records (main lock held).
timer_active_struct *timer_record_of(const timer_type *timer); // null when it has none
timer_active_struct *timer_record_take();
void timer_record_free(timer_active_struct *r);

// Lists (main lock held).
void timer_list_insert(timer_active_struct *r, timer_group_type *list);
void timer_list_remove(timer_active_struct *r);
void timer_list_append(timer_active_struct *r, timer_group_type *list);
void timer_first_non_defer_recompute();
void timer_match_update(timer_match_reason reason);
void timer_match_program(uint64_t value, uint64_t now, bool forced, timer_match_reason reason, timer_type *timer);
bool timer_group_in_ring(const timer_group_type *group);
timer_group_type *timer_group_resolve(timer_group_type *group);

// A difference of two count readings across a wrap of the 56-bit count.
inline uint64_t timer_count_diff(uint64_t later, uint64_t earlier) { return (later - earlier) & kCountMask; }

// The slave task's loop, and the posting of a callback to it.
void timer_slave_main(uint32_t);
void timer_slave_post(const timer_slave_cmd &cmd);

// Test support, so that a test can boot a fresh board and start the
// services again: the devices are detached while the kernel still runs,
// the state is forgotten once it has stopped.
void timer_reset_devices();
void timer_reset_state();

#endif
