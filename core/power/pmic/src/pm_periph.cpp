// The PMIC peripheral drivers discovery hands peripherals to: the SMPS and
// LDO regulators with their voltage ranges, the clock buffers, the MPP and
// VBUS records, and the GPIO driver with its operations.
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "pm_internal.h"

namespace {

struct regulator {
  const pm_range *range;  // own record or an entry of a range table
  pm_range own;
  uint16_t address;
  uint8_t type, range_index, present, low_voltage, sub_range;
};

struct reg_driver {
  pm_slave_entry *slave;
  const uint16_t *regs;
  uint32_t count;
  regulator *entries;
  uint8_t *subtypes;
};

struct gpio_driver {
  pm_slave_entry *slave;
  const uint16_t *regs;
  uint8_t count, kind;
};

struct small_driver {  // clock buffers, MPP, VBUS: their records, no operations here
  pm_slave_entry *slave;
  const uint16_t *regs;
  uint32_t count;
  uint8_t subtypes[14];
  uint8_t inverse[13];
};

reg_driver *g_smps[PM_MAX_PMICS], *g_ldo[PM_MAX_PMICS];
gpio_driver *g_gpio[PM_MAX_PMICS];
small_driver *g_clk[PM_MAX_PMICS], *g_mpp[PM_MAX_PMICS], *g_vbus[PM_MAX_PMICS];

const uint16_t *table_or_fatal(uint32_t id, const char *src) {
  const uint16_t *t = static_cast<const uint16_t *>(pm_target_information_get_common_info(id));
  if (!t) ERR_FATAL_FILE(src, id, 0, 0);
  return t;
}

template <typename T>
T *make(T *&slot, pm_slave_entry *slave, uint32_t pmic, uint32_t reg_id, uint32_t count_id, const char *src) {
  if (pmic >= PM_MAX_PMICS) ERR_FATAL_FILE(src, pmic, 0, 0);
  if (slot) return slot;
  T *d = static_cast<T *>(sys_calloc(1, sizeof(T)));
  if (!d) ERR_FATAL_FILE(src, 0, 0, 0);
  d->slave = slave;
  d->regs = table_or_fatal(reg_id, src);
  uint32_t n = pm_target_information_read_peripheral_count(count_id, pmic);
  if (!n) ERR_FATAL_FILE(src, count_id, pmic, 0);
  d->count = (decltype(d->count))n;
  slot = d;
  return d;
}

void read_limit(reg_driver *d, regulator &r, uint16_t at, const char *src) {
  uint8_t b[2] = {};
  if (pm_comm_read_byte_array(d->slave->slave_id, at, 2, b, 0) != PM_ERR_FLAG_SUCCESS) ERR_FATAL_FILE(src, at, 0, 0);
  uint32_t mv = (uint32_t)b[0] | (uint32_t)b[1] << 8;
  r.own = pm_range{0, mv * 1000, 1000};
  r.range = &r.own;
}

void register_regulator(reg_driver *d, const pm_peripheral_info *info, uint32_t pmic, bool smps, const char *src) {
  if (!d->entries) {
    d->entries = static_cast<regulator *>(sys_calloc(d->count, sizeof(regulator)));
    if (!smps) d->subtypes = static_cast<uint8_t *>(sys_calloc(d->count, 1));
    if (!d->entries || (!smps && !d->subtypes)) ERR_FATAL_FILE(src, 0, 0, 0);
  }
  if (info->base_address < d->regs[0]) ERR_FATAL_FILE(src, info->base_address, 0, 0);
  uint32_t index = (info->base_address - d->regs[0]) / d->regs[1];
  pm_pmic_info pi{};
  if (smps && pm_get_pmic_info(pmic, &pi) == 0 && pi.model == 8 && pi.all_layer_revision == 1 && index >= 4) index--;
  if (index >= d->count) ERR_FATAL_FILE(src, index, d->count, 0);
  regulator &r = d->entries[index];
  r.type = info->type;
  r.address = info->base_address;
  if (!smps) d->subtypes[index] = info->subtype;
  bool low_voltage = smps ? (info->type == 3 && info->subtype >= 10) : info->subtype >= 48;
  if (low_voltage) {
    r.low_voltage = 1;
    r.sub_range = smps ? info->reg1 < 3 : info->subtype < 83;
    read_limit(d, r, (uint16_t)(info->base_address + d->regs[r.sub_range ? 24 : 27]), src);
  } else if (!smps) {
    read_limit(d, r, 0x0000, src);
  } else {
    uint8_t v = 0;
    uint32_t entry = info->type == 34 ? 9 : 8;
    if (pm_comm_read_byte(d->slave->slave_id, (uint16_t)(info->base_address + d->regs[entry]), &v, 0) != 0)
      ERR_FATAL_FILE(src, info->base_address, 0, 0);
    r.range_index = info->type == 34 ? ((v & 0x60) == 0x60 ? 1 : 0) : v;
    uint32_t id = 0;
    if (info->type == 3) id = PM_PROP_RANGE_7;
    else if (info->type == 28 && info->subtype == 8) id = PM_PROP_RANGE_6;
    else if (info->type == 28 && info->subtype == 9) id = PM_PROP_RANGE_24;
    else if (info->type == 34 && info->subtype >= 13 && info->subtype <= 15) id = PM_PROP_RANGE_28;
    else if (info->type == 34 && info->subtype == 16) id = PM_PROP_RANGE_29;
    const pm_range_table *t = id ? static_cast<const pm_range_table *>(pm_target_information_get_common_info(id)) : nullptr;
    if (!t || r.range_index >= t->count) ERR_FATAL_FILE(src, id, r.range_index, 0);
    r.range = &t->ranges[r.range_index];
  }
  if (smps) r.present = 1;
}

// GPIO access: the register of entry e of GPIO n.
gpio_driver *gpio(uint32_t pmic) { return pmic < PM_MAX_PMICS ? g_gpio[pmic] : nullptr; }
uint16_t gaddr(const gpio_driver *d, uint32_t n, uint32_t offset) {
  return (uint16_t)(d->regs[0] + d->regs[1] * n + offset);
}

#define GPIO_PRELUDE(range_err)                                   \
  gpio_driver *d = gpio(pmic);                                    \
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;                       \
  if (n >= d->count) return range_err;                            \
  uint32_t s = d->slave->slave_id;

int wmask(uint32_t s, uint16_t a, uint8_t mask, uint8_t v) { return pm_comm_write_byte_mask(s, a, mask, v, 0); }

}  // namespace

void pm_smps_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic) {
  reg_driver *d = make(g_smps[pmic < PM_MAX_PMICS ? pmic : 0], slave, pmic, PM_PROP_SMPS_REG, PM_PROP_SMPS_NUM,
                       "pm_smps_driver");
  register_regulator(d, info, pmic, true, "pm_smps_driver");
}

void pm_ldo_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic) {
  reg_driver *d =
      make(g_ldo[pmic < PM_MAX_PMICS ? pmic : 0], slave, pmic, PM_PROP_LDO_REG, PM_PROP_LDO_NUM, "pm_ldo_driver");
  register_regulator(d, info, pmic, false, "pm_ldo_driver");
}

void pm_clk_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic) {
  if (pmic >= PM_MAX_PMICS) ERR_FATAL_FILE("pm_clk_driver", pmic, 0, 0);
  small_driver *&d = g_clk[pmic];
  if (!d) {
    d = static_cast<small_driver *>(sys_calloc(1, sizeof(small_driver)));
    if (!d) ERR_FATAL_FILE("pm_clk_driver", 0, 0, 0);
    d->slave = slave;
    d->regs = table_or_fatal(PM_PROP_CLK_REG, "pm_clk_driver");
    const uint32_t *count = static_cast<const uint32_t *>(pm_target_information_get_common_info(PM_PROP_CLK_COUNT));
    const uint8_t *map = static_cast<const uint8_t *>(pm_target_information_get_common_info(PM_PROP_CLK_MAP));
    if (!count || !*count || !map) ERR_FATAL_FILE("pm_clk_driver", PM_PROP_CLK_COUNT, 0, 0);
    d->count = *count;
    memset(d->inverse, 99, sizeof d->inverse);
    for (uint32_t i = 0; i < 14; i++)
      if (map[i] < 13) d->inverse[map[i]] = (uint8_t)i;
    if (pm_get_pmic_model(pmic) == 8) d->inverse[12] = 2;
  }
  if (info->subtype >= 13 && info->subtype <= 15) return;
  uint32_t index = (info->base_address - d->regs[0]) / d->regs[1];
  if (info->base_address < d->regs[0] || index >= 14) ERR_FATAL_FILE("pm_clk_driver", index, 0, 0);
  d->subtypes[index] = info->subtype;
}

void pm_gpio_driver_init(pm_slave_entry *slave, const pm_peripheral_info *info, uint32_t pmic) {
  gpio_driver *d =
      make(g_gpio[pmic < PM_MAX_PMICS ? pmic : 0], slave, pmic, PM_PROP_GPIO_REG, PM_PROP_GPIO_NUM, "pm_gpio_driver");
  d->kind = info->subtype >= 16 ? 1 : 0;
}

void pm_mpp_driver_init(pm_slave_entry *slave, const pm_peripheral_info *, uint32_t pmic) {
  // The MPP configuration record is kept by the MPP driver's users; this
  // board carries no MPP, so discovery never gets here on it.
  make(g_mpp[pmic < PM_MAX_PMICS ? pmic : 0], slave, pmic, PM_PROP_MPP_REG, PM_PROP_MPP_NUM, "pm_mpp_driver");
}

void pm_vbus_driver_init(pm_slave_entry *slave, const pm_peripheral_info *, uint32_t pmic) {
  make(g_vbus[pmic < PM_MAX_PMICS ? pmic : 0], slave, pmic, PM_PROP_VBUS_REG, PM_PROP_VBUS_NUM, "pm_vbus_driver");
}

static uint32_t registered(reg_driver *d, bool smps) {
  uint32_t n = 0;
  for (uint32_t i = 0; d && d->entries && i < d->count; i++)
    if (smps ? d->entries[i].present : d->entries[i].address != 0) n++;
  return n;
}

extern "C" uint32_t pm_smps_registered(uint32_t pmic) { return pmic < PM_MAX_PMICS ? registered(g_smps[pmic], true) : 0; }
extern "C" uint32_t pm_ldo_registered(uint32_t pmic) { return pmic < PM_MAX_PMICS ? registered(g_ldo[pmic], false) : 0; }
extern "C" uint32_t pm_gpio_registered(uint32_t pmic) { return gpio(pmic) ? gpio(pmic)->count : 0; }

extern "C" uint32_t pm_regulator_max_uv(int ldo, uint32_t pmic, uint32_t index) {
  reg_driver *d = pmic < PM_MAX_PMICS ? (ldo ? g_ldo[pmic] : g_smps[pmic]) : nullptr;
  if (!d || !d->entries || index >= d->count || !d->entries[index].range) return 0;
  return d->entries[index].range->max_uv;
}

// ---- GPIO operations ----

extern "C" int pm_gpio_set_enable(uint32_t pmic, uint32_t n, uint32_t on) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (on >= 2) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  return wmask(s, gaddr(d, n, 0x46), 0x80, on ? 0x80 : 0);
}

extern "C" int pm_gpio_set_source(uint32_t pmic, uint32_t n, uint32_t src) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (src > 9) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (d->kind == 1) return wmask(s, gaddr(d, n, 0x44), 0x0F, (uint8_t)src);
  if (src == 4 || src == 5) return PM_ERR_FLAG_PARAMETER3;
  uint32_t v = src >= 6 ? src - 2 : src;
  return wmask(s, gaddr(d, n, 0x40), 0x0E, (uint8_t)(v << 1));
}

extern "C" int pm_gpio_set_drive(uint32_t pmic, uint32_t n, uint32_t drive) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (drive > 3) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  return wmask(s, gaddr(d, n, 0x45), 0x03, (uint8_t)drive);
}

extern "C" int pm_gpio_set_invert(uint32_t pmic, uint32_t n, uint32_t on) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (d->kind == 1) return wmask(s, gaddr(d, n, 0x44), 0x80, on ? 0x80 : 0);
  return wmask(s, gaddr(d, n, 0x40), 0x01, on ? 1 : 0);
}

extern "C" int pm_gpio_set_buffer(uint32_t pmic, uint32_t n, uint32_t buffer) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (buffer > 2) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  return wmask(s, gaddr(d, n, 0x45), 0x30, (uint8_t)(buffer << 4));
}

extern "C" int pm_gpio_set_supply(uint32_t pmic, uint32_t n, uint32_t supply) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (supply > 7 || (d->kind == 1 && supply > 1)) return PM_ERR_FLAG_PARAMETER3;
  return wmask(s, gaddr(d, n, 0x41), 0x07, (uint8_t)supply);
}

extern "C" int pm_gpio_set_mode(uint32_t pmic, uint32_t n, uint32_t mode) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (d->kind == 1) return wmask(s, gaddr(d, n, 0x40), 0x03, (uint8_t)(mode & 3));
  return wmask(s, gaddr(d, n, 0x40), 0x70, (uint8_t)((mode & 7) << 4));
}

extern "C" int pm_gpio_set_pull(uint32_t pmic, uint32_t n, uint32_t pull) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (pull > 5) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  return wmask(s, gaddr(d, n, 0x42), 0x07, (uint8_t)pull);
}

extern "C" int pm_gpio_int_enable(uint32_t pmic, uint32_t n, uint32_t on) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  return pm_comm_write_byte(s, gaddr(d, n, on ? 0x15 : 0x16), 1, 0);
}

extern "C" int pm_gpio_int_clear(uint32_t pmic, uint32_t n) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  return pm_comm_write_byte(s, gaddr(d, n, 0x14), 1, 0);
}

extern "C" int pm_gpio_int_trigger(uint32_t pmic, uint32_t n, uint32_t trigger) {
  GPIO_PRELUDE(PM_ERR_FLAG_NOT_AVAILABLE)
  static const uint8_t kValues[5][3] = {{0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
  if (trigger > 4) return PM_ERR_FLAG_NOT_AVAILABLE;
  int rc = wmask(s, gaddr(d, n, 0x11), 1, kValues[trigger][0]);
  if (!rc) rc = wmask(s, gaddr(d, n, 0x12), 1, kValues[trigger][1]);
  if (!rc) rc = wmask(s, gaddr(d, n, 0x13), 1, kValues[trigger][2]);
  return rc;
}

extern "C" int pm_gpio_int_status(uint32_t pmic, uint32_t n, uint32_t kind, uint8_t *status) {
  GPIO_PRELUDE(PM_ERR_FLAG_NOT_AVAILABLE)
  static const uint8_t kRegs[4] = {0x10, 0x18, 0x19, 0x15};
  if (kind > 3 || !status) return PM_ERR_FLAG_NOT_AVAILABLE;
  return pm_comm_read_byte_mask(s, gaddr(d, n, kRegs[kind]), 1, status, 0);
}

extern "C" int pm_gpio_read_level(uint32_t pmic, uint32_t n, uint8_t *level) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER2)
  if (!level) return PM_ERR_FLAG_NULL_POINTER;
  return pm_comm_read_byte_mask(s, gaddr(d, n, 0x08), 1, level, 0);
}

extern "C" int pm_gpio_read_settings(uint32_t pmic, uint32_t n, pm_gpio_settings *out) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE)
  if (!out) return PM_ERR_FLAG_NULL_POINTER;
  uint8_t r40 = 0, r41 = 0, r42 = 0, r43 = 0, r44 = 0, r45 = 0, r46 = 0;
  int rc = 0;
  auto rd = [&](uint32_t off, uint8_t *v) {
    int r = pm_comm_read_byte(s, gaddr(d, n, off), v, 0);
    rc = d->kind == 1 ? (rc | r) : r;
    return r == 0;
  };
  if (d->kind == 0) {
    static const uint8_t kMode[8] = {0, 2, 1, 4, 4, 4, 4, 4};
    if (rd(0x40, &r40)) {
      out->mode = kMode[(r40 >> 4) & 7];
      out->invert = r40 & 1;
      out->source = (r40 >> 1) & 7;
    }
    if (rd(0x41, &r41)) out->supply = r41 & 7;
    if (rd(0x45, &r45)) {
      out->buffer = (r45 >> 4) & 3;
      out->drive = r45 & 3;
    }
    if (rd(0x42, &r42)) out->pull = r42 & 7;
    if (rd(0x43, &r43)) {
      out->input_control = (r43 & 0x0F) != 0;
      if (out->mode == 0) {
        switch (r43 & 0x0F) {
        case 0: out->source = 0; break;
        case 1: out->source = 6; break;
        case 2: out->source = 7; break;
        case 4: out->source = 8; break;
        case 8: out->source = 9; break;
        default: out->source = 10; break;
        }
      }
    }
    if (rd(0x46, &r46)) out->enable = (r46 >> 7) & 1;
    return rc;
  }
  static const uint8_t kMode1[4] = {0, 2, 1, 3};
  if (rd(0x40, &r40)) out->mode = kMode1[r40 & 3];
  if (rd(0x41, &r41)) out->supply = r41 & 1;
  if (rd(0x45, &r45)) {
    out->buffer = (r45 >> 4) & 3;
    out->drive = r45 & 3;
  }
  if (rd(0x42, &r42)) out->pull = r42 & 7;
  if (rd(0x44, &r44)) {
    out->invert = (r44 >> 7) & 1;
    out->source = r44 & 0x0F;
  }
  if (rd(0x43, &r43) && rc == 0) {
    out->input_control = (r43 & 0x80) != 0;
    if (out->mode == 0) out->source = (r43 & 7) <= 3 ? (uint8_t)(6 + (r43 & 7)) : 10;
  }
  if (rd(0x46, &r46)) out->enable = (r46 >> 7) & 1;
  return rc;
}

extern "C" int pm_gpio_get_peripheral_info(uint32_t pmic, uint32_t n, pm_peripheral_info *info) {
  GPIO_PRELUDE(PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE)
  (void)s;
  if (!info) return PM_ERR_FLAG_NULL_POINTER;
  info->base_address = gaddr(d, n, 0);
  return pm_get_peripheral_info(d->slave, info);
}

extern "C" int pm_gpio_setup_output_default(uint32_t pmic, uint32_t n, uint32_t supply) {
  if (supply > 7) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  int rc = pm_gpio_set_mode(pmic, n, 1);
  if (!rc) rc = pm_gpio_set_supply(pmic, n, supply);
  if (!rc) rc = pm_gpio_set_buffer(pmic, n, 0);
  if (!rc) rc = pm_gpio_set_invert(pmic, n, 1);
  if (!rc) rc = pm_gpio_set_drive(pmic, n, 3);
  if (!rc) rc = pm_gpio_set_source(pmic, n, 0);
  if (!rc) rc = pm_gpio_set_enable(pmic, n, 1);
  return rc;
}

extern "C" int pm_gpio_setup_input(uint32_t pmic, uint32_t n, uint32_t pull, uint32_t supply, uint32_t drive,
                                   uint32_t source) {
  gpio_driver *d = gpio(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (pull > 5) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (supply > 7) return PM_ERR_FLAG_PARAMETER2;
  if (drive > 3) return PM_ERR_FLAG_PARAMETER3;
  if (source > 9) return PM_ERR_FLAG_PARAMETER4;
  if (n >= d->count) return PM_ERR_FLAG_PARAMETER5;
  static const uint8_t kCtl0[4] = {1, 2, 4, 8}, kCtl1[4] = {0x80, 0x81, 0x82, 0x83};
  uint8_t ctl = source >= 6 ? (d->kind ? kCtl1 : kCtl0)[source - 6] : 0;
  int rc = pm_gpio_set_mode(pmic, n, 0);
  if (!rc) rc = pm_gpio_set_supply(pmic, n, supply);
  if (!rc) rc = pm_gpio_set_pull(pmic, n, pull);
  if (!rc) rc = pm_gpio_set_drive(pmic, n, drive);
  if (!rc) rc = wmask(d->slave->slave_id, gaddr(d, n, 0x43), d->kind ? 0x87 : 0x0F, ctl);
  if (!rc) rc = pm_gpio_set_invert(pmic, n, 0);
  if (!rc) rc = pm_gpio_set_enable(pmic, n, 1);
  return rc;
}

extern "C" int pm_gpio_setup_output(uint32_t pmic, uint32_t n, uint32_t buffer, uint32_t supply, uint32_t source,
                                    uint32_t drive, uint32_t invert) {
  gpio_driver *d = gpio(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (buffer > 2) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (supply > 7) return PM_ERR_FLAG_PARAMETER2;
  if (source > 9) return PM_ERR_FLAG_PARAMETER3;
  if (drive > 3) return PM_ERR_FLAG_PARAMETER4;
  if (n >= d->count) return PM_ERR_FLAG_PARAMETER6;
  int rc = pm_gpio_set_mode(pmic, n, 1);
  if (!rc) rc = pm_gpio_set_supply(pmic, n, supply);
  if (!rc) rc = pm_gpio_set_invert(pmic, n, invert);
  if (!rc) rc = pm_gpio_set_buffer(pmic, n, buffer);
  if (!rc) rc = pm_gpio_set_drive(pmic, n, drive);
  if (!rc) rc = pm_gpio_set_source(pmic, n, source);
  if (!rc) rc = pm_gpio_set_enable(pmic, n, 1);
  return rc;
}

extern "C" int pm_gpio_setup_bidir(uint32_t pmic, uint32_t n, uint32_t source, uint32_t pull, uint32_t supply,
                                   uint32_t buffer, uint32_t drive) {
  gpio_driver *d = gpio(pmic);
  if (!d) return PM_ERR_FLAG_NOT_AVAILABLE;
  if (source > 9) return PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE;
  if (pull > 5) return PM_ERR_FLAG_PARAMETER2;
  if (supply > 7) return PM_ERR_FLAG_PARAMETER3;
  if (buffer > 2) return PM_ERR_FLAG_PARAMETER4;
  if (drive > 3) return PM_ERR_FLAG_PARAMETER5;
  int rc = pm_gpio_set_mode(pmic, n, 2);
  if (!rc) rc = pm_gpio_set_source(pmic, n, source);
  if (!rc) rc = pm_gpio_set_invert(pmic, n, 0);
  if (!rc) rc = pm_gpio_set_pull(pmic, n, pull);
  if (!rc) rc = pm_gpio_set_supply(pmic, n, supply);
  if (!rc) rc = pm_gpio_set_buffer(pmic, n, buffer);
  if (!rc) rc = pm_gpio_set_drive(pmic, n, drive);
  if (!rc) rc = pm_gpio_set_enable(pmic, n, 1);
  return rc;
}

// A test boot forgets the records: they lived in the previous run's heap.
void pm_periph_reset_state(void) {
  for (uint32_t p = 0; p < PM_MAX_PMICS; p++) {
    g_smps[p] = g_ldo[p] = nullptr;
    g_gpio[p] = nullptr;
    g_clk[p] = g_mpp[p] = g_vbus[p] = nullptr;
  }
}
