// The BLSP serial-core model: register file, run states and I/O modes of
// the YUB core; the I2C mini-core's tag parser driving an I2C bus with a
// 24C256 EEPROM; the SPI mini-core shifting bytes through the selected
// device; FIFO, block and BAM data paths; the core's interrupt line.
#include <string.h>

#include <deque>
#include <vector>

#include "board_bam.h"
#include "board_internal.h"
#include "board_pmic.h"
#include "board_yub.h"

namespace {

// Only the input side is held to these sizes: the engines pause when in_q reaches kFifoBytes, and
// block-mode input raises its flag at kBlockBytes. out_q has no limit.
constexpr uint32_t kFifoBytes = BOARD_YUB_FIFO_WORDS * 4, kBlockBytes = BOARD_YUB_BLOCK_WORDS * 4;
// Geometry codes: blocks of 4 words (code 1), FIFOs of 8 blocks (code 2).
constexpr uint32_t kGeometry = 1u | 2u << 2 | 1u << 5 | 2u << 7;

// ---- devices ----------------------------------------------------------------

struct eeprom {
  uint8_t mem[BOARD_EEPROM_SIZE];
  uint32_t pointer;
  uint32_t addr_bytes;  // address bytes still expected after a write start
  bool writing;
  // Data bytes wait here until stop() copies them to mem; dirty marks the offsets that were sent,
  // so the rest of the page keeps its old contents.
  uint8_t page[BOARD_EEPROM_PAGE];
  bool dirty[BOARD_EEPROM_PAGE];
  uint32_t page_base;

  // A read start leaves the pointer alone, so writing two address bytes and then starting a read
  // returns data from that address.
  void start(bool read) {
    writing = !read;
    addr_bytes = read ? 0 : 2;
    // Bytes gathered before a repeated start are dropped here, as only stop() writes them to mem.
    memset(dirty, 0, sizeof dirty);
  }
  void write(uint8_t b) {
    if (addr_bytes) {
      // The high byte comes first: 0x12 sets the pointer to 0x1200, then 0x34 makes it 0x1234,
      // before the wrap to the memory size.
      pointer = addr_bytes == 2 ? (uint32_t)b << 8 : (pointer | b);
      pointer %= BOARD_EEPROM_SIZE;
      addr_bytes--;
      // The mask relies on the page size being a power of two.
      page_base = pointer & ~(BOARD_EEPROM_PAGE - 1);
      return;
    }
    // A page write wraps inside its page, as on the part.
    uint32_t at = pointer % BOARD_EEPROM_PAGE;
    page[at] = b;
    dirty[at] = true;
    pointer = page_base + (at + 1) % BOARD_EEPROM_PAGE;
  }
  uint8_t read() {
    uint8_t b = mem[pointer];
    // Reads wrap at the end of the whole memory, not at the page end as writes do.
    pointer = (pointer + 1) % BOARD_EEPROM_SIZE;
    return b;
  }
  void stop() {
    if (!writing) return;
    for (uint32_t i = 0; i < BOARD_EEPROM_PAGE; i++)
      if (dirty[i]) mem[page_base + i] = page[i];
    memset(dirty, 0, sizeof dirty);
    writing = false;
  }
};

struct regmap {
  uint8_t regs[128];
  bool first;
  bool read;
  uint8_t at;
  void select() { first = true; }
  // The first byte after select() is a command: bit 7 asks for a read and the low seven bits give
  // the register, so 0x8F reads from 0x0F on. The command byte and written bytes are answered with
  // 0xFF.
  uint8_t xfer(uint8_t mosi) {
    if (first) {
      first = false;
      read = mosi & 0x80;
      at = mosi & 0x7F;
      return 0xFF;
    }
    uint8_t r = regs[at];
    // Writes to the WHOAMI register are ignored, but the address still moves on.
    if (!read && at != BOARD_SPI_REGMAP_WHOAMI) regs[at] = mosi;
    at = (at + 1) & 0x7F;
    return read ? r : 0xFF;
  }
};

// The battery charger: a register pointer set by the first byte written,
// then reads and writes from it on.
struct charger {
  uint8_t regs[256];
  uint8_t pointer;
  bool pointer_next;
  void start(bool read) { pointer_next = !read; }
  void write(uint8_t b) {
    if (pointer_next) {
      pointer = b;
      pointer_next = false;
      return;
    }
    // The 8-bit pointer wraps from 255 to 0, so it cannot leave regs. Unlike the EEPROM, a write
    // takes effect at once, without waiting for a stop.
    regs[pointer++] = b;
  }
  uint8_t read() { return regs[pointer++]; }
  void stop() {}
};

eeprom g_eeprom;
regmap g_regmap;
charger g_charger;
// board_yub_init leaves this alone, so a choice made before it still holds afterwards.
bool g_charger_present = true;

// ---- the core -----------------------------------------------------------------

enum class i2c_st { tag, addr, len_w, data_w, len_r, read, halted };

struct core {
  uint32_t base, irq, pipe_out, pipe_in;
  bool is_i2c;
  uint32_t config, state, io_modes, op, err, mask, out_count, out_wcount, in_count, in_rcount;
  uint32_t spi_cfg, spi_io, spi_deassert, i2c_clk, i2c_status, i2c_master;
  uint32_t out_bytes, in_bytes, out_since_block;
  std::deque<uint8_t> in_q, out_q;
  // The level last given to the interrupt controller, kept so that update_line reports only
  // changes.
  bool line;
  // I2C
  i2c_st st;
  uint8_t tag;
  uint32_t remain;
  // have_dev outlives a run: it stays set from an acknowledged address until i2c_stop, which lets
  // a sequence span several runs.
  bool zero_write, have_dev, running, stalled;
  bool to_charger;  // the device addressed is the charger, not the EEPROM
  bool last_out;  // the byte being shifted ends a BAM output transfer
  // SPI
  uint32_t spi_clocks;  // read-only bytes still to clock
  std::vector<board_bus_event> bus;
  // Each output byte as it was queued, I2C tags and lengths included, kept until
  // board_yub_output_take.
  std::vector<uint8_t> raw;
};

core g_cores[2];

uint32_t out_mode(const core &c) { return (c.io_modes >> 10) & 3; }
uint32_t in_mode(const core &c) { return (c.io_modes >> 12) & 3; }
// The output mode alone decides this for both directions: push_input and input_full use it too.
bool bam_mode(const core &c) { return out_mode(c) == 3; }
// The counts are in words of N bits (N from YUB_CONFIG); the totals in bytes.
uint32_t word_bytes(const core &c) {
  // The low five bits hold N - 1: 7 gives one byte per word, 15 gives two and 31 gives four.
  uint32_t n = (c.config & 0x1F) + 1;
  return n <= 8 ? 1 : n <= 16 ? 2 : 4;
}
uint32_t out_total(const core &c) {
  // Mode 0 takes its count from out_wcount, the other modes from out_count. A count of 3 with N =
  // 16 is 6 bytes.
  return (out_mode(c) == 0 ? c.out_wcount & 0xFFFF : c.out_count & 0xFFFF) * word_bytes(c);
}
uint32_t in_total(const core &c) {
  return (in_mode(c) == 0 ? c.in_rcount & 0xFFFF : c.in_count & 0xFFFF) * word_bytes(c);
}

void update_line(core &c) {
  // The mask hides only the two service flags: op 0x500 with mask 0x100 leaves the line low, while
  // a bit in err or one of these I2C status bits raises it whatever the mask.
  bool level = ((c.op & 0x300) & ~c.mask) || c.err || (c.i2c_status & 0x38000FCu);
  if (level == c.line) return;
  c.line = level;
  board_irq_set_level(c.irq, level);
}

void bus(core &c, uint8_t kind, uint8_t byte, uint8_t miso = 0, uint8_t cs = 0) {
  c.bus.push_back(board_bus_event{kind, byte, miso, cs});
}

void input_done_check(core &c) {
  // A total of zero means that no length was set, so the input is not reported as done.
  if (!bam_mode(c) && in_total(c) && c.in_bytes >= in_total(c)) c.op |= 0x800 | 0x200;
}

// marker: the I2C input end-of-transfer tag, which ends a BAM input.
void push_input(core &c, uint8_t b, bool marker = false) {
  c.in_bytes++;
  if (bam_mode(c)) {
    // A set total decides the end by count. Without one, the input ends with the byte shifted for
    // the last byte of the BAM output.
    bool end = marker || (in_total(c) ? c.in_bytes >= in_total(c) : c.last_out);
    board_bam_produce_locked(BOARD_BAM_BLSP1_BASE, c.pipe_in, &b, 1, end);
    return;
  }
  c.in_q.push_back(b);
  c.op |= 0x200;
  if (in_mode(c) == 1 && c.in_q.size() >= kBlockBytes) c.op |= 0x2000;
  input_done_check(c);
}

// BAM input bypasses in_q, so it cannot fill up. The test is >= because the tag and length echoed
// for an I2C read are pushed without checking for room.
bool input_full(const core &c) { return !bam_mode(c) && c.in_q.size() >= kFifoBytes; }

// ---- I2C engine ---------------------------------------------------------------

void i2c_stop(core &c) {
  if (c.have_dev && !c.to_charger) g_eeprom.stop();
  c.have_dev = false;
  bus(c, BOARD_BUS_STOP, 0);
  c.i2c_status &= ~0x100u;
}

// Takes one byte of the tag stream. For a write to the EEPROM, 81, address, 83 03, 00 10 5A gives
// a start, the address and three data bytes, storing 5A at 0x0010 on the stop. Tags 83 and 87 end
// with a stop; 82, 85 and 86 keep the bus.
void i2c_byte(core &c, uint8_t b) {
  switch (c.st) {
  case i2c_st::halted: return;
  case i2c_st::tag:
    switch (b) {
    case 0x81: c.st = i2c_st::addr; c.zero_write = false; return;
    // Addresses the device and stops straight away, with no data: a probe for an acknowledge.
    case 0x8A: c.st = i2c_st::addr; c.zero_write = true; return;
    case 0x82: case 0x83: c.tag = b; c.st = i2c_st::len_w; return;
    case 0x85: case 0x86: case 0x87: c.tag = b; c.st = i2c_st::len_r; return;
    case 0x93: push_input(c, 0x93, true); return;
    case 0x96: case 0x0F: return;
    default:
      c.i2c_status |= 0x800000u;  // invalid tag
      c.st = i2c_st::halted;
      return;
    }
  case i2c_st::addr:
    bus(c, BOARD_BUS_START, 0);
    bus(c, BOARD_BUS_ADDRESS, b);
    c.i2c_status |= 0x100u;
    // An absent charger is not matched here, so its address gets a NACK like that of any unknown
    // device.
    c.to_charger = (b >> 1) == BOARD_CHARGER_ADDRESS && g_charger_present;
    if ((b >> 1) != BOARD_EEPROM_ADDRESS && !c.to_charger) {
      bus(c, BOARD_BUS_NACK, b);
      c.i2c_status |= 0x8u;
      i2c_stop(c);
      // The rest of the stream belongs to the refused transfer; halting keeps its lengths and data
      // from being read as tags.
      c.st = i2c_st::halted;
      return;
    }
    c.have_dev = true;
    if (c.to_charger) g_charger.start(b & 1);
    else g_eeprom.start(b & 1);
    if (c.zero_write) i2c_stop(c);
    c.st = i2c_st::tag;
    return;
  case i2c_st::len_w:
    c.remain = b;
    c.st = c.remain ? i2c_st::data_w : i2c_st::tag;
    return;
  case i2c_st::data_w:
    if (c.to_charger) g_charger.write(b);
    else g_eeprom.write(b);
    bus(c, BOARD_BUS_WRITE, b);
    if (--c.remain == 0) {
      if (c.tag == 0x83) i2c_stop(c);
      c.st = i2c_st::tag;
    }
    return;
  case i2c_st::len_r:
    // The tag and length are echoed ahead of the data and count as input, so a 4-byte read
    // delivers 6 bytes and the input total must allow for them.
    push_input(c, c.tag);
    push_input(c, b);
    c.remain = b;
    c.st = c.remain ? i2c_st::read : i2c_st::tag;
    return;
  case i2c_st::read: return;
  }
}

// The core holds the bus after a chunk without a stop, with all its output
// taken: the next transfer of the sequence follows with a repeated start.
bool i2c_holding(const core &c) {
  return c.running && c.have_dev && c.st == i2c_st::tag && c.out_q.empty() && c.out_bytes >= out_total(c);
}

// The bus runs while the input FIFO has room: a full FIFO stretches the
// clock until software reads.
void i2c_pump(core &c) {
  for (;;) {
    while (c.st == i2c_st::read && c.remain && !input_full(c)) {
      uint8_t b = c.to_charger ? g_charger.read() : g_eeprom.read();
      bus(c, BOARD_BUS_READ, b);
      push_input(c, b);
      if (--c.remain == 0) {
        if (c.tag == 0x87) i2c_stop(c);
        c.st = i2c_st::tag;
      }
    }
    if (c.st == i2c_st::read || c.out_q.empty()) return;
    uint8_t b = c.out_q.front();
    c.out_q.pop_front();
    i2c_byte(c, b);
  }
}

// ---- SPI engine -----------------------------------------------------------------

uint32_t spi_cs(const core &c) { return (c.spi_io >> 2) & 3; }

uint8_t spi_xfer(core &c, uint8_t mosi) {
  uint32_t cs = spi_cs(c);
  // A chip select with no device behind it reads as 0xFF.
  uint8_t miso = cs == BOARD_SPI_CS_LOOPBACK ? mosi : cs == BOARD_SPI_CS_REGMAP ? g_regmap.xfer(mosi) : 0xFF;
  bus(c, BOARD_BUS_SPI, mosi, miso, (uint8_t)cs);
  return miso;
}

void spi_pump(core &c) {
  // Each byte shifted out can bring one in, so room is checked before every exchange.
  while (!input_full(c)) {
    if (!c.out_q.empty()) {
      uint8_t miso = spi_xfer(c, c.out_q.front());
      c.out_q.pop_front();
      // Config bit 0x80 discards what comes back while output is sent; the bus log still records
      // it.
      if (!(c.config & 0x80)) push_input(c, miso);
    } else if (c.spi_clocks) {
      // Read-only bytes are clocked with zeros on the output, and only once no queued output is
      // left.
      c.spi_clocks--;
      push_input(c, spi_xfer(c, 0));
    } else {
      return;
    }
  }
}

// Called after whatever may let the engine move: a new output byte, an input word read, the start
// of a run, or the end of a stall.
void pump(core &c) {
  if (!c.running || c.stalled) return;
  if (c.is_i2c) i2c_pump(c);
  else spi_pump(c);
}

void take_output(core &c, uint8_t b) {
  c.raw.push_back(b);
  c.out_q.push_back(b);
  c.out_bytes++;
  pump(c);
}

// Splits a FIFO word into bytes, lowest first, stopping at the total. With N = 8, 0x44332211 sends
// 11 22 33 44; if the total is 5, the next word gives only its lowest byte.
void output_word(core &c, uint32_t w) {
  if (!c.running) return;
  uint32_t n = (c.config & 0x1F) + 1;
  uint32_t units = n <= 8 ? 4 : n <= 16 ? 2 : 1, size = n <= 8 ? 1 : n <= 16 ? 2 : 4;
  for (uint32_t u = 0; u < units && c.out_bytes < out_total(c); u++)
    for (uint32_t i = 0; i < size; i++) take_output(c, (uint8_t)(w >> (8 * (u * size + i))));
  // In block mode the next block is requested after each full block, as long as bytes are still
  // due.
  if (out_mode(c) == 1 && ++c.out_since_block >= BOARD_YUB_BLOCK_WORDS && c.out_bytes < out_total(c)) {
    c.out_since_block = 0;
    c.op |= 0x100 | 0x1000;
  }
  if (c.out_bytes >= out_total(c)) c.op |= 0x400 | 0x100;
}

// Packs up to four bytes, the first in the low bits: a queue of 01 02 03 reads as 0x00030201. An
// empty queue reads as 0.
uint32_t input_word(core &c) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < 4 && !c.in_q.empty(); i++) {
    w |= (uint32_t)c.in_q.front() << (8 * i);
    c.in_q.pop_front();
  }
  // The read has made room, so a transfer held by a full FIFO goes on here, before the block flag
  // is judged.
  pump(c);
  if (in_mode(c) == 1 && c.in_q.size() >= kBlockBytes) c.op |= 0x2000 | 0x200;
  return w;
}

// Starts a transfer with fresh counters and queues. have_dev and the I2C status are kept, so that
// an open sequence goes on with a repeated start.
void enter_run(core &c) {
  c.running = true;
  c.out_bytes = c.in_bytes = c.out_since_block = 0;
  c.in_q.clear();
  c.out_q.clear();
  c.st = i2c_st::tag;
  if (!c.is_i2c) {
    if (spi_cs(c) == BOARD_SPI_CS_REGMAP) g_regmap.select();
    // The total is taken at this point, so the input count, mode and word size must be written
    // before the run state.
    c.spi_clocks = (c.config & 0x40) ? in_total(c) : 0;
  }
  if (!bam_mode(c) && out_mode(c) == 1 && out_total(c)) c.op |= 0x100 | 0x1000;
  pump(c);
}

// Leaves c.state to the callers. A device still held gets its stop, which also commits an EEPROM
// page in progress.
void enter_reset(core &c) {
  c.running = false;
  c.op = 0;
  c.in_q.clear();
  c.out_q.clear();
  c.st = i2c_st::tag;
  if (c.have_dev) i2c_stop(c);
  c.i2c_status &= ~0x100u;
}

// Returns the registers to their start values. The bus log, the raw output and the stall setting
// are kept.
void soft_reset(core &c) {
  enter_reset(c);
  c.config = c.err = c.mask = c.out_count = c.out_wcount = c.in_count = c.in_rcount = 0;
  c.spi_cfg = c.spi_io = c.spi_deassert = c.i2c_clk = c.i2c_status = c.i2c_master = 0;
  c.io_modes = kGeometry;
  c.state = 0;
}

// The BAM side: descriptors on the output pipe feed the output, command
// elements write this core's registers.
void core_write(core &c, uint32_t offset, uint32_t value);
uint32_t core_read_reg(core &c, uint32_t offset);

void bam_consume(void *ctx, const uint8_t *data, uint32_t len, int eot) {
  core &c = *static_cast<core *>(ctx);
  if (!c.running) return;
  for (uint32_t i = 0; i < len; i++) {
    // Marked for the last byte of a transfer only, so that push_input can end a BAM input that has
    // no total of its own.
    c.last_out = eot && i + 1 == len;
    take_output(c, data[i]);
  }
  c.last_out = false;
}

void bam_command(void *ctx, uint32_t reg, uint32_t value, uint32_t mask) {
  core &c = *static_cast<core *>(ctx);
  // The element carries only the low 24 address bits; the top byte comes from the core's base.
  // With base 0x07801000, reg 0x801004 becomes 0x07801004, offset 4.
  uint32_t phys = (reg & 0xFFFFFF) | (c.base & 0xFF000000u);
  if (phys < c.base || phys >= c.base + BOARD_YUB_SIZE) return;
  uint32_t offset = phys - c.base;
  uint32_t old = core_read_reg(c, offset);
  core_write(c, offset, (old & ~mask) | (value & mask));
}

const board_bam_port kPort = {bam_consume, bam_command, nullptr};

uint32_t core_read(void *ctx, uint32_t offset, unsigned) {
  core &c = *static_cast<core *>(ctx);
  uint32_t v = core_read_reg(c, offset);
  // Even a read can change the line: taking an input word runs the engine, which may raise flags.
  update_line(c);
  return v;
}

void core_write_ops(void *ctx, uint32_t offset, uint32_t value, unsigned) {
  core &c = *static_cast<core *>(ctx);
  core_write(c, offset, value);
  update_line(c);
}

const board_mmio_ops kOps = {.read = core_read, .write = core_write_ops};

uint32_t core_read_reg(core &c, uint32_t offset) {
  switch (offset) {
  case 0x000: return c.config;
  case 0x004: return (c.state & 3) | 0x4;
  case 0x008: return c.io_modes;
  case 0x018: return c.op;
  case 0x01C: return c.err;
  case 0x028: return c.mask;
  case 0x100: return c.out_count;
  case 0x104: return c.out_bytes & 0xFFFF;
  case 0x150: return c.out_wcount;
  case 0x154: return c.out_bytes & 0xFFFF;
  case 0x200: return c.in_count;
  case 0x204: return c.in_bytes & 0xFFFF;
  case 0x208: return c.in_rcount;
  case 0x20C: return c.in_bytes & 0xFFFF;
  // Bytes are rounded up to words, so 5 queued bytes show as 2.
  case 0x214: return (uint32_t)std::min<size_t>((c.in_q.size() + 3) / 4, 0x1FF);
  case 0x218: return input_word(c);
  case 0x300: return c.spi_cfg;
  case 0x304: return c.spi_io;
  case 0x310: return c.spi_deassert;
  case 0x400: return c.i2c_clk;
  case 0x404:
    // Ready state 5: with 1 when the bus is free, with 4 when the core holds
    // it between the transfers of an open sequence; nothing while bytes move.
    if (!(c.i2c_status & 0x100)) return c.i2c_status | 5u << 13 | 1u << 16;
    return c.i2c_status | (i2c_holding(c) ? (5u << 13 | 4u << 16) : 0);
  case 0x408: return c.i2c_master;
  default: return 0;
  }
}

void core_write(core &c, uint32_t offset, uint32_t v) {
  switch (offset) {
  case 0x000: c.config = v; break;
  case 0x004: {
    uint32_t s = v & 3;
    // Bit 0x40 drops queued output; together with state 1 it also keeps a running I2C core from
    // starting its next transfer.
    if (v & 0x40) c.out_q.clear();
    // 0 (reset) as a command element writes it; 2 (clear) from the registers.
    if (s == 2 || (s == 0 && c.state != 0)) {
      c.state = 0;
      enter_reset(c);
    } else if (s == 1) {
      // Run again while running: on the I2C core the next transfer of an
      // open sequence starts (new counts, the bus kept).
      bool again = c.running && c.is_i2c && !(v & 0x40);
      c.state = 1;
      // A running SPI core is left as it is, so writing state 1 again loses none of its data.
      if (!c.running || again) enter_run(c);
    } else if (s == 3) {
      // The state is only recorded: running stays set and the engine goes on.
      c.state = 3;
    }
    break;
  }
  // The low ten bits are the fixed geometry and cannot be changed by software.
  case 0x008: c.io_modes = (v & ~0x3FFu) | kGeometry; break;
  case 0x00C:
    if (v & 1) soft_reset(c);
    break;
  // Writing a 1 clears a flag, but 0x1000 and 0x2000 lie outside the mask: writing 0x3300 clears
  // 0x300 and leaves the block flags, which go only with a reset.
  case 0x018: c.op &= ~(v & 0xCFF0u); break;
  case 0x01C: c.err &= ~(v & 0xBCu); break;
  case 0x028: c.mask = v; break;
  case 0x100: c.out_count = v; break;
  case 0x110: output_word(c, v); break;
  case 0x150: c.out_wcount = v; break;
  case 0x200: c.in_count = v; break;
  case 0x208: c.in_rcount = v; break;
  case 0x300: c.spi_cfg = v; break;
  case 0x304: c.spi_io = v; break;
  case 0x310: c.spi_deassert = v; break;
  case 0x400: c.i2c_clk = v; break;
  case 0x404: c.i2c_status &= ~(v & 0x38000FCu); break;
  case 0x408: c.i2c_master = v; break;
  // Any value releases the busy bit; no stop is logged and the addressed device is kept.
  case 0x40C:
    c.i2c_status &= ~0x100u;
    break;
  default: break;
  }
}
}  // namespace

static void board_yub_init(void) {
  const struct {
    uint32_t base, irq, out, in;
    bool i2c;
  } kCores[2] = {{BOARD_YUB_SPI_BASE, BOARD_YUB_SPI_IRQ, BOARD_YUB_SPI_PIPE_OUT, BOARD_YUB_SPI_PIPE_IN, false},
                 {BOARD_YUB_I2C_BASE, BOARD_YUB_I2C_IRQ, BOARD_YUB_I2C_PIPE_OUT, BOARD_YUB_I2C_PIPE_IN, true}};
  for (int i = 0; i < 2; i++) {
    core &c = g_cores[i];
    c = core{};
    c.base = kCores[i].base;
    c.irq = kCores[i].irq;
    c.pipe_out = kCores[i].out;
    c.pipe_in = kCores[i].in;
    c.is_i2c = kCores[i].i2c;
    // Needed after the plain zeroing, as it puts the fixed geometry into io_modes.
    soft_reset(c);
    board_mmio_add(c.is_i2c ? "BLSP1_QUP1" : "BLSP1_QUP0", c.base, BOARD_YUB_SIZE, &kOps, &c);
    // Only the output pipe gets a port; the input pipe is fed directly by push_input.
    board_bam_port_attach(BOARD_BAM_BLSP1_BASE, c.pipe_out, &kPort, &c);
  }
  // mem is the first member, so this fills exactly the memory array with the erased value.
  memset(&g_eeprom, 0xFF, sizeof g_eeprom.mem);
  g_eeprom.pointer = 0;
  g_eeprom.writing = false;
  // Gives each register a distinct value: 0x00 holds 0xA5 and 0x0F holds 0xAA.
  for (uint32_t r = 0; r < 128; r++) g_regmap.regs[r] = (uint8_t)(r ^ 0xA5);
  g_regmap.regs[BOARD_SPI_REGMAP_WHOAMI] = BOARD_SPI_REGMAP_WHOAMI_VALUE;
  g_charger = charger{};
}

static void board_yub_fini(void) {
  // The device models are not touched: the EEPROM keeps its contents until the next init refills
  // it.
  for (core &c : g_cores) c = core{};
}

namespace {
core *find(uint32_t base) {
  for (core &c : g_cores)
    if (c.base == base) return &c;
  return nullptr;
}
}  // namespace

// Returns the number of events recorded, which can exceed max, and empties the log: with 10 events
// and max 4, four are copied, 10 is returned and the other six are gone. An unknown base gives 0.
extern "C" uint32_t board_yub_bus_take(uint32_t base, board_bus_event *out, uint32_t max) {
  board_lock_guard lock;
  uint32_t n = 0;
  if (core *c = find(base)) {
    n = (uint32_t)c->bus.size();
    if (n && max) memcpy(out, c->bus.data(), sizeof(board_bus_event) * std::min(n, max));
    c->bus.clear();
  }
  return n;
}

extern "C" uint32_t board_yub_output_take(uint32_t base, uint8_t *out, uint32_t max) {
  board_lock_guard lock;
  uint32_t n = 0;
  if (core *c = find(base)) {
    n = (uint32_t)c->raw.size();
    if (n && max) memcpy(out, c->raw.data(), std::min(n, max));
    c->raw.clear();
  }
  return n;
}

extern "C" void board_yub_stall(uint32_t base, int stall) {
  board_lock_guard lock;
  if (core *c = find(base)) {
    c->stalled = stall != 0;
    // Does nothing while stalled; on release it works through the output queued meanwhile, and the
    // line then follows the result.
    pump(*c);
    update_line(*c);
  }
}

extern "C" void board_eeprom_read(uint32_t offset, uint8_t *out, uint32_t len) {
  board_lock_guard lock;
  // Shows committed memory only: bytes of a page write appear after its stop.
  for (uint32_t i = 0; i < len; i++) out[i] = g_eeprom.mem[(offset + i) % BOARD_EEPROM_SIZE];
}

extern "C" uint8_t board_spi_regmap_get(uint8_t reg) {
  board_lock_guard lock;
  uint8_t v = g_regmap.regs[reg & 0x7F];
  return v;
}

extern const board_model board_model_yub = {.name = "YUB", .init = board_yub_init, .fini = board_yub_fini};

extern "C" void board_charger_set(uint8_t reg, uint8_t value) {
  board_lock_guard lock;
  g_charger.regs[reg] = value;
}

extern "C" uint8_t board_charger_get(uint8_t reg) {
  board_lock_guard lock;
  uint8_t v = g_charger.regs[reg];
  return v;
}

extern "C" void board_charger_present(int present) {
  board_lock_guard lock;
  // Looked at when a device is addressed, so a transfer already under way keeps its device.
  g_charger_present = present != 0;
}

namespace {
board_vbus_listener g_vbus_listener;
void *g_vbus_ctx;
}  // namespace

extern "C" void board_vbus_listen(board_vbus_listener fn, void *ctx) {
  // There is one listener: a new one replaces the last, and null turns the reports off.
  g_vbus_listener = fn;
  g_vbus_ctx = ctx;
}

// With the charger, PMIC GPIO 1 is its interrupt output, which pulses on
// each change; without it, the GPIO is VBUS itself.
extern "C" void board_vbus_set(int present) {
  board_lock();
  const uint8_t before = g_charger.regs[BOARD_CHARGER_VBUS_REG];
  // The bit is kept in the charger's register even when the charger is absent, so board_vbus_get
  // works in both setups.
  g_charger.regs[BOARD_CHARGER_VBUS_REG] =
      (uint8_t)((before & ~BOARD_CHARGER_VBUS_BIT) | (present ? BOARD_CHARGER_VBUS_BIT : 0));
  const bool changed = before != g_charger.regs[BOARD_CHARGER_VBUS_REG];
  // Copied under the lock, because the GPIO is driven after it is released.
  const bool charger = g_charger_present;
  // The USB controller sees the session begin and end on the same wire.
  if (changed && g_vbus_listener) g_vbus_listener(g_vbus_ctx, present ? 1 : 0);
  board_unlock();
  if (!charger) {
    // Without the charger the level is applied on every call, changed or not.
    board_pmic_gpio_set_input(BOARD_VBUS_PMIC_GPIO, present ? 1 : 0);
  } else if (changed) {
    board_pmic_gpio_set_input(BOARD_VBUS_PMIC_GPIO, 1);
    board_pmic_gpio_set_input(BOARD_VBUS_PMIC_GPIO, 0);
  }
}

// The change counts as taken once the GPIO's interrupt is no longer pending.
extern "C" int board_vbus_change_taken(void) { return !board_pmic_gpio_interrupt_pending(BOARD_VBUS_PMIC_GPIO); }

extern "C" int board_vbus_get(void) {
  return (board_charger_get(BOARD_CHARGER_VBUS_REG) & BOARD_CHARGER_VBUS_BIT) ? 1 : 0;
}
