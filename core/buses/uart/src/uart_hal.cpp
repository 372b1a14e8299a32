// The UART DM register interface. Every operation touches only the block
// of its object; an argument it cannot program sets the object's error and
// leaves the hardware alone.
#include "uart_hal.h"

#include "board.h"

namespace {

// Byte offsets from the block's base. CXM_RX_MSG is the first of eight consecutive words, 0x1C4 to
// 0x1E0.
constexpr uint32_t CXM_CTL = 0x1A4, CXM_CFG = 0x1A8, CXM_STATUS = 0x1AC, CXM_TX_MSG = 0x1B4, CXM_RX_MSG = 0x1C4,
                   CXM_WCI2 = 0x1EC;

// Register access goes through the virtual base; the physical one serves only to give out FIFO
// addresses.
uint32_t rd(uart_hal *h, uint32_t off) { return board_reg_read32(h->virt + off); }
void wr(uart_hal *h, uint32_t off, uint32_t v) { board_reg_write32(h->virt + off, v); }
// Commands are written whole, with no read first, so each one is a write of its own.
void cmd(uart_hal *h, uint32_t v) { wr(h, UART_DM_CR, v); }
// Any nonzero flag sets the mask. The read and the write are separate, so callers must keep others
// off the register in between, as the driver does with its register lock.
void set_bits(uart_hal *h, uint32_t off, uint32_t mask, uint32_t flag) {
  uint32_t v = rd(h, off);
  wr(h, off, flag ? (v | mask) : (v & ~mask));
}

// Words in a FIFO: bits 0-6 and bits 14 and up, shifted down by 7.
uint32_t fill_of(uint32_t reg) { return (reg & 0x7F) | ((reg & ~0x3FFFu) >> 7); }

// Turns a one-hot code into its bit index, 8 into 3 for example. Everything else, 0 included,
// gives 4, which the caller rejects as above 3.
uint32_t code_of(uint32_t code) {
  switch (code) {
  case 1: return 0;
  case 2: return 1;
  case 4: return 2;
  case 8: return 3;
  default: return 4;
  }
}

void uart_hal_rx_enable(uart_hal *h, uint32_t f) { cmd(h, f ? UART_DM_CR_RX_ENABLE : UART_DM_CR_RX_DISABLE); }
void uart_hal_tx_enable(uart_hal *h, uint32_t f) { cmd(h, f ? UART_DM_CR_TX_ENABLE : UART_DM_CR_TX_DISABLE); }
void uart_hal_reset_rx(uart_hal *h) { cmd(h, UART_DM_CR_RESET_RX); }
void uart_hal_reset_tx(uart_hal *h) { cmd(h, UART_DM_CR_RESET_TX); }
void uart_hal_reset_error(uart_hal *h) { cmd(h, UART_DM_CR_RESET_ERROR); }
void uart_hal_start_break(uart_hal *h) { cmd(h, UART_DM_CR_START_BREAK); }
void uart_hal_stop_break(uart_hal *h) { cmd(h, UART_DM_CR_STOP_BREAK); }
void uart_hal_cmd_100(uart_hal *h, uint32_t f) { cmd(h, f ? UART_DM_CR_CMD_100_SET : UART_DM_CR_CMD_100_CLEAR); }
void uart_hal_stale_event(uart_hal *h, uint32_t f) { cmd(h, f ? UART_DM_CR_STALE_ENABLE : UART_DM_CR_STALE_DISABLE); }
void uart_hal_irq_enable(uart_hal *h, uint32_t m) { wr(h, UART_DM_IMR, rd(h, UART_DM_IMR) | m); }
// All ones masks every interrupt with a plain write of 0; other masks clear just their own bits.
void uart_hal_irq_disable(uart_hal *h, uint32_t m) { wr(h, UART_DM_IMR, m == 0xFFFFFFFFu ? 0 : rd(h, UART_DM_IMR) & ~m); }
uint32_t uart_hal_get_masked_irq(uart_hal *h) { return rd(h, UART_DM_MISR) & 0x1FFFF; }
uint32_t uart_hal_get_irq(uart_hal *h) { return rd(h, UART_DM_ISR) & 0x1FFFF; }
void uart_hal_reset_stale_irq(uart_hal *h) { cmd(h, UART_DM_CR_RESET_STALE_IRQ); }
void uart_hal_reset_break_irq(uart_hal *h) { cmd(h, UART_DM_CR_RESET_BREAK_IRQ); }
void uart_hal_cmd_820(uart_hal *h) { cmd(h, UART_DM_CR_820); }
void uart_hal_reset_tx_ready(uart_hal *h) { cmd(h, UART_DM_CR_RESET_TX_READY); }

// The divisor must match a table entry exactly. Its index goes into both nibbles of the register:
// 384 is entry 7 and writes 0x77, 16 is entry 15 and writes 0xFF. No match leaves the old rate in
// place.
void uart_hal_set_divider(uart_hal *h, uint32_t div) {
  static const uint32_t kDiv[16] = {24576, 12288, 6144, 3072, 1536, 768, 512, 384,
                                    256,   192,   128,  96,   64,   48,  32,  16};
  for (uint32_t i = 0; i < 16; i++) {
    if (kDiv[i] == div) {
      wr(h, UART_DM_CSR, i * 0x11);
      return;
    }
  }
  h->error = UART_HAL_ERR_DIVISOR;
}

// The three arguments are one-hot codes. One bad code replaces all three with the default fields
// 3, 1 and 0, and the error is not set. Data 8, stop 2 and parity 1 give the same 0x34. Bits above
// the low six are kept, as loopback and bit 8 live there.
void uart_hal_set_char_format(uart_hal *h, uint32_t data, uint32_t stop, uint32_t parity) {
  uint32_t d = code_of(data), s = code_of(stop), p = code_of(parity);
  if (d > 3 || s > 3 || p > 3) {
    d = 3;
    s = 1;
    p = 0;
  }
  wr(h, UART_DM_MR2, (rd(h, UART_DM_MR2) & ~0x3Fu) | (d << 4) | (s << 2) | p);
}

// The split register counts 32-bit words and marks where the transmit share of the FIFO memory
// ends.
uint32_t uart_hal_get_tx_fifo_size(uart_hal *h) { return rd(h, UART_DM_BADR) * 4; }
// The low four bits of UART_DM_GEN are the power of two of the total words; receive gets what the
// split leaves. With 9 there and a split of 64 words, that is (512 - 64) * 4 = 1792 bytes.
uint32_t uart_hal_get_rx_fifo_size(uart_hal *h) {
  return ((1u << (rd(h, UART_DM_GEN) & 0xF)) - rd(h, UART_DM_BADR)) * 4;
}

// Takes bytes, programs words. Zero is allowed here, unlike for the receive watermark.
void uart_hal_set_tx_watermark(uart_hal *h, uint32_t size) {
  if (size % 4) {
    h->error = UART_HAL_ERR_SIZE;
    return;
  }
  wr(h, UART_DM_TFWR, size / 4);
}

// The register holds words minus one, so 64 bytes become 15. Zero is refused because the
// subtraction would wrap.
void uart_hal_set_rx_watermark(uart_hal *h, uint32_t size) {
  if (size == 0 || size % 4) {
    h->error = UART_HAL_ERR_SIZE;
    return;
  }
  wr(h, UART_DM_RFWR, size / 4 - 1);
}

// Takes whole words, lowest byte first, up to the fill count, and returns the bytes stored. For n
// = 10 with one word available it returns 4 and skips the tail.
uint32_t uart_hal_read_rx_fifo(uart_hal *h, uint8_t *buf, uint32_t n) {
  uint32_t avail = fill_of(rd(h, UART_DM_RXFS));
  uint32_t words = n / 4;
  bool limited = words > avail;
  if (limited) words = avail;
  uint32_t stored = 0;
  for (uint32_t i = 0; i < words; i++) {
    uint32_t w = rd(h, UART_DM_RF);
    for (uint32_t b = 0; b < 4; b++) buf[stored++] = (uint8_t)(w >> (8 * b));
  }
  // The tail costs a full FIFO word whose unused upper bytes are dropped. The fill count is not
  // consulted for it, so n has to come from a count of received bytes.
  if (!limited && n % 4) {
    uint32_t w = rd(h, UART_DM_RF);
    for (uint32_t b = 0; b < n % 4; b++) buf[stored++] = (uint8_t)(w >> (8 * b));
  }
  return stored;
}

// Returns the bytes taken, which may be fewer than n; the caller goes on from there. For n = 10,
// three free words take all 10, two take 8 and one takes 4.
uint32_t uart_hal_write_tx_fifo(uart_hal *h, const uint8_t *buf, uint32_t n) {
  uint32_t badr = rd(h, UART_DM_BADR), fill = fill_of(rd(h, UART_DM_TXFS));
  // Clamped, so a fill above the split reads as no room instead of wrapping to a huge count.
  uint32_t free = badr > fill ? badr - fill : 0;
  uint32_t words = n / 4;
  bool limited = words > free;
  if (limited) words = free;
  uint32_t done = 0;
  for (uint32_t i = 0; i < words; i++, done += 4)
    wr(h, UART_DM_TF, (uint32_t)buf[done] | (uint32_t)buf[done + 1] << 8 | (uint32_t)buf[done + 2] << 16 |
                          (uint32_t)buf[done + 3] << 24);
  // A tail needs a free word of its own beyond the whole ones just written.
  if (!limited && n % 4 && words < free) {
    uint32_t w = 0;
    for (uint32_t b = 0; b < n % 4; b++) w |= (uint32_t)buf[done + b] << (8 * b);
    wr(h, UART_DM_TF, w);
    done += n % 4;
  }
  return done;
}

// The value is split around bits 5 and 6, which are kept: its low five bits go to bits 0-4, the
// rest from bit 7 up. 100 is 3 * 32 + 4 and becomes 0x184.
void uart_hal_set_stale_timeout(uart_hal *h, uint32_t v) {
  uint32_t ipr = rd(h, UART_DM_IPR) & 0x60;
  wr(h, UART_DM_IPR, ipr | (v & 0x1F) | ((v >> 5) << 7));
}

uint32_t uart_hal_get_status(uart_hal *h) { return rd(h, UART_DM_SR) & 0xFFF; }

void uart_hal_set_rfr_level(uart_hal *h, uint32_t size) {
  if (size == 0 || size % 4) {
    h->error = UART_HAL_ERR_SIZE;
    return;
  }
  // Words minus one again, split around bits 6 and 7, which hold the automatic CTS and RFR
  // switches and must survive. 448 bytes give level 111, written as 0x2F in the low bits plus
  // 0x100.
  uint32_t level = size / 4 - 1;
  uint32_t v = rd(h, UART_DM_MR1) & 0xC0;
  wr(h, UART_DM_MR1, v | (level & 0x3F) | ((level >> 6) << 8));
}

void uart_hal_set_rfr(uart_hal *h, uint32_t f) { cmd(h, f ? UART_DM_CR_SET_RFR : UART_DM_CR_RESET_RFR); }
void uart_hal_auto_rfr(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_MR1, 1u << 7, f); }
void uart_hal_auto_cts(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_MR1, 1u << 6, f); }
void uart_hal_irda(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_IRDA, 1u, f); }
void uart_hal_rx_bam(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_DMEN, 1u << 3, f); }
void uart_hal_tx_bam(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_DMEN, 1u << 2, f); }

// Moves the border between the FIFOs, so both sizes read back differently afterwards. It must fall
// on a 16-byte step; 256 bytes are stored as 64 words.
void uart_hal_set_fifo_split(uart_hal *h, uint32_t size) {
  if (size % 16) {
    h->error = UART_HAL_ERR_SIZE;
    return;
  }
  wr(h, UART_DM_BADR, size / 4);
}

void uart_hal_set_tx_count(uart_hal *h, uint32_t n) { wr(h, UART_DM_NCFT, n); }
void uart_hal_set_rx_transfer(uart_hal *h, uint32_t n) { wr(h, UART_DM_DMRX, n); }
uint32_t uart_hal_get_rx_snap(uart_hal *h) { return rd(h, UART_DM_SNAP); }
// Physical addresses, as a DMA engine needs them, not the mapped ones used for register access
// here.
void uart_hal_get_fifo_addresses(uart_hal *h, uint32_t *rx, uint32_t *tx) {
  *rx = h->phys + UART_DM_RF;
  *tx = h->phys + UART_DM_TF;
}

// The caller's array must hold UART_HAL_SNAPSHOT_WORDS words, filled in table order. The receive
// FIFO register is not in the table, since reading it would consume data.
void uart_hal_get_registers(uart_hal *h, uint32_t *s) {
  static const uint32_t kRegs[UART_HAL_SNAPSHOT_WORDS] = {
      UART_DM_MR1,  UART_DM_MR2,  UART_DM_SR,   UART_DM_MISR, UART_DM_ISR,  UART_DM_IPR,  UART_DM_TFWR,
      UART_DM_RFWR, UART_DM_HCR,  UART_DM_DMRX, UART_DM_SNAP, UART_DM_DMEN, UART_DM_NCFT, UART_DM_BADR,
      UART_DM_TXFS, UART_DM_RXFS, UART_DM_SIM,  UART_DM_CSR,  UART_DM_IMR,  UART_DM_IRDA, UART_DM_CCTL,
      UART_DM_BCR,  UART_DM_RCTL, UART_DM_DDBG, UART_DM_FSM,  UART_DM_VER,  UART_DM_GEN};
  for (uint32_t i = 0; i < UART_HAL_SNAPSHOT_WORDS; i++) s[i] = rd(h, kRegs[i]);
}

// Inverted: a nonzero flag clears the bit, zero sets it.
void uart_hal_mr2_bit8(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_MR2, 1u << 8, !f); }
void uart_hal_loopback(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_MR2, 0x480, f); }

// Mode 1 sets both low control bits, mode 2 only bit 0, and any other mode clears both. The value
// counts only in mode 2: ten bits placed at bits 1-10, so 5 is stored as 0x00A and anything above
// 1023 loses its upper bits.
void uart_hal_cxm_mode(uart_hal *h, uint32_t mode, uint32_t value) {
  uint32_t ctl = rd(h, CXM_CTL) & ~3u;
  if (mode == 1) ctl |= 3;
  if (mode == 2) ctl |= 1;
  wr(h, CXM_CTL, ctl);
  if (mode == 2) wr(h, CXM_CFG, (rd(h, CXM_CFG) & ~0x7FEu) | ((value * 2) & 0x7FE));
}

void uart_hal_cmd_850(uart_hal *h) { cmd(h, UART_DM_CR_850); }
void uart_hal_cmd_860(uart_hal *h) { cmd(h, UART_DM_CR_860); }
void uart_hal_rx_ctl(uart_hal *h, uint32_t f) { wr(h, UART_DM_RCTL, f ? 7 : 0); }

// Programs the receive side without the minus one of uart_hal_set_rx_watermark: 64 bytes give 16
// here and 15 there.
void uart_hal_set_dm_watermarks(uart_hal *h, uint32_t size) {
  if (size % 4) {
    h->error = UART_HAL_ERR_SIZE;
    return;
  }
  wr(h, UART_DM_TFWR, size / 4);
  wr(h, UART_DM_RFWR, size / 4);
}

void uart_hal_bcr(uart_hal *h, uint32_t f) { wr(h, UART_DM_BCR, f ? 0x37 : 0); }
void uart_hal_cxm_cfg_bit0(uart_hal *h, uint32_t f) { set_bits(h, CXM_CFG, 1, f); }
// Returns the bit as it was before clearing. Writing exactly 1 acknowledges this bit and leaves
// the other status bits pending.
uint32_t uart_hal_cxm_status_bit0(uart_hal *h, uint32_t clear) {
  uint32_t bit = rd(h, CXM_STATUS) & 1;
  if (clear && bit) wr(h, CXM_STATUS, 1);
  return bit;
}

// Refused while configuration bit 0 or control bit 1 is set; mode 1 sets the latter. A 0 means
// either nothing was written or the message was still pending when polling ended.
uint32_t uart_hal_cxm_send(uart_hal *h, uint32_t value) {
  if ((rd(h, CXM_CFG) & 1) || (rd(h, CXM_CTL) & 2)) return 0;
  uint32_t msg = rd(h, CXM_TX_MSG);
  // Bit 0 marks a message still going out; it is set again below to start this one.
  if (msg & 1) return 0;
  msg = (msg & 0xFFFF00FEu) | ((value & 0xFF) << 8);
  // With bit 18 on, as uart_hal_cxm_wci2 leaves it, a second byte travels along: 0x1234 puts 0x34
  // in bits 8-15 and 0x12 in bits 24-31.
  if (msg & (1u << 18)) msg = (msg & ~0xFF000000u) | (((value >> 8) & 0xFF) << 24);
  wr(h, CXM_TX_MSG, msg | 1);
  // Bounded by a number of register reads, not by time, so a stuck block cannot hang the caller.
  for (uint32_t i = 0; i < 10000; i++)
    if (!(rd(h, CXM_TX_MSG) & 1)) return 1;
  return 0;
}

void uart_hal_cxm_ctl_bit2(uart_hal *h, uint32_t f) { set_bits(h, CXM_CTL, 1u << 2, f); }
void uart_hal_cxm_ctl_bit12_clear(uart_hal *h) { set_bits(h, CXM_CTL, 1u << 12, 0); }
void uart_hal_cxm_ctl_bit12_set(uart_hal *h) { set_bits(h, CXM_CTL, 1u << 12, 1); }
uint32_t uart_hal_cxm_status_bit9(uart_hal *h) { return (rd(h, CXM_STATUS) >> 9) & 1; }
// Replaces the eight bits at 3-10 and keeps the mode bits below and the switches above.
void uart_hal_cxm_ctl_field(uart_hal *h, uint32_t v) { wr(h, CXM_CTL, (rd(h, CXM_CTL) & ~0x7F8u) | ((v & 0xFF) << 3)); }

// Status bits 1-8 come out as bits 0-7, the numbering uart_hal_cxm_clear_status takes. Reading
// acknowledges nothing, and only the low byte of each message word is kept.
void uart_hal_cxm_read_message(uart_hal *h, uart_hal_cxm_message *m) {
  m->status = (rd(h, CXM_STATUS) >> 1) & 0xFF;
  for (uint32_t i = 0; i < 8; i++) m->bytes[i] = (uint8_t)rd(h, CXM_RX_MSG + 4 * i);
}

// Mask bit n acknowledges status bit n + 1 with a write of its own: 0x05 writes 0x2, then 0x8.
void uart_hal_cxm_clear_status(uart_hal *h, uint32_t mask) {
  for (uint32_t n = 0; n < 8; n++)
    if (mask & (1u << n)) wr(h, CXM_STATUS, 1u << (n + 1));
}

uint32_t uart_hal_get_rx_transfer(uart_hal *h) { return rd(h, UART_DM_DMRX); }
void uart_hal_cctl_bit9(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_CCTL, 1u << 9, f); }
void uart_hal_dmen_bit5(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_DMEN, 1u << 5, f); }
void uart_hal_dmen_bit4(uart_hal *h, uint32_t f) { set_bits(h, UART_DM_DMEN, 1u << 4, f); }

// Disabling clears only control bit 17; the other settings stay as they were.
void uart_hal_cxm_wci2(uart_hal *h, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t enable) {
  if (!enable) {
    set_bits(h, CXM_CTL, 1u << 17, 0);
    return;
  }
  wr(h, CXM_CFG, ((rd(h, CXM_CFG) | 0x7E0000u) & ~0x7FEu) | ((d * 2) & 0x7FE));
  // From here on uart_hal_cxm_send puts two bytes in each message.
  set_bits(h, CXM_TX_MSG, 1u << 18, 1);
  wr(h, CXM_CTL, (rd(h, CXM_CTL) | 0x22000u) & ~(7u << 14));
  // a fills bits 0-2, any nonzero b sets bits 3 and 4, and the low bit of c is bit 5. With a = 2,
  // b = 1 and c = 1 the word is 32 + 24 + 2 = 58.
  wr(h, CXM_WCI2, (c & 1) * 32 + (b ? 24 : 0) + (a & 7));
}

// Writes back just the bits it saw, so one raised in between stays pending. That acknowledges the
// whole word though only bits 10-12 are returned; read the message and other status bits first.
uint32_t uart_hal_cxm_take_status(uart_hal *h) {
  uint32_t s = rd(h, CXM_STATUS);
  wr(h, CXM_STATUS, s);
  return (s >> 10) & 7;
}

}  // namespace

// The functions above are local to this file, and the driver reaches them through this table.
// Designated initialisers must follow the order of the members in uart_hal_ops, so a new operation
// goes in the same place in both.
const uart_hal_ops uart_hal_dm_ops = {
    .rx_enable = uart_hal_rx_enable,
    .tx_enable = uart_hal_tx_enable,
    .reset_rx = uart_hal_reset_rx,
    .reset_tx = uart_hal_reset_tx,
    .reset_error = uart_hal_reset_error,
    .start_break = uart_hal_start_break,
    .stop_break = uart_hal_stop_break,
    .cmd_100 = uart_hal_cmd_100,
    .stale_event = uart_hal_stale_event,
    .irq_enable = uart_hal_irq_enable,
    .irq_disable = uart_hal_irq_disable,
    .get_masked_irq = uart_hal_get_masked_irq,
    .get_irq = uart_hal_get_irq,
    .reset_stale_irq = uart_hal_reset_stale_irq,
    .reset_break_irq = uart_hal_reset_break_irq,
    .cmd_820 = uart_hal_cmd_820,
    .reset_tx_ready = uart_hal_reset_tx_ready,
    .set_divider = uart_hal_set_divider,
    .set_char_format = uart_hal_set_char_format,
    .get_tx_fifo_size = uart_hal_get_tx_fifo_size,
    .get_rx_fifo_size = uart_hal_get_rx_fifo_size,
    .set_tx_watermark = uart_hal_set_tx_watermark,
    .set_rx_watermark = uart_hal_set_rx_watermark,
    .read_rx_fifo = uart_hal_read_rx_fifo,
    .write_tx_fifo = uart_hal_write_tx_fifo,
    .set_stale_timeout = uart_hal_set_stale_timeout,
    .get_status = uart_hal_get_status,
    .set_rfr_level = uart_hal_set_rfr_level,
    .set_rfr = uart_hal_set_rfr,
    .auto_rfr = uart_hal_auto_rfr,
    .auto_cts = uart_hal_auto_cts,
    .irda = uart_hal_irda,
    .rx_bam = uart_hal_rx_bam,
    .tx_bam = uart_hal_tx_bam,
    .set_fifo_split = uart_hal_set_fifo_split,
    .set_tx_count = uart_hal_set_tx_count,
    .set_rx_transfer = uart_hal_set_rx_transfer,
    .get_rx_snap = uart_hal_get_rx_snap,
    .get_fifo_addresses = uart_hal_get_fifo_addresses,
    .get_registers = uart_hal_get_registers,
    .mr2_bit8 = uart_hal_mr2_bit8,
    .loopback = uart_hal_loopback,
    .cxm_mode = uart_hal_cxm_mode,
    .cmd_850 = uart_hal_cmd_850,
    .cmd_860 = uart_hal_cmd_860,
    .rx_ctl = uart_hal_rx_ctl,
    .set_dm_watermarks = uart_hal_set_dm_watermarks,
    .bcr = uart_hal_bcr,
    .cxm_cfg_bit0 = uart_hal_cxm_cfg_bit0,
    .cxm_status_bit0 = uart_hal_cxm_status_bit0,
    .cxm_send = uart_hal_cxm_send,
    .cxm_ctl_bit2 = uart_hal_cxm_ctl_bit2,
    .cxm_ctl_bit12_clear = uart_hal_cxm_ctl_bit12_clear,
    .cxm_ctl_bit12_set = uart_hal_cxm_ctl_bit12_set,
    .cxm_status_bit9 = uart_hal_cxm_status_bit9,
    .cxm_ctl_field = uart_hal_cxm_ctl_field,
    .cxm_read_message = uart_hal_cxm_read_message,
    .cxm_clear_status = uart_hal_cxm_clear_status,
    .get_rx_transfer = uart_hal_get_rx_transfer,
    .cctl_bit9 = uart_hal_cctl_bit9,
    .dmen_bit5 = uart_hal_dmen_bit5,
    .dmen_bit4 = uart_hal_dmen_bit4,
    .cxm_wci2 = uart_hal_cxm_wci2,
    .cxm_take_status = uart_hal_cxm_take_status,
};
