// The PMIC model: the register space of its two slaves, the peripherals'
// identification and interrupt blocks, the battery-backed RTC and its alarm
// (kept in the state directory), the power-on block with the power key, the
// regulators' and GPIOs' registers.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_internal.h"
#include "board_pmic.h"
#include "board_pmic_internal.h"

namespace {

constexpr uint32_t kSlaves = 2;

// Offsets of every peripheral's interrupt block.
constexpr uint8_t kRtSts = 0x10, kSetType = 0x11, kPolHigh = 0x12, kPolLow = 0x13, kLatchedClr = 0x14,
                  kEnSet = 0x15, kEnClr = 0x16, kLatched = 0x18, kPending = 0x19;

constexpr uint8_t kRev = 0x01, kPon = 0x08, kRtc = 0x60, kAlarm = 0x61;
constexpr uint8_t kSmps[] = {0x14, 0x17};
constexpr uint8_t kLdoFirst = 0x40, kLdos = 7, kGpioFirst = 0xC0, kGpios = 4;
// The LDOs' upper limits in mV, as their limit registers (0x68, 0x69) give.
constexpr uint16_t kLdoMaxMv[kLdos] = {1300, 1800, 1800, 2850, 3000, 3300, 3300};

struct peripheral {
  uint8_t number, type, subtype;
};

struct pmic_state {
  uint8_t regs[kSlaves][65536];
  uint8_t rt[256], en[256], latched[256];  // interrupt blocks of slave 0
  // RTC: the count is base_seconds at base_count and moves on with board
  // time while running.
  bool running;
  uint32_t base_seconds;
  uint64_t base_count;
  uint32_t alarm;
  bool alarm_armed;
  uint32_t alarms_fired;
  board_alarm rtc_alarm;
  board_alarm key_reset;  // the key held through S1 + S2 with the reset armed
  bool rtc_touched;  // software changed what the battery keeps
  bool powered_off;  // the last run ended with the power hold dropped
  int gpio_input[kGpios];
  std::string dir, path;  // of the RTC's file, fixed at bring-up ("" without a state)
};
pmic_state *g;  // large: on the heap while a board is up

uint8_t g_power_on_reason = 0x01;
bool g_power_hold_ignored;
std::string g_dir_override;
bool g_dir_overridden;

std::vector<peripheral> &peripherals() {
  static std::vector<peripheral> list;
  if (list.empty()) {
    list.push_back({kRev, 0x51, BOARD_PMIC_MODEL});
    list.push_back({kPon, 1, 1});
    for (uint8_t s : kSmps) list.push_back({s, 3, 0x08});
    for (uint8_t i = 0; i < kLdos; i++) list.push_back({(uint8_t)(kLdoFirst + i), 4, 0x31});
    list.push_back({kRtc, 7, 1});
    list.push_back({kAlarm, 7, 1});
    for (uint8_t i = 0; i < kGpios; i++) list.push_back({(uint8_t)(kGpioFirst + i), 16, 1});
  }
  return list;
}

uint8_t &reg(uint32_t address) { return g->regs[0][address & 0xFFFF]; }

struct attached_periph {
  peripheral id;
  const board_pmic_periph_ops *ops;
};
std::vector<attached_periph> g_attached;  // for the board that is up

const board_pmic_periph_ops *attached_ops(uint8_t p, uint8_t off) {
  if (off <= 0x07 || (off >= kRtSts && off <= kPending)) return nullptr;
  for (const attached_periph &a : g_attached)
    if (a.id.number == p) return a.ops;
  return nullptr;
}

uint32_t rtc_seconds() {
  if (!g->running) return g->base_seconds;
  return g->base_seconds + (uint32_t)((board_clock_now() - g->base_count) / BOARD_COUNTS_PER_SECOND);
}

void set_rt(uint8_t periph, uint8_t bit, bool level);

// The power key's hardware reset (source 0): armed by bit 7 of 0x843, it
// resets the chip once the key has been held through the S1 and S2 times.
constexpr uint32_t kKeyS1Ms[16] = {0, 32, 56, 80, 128, 184, 272, 408, 608, 904, 1352, 2048, 3072, 4480, 6720, 10256};
constexpr uint32_t kKeyS2Ms[8] = {0, 10, 50, 100, 250, 500, 1000, 2000};

void key_changed(bool pressed) {
  board_alarm_clear(&g->key_reset);
  if (!pressed || !(g->regs[0][0x843] & 0x80)) return;
  uint32_t ms = kKeyS1Ms[g->regs[0][0x840] & 0x0F] + kKeyS2Ms[g->regs[0][0x841] & 0x07];
  board_alarm_set(&g->key_reset, board_clock_now() + ms * BOARD_COUNTS_PER_MS);
}

void key_reset_expired(board_alarm *) {
  if (g && (g->rt[0x08] & 1) && (g->regs[0][0x843] & 0x80)) board_chip_reset("PMIC key reset");
}

// The alarm matches the count once; one in the past waits for the count to
// wrap, which the board never lives to see.
void arm_rtc_alarm() {
  board_alarm_clear(&g->rtc_alarm);
  if (!g->running || !g->alarm_armed) return;
  uint32_t now = rtc_seconds();
  if (g->alarm < now) return;
  uint64_t at = g->base_count + (uint64_t)(g->alarm - g->base_seconds) * BOARD_COUNTS_PER_SECOND;
  board_alarm_set(&g->rtc_alarm, at < board_clock_now() ? board_clock_now() : at);
}

void rtc_alarm_expired(board_alarm *) {
  if (!g || !g->alarm_armed || !g->running || rtc_seconds() < g->alarm) return;
  g->alarms_fired++;
  set_rt(kAlarm, 0, true);
}

const char *rtc_dir() {
  const board_config *cfg = board_get_config();
  const char *dir = g_dir_overridden ? g_dir_override.c_str() : (cfg ? cfg->state_dir : nullptr);
  return dir && dir[0] ? dir : nullptr;
}

constexpr char kRtcTemp[] = BOARD_PMIC_RTC_FILE ".tmp";

// A state without the file keeps no RTC yet; one with something else in its
// place (a link, a directory) is refused: its value would be read from, or
// later written over, what is not the board's.
void rtc_load() {
  const char *dir = rtc_dir();
  if (!dir) return;
  g->dir = dir;
  g->path = g->dir + "/" BOARD_PMIC_RTC_FILE;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  int fd = board_state_file_open(dfd, BOARD_PMIC_RTC_FILE, O_RDONLY, 0);
  if (fd < 0 && errno != ENOENT)
    board_state_refuse("board: state file %s %s: refused", g->path.c_str(),
                       board_state_what(dfd, BOARD_PMIC_RTC_FILE, errno, false).c_str());
  close(dfd);
  FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
  if (!f) {
    if (fd >= 0) close(fd);
    return;
  }
  char key[32];
  unsigned long value;
  while (fscanf(f, "%31s %lu", key, &value) == 2) {
    if (!strcmp(key, "seconds")) g->base_seconds = (uint32_t)value;
    else if (!strcmp(key, "running")) g->running = value != 0;
    else if (!strcmp(key, "alarm")) g->alarm = (uint32_t)value;
    else if (!strcmp(key, "alarm_armed")) g->alarm_armed = value != 0;
    else if (!strcmp(key, "powered_off")) g->powered_off = value != 0;
  }
  fclose(f);
  g->base_count = board_clock_now();
  // A chip that was powered off slept until its alarm, which powers it on:
  // the count goes on from the alarm's second and the power-on reason says
  // so. Without an alarm ahead the next boot is an ordinary one.
  if (g->powered_off && g->running && g->alarm_armed && g->alarm >= g->base_seconds) {
    g->base_seconds = g->alarm;
    reg(0x0808) = BOARD_PMIC_PON_RTC_ALARM;
    board_trace("board: PMIC RTC alarm at %u s powered the chip on", g->alarm);
  }
  g->powered_off = false;
  g->rtc_touched = true;  // a running count moves on: the file is the board's from now on
  board_trace("board: PMIC RTC at %u s (%s) from %s", g->base_seconds, g->running ? "running" : "stopped",
              g->path.c_str());
}

// The file is replaced whole, so a board that ends mid-write keeps the last
// complete value. The new copy is made afresh (whatever an earlier attempt
// left under its name goes first), never written through a link.
void rtc_save() {
  if (g->dir.empty() || !g->rtc_touched) return;
  int dfd = board_state_dir_open(g->dir.c_str(), nullptr);
  int fd = -1;
  if (dfd >= 0 && (unlinkat(dfd, kRtcTemp, 0) == 0 || errno == ENOENT))
    fd = board_state_file_open(dfd, kRtcTemp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
  if (!f) {
    board_trace("board: PMIC RTC not saved to %s (%s)", g->path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    if (dfd >= 0) close(dfd);
    return;
  }
  fprintf(f, "seconds %u\nrunning %d\nalarm %u\nalarm_armed %d\n", rtc_seconds(), g->running ? 1 : 0, g->alarm,
          g->alarm_armed ? 1 : 0);
  if (g->powered_off) fprintf(f, "powered_off 1\n");
  bool ok = fflush(f) == 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || renameat(dfd, kRtcTemp, dfd, BOARD_PMIC_RTC_FILE) != 0) {
    board_trace("board: PMIC RTC not saved to %s (%s)", g->path.c_str(), strerror(errno));
    unlinkat(dfd, kRtcTemp, 0);
  }
  close(dfd);
}

// Interrupt detection of one bit: edge or level, by the polarity bits.
void evaluate(uint8_t periph, uint8_t bit, bool old_level) {
  uint8_t m = (uint8_t)(1u << bit);
  uint8_t base = periph;
  bool level = g->rt[periph] & m;
  bool edge = reg(base << 8 | kSetType) & m, high = reg(base << 8 | kPolHigh) & m, low = reg(base << 8 | kPolLow) & m;
  bool fire = edge ? ((level && !old_level && high) || (!level && old_level && low)) : ((level && high) || (!level && low));
  if (!fire || (g->latched[periph] & m)) return;
  g->latched[periph] |= m;
  if (g->en[periph] & m) board_spmi_peripheral_interrupt_locked(0, periph, m);
}

void set_rt(uint8_t periph, uint8_t bit, bool level) {
  uint8_t m = (uint8_t)(1u << bit);
  bool old = g->rt[periph] & m;
  g->rt[periph] = level ? (g->rt[periph] | m) : (g->rt[periph] & ~m);
  evaluate(periph, bit, old);
}

void reevaluate_levels(uint8_t periph) {
  for (uint8_t b = 0; b < 8; b++)
    if (!(reg(periph << 8 | kSetType) & (1u << b))) evaluate(periph, b, g->rt[periph] & (1u << b));
}

bool gpio_level(uint32_t n) {
  uint32_t base = (kGpioFirst + n) << 8;
  uint32_t mode = (reg(base | 0x40) >> 4) & 7;
  if (mode == 0) return g->gpio_input[n] != 0;  // input
  bool high = ((reg(base | 0x40) >> 1) & 7) == 1;
  return high != ((reg(base | 0x40) & 1) != 0);
}

void gpio_update(uint32_t n) {
  uint8_t periph = (uint8_t)(kGpioFirst + n);
  bool level = gpio_level(n);
  reg(periph << 8 | 0x08) = level ? 1 : 0;
  set_rt(periph, 0, level);
}

// The SMPS ranges of the set-point registers: range 0 from 375 mV in 12.5
// mV steps, range 1 from 1550 mV in 25 mV steps.
constexpr uint32_t kSmpsMin[2] = {375000, 1550000}, kSmpsStep[2] = {12500, 25000}, kSmpsMax[2] = {1562500, 3125000};

int regulator_periph(int ldo, uint32_t id) {
  if (ldo) return id >= 1 && id <= kLdos ? kLdoFirst + (int)id - 1 : -1;
  return id >= 1 && id <= sizeof kSmps ? kSmps[id - 1] : -1;
}

uint32_t regulator_uv(int ldo, uint8_t p) {
  uint32_t b = (uint32_t)p << 8;
  if (ldo) return ((uint32_t)reg(b | 0x40) | (uint32_t)reg(b | 0x41) << 8) * 1000;
  uint32_t range = reg(b | 0x40) ? 1 : 0;
  return kSmpsMin[range] + reg(b | 0x41) * kSmpsStep[range];
}

bool is_gpio(uint8_t p) { return p >= kGpioFirst && p < kGpioFirst + kGpios; }

void reset_registers() {
  for (const peripheral &p : peripherals()) {
    uint32_t b = (uint32_t)p.number << 8;
    reg(b | 0x00) = 0x00;
    reg(b | 0x01) = 0x00;
    reg(b | 0x02) = 0x00;
    reg(b | 0x03) = 0x01;
    reg(b | 0x04) = p.type;
    reg(b | 0x05) = p.subtype;
    reg(b | 0x06) = 0xFF;
  }
  // Revision: metal 0, all layers 1, as the revision block's own registers.
  reg(0x0102) = 0x00;
  reg(0x0103) = 0x01;
  reg(0x0808) = g_power_on_reason;
  for (uint8_t s : kSmps) {
    reg(s << 8 | 0x40) = 0;     // range 0
    reg(s << 8 | 0x41) = 0x64;  // set point
    reg(s << 8 | 0x46) = 0x80;  // enabled
  }
  for (uint8_t i = 0; i < kLdos; i++) {
    uint32_t b = (uint32_t)(kLdoFirst + i) << 8;
    reg(b | 0x68) = (uint8_t)(kLdoMaxMv[i] & 0xFF);
    reg(b | 0x69) = (uint8_t)(kLdoMaxMv[i] >> 8);
    reg(b | 0x40) = (uint8_t)(kLdoMaxMv[i] & 0xFF);  // set point: at the limit
    reg(b | 0x41) = (uint8_t)(kLdoMaxMv[i] >> 8);
    reg(b | 0x46) = i < 3 ? 0x80 : 0x00;
  }
}

}  // namespace

extern "C" uint8_t board_pmic_read_locked(uint32_t slave, uint32_t address) {
  if (!g || slave >= kSlaves) return 0;
  address &= 0xFFFF;
  if (slave != 0) return g->regs[slave][address];
  uint8_t p = (uint8_t)(address >> 8), off = (uint8_t)address;
  switch (off) {
  case kRtSts: return g->rt[p];
  case kEnSet:
  case kEnClr: return g->en[p];
  case kLatched: return g->latched[p];
  case kPending: return g->latched[p] & g->en[p];
  default: break;
  }
  if (const board_pmic_periph_ops *ops = attached_ops(p, off)) return ops->read(off);
  if (p == kRtc && off >= 0x48 && off < 0x4C) return (uint8_t)(rtc_seconds() >> (8 * (off - 0x48)));
  if (p == kRtc && off == 0x46) return g->running ? 0x80 : 0x00;
  if (p == kAlarm && off >= 0x40 && off < 0x44) return (uint8_t)(g->alarm >> (8 * (off - 0x40)));
  if (p == kAlarm && off == 0x46) return g->alarm_armed ? 0x80 : 0x00;
  return reg(address);
}

extern "C" void board_pmic_write_locked(uint32_t slave, uint32_t address, uint8_t value) {
  if (!g || slave >= kSlaves) return;
  address &= 0xFFFF;
  if (slave != 0) {
    g->regs[slave][address] = value;
    return;
  }
  uint8_t p = (uint8_t)(address >> 8), off = (uint8_t)address;
  if (off <= 0x07 && off >= 0x04) return;  // identification is read only
  switch (off) {
  case kRtSts:
  case kLatched:
  case kPending: return;
  case kLatchedClr:
    g->latched[p] &= (uint8_t)~value;
    reevaluate_levels(p);
    return;
  case kEnSet:
    g->en[p] |= value;
    // A bit already latched interrupts as soon as it is enabled.
    if (g->latched[p] & value) board_spmi_peripheral_interrupt_locked(0, p, g->latched[p] & value);
    return;
  case kEnClr: g->en[p] &= (uint8_t)~value; return;
  default: break;
  }
  if (const board_pmic_periph_ops *ops = attached_ops(p, off)) {
    ops->write(off, value);
    return;
  }
  reg(address) = value;
  if (off == kSetType || off == kPolHigh || off == kPolLow) reevaluate_levels(p);
  if (p == kRtc && off == 0x46) {
    bool run = value & 0x80;
    if (run && !g->running) {
      g->base_seconds = (uint32_t)reg(0x6040) | (uint32_t)reg(0x6041) << 8 | (uint32_t)reg(0x6042) << 16 |
                        (uint32_t)reg(0x6043) << 24;
      g->base_count = board_clock_now();
    } else if (!run && g->running) {
      g->base_seconds = rtc_seconds();
    }
    g->running = run;
    g->rtc_touched = true;
    arm_rtc_alarm();
    rtc_save();
  } else if (p == kAlarm && off >= 0x40 && off < 0x44) {
    uint32_t shift = 8 * (off - 0x40);
    g->alarm = (g->alarm & ~(0xFFu << shift)) | (uint32_t)value << shift;
    // A disarmed alarm's time is nothing the battery needs to keep: it is
    // saved with the arming that gives it a meaning.
    if (g->alarm_armed) g->rtc_touched = true;
    set_rt(kAlarm, 0, false);
    arm_rtc_alarm();
    rtc_save();
  } else if (p == kAlarm && off == 0x46) {
    // Disarming a disarmed alarm changes nothing the battery keeps.
    const bool armed = value & 0x80;
    if (armed != g->alarm_armed) g->rtc_touched = true;
    g->alarm_armed = armed;
    if (!g->alarm_armed) set_rt(kAlarm, 0, false);
    arm_rtc_alarm();
    rtc_save();
  } else if (p == kRtc && off == 0x44) {
    reg(address) = value & 0x7F;
  } else if (is_gpio(p) && (off == 0x40 || off == 0x46)) {
    gpio_update(p - kGpioFirst);
  }
}

extern "C" void board_pmic_rpm_regulator_locked(int ldo, uint32_t id, uint32_t key, uint32_t value) {
  int p = g ? regulator_periph(ldo, id) : -1;
  if (p < 0) return;
  uint32_t b = (uint32_t)p << 8;
  if (key == 0x6E657773u) {  // "swen"
    reg(b | 0x46) = (uint8_t)((reg(b | 0x46) & 0x7F) | (value ? 0x80 : 0));
  } else if (key == 0x00007675u) {  // "uv"
    if (ldo) {
      uint32_t limit = (uint32_t)reg(b | 0x68) | (uint32_t)reg(b | 0x69) << 8, mv = value / 1000;
      if (mv > limit) mv = limit;
      reg(b | 0x40) = (uint8_t)mv;
      reg(b | 0x41) = (uint8_t)(mv >> 8);
    } else {
      uint32_t range = value > kSmpsMax[0] ? 1 : 0;
      uint32_t uv = value < kSmpsMin[range] ? kSmpsMin[range] : value > kSmpsMax[range] ? kSmpsMax[range] : value;
      reg(b | 0x40) = (uint8_t)range;
      // A set point between steps goes up to the next one, never below what was asked.
      reg(b | 0x41) = (uint8_t)((uv - kSmpsMin[range] + kSmpsStep[range] - 1) / kSmpsStep[range]);
    }
  }
}

extern "C" int board_pmic_regulator(int ldo, uint32_t id, board_pmic_regulator_state *out) {
  board_lock();
  int p = g ? regulator_periph(ldo, id) : -1;
  if (p >= 0) *out = {(reg((uint32_t)p << 8 | 0x46) & 0x80) ? 1 : 0, regulator_uv(ldo, (uint8_t)p)};
  board_unlock();
  return p >= 0 ? 0 : -1;
}

extern "C" uint32_t board_pmic_peripherals(uint16_t *pairs, uint32_t max) {
  uint32_t n = 0;
  for (const peripheral &p : peripherals())
    if (n < max) pairs[n++] = p.number;  // all on slave 0
  for (const attached_periph &a : g_attached)
    if (n < max) pairs[n++] = a.id.number;
  return n;
}

extern "C" void board_pmic_attach_locked(uint8_t number, uint8_t type, uint8_t subtype, const board_pmic_periph_ops *ops) {
  if (!g) return;
  g_attached.push_back({{number, type, subtype}, ops});
  uint32_t b = (uint32_t)number << 8;
  reg(b | 0x00) = 0x00;
  reg(b | 0x01) = 0x00;
  reg(b | 0x02) = 0x00;
  reg(b | 0x03) = 0x01;
  reg(b | 0x04) = type;
  reg(b | 0x05) = subtype;
  reg(b | 0x06) = 0xFF;
}

static void board_pmic_init(void) {
  g = new pmic_state{};
  g_attached.clear();
  g->rtc_alarm.expire = rtc_alarm_expired;
  board_alarm_add(&g->rtc_alarm);
  g->key_reset.expire = key_reset_expired;
  board_alarm_add(&g->key_reset);
  reset_registers();
  rtc_load();
  arm_rtc_alarm();
}

static void board_pmic_fini(void) {
  if (!g) return;
  rtc_save();
  board_alarm_remove(&g->rtc_alarm);
  board_alarm_remove(&g->key_reset);
  delete g;
  g = nullptr;
}

// The power hold dropped: the PMIC does what its power-hold reset control
// (0x85A, type in the low four bits) says. A warm or hard reset restarts the
// chip; anything else switches it off, the RTC goes on counting on the
// battery and its alarm stays armed to power it on again.
extern "C" void board_pmic_power_hold_released_locked(void) {
  if (!g || g_power_hold_ignored) return;
  const uint8_t type = reg(BOARD_PMIC_PS_HOLD_RESET_CTL) & 0x0F;
  if (type == BOARD_PMIC_RESET_WARM || type == BOARD_PMIC_RESET_HARD) {
    board_trace("board: power hold released: the PMIC resets the chip (type %u)", (unsigned)type);
    board_chip_reset("PMIC power-hold reset");
  }
  g->powered_off = true;
  g->rtc_touched = true;
  rtc_save();
  board_trace("board: power hold released: the chip is off");
  board_request_stop_locked(0);
}

extern "C" void board_pmic_power_key(int pressed) {
  board_lock_guard lock;
  if (g) {
    set_rt(kPon, 0, pressed != 0);
    key_changed(pressed != 0);
  }
}

extern "C" void board_pmic_power_hold_ignore(int ignore) {
  board_lock_guard lock;
  g_power_hold_ignored = ignore != 0;
}

extern "C" void board_pmic_set_power_on_reason(uint8_t reason) {
  board_lock_guard lock;
  g_power_on_reason = reason;
}

extern "C" void board_pmic_gpio_set_input(uint32_t gpio, int level) {
  board_lock_guard lock;
  if (g && gpio < kGpios) {
    g->gpio_input[gpio] = level;
    gpio_update(gpio);
  }
}

extern "C" int board_pmic_gpio_interrupt_pending(uint32_t gpio) {
  board_lock_guard lock;
  if (!g || gpio >= kGpios) return 0;
  const uint8_t p = (uint8_t)(kGpioFirst + gpio);
  return (g->latched[p] & g->en[p] & 1u) ? 1 : 0;
}

extern "C" uint8_t board_pmic_peek(uint32_t slave, uint32_t address) {
  board_lock_guard lock;
  uint8_t v = board_pmic_read_locked(slave, address);
  return v;
}

extern "C" void board_pmic_rtc_get(board_pmic_rtc_state *out) {
  board_lock_guard lock;
  *out = board_pmic_rtc_state{};
  if (g) *out = {rtc_seconds(), g->running ? 1 : 0, g->alarm, g->alarm_armed ? 1 : 0, g->alarms_fired};
}

extern "C" void board_pmic_use_dir(const char *dir) {
  board_lock_guard lock;
  g_dir_overridden = dir != nullptr;
  g_dir_override = dir ? dir : "";
}

extern const board_model board_model_pmic = {.name = "PMIC", .init = board_pmic_init, .fini = board_pmic_fini};
