// The serial-core HAL: register-level operations of the YUB core and its
// SPI and I2C mini-cores.
#include "hal_yub.h"

#include "board.h"

namespace {

// Offsets are byte offsets added to the mapped base. Apart from the TCSR call, which takes a full
// register address, register access in this file goes through this pair.
uint32_t rd(uint32_t base, uint32_t off) { return board_reg_read32(base + off); }
void wr(uint32_t base, uint32_t off, uint32_t v) { board_reg_write32(base + off, v); }
// Read-modify-write of one field: bits outside the mask keep their live value, and bits of v that
// overflow the field are dropped. The read and the write are separate bus accesses, so callers
// sharing a register must not interleave.
void field(uint32_t base, uint32_t off, uint32_t mask, uint32_t shift, uint32_t v) {
  wr(base, off, (rd(base, off) & ~mask) | ((v << shift) & mask));
}
// Turns a two-bit block-size code into words: 0 gives 1, 1 gives 4, 2 and 3 both give 8.
uint32_t words_of_block(uint32_t code) { return code == 0 ? 1 : code == 1 ? 4 : 8; }

// The fields the HAL programs, by the core's own names.
struct yub_field {
  uint32_t reg, shift, width;
  // Width 4 at shift 8 gives (16 - 1) << 8 = 0xF00. The width must stay below 32 for the shift to
  // be defined.
  uint32_t mask() const { return ((1u << width) - 1) << shift; }
};
constexpr yub_field N{YUB_CONFIG, 0, 5}, NO_OUTPUT{YUB_CONFIG, 6, 1}, NO_INPUT{YUB_CONFIG, 7, 1},
    MINI_CORE{YUB_CONFIG, 8, 4}, APP_CLK_ON_EN{YUB_CONFIG, 12, 1}, CORE_CLK_ON_EN{YUB_CONFIG, 13, 1},
    FIFO_CLK_GATE_EN{YUB_CONFIG, 14, 1}, EN_EXT_OUT_FLAG{YUB_CONFIG, 16, 1},
    I2C_FLUSH{YUB_STATE, 6, 1}, OUTPUT_MODE{YUB_IO_MODES, 10, 2}, INPUT_MODE{YUB_IO_MODES, 12, 2},
    UNPACK_EN{YUB_IO_MODES, 14, 1}, PACK_EN{YUB_IO_MODES, 15, 1}, OUTPUT_BIT_SHIFT_EN{YUB_IO_MODES, 16, 1},
    OUTPUT_SERVICE_MASK{YUB_OPERATIONAL_MASK, 8, 1}, INPUT_SERVICE_MASK{YUB_OPERATIONAL_MASK, 9, 1},
    EN_VERSION_TWO_TAG{I2C_MASTER_CONFIG, 0, 1};

void set(uint32_t base, const yub_field &f, uint32_t v) { field(base, f.reg, f.mask(), f.shift, v); }

}  // namespace

// Only requests the reset; it does not wait for it to finish. The version pointer may be null, and
// the string it receives is a static literal that must not be freed.
extern "C" void HAL_yub_Reset(uint32_t base, const char **version) {
  wr(base, HAL_YUB_SW_RESET, 1);
  if (version) *version = "HAL_YUBE_V_2.0";
}

extern "C" uint32_t HAL_yub_IsStateValid(uint32_t base) { return (rd(base, HAL_YUB_STATE) >> 2) & 1; }

// The two state bits count only while bit 2, the valid bit, is set; otherwise the result is 255,
// which matches no real state.
extern "C" uint32_t HAL_yub_GetRunState(uint32_t base) {
  uint32_t s = rd(base, HAL_YUB_STATE);
  return (s & 0x4) ? (s & 0x3) : HAL_YUB_RUNSTATE_INVALID;
}

// Returns 0 once the request is written and 1, with nothing written, for an unknown state. It does
// not wait for the core to get there, so a caller that depends on the new state has to poll.
extern "C" uint32_t HAL_yub_SetRunState(uint32_t base, uint32_t state) {
  switch (state) {
  case HAL_YUB_RUNSTATE_RESET:
    // Reset is requested by writing 2, although it reads back as 0. A paused core gets the write
    // twice; a state that is not valid reads as 255 and so gets it once.
    if (HAL_yub_GetRunState(base) == HAL_YUB_RUNSTATE_PAUSE) field(base, HAL_YUB_STATE, 0x3, 0, 2);
    field(base, HAL_YUB_STATE, 0x3, 0, 2);
    return 0;
  case HAL_YUB_RUNSTATE_RUN: field(base, HAL_YUB_STATE, 0x3, 0, 1); return 0;
  case HAL_YUB_RUNSTATE_PAUSE: field(base, HAL_YUB_STATE, 0x3, 0, 3); return 0;
  default: return 1;
  }
}

// Unlike the general call, reset here writes twice whatever the current state, without looking at
// the valid bit first.
extern "C" uint32_t HAL_yub_SetRunStateI2c(uint32_t base, uint32_t state) {
  if (state != HAL_YUB_RUNSTATE_RESET) return HAL_yub_SetRunState(base, state);
  field(base, HAL_YUB_STATE, 0x3, 0, 2);
  field(base, HAL_YUB_STATE, 0x3, 0, 2);
  return 0;
}

extern "C" void HAL_yub_GetIoModes(uint32_t base, uint32_t *out_mode, uint32_t *in_mode) {
  uint32_t m = rd(base, HAL_YUB_IO_MODES);
  *out_mode = (m >> 10) & 3;
  *in_mode = (m >> 12) & 3;
}

// The mode goes in first, then both output counters are zeroed, so a count has to be set after
// this call or it is lost.
extern "C" void HAL_yub_SetOutputMode(uint32_t base, uint32_t mode) {
  set(base, OUTPUT_MODE, mode);
  wr(base, HAL_YUB_OUTPUT_COUNT, 0);
  wr(base, HAL_YUB_OUTPUT_WRITE_COUNT, 0);
}

extern "C" void HAL_yub_SetInputMode(uint32_t base, uint32_t mode) {
  set(base, INPUT_MODE, mode);
  wr(base, HAL_YUB_INPUT_COUNT, 0);
  wr(base, HAL_YUB_INPUT_READ_COUNT, 0);
}

extern "C" void HAL_yub_SetIoModes(uint32_t base, uint32_t out_mode, uint32_t in_mode, uint32_t bit_shift,
                                   uint32_t pack, uint32_t unpack) {
  // Keeps only the low ten bits, which hold the block and FIFO size codes that the geometry call
  // decodes. Everything above is rebuilt from the arguments, and bits 17 and up are written as 0.
  uint32_t m = rd(base, HAL_YUB_IO_MODES) & 0x3FF;
  m |= (out_mode & 3) << 10 | (in_mode & 3) << 12 | (unpack & 1) << 14 | (pack & 1) << 15 | (bit_shift & 1) << 16;
  wr(base, HAL_YUB_IO_MODES, m);
  // Only a side in BAM mode has its counters cleared here; in FIFO or block mode old counts stay
  // until the caller writes new ones.
  if (out_mode == HAL_YUB_IO_MODE_BAM) {
    wr(base, HAL_YUB_OUTPUT_COUNT, 0);
    wr(base, HAL_YUB_OUTPUT_WRITE_COUNT, 0);
  }
  if (in_mode == HAL_YUB_IO_MODE_BAM) {
    wr(base, HAL_YUB_INPUT_COUNT, 0);
    wr(base, HAL_YUB_INPUT_READ_COUNT, 0);
  }
}

extern "C" void HAL_yub_GetFifoGeometry(uint32_t base, HAL_yub_FifoGeometry *g) {
  uint32_t m = rd(base, HAL_YUB_IO_MODES);
  g->output_block_words = words_of_block(m & 3);
  // The FIFO size is a multiple of the block size: block code 1 (4 words) with size code 2 gives 4
  // * (2 << 2) = 32 words.
  g->output_fifo_words = g->output_block_words * (2u << ((m >> 2) & 7));
  g->input_block_words = words_of_block((m >> 5) & 3);
  g->input_fifo_words = g->input_block_words * (2u << ((m >> 7) & 7));
  g->hw_word = rd(base, HAL_YUB_HW_WORD);
}

// FIFO mode uses the write-count register, the other modes the output-count register, where bit 31
// carries the extended flag. The flag is ignored in FIFO mode. A count of 0x10000 or more returns
// 1 with nothing written.
extern "C" uint32_t HAL_yub_SetOutputCountMode(uint32_t base, uint32_t mode, uint32_t count, uint32_t extended) {
  if (count >= 0x10000) return 1;
  if (mode == HAL_YUB_IO_MODE_FIFO) wr(base, HAL_YUB_OUTPUT_WRITE_COUNT, count);
  else wr(base, HAL_YUB_OUTPUT_COUNT, count | (extended ? 0x80000000u : 0));
  return 0;
}

extern "C" uint32_t HAL_yub_SetInputCountMode(uint32_t base, uint32_t mode, uint32_t count, uint32_t extended) {
  if (count >= 0x10000) return 1;
  if (mode == HAL_YUB_IO_MODE_FIFO) wr(base, HAL_YUB_INPUT_READ_COUNT, count);
  else wr(base, HAL_YUB_INPUT_COUNT, count | (extended ? 0x80000000u : 0));
  return 0;
}

// Takes the mode from the live register, so the I/O mode must be programmed before the count or
// the count lands in the wrong register.
extern "C" uint32_t HAL_yub_SetOutputCount(uint32_t base, uint32_t count) {
  uint32_t o, i;
  HAL_yub_GetIoModes(base, &o, &i);
  return HAL_yub_SetOutputCountMode(base, o, count, 0);
}

extern "C" uint32_t HAL_yub_SetInputCount(uint32_t base, uint32_t count) {
  uint32_t o, i;
  HAL_yub_GetIoModes(base, &o, &i);
  return HAL_yub_SetInputCountMode(base, i, count, 0);
}

extern "C" void HAL_yub_WriteFifo(uint32_t base, uint32_t word) { wr(base, HAL_YUB_OUTPUT_FIFO, word); }
extern "C" uint32_t HAL_yub_ReadFifo(uint32_t base) { return rd(base, HAL_YUB_INPUT_FIFO); }
extern "C" uint32_t HAL_yub_GetInputFifoCount(uint32_t base) { return rd(base, HAL_YUB_INPUT_FIFO_COUNT) & 0x1FF; }
extern "C" uint32_t HAL_yub_GetOperational(uint32_t base) { return rd(base, HAL_YUB_OPERATIONAL) & 0xFFF0; }

// The flags are written as given, with no read first, so pending flags the caller did not name are
// not acknowledged by accident. The block flags 0x1000 and 0x2000 are outside the mask: including
// either one rejects the whole call.
extern "C" uint32_t HAL_yub_AckOperational(uint32_t base, uint32_t flags) {
  if (flags & ~HAL_YUB_OP_ACK_MASK) return 1;
  wr(base, HAL_YUB_OPERATIONAL, flags);
  return 0;
}

// Reports bits 2 to 5 only; the clear call also accepts bit 7, which never shows up here.
extern "C" uint32_t HAL_yub_GetErrorFlags(uint32_t base) { return rd(base, HAL_YUB_ERROR_FLAGS) & 0x3C; }

extern "C" uint32_t HAL_yub_ClearErrorFlags(uint32_t base, uint32_t flags) {
  if (flags & ~HAL_YUB_ERROR_MASK) return 1;
  wr(base, HAL_YUB_ERROR_FLAGS, flags);
  return 0;
}

extern "C" void HAL_yub_SetServiceMask(uint32_t base, uint32_t mask) { wr(base, HAL_YUB_OPERATIONAL_MASK, mask); }
extern "C" void HAL_yub_SetMiniCore(uint32_t base, uint32_t core) { set(base, MINI_CORE, core); }

// Clears the mask's bits, then sets the single bit numbered by shift; both are limited to the low
// 12 bits. Mask 0x3 with shift 4 clears bits 0 and 1 and sets bit 4.
extern "C" void HAL_yub_SetTcsr(uint32_t reg, uint32_t mask, uint32_t shift) {
  uint32_t v = board_reg_read32(reg) & ~(mask & 0xFFF);
  board_reg_write32(reg, v | ((1u << shift) & 0xFFF));
}

extern "C" uint32_t HAL_yub_TransferResult(uint32_t base) {
  // Three separate reads, so the packed word is not one atomic snapshot if the core is still
  // moving.
  uint32_t s = rd(base, HAL_YUB_I2C_STATUS), o = rd(base, HAL_YUB_OPERATIONAL), t = rd(base, HAL_YUB_STATE);
  uint32_t r = ((s >> 27) & 1) | ((s >> 26) & 1) << 1 | ((s >> 8) & 0xFFF) << 2;
  r |= ((s >> 20) & 0x7) << 13;
  // Operational bits 4-5 go to 16-17 and bits 8-11 to 18-21, the run state to 22-23 and its valid
  // bit to 24. Bit 27 is always set, so the result is never 0.
  r |= ((o >> 4) & 3) << 16 | ((o >> 8) & 0xF) << 18 | (t & 3) << 22 | ((t >> 2) & 1) << 24 | 1u << 27;
  return r;
}

// Selects the I2C mini-core with N = 7, meaning 8-bit words since the field holds bits minus one,
// and turns packing on both ways. Each field is its own read-modify-write, so unrelated bits
// survive. Bus clock and run state are left to other calls.
extern "C" void HAL_yub_I2cInit(uint32_t base) {
  set(base, MINI_CORE, HAL_YUB_MINI_CORE_I2C);
  set(base, N, 7);
  set(base, OUTPUT_BIT_SHIFT_EN, 0);
  set(base, PACK_EN, 1);
  set(base, UNPACK_EN, 1);
  set(base, EN_EXT_OUT_FLAG, 0);
  set(base, FIFO_CLK_GATE_EN, 1);
  set(base, CORE_CLK_ON_EN, 1);
  set(base, APP_CLK_ON_EN, 1);
  set(base, OUTPUT_SERVICE_MASK, 0);
  set(base, INPUT_SERVICE_MASK, 0);
  set(base, EN_VERSION_TWO_TAG, 1);
  set(base, NO_OUTPUT, 0);
  set(base, NO_INPUT, 0);
}

extern "C" void HAL_yub_I2cFlush(uint32_t base) { set(base, I2C_FLUSH, 1); }

// Computes without touching hardware. The value is stored only on success; codes 5, 6 and 7 leave
// it unchanged.
extern "C" uint32_t HAL_yub_I2cClockValue(uint32_t input, uint32_t bus, uint32_t s1, uint32_t s2, uint32_t *value) {
  if (bus > 3400) return 7;
  uint32_t hs = 0, fast = bus;
  if (bus > 1000) {
    uint32_t q = input / (3 * bus), rem = input % (3 * bus);
    // Rounds input / (3 * bus) to the nearest whole number, then subtracts one. With 50000 and
    // 3400 the quotient is 4, remainder 9200, so it rounds to 5 and d is 4. A quotient of 0 wraps
    // to a huge unsigned number, which the range check rejects.
    uint32_t d = (rem * 2 > 3 * bus ? q + 1 : q) - 1;
    if (d < 3 || d > 7) return 6;
    hs = d << 8;
    // Above 1000 kHz the low divider is still needed, and it is worked out for 400 kHz.
    fast = 400;
  }
  // Signed, so a slow input clock goes negative and fails the check below. 19200 at 400 gives 24 -
  // 3 = 21; the input must be at least 12 times the bus rate to pass.
  int32_t f = (int32_t)(input / (2 * fast)) - 3;
  if (f < 3) return 5;
  *value = ((uint32_t)f & 0xFF) | hs | (s1 & 3) << 26 | (s2 & 3) << 24;
  return 0;
}

extern "C" uint32_t HAL_yub_I2cSetClock(uint32_t base, uint32_t input, uint32_t bus, uint32_t s1, uint32_t s2) {
  uint32_t v = 0;
  uint32_t rc = HAL_yub_I2cClockValue(input, bus, s1, s2, &v);
  if (rc == 0) wr(base, HAL_YUB_I2C_CLK_CTL, v);
  return rc;
}

extern "C" void HAL_yub_I2cBusClear(uint32_t base) { wr(base, HAL_YUB_I2C_BUS_CLEAR, 1); }
extern "C" uint32_t HAL_yub_I2cStatus(uint32_t base) { return rd(base, HAL_YUB_I2C_STATUS) & 0x7FFFFFFFu; }
extern "C" uint32_t HAL_yub_I2cBusActive(uint32_t base) { return (rd(base, HAL_YUB_I2C_STATUS) >> 8) & 1; }

// Ready when the bus is idle, or when the two state fields show one of the two accepted
// combinations. Both tests use a single read, so they describe the same moment.
extern "C" uint32_t HAL_yub_I2cReady(uint32_t base) {
  uint32_t s = rd(base, HAL_YUB_I2C_STATUS);
  uint32_t a = (s >> 13) & 7, b = (s >> 16) & 0xF;
  return ((a == 5 && (b == 1 || b == 4)) || !(s & 0x100)) ? 1 : 0;
}

extern "C" uint32_t HAL_yub_I2cClockForcedLow(uint32_t base) { return ((rd(base, HAL_YUB_I2C_STATUS) >> 10) & 7) == 1; }

// Must write the I/O control register before calling the polarity helper, because the helper reads
// that register again and changes one bit of it.
extern "C" void HAL_yub_SpiSetDeviceParams(uint32_t base, const HAL_yub_SpiDeviceParams *p) {
  uint32_t cfg = rd(base, HAL_YUB_SPI_CONFIG) & ~0x720u;
  if (p->word8_flag) cfg |= 0x400;
  if (!p->phase_zero) cfg |= 0x200;
  if (p->flag_word13) cfg |= 0x100;
  if (p->flag_word10) cfg |= 0x20;
  wr(base, HAL_YUB_SPI_CONFIG, cfg);
  uint32_t io = rd(base, HAL_YUB_SPI_IO_CONTROL);
  io &= ~(0xCu | 0x400u | 0x200u | 0x100u);
  io |= (uint32_t)(p->cs_index & 3) << 2 | (uint32_t)(p->clock_polarity & 1) << 10 |
        (uint32_t)(p->clock_always_on & 1) << 9 | (uint32_t)(p->keep_asserted & 1) << 8;
  wr(base, HAL_YUB_SPI_IO_CONTROL, io);
  HAL_yub_SpiSetCsPolarity(base, p->cs_index, p->cs_polarity);
  // The register holds cycles minus one in six bits: 1 is stored as 0 and 64 as 63. A wait of 0 is
  // also stored as 0 instead of wrapping.
  wr(base, HAL_YUB_SPI_DEASSERT_WAIT, (p->deassert_wait ? p->deassert_wait - 1 : 0) & 0x3F);
}

extern "C" void HAL_yub_SpiSetCsPolarity(uint32_t base, uint32_t cs_index, uint32_t polarity) {
  uint32_t io = rd(base, HAL_YUB_SPI_IO_CONTROL);
  if (io & 0x800) return;
  // Polarity bits start at bit 4, so chip select 2 uses bit 6.
  uint32_t bit = 1u << (4 + (cs_index & 3));
  wr(base, HAL_YUB_SPI_IO_CONTROL, polarity ? (io | bit) : (io & ~bit));
}

extern "C" void HAL_yub_SpiSetTransferParams(uint32_t base, const HAL_yub_SpiTransferParams *p) {
  // Preserves bit 5 and bits 8-17, which include the mini-core selection and clock enables; word
  // size and the no-input and no-output bits are rebuilt.
  uint32_t cfg = rd(base, HAL_YUB_CONFIG) & (0x20u | 0x3FF00u);
  cfg |= (p->n - 1) & 0x1F;
  if (p->direction == 1) cfg |= 0x80;  // write only: no input
  if (p->direction == 0) cfg |= 0x40;  // read only: no output
  wr(base, HAL_YUB_CONFIG, cfg);
  HAL_yub_SetIoModes(base, p->io_mode, p->io_mode, p->bit_shift, p->pack, p->unpack);
  if (p->io_mode == HAL_YUB_IO_MODE_BAM) wr(base, HAL_YUB_OPERATIONAL_MASK, 0x300);
  wr(base, HAL_YUB_OUTPUT_COUNT, p->io_mode == HAL_YUB_IO_MODE_BLOCK ? p->output_count : 0);
  uint32_t in = p->input_count;
  // In BAM mode an input count is programmed only when it differs from the output count: 16 and 16
  // writes 0, 20 and 4 writes 20.
  if (p->io_mode == HAL_YUB_IO_MODE_BAM && p->input_count == p->output_count) in = 0;
  wr(base, HAL_YUB_INPUT_COUNT, in);
}

// Builds the list without writing any register. The out array must have room for
// HAL_YUB_SPI_SETTINGS_WRITES entries.
extern "C" uint32_t HAL_yub_SpiSettingsWrites(uint32_t base, const HAL_yub_SpiDeviceParams *dp,
                                              const HAL_yub_SpiTransferParams *tp, HAL_yub_RegWrite *out) {
  uint32_t n = 0;
  out[n++] = {HAL_YUB_CONFIG, (uint32_t)HAL_YUB_MINI_CORE_SPI << 8, 0xF00};
  uint32_t cfg = (dp->flag_word10 ? 0x20u : 0) | (dp->flag_word13 ? 0x100u : 0) | (dp->phase_zero ? 0 : 0x200u);
  out[n++] = {HAL_YUB_SPI_CONFIG, cfg, 0x320};
  uint32_t cs = dp->cs_index & 3, bit = 1u << (4 + cs);
  // The entry's mask covers all four polarity bits, so the other selects' values are captured now.
  // If one changes before the list is applied, the list puts the old value back.
  uint32_t polarity = rd(base, HAL_YUB_SPI_IO_CONTROL) & 0xF0u;
  polarity = dp->cs_polarity ? (polarity | bit) : (polarity & ~bit);
  uint32_t io = cs << 2 | polarity | (uint32_t)(dp->keep_asserted & 1) << 8 | (uint32_t)(dp->clock_always_on & 1) << 9 |
                (uint32_t)(dp->clock_polarity & 1) << 10;
  out[n++] = {HAL_YUB_SPI_IO_CONTROL, io, 0x7FC};
  out[n++] = {HAL_YUB_SPI_DEASSERT_WAIT, (dp->deassert_wait ? dp->deassert_wait - 1 : 0) & 0x3F, 0x3F};
  out[n++] = {HAL_YUB_OPERATIONAL_MASK, 0x300, 0xFFFFFFFFu};
  uint32_t conf = ((tp->n - 1) & 0x1F) | (tp->direction == 0 ? 0x40u : 0) | (tp->direction == 1 ? 0x80u : 0);
  // Mask 0xDF leaves out bits 8-11, so this second CONFIG entry keeps the mini-core chosen by the
  // first.
  out[n++] = {HAL_YUB_CONFIG, conf, 0xDF};
  uint32_t modes = (uint32_t)(tp->io_mode & 3) << 10 | (uint32_t)(tp->io_mode & 3) << 12 | (uint32_t)(tp->unpack & 1) << 14 |
                   (uint32_t)(tp->pack & 1) << 15 | (uint32_t)(tp->bit_shift & 1) << 16;
  out[n++] = {HAL_YUB_IO_MODES, modes, 0x1FC00};
  out[n++] = {HAL_YUB_OUTPUT_COUNT, 0, 0xFFFFFFFFu};
  out[n++] = {HAL_YUB_INPUT_COUNT, tp->input_count == tp->output_count ? 0 : tp->input_count, 0xFFFFFFFFu};
  out[n++] = {HAL_YUB_STATE, 1, 0x3};
  return n;
}
