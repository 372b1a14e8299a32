// One-shot USB timers over the timer services. An expiry with flag 0x4 or
// 0x8 runs its callback on the adaptation task; one cancelled or re-armed
// after its expiry was queued is dropped there, so a cancel always holds.
#include "err.h"
#include "hsu_al_task.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_internal.h"
#include "timer.h"
#include "timetick.h"
#include "vekt_intlock.h"

namespace {

// Hands out timers from a fixed table in which a handle is the slot's index and 0 stands for no
// timer. hsu_timer_init claims a slot and gives its index to the timer service as callback data,
// so that expiry can find the slot again. The slot's flags then decide whether the callback runs
// at once or is queued through deferred. Arming and cancelling change the slot's generation, which
// is how deferred tells a live expiry from a stale one. A cancel only disarms; slots stay claimed
// until hsu_timer_reset.
struct slot {
  uint8_t id;
  timer_type timer;
  timer_group_type group;
  uint32_t armed; // 0 = not armed
  uint32_t flags;
  uint8_t in_use;
  void (*callback)(uint32_t);
  uint32_t arg;
  uint32_t repeats;
  uint32_t generation; // rises at every arming and cancel
};

slot g_slots[HSU_TIMER_SLOTS];

slot &valid(hsu_timer_handle_type handle) {
  if (handle == 0 || handle >= HSU_TIMER_SLOTS || !g_slots[handle].in_use) ERR_FATAL(handle, 0, 0);
  return g_slots[handle];
}

constexpr uint32_t kGenShift = 8;

void deferred(uint32_t word) {
  uint32_t handle = word & 0xFFu;
  slot &s = valid(handle);
  // Handle 3 at generation 5 was queued as 0x503; a cancel since then made the generation 6, so 6
  // != 5 and the callback is skipped.
  if ((s.generation & 0xFFFFFFu) != (word >> kGenShift)) return; // cancelled or re-armed since
  hsu_ulog(HSU_LOG_DATA, "hsu_timer, expired, id %u, handle %u", 2, s.id, handle);
  s.callback(s.arg);
}

void expiry(timer_cb_data_type data) {
  slot &s = valid(data);
  hsu_log_timer_event(data);
  // The generation is copied and the mark cleared under one lock, so a set or cancel falls wholly
  // before or after this step.
  uint32_t saved = vekt_int_lock();
  uint32_t word = data | (s.generation & 0xFFFFFFu) << kGenShift;
  s.armed = 0;
  vekt_int_unlock(saved);
  if (s.flags & HSU_TIMER_F_GIANT) {
    hsu_al_task_enqueue_cmd_with_lock(deferred, word);
  } else if (s.flags & HSU_TIMER_F_AL_TASK) {
    hsu_al_task_enqueue_cmd(deferred, word, 0);
  } else {
    hsu_ulog(HSU_LOG_DATA, "hsu_timer, expired, id %u, handle %u", 2, s.id, data);
    s.callback(s.arg);
  }
}

uint32_t now_stamp() {
  uint32_t ms = timetick_get_ms();
  // A clock reading of 0 is stored as 1, because 0 in armed means not armed.
  return ms ? ms : 1;
}

} // namespace

extern "C" hsu_timer_handle_type hsu_timer_init(uint8_t id, uint32_t flags, void (*callback)(uint32_t), uint32_t arg) {
  if (callback == nullptr) ERR_FATAL(id, 0, 0);
  uint32_t saved = vekt_int_lock();
  uint32_t found = 0, free_slot = 0;
  for (uint32_t i = 1; i < HSU_TIMER_SLOTS; i++) {
    slot &s = g_slots[i];
    // The same id, callback and argument give back the existing handle; the flags of the later
    // call are ignored.
    if (s.in_use && s.id == id && s.callback == callback && s.arg == arg) {
      found = i;
      break;
    }
    if (!s.in_use && free_slot == 0) free_slot = i;
  }
  if (found != 0) {
    g_slots[found].repeats++;
    vekt_int_unlock(saved);
    return found;
  }
  if (free_slot == 0) ERR_FATAL(id, 0, 0);
  slot &s = g_slots[free_slot];
  s.id = id;
  s.flags = flags;
  s.callback = callback;
  s.arg = arg;
  // Claimed before interrupts come back, so no other caller can pick this slot while timer_def
  // runs outside the lock.
  s.in_use = 1;
  s.armed = 0;
  s.repeats = 0;
  vekt_int_unlock(saved);
  if (flags & HSU_TIMER_F_UNSUPPORTED) ERR_FATAL(id, flags, 0);
  s.group = timer_group_type{};
  s.timer = timer_type{};
  if (timer_def(&s.timer, &s.group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(expiry), free_slot) != TIMER_OK)
    ERR_FATAL(id, free_slot, 0);
  return free_slot;
}

extern "C" void hsu_timer_set(hsu_timer_handle_type *handle, uint32_t time, uint32_t unit) {
  if (handle == nullptr) ERR_FATAL(0, 0, 0);
  slot &s = valid(*handle);
  if ((s.flags & HSU_TIMER_F_NO_REARM) && hsu_timer_get_remaining(handle, HSU_TIMER_UNIT_MS) > 0)
    ERR_FATAL(s.id, *handle, 0);
  uint32_t stamp = now_stamp();
  uint32_t saved = vekt_int_lock();
  s.armed = stamp;
  // Raised before the timer service is armed, so an expiry still queued from the previous arming
  // no longer matches.
  s.generation++;
  vekt_int_unlock(saved);
  if (unit == HSU_TIMER_UNIT_MS) timer_set(&s.timer, time, 0, TIMER_UNIT_MSEC);
  else timer_set(&s.timer, (uint64_t)time * TIMER_SCLK_TICKS, 0, TIMER_UNIT_TICK);
}

extern "C" uint32_t hsu_timer_get_remaining(hsu_timer_handle_type *handle, uint32_t unit) {
  if (handle == nullptr) ERR_FATAL(0, 0, 0);
  slot &s = valid(*handle);
  if (unit == HSU_TIMER_UNIT_MS) return static_cast<uint32_t>(timer_get_64(&s.timer, TIMER_UNIT_MSEC));
  return static_cast<uint32_t>(timer_get_64(&s.timer, TIMER_UNIT_TICK) / TIMER_SCLK_TICKS);
}

extern "C" void hsu_timer_cancel(hsu_timer_handle_type *handle) {
  if (handle == nullptr) ERR_FATAL(0, 0, 0);
  if (*handle == 0) {
    HSU_ULOG_FN(HSU_LOG_DATA, "%s, uninitialized_handle");
    return;
  }
  slot &s = valid(*handle);
  uint32_t saved = vekt_int_lock();
  // Raised even if the timer is not armed: expiry clears the mark before it queues the callback,
  // so the mark alone cannot show that one is still waiting.
  s.generation++;
  bool armed = s.armed != 0;
  s.armed = 0;
  vekt_int_unlock(saved);
  if (armed) timer_clr(&s.timer, TIMER_UNIT_MSEC, nullptr);
}

extern "C" uint32_t hsu_timer_repeats(hsu_timer_handle_type handle) { return valid(handle).repeats; }

extern "C" void hsu_timer_reset(void) {
  for (slot &s : g_slots) s = slot{};
}
