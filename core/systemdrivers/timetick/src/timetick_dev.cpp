// The "SystemTimer" device: its stub in the device access layer and the
// operations on its generic-timer frame (count, frequency, the virtual
// timer's compare value and enable).
#include <string.h>

#include "dal_drivers.h"
#include "board.h"
#include "err.h"
#include "memheap.h"
#include "timetick.h"
#include "timetick_internal.h"
#include "vekt.h"

namespace {

// Compare block registers, from the compare offset.
constexpr uint32_t kFrequency = 0x10;
constexpr uint32_t kCompareLo = 0x20;
constexpr uint32_t kCompareHi = 0x24;
constexpr uint32_t kControl = 0x2C;
constexpr uint32_t kAccessAll = 0x3F;

constexpr uint32_t kNameMax = 20;

struct timetick_context {
  uint32_t freq;
  vekt_mutex_t *lock; // 64 bytes from the heap
  uint32_t last_match;
  uint32_t frame;      // frame address
  uint32_t frame_number;
  uint32_t access_frame;
  uint32_t counter_offset;
  uint32_t compare_offset;
  char name[kNameMax + 1];
  uint32_t int_vector;
};
static_assert(sizeof(vekt_mutex_t) == 64, "the device lock is a 64-byte record");

timetick_context g_ctx;
DalDeviceContext g_device;
DalDriverContext g_driver = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;

uint32_t reg(uint32_t addr) { return board_reg_read32(addr); }
void reg_write(uint32_t addr, uint32_t value) { board_reg_write32(addr, value); }

uint64_t div0(uint64_t a, uint64_t b) { return b ? a / b : 0; } // as the A7's divider does
uint64_t mod0(uint64_t a, uint64_t b) { return b ? a % b : a; }

// value x mul / div without losing the product to 64-bit overflow: the
// quotient and remainder are scaled apart, which gives the same result
// wherever the plain product fits.
uint64_t scale(uint64_t value, uint64_t mul, uint64_t div) {
  return div0(value, div) * mul + div0(mod0(value, div) * mul, div);
}

int attach(const char *name, DalDeviceId id, DalDeviceHandle **handle);
uint32_t detach(DalDeviceHandle *h) { return DalDev_Release(h->client); }

int init(DalDeviceHandle *) {
  // The property block of the device waits for the device-configuration
  // properties; until then this build's values are the constants.
  g_ctx.int_vector = timetick_prop::kIntVector;
  // The register-mapping device is not built: the board reaches registers
  // by their physical address.
  g_ctx.access_frame = timetick_prop::kBase + timetick_prop::kAccessOffset;
  g_ctx.frame = timetick_prop::kBase + timetick_prop::kFrameOffset;
  g_ctx.frame_number = timetick_prop::kFrame;
  g_ctx.counter_offset = timetick_prop::kCounterOffset;
  g_ctx.compare_offset = timetick_prop::kCompareOffset;
  reg_write(g_ctx.access_frame + 0x40 + 4 * g_ctx.frame_number, kAccessAll);
  g_ctx.freq = reg(g_ctx.frame + kFrequency);
  g_ctx.lock = static_cast<vekt_mutex_t *>(sys_malloc(sizeof(vekt_mutex_t)));
  if (!g_ctx.lock) ERR_FATAL(sizeof(vekt_mutex_t), 0, 0);
  vekt_pimutex_init(g_ctx.lock);
  return DAL_SUCCESS;
}

int deinit(DalDeviceHandle *) {
  if (g_ctx.lock) {
    vekt_pimutex_destroy(g_ctx.lock);
    sys_free(g_ctx.lock);
    g_ctx.lock = nullptr;
  }
  return DAL_SUCCESS;
}
int open(DalDeviceHandle *, uint32_t) { return DAL_SUCCESS; }
int close(DalDeviceHandle *) { return DAL_SUCCESS; }
int info(DalDeviceHandle *, void *buf, uint32_t size) {
  if (buf && size >= 8) static_cast<uint32_t *>(buf)[1] = TIMETICK_INTERFACE_VERSION;
  return DAL_SUCCESS;
}
int power_event(DalDeviceHandle *, uint32_t, void *) { return DAL_SUCCESS; }
int sys_request(DalDeviceHandle *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) {
  return DAL_SUCCESS;
}

int zero_query(DalDeviceHandle *, uint32_t *out) {
  if (out) *out = 0;
  return DAL_SUCCESS;
}

int noop(DalDeviceHandle *) { return DAL_SUCCESS; }

int get_timetick64(DalDeviceHandle *, uint64_t *out) {
  uint32_t lo_addr = g_ctx.frame + g_ctx.counter_offset;
  uint32_t hi, lo, hi2;
  do {
    hi = reg(lo_addr + 4);
    lo = reg(lo_addr);
    hi2 = reg(lo_addr + 4);
  } while (hi != hi2);
  *out = ((uint64_t)hi << 32) | lo;
  return DAL_SUCCESS;
}

int enable_match(DalDeviceHandle *, uint32_t on) {
  uint32_t ctl = g_ctx.frame + g_ctx.compare_offset + kControl;
  reg_write(ctl, (reg(ctl) & 6u) | (on & 1u));
  return DAL_SUCCESS;
}

int get_freq(DalDeviceHandle *, uint32_t *freq) {
  if (g_ctx.frame) *freq = reg(g_ctx.frame + kFrequency);
  g_ctx.freq = *freq;
  return DAL_SUCCESS;
}

// An invalid unit is passed through; its log line ("Timetick_CvtToTimetick64:
// Invalid timetick conversion %d") waits for the device's ULog.
int cvt_to_timetick64(DalDeviceHandle *, uint64_t value, uint32_t unit, uint64_t *ticks) {
  uint64_t f = g_ctx.freq;
  switch (unit) {
  case TIMETICK_UNIT_TICK: *ticks = value; break;
  case TIMETICK_UNIT_USEC: *ticks = scale(value, f, 1000000); break;
  case TIMETICK_UNIT_MSEC: *ticks = scale(value, f, 1000); break;
  case TIMETICK_UNIT_SEC: *ticks = value * f; break;
  case TIMETICK_UNIT_MIN: *ticks = value * 60 * f; break;
  case TIMETICK_UNIT_HOUR: *ticks = value * 3600 * f; break;
  default: *ticks = value; break;
  }
  return DAL_SUCCESS;
}

// As above: "Timetick_CvtFromTimetick64: Invalid timetick conversion %d".
int cvt_from_timetick64(DalDeviceHandle *, uint64_t ticks, uint32_t unit, uint64_t *value) {
  uint64_t f = g_ctx.freq;
  switch (unit) {
  case TIMETICK_UNIT_TICK: *value = ticks; break;
  case TIMETICK_UNIT_USEC: *value = scale(ticks, 1000000, f); break;
  case TIMETICK_UNIT_MSEC: {
    uint64_t q = ticks >= f ? div0(ticks, f) : 0;
    uint64_t r = ticks >= f ? mod0(ticks, f) : ticks;
    *value = q * 1000 + div0(r * 1000 + f / 2, f);
    break;
  }
  case TIMETICK_UNIT_SEC: *value = div0(ticks, f); break;
  case TIMETICK_UNIT_MIN: *value = div0(ticks, f * 60); break;
  case TIMETICK_UNIT_HOUR: *value = div0(ticks, f * 3600); break;
  default: *value = ticks; break;
  }
  return DAL_SUCCESS;
}

int set_match64(DalDeviceHandle *, uint32_t low, uint32_t high, uint64_t *out) {
  uint32_t block = g_ctx.frame + g_ctx.compare_offset;
  vekt_pimutex_lock(g_ctx.lock);
  reg_write(block + kCompareHi, high);
  reg_write(block + kCompareLo, low);
  g_ctx.last_match = low;
  vekt_pimutex_unlock(g_ctx.lock);
  if (out) *out = ((uint64_t)high << 32) | low;
  return DAL_SUCCESS;
}

const TimetickInterface kInterface = {
    {attach, detach, init, deinit, open, close, info, power_event, sys_request},
    zero_query, // 9: the minimum re-arm interval
    {},
    noop,       // 16
    get_timetick64,
    {},
    zero_query, // 20: the offset
    nullptr,
    enable_match,
    get_freq,
    cvt_to_timetick64,
    cvt_from_timetick64,
    {},
    set_match64,
    {},
};
static_assert(offsetof(TimetickInterface, GetMinRearmTicks) == 9 * sizeof(void *));
static_assert(offsetof(TimetickInterface, Noop) == 16 * sizeof(void *));
static_assert(offsetof(TimetickInterface, GetTimetick64) == 17 * sizeof(void *));
static_assert(offsetof(TimetickInterface, GetOffset) == 20 * sizeof(void *));
static_assert(offsetof(TimetickInterface, EnableMatch) == 22 * sizeof(void *));
static_assert(offsetof(TimetickInterface, CvtToTimetick64) == 24 * sizeof(void *));
static_assert(offsetof(TimetickInterface, SetMatch64) == 31 * sizeof(void *));
static_assert(sizeof(TimetickInterface) == 34 * sizeof(void *));

// Only the name "SystemTimer" and no id; every client shares one context.
int attach(const char *name, DalDeviceId id, DalDeviceHandle **handle) {
  if (!name || id != 0 || strcmp(name, TIMETICK_DEVICE_NAME) != 0) return DAL_ERROR;
  if (!g_client.device) {
    int st = DalDev_FindDeviceByName(name, &g_driver, &g_client);
    if (st != DAL_SUCCESS) return st;
    strncpy(g_ctx.name, name, kNameMax);
    g_ctx.name[kNameMax] = '\0';
    g_client.device->name = g_ctx.name;
    g_client.handle.magic = DAL_HANDLE_MAGIC;
    g_client.handle.iface = &kInterface.base;
    g_client.handle.client = &g_client;
  }
  DalDev_AddRef(&g_client);
  *handle = &g_client.handle;
  return DAL_SUCCESS;
}

const TimetickInterface *ops(DalDeviceHandle *h) {
  if (!h || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

}  // namespace

const DalDriverInfo timetick_driver_info = {attach, 0, nullptr};

extern "C" int timetick_read_count64(DalDeviceHandle *h, uint64_t *out) {
  const TimetickInterface *t = ops(h);
  return t && out ? t->GetTimetick64(h, out) : DAL_ERROR;
}

extern "C" int timetick_program_match64(DalDeviceHandle *h, uint64_t match, uint64_t, uint64_t *out) {
  const TimetickInterface *t = ops(h);
  return t ? t->SetMatch64(h, (uint32_t)match, (uint32_t)(match >> 32), out) : DAL_ERROR;
}

extern "C" int timetick_match_interrupt_enable(DalDeviceHandle *h, uint32_t enable) {
  const TimetickInterface *t = ops(h);
  return t ? t->EnableMatch(h, enable) : DAL_ERROR;
}

extern "C" int timetick_min_rearm_ticks(DalDeviceHandle *h, uint32_t *out) {
  const TimetickInterface *t = ops(h);
  return t ? t->GetMinRearmTicks(h, out) : DAL_ERROR;
}

extern "C" int timetick_noop(DalDeviceHandle *h) {
  const TimetickInterface *t = ops(h);
  return t ? t->Noop(h) : DAL_ERROR;
}

extern "C" int timetick_offset(DalDeviceHandle *h, uint32_t *out) {
  const TimetickInterface *t = ops(h);
  return t ? t->GetOffset(h, out) : DAL_ERROR;
}

extern "C" int timetick_get_freq(DalDeviceHandle *h, uint32_t *out) {
  const TimetickInterface *t = ops(h);
  return t && out ? t->GetFreq(h, out) : DAL_ERROR;
}

extern "C" int Timetick_CvtToTimetick64(DalDeviceHandle *h, uint64_t value, uint32_t unit, uint64_t *ticks) {
  const TimetickInterface *t = ops(h);
  return t && ticks ? t->CvtToTimetick64(h, value, unit, ticks) : DAL_ERROR;
}

extern "C" int Timetick_CvtFromTimetick64(DalDeviceHandle *h, uint64_t ticks, uint32_t unit, uint64_t *value) {
  const TimetickInterface *t = ops(h);
  return t && value ? t->CvtFromTimetick64(h, ticks, unit, value) : DAL_ERROR;
}
