// The generic-timer frames of the system timer block: each frame counts the
// 56-bit 19.2 MHz clock and holds a physical and a virtual timer (compare
// value and control word) whose conditions drive the frame's IRQ line; the
// block's access-control frame keeps the per-frame access words.
#include "board_internal.h"

namespace {
constexpr uint64_t kCountMask = (1ull << 56) - 1;
constexpr uint32_t kCtlEnable = 1u << 0;
constexpr uint32_t kCtlImask = 1u << 1;
constexpr uint32_t kCtlIstatus = 1u << 2;

// Register offsets inside a frame; the virtual timer's block sits 0x10
// above the physical one's. The virtual offset is zero, so both counters
// read the same count.
constexpr uint32_t kPhysCount = 0x00;
constexpr uint32_t kVirtCount = 0x08;
constexpr uint32_t kFrequency = 0x10;
constexpr uint32_t kPhysTimer = 0x20;
constexpr uint32_t kVirtTimer = 0x30;
constexpr uint32_t kCval = 0x0;
constexpr uint32_t kCvalHi = 0x4;
constexpr uint32_t kTval = 0x8;
constexpr uint32_t kCtl = 0xC;

constexpr uint32_t kAccessFrames = 8;
constexpr uint32_t kAccessWords = 0x40;

struct frame_timer {
  uint64_t cval;
  uint32_t ctl;
};

struct timer_frame {
  board_alarm alarm;  // first, so the alarm leads back to its frame
  const char *name;
  uint32_t base;
  uint32_t irq;
  frame_timer timers[2];  // physical, virtual
};

timer_frame g_frames[] = {
    {{}, "TICK_TIMER_FRAME", BOARD_TICK_FRAME_BASE, BOARD_TICK_FRAME_IRQ, {}},
    {{}, "SYSTEM_TIMER_FRAME", BOARD_SYSTEM_TIMER_FRAME_BASE, BOARD_SYSTEM_TIMER_FRAME_IRQ, {}},
};

struct access_frame {
  uint32_t acr[kAccessFrames];
};
access_frame g_access;

uint64_t count() { return board_clock_now_inline() & kCountMask; }

bool condition_met(const frame_timer &t) { return (t.ctl & kCtlEnable) && count() >= t.cval; }

void update(timer_frame *f) {
  bool asserted = false;
  bool have_deadline = false;
  uint64_t deadline = 0;
  for (const frame_timer &t : f->timers) {
    bool met = condition_met(t);
    if (met && !(t.ctl & kCtlImask)) asserted = true;
    if ((t.ctl & kCtlEnable) && !met && (!have_deadline || t.cval < deadline)) {
      deadline = t.cval;
      have_deadline = true;
    }
  }
  board_irq_set_level(f->irq, asserted);
  if (have_deadline) {
    board_alarm_set(&f->alarm, deadline);
  } else {
    board_alarm_clear(&f->alarm);
  }
}

void expired(board_alarm *a) { update(reinterpret_cast<timer_frame *>(a)); }

// The timer block of an offset, or null for the counters and the frequency.
frame_timer *timer_at(timer_frame *f, uint32_t offset, uint32_t *reg) {
  if (offset < kPhysTimer || offset >= kVirtTimer + 0x10) return nullptr;
  *reg = offset & 0xFu;
  return &f->timers[offset < kVirtTimer ? 0 : 1];
}

uint32_t frame_read(void *ctx, uint32_t offset, unsigned) {
  timer_frame *f = static_cast<timer_frame *>(ctx);
  uint64_t now = count();
  switch (offset) {
  case kPhysCount: case kVirtCount: return (uint32_t)now;
  case kPhysCount + 4: case kVirtCount + 4: return (uint32_t)(now >> 32) & 0x00FFFFFFu;
  case kFrequency: return (uint32_t)BOARD_COUNTS_PER_SECOND;
  default: break;
  }
  uint32_t reg;
  frame_timer *t = timer_at(f, offset, &reg);
  if (!t) return 0;
  switch (reg) {
  case kCval: return (uint32_t)t->cval;
  case kCvalHi: return (uint32_t)(t->cval >> 32) & 0x00FFFFFFu;
  case kTval: return (uint32_t)(t->cval - now);
  case kCtl: return (t->ctl & (kCtlEnable | kCtlImask)) | (condition_met(*t) ? kCtlIstatus : 0);
  default: return 0;
  }
}

void frame_write(void *ctx, uint32_t offset, uint32_t value, unsigned) {
  timer_frame *f = static_cast<timer_frame *>(ctx);
  uint32_t reg;
  frame_timer *t = timer_at(f, offset, &reg);
  if (!t) return;
  switch (reg) {
  case kCval: t->cval = (t->cval & ~0xFFFFFFFFull) | value; break;
  case kCvalHi: t->cval = (t->cval & 0xFFFFFFFFull) | ((uint64_t)(value & 0x00FFFFFFu) << 32); break;
  case kTval: t->cval = (count() + (uint64_t)(int64_t)(int32_t)value) & kCountMask; break;
  case kCtl: t->ctl = value & (kCtlEnable | kCtlImask); break;
  default: return;
  }
  update(f);
}

const board_mmio_ops kFrameOps = {.read = frame_read, .write = frame_write};

// The counts and the frequency: what the clock says, nothing of the frame.
// Each count is one 64-bit register, read whole by an 8-byte access.
bool frame_read_unlocked(void *, uint32_t offset, unsigned size, uint64_t *value) {
  if (size == 8) {
    if (offset != kPhysCount && offset != kVirtCount) return false;
    *value = count();
    return true;
  }
  switch (offset) {
  case kPhysCount: case kVirtCount: *value = (uint32_t)count(); return true;
  case kPhysCount + 4: case kVirtCount + 4: *value = (uint32_t)(count() >> 32) & 0x00FFFFFFu; return true;
  case kFrequency: *value = (uint32_t)BOARD_COUNTS_PER_SECOND; return true;
  default: return false;
  }
}

uint32_t access_read(void *, uint32_t offset, unsigned) {
  if (offset == 0x00) return (uint32_t)BOARD_COUNTS_PER_SECOND;
  if (offset >= kAccessWords && offset < kAccessWords + 4 * kAccessFrames && offset % 4 == 0)
    return g_access.acr[(offset - kAccessWords) / 4];
  return 0;
}

void access_write(void *, uint32_t offset, uint32_t value, unsigned) {
  // The access words are kept for the driver to read back; the model lets
  // every frame be reached whatever they say.
  if (offset >= kAccessWords && offset < kAccessWords + 4 * kAccessFrames && offset % 4 == 0)
    g_access.acr[(offset - kAccessWords) / 4] = value & 0x3Fu;
}

const board_mmio_ops kAccessOps = {.read = access_read, .write = access_write};
}  // namespace

static void board_timer_frames_init(void) {
  for (timer_frame &f : g_frames) {
    f.alarm = board_alarm{};
    f.alarm.expire = expired;
    // The tick frame drives the kernel's tick alone, which counts elapsed
    // board time: an idle jump may pass over it.
    f.alarm.idle_skip = f.base == BOARD_TICK_FRAME_BASE;
    f.timers[0] = f.timers[1] = frame_timer{};
    board_alarm_add(&f.alarm);
    board_mmio_add(f.name, f.base, 0x1000, &kFrameOps, &f);
    board_mmio_unlocked_reads(f.base, kFrequency + 4, frame_read_unlocked, &f);
  }
  g_access = access_frame{};
  board_mmio_add("SYSTEM_TIMER_ACCESS", BOARD_SYSTEM_TIMER_ACCESS_BASE, 0x1000, &kAccessOps, nullptr);
}

static void board_timer_frames_fini(void) {
  for (timer_frame &f : g_frames) board_alarm_remove(&f.alarm);
}

extern const board_model board_model_timer_frame = {
    .name = "timer frames",
    .init = board_timer_frames_init,
    .fini = board_timer_frames_fini,
};
