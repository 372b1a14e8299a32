// The nimb hardware-backed timer: one-shot or periodic timers with periods
// in microseconds and a callback, on the application timer service rather
// than the kernel tick. The expiry runs on the timer service's slave task.
#include <string.h>

#include "nimb_os_internal.h"
#include "zubo_time.h"
#include "zubo_timer.h"

struct nimb_hw_timer_record {
  uint32_t magic;
  nimb_hw_timer_cb callback;
  uint32_t period;  // microseconds, low word
  uint32_t argument;
  zubo_timer_handle_t platform;
  uint8_t state;
  uint8_t periodic;
  uint8_t auto_start;
  uint8_t flags;  // bit 0 the period has a high word
  uint32_t period_high;
};

using namespace nimb_os;

namespace {

// Items of the attribute record, by command.
constexpr uint32_t kCallback = NIMB_HW_TMR_ITEM_CALLBACK, kArgument = NIMB_HW_TMR_ITEM_ARGUMENT,
                   kTicks = NIMB_HW_TMR_ITEM_PERIOD_TICKS, kMicros = NIMB_HW_TMR_ITEM_PERIOD_US,
                   kPeriodic = NIMB_HW_TMR_ITEM_PERIODIC, kAutoStart = NIMB_HW_TMR_ITEM_AUTO_START;
constexpr uint32_t kSpareHigh = 7;  // the high word of the period lives in the unused command's item
constexpr uint8_t kHighWord = 1;

// Ticks to microseconds as the applications see ticks: tick length in
// 32-bit float, cut to whole milliseconds.
uint32_t ticks_to_us(uint32_t ticks) {
  float ms = static_cast<float>(ticks) * NIMB_OS_TICK_MS;
  uint32_t us = static_cast<uint32_t>(ms) * 1000u;
  return us < NIMB_HW_TMR_MIN_PERIOD_US ? NIMB_HW_TMR_MIN_PERIOD_US : us;
}

uint32_t store_timer_item(nimb_os_attr_record *a, uint32_t command, uint32_t value) {
  switch (command) {
  case kCallback:
  case kArgument:
    a->item[command] = value;
    return 0;
  case kTicks:
    if (value == 0) return NIMB_HW_TMR_ZERO_PERIOD;
    a->item[kMicros] = ticks_to_us(value);
    return 0;
  case kMicros:
    a->item[kMicros] = value < NIMB_HW_TMR_MIN_PERIOD_US ? NIMB_HW_TMR_MIN_PERIOD_US : value;
    return 0;
  case kPeriodic:
  case kAutoStart:
    a->item[command] = value ? 1u : 0u;
    return 0;
  default:
    return NIMB_HW_TMR_WRONG;
  }
}

constexpr attr_kind kTimerAttr{NIMB_HW_TMR_AMAGIC, NIMB_HW_TMR_NULL, NIMB_HW_TMR_WRONG, NIMB_HW_TMR_NO_MEMORY,
                               NIMB_HW_TMR_NULL, 10, store_timer_item};

uint32_t check(const nimb_hw_timer_record *t) {
  if (!t) return NIMB_HW_TMR_NULL;
  return t->magic == NIMB_HW_TMR_MAGIC ? 0 : NIMB_HW_TMR_WRONG;
}

uint32_t arm(nimb_hw_timer_record *t) {
  uint64_t period = t->period;
  if (t->flags & kHighWord) period |= static_cast<uint64_t>(t->period_high) << 32;
  zubo_timer_set_attr set{period, 0, 1u /* microseconds */};
  return nimb_os_hwTmr_map_status(zubo_Timer_Set(t->platform, &set));
}

// The platform timer's callback: a periodic timer is armed again before its
// callback runs, so that the callback's own time does not drift the period.
void expired(uint32_t data) {
  auto *t = reinterpret_cast<nimb_hw_timer_record *>(data);
  if (check(t) || t->state != NIMB_HW_TMR_STATE_RUNNING) return;
  if (t->periodic) arm(t);
  else t->state = NIMB_HW_TMR_STATE_STOPPED;
  if (t->callback) t->callback(t, t->argument);
}

}  // namespace

extern "C" uint32_t nimb_os_hwTmr_map_status(int32_t status) {
  switch (status) {
  case 0: return 0;
  case -1: return 15;
  case -2: return 17;
  case -3: return 18;
  case -4: return 19;
  case -6: return 20;
  case -7: return 21;
  case -8: return 22;
  case -9: return 23;
  case -10: return 24;
  case -11: return 25;
  case -12: return 26;
  default: return 255;
  }
}

extern "C" uint32_t nimb_os_hwTmr_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  uint32_t r = attr_apply(kTimerAttr, attr, count, ap);
  va_end(ap);
  return r;
}

extern "C" uint32_t nimb_os_hwTmr_attr_set_period64(nimb_os_attr_t attr, uint32_t, uint32_t low, uint32_t high) {
  if (!attr || attr->magic != NIMB_HW_TMR_AMAGIC) return NIMB_OS_RESULT_NO_MEMORY;
  attr->item[kMicros] = low;
  attr->item[kSpareHigh] = high;
  attr->set[kSpareHigh] = high != 0;
  return 0;
}

extern "C" uint32_t nimb_os_hwTmr_set_period64(nimb_hw_timer_t timer, uint32_t, uint32_t low, uint32_t high) {
  if (!timer || timer->magic != NIMB_HW_TMR_MAGIC) return NIMB_OS_RESULT_NO_MEMORY;
  timer->period = low;
  timer->period_high = high;
  timer->flags = high ? (timer->flags | kHighWord) : (timer->flags & ~kHighWord);
  return 0;
}

extern "C" uint32_t nimb_os_hwTmr_init(nimb_hw_timer_t *timer, nimb_os_attr_t *attr) {
  if (!timer) return NIMB_HW_TMR_NULL;
  *timer = nullptr;
  if (uint32_t bad = attr_check(kTimerAttr, attr)) return bad;
  nimb_os_attr_record *a = *attr;
  const bool high = a->set[kSpareHigh];
  if (a->item[kMicros] == 0 && !high) return NIMB_HW_TMR_ZERO_PERIOD;
  auto *t = static_cast<nimb_hw_timer_record *>(nimb_os_calloc(1, sizeof(nimb_hw_timer_record)));
  if (!t) {
    attr_consume(attr);
    return NIMB_HW_TMR_NO_MEMORY;
  }
  zubo_timer_def_attr def{};
  def.deferrable = 0;
  def.notify_type = ZUBO_TIMER_NOTIFY_CALLBACK;
  def.cb_or_obj = reinterpret_cast<void *>(expired);
  def.data_or_mask = reinterpret_cast<uint32_t>(t);
  uint32_t result = nimb_os_hwTmr_map_status(zubo_Timer_Def(&t->platform, &def));
  if (result != 0) {
    nimb_os_free(t);
    attr_consume(attr);
    return result;
  }
  t->magic = NIMB_HW_TMR_MAGIC;
  t->callback = reinterpret_cast<nimb_hw_timer_cb>(a->item[kCallback]);
  t->argument = a->item[kArgument];
  t->periodic = static_cast<uint8_t>(a->item[kPeriodic]);
  t->auto_start = static_cast<uint8_t>(a->item[kAutoStart]);
  t->period = a->item[kMicros];
  if (high) {
    t->flags = kHighWord;
    t->period_high = a->item[kSpareHigh];
  } else if (t->period < NIMB_HW_TMR_MIN_PERIOD_US) {
    t->period = NIMB_HW_TMR_MIN_PERIOD_US;
  }
  t->state = NIMB_HW_TMR_STATE_CREATED;
  *timer = t;
  attr_consume(attr);
  if (t->auto_start) result = nimb_os_hwTmr_start(t);
  return result;
}

extern "C" uint32_t nimb_os_hwTmr_start(nimb_hw_timer_t timer) {
  if (uint32_t bad = check(timer)) return bad;
  if (timer->period == 0 && !(timer->flags & kHighWord)) return NIMB_HW_TMR_ZERO_PERIOD;
  if (!(timer->flags & kHighWord) && timer->period < NIMB_HW_TMR_MIN_PERIOD_US)
    timer->period = NIMB_HW_TMR_MIN_PERIOD_US;
  // Running before arming: an expiry that comes at once finds it running.
  uint8_t was = timer->state;
  timer->state = NIMB_HW_TMR_STATE_RUNNING;
  uint32_t result = arm(timer);
  if (result != 0) timer->state = was;
  return result;
}

extern "C" uint32_t nimb_os_hwTmr_stop(nimb_hw_timer_t timer) {
  if (uint32_t bad = check(timer)) return bad;
  if (timer->state == NIMB_HW_TMR_STATE_CREATED) return NIMB_HW_TMR_NEVER_STARTED;
  if (timer->state == NIMB_HW_TMR_STATE_STOPPED) return NIMB_HW_TMR_ALREADY_STOPPED;
  int status = zubo_Timer_Stop(timer->platform);
  // A one-shot expiry that raced the stop has disarmed it already.
  if (status == ZUBO_TIMER_ERR_NOT_ARMED) status = 0;
  uint32_t result = nimb_os_hwTmr_map_status(status);
  if (result == 0) timer->state = NIMB_HW_TMR_STATE_STOPPED;
  return result;
}

extern "C" uint32_t nimb_os_hwTmr_deinit(nimb_hw_timer_t timer) {
  if (uint32_t bad = check(timer)) return bad;
  if (timer->state == NIMB_HW_TMR_STATE_RUNNING) nimb_os_hwTmr_stop(timer);
  timer_obj_undef(timer->platform);
  timer->state = NIMB_HW_TMR_STATE_DELETED;
  timer->magic = 0;
  nimb_os_free(timer);
  return 0;
}

extern "C" uint32_t nimb_os_hwTmr_setItem(nimb_hw_timer_t timer, uint32_t selector, uint32_t value) {
  if (uint32_t bad = check(timer)) return bad;
  const bool running = timer->state == NIMB_HW_TMR_STATE_RUNNING;
  switch (selector) {
  case kCallback:
    if (running) return 10;
    timer->callback = reinterpret_cast<nimb_hw_timer_cb>(value);
    return 0;
  case kArgument:
    if (running) return 11;
    timer->argument = value;
    return 0;
  case kTicks:
  case kMicros:
    if (running) return 12;
    if (value == 0) return NIMB_HW_TMR_ZERO_PERIOD;
    timer->period = selector == kTicks ? ticks_to_us(value)
                                       : (value < NIMB_HW_TMR_MIN_PERIOD_US ? NIMB_HW_TMR_MIN_PERIOD_US : value);
    timer->flags &= static_cast<uint8_t>(~kHighWord);
    timer->period_high = 0;
    return 0;
  case kPeriodic:
    if (running) return 9;
    timer->periodic = value ? 1 : 0;
    return 0;
  default:
    return NIMB_HW_TMR_WRONG;
  }
}

extern "C" uint32_t nimb_os_hwTmr_getItem(nimb_hw_timer_t timer, uint32_t selector, uint32_t *out) {
  if (uint32_t bad = check(timer)) return bad;
  if (!out) return NIMB_HW_TMR_NULL;
  switch (selector) {
  case kCallback: *out = reinterpret_cast<uint32_t>(timer->callback); return 0;
  case kArgument: *out = timer->argument; return 0;
  case kTicks: *out = nimb_os_ms2ticks(timer->period / 1000u); return 0;
  case kMicros: *out = timer->period; return 0;
  case kPeriodic: *out = timer->periodic; return 0;
  case kAutoStart: *out = timer->auto_start; return 0;
  case NIMB_HW_TMR_ITEM_STATE: *out = timer->state; return 0;
  default: return NIMB_HW_TMR_WRONG;
  }
}

// The platform timer's count, in milliseconds (its time query of kind 17);
// a failed query leaves out as it was.
extern "C" uint32_t nimb_os_hwTmr_getTime(uint64_t *out) {
  if (!out) return NIMB_HW_TMR_NULL;
  uint8_t buffer[ZUBO_TIME_BUFFER_SIZE] = {};
  int status = zubo_Time_Get(ZUBO_TIME_FORMAT_MS, buffer);
  if (status == ZUBO_TIMER_OK) memcpy(out, buffer, sizeof *out);
  return nimb_os_hwTmr_map_status(status);
}

extern "C" uint32_t nimb_os_ms2ticks(uint32_t ms) {
  if (ms == 0) return 0;
  return static_cast<uint32_t>(static_cast<float>(ms) * (1.0f / NIMB_OS_TICK_MS)) + 1u;
}
