// The PMIC's base: register access over the SPMI device with its retries,
// version detection of the seven PMIC slots, the target information
// directories, the slave table, peripheral discovery and the start-up entry
// "pm"; the event-callback registry and the boot-sequencer information.
#include <string.h>

#include "chipinfo.h"
#include "dal.h"
#include "dalglbctxt.h"
#include "dalprop.h"
#include "err.h"
#include "pm_internal.h"
#include "spmi.h"
#include "timetick.h"

// Brings the PMIC up and gives the rest of the driver its register access, chip identity and
// per-model configuration. pm_init runs the stages in a fixed order: the SPMI channel first,
// because register helpers answer a bus error until it is open, then detection, whose result for
// slot 0 selects the property directory, then the slave table that discovery hands to the class
// drivers. The NPA resources come last. The stages share the single static state g, which
// pm_forget_state puts back to its starting values.
uint8_t pm_log_level = 2;

namespace {

struct pmic_entry {
  // After detection a model of 0 marks an empty slot, and primary then holds 0xFFFFFFFF instead of
  // a slave id.
  uint32_t model, all_layer, metal, primary;
};

struct comm_state {
  bool initialised;
  // Start-up runs with a single attempt, so probing addresses where nothing answers costs no delay
  // and logs no read errors. pm_init raises this to 2 once discovery is over.
  uint8_t retries = 1;
  DalDeviceHandle *spmi;
  ULogHandle log;
  pmic_entry pmics[PM_MAX_PMICS];
  bool detected;
  DalPropHandle common, target;
  bool target_ready;
  pm_slave_entry slaves[PM_MAX_PMICS][2];
  DalDeviceHandle *platform;
  bool no_scan;
  bool started;
  const uint8_t *pbs;
  struct {
    pm_app_event_cb cb;
    uint8_t event;
  } events[10];
  // One flag for each possible uint8_t event, so indexing by event needs no range check. A flag
  // stays set until the state is reset, which lets late registrants learn of past events.
  uint8_t signalled[256];
};
comm_state g;

constexpr uint32_t kPlatformNoScan = 15;

// Tries the read up to g.retries times and folds any SPMI error into PM_ERR_FLAG_BUS_ERR; the SPMI
// code itself only reaches the log, and only when retries are on.
int read_attempts(const char *name, uint32_t slave, uint16_t address, uint8_t *data, uint32_t count, uint8_t prio) {
  if (!g.initialised || address >= 0xFFFF) return PM_ERR_FLAG_BUS_ERR;
  int rc = 0;
  for (uint32_t attempt = 0; attempt < g.retries; attempt++) {
    // The pause falls between attempts, never before the first one.
    if (attempt && g.retries > 1) busywait_us(5);
    rc = Spmi_ReadLong(g.spmi, slave, prio, address, data, count, nullptr);
    if (rc == SPMI_SUCCESS) return PM_ERR_FLAG_SUCCESS;
  }
  if (g.retries >= 2) pm_log("ERROR: %s: slave_id=%d, address=%x, error=%d", (uint32_t)(uintptr_t)name, slave, address, rc);
  return PM_ERR_FLAG_BUS_ERR;
}

// Unlike reads, a write is issued once and not repeated, and its failure is logged even during
// start-up.
int write_once(const char *name, uint32_t slave, uint16_t address, const uint8_t *data, uint32_t count,
               uint8_t prio) {
  if (!g.initialised || address >= 0xFFFF) return PM_ERR_FLAG_BUS_ERR;
  int rc = Spmi_WriteLong(g.spmi, slave, prio, address, data, count);
  if (rc == SPMI_SUCCESS) return PM_ERR_FLAG_SUCCESS;
  pm_log("ERROR: %s: slave_id=%d, address=%x, error=%d", (uint32_t)(uintptr_t)name, slave, address, rc);
  return PM_ERR_FLAG_BUS_ERR;
}

// A failure here is fatal, so whatever runs after it can rely on g.spmi being attached and open.
void channel_init() {
  if (DalDev_AttachByName(SPMI_DEVICE_NAME, &g.spmi) != DAL_SUCCESS || !g.spmi ||
      g.spmi->iface->Open(g.spmi, 1) != DAL_SUCCESS)
    ERR_FATAL_FILE("pm_comm_spmi_dal", 0, 0, 0);
  g.initialised = true;
}

void version_detect() {
  if (g.detected) return;
  for (pmic_entry &p : g.pmics) p = pmic_entry{0, 0, 0, 0xFFFFFFFFu};
  for (uint32_t i = 0; i < PM_MAX_PMICS; i++) {
    uint8_t rev[4] = {};
    // Slot i is probed through its first slave, so slot 2 uses slave 4. The four bytes are metal
    // revision, all-layer revision, a type that must be 0x51, and the model; a slot that fails the
    // check keeps model 0 and is skipped later.
    if (pm_comm_read_byte_array(2 * i, 0x0102, 4, rev, 0) != PM_ERR_FLAG_SUCCESS || rev[2] != 0x51) continue;
    pmic_entry &p = g.pmics[i];
    p.model = rev[3];
    p.all_layer = rev[1];
    p.metal = rev[0];
    p.primary = 2 * i;
    // Model 1 reports revisions 0 and 1 one too low for this numbering: 0 becomes 1 and 1 becomes
    // 2, while 2 stays. For other models only 0 is lifted to 1, so a detected PMIC never shows
    // revision 0.
    if (p.model == 1 && p.all_layer <= 1) p.all_layer++;
    else if (p.all_layer == 0) p.all_layer = 1;
  }
  g.detected = true;
}

// Configuration missing for the PMIC found: the message goes to the PMIC
// log, the fatal error names the target-information source.
[[noreturn]] void fatal(const char *message) {
  pm_log("%s", (uint32_t)(uintptr_t)message);
  ERR_FATAL_FILE("pm_target_information", 0, 0, 0);
}

// The platform type is tested before the model, so a no-scan platform gets its directory whatever
// PMIC is fitted. Without a platform handle the type stays 0 and the model of slot 0 decides. A
// model with no directory ends in a fatal error.
void target_init() {
  const char *dir = nullptr;
  uint32_t model = g.pmics[0].model, platform = 0;
  if (g.platform) (void)PlatformInfo_GetPlatform(g.platform, &platform);
  if (platform == kPlatformNoScan) {
    dir = "/apps/halwick";
  } else if (model == 3) {
    dir = "/apps/quenby";
  } else if (model == 15) {
    DalDeviceHandle *chip = nullptr;
    uint32_t value = 0;
    if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &chip) == DAL_SUCCESS && chip) {
      (void)ChipInfo_GetChipId(chip, &value);
      DalDev_Detach(chip);
    }
    dir = value == 75 ? "/apps/halwick" : "/apps/morrant";
  } else if (model == 36) {
    dir = "/apps/tolsey";
  }
  if (!dir) {
    fatal("PMIC:  Initialization failed to identify PMIC device!");
  }
  if (DalProp_GetHandleByName(dir, &g.target) != 0) {
    fatal("PMIC:  Initialization failed hProp_target handle retrieval!");
  }
  if (DalProp_GetHandleByName("/apps/pmic/common", &g.common) != 0) {
    fatal("PMIC:  Initialization failed hProp_common handle retrieval!");
  }
  g.target_ready = true;
}

// Slave ids run in pairs per slot: slot 3 has slaves 6 and 7. pm_get_slave_id computes the same
// numbers.
void slave_table() {
  for (uint32_t p = 0; p < PM_MAX_PMICS; p++)
    for (uint32_t s = 0; s < 2; s++) g.slaves[p][s] = pm_slave_entry{2 * p + s, p, 0};
}

void discover() {
  for (uint32_t p = 0; p < PM_MAX_PMICS; p++) {
    if (!g.pmics[p].model) continue;
    for (uint32_t s = 0; s < 2; s++) {
      pm_slave_entry *slave = &g.slaves[p][s];
      // Each slave has 256 possible peripherals, 0x100 apart, so n = 0x60 probes base 0x6000.
      // Those that fail to read or are absent are skipped without stopping the scan.
      for (uint32_t n = 0; n < 256; n++) {
        pm_peripheral_info info{};
        info.base_address = (uint16_t)(n << 8);
        if (pm_get_peripheral_info(slave, &info) != PM_ERR_FLAG_SUCCESS) continue;
        switch (info.type) {
        case 3:
        case 28: pm_smps_driver_init(slave, &info, p); break;
        case 4: pm_ldo_driver_init(slave, &info, p); break;
        case 6: pm_clk_driver_init(slave, &info, p); break;
        case 7: pm_rtc_driver_init(slave, &info, p); break;
        case 16: pm_gpio_driver_init(slave, &info, p); break;
        case 17: pm_mpp_driver_init(slave, &info, p); break;
        case 20:
          if (info.subtype == 25) pm_vbus_driver_init(slave, &info, p);
          break;
        default: break;
        }
      }
    }
  }
  // Runs after the whole scan, when any RTC driver that discovery found has been created.
  pm_rtc_app_init();
}

// Gives null when the directories are not open yet, when the property is missing and when its
// value is 0. The value is an address held as an integer, so callers get a pointer to the data
// itself.
const void *value_of(const DalPropHandle &h, uint32_t id) {
  if (!g.target_ready) return nullptr;
  DalPropValue v{};
  if (DalProp_GetValue(&h, nullptr, id, &v) != 0 || !v.value) return nullptr;
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(v.value));
}

}  // namespace

ULogHandle pm_ulog(void) { return g.log; }
int pm_platform_no_scan(void) { return g.no_scan; }

const void *pm_target_information_get_common_info(uint32_t id) { return value_of(g.common, id); }
const void *pm_target_information_get_specific_info(uint32_t id) { return value_of(g.target, id); }

extern "C" uint32_t pm_target_information_read_peripheral_count(uint32_t id, uint32_t pmic) {
  const pm_counts *c = static_cast<const pm_counts *>(pm_target_information_get_specific_info(id));
  if (!c || pmic >= PM_MAX_PMICS || g.pmics[pmic].model == 0) return 0;
  return c->per_pmic[pmic];
}

extern "C" int pm_comm_read_byte(uint32_t slave, uint16_t address, uint8_t *data, uint8_t prio) {
  return read_attempts("pm_comm_read_byte", slave, address, data, 1, prio);
}

extern "C" int pm_comm_read_byte_mask(uint32_t slave, uint16_t address, uint8_t mask, uint8_t *data, uint8_t prio) {
  int rc = read_attempts("pm_comm_read_byte_mask", slave, address, data, 1, prio);
  if (rc == PM_ERR_FLAG_SUCCESS) *data &= mask;
  return rc;
}

extern "C" int pm_comm_write_byte(uint32_t slave, uint16_t address, uint8_t value, uint8_t prio) {
  return write_once("pm_comm_write_byte", slave, address, &value, 1, prio);
}

// Changes only the bits in mask: old 0xA5, mask 0x0F and value 0x3C give 0xA0 | 0x0C = 0xAC. If
// the read fails nothing is written, since the bits to keep are unknown.
extern "C" int pm_comm_write_byte_mask(uint32_t slave, uint16_t address, uint8_t mask, uint8_t value, uint8_t prio) {
  uint8_t old = 0;
  int rc = read_attempts("pm_comm_write_byte_mask", slave, address, &old, 1, prio);
  if (rc != PM_ERR_FLAG_SUCCESS) return rc;
  uint8_t v = (uint8_t)((old & ~mask) | (value & mask));
  return write_once("pm_comm_write_byte_mask", slave, address, &v, 1, prio);
}

extern "C" int pm_comm_read_byte_array(uint32_t slave, uint16_t address, uint32_t count, uint8_t *data,
                                       uint8_t prio) {
  return read_attempts("pm_comm_read_byte_array", slave, address, data, count, prio);
}

extern "C" int pm_comm_write_byte_array(uint32_t slave, uint16_t address, uint32_t count, const uint8_t *data,
                                        uint8_t prio) {
  return write_once("pm_comm_write_byte_array", slave, address, data, count, prio);
}

extern "C" uint32_t pm_get_pmic_model(uint32_t pmic) {
  if (!g.detected || pmic >= PM_MAX_PMICS) return 0x7FFFFFFFu;
  return g.pmics[pmic].model;
}

extern "C" int pm_get_pmic_info(uint32_t pmic, pm_pmic_info *info) {
  if (!g.detected || pmic >= PM_MAX_PMICS || !info) return PM_ERR_FLAG_NOT_AVAILABLE;
  *info = pm_pmic_info{g.pmics[pmic].model, g.pmics[pmic].all_layer, g.pmics[pmic].metal};
  return PM_ERR_FLAG_SUCCESS;
}

extern "C" int pm_get_slave_id(uint32_t pmic, uint32_t index, uint32_t *id) {
  if (!g.detected || pmic >= PM_MAX_PMICS || index >= 2 || !id) return PM_ERR_FLAG_NOT_AVAILABLE;
  *id = 2 * pmic + index;
  return PM_ERR_FLAG_SUCCESS;
}

// On a bus error info keeps its old contents, but when the peripheral is judged absent the fields
// have already been filled in, so callers must go by the result.
int pm_get_peripheral_info(const pm_slave_entry *slave, pm_peripheral_info *info) {
  if (!slave) return PM_ERR_FLAG_NULL_SLAVE;
  uint8_t r[7] = {};
  int rc = pm_comm_read_byte_array(slave->slave_id, info->base_address, 7, r, 0);
  if (rc != PM_ERR_FLAG_SUCCESS) return rc;
  info->type = r[4];
  info->subtype = r[5];
  info->reg3 = r[3];
  info->reg2 = r[2];
  info->reg1 = r[1];
  info->reg0 = r[0];
  if (info->type == 0 || info->subtype == r[6]) return PM_ERR_FLAG_PERIPHERAL_ABSENT;
  return PM_ERR_FLAG_SUCCESS;
}

extern "C" int pm_get_pbs_info(uint32_t pmic, uint8_t out[36]) {
  if (pmic >= PM_MAX_PMICS || !out) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (!g.pbs) {
    void *ctx = nullptr;
    if (DALGLBCTXT_FindCtxt("PM_PBS_INFO", &ctx) != 0 || !ctx) return PM_ERR_FLAG_NOT_AVAILABLE;
    g.pbs = static_cast<const uint8_t *>(ctx) + 32;
  }
  // Records are 40 bytes each after a 32-byte head, so PMIC 2 starts 112 bytes into the context.
  // The first word must lie in 1 to 0xFFFF for the record to count, and the 36 bytes behind it are
  // copied out.
  const uint8_t *rec = g.pbs + 40 * pmic;
  uint32_t first = 0;
  memcpy(&first, rec, 4);
  if (first == 0 || first >= 0x10000) return PM_ERR_FLAG_NOT_AVAILABLE;
  memcpy(out, rec + 4, 36);
  return PM_ERR_FLAG_SUCCESS;
}

// Takes the first free slot and returns 1, or 0 when all ten are in use. If the event has already
// been signalled, the callback runs inside this call.
extern "C" int pm_app_event_register(pm_app_event_cb cb, uint8_t event) {
  for (auto &e : g.events) {
    if (e.cb) continue;
    e.cb = cb;
    e.event = event;
    if (g.signalled[event]) cb(g.signalled[event]);
    return 1;
  }
  return 0;
}

extern "C" void pm_app_event_unregister(pm_app_event_cb cb) {
  for (auto &e : g.events)
    if (e.cb == cb) e.cb = nullptr;
}

extern "C" void pm_app_event_signal(uint8_t event) {
  g.signalled[event] = 1;
  for (auto &e : g.events)
    if (e.cb && e.event == event) e.cb(event);
}

extern "C" void pm_init(void) {
  // This block sits before the started check, so a later call tries the platform device again if
  // it could not be attached earlier.
  if (!g.platform) {
    uint32_t type = 0;
    if (DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &g.platform) != DAL_SUCCESS) g.platform = nullptr;
    if (g.platform && PlatformInfo_GetPlatform(g.platform, &type) == 0 && type == kPlatformNoScan) g.no_scan = true;
  }
  if (g.started) return;
  g.started = true;
  if (!g.log && ULogFront_CreateLog(&g.log, "PMIC Log", 8192, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                    ULOG_LOCK_OS) == ULOG_SUCCESS && g.log)
    ULogCore_SetHeader(g.log, "Content-Type: text/tagged-log-1.0;");
  channel_init();
  version_detect();
  target_init();
  slave_table();
  // A no-scan platform creates no peripheral drivers, but its NPA resources are still defined
  // below.
  if (!g.no_scan) discover();
  pm_apps_npa_init();
  g.retries = 2;
}

extern "C" void pm_reset_state(void) {
  if (g.spmi) DalDev_Detach(g.spmi);
  if (g.platform) DalDev_Detach(g.platform);
  pm_forget_state();
}

extern "C" void pm_forget_state(void) {
  // Assigning a fresh value also restores the default of one read attempt. Handles are dropped
  // here without a detach, which is why pm_reset_state detaches them first.
  g = comm_state{};
  pm_log_level = 2;
  pm_periph_reset_state();
  pm_rtc_reset_state();
  pm_pon_reset_state();
}
