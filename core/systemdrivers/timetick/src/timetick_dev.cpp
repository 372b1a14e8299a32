// The "SystemTimer" device: its stub in the device access layer and the
// operations on its timer frame (count, frequency, the compare value and
// enable the timer services program, the millisecond count).
#include <string.h>

#include "board.h"
#include "dal_drivers.h"
#include "dalprop.h"
#include "err.h"
#include "hwio.h"
#include "memheap.h"
#include "timetick.h"
#include "timetick_cvt.h"
#include "timetick_internal.h"
#include "ulog.h"
#include "vekt.h"

namespace {

// Registers of the frame, and of its compare block from the compare offset.
constexpr uint32_t kFrequency = 0x10;
constexpr uint32_t kCompareLo = 0x20;
constexpr uint32_t kCompareHi = 0x24;
constexpr uint32_t kControl = 0x2C;
// One 32-bit access word per frame, indexed by frame number: frame 2 has its word at 0x40 + 4 * 2
// = 0x48 from the access frame.
constexpr uint32_t kAccessWords = 0x40;
constexpr uint32_t kAccessAll = 0x3F;

// Longest device name kept, without its terminator; the buffer in the context is one byte longer.
constexpr uint32_t kNameMax = 20;
constexpr uint32_t kLogSize = 512;
constexpr uint32_t kLogFlags = 0x10301;

// The state every client shares. init fills it and deinit sets it back to zeros. The lock covers
// the millisecond pair in get_ms and the two-word compare write in set_match64.
struct TimetickContext {
  // Low word of the count up to which ms_count already accounts. It moves on by whole seconds of
  // ticks and wraps modulo 2^32 like the count itself.
  uint32_t ms_base_tick;
  uint32_t ms_count;
  // Read from the frame in init and renewed by get_freq. The conversions use this copy and do not
  // read the register.
  uint32_t freq;
  uint32_t spare; // slot 26 keeps its argument here
  vekt_mutex_t *lock; // 64 bytes from the heap
  // What set_match32 read back after its write; set_match64 does not change it.
  uint32_t last_match;
  // 0 means the frame has not been found yet; count64 and get_timetick test for that before they
  // touch the counter.
  uint32_t frame; // mapped frame address
  uint32_t frame_number;
  uint32_t access_frame;
  uint32_t counter_offset;
  uint32_t compare_offset;
  // Null while the block is reached at its physical address; otherwise a reference that deinit
  // gives back.
  DalDeviceHandle *hwio;
  char name[kNameMax + 1];
  uint32_t int_vector;
  ULogHandle log;
};
static_assert(sizeof(vekt_mutex_t) == 64, "the device lock is a 64-byte record");

TimetickContext g_ctx;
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
// The one client record, with the handle inside it that attach gives to every caller. A null
// device marks that the first attach has not succeeded yet.
DalClientContext g_client;

uint32_t reg(uint32_t addr) { return board_reg_read32(addr); }
void reg_write(uint32_t addr, uint32_t value) { board_reg_write32(addr, value); }
uint32_t counter_lo() { return reg(g_ctx.frame + g_ctx.counter_offset); }
uint32_t compare_block() { return g_ctx.frame + g_ctx.compare_offset; }

// Declared ahead because the log's time stamp needs it before its definition further down.
uint64_t count64();
uint64_t log_timestamp() { return count64(); }

// An invalid unit still returns DAL_SUCCESS to the caller, so this log line is the only sign of
// it. The format must take exactly one integer, the unit.
void log_invalid(const char *format, uint32_t unit) { ULogFront_Printf(g_ctx.log, 1, format, unit); }

// On failure *out is left as it was, so callers must go by the result and not by the value.
bool read_prop(const DalPropHandle &props, const char *name, uint32_t *out) {
  DalPropValue v{};
  if (DalProp_GetValue(&props, name, 0, &v) != DAL_SUCCESS) return false;
  *out = v.value;
  return true;
}

// The block's address through the register-mapping device; the physical
// address when that device cannot be attached.
bool map_base(uint32_t phys, uint32_t *virt) {
  // The attached handle stays in the context, so a later call maps through it without attaching
  // again.
  if (!g_ctx.hwio && DalDev_AttachById(DALDEVICEID_HWIO, &g_ctx.hwio) != DAL_SUCCESS) {
    g_ctx.hwio = nullptr;
    *virt = phys;
    return true;
  }
  return HWIO_MapRegionByAddress(g_ctx.hwio, phys, virt) == DAL_SUCCESS;
}

// Declared ahead because kInterface holds its address while its body in turn uses kInterface.
int attach(const char *name, DalDeviceId id, DalDeviceHandle **handle);
uint32_t detach(DalDeviceHandle *h) { return DalDev_Release(h->client); }

// Brings the device up in a fixed order: properties, log, mapped addresses, access word,
// frequency, lock. A missing property or a failed mapping returns DAL_ERROR before any frame
// register is touched and before the lock exists.
int init(DalDeviceHandle *) {
  DalPropHandle props{};
  if (DalProp_GetHandleByName(TIMETICK_DEVICE_NAME, &props) != DAL_SUCCESS) return DAL_ERROR;
  g_device.prop = props;
  // Conversions may be asked from interrupt handlers: the log keeps them out
  // and stamps its records from the frame itself, since ULog's own time
  // source would attach this device from inside its operation.
  ULogFront_CreateLog(&g_ctx.log, "TimeTick Log", kLogSize, kLogFlags, ULOG_LOCK_INT);
  ULogCore_SetHeader(g_ctx.log, "Content-Type: text/tagged-log-1.0;");
  // Set before the frame is known: until g_ctx.frame is filled below, count64 answers 0 and
  // records are stamped 0.
  ULogCore_SetTimestampFunction(g_ctx.log, log_timestamp);
  uint32_t base = 0, access_offset = 0, frame_offset = 0;
  // The order matters: base is read as a physical address and then replaced by its mapped one, and
  // the offsets are added to that mapped value below. The chain stops at the first failure.
  if (!read_prop(props, timetick_prop::kIntVector, &g_ctx.int_vector) ||
      !read_prop(props, timetick_prop::kBase, &base) || !map_base(base, &base) ||
      !read_prop(props, timetick_prop::kAccessOffset, &access_offset) ||
      !read_prop(props, timetick_prop::kFrameOffset, &frame_offset) ||
      !read_prop(props, timetick_prop::kFrame, &g_ctx.frame_number) ||
      !read_prop(props, timetick_prop::kCounterOffset, &g_ctx.counter_offset) ||
      !read_prop(props, timetick_prop::kCompareOffset, &g_ctx.compare_offset))
    return DAL_ERROR;
  g_ctx.access_frame = base + access_offset;
  g_ctx.frame = base + frame_offset;
  // Written before the first read of the frame, which is the frequency on the next line.
  reg_write(g_ctx.access_frame + kAccessWords + 4 * g_ctx.frame_number, kAccessAll);
  g_ctx.freq = reg(g_ctx.frame + kFrequency);
  g_ctx.lock = static_cast<vekt_mutex_t *>(sys_malloc(sizeof(vekt_mutex_t)));
  // get_ms and set_match64 take the lock without testing it for null, so the device cannot come up
  // without one.
  if (!g_ctx.lock) ERR_FATAL(sizeof(vekt_mutex_t), 0, 0);
  vekt_pimutex_init(g_ctx.lock);
  return DAL_SUCCESS;
}

// Also copes with an init that stopped early: lock and hwio are null if they were never obtained.
// Clearing the context comes last, since the steps before it need its pointers; it also returns
// frame to 0, so count64 answers 0 again.
int deinit(DalDeviceHandle *) {
  if (g_ctx.lock) {
    vekt_pimutex_destroy(g_ctx.lock);
    sys_free(g_ctx.lock);
  }
  if (g_ctx.hwio) DalDev_Detach(g_ctx.hwio);
  g_ctx = TimetickContext{};
  return DAL_SUCCESS;
}
int open(DalDeviceHandle *, uint32_t) { return DAL_SUCCESS; }
int close(DalDeviceHandle *) { return DAL_SUCCESS; }
int info(DalDeviceHandle *, void *buf, uint32_t size) {
  // The version goes into the second word, hence the 8 bytes needed. The first word is not
  // written, and a null or shorter buffer is skipped without an error.
  if (buf && size >= 8) static_cast<uint32_t *>(buf)[1] = TIMETICK_INTERFACE_VERSION;
  return DAL_SUCCESS;
}
int power_event(DalDeviceHandle *, uint32_t, void *) { return DAL_SUCCESS; }
int sys_request(DalDeviceHandle *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) {
  return DAL_SUCCESS;
}

// Serves two slots, GetMinRearmTicks and GetOffset: both answer 0.
int zero_query(DalDeviceHandle *, uint32_t *out) {
  *out = 0;
  return DAL_SUCCESS;
}
int noop(DalDeviceHandle *) { return DAL_SUCCESS; }

int cvt_to_timetick32(DalDeviceHandle *, uint32_t value, uint32_t unit, uint32_t *ticks) {
  if (!timetick_cvt::to_ticks32(g_ctx.freq, value, unit, ticks))
    log_invalid("Timetick_CvtToTimetick32: Invalid timetick conversion %d", unit);
  return DAL_SUCCESS;
}

// Microseconds come in steps of 100 here. At 19.2 MHz, 1000 ticks (about 52 us) give 10000 * 1000
// + 9600000 = 19600000, divided by 19200000 is 1, so the answer is 100 us. cvt_from_timetick64
// gives 52 for the same ticks.
int cvt_from_timetick32(DalDeviceHandle *, uint32_t ticks, uint32_t unit, uint32_t *value) {
  if (!timetick_cvt::from_ticks32(g_ctx.freq, ticks, unit, value))
    log_invalid("Timetick_CvtFromTimetick32: Invalid timetick conversion %d", unit);
  return DAL_SUCCESS;
}

int read_count32(DalDeviceHandle *, uint32_t *out) {
  *out = counter_lo();
  return DAL_SUCCESS;
}

int get_timetick(DalDeviceHandle *, uint32_t *out) {
  if (g_ctx.frame) *out = counter_lo();
  return DAL_SUCCESS;
}

// The unsigned subtraction carries over one wrap of the low word: start 0xFFFFFFF0 and a count of
// 0x10 give 0x20, 32 ticks. A longer interval loses its whole wraps.
int get_elapsed(DalDeviceHandle *h, uint32_t start, uint32_t unit, uint32_t *out) {
  return cvt_from_timetick32(h, counter_lo() - start, unit, out);
}

// Reads no counter. An end below start is taken as having wrapped, not as a negative time.
int get_diff(DalDeviceHandle *h, uint32_t start, uint32_t end, uint32_t unit, uint32_t *out) {
  return cvt_from_timetick32(h, end - start, unit, out);
}

// The frame's count is one 64-bit register: one access reads it whole, with
// no carry to catch between its words.
uint64_t count64() {
  // Before Init has found the frame (a log written while the device comes
  // up asks for a time stamp) there is no counter to read.
  if (!g_ctx.frame) return 0;
  return board_reg_read64(g_ctx.frame + g_ctx.counter_offset);
}

int get_timetick64(DalDeviceHandle *, uint64_t *out) {
  *out = count64();
  return DAL_SUCCESS;
}

// Whole seconds move from the tick difference into the count, so the
// difference stays below one second of ticks and d x 1000 cannot overflow.
int get_ms(DalDeviceHandle *, uint32_t *out) {
  // The base and the count have to move together: two callers folding in the same second at once
  // would count it twice.
  vekt_mutex_guard guard(g_ctx.lock);
  uint32_t f = g_ctx.freq;
  uint32_t d = counter_lo() - g_ctx.ms_base_tick;
  // The base advances by whole seconds rather than to the present count, so the fraction is kept
  // and no error builds up. At 19.2 MHz, d = 48000000 gives s = 2: the base moves by 38400000,
  // ms_count by 2000, and the remaining 9600000 ticks add 500, so the caller gets 2500 more than
  // the old count. A frequency of 0 skips the division, and the stored count is the answer.
  if (f && d >= f) {
    uint32_t s = d / f;
    g_ctx.ms_base_tick += s * f;
    g_ctx.ms_count += s * 1000u;
    d %= f;
  }
  *out = g_ctx.ms_count + (f ? (uint32_t)((uint64_t)d * 1000u / f) : 0u);
  return DAL_SUCCESS;
}

// Writes only the low compare word; the high word keeps its earlier value. The answer is read back
// from the register, so it is what the frame holds.
int set_match32(DalDeviceHandle *, uint32_t value, uint32_t *out) {
  reg_write(compare_block() + kCompareLo, value);
  *out = reg(compare_block() + kCompareLo);
  g_ctx.last_match = *out;
  return DAL_SUCCESS;
}

int enable_match(DalDeviceHandle *, uint32_t on) {
  uint32_t ctl = compare_block() + kControl;
  // Bits 1 and 2 keep their state, bit 0 takes the lowest bit of on, and the rest are written as
  // 0. A control value of 7 with on = 0 becomes 6; on = 2 also clears bit 0, because only its
  // lowest bit counts.
  reg_write(ctl, (reg(ctl) & 6u) | (on & 1u));
  return DAL_SUCCESS;
}

// Asks the register again instead of answering the stored copy, and renews that copy, so this call
// also sets the rate later conversions use.
int get_freq(DalDeviceHandle *, uint32_t *freq) {
  if (g_ctx.frame) *freq = reg(g_ctx.frame + kFrequency);
  g_ctx.freq = *freq;
  return DAL_SUCCESS;
}

// Microseconds and milliseconds are scaled in two parts: 1500000 us is 1 * 19200000 plus 500000 *
// 19200000 / 1000000 = 9600000, together 28800000 ticks.
int cvt_to_timetick64(DalDeviceHandle *, uint64_t value, uint32_t unit, uint64_t *ticks) {
  if (!timetick_cvt::to_ticks64(g_ctx.freq, value, unit, ticks))
    log_invalid("Timetick_CvtToTimetick64: Invalid timetick conversion %d", unit);
  return DAL_SUCCESS;
}

int cvt_from_timetick64(DalDeviceHandle *, uint64_t ticks, uint32_t unit, uint64_t *value) {
  if (!timetick_cvt::from_ticks64(g_ctx.freq, ticks, unit, value))
    log_invalid("Timetick_CvtFromTimetick64: Invalid timetick conversion %d", unit);
  return DAL_SUCCESS;
}

int set_spare(DalDeviceHandle *, uint32_t value) {
  g_ctx.spare = value;
  return DAL_SUCCESS;
}

// The result is 64 bits wide because a 32-bit value can exceed 32 bits in microseconds: 2 hours
// are already 7200000000.
int cvt_to_usec(DalDeviceHandle *, uint32_t value, uint32_t unit, uint64_t *us) {
  if (!timetick_cvt::to_usec(g_ctx.freq, value, unit, us))
    log_invalid("Timetick_CvtToUsec: Invalid timetick conversion %d", unit);
  return DAL_SUCCESS;
}

// Rounds down, unlike the millisecond conversions from ticks, which round to nearest: 1999 us is 1
// ms. The result is cut to 32 bits.
int cvt_from_usec(DalDeviceHandle *, uint64_t us, uint32_t unit, uint32_t *value) {
  if (!timetick_cvt::from_usec(g_ctx.freq, us, unit, value))
    log_invalid("Timetick_CvtFromUsec: Invalid timetick conversion %d", unit);
  return DAL_SUCCESS;
}

int get_last_match(DalDeviceHandle *, uint32_t *out) {
  *out = g_ctx.last_match;
  return DAL_SUCCESS;
}

int ticks_to_us64(DalDeviceHandle *, uint64_t ticks, uint64_t *us) {
  *us = timetick_cvt::ticks_to_us64(g_ctx.freq, ticks);
  return DAL_SUCCESS;
}

int set_match64(DalDeviceHandle *, uint32_t low, uint32_t high, uint64_t *out) {
  {
    // The compare value goes out as two 32-bit writes; the lock keeps the halves of two callers
    // from mixing.
    vekt_mutex_guard guard(g_ctx.lock);
    reg_write(compare_block() + kCompareHi, high);
    reg_write(compare_block() + kCompareLo, low);
  }
  // This is the value asked for, not a read-back, and out may be null: timetick_program_match64
  // passes its caller's pointer on untested.
  if (out) *out = ((uint64_t)high << 32) | low;
  return DAL_SUCCESS;
}

int get_match64(DalDeviceHandle *, uint64_t *out) {
  uint32_t lo = reg(compare_block() + kCompareLo);
  uint32_t hi = reg(compare_block() + kCompareHi);
  *out = ((uint64_t)hi << 32) | lo;
  return DAL_SUCCESS;
}

int get_int_vector(DalDeviceHandle *, uint32_t *out) {
  *out = g_ctx.int_vector;
  return DAL_SUCCESS;
}

// The table's address also serves as the device's identity, since ops accepts only handles that
// point to it.
const TimetickInterface kInterface = {
    .base = {.Attach = attach, .Detach = detach, .Init = init, .DeInit = deinit, .Open = open, .Close = close,
             .Info = info, .PowerEvent = power_event, .SysRequest = sys_request},
    .GetMinRearmTicks = zero_query,
    .CvtToTimetick32 = cvt_to_timetick32,
    .CvtFromTimetick32 = cvt_from_timetick32,
    .ReadCount32 = read_count32,
    .GetTimetick = get_timetick,
    .GetElapsed = get_elapsed,
    .GetDiff = get_diff,
    .Noop = noop,
    .GetTimetick64 = get_timetick64,
    .GetMs = get_ms,
    .Reserved19 = noop,
    .GetOffset = zero_query,
    .SetMatch32 = set_match32,
    .EnableMatch = enable_match,
    .GetFreq = get_freq,
    .CvtToTimetick64 = cvt_to_timetick64,
    .CvtFromTimetick64 = cvt_from_timetick64,
    .SetSpare = set_spare,
    .CvtToUsec = cvt_to_usec,
    .CvtFromUsec = cvt_from_usec,
    .GetLastMatch = get_last_match,
    .TicksToUs64 = ticks_to_us64,
    .SetMatch64 = set_match64,
    .GetMatch64 = get_match64,
    .GetIntVector = get_int_vector,
};
// Callers reach an operation by its position in the table, so these hold the slot numbers of the
// header in place. The size check catches a slot added or dropped after the last one tested.
static_assert(offsetof(TimetickInterface, GetMinRearmTicks) == 9 * sizeof(void *));
static_assert(offsetof(TimetickInterface, Noop) == 16 * sizeof(void *));
static_assert(offsetof(TimetickInterface, GetTimetick64) == 17 * sizeof(void *));
static_assert(offsetof(TimetickInterface, GetOffset) == 20 * sizeof(void *));
static_assert(offsetof(TimetickInterface, CvtToTimetick64) == 24 * sizeof(void *));
static_assert(offsetof(TimetickInterface, SetMatch64) == 31 * sizeof(void *));
static_assert(sizeof(TimetickInterface) == 34 * sizeof(void *));

// Only the name "SystemTimer" and no id; every client shares one context.
int attach(const char *name, DalDeviceId id, DalDeviceHandle **handle) {
  if (!name || id != 0 || strcmp(name, TIMETICK_DEVICE_NAME) != 0) return DAL_ERROR;
  // The first attach finds the device and fills in the handle; later ones only add a reference. On
  // failure no reference is taken and *handle is not written.
  if (!g_client.device) {
    int st = DalDev_FindDeviceByName(name, &g_driver, &g_client);
    if (st != DAL_SUCCESS) return st;
    // The device keeps a pointer to its name, so it is given this copy and not the caller's
    // string. strncpy writes no terminator when the name fills the space, hence the explicit one.
    strncpy(g_ctx.name, name, kNameMax);
    g_ctx.name[kNameMax] = '\0';
    g_client.device->name = g_ctx.name;
    g_client.handle.magic = DAL_HANDLE_MAGIC;
    g_client.handle.iface = &kInterface.base;
    g_client.handle.client = &g_client;
  }
  // Taken on every attach, the first included; detach releases one.
  DalDev_AddRef(&g_client);
  *handle = &g_client.handle;
  return DAL_SUCCESS;
}

// The device is found by name, so its context carries id 0: the handle is
// recognised by its interface table.
const TimetickInterface *ops(DalDeviceHandle *h) {
  // The order of the tests matters: null and odd addresses are turned away before the handle is
  // read.
  if (!h || ((uintptr_t)h & 1u) || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

}  // namespace

// Lists no ids, in line with attach, which refuses any id other than 0.
const DalDriverInfo timetick_driver_info = {.attach = attach, .id_count = 0, .ids = nullptr};

// Expects the handle to be named h in the calling function and returns from that function on every
// path. out is only tested for null; it has to be listed again among the slot's arguments, in the
// slot's own order.
#define TIMETICK_CALL(slot, out, ...)                   \
  do {                                                  \
    const TimetickInterface *t = ops(h);                \
    if (!t || !(out)) return DAL_ERROR;                 \
    return t->slot(h, __VA_ARGS__);                     \
  } while (0)

extern "C" int Timetick_CvtToTimetick32(DalDeviceHandle *h, uint32_t value, uint32_t unit, uint32_t *ticks) {
  TIMETICK_CALL(CvtToTimetick32, ticks, value, unit, ticks);
}
extern "C" int Timetick_CvtFromTimetick32(DalDeviceHandle *h, uint32_t ticks, uint32_t unit, uint32_t *value) {
  TIMETICK_CALL(CvtFromTimetick32, value, ticks, unit, value);
}
extern "C" int Timetick_CvtToTimetick64(DalDeviceHandle *h, uint64_t value, uint32_t unit, uint64_t *ticks) {
  TIMETICK_CALL(CvtToTimetick64, ticks, value, unit, ticks);
}
extern "C" int Timetick_CvtFromTimetick64(DalDeviceHandle *h, uint64_t ticks, uint32_t unit, uint64_t *value) {
  TIMETICK_CALL(CvtFromTimetick64, value, ticks, unit, value);
}
extern "C" int Timetick_CvtToUsec(DalDeviceHandle *h, uint32_t value, uint32_t unit, uint64_t *us) {
  TIMETICK_CALL(CvtToUsec, us, value, unit, us);
}
extern "C" int Timetick_CvtFromUsec(DalDeviceHandle *h, uint64_t us, uint32_t unit, uint32_t *value) {
  TIMETICK_CALL(CvtFromUsec, value, us, unit, value);
}
extern "C" int Timetick_GetTimetick(DalDeviceHandle *h, uint32_t *out) { TIMETICK_CALL(GetTimetick, out, out); }
extern "C" int Timetick_GetElapsed(DalDeviceHandle *h, uint32_t start, uint32_t unit, uint32_t *out) {
  TIMETICK_CALL(GetElapsed, out, start, unit, out);
}
extern "C" int Timetick_GetDiff(DalDeviceHandle *h, uint32_t start, uint32_t end, uint32_t unit, uint32_t *out) {
  TIMETICK_CALL(GetDiff, out, start, end, unit, out);
}
extern "C" int Timetick_GetTimetick64(DalDeviceHandle *h, uint64_t *out) { TIMETICK_CALL(GetTimetick64, out, out); }
extern "C" int Timetick_GetMs(DalDeviceHandle *h, uint32_t *out) { TIMETICK_CALL(GetMs, out, out); }
extern "C" int Timetick_SetMatch32(DalDeviceHandle *h, uint32_t value, uint32_t *out) {
  TIMETICK_CALL(SetMatch32, out, value, out);
}
extern "C" int Timetick_GetLastMatch(DalDeviceHandle *h, uint32_t *out) { TIMETICK_CALL(GetLastMatch, out, out); }
extern "C" int Timetick_GetMatch64(DalDeviceHandle *h, uint64_t *out) { TIMETICK_CALL(GetMatch64, out, out); }
extern "C" int Timetick_TicksToUs64(DalDeviceHandle *h, uint64_t ticks, uint64_t *us) {
  TIMETICK_CALL(TicksToUs64, us, ticks, us);
}
extern "C" int Timetick_GetIntVector(DalDeviceHandle *h, uint32_t *out) { TIMETICK_CALL(GetIntVector, out, out); }
// There is no output to test here, so only the handle is checked, without the macro.
extern "C" int Timetick_SetSpare(DalDeviceHandle *h, uint32_t value) {
  const TimetickInterface *t = ops(h);
  return t ? t->SetSpare(h, value) : DAL_ERROR;
}

extern "C" int timetick_read_count64(DalDeviceHandle *h, uint64_t *out) { TIMETICK_CALL(GetTimetick64, out, out); }

// Splits the value for the slot, which takes the low word first: 0x100000005 goes in as low 5,
// high 1. The caller's reading of the count has no effect on what is written.
extern "C" int timetick_program_match64(DalDeviceHandle *h, uint64_t match, uint64_t, uint64_t *out) {
  const TimetickInterface *t = ops(h);
  return t ? t->SetMatch64(h, (uint32_t)match, (uint32_t)(match >> 32), out) : DAL_ERROR;
}

extern "C" int timetick_match_interrupt_enable(DalDeviceHandle *h, uint32_t enable) {
  const TimetickInterface *t = ops(h);
  return t ? t->EnableMatch(h, enable) : DAL_ERROR;
}

extern "C" int timetick_min_rearm_ticks(DalDeviceHandle *h, uint32_t *out) {
  TIMETICK_CALL(GetMinRearmTicks, out, out);
}

extern "C" int timetick_noop(DalDeviceHandle *h) {
  const TimetickInterface *t = ops(h);
  return t ? t->Noop(h) : DAL_ERROR;
}

extern "C" int timetick_offset(DalDeviceHandle *h, uint32_t *out) { TIMETICK_CALL(GetOffset, out, out); }

// Goes through get_freq, so it also renews the frequency the conversions use.
extern "C" int timetick_get_freq(DalDeviceHandle *h, uint32_t *out) { TIMETICK_CALL(GetFreq, out, out); }
