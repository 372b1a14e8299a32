// The TSENS driver: calibration from the fuses, code and degree conversions,
// three client blocks of thresholds with the tightest programmed into the
// comparators, and the threshold service that runs the callbacks once the
// interrupt has fired.
#include <string.h>

#include "board.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "dsr.h"
#include "hwio.h"
#include "intctl.h"
#include "memheap.h"
#include "tsens.h"
#include "vekt.h"

namespace {

// The largest value a ten-bit sensor code can hold; code_of clamps to it, and the status reads
// mask with the same 0x3FF.
constexpr uint32_t kMaxCode = 1023;
// One past the last block index, so the single test against TSENS_MAX_CLIENTS in the setters and
// in detach also catches a client that got no block.
constexpr uint32_t kNoBlock = TSENS_MAX_CLIENTS;
// STATE_SERVICE means the service holds the block switched off, even while it has dropped the
// mutex for a callback. reprogram looks at it so that a threshold set at that moment does not
// switch the block on early.
enum : uint8_t { STATE_NONE = 0, STATE_FAILED = 1, STATE_READY = 2, STATE_SERVICE = 3 };
// A fired threshold stays ARM_FIRED, left out of the comparators and of later service passes,
// until its owner sets it again.
enum : uint8_t { ARM_OFF = 0, ARM_ARMED = 1, ARM_FIRED = 2 };

// One client's thresholds, indexed by sensor and then by TSENS_THRESHOLD_LOWER or
// TSENS_THRESHOLD_UPPER. The degrees in deg rank the clients against each other in reprogram,
// while code holds the same threshold as a sensor code for the service to compare. Guarded by
// g.mutex.
struct client_block {
  bool in_use;
  uint8_t thresholds_enabled;
  uint8_t arm[TSENS_MAX_SENSORS][2];
  int32_t deg[TSENS_MAX_SENSORS][2];
  uint32_t code[TSENS_MAX_SENSORS][2];
  tsens_callback callback[TSENS_MAX_SENSORS][2];
  void *context[TSENS_MAX_SENSORS][2];
  tsens_event *event_buf[TSENS_MAX_SENSORS][2];
};

// The per-handle data: client_index selects the handle's entry in g.blocks, or is kNoBlock.
struct tsens_client {
  DalClientContext base;
  uint32_t client_index;
};

// All of the device's state. range_min and range_max are worked out once at initialisation and
// bound what set_threshold accepts. mutex_made stays true through device_deinit, so a later
// initialisation uses the same mutex again.
struct tsens_context {
  const tsens_bsp *bsp;
  uint32_t num_sensors;
  client_block blocks[TSENS_MAX_CLIENTS];
  int32_t range_min[TSENS_MAX_SENSORS], range_max[TSENS_MAX_SENSORS];
  // The conversion line of each sensor: c1 is the code at bsp->t1 degrees, and slope is degrees
  // per code times 32768.
  uint32_t c1[TSENS_MAX_SENSORS], c2[TSENS_MAX_SENSORS], slope[TSENS_MAX_SENSORS];
  bool calibrated[TSENS_MAX_SENSORS];
  uint32_t sensor_mask;
  uint8_t state;
  bool initialised;  // the device's Init has run in this boot
  vekt_mutex_t mutex;
  bool mutex_made;
  DalDeviceHandle *hwio, *intc;
  uint32_t fuse_base, base;
  bool first_read_done;
  dsr_obj *service;
};
tsens_context g;

// Rounds to the nearest whole number, halves away from zero: 7/2 gives (7 + 1) / 2 = 4 and -7/2
// gives -4. Plain integer division would cut towards zero and shift the results on either side of
// t1 differently.
int64_t round_div(int64_t num, int64_t den) {
  if (den == 0) return 0;  // as the processor's division gives
  if (den < 0) {
    num = -num;
    den = -den;
  }
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

// With c1 480, slope 12603 and t1 30, code 714 gives 234 * 12603 / 32768, rounded to 90, and so
// 120 degrees. The product is formed in 64 bits because code may lie below c1 and the result must
// then be negative.
int32_t degrees_of(uint32_t s, uint32_t code) {
  return g.bsp->t1 + (int32_t)round_div(((int64_t)code - g.c1[s]) * g.slope[s], 32768);
}

// The inverse of degrees_of, clamped to 0..1023 so that the result fits its ten-bit field in the
// threshold word. With the same calibration 95 degrees gives 480 + 65 * 32768 / 12603 = 480 + 169
// = 649.
uint32_t code_of(uint32_t s, int32_t degrees) {
  int64_t c = (int64_t)g.c1[s] + round_div(((int64_t)degrees - g.bsp->t1) * 32768, g.slope[s]);
  return c < 0 ? 0 : c > kMaxCode ? kMaxCode : (uint32_t)c;
}

uint32_t reg_ctrl() { return g.base + 0x9000; }
uint32_t reg_thresh(uint32_t s) { return g.base + 0x9004 + 4 * s; }
uint32_t reg_status(uint32_t s) { return g.base + 0x9030 + 4 * s; }

void block_on(bool on) { board_reg_write32(reg_ctrl(), on ? 1 : 0); }

// The bounds are tested before the shift, since shifting a 32-bit mask by 32 or more is undefined.
bool present(uint32_t s) { return s < g.num_sensors && s < TSENS_MAX_SENSORS && (g.sensor_mask >> s & 1); }

// Mutex held: the tightest armed thresholds of the enabled blocks.
void reprogram() {
  // The comparators are rewritten with the block off. During a service pass it is off already, and
  // the service itself switches it on at the end.
  if (g.state != STATE_SERVICE) block_on(false);
  // Bits 20 and 21 mask the lower and upper comparator. Every sensor starts masked, so one whose
  // last armed threshold has gone stays silent without a case of its own.
  for (uint32_t s = 0; s < g.num_sensors; s++) board_reg_write32(reg_thresh(s), 3u << 20);
  for (uint32_t s = 0; s < g.num_sensors; s++) {
    uint32_t word = 3u << 20;
    for (uint32_t t = 0; t < 2; t++) {
      bool found = false;
      int32_t best = 0;
      for (const client_block &b : g.blocks) {
        if (!b.in_use || !b.thresholds_enabled || b.arm[s][t] != ARM_ARMED) continue;
        int32_t d = b.deg[s][t];
        // The tightest lower threshold is the highest one and the tightest upper the lowest: with
        // uppers of 95 and 105 armed, 95 is programmed, and 105 takes its place once 95 has fired.
        if (!found || (t == TSENS_THRESHOLD_LOWER ? d > best : d < best)) best = d;
        found = true;
      }
      if (!found) continue;
      uint32_t code = code_of(s, best);
      // The lower code sits in bits 0 to 9 and the upper in bits 10 to 19. Setting one clears just
      // its own field and mask bit, so word keeps the lower half while the upper is added.
      if (t == TSENS_THRESHOLD_LOWER) word = (word & ~0x3FFu & ~(1u << 20)) | code;
      else word = (word & ~(0x3FFu << 10) & ~(1u << 21)) | code << 10;
      board_reg_write32(reg_thresh(s), word);
    }
  }
  if (g.state != STATE_SERVICE) block_on(true);
}

// Clears in_use along with the rest, so a caller that hands the block out must set in_use
// afterwards.
void fresh_block(client_block &b) {
  b = client_block{};
  b.thresholds_enabled = 1;
  for (uint32_t s = 0; s < TSENS_MAX_SENSORS; s++) b.deg[s][0] = b.deg[s][1] = TSENS_NO_THRESHOLD;
}

// Only queues the service: the mutex and the clients' callbacks are left to the worker.
void isr(void *) { dsr_enqueue(g.service, nullptr); }

// Takes one snapshot of the codes with the block off, then tests every enabled client's armed
// thresholds against it. The mutex is dropped around each callback, so a callback may itself set
// thresholds; the comparators are rebuilt once, after the last callback.
void service(dsr_obj *, void *, void *) {
  vekt_pimutex_lock(&g.mutex);
  g.state = STATE_SERVICE;
  block_on(false);
  uint32_t code[TSENS_MAX_SENSORS];
  int32_t temp[TSENS_MAX_SENSORS];
  bool readable[TSENS_MAX_SENSORS];
  for (uint32_t s = 0; s < g.num_sensors; s++) {
    // An absent or uncalibrated sensor has no meaningful degrees and is passed over below.
    readable[s] = present(s) && g.calibrated[s];
    code[s] = board_reg_read32(reg_status(s)) & 0x3FF;
    temp[s] = readable[s] ? degrees_of(s, code[s]) : 0;
  }
  for (client_block &b : g.blocks) {
    if (!b.in_use || !b.thresholds_enabled) continue;
    for (uint32_t s = 0; s < g.num_sensors; s++) {
      if (!readable[s]) continue;
      for (uint32_t t = 2; t-- > 0;) {  // upper (1) before lower (0)
        // Read afresh after every callback. If the owner released the block meanwhile, its arms
        // are all off and the rest of the pass skips them.
        if (b.arm[s][t] != ARM_ARMED) continue;
        // Compared as codes, with equality counting as a crossing: an upper threshold at code 649
        // fires on 649 and above.
        bool fired = t == TSENS_THRESHOLD_UPPER ? code[s] >= b.code[s][t] : code[s] <= b.code[s][t];
        if (!fired) continue;
        // Disarmed before the callback runs, so that a callback which sets the same threshold
        // again leaves it armed.
        b.arm[s][t] = ARM_FIRED;
        tsens_event ev{(uint8_t)t, s, temp[s]};
        tsens_callback cb = b.callback[s][t];
        void *ctx = b.context[s][t];
        tsens_event *buf = b.event_buf[s][t];
        // Into the buffer while the block is still its owner's: a release
        // (an application's close or stop) takes the mutex to drop it.
        if (buf) memcpy(buf, &ev, sizeof ev);
        vekt_pimutex_unlock(&g.mutex);
        if (cb) cb(ctx, buf ? buf : &ev);
        vekt_pimutex_lock(&g.mutex);
      }
    }
  }
  // Still in STATE_SERVICE, so reprogram leaves the control register alone; the block goes on just
  // once, below.
  reprogram();
  block_on(true);
  g.state = STATE_READY;
  vekt_pimutex_unlock(&g.mutex);
}

// Bits 20 to 22 of the third fuse word choose the source: mode 3 gives two measured points, mode 4
// one point with the board's slope, and any other value the board's point and slope.
void calibrate() {
  uint32_t w0 = board_reg_read32(g.fuse_base + 0x4258), w1 = board_reg_read32(g.fuse_base + 0x425C),
           w2 = board_reg_read32(g.fuse_base + 0x4260);
  uint32_t mode = (w2 >> 20) & 7;
  // Bases and offsets are stored in steps of four codes: a base of 100 with offset 0 means code
  // 400.
  uint32_t base1 = (w0 & 0xFF) * 4, base2 = ((w2 >> 12) & 0xFF) * 4;
  const uint32_t off1[5] = {(w0 >> 8) & 0x3F, (w0 >> 20) & 0x3F, w1 & 0x3F, (w1 >> 12) & 0x3F, w2 & 0x3F};
  const uint32_t off2[5] = {(w0 >> 14) & 0x3F, (w0 >> 26) & 0x3F, (w1 >> 6) & 0x3F, (w1 >> 18) & 0x3F,
                            (w2 >> 6) & 0x3F};
  for (uint32_t s = 0; s < g.num_sensors && s < TSENS_MAX_SENSORS; s++) {
    // The fuse words hold offsets for five sensors; later ones use the base alone.
    uint32_t o1 = s < 5 ? off1[s] * 4 : 0, o2 = s < 5 ? off2[s] * 4 : 0;
    if (mode == 3) {
      g.c1[s] = base1 + o1;
      g.c2[s] = base2 + o2;
      int64_t dc = (int64_t)g.c2[s] - g.c1[s];
      // Points at codes 400 and 800 for 30 and 120 degrees give 90 * 32768 / 400 = 7372. Equal
      // points give slope 0 instead of a division by zero.
      g.slope[s] = dc ? (uint32_t)((int64_t)(g.bsp->t2 - g.bsp->t1) * 32768 / dc) : 0;
    } else if (mode == 4) {
      g.c1[s] = base1 + o1;
      g.slope[s] = g.bsp->default_slope[s];
    } else {
      g.c1[s] = g.bsp->default_c1[s];
      g.slope[s] = g.bsp->default_slope[s];
    }
    g.calibrated[s] = true;
  }
}

// The range is what the sensor's line yields at the two ends of the code scale, so it depends on
// the calibration.
int get_temp_range(DalDeviceHandle *, uint32_t s, tsens_range *out) {
  if (!out || s >= TSENS_MAX_SENSORS || s >= g.num_sensors) return TSENS_ERROR_INVALID;
  if (!(g.sensor_mask >> s & 1)) return TSENS_ERROR_SENSOR;
  out->min = degrees_of(s, 0);
  out->max = degrees_of(s, kMaxCode);
  return TSENS_SUCCESS;
}

int device_init(DalDeviceHandle *h) {
  g.state = STATE_NONE;
  DalPropValue v;
  if (DalProp_GetValue(&dal_stub_device(h)->prop, "TSENS_BSP", 0, &v) != 0 || !v.value) {
    g.state = STATE_FAILED;
    return DAL_ERROR;
  }
  g.bsp = reinterpret_cast<const tsens_bsp *>(static_cast<uintptr_t>(v.value));
  // Capped to the length of the per-sensor arrays.
  g.num_sensors = g.bsp->num_sensors < TSENS_MAX_SENSORS ? g.bsp->num_sensors : TSENS_MAX_SENSORS;
  if (!g.mutex_made) vekt_pimutex_init(&g.mutex);
  g.mutex_made = true;
  if (DalDev_AttachById(DALDEVICEID_HWIO, &g.hwio) != 0 || HWIO_MapRegion(g.hwio, "SECURITY_CONTROL", &g.fuse_base) != 0 ||
      HWIO_MapRegion(g.hwio, "MPM2_MPM", &g.base) != 0) {
    g.state = STATE_FAILED;
    return DAL_ERROR;
  }
  // The service object has to exist before the interrupt is registered, because isr queues it.
  if (!dsr_create(&g.service, service, nullptr, DSR_PRI_HIGH, DSR_CONTEXT_ISR) ||
      DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g.intc) != 0) {
    g.state = STATE_FAILED;
    return DAL_ERROR;
  }
  g.intc->iface->Open(g.intc, 0);
  if (IntCtl_RegisterIsr(g.intc, g.bsp->interrupt, isr, nullptr, INTCTL_CONFIG(0, INTCTL_TRIGGER_RISING)) != 0) {
    DalDev_Detach(g.intc);
    g.intc = nullptr;
    g.state = STATE_FAILED;
    return DAL_ERROR;
  }
  for (client_block &b : g.blocks) fresh_block(b);
  // Block 0 belongs to the handle whose attach brings the device up; attach takes a block from the
  // table only once the device is initialised.
  g.blocks[0].in_use = true;
  dal_stub_client<tsens_client>(h)->client_index = 0;
  g.sensor_mask = g.bsp->sensor_mask;  // for the range reads; set for good below
  // Must precede the range reads, which convert through c1 and slope.
  calibrate();
  for (uint32_t s = 0; s < g.num_sensors; s++) {
    if (!g.calibrated[s]) continue;
    tsens_range r;
    int rc = get_temp_range(h, s, &r);
    if (rc != 0) {
      g.state = STATE_FAILED;
      return rc;
    }
    g.range_min[s] = r.min;
    g.range_max[s] = r.max;
  }
  block_on(false);
  // Both comparators masked, with the widest limits behind the masks: lower code 0, upper code
  // 1023.
  for (uint32_t s = 0; s < g.num_sensors; s++) board_reg_write32(reg_thresh(s), 3u << 20 | kMaxCode << 10);
  g.sensor_mask = g.bsp->sensor_mask;
  g.state = STATE_READY;
  g.initialised = true;
  return DAL_SUCCESS;
}

// Stops the service and the interrupt before the objects they use go.
int device_deinit(DalDeviceHandle *) {
  if (g.mutex_made) {
    vekt_mutex_guard l(&g.mutex);
    if (g.base) block_on(false);
    g.first_read_done = false;
    g.state = STATE_NONE;
  }
  if (g.intc) {
    IntCtl_DeregisterIsr(g.intc, g.bsp->interrupt);
    DalDev_Detach(g.intc);
  }
  if (g.service) dsr_destroy(g.service);
  if (g.hwio) DalDev_Detach(g.hwio);
  g.intc = g.hwio = nullptr;
  g.service = nullptr;
  g.initialised = false;
  return DAL_SUCCESS;
}

int get_temp(DalDeviceHandle *, uint32_t s, int32_t *out) {
  if (s >= TSENS_MAX_SENSORS || s >= g.num_sensors || !out) return TSENS_ERROR_INVALID;
  if (!g.first_read_done) {
    // An upper bound on the status reads: five sensors at 150 us give 5 * 150 / 25 = 30. The loop
    // ends sooner when bit 0 comes up.
    uint32_t polls = g.num_sensors * g.bsp->conv_time_us / 25;
    for (uint32_t i = 0; i < polls && !(board_reg_read32(g.base + 0x905C) & 1); i++) {
    }
    g.first_read_done = true;
  }
  vekt_mutex_guard l(&g.mutex);
  if (!(g.sensor_mask >> s & 1)) return TSENS_ERROR_SENSOR;
  if (!g.calibrated[s]) return TSENS_ERROR_UNCALIBRATED;
  *out = degrees_of(s, board_reg_read32(reg_status(s)) & 0x3FF);
  return TSENS_SUCCESS;
}

uint32_t index_of(DalDeviceHandle *h) { return dal_stub_client<tsens_client>(h)->client_index; }

int set_threshold(DalDeviceHandle *h, uint32_t s, uint32_t type, int32_t degrees, tsens_callback cb, void *ctx) {
  if (!h || index_of(h) >= TSENS_MAX_CLIENTS) return TSENS_ERROR_INVALID;
  if (s >= g.num_sensors || s >= TSENS_MAX_SENSORS) return TSENS_ERROR_SENSOR;
  if (!(g.sensor_mask >> s & 1)) return TSENS_ERROR_SENSOR;
  if (type > 1) return TSENS_ERROR_INVALID;
  // TSENS_NO_THRESHOLD lies outside any sensor's range and means disarm, so it skips the range
  // test.
  if (degrees != TSENS_NO_THRESHOLD && (degrees < g.range_min[s] || degrees > g.range_max[s]))
    return TSENS_ERROR_INVALID;
  if (!g.calibrated[s]) return TSENS_ERROR_UNCALIBRATED;
  vekt_mutex_guard l(&g.mutex);
  client_block &b = g.blocks[index_of(h)];
  if (!b.in_use) return TSENS_ERROR_INVALID;
  if (degrees == TSENS_NO_THRESHOLD) {
    b.arm[s][type] = ARM_OFF;
    b.deg[s][type] = TSENS_NO_THRESHOLD;
  } else {
    // Also how a fired threshold is armed again.
    b.arm[s][type] = ARM_ARMED;
    b.deg[s][type] = degrees;
    b.code[s][type] = code_of(s, degrees);
  }
  b.callback[s][type] = cb;
  b.context[s][type] = ctx;
  reprogram();
  return TSENS_SUCCESS;
}

// Leaves the thresholds themselves as they are: a disabled block is skipped by reprogram and the
// service, and enabling it brings back those still armed.
int set_enable_thresholds(DalDeviceHandle *h, uint32_t enable) {
  if (!h || index_of(h) >= TSENS_MAX_CLIENTS || enable > 1) return TSENS_ERROR_INVALID;
  vekt_mutex_guard l(&g.mutex);
  client_block &b = g.blocks[index_of(h)];
  if (!b.in_use) return TSENS_ERROR_INVALID;
  b.thresholds_enabled = (uint8_t)enable;
  reprogram();
  return TSENS_SUCCESS;
}

int get_num_sensors(DalDeviceHandle *, uint32_t *out) {
  if (!out) return TSENS_ERROR_INVALID;
  *out = g.num_sensors;
  return TSENS_SUCCESS;
}

int check_calibration(DalDeviceHandle *, uint32_t s) {
  if (s >= g.num_sensors || s >= TSENS_MAX_SENSORS) return TSENS_ERROR_SENSOR;
  return g.calibrated[s] ? TSENS_SUCCESS : TSENS_ERROR_UNCALIBRATED;
}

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
// Declared ahead of its definition because kStub needs its address, while the definition needs the
// functions of stub.
extern const TsensInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = nullptr,
    .client_size = sizeof(tsens_client),
    .iface = &kInterface.base,
    .version = TSENS_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
using stub = dal_stub<kStub>;

// Each client takes a block of its own; a fourth finds none and is refused.
// A block taken again starts as initialisation leaves one, not with the
// thresholds disabled as its last owner's release left it.
int attach(const char *name, DalDeviceId id, DalDeviceHandle **h) {
  int rc = stub::attach(name, id, h);
  if (rc != DAL_SUCCESS) return rc;
  tsens_client *c = dal_stub_client<tsens_client>(*h);
  if (!g.initialised) {
    c->client_index = 0;
    return DAL_SUCCESS;
  }
  vekt_mutex_guard l(&g.mutex);
  c->client_index = kNoBlock;
  for (uint32_t i = 0; i < TSENS_MAX_CLIENTS; i++) {
    if (g.blocks[i].in_use) continue;
    fresh_block(g.blocks[i]);
    g.blocks[i].in_use = true;
    c->client_index = i;
    return DAL_SUCCESS;
  }
  // No block was taken, so the stub's detach is enough and there is nothing to reprogram.
  stub::detach(*h);
  *h = nullptr;
  return DAL_ERROR;
}

uint32_t detach(DalDeviceHandle *h) {
  // Read before the release, as the index lives in the client's own memory.
  uint32_t idx = index_of(h);
  uint32_t left = DalDev_Release(h->client);
  if (g.mutex_made && idx < TSENS_MAX_CLIENTS) {
    vekt_mutex_guard l(&g.mutex);
    client_block &b = g.blocks[idx];
    b.in_use = false;
    b.thresholds_enabled = 0;
    // Zero is ARM_OFF, so the callbacks left in the block can no longer be reached by the service.
    memset(b.arm, 0, sizeof b.arm);
    memset(b.event_buf, 0, sizeof b.event_buf);
    if (g.initialised) reprogram();
  }
  if (left == 0) sys_free(h->client);
  return left;
}

constexpr TsensInterface kInterface = {
    .base = {.Attach = attach, .Detach = detach, .Init = stub::init, .DeInit = stub::deinit, .Open = stub::open,
             .Close = stub::close, .Info = stub::info, .PowerEvent = stub::power_event,
             .SysRequest = stub::sys_request},
    .GetTemp = get_temp,
    .GetTempRange = get_temp_range,
    .SetThreshold = set_threshold,
    .SetEnableThresholds = set_enable_thresholds,
    .GetNumSensors = get_num_sensors,
    .CheckCalibration = check_calibration,
};

// Accepts just handles of this interface, since index_of would read another device's client data
// as a tsens_client.
const TsensInterface *ops(DalDeviceHandle *h) {
  if (!h || h->magic != DAL_HANDLE_MAGIC || h->iface != &kInterface.base) return nullptr;
  return &kInterface;
}

const DalDeviceId kIds[] = {DALDEVICEID_TSENS};

}  // namespace

// A namespace-scope const has internal linkage in C++ unless it is declared extern.
extern const DalDriverInfo tsens_driver_info = {.attach = attach, .id_count = 1, .ids = kIds};

extern "C" int Tsens_GetTemp(DalDeviceHandle *h, uint32_t s, int32_t *d) {
  const TsensInterface *t = ops(h);
  return t ? t->GetTemp(h, s, d) : DAL_ERROR;
}
extern "C" int Tsens_GetTempRange(DalDeviceHandle *h, uint32_t s, tsens_range *r) {
  const TsensInterface *t = ops(h);
  return t ? t->GetTempRange(h, s, r) : DAL_ERROR;
}
extern "C" int Tsens_SetThreshold(DalDeviceHandle *h, uint32_t s, uint32_t type, int32_t d, tsens_callback cb,
                                  void *ctx) {
  const TsensInterface *t = ops(h);
  return t ? t->SetThreshold(h, s, type, d, cb, ctx) : TSENS_ERROR_INVALID;
}
extern "C" int Tsens_SetEnableThresholds(DalDeviceHandle *h, uint32_t enable) {
  const TsensInterface *t = ops(h);
  return t ? t->SetEnableThresholds(h, enable) : TSENS_ERROR_INVALID;
}
extern "C" int Tsens_GetNumSensors(DalDeviceHandle *h, uint32_t *count) {
  const TsensInterface *t = ops(h);
  // Tested before the handle's result is used, so a null count gives TSENS_ERROR_INVALID even with
  // a bad handle.
  if (!count) return TSENS_ERROR_INVALID;
  return t ? t->GetNumSensors(h, count) : DAL_ERROR;
}
extern "C" int Tsens_CheckCalibration(DalDeviceHandle *h, uint32_t s) {
  const TsensInterface *t = ops(h);
  return t ? t->CheckCalibration(h, s) : DAL_ERROR;
}

extern "C" int tsens_client_index(DalDeviceHandle *h) {
  if (!ops(h)) return -1;
  return (int)index_of(h);
}

extern "C" int tsens_set_event_buffer(DalDeviceHandle *h, uint32_t s, uint32_t type, tsens_event *buffer) {
  if (!ops(h) || index_of(h) >= TSENS_MAX_CLIENTS || s >= TSENS_MAX_SENSORS || type > 1 || !g.mutex_made)
    return TSENS_ERROR_INVALID;
  // The service reads the buffer pointer and copies into it under this mutex, so once this returns
  // no new copy goes to the old buffer.
  vekt_mutex_guard l(&g.mutex);
  g.blocks[index_of(h)].event_buf[s][type] = buffer;
  return TSENS_SUCCESS;
}

// Forgets handles, service and mutex without releasing them, so the device should be detached
// first.
extern "C" void tsens_reset_state(void) {
  g = tsens_context{};
  g_device = DalDeviceContext{};
  g_driver.initialised = 0;
  g_driver.refs = 0;
}
