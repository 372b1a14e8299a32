// The PWM driver: channel reservation by generation-stamped ids, period and
// high counts from the input frequency, enables with the core clock's vote,
// and the block's update handshake.
#include <string.h>

#include "board.h"
#include "clock.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "hwio.h"
#include "memheap.h"
#include "pwm.h"
#include "timetick.h"
#include "ulog.h"
#include "vekt.h"

namespace {

constexpr uint32_t kXoHz = 19200000;
constexpr uint32_t kMaxChannels = 10;

struct channel {
  uint32_t duty, hz;
  uint16_t high, second, period;
  uint8_t enabled, freq_set;
};

struct pwm_context {
  ULogHandle log;
  vekt_mutex_t lock;
  bool ready;
  DalDeviceHandle *clock, *hwio;
  uint32_t base;
  uint32_t channels;
  channel *ch;
  uint32_t *owner;
  uint16_t generation;
  ClockIdType bus_clk, core_clk;
  uint32_t fin;
};
pwm_context g;

template <typename... A>
void log(const char *fmt, A... a) {
  if (g.log) ULogFront_Printf(g.log, sizeof...(A), fmt, static_cast<uint32_t>(a)...);
}

uint32_t channel_of(uint32_t id) { return (id >> 4) & 0xFF; }
bool owns(uint32_t id) { return channel_of(id) < g.channels && g.owner[channel_of(id)] == id; }

void update(uint32_t n) {
  uint32_t reg = g.base + 0x1000 * n + 0x1010;
  board_reg_write32(reg, 1);
  if (!g.ch[n].enabled) return;
  for (int i = 0; i < 200 && (board_reg_read32(reg) & 1); i++) busywait_us(5);
}

void set_enable_bit(uint32_t n, bool on) {
  uint32_t v = board_reg_read32(g.base) & 0xFFFF;
  v = on ? (v | 1u << n) : (v & ~(1u << n));
  board_reg_write32(g.base, v & 0xFFFF);
}

void release_all() {
  sys_free(g.ch);
  sys_free(g.owner);
  g.ch = nullptr;
  g.owner = nullptr;
  if (g.clock) DalDev_Detach(g.clock);
  if (g.hwio) DalDev_Detach(g.hwio);
  g.clock = g.hwio = nullptr;
}

int device_init(DalDeviceHandle *h) {
  if (g.ready) return DAL_SUCCESS;
  if (!g.log && ULogFront_CreateLog(&g.log, "PWM Log", 512, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                    ULOG_LOCK_OS) == ULOG_SUCCESS && g.log)
    ULogCore_SetHeader(g.log, "Content-Type: text/tagged-log-1.0;");
  vekt_pimutex_init(&g.lock);
  vekt_mutex_guard l(&g.lock);
  const DalPropHandle &props = dal_stub_device(h)->prop;
  DalPropValue v;
  uint32_t base = 0, offset = 0, div = 1;
  const char *bus_name = nullptr, *core_name = nullptr;
  if (DalProp_GetValue(&props, "PWM_TOTAL_INSTANCES", 0, &v) != 0 || v.value == 0 || v.value > kMaxChannels) return -1;
  g.channels = v.value;
  g.ch = static_cast<channel *>(sys_calloc(g.channels, sizeof(channel)));
  g.owner = static_cast<uint32_t *>(sys_calloc(g.channels, sizeof(uint32_t)));
  if (!g.ch || !g.owner || DalProp_GetValue(&props, "PWM_BASE", 0, &v) != 0) goto fail;
  base = v.value;
  if (DalProp_GetValue(&props, "PWM_OFFSET", 0, &v) == 0) offset = v.value;
  if (DalProp_GetValue(&props, "PWM_AHB_CLK", 0, &v) != 0) goto fail;
  bus_name = reinterpret_cast<const char *>(static_cast<uintptr_t>(v.value));
  if (DalProp_GetValue(&props, "PWM_CLK", 0, &v) != 0) goto fail;
  core_name = reinterpret_cast<const char *>(static_cast<uintptr_t>(v.value));
  if (DalProp_GetValue(&props, "PWM_CLK_DIV", 0, &v) == 0 && v.value) div = v.value;
  // Without the clock driver the block cannot be clocked: the device does
  // not come up.
  if (DalDev_AttachByIdChecked(0, DALDEVICEID_CLOCK, CLOCK_INTERFACE_VERSION, &g.clock) != 0) {
    g.clock = nullptr;
    log("PWM_DeviceInit: clock device not attached.");
    goto fail;
  }
  if (DalDev_AttachById(DALDEVICEID_HWIO, &g.hwio) != 0 || HWIO_MapRegionByAddress(g.hwio, base, &g.base) != 0)
    goto fail;
  g.base += offset;
  if (DalClock_GetClockId(g.clock, bus_name, &g.bus_clk) != 0 ||
      DalClock_GetClockId(g.clock, core_name, &g.core_clk) != 0 ||
      DalClock_ResetClock(g.clock, g.bus_clk, CLOCK_RESET_DEASSERT) != 0 ||
      DalClock_EnableClock(g.clock, g.bus_clk) != 0)
    goto fail;
  {
    uint32_t on = 0;
    if (DalClock_IsClockOn(g.clock, g.bus_clk, &on) != 0 || !on) goto fail;
  }
  if (DalClock_SetClockDivider(g.clock, g.core_clk, div) != 0) goto fail;
  g.fin = kXoHz / div;
  g.ready = true;
  return DAL_SUCCESS;
fail:
  release_all();
  return -1;
}

int device_deinit(DalDeviceHandle *) {
  if (!g.ready) return DAL_SUCCESS;
  if (DalClock_DisableClock(g.clock, g.bus_clk) != 0) log("PWM_DeviceDeInit: Disabling the AHB clock failed.");
  release_all();
  vekt_pimutex_destroy(&g.lock);
  g.ready = false;
  return DAL_SUCCESS;
}

int get_id(DalDeviceHandle *, uint32_t n, uint32_t *id) {
  if (!id || n > 9) return PWM_ERROR_INVALID;
  if (n >= g.channels) return PWM_ERROR_RANGE;
  vekt_mutex_guard l(&g.lock);
  if (g.owner[n]) {
    *id = 0;
    log("PWM_GetPWMId: PWM ID for instance %d is already allocated to another       client.", n);
    return PWM_ERROR;
  }
  g.generation++;
  g.owner[n] = n << 4 | (uint32_t)g.generation << 16;
  *id = g.owner[n];
  return PWM_OK;
}

int release_id(DalDeviceHandle *, uint32_t id) {
  if (!id) return PWM_ERROR_INVALID;
  vekt_mutex_guard l(&g.lock);
  if (!owns(id)) return PWM_ERROR;
  g.owner[channel_of(id)] = 0;
  return PWM_OK;
}

int enable(DalDeviceHandle *, uint32_t id, uint32_t on) {
  uint32_t n = channel_of(id);
  if (n >= g.channels) return PWM_ERROR_INVALID;
  vekt_mutex_guard l(&g.lock);
  if (!owns(id)) return PWM_ERROR_LOCKED;
  bool want = on == 1;
  if (want == (g.ch[n].enabled != 0)) return PWM_OK;
  if (want) {
    int rc = DalClock_EnableClock(g.clock, g.core_clk);
    if (rc != 0) {
      log("PWM_Enable (Instance %d): Enabling the PWM core clock failed.", n);
      return rc;
    }
    uint32_t clk_on = 0;
    if (DalClock_IsClockOn(g.clock, g.core_clk, &clk_on) != 0 || !clk_on) {
      log("PWM_Enable (Instance %d): PWM core clock is not ON.", n);
      return PWM_ERROR_NOT_ON;
    }
    set_enable_bit(n, true);
  } else {
    set_enable_bit(n, false);
    int rc = DalClock_DisableClock(g.clock, g.core_clk);
    if (rc != 0) {
      log("PWM_Enable (Instance %d): Disabling the PWM core clock failed.", n);
      return rc;
    }
  }
  g.ch[n].enabled = want;
  return PWM_OK;
}

int set_frequency(DalDeviceHandle *, uint32_t id, uint32_t f) {
  uint32_t n = channel_of(id);
  if (n >= g.channels) {
    log("PWM_SetFrequency: Invalid instance %d requetsed.", n);
    return PWM_ERROR_INVALID;
  }
  vekt_mutex_guard l(&g.lock);
  if (!owns(id)) {
    log("PWM_SetFrequency: Instance %d ID locked by another client.", n);
    return PWM_ERROR_LOCKED;
  }
  // The period register has 16 bits: a frequency whose period count does
  // not fit is refused rather than programmed cut short.
  if (f == 0 || f > g.fin / 2 || g.fin / f - 1 > 0xFFFF) {
    log("PWM_SetFrequency: Invalid frequency %d requested for instance %d.", f, n);
    return PWM_ERROR_LOCKED;
  }
  channel &c = g.ch[n];
  if (c.freq_set) {
    if (c.hz == f) return PWM_OK;
    log("PWM_SetFrequency: Frequency cannot be changed for instance %d.", n);
    return PWM_ERROR_LOCKED;
  }
  c.hz = f;
  c.period = (uint16_t)(g.fin / f - 1);
  board_reg_write32(g.base + 0x1000 * n + 0x100C, c.period);
  update(n);
  c.freq_set = 1;
  return PWM_OK;
}

int set_duty(DalDeviceHandle *, uint32_t id, uint32_t d) {
  uint32_t n = channel_of(id);
  if (n >= g.channels || d == 0 || d > 99) {
    log("PWM_SetDutyCycle: Invalid duty %d or invalid instance %d.", d, n);
    return PWM_ERROR_INVALID;
  }
  vekt_mutex_guard l(&g.lock);
  if (!owns(id)) {
    log("PWM_SetDutyCycle: Instance %d ID locked by another client.", n);
    return PWM_ERROR_LOCKED;
  }
  channel &c = g.ch[n];
  if (!c.freq_set) {
    log("PWM_SetDutyCycle: Frequency not set for instance %d.", n);
    return PWM_ERROR_LOCKED;
  }
  uint32_t high = (g.fin / c.hz) * d / 100;
  if (high == 0) {
    log("PWM_SetDutyCycle: Duty cycle %d requested is lesser than the least       possible duty cycle for instance.", d);
    return PWM_ERROR_LOCKED;
  }
  c.duty = d;
  c.high = (uint16_t)high;
  board_reg_write32(g.base + 0x1000 * n + 0x1004, c.high);
  board_reg_write32(g.base + 0x1000 * n + 0x1008, 0);
  update(n);
  return PWM_OK;
}

int clock_frequency(DalDeviceHandle *, uint32_t id, uint32_t *hz) {
  if (channel_of(id) >= g.channels || !hz) {
    log("PWM_GetClockFrequency: Invalid instance %d or pointer to frequency NULL.", channel_of(id));
    return PWM_ERROR_INVALID;
  }
  *hz = g.fin;
  return PWM_OK;
}

int empty(DalDeviceHandle *) { return 0; }

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};
extern const PwmInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = nullptr,
    .client_size = sizeof(DalClientContext),
    .iface = &kInterface.base,
    .version = PWM_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
constexpr PwmInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .GetPWMId = get_id,
    .ReleasePWMId = release_id,
    .Enable = enable,
    .SetFrequency = set_frequency,
    .SetDutyCycle = set_duty,
    .GetClockFrequency = clock_frequency,
    .Slot15 = empty,
    .Slot16 = empty,
};

const PwmInterface *ops(DalDeviceHandle *h) {
  if (!h || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

}  // namespace

extern const DalDriverInfo pwm_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 0, .ids = nullptr};

extern "C" int PWM_GetPWMId(DalDeviceHandle *h, uint32_t c, uint32_t *id) {
  const PwmInterface *t = ops(h);
  return t ? t->GetPWMId(h, c, id) : DAL_ERROR;
}
extern "C" int PWM_ReleasePWMId(DalDeviceHandle *h, uint32_t id) {
  const PwmInterface *t = ops(h);
  return t ? t->ReleasePWMId(h, id) : DAL_ERROR;
}
extern "C" int PWM_Enable(DalDeviceHandle *h, uint32_t id, uint32_t on) {
  const PwmInterface *t = ops(h);
  return t ? t->Enable(h, id, on) : DAL_ERROR;
}
extern "C" int PWM_SetFrequency(DalDeviceHandle *h, uint32_t id, uint32_t hz) {
  const PwmInterface *t = ops(h);
  return t ? t->SetFrequency(h, id, hz) : DAL_ERROR;
}
extern "C" int PWM_SetDutyCycle(DalDeviceHandle *h, uint32_t id, uint32_t d) {
  const PwmInterface *t = ops(h);
  return t ? t->SetDutyCycle(h, id, d) : DAL_ERROR;
}
extern "C" int PWM_GetClockFrequency(DalDeviceHandle *h, uint32_t id, uint32_t *hz) {
  const PwmInterface *t = ops(h);
  return t ? t->GetClockFrequency(h, id, hz) : DAL_ERROR;
}

extern "C" void pwm_reset_state(void) {
  g = pwm_context{};
  g_device = DalDeviceContext{};
  g_driver.initialised = 0;
  g_driver.refs = 0;
}
