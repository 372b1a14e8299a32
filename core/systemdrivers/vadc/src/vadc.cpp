// The voltage ADC driver: one conversion at a time on the caller's thread
// (program the channel, sleep and poll for the end of conversion, read the
// code), scaling by channel, the averaged crystal channel, and the driver's
// ring of requests, results and messages.
#include <limits.h>
#include <string.h>

#include "dal_stub.h"
#include "dalprop.h"
#include "diag_log.h"
#include "memheap.h"
#include "npa.h"
#include "pm.h"
#include "spmi.h"
#include "timer.h"
#include "timetick.h"
#include "vadc.h"

namespace {

// Reads the converter of a PMIC over SPMI and turns raw codes into physical values. Initialisation
// fills one static context: it reads the revision that selects the settling times, resolves
// averaged channels to indices, and closes the bus again, so a caller opens the handle before
// reading. A read passes through the interface table to one conversion, or, for an index past the
// ordinary channels, to a middle conversion that decides whether a second one is needed and how
// the two are combined. A conversion that fails captures the registers and leaves a failed status
// in the result.
constexpr uint32_t kLogRecords = 30;
constexpr uint16_t kDiagLogCode = 0x158C;

enum log_kind : uint8_t { LOG_REQUEST = 0, LOG_RECAL = 1, LOG_EOC = 2, LOG_COMPLETE = 3, LOG_RESULT = 4, LOG_MESSAGE = 5 };

// The message pointer is stored without copying the text, so the text must outlive the ring; here
// it is a string literal or a name from the BSP. Records that belong to no channel carry -1.
struct log_record {
  uint8_t kind;
  uint64_t timestamp;
  int32_t channel;
  vadc_result result;
  const char *message;
};

// Indices of three ordinary channels, found by name at initialisation, and the case the latest
// successful read took: 1 low alone, 2 low with med, 3 med alone, 4 med with high, 5 high alone.
struct avg_record {
  uint32_t low, med, high;
  uint8_t selected;
};

struct vadc_context {
  const vadc_bsp *bsp;
  DalDeviceHandle *spmi, *timer;
  npa_client_handle latency;
  bool ready;
  uint8_t revision[4];  // digital major, minor, analog major, minor
  uint8_t type, subtype;
  avg_record *avg;
  // Ordinary plus averaged channels. Valid indices run from 0 to total - 1, with the averaged ones
  // last.
  uint32_t total;
  log_record ring[kLogRecords];
  uint32_t next;
  // 35 pairs of register offset and value, taken at the latest failed conversion.
  uint8_t dump[70];
  uint32_t dumps;
  const char *last_message;
};
vadc_context g;

void log_add(uint8_t kind, int32_t channel, const vadc_result *r, const char *message) {
  log_record &rec = g.ring[g.next];
  // Blanking the slot first keeps fields of the overwritten record from showing through when no
  // result is passed.
  rec = log_record{};
  rec.kind = kind;
  // The timer is optional: without it the timestamp stays 0 and the record is still kept.
  if (g.timer) Timetick_GetTimetick64(g.timer, &rec.timestamp);
  rec.channel = channel;
  if (r) rec.result = *r;
  rec.message = message;
  // Slot 29 is followed by slot 0, so once the ring is full the oldest record is overwritten.
  g.next = (g.next + 1) % kLogRecords;
}

// Errors and warnings alike: the ring keeps the text for the dump.
void message(const char *text) {
  g.last_message = text;
  log_add(LOG_MESSAGE, -1, nullptr, text);
}

// Rounds to nearest, halves away from zero: 2812500 / 1000 gives 2813, and -5 / 2 gives -3. A zero
// divisor gives 0, and the sign is moved to the numerator so that one rounding rule serves both.
int64_t round_div(int64_t num, int64_t den) {
  if (den == 0) return 0;
  if (den < 0) {
    num = -num;
    den = -den;
  }
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

// The peripheral number sits above the low eight bits, so an offset must fit in one byte.
uint32_t addr(uint32_t offset) { return (g.bsp->peripheral << 8) | offset; }

// Makes up to five attempts without a pause between them. A short transfer counts as a failure
// even when the call reports success, and each failed attempt leaves a message, so the last
// message tells whether the retries ran out.
bool read_regs(uint32_t offset, uint8_t *data, uint32_t n) {
  for (int attempt = 1;; attempt++) {
    uint32_t done = 0;
    if (Spmi_ReadLong(g.spmi, g.bsp->spmi_slave, g.bsp->spmi_priority, addr(offset), data, n, &done) == 0 &&
        done == n)
      return true;
    if (attempt == 5) {
      message("VAdc - SPMI read failed repeatedly");
      return false;
    }
    message("VAdc - SPMI read failed, try again");
  }
}

bool write_regs(uint32_t offset, const uint8_t *data, uint32_t n) {
  if (Spmi_WriteLong(g.spmi, g.bsp->spmi_slave, g.bsp->spmi_priority, addr(offset), data, n) == 0) return true;
  message("VAdc - SPMI write failed");
  return false;
}

bool write_reg(uint32_t offset, uint8_t v) { return write_regs(offset, &v, 1); }

// Reads the registers singly and stops at the first failure, leaving the remaining pairs zero. It
// goes to SPMI directly instead of through read_regs, so no retry message replaces the one that
// explains the failed conversion.
void register_dump() {
  static const uint8_t kRegs[35] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13,
                                    0x15, 0x16, 0x18, 0x19, 0x1A, 0x1B, 0x42, 0x43, 0x44, 0x45, 0x46, 0x50,
                                    0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  memset(g.dump, 0, sizeof g.dump);
  g.dumps++;
  for (uint32_t i = 0; i < 35; i++) {
    uint8_t v = 0;
    uint32_t done = 0;
    if (Spmi_ReadLong(g.spmi, g.bsp->spmi_slave, g.bsp->spmi_priority, addr(kRegs[i]), &v, 1, &done) != 0 || !done)
      break;
    g.dump[2 * i] = kRegs[i];
    g.dump[2 * i + 1] = v;
  }
}

// The settling register code and its time in microseconds.
void settle_of(uint8_t settle, uint8_t major, uint8_t minor, uint8_t *code, uint32_t *us) {
  // Zero and values above 19 fall back to 50 us, which also keeps the table lookups below in
  // range.
  if (settle == 0 || settle > 19) {
    *code = 0;
    *us = 50;
    return;
  }
  // Both tests must hold for the formula: 4.2 uses it, while 5.2 and 4.3 use the tables. Setting
  // 12 gives 2000 << 1 = 4000 us here, and settings from 15 up share code 15 and 10000 us.
  if (major < 5 && minor < 3) {
    *code = settle <= 14 ? settle : 15;
    *us = settle <= 10 ? 100u * settle : settle <= 14 ? 2000u << (settle - 11) : 10000;
    return;
  }
  // Several settings share a code: 8, 9 and 10 all become code 8 with 1000 us. The two tables are
  // indexed by the same setting and must stay in step.
  static const uint8_t kCodes[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 9, 10, 11, 11, 12, 12, 13, 14, 15};
  static const uint32_t kUs[20] = {50,   100,  200,  300,  400,   500,   600,   700,   1000,   1000,
                                   1000, 2000, 4000, 8000, 8000, 16000, 16000, 32000, 64000, 128000};
  *code = kCodes[settle];
  *us = kUs[settle];
}

// Returns the GPIO of the first group that lists the multiplexer input; gpio is written only on a
// match.
bool in_gpio_group(uint32_t amux, uint32_t *gpio) {
  for (uint32_t i = 0; i < g.bsp->num_gpio_groups; i++) {
    const vadc_gpio_group &grp = g.bsp->gpio_groups[i];
    for (uint32_t j = 0; j < grp.count; j++)
      if (grp.amux[j] == amux) {
        *gpio = grp.gpio;
        return true;
      }
  }
  return false;
}

void send_diag_record(uint32_t index, const vadc_result &r, const vadc_channel &ch) {
  // The log record is optional: when none can be allocated the result still reaches the caller.
  uint8_t *rec = static_cast<uint8_t *>(diag_log_record_alloc(kDiagLogCode, sizeof(diag_log_record) + 49));
  if (!rec) return;
  uint8_t *p = rec + sizeof(diag_log_record);
  memset(p, 0, 49);
  uint32_t words[6] = {r.eStatus == VADC_RESULT_VALID ? 1u : 0u, index, (uint32_t)r.nPhysical, r.uPercent,
                       r.uMicrovolts, r.uCode};
  p[0] = 1;
  // The words start at byte 1 and are therefore unaligned, which is why they are copied as bytes.
  // They fill bytes 1 to 24; what is not written later stays zero from the memset.
  memcpy(p + 1, words, sizeof words);
  uint32_t conv = ch.conv_length;
  memcpy(p + 41, &conv, 4);
  diag_log_record_commit(rec);
}

int do_open() {
  // When the driver is not ready, opening and closing succeed without touching the bus.
  // Initialisation therefore sets ready before it calls either.
  if (!g.ready) return DAL_SUCCESS;
  // The latency request goes in before the bus is opened, and do_close withdraws it after the bus
  // is closed, so it covers the whole open period.
  if (g.latency) npa_issue_request(g.latency, 1);
  int rc = g.spmi->iface->Open(g.spmi, 7);
  if (rc != 0) message("VAdc - failed to open SPMI");
  return rc;
}

int do_close() {
  if (!g.ready) return DAL_SUCCESS;
  int rc = g.spmi->iface->Close(g.spmi);
  if (rc != 0) message("VAdc - warning - could not close SPMI");
  // Withdrawn even when the bus did not close, so a failed close does not hold the latency
  // request.
  if (g.latency) npa_complete_request(g.latency);
  return rc;
}

void eoc_isr(void *, uint32_t) {
  log_add(LOG_EOC, -1, nullptr, nullptr);
  if (!write_reg(0x14, 1)) message("VAdc - failed to clear EOC interrupt");
}

// Polls for the end of conversion: the first sleep covers the expected time,
// each later one a fifth of it, until max_wait_us has been slept.
bool wait_done(uint32_t expected) {
  uint8_t st = 0;
  if (g.bsp->use_interrupt) {
    if (!read_regs(0x08, &st, 1)) return false;
    if ((st & 3) == 1) return true;
  } else if (g.bsp->max_wait_us != 0) {
    // With 1567 us expected and nothing added, the sleeps are 1567 us and then 313 us each. The
    // last one may run past max_wait_us.
    uint32_t first = expected + g.bsp->added_wait_us, slept = 0;
    uint32_t wait = first;
    for (;;) {
      timer_sleep(wait, TIMER_UNIT_USEC, 1);
      slept += wait;
      // The status is read after each sleep and before the limit is checked, so a conversion that
      // ends during the last sleep still counts.
      if (!read_regs(0x08, &st, 1)) return false;
      if ((st & 3) == 1) return true;
      if (slept >= g.bsp->max_wait_us) break;
      wait = first / 5;
    }
  }
  message("VAdc - conversion timed out");
  return false;
}

// One conversion of an ordinary channel into r.
void convert(uint32_t index, vadc_result *r) {
  const vadc_channel &ch = g.bsp->channels[index];
  log_add(LOG_REQUEST, (int32_t)index, nullptr, nullptr);
  uint8_t settle_code;
  uint32_t settle_us;
  settle_of(ch.settle, g.revision[0], g.revision[1], &settle_code, &settle_us);
  // The six bytes go to registers 0x42 to 0x47 in one write, so their order is the register order;
  // the fifth enables the converter through 0x46. For example, cal_select 1 and conv_length 2 make
  // the first byte 0x10 | 0x08 = 0x18.
  uint8_t setup[6] = {(uint8_t)(((ch.cal_select * 16) & 0x30) | ((ch.conv_length * 4) & 0x0C)),
                      (uint8_t)((ch.avg & 7) | 0x80), (uint8_t)ch.amux, settle_code, 0x80, 0x80};
  uint32_t expected = vadc_expected_us(&ch, g.revision[0], g.revision[1]);
  uint8_t code_bytes[2];
  uint32_t code = 0;
  // The chain stops at the first failure, so a code is read only after the end of conversion was
  // seen.
  bool ok = write_regs(0x42, setup, 6) && wait_done(expected) && read_regs(0x50, code_bytes, 2);
  if (ok) {
    // The low byte comes first: 0x72, 0x38 is 0x3872, or 14450.
    code = (uint32_t)code_bytes[0] | (uint32_t)code_bytes[1] << 8;
    // This value has the top bit set too, so it must be tested before the negative codes, or it
    // would pass as a valid zero.
    if (code == 0x8000) {
      message("VAdc - invalid ADC code read");
      ok = false;
    } else if (code & 0x8000) {
      code = 0;  // below the converter's zero
    }
  }
  // A result counts only if the converter could also be disabled; otherwise a good code is
  // reported as failed.
  if (ok) ok = write_reg(0x46, 0);
  if (!ok) {
    // The dump comes before the disabling write, so it shows the registers as the failure left
    // them. The write's own result is ignored because the read has failed already.
    register_dump();
    write_reg(0x46, 0);
    r->eStatus = VADC_RESULT_FAILED;
    return;
  }
  log_add(LOG_COMPLETE, (int32_t)index, nullptr, nullptr);
  vadc_scale(g.bsp, &ch, code, r);
  log_add(LOG_RESULT, (int32_t)index, r, ch.name);
  send_diag_record(index, *r, ch);
}

// Mixes a and b by where p lies between lo and hi, and copies one of them outright at or beyond
// either end. Past those two returns hi is greater than lo, so the divisor is positive.
void blend(const vadc_result &a, const vadc_result &b, int32_t p, int32_t lo, int32_t hi, vadc_result *out) {
  if (p <= lo) {
    *out = a;
    return;
  }
  if (p >= hi) {
    *out = b;
    return;
  }
  // The weight of b in thousandths: p 37888 between 32768 and 43008 gives 5120 * 1000 / 10240 =
  // 500.
  int64_t w = round_div((int64_t)(p - lo) * 1000, hi - lo);
  out->eStatus = VADC_RESULT_VALID;
  out->nPhysical = (int32_t)round_div((int64_t)a.nPhysical * (1000 - w) + (int64_t)b.nPhysical * w, 1000);
  // Only the physical value is weighted; percent, microvolts and code are plain means, summed in
  // 64 bits to avoid overflow.
  out->uPercent = (uint32_t)(((uint64_t)a.uPercent + b.uPercent) / 2);
  out->uMicrovolts = (uint32_t)(((uint64_t)a.uMicrovolts + b.uMicrovolts) / 2);
  out->uCode = (uint32_t)(((uint64_t)a.uCode + b.uCode) / 2);
}

// The middle reading chooses the case: up to t3 and from t2 it stands alone, above t3 the high
// channel joins, below t2 the low one. A failed middle reading returns -1; a failed second reading
// returns 0 and leaves out with the failed status read_channel gave it.
int read_averaged(uint32_t i, vadc_result *out) {
  const vadc_avg_channel &ac = g.bsp->avg_channels[i];
  avg_record &rec = g.avg[i];
  vadc_result med{}, other{};
  med.eStatus = VADC_RESULT_FAILED;
  convert(rec.med, &med);
  if (med.eStatus != VADC_RESULT_VALID) return -1;
  int32_t p = med.nPhysical;
  other.eStatus = VADC_RESULT_FAILED;
  if (p > ac.t3) {
    convert(rec.high, &other);
    if (other.eStatus != VADC_RESULT_VALID) return 0;
    rec.selected = p >= ac.t4 ? 5 : 4;
    blend(med, other, p, ac.t3, ac.t4, out);
  } else if (p >= ac.t2) {
    rec.selected = 3;
    *out = med;
    return 0;
  } else {
    convert(rec.low, &other);
    if (other.eStatus != VADC_RESULT_VALID) return 0;
    rec.selected = p <= ac.t1 ? 1 : 2;
    blend(other, med, p, ac.t1, ac.t2, out);
  }
  // Cases 1 and 5 copy a reading that convert has logged already, so only a computed blend gets a
  // record of its own.
  if (rec.selected == 2 || rec.selected == 4) log_add(LOG_RESULT, (int32_t)(g.bsp->num_channels + i), out, ac.name);
  return 0;
}

// Names match exactly and ordinary channels are searched first, so they win over an averaged
// channel of the same name. With nine ordinary channels the first averaged one gets index 9.
int get_channel(DalDeviceHandle *, const char *name, uint32_t *index) {
  if (!g.ready || !g.bsp || !name || !index) return DAL_ERROR;
  for (uint32_t i = 0; i < g.bsp->num_channels; i++)
    if (strcmp(g.bsp->channels[i].name, name) == 0) {
      *index = i;
      return DAL_SUCCESS;
    }
  uint32_t navg = g.bsp->num_avg_channels ? *g.bsp->num_avg_channels : 0;
  for (uint32_t i = 0; i < navg; i++)
    if (strcmp(g.bsp->avg_channels[i].name, name) == 0) {
      *index = g.bsp->num_channels + i;
      return DAL_SUCCESS;
    }
  return DAL_ERROR;
}

int get_num_channels(DalDeviceHandle *, uint32_t *count) {
  if (!count) return DAL_ERROR;
  *count = g.ready ? g.total : 0;
  return DAL_SUCCESS;
}

int read_channel(DalDeviceHandle *, uint32_t index, vadc_result *out) {
  if (!out) return DAL_ERROR;
  *out = vadc_result{};
  // Set before any check, so each early return leaves a failed result rather than the caller's old
  // data.
  out->eStatus = VADC_RESULT_FAILED;
  if (!g.ready || !g.bsp) return DAL_ERROR;
  if (index >= g.total) {
    out->eStatus = VADC_RESULT_BAD_INDEX;
    return DAL_ERROR;
  }
  if (index >= g.bsp->num_channels) return read_averaged(index - g.bsp->num_channels, out);
  // A failed conversion still returns DAL_SUCCESS, so callers must look at eStatus as well as the
  // return code.
  convert(index, out);
  return DAL_SUCCESS;
}

// Clears each pointer after giving it up, so a later call does not detach or destroy the same
// handle twice.
void release() {
  sys_free(g.avg);
  g.avg = nullptr;
  if (g.spmi) DalDev_Detach(g.spmi);
  if (g.timer) DalDev_Detach(g.timer);
  if (g.latency) npa_destroy_client(g.latency);
  g.spmi = g.timer = nullptr;
  g.latency = nullptr;
}

int init_fail(bool close) {
  // Closing must come first: do_close needs the SPMI handle that release drops, and does nothing
  // once ready is false.
  if (close) do_close();
  release();
  g.ready = false;
  return DAL_ERROR;
}

int device_init(DalDeviceHandle *h) {
  // Set early because do_open, do_close and get_channel, all used below, depend on it; the failure
  // paths clear it again.
  g.ready = true;
  memset(g.ring, 0, sizeof g.ring);
  g.next = 0;
  if (DalDev_AttachByName("SystemTimer", &g.timer) != DAL_SUCCESS) g.timer = nullptr;
  DalPropValue v;
  int rc = DalProp_GetValue(&dal_stub_device(h)->prop, "VADC_BSP", 0, &v);
  if (rc != 0 || !v.value) {
    message("VAdc - failed to get BSP");
    release();
    g.ready = false;
    return rc ? rc : DAL_ERROR;
  }
  g.bsp = reinterpret_cast<const vadc_bsp *>(static_cast<uintptr_t>(v.value));
  pm_pmic_info info;
  if (pm_get_pmic_info(g.bsp->pmic_index, &info) != 0) {
    message("VAdc - failed to get PMIC device info");
    return init_fail(false);
  }
  g.latency = npa_create_sync_client("/core/cpu/latency/usec", "VADC", NPA_CLIENT_REQUIRED, 0, nullptr);
  if (DalDev_AttachByNameChecked(0, SPMI_DEVICE_NAME, SPMI_INTERFACE_VERSION, &g.spmi) != DAL_SUCCESS) {
    g.spmi = nullptr;
    message("VAdc - failed to attach to SPMI");
    return init_fail(false);
  }
  if (do_open() != 0) {
    message("VAdc - failed to open VAdc in init");
    return init_fail(false);
  }
  uint8_t id[6];
  if (!read_regs(0x00, id, 6)) return init_fail(true);
  // The registers hold minor before major, while the array keeps major first, the order convert
  // passes on.
  g.revision[0] = id[1];  // register 0x01: the digital major revision
  g.revision[1] = id[0];
  g.revision[2] = id[3];
  g.revision[3] = id[2];
  g.type = id[4];
  g.subtype = id[5];
  if (g.bsp->use_interrupt) {
    uint32_t periph = (g.bsp->spmi_slave << 8) | g.bsp->peripheral;
    uint8_t types[3] = {1, 1, 0};  // rising edge
    // The handler is in place before the interrupt registers below are programmed.
    if (Spmi_RegisterIsr(g.spmi, periph, 1, eoc_isr, nullptr) != 0) {
      message("VAdc - failed to register ISR");
      return init_fail(true);
    }
    if (!write_regs(0x11, types, 3) || !write_reg(0x1A, (uint8_t)(g.bsp->int_mode & 3)) || !write_reg(0x14, 1) ||
        !write_reg(0x15, 1))
      return init_fail(true);
  }
  for (uint32_t i = 0; i < g.bsp->num_channels; i++) {
    uint32_t gpio;
    if (in_gpio_group(g.bsp->channels[i].amux, &gpio) && pm_gpio_set_enable(g.bsp->pmic_index, gpio, 0) != 0) {
      message("VAdc - failed to configure static GPIO");
      return init_fail(true);
    }
  }
  uint32_t navg = g.bsp->num_avg_channels ? *g.bsp->num_avg_channels : 0;
  g.total = g.bsp->num_channels;
  if (navg) {
    g.avg = static_cast<avg_record *>(sys_calloc(navg, sizeof(avg_record)));
    if (!g.avg) {
      message("VAdc - could not allocate memory for averaged channels");
      return init_fail(true);
    }
    for (uint32_t i = 0; i < navg; i++) {
      const vadc_avg_channel &ac = g.bsp->avg_channels[i];
      // Names are resolved once here, so reads work on indices. One missing name fails the whole
      // initialisation.
      if (get_channel(h, ac.low, &g.avg[i].low) != 0) {
        message("VAdc - low averaged channel not found");
        return init_fail(true);
      }
      if (get_channel(h, ac.med, &g.avg[i].med) != 0) {
        message("VAdc - med averaged channel not found");
        return init_fail(true);
      }
      if (get_channel(h, ac.high, &g.avg[i].high) != 0) {
        message("VAdc - high averaged channel not found");
        return init_fail(true);
      }
    }
  }
  g.total = g.bsp->num_channels + navg;
  if (do_close() != 0) {
    message("VAdc - could not close VADC in init");
    // The close has just been tried, so it is not repeated.
    return init_fail(false);
  }
  return DAL_SUCCESS;
}

int device_deinit(DalDeviceHandle *) {
  int rc = DAL_SUCCESS;
  if (g.bsp && g.bsp->use_interrupt && g.spmi &&
      Spmi_UnregisterIsr(g.spmi, (g.bsp->spmi_slave << 8) | g.bsp->peripheral, 1) != 0)
    rc = DAL_ERROR;
  // Detached here rather than in release so that a failure reaches the caller; clearing the
  // pointer keeps release from detaching it again.
  if (g.spmi && DalDev_Detach(g.spmi) != 0) rc = DAL_ERROR;
  g.spmi = nullptr;
  release();
  g.ready = false;
  return rc;
}

int open_op(DalDeviceHandle *, uint32_t) { return do_open(); }
int close_op(DalDeviceHandle *) { return do_close(); }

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
// Declared ahead because the stub description needs the table's address, while the table needs the
// stub's functions.
extern const VAdcInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = nullptr,
    .client_size = sizeof(DalClientContext),
    .iface = &kInterface.base,
    .version = VADC_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
using stub = dal_stub<kStub>;
constexpr VAdcInterface kInterface = {
    .base = {stub::attach, stub::detach, stub::init, stub::deinit, open_op, close_op, stub::info, stub::power_event,
     stub::sys_request},
    .GetChannel = get_channel,
    .GetNumChannels = get_num_channels,
    .ReadChannel = read_channel,
};

// Accepts a handle only if it carries the DAL magic and this driver's own interface, so the
// exported calls answer DAL_ERROR to null or to another driver's handle.
const VAdcInterface *ops(DalDeviceHandle *h) {
  if (!h || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

}  // namespace

extern const DalDriverInfo vadc_driver_info = {.attach = stub::attach, .id_count = 0, .ids = nullptr};

// Adds the settling time, one conversion, and half a conversion for each further sample. Setting
// 12, conv_length 2 and avg 2 give 4000 + 567 + 567 * 3 / 2 = 5417 us. An avg outside 1 to 4
// counts as one sample.
extern "C" uint32_t vadc_expected_us(const vadc_channel *ch, uint8_t major, uint8_t minor) {
  uint8_t code;
  uint32_t settle;
  settle_of(ch->settle, major, minor, &code, &settle);
  uint32_t conv = ch->conv_length == 0 ? 142 : ch->conv_length == 1 ? 283 : 567;
  uint32_t count = ch->avg >= 1 && ch->avg <= 4 ? 1u << ch->avg : 1;
  return settle + conv + conv * (count - 1) / 2;
}

// Finds the first point beyond x and interpolates from the one before it; outside the table the
// end value is held. The first two points decide the direction, so x must run one way throughout.
// With (10, 100) and (20, 300), x = 15 gives 100 + 200 * 5 / 10 = 200.
extern "C" int32_t vadc_interpolate(const vadc_table *t, int32_t x) {
  if (!t || !t->count) return 0;
  const vadc_point *p = t->points;
  uint32_t n = t->count;
  bool ascending = n > 1 && p[0].x < p[1].x;
  uint32_t i = 0;
  while (i < n && (ascending ? !(p[i].x > x) : !(p[i].x < x))) i++;
  if (i == 0) return p[0].y;
  if (i == n) return p[n - 1].y;
  int64_t dx = (int64_t)p[i].x - p[i - 1].x;
  if (dx == 0) return p[i - 1].y;
  return (int32_t)(p[i - 1].y + ((int64_t)p[i].y - p[i - 1].y) * ((int64_t)x - p[i - 1].x) / dx);
}

extern "C" void vadc_scale(const vadc_bsp *bsp, const vadc_channel *ch, uint32_t c, vadc_result *out) {
  uint32_t fs = bsp->full_scale_code;
  out->eStatus = VADC_RESULT_VALID;
  out->uCode = c;
  // Full scale is 65535, so code 14450 of 28900 gives 32767, rounded down. A zero full-scale code
  // gives 0 here and for the voltage instead of a division by zero.
  out->uPercent = fs ? (uint32_t)((uint64_t)c * 65535 / fs) : 0;
  uint64_t uv = fs ? (uint64_t)c * bsp->ref_uv / fs : 0;
  out->uMicrovolts = ch->scale_divisor ? (uint32_t)(uv * ch->scale_multiplier / ch->scale_divisor) : 0;
  int64_t mv = round_div(out->uMicrovolts, 1000);
  // The divider against the pull-up: half scale gives the pull-up itself. Codes at or above full
  // scale, where the divisor would reach zero, and results too large for the type become INT_MAX,
  // which a table lookup then holds at an end point.
  auto resistance = [&]() -> int32_t {
    uint32_t cc = c > fs ? fs : c;
    if (cc == fs) return INT_MAX;
    uint64_t r = (uint64_t)cc * ch->pull_up / (fs - cc);
    return r > INT_MAX ? INT_MAX : (int32_t)r;
  };
  switch (ch->scaling) {
  // For example, 600000 uV gives 300000 - 273150 = 26850.
  case VADC_SCALE_PMIC_THERM: out->nPhysical = (int32_t)(round_div(out->uMicrovolts, 2) - 273150); break;
  case VADC_SCALE_INVERSE: out->nPhysical = (int32_t)(377500 - round_div(out->uMicrovolts, 4)); break;
  case VADC_SCALE_TABLE_MV: out->nPhysical = vadc_interpolate(ch->table, (int32_t)mv); break;
  case VADC_SCALE_THERMISTOR: out->nPhysical = vadc_interpolate(ch->table, resistance()); break;
  case VADC_SCALE_RESISTANCE: out->nPhysical = resistance(); break;
  default: out->nPhysical = (int32_t)mv; break;
  }
}

extern "C" const char *vadc_last_message(void) { return g.last_message; }
extern "C" uint32_t vadc_register_dumps(void) { return g.dumps; }

extern "C" int VAdc_GetChannel(DalDeviceHandle *h, const char *name, uint32_t *index) {
  const VAdcInterface *t = ops(h);
  return t ? t->GetChannel(h, name, index) : DAL_ERROR;
}
extern "C" int VAdc_GetNumChannels(DalDeviceHandle *h, uint32_t *count) {
  const VAdcInterface *t = ops(h);
  return t ? t->GetNumChannels(h, count) : DAL_ERROR;
}
extern "C" int VAdc_ReadChannel(DalDeviceHandle *h, uint32_t index, vadc_result *out) {
  const VAdcInterface *t = ops(h);
  return t ? t->ReadChannel(h, index, out) : DAL_ERROR;
}

// Only overwrites the state and releases nothing, so a handle must be detached first or what it
// holds is lost.
extern "C" void vadc_reset_state(void) {
  g = vadc_context{};
  g_device = DalDeviceContext{};
  g_driver.initialised = 0;
  g_driver.refs = 0;
}
