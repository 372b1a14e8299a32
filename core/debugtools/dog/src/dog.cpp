// The watchdog task "dog": kicks the hardware every 100 ms, guards the
// start-up framework for 40 s, and once a second counts down each client's
// time-out; an overdue client is a fatal error with its slot as the value.
#include <stdio.h>
#include <string.h>

#include "dal.h"
#include "dog.h"
#include "dog_internal.h"
#include "err.h"
#include "intctl.h"
#include "rcevt.h"
#include "rcinit.h"
#include "timer.h"
#include "tx_api.h"
#include "vekt.h"

// The task first kicks the hardware through start-up, until the init-groups signal replaces the
// start-up guard, then settles into a loop of ten kicks and one pass over the client table.
// Clients register a key for a slot, hold the slot number XORed with a constant as their handle,
// and refill their countdown by reporting; the pass counts it down. dog_init has to run before the
// first registration, because it creates the mutex and marks the slots free.
dog_client dog_client_table[DOG_CLIENT_SLOTS];

namespace {

// Three distinct bits of the one signal object g_sig, so a single wait can cover the kick timer,
// the init-groups event and the start-up guard.
constexpr uint32_t kKickSig = 0x800;
constexpr uint32_t kInitGroupsSig = 0x8000;
constexpr uint32_t kStartupSig = 0x10000;
constexpr uint32_t kFree = 0xFFFFFFFFu;
constexpr uint32_t kIntctlTrigger = 4;

// The dump tools know these failures by their file and line.
#define DOG_SITE(name, line, file) constexpr err_fatal_const name = {line, ERR_FATAL_FORMAT, file}
DOG_SITE(kBark, 1164, "dog.c");
DOG_SITE(kNameUnreadable, 1298, "dog.c");
DOG_SITE(kNoFreeSlot, 1328, "dog.c");
DOG_SITE(kStartupTimeout, 1569, "dog.c");
DOG_SITE(kClientOverdue, 1677, "dog.c");
DOG_SITE(kBadBlock, 1736, "dog.c");
DOG_SITE(kBadUnblock, 1786, "dog.c");
DOG_SITE(kBadPeriod, 1896, "dog.c");
DOG_SITE(kBadDeregister, 1922, "dog.c");
DOG_SITE(kNoIntctl, 201, "HALdog.c");
#undef DOG_SITE

struct dog_state_type {
  uint8_t paused = 0;
  uint8_t monitoring = 1;
  uint8_t startup_guard = 1;
  // What was left of the kick period when the timer was paused; resuming arms the timer with it.
  uint32_t kick_remaining_ms = DOG_KICK_PERIOD_MS;
  bool timers_ready = false;
};
dog_state_type g_state;
vekt_mutex_t g_mutex;
vekt_signal_t g_sig;
timer_type g_kick_timer;
timer_type g_startup_timer;
rcevt_sigex_t g_initgroups_waiter;
DalDeviceHandle *g_intc;

// The key is what marks a slot free to the search and the check; the other fields are only put
// into a known state.
void free_slot(dog_client &c) {
  memset(c.name, ' ', sizeof c.name);
  c.countdown = kFree;
  c.timeout = 0;
  c.key = kFree;
  c.blocked = 0;
  c.reserved = 255;
}

// The slot of a handle, or -1.
int slot_of(dog_handle handle) {
  // XOR undoes itself, so 0x600DF1D1 gives slot 1. A zero or foreign handle leaves a large
  // unsigned number, which the one upper bound rejects.
  uint32_t slot = handle ^ DOG_HANDLE_XOR;
  return slot < DOG_CLIENT_SLOTS ? (int)slot : -1;
}

void arm_kick(uint32_t ms) { timer_set(&g_kick_timer, ms, 0, TIMER_UNIT_MSEC); }

void bark_isr(void *) {
  // The kick restarts the counter, so the error path gets time to finish before the bite.
  dog_hw_kick();
  err_fatal_raise(&kBark, 0, 0, 0);
}

uint32_t wait_for(uint32_t mask) {
  uint32_t bits = vekt_signal_wait(&g_sig, mask, VEKT_SIGNAL_ANY);
  return bits & mask;
}

void startup_phase() {
  for (;;) {
    uint32_t bits = wait_for(kKickSig | kInitGroupsSig | kStartupSig);
    if (bits & kKickSig) {
      vekt_signal_clear(&g_sig, kKickSig);
      dog_hw_kick();
      arm_kick(DOG_KICK_PERIOD_MS);
    }
    // Tested before the init-groups bit: if both arrive in one wake-up, the time-out wins.
    if (bits & kStartupSig) {
      vekt_signal_clear(&g_sig, kStartupSig);
      err_fatal_raise(&kStartupTimeout, 0, 0, 0);
    }
    if (bits & kInitGroupsSig) {
      vekt_signal_clear(&g_sig, kInitGroupsSig);
      // Stops the guard, since the main loop no longer waits for its signal.
      timer_clr(&g_startup_timer, TIMER_UNIT_MSEC, nullptr);
      dog_hw_kick();
      return;
    }
  }
}

}  // namespace

void dog_reset_state() {
  g_state = dog_state_type{};
  g_intc = nullptr;
  dog_hw_reset_state();
}

void dog_kick_timer_pause(bool pause) {
  // Ignoring a repeated pause matters: a second one would overwrite the saved remaining time with
  // that of a stopped timer.
  if (!g_state.timers_ready || pause == (g_state.paused != 0)) return;
  if (pause) {
    uint64_t remaining = 0;
    timer_clr(&g_kick_timer, TIMER_UNIT_MSEC, &remaining);
    g_state.kick_remaining_ms = (uint32_t)remaining;
    g_state.paused = 1;
  } else {
    g_state.paused = 0;
    // With nothing left, 1 ms is used so that the timer is still armed with a non-zero time.
    arm_kick(g_state.kick_remaining_ms ? g_state.kick_remaining_ms : 1);
  }
}

extern "C" void dog_init(void) {
  vekt_pimutex_init(&g_mutex);
  for (dog_client &c : dog_client_table) free_slot(c);
}

extern "C" void dog_check_clients(void) {
  vekt_pimutex_lock(&g_mutex);
  if (g_state.monitoring == 1) {
    for (uint32_t i = 0; i < DOG_CLIENT_SLOTS; i++) {
      dog_client &c = dog_client_table[i];
      if (c.key == kFree) continue;
      // Overdue when a whole check period passed with the countdown spent:
      // a client of T seconds that reports at least every T seconds is
      // never found at 0, and one that stops is found in T to T + 1 s.
      if (c.countdown != 0) {
        // With a time-out of 2 s and no report, successive passes go 2 to 1, 1 to 0, and the third
        // raises the error.
        c.countdown--;
      } else if (c.timeout == 0 || c.blocked) {
        c.countdown = 255;
      } else {
        err_fatal_raise(&kClientOverdue, i, 0, 0);
      }
    }
  }
  vekt_pimutex_unlock(&g_mutex);
}

extern "C" void dog_task(uint32_t) {
  vekt_signal_init(&g_sig);
  timer_def(&g_kick_timer, nullptr, TIMER_NOTIFY_SIGNAL, &g_sig, kKickSig);
  timer_def(&g_startup_timer, nullptr, TIMER_NOTIFY_SIGNAL, &g_sig, kStartupSig);
  // Set only after both timers are defined; until then dog_kick_timer_pause returns without
  // touching them.
  g_state.timers_ready = true;
  g_initgroups_waiter = {&g_sig, kInitGroupsSig};
  rcevt_register_sigex_name("initgroups", RCEVT_SIGEX_TYPE_SIGNAL, &g_initgroups_waiter);
  rcinit_handshake_startup();

  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g_intc) != DAL_SUCCESS ||
      IntCtl_RegisterIsr(g_intc, DOG_BARK_IRQ, bark_isr, nullptr, INTCTL_CONFIG(0, kIntctlTrigger)) != 0)
    err_fatal_raise(&kNoIntctl, 0, 0, 0);
  // The bark handler is registered first, so a bark finds it in place once the counter is
  // programmed.
  dog_hw_program();

  arm_kick(DOG_KICK_PERIOD_MS);
  if (g_state.startup_guard) timer_set(&g_startup_timer, DOG_STARTUP_GUARD_MS, 0, TIMER_UNIT_MSEC);
  dog_hw_kick();
  startup_phase();

  for (;;) {
    // Ten waits of 100 ms make up the one-second step in which countdowns are measured.
    for (int i = 0; i < 10; i++) {
      arm_kick(DOG_KICK_PERIOD_MS);
      wait_for(kKickSig);
      dog_hw_kick();
      vekt_signal_clear(&g_sig, kKickSig);
    }
    dog_check_clients();
  }
}

extern "C" dog_handle dog_register(uint32_t key, uint32_t timeout_ms) {
  char name[DOG_NAME_SIZE] = {};
  if (vekt_thread_get_name(name, DOG_NAME_SIZE) == -4) err_fatal_raise(&kNameUnreadable, key, 0, 0);
  name[DOG_NAME_SIZE - 1] = 0;
  vekt_pimutex_lock(&g_mutex);
  int slot = -1;
  // The whole table is searched for the key before a free slot is taken, so a client that
  // registers again keeps its slot and handle even if an earlier slot is free.
  for (uint32_t i = 0; i < DOG_CLIENT_SLOTS && slot < 0; i++)
    if (dog_client_table[i].key == key) slot = (int)i;
  for (uint32_t i = 0; i < DOG_CLIENT_SLOTS && slot < 0; i++)
    if (dog_client_table[i].key == kFree) slot = (int)i;
  if (slot < 0) {
    vekt_pimutex_unlock(&g_mutex);
    err_fatal_raise(&kNoFreeSlot, key, 0, 0);
  }
  dog_client &c = dog_client_table[slot];
  memset(c.name, 0, sizeof c.name);
  memcpy(c.name, name, strnlen(name, DOG_NAME_SIZE - 1));
  c.key = key;
  c.blocked = 0;
  // Rounds to the nearest second: 1499 ms gives 1, 1500 gives 2, and 499 gives 0, which is never
  // overdue.
  c.timeout = c.countdown = (timeout_ms + 500) / 1000;
  c.reserved = 255;
  vekt_pimutex_unlock(&g_mutex);
  return (uint32_t)slot ^ DOG_HANDLE_XOR;
}

extern "C" void dog_deregister(dog_handle handle) {
  int slot = slot_of(handle);
  if (slot < 0) err_fatal_raise(&kBadDeregister, handle, 0, 0);
  vekt_pimutex_lock(&g_mutex);
  free_slot(dog_client_table[slot]);
  vekt_pimutex_unlock(&g_mutex);
}

extern "C" void dog_client_report(dog_handle handle) {
  int slot = slot_of(handle);
  if (slot < 0) return;
  dog_client_table[slot].countdown = dog_client_table[slot].timeout;
}

extern "C" uint32_t dog_get_report_period(dog_handle handle) {
  int slot = slot_of(handle);
  if (slot < 0) err_fatal_raise(&kBadPeriod, handle, 0, 0);
  uint32_t t = dog_client_table[slot].timeout;
  // About an eighth of the time-out, in ms: 3 s gives 3000 / 40 * 5 = 375. Time-outs of 2 s and 60
  // s have fixed values of their own.
  uint32_t period = t == 2 ? 485 : t == 60 ? 5045 : t * 1000 / 40 * 5;
  // Asking for the period also counts as a report.
  dog_client_report(handle);
  return period;
}

extern "C" void dog_set_blocked(dog_handle handle) {
  if (!handle) return;
  int slot = slot_of(handle);
  if (slot < 0) err_fatal_raise(&kBadBlock, handle, 0, 0);
  UINT previous = tx_interrupt_control(TX_INT_DISABLE);
  dog_client_table[slot].blocked = 1;
  tx_interrupt_control(previous);
}

extern "C" void dog_set_unblocked(dog_handle handle) {
  if (!handle) return;
  int slot = slot_of(handle);
  if (slot < 0) err_fatal_raise(&kBadUnblock, handle, 0, 0);
  UINT previous = tx_interrupt_control(TX_INT_DISABLE);
  dog_client &c = dog_client_table[slot];
  c.blocked = 0;
  // The countdown may have run to 0 while the client was blocked; without the refill the next pass
  // could find it overdue at once.
  c.countdown = c.timeout ? c.timeout : 255;
  tx_interrupt_control(previous);
}

extern "C" void dog_report_dump(void (*out)(const char *line)) {
  if (!out) return;
  char line[80];
  out("Dog Report Information (dog_state_table)\n");
  out(" [idx]   Task Name   Pri  Timeout   Count  Is_Blocked\n");
  for (uint32_t i = 0; i < DOG_CLIENT_SLOTS; i++) {
    const dog_client &c = dog_client_table[i];
    char name[DOG_NAME_SIZE];
    memcpy(name, c.name, DOG_NAME_SIZE - 1);
    // A free slot's name is all blanks with no terminator, so the copy needs its own.
    name[DOG_NAME_SIZE - 1] = 0;
    // The priority column is a constant 0, and a free slot's countdown of 0xFFFFFFFF prints as -1.
    snprintf(line, sizeof line, " [%3d] %11s  %4d   %6d  %6d       %1d\n", (int)i, name, 0, (int)c.timeout,
             (int)c.countdown, (int)c.blocked);
    out(line);
  }
  out("End Dog Report\n\n");
}
