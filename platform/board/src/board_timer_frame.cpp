// A generic-timer frame of the system timer: a 56-bit count at 19.2 MHz, a
// compare value and a control word whose condition drives one IRQ line.
#include "board_internal.h"

namespace {
constexpr uint64_t kCountMask = (1ull << 56) - 1;
constexpr uint32_t kCtlEnable = 1u << 0;
constexpr uint32_t kCtlImask = 1u << 1;
constexpr uint32_t kCtlIstatus = 1u << 2;

struct timer_frame {
  board_alarm alarm;  // first, so the alarm leads back to its frame
  uint32_t irq;
  uint64_t cval;
  uint32_t ctl;
};
timer_frame g_tick_frame;

uint64_t count() { return board_clock_now() & kCountMask; }

bool condition_met(const timer_frame *f) { return (f->ctl & kCtlEnable) && count() >= f->cval; }

void update(timer_frame *f) {
  bool met = condition_met(f);
  board_irq_set_level(f->irq, met && !(f->ctl & kCtlImask));
  if ((f->ctl & kCtlEnable) && !met) {
    board_alarm_set(&f->alarm, f->cval);
  } else {
    board_alarm_clear(&f->alarm);
  }
}

void expired(board_alarm *a) { update(reinterpret_cast<timer_frame *>(a)); }

uint32_t frame_read(void *ctx, uint32_t offset, unsigned) {
  timer_frame *f = static_cast<timer_frame *>(ctx);
  uint64_t now = count();
  switch (offset) {
  case 0x00: case 0x08: return (uint32_t)now;
  case 0x04: case 0x0C: return (uint32_t)(now >> 32) & 0x00FFFFFFu;
  case 0x10: return (uint32_t)BOARD_COUNTS_PER_SECOND;
  case 0x20: return (uint32_t)f->cval;
  case 0x24: return (uint32_t)(f->cval >> 32) & 0x00FFFFFFu;
  case 0x28: return (uint32_t)(f->cval - now);
  case 0x2C: return (f->ctl & (kCtlEnable | kCtlImask)) | (condition_met(f) ? kCtlIstatus : 0);
  default: return 0;
  }
}

void frame_write(void *ctx, uint32_t offset, uint32_t value, unsigned) {
  timer_frame *f = static_cast<timer_frame *>(ctx);
  switch (offset) {
  case 0x20: f->cval = (f->cval & ~0xFFFFFFFFull) | value; break;
  case 0x24: f->cval = (f->cval & 0xFFFFFFFFull) | ((uint64_t)(value & 0x00FFFFFFu) << 32); break;
  case 0x28: f->cval = (count() + (uint64_t)(int64_t)(int32_t)value) & kCountMask; break;
  case 0x2C: f->ctl = value & (kCtlEnable | kCtlImask); break;
  default: return;
  }
  update(f);
}

const board_mmio_ops kFrameOps = {frame_read, frame_write};
}  // namespace

void board_timer_frames_init(void) {
  g_tick_frame = timer_frame{};
  g_tick_frame.alarm.expire = expired;
  g_tick_frame.irq = BOARD_TICK_FRAME_IRQ;
  board_alarm_add(&g_tick_frame.alarm);
  board_mmio_add("TICK_TIMER_FRAME", BOARD_TICK_FRAME_BASE, 0x1000, &kFrameOps, &g_tick_frame);
}

void board_timer_frames_fini(void) { board_alarm_remove(&g_tick_frame.alarm); }
