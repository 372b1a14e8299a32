// The PMIC's voltage ADC: the multiplexer inputs' voltages (set from the
// control socket), the conversion setup registers and a conversion that is
// done as soon as it is asked for, as the drivers poll for it.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "board_internal.h"
#include "board_pmic_internal.h"
#include "board_sensors.h"

namespace {

constexpr uint32_t kInputs = 256;

struct vadc_state {
  int64_t uv[kInputs];
  int32_t forced[kInputs];  // -1: none
  uint8_t setup[6];         // 0x42-0x47
  uint8_t status;
  uint16_t code;
  // Conversions still to be left unfinished; each start request uses up one.
  uint32_t stall;
  uint32_t conversions;
};
vadc_state g_vadc;

struct named_input {
  const char *name;
  uint8_t amux;
};
// The board's nets on the multiplexer.
const named_input kNames[] = {
    {"vph_pwr", 0x83},  {"vbatt", 0x83},           {"pmic_therm", 0x06},       {"batt_id", 0x4D},
    {"xo_therm", 0x4C}, {"xo_therm_gps_low", 0x6C}, {"xo_therm_gps_high", 0x2C}, {"pa_therm", 0x55},
};

// A thermistor of 100 kohm at 25 degrees under its pull-up gives this much.
int64_t divider_uv(uint32_t pull_up) { return (int64_t)BOARD_VADC_REF_UV * 100000 / (100000 + pull_up); }

void reset_inputs() {
  for (uint32_t i = 0; i < kInputs; i++) {
    g_vadc.uv[i] = 0;
    g_vadc.forced[i] = -1;
  }
  g_vadc.uv[0x83] = 3800000;                // the supply
  g_vadc.uv[0x06] = (25000 + 273150) * 2;   // the die at 25 degrees, 2 uV a millikelvin
  g_vadc.uv[0x4D] = divider_uv(100000) / 10;
  // Equal pull-up and thermistor give half the reference; the 400 kohm pull-up below gives a
  // fifth, 100000 / 500000.
  g_vadc.uv[0x4C] = divider_uv(100000);
  g_vadc.uv[0x55] = divider_uv(100000);
  g_vadc.uv[0x6C] = divider_uv(400000);
  g_vadc.uv[0x2C] = divider_uv(30000);
}

uint16_t convert(uint8_t amux) {
  // A forced code serves one conversion and skips the scaling and limits below; the next one
  // measures the input again.
  if (g_vadc.forced[amux] >= 0) {
    uint16_t c = (uint16_t)g_vadc.forced[amux];
    g_vadc.forced[amux] = -1;
    return c;
  }
  int64_t uv = g_vadc.uv[amux];
  if (amux == 0x83) uv /= 3;  // the supply's prescaler
  if (uv < 0) uv = 0;
  // Multiplying before dividing keeps the fraction, and 64 bits give the product room. The
  // supply's default 3800000 uV arrives here as 1266666 after its prescaler.
  int64_t code = uv * BOARD_VADC_FULL_SCALE / BOARD_VADC_REF_UV;
  return (uint16_t)(code > 0x7FFF ? 0x7FFF : code);
}

uint8_t read_op(uint8_t off) {
  if (off == 0x08) return g_vadc.status;
  if (off >= 0x42 && off <= 0x47) return g_vadc.setup[off - 0x42];
  if (off == 0x50) return (uint8_t)g_vadc.code;
  if (off == 0x51) return (uint8_t)(g_vadc.code >> 8);
  return 0;
}

void write_op(uint8_t off, uint8_t value) {
  if (off < 0x42 || off > 0x47) return;
  g_vadc.setup[off - 0x42] = value;
  // Clearing the enable bit also withdraws the done status of the last conversion.
  if (off == 0x46 && !(value & 0x80)) g_vadc.status = 0;
  // A conversion starts only on a write to 0x47 with bit 7 set while bit 7 of 0x46, held in
  // setup[4], is set too. The drivers must therefore enable first and request second.
  if (off != 0x47 || !(value & 0x80) || !(g_vadc.setup[4] & 0x80)) return;
  g_vadc.conversions++;
  // A stalled request is counted but never reports done, and the code registers keep the previous
  // result.
  if (g_vadc.stall) {
    g_vadc.stall--;
    g_vadc.status = 0;
    return;
  }
  g_vadc.code = convert(g_vadc.setup[2]);
  g_vadc.status = 1;
}

const board_pmic_periph_ops kOps = {.read = read_op, .write = write_op};

}  // namespace

static void board_vadc_init(void) {
  g_vadc = vadc_state{};
  // This must follow the clearing above: a zero in the forced table is a valid code, so without
  // the -1 entries each input's first conversion would return 0.
  reset_inputs();
  board_pmic_attach_locked(BOARD_VADC_PERIPHERAL, 0x08, 0x22, &kOps);
}

// The new voltage shows from the next conversion on; a code already converted stays as it is.
extern "C" int board_vadc_set_input(uint32_t amux, int64_t microvolts) {
  if (amux >= kInputs) return -1;
  board_lock_unless_held_guard l;
  g_vadc.uv[amux] = microvolts;
  return 0;
}

extern "C" int64_t board_vadc_input(uint32_t amux) {
  if (amux >= kInputs) return -1;
  board_lock_unless_held_guard l;
  return g_vadc.uv[amux];
}

// Net names are tried first, in any letter case, then a number in C notation: "0x83" gives 131.
// The first-digit test rejects signs and leading spaces, which strtoul would accept, and trailing
// characters are refused too.
extern "C" int board_vadc_amux_of(const char *name) {
  if (!name || !*name) return -1;
  for (const named_input &n : kNames)
    if (strcasecmp(n.name, name) == 0) return n.amux;
  char *end = nullptr;
  unsigned long v = strtoul(name, &end, 0);
  return (*end || v >= kInputs || name[0] < '0' || name[0] > '9') ? -1 : (int)v;
}

// Only the low 16 bits of the code are used. A negative value cancels a forced code that is still
// waiting.
extern "C" void board_vadc_force_code(uint32_t amux, int32_t code) {
  if (amux >= kInputs) return;
  board_lock_unless_held_guard l;
  g_vadc.forced[amux] = code;
}

// The count replaces what was left of an earlier one, so 0 ends the stalling.
extern "C" void board_vadc_stall_next(uint32_t count) {
  board_lock_unless_held_guard l;
  g_vadc.stall = count;
}

extern "C" uint32_t board_vadc_conversions(void) {
  board_lock_unless_held_guard l;
  return g_vadc.conversions;
}

extern const board_model board_model_vadc = {.name = "PMIC voltage ADC", .init = board_vadc_init, .fini = nullptr};
