// The MPM wake-up controller's driver: which pin or interrupt line each
// wake-up input stands for, the clients' trigger and enable requests written
// into the virtual MPM registers with the RPM rung after each update, and the
// replay after a wake-up of the inputs that fired while the processor slept.
#include "mpmint.h"

#include <stddef.h>

#include <array>

#include "dal.h"
#include "err.h"
#include "gpioint.h"
#include "hwio.h"
#include "intctl.h"
#include "ipcint.h"
#include "mpmint_hal.h"
#include "mpmint_internal.h"
#include "ulog.h"
#include "vekt_intlock.h"

#define MPMINT_FATAL(p1, p2, p3) ERR_FATAL_FILE("mpmint.c", p1, p2, p3)
#define MPMINT_OS_FATAL(p1, p2, p3) ERR_FATAL_FILE("mpmint_os.c", p1, p2, p3)

namespace {

// One row of the constant mapping table: 8 bytes.
struct mpm_map_entry {
  uint8_t wakeup;
  uint8_t pad[3];
  uint32_t line;  // MPMINT_INVALID_LINE when the input is not an interrupt line
};
static_assert(sizeof(mpm_map_entry) == 8, "a mapping entry is 8 bytes");
static_assert(sizeof(mpmint_irq_map) == 8, "a master mapping entry is two words");
static_assert(sizeof(mpmint_config_info) == 12, "a set-up entry is 12 bytes");

constexpr std::array<mpm_map_entry, MPMINT_NUM_INTS> build_map() {
  std::array<mpm_map_entry, MPMINT_NUM_INTS> t{};
  for (uint32_t n = 0; n < MPMINT_NUM_INTS; n++) t[n] = {static_cast<uint8_t>(n), {0, 0, 0}, MPMINT_INVALID_LINE};
  t[41].line = 216;  // "tsens_upper_lower_int"
  t[42].line = 214;  // "tsens_max_min_int"
  t[47].line = 168;  // "usb2phy_irq"
  t[51].line = 74;   // "usb20s_power_event_irq"
  t[58].line = 166;  // "usb20s_hs_phy_irq"
  t[62].line = 222;  // "ee0_apps_hlos_spmi_periph_irq"
  return t;
}
constexpr std::array<mpm_map_entry, MPMINT_NUM_INTS> kMap = build_map();

constexpr const char *kMsgRamRegion = "RPM_SS_MSG_RAM_START_ADDRESS";
constexpr uint32_t kVmpmOffset = 0x1C0;
constexpr uint32_t kMsgRamSize = 0x3000;
constexpr uint32_t kRpmProc = 8, kRpmMpmInterrupt = 1;
constexpr uint32_t kRpmWakeupLine = 201;  // "rpm_ipc[5]"
constexpr uint32_t kLogSize = 1024;
constexpr uint32_t kLogFlags = 0x10301;

struct mpm_state {
  ULogHandle log;
  DalDeviceHandle *hwio;
  DalDeviceHandle *ipc;
  DalDeviceHandle *intc;
  DalDeviceHandle *gpio;
  uint32_t mapped_lines;  // inputs handed to the interrupt controller at start-up
};
mpm_state g;

template <typename... Args>
void log(const char *format, Args... args) {
  ULogFront_Printf(g.log, sizeof...(Args), format, static_cast<uint32_t>(args)...);
}

// Every update ends here, so the RPM always reads a complete one.
void ring_rpm() {
  if (!g.ipc) MPMINT_OS_FATAL(0, 0, 0);
  IPCInt_Trigger(g.ipc, kRpmProc, kRpmMpmInterrupt);
}

// (detection, polarity) → the register trigger; any other pair is a
// caller's broken invariant.
uint32_t to_trigger(uint32_t detection, uint32_t polarity) {
  if (detection == MPMINT_DETECT_LEVEL && polarity == MPMINT_POLARITY_LOW) return MPMINT_TRIGGER_LEVEL_LOW;
  if (detection == MPMINT_DETECT_LEVEL && polarity == MPMINT_POLARITY_HIGH) return MPMINT_TRIGGER_LEVEL_HIGH;
  if (detection == MPMINT_DETECT_EDGE && polarity == MPMINT_POLARITY_LOW) return MPMINT_TRIGGER_FALLING;
  if (detection == MPMINT_DETECT_EDGE && polarity == MPMINT_POLARITY_HIGH) return MPMINT_TRIGGER_RISING;
  if (detection == MPMINT_DETECT_EDGE && polarity == MPMINT_POLARITY_BOTH) return MPMINT_TRIGGER_DUAL;
  log("Invalid detect and/or polarity: %d %d", detection, polarity);
  MPMINT_FATAL(detection, polarity, 0);
  return 0;
}

bool is_line(uint32_t n) { return n < MPMINT_NUM_INTS && kMap[n].line != MPMINT_INVALID_LINE; }

void create_log() {
  ULogHandle h = nullptr;
  // Created without a buffer so that the header is in place before the
  // first message; anything but "no buffer" means it existed already.
  if (ULogFront_CreateLog(&h, "MPM Driver log", 0, kLogFlags, ULOG_LOCK_INT) != ULOG_ERR_NO_MEMORY_ASSIGNED)
    MPMINT_OS_FATAL(0, 0, 0);
  ULogCore_SetHeader(h, "Content-Type: text/mpm-driver-1.0; title=MPM Driver");
  ULogCore_AllocateBuffer(h, kLogSize);
  ULogCore_EnableLog(h);
  g.log = h;
}

uint32_t locate_block() {
  uint32_t base = 0;
  if (DalDev_AttachById(DALDEVICEID_HWIO, &g.hwio) != DAL_SUCCESS || !g.hwio ||
      HWIO_MapRegion(g.hwio, kMsgRamRegion, &base) != DAL_SUCCESS || !base)
    MPMINT_OS_FATAL(0, 0, 0);
  uint32_t block = base + kVmpmOffset;
  if (block < base || block - base > kMsgRamSize) {
    log("MPM_FAIL: RAM Address out of range error: %x", block);
    MPMINT_OS_FATAL(block, 0, 0);
  }
  log("MPM_SUCCESS: RAM Address within expected addr range: %x", block);
  return block;
}

void rpm_wakeup_isr(void *) {}

}  // namespace

extern "C" void mpmint_init(void) {
  g = mpm_state{};
  // The log comes first so that the address check below is on record.
  create_log();
  uint32_t block = locate_block();

  mpmint_hal::init(block);
  if (DalDev_AttachById(DALDEVICEID_IPCINT, &g.ipc) != DAL_SUCCESS || !g.ipc) MPMINT_OS_FATAL(0, 0, 0);
  {
    vekt_int_lock_guard lock;
    mpmint_hal::disable_all();
    mpmint_hal::clear_all();
    ring_rpm();
  }

  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g.intc) != DAL_SUCCESS || !g.intc) {
    log("ERROR: Attaching to Interrupt Controller failed");
    MPMINT_OS_FATAL(0, 0, 0);
  }
  if (DalDev_AttachById(DALDEVICEID_GPIOINT, &g.gpio) != DAL_SUCCESS || !g.gpio) {
    log("ERROR: Attaching to GPIO Controller failed");
    MPMINT_OS_FATAL(0, 0, 0);
  }

  for (uint32_t n = 0; n < MPMINT_NUM_INTS; n++) {
    uint32_t gpio = 0;
    if (mpmint_hal::is_gpio(n, &gpio)) {
      if (GPIOIntr_MapMPMInterrupts(g.gpio, gpio, n) != DAL_SUCCESS) {
        log("ERROR: MPM GPIO mapping failed (Handle: 0x%x) (GPIO: %u) (MPM ID: %u)",
            reinterpret_cast<uintptr_t>(g.gpio), gpio, n);
        MPMINT_OS_FATAL(gpio, n, 0);
      }
    } else if (is_line(n)) {
      if (IntCtl_MapWakeupInterrupt(g.intc, kMap[n].line, n) != DAL_SUCCESS) {
        log("ERROR: MPM interrupt mapping failed (Handle: 0x%x) (IRQ: %u) (MPM ID: %u)",
            reinterpret_cast<uintptr_t>(g.intc), kMap[n].line, n);
        MPMINT_OS_FATAL(kMap[n].line, n, 0);
      }
      g.mapped_lines++;
    }
  }

  // The RPM's wake-up signal only has to bring the processor out of sleep.
  if (IntCtl_RegisterIsr(g.intc, kRpmWakeupLine, rpm_wakeup_isr, nullptr, INTCTL_TRIGGER_RISING) != DAL_SUCCESS) {
    log("ERROR: RPM wakeup interrupt registration failed");
    MPMINT_OS_FATAL(kRpmWakeupLine, 0, 0);
  }
}

// ---- interrupt-line side ---------------------------------------------------

extern "C" void mpmint_config_int(uint32_t wakeup, uint32_t detection, uint32_t polarity) {
  if (!is_line(wakeup)) return;
  uint32_t trigger = to_trigger(detection, polarity);
  vekt_int_lock_guard lock;
  mpmint_hal::set_trigger(wakeup, trigger);
  ring_rpm();
}

extern "C" void mpmint_enable_int(uint32_t wakeup) {
  if (!is_line(wakeup)) return;
  vekt_int_lock_guard lock;
  mpmint_hal::enable(wakeup);
  ring_rpm();
}

extern "C" void mpmint_disable_int(uint32_t wakeup) {
  if (!is_line(wakeup)) return;
  vekt_int_lock_guard lock;
  mpmint_hal::disable(wakeup);
  ring_rpm();
}

// ---- GPIO side -----------------------------------------------------------------

extern "C" void mpmint_config_gpio_wakeup(uint32_t pin, uint32_t detection, uint32_t polarity, uint32_t) {
  uint32_t n = 0;
  if (!mpmint_hal::gpio_to_wakeup(pin, &n)) {
    log("WARNING: Invalid GPIO config request (GPIO id: %u)", pin);
    return;
  }
  log("Enabling GPIO (Local id: %u) (MPM HAL id: %u) (Detection: %d) (Polarity: %d)", pin, n, detection, polarity);
  uint32_t trigger = to_trigger(detection, polarity);
  vekt_int_lock_guard lock;
  mpmint_hal::set_trigger(n, trigger);
  mpmint_hal::enable(n);
  ring_rpm();
}

extern "C" void mpmint_disable_gpio_wakeup(uint32_t pin) {
  uint32_t n = 0;
  if (!mpmint_hal::gpio_to_wakeup(pin, &n)) {
    log("WARNING: Invalid GPIO disable request (GPIO id: %u)", pin);
    return;
  }
  log("Disabling GPIO (Local id: %u) (MPM HAL id: %u)", pin, n);
  vekt_int_lock_guard lock;
  mpmint_hal::disable(n);
  ring_rpm();
}

// ---- sleep side ------------------------------------------------------------------

extern "C" void mpmint_set_wakeup_time(uint32_t low, uint32_t high) {
  vekt_int_lock_guard lock;
  mpmint_hal::set_wakeup_time(low, high);
}

extern "C" uint32_t mpmint_get_vmpm_address(void) { return mpmint_hal::block(); }

extern "C" void mpmint_trigger_pending(void) {
  for (uint32_t word = 0; word < mpmint_hal::kWords; word++) {
    uint32_t mask = mpmint_hal::pending(word);
    for (int bit = 31; bit >= 0; bit--) {
      if (!(mask & (1u << bit))) continue;
      uint32_t n = word * 32 + (uint32_t)bit;
      if (kMap[n].wakeup != n) continue;
      uint32_t gpio = 0;
      if (mpmint_hal::is_gpio(n, &gpio)) {
        log("Interrupt soft trigger (type: \"GPIO\") (num: %u) (bit: %u) (pending mask num: %u) (pending mask: 0x%x)",
            gpio, bit, word, mask);
        if (GPIOIntr_TriggerInterrupt(g.gpio, gpio) != DAL_SUCCESS) {
          log("ERROR: MPM GPIO trigger failed (GPIO: %u)", gpio);
          MPMINT_OS_FATAL(gpio, n, 0);
        }
      } else if (is_line(n)) {
        log("Interrupt soft trigger (type: \"IRQ\") (num: %u) (bit: %u) (pending mask num: %u) (pending mask: 0x%x)",
            kMap[n].line, bit, word, mask);
        if (IntCtl_Trigger(g.intc, kMap[n].line) != DAL_SUCCESS) {
          log("ERROR: MPM interrupt trigger failed (IRQ: %u)", kMap[n].line);
          MPMINT_OS_FATAL(kMap[n].line, n, 0);
        }
      }
    }
  }
  vekt_int_lock_guard lock;
  mpmint_hal::clear_all();
  ring_rpm();
}

extern "C" uint32_t mpmint_map_interrupts_with_master(mpmint_irq_map *list, uint32_t expected) {
  if (expected != g.mapped_lines) {
    log("WARNING: Interrupt mapping count mismatch (expected: %u) (requested: %u)", g.mapped_lines, expected);
    return 0;
  }
  if (!list) return 0;
  uint32_t written = 0;
  for (uint32_t n = 0; n < MPMINT_NUM_INTS && written < expected; n++) {
    if (!is_line(n)) continue;
    list[written++] = mpmint_irq_map{n, kMap[n].line};
  }
  return written;
}

extern "C" void mpmint_setup_interrupts(const mpmint_config_info *list, uint32_t count) {
  if (g.mapped_lines == 0) {
    log("WARNING: No interrupt mapped to MPM");
    return;
  }
  if (count != g.mapped_lines || !list) {
    log("ERROR: Interrupt setup count mismatch (expected: %u) (requested: %u)", g.mapped_lines, count);
    MPMINT_FATAL(g.mapped_lines, count, 0);
  }
  vekt_int_lock_guard lock;
  for (uint32_t i = 0; i < count; i++) {
    const mpmint_config_info &c = list[i];
    if (c.wakeup >= MPMINT_NUM_INTS) {
      log("ERROR: Unsupported MPM interrupt (id: %u)", c.wakeup);
      MPMINT_FATAL(c.wakeup, 0, 0);
    }
    mpmint_hal::set_trigger(c.wakeup, c.trigger);
    if (c.enable) mpmint_hal::enable(c.wakeup);
    else mpmint_hal::disable(c.wakeup);
  }
  ring_rpm();
}

void mpmint_shutdown() {
  for (DalDeviceHandle *h : {g.gpio, g.intc, g.ipc, g.hwio})
    if (h) DalDev_Detach(h);
  g = mpm_state{};
}
