// The DAL UART driver's rate table and the line settings an open or a
// change of rate writes to the block.
#include "DalUart_internal.h"

#include <string.h>

namespace daluart {

// Each clock is baud times div: 115200 x 64 = 7372800. Up to 460800 the clock stays and the
// divisor changes; from 921600 the divisor stays at 16. Some clocks are rounded, as 1209677 x 16
// is 19354832. Keep the bound equal to the row count, since missing rows would be zeros that match
// a baud of 0.
constexpr baud_row kBaud[36] = {
    {300, 7372800, 24576},       {600, 7372800, 12288},       {1200, 7372800, 6144},       {2400, 7372800, 3072},
    {4800, 7372800, 1536},       {9600, 7372800, 768},        {14400, 7372800, 512},       {19200, 7372800, 384},
    {28800, 7372800, 256},       {38400, 7372800, 192},       {57600, 7372800, 128},       {115200, 7372800, 64},
    {153600, 7372800, 48},       {230400, 7372800, 32},       {460800, 7372800, 16},       {921600, 14745600, 16},
    {1000000, 16000000, 16},     {1200000, 19200000, 16},     {1209677, 19354839, 16},     {1250000, 20000000, 16},
    {1293103, 20689655, 16},     {1339286, 21428571, 16},     {1388889, 22222222, 16},     {1442308, 23076923, 16},
    {1500000, 24000000, 16},     {1562500, 25000000, 16},     {1630435, 26086957, 16},     {1704545, 27272727, 16},
    {1785714, 28571429, 16},     {2000000, 32000000, 16},     {2500000, 40000000, 16},     {3000000, 48000000, 16},
    {3200000, 51200000, 16},     {3500000, 56000000, 16},     {3686400, 58982400, 16},     {4000000, 64000000, 16},
};

const baud_row *find_baud(uint32_t baud) {
  for (const baud_row &r : kBaud)
    if (r.baud == baud) return &r;
  return nullptr;
}

// ---- configuration -----------------------------------------------------------------

// A rate takes effect whole or not at all: the clock and divisor of the
// rate's row, or the rate in force stays.
uint32_t set_baud_rate(DalUartDevice *d, uint32_t baud) {
  const baud_row *row = find_baud(baud);
  if (!row) return 1;
  // A baud of 0 means no rate is in force yet, so a failure then has no clock to go back to.
  const baud_row *old = d->baud ? find_baud(d->baud) : nullptr;
  if (tal_clock_set_frequency(d->clock, row->clock) != 0) {
    if (old) tal_clock_set_frequency(d->clock, old->clock);
    return 1;
  }
  // The divider call reports through hal.error, so an earlier error must not be taken for its own.
  d->hal.error = UART_HAL_ERR_NONE;
  H(d).set_divider(&d->hal, row->div);
  if (d->hal.error != UART_HAL_ERR_NONE) {
    d->hal.error = UART_HAL_ERR_NONE;
    if (old) tal_clock_set_frequency(d->clock, old->clock);
    return 1;
  }
  // Recorded only once clock and divisor are both in, because the next failed change restores the
  // clock of this rate.
  d->baud = baud;
  return 0;
}

// Any control code other than deassert or assert leaves the line to the block.
void apply_rts(DalUartDevice *d) {
  tal_lock(d->reg_lock);
  switch (d->rts_control) {
  case DALUART_RTS_DEASSERT:
    H(d).auto_rfr(&d->hal, 0);
    H(d).set_rfr(&d->hal, 0);
    break;
  case DALUART_RTS_ASSERT:
    H(d).auto_rfr(&d->hal, 0);
    H(d).set_rfr(&d->hal, 1);
    break;
  default: H(d).auto_rfr(&d->hal, 1); break;
  }
  tal_unlock(d->reg_lock);
}

uint32_t configure(DalUartDevice *d, const DalUartOpen *o) {
  uart_hal *h = &d->hal;
  tal_lock(d->reg_lock);
  // set_baud_rate takes no lock itself and relies on the one held here. If it fails, none of the
  // line settings below are written.
  uint32_t rc = set_baud_rate(d, o->baud);
  if (rc == 0) {
    H(d).set_char_format(h, o->data_length, o->stop_length, o->parity);
    if (d->use_dma) {
      H(d).set_dm_watermarks(h, 16);
      H(d).set_fifo_split(h, 32);
      H(d).rx_bam(h, 1);
    } else {
      H(d).set_tx_watermark(h, 16);
      uint32_t total = H(d).get_rx_fifo_size(h) + H(d).get_tx_fifo_size(h);
      H(d).set_fifo_split(h, total / 2);
      H(d).rx_bam(h, 0);
    }
    H(d).tx_bam(h, d->use_dma);
    // Read after the split, which decides how the FIFO is shared. receive_chunk takes 16 off the
    // receive size unchecked, so it must be larger than that.
    d->rx_fifo_size = H(d).get_rx_fifo_size(h);
    d->tx_fifo_size = H(d).get_tx_fifo_size(h);
    H(d).set_rfr_level(h, d->rx_fifo_size - 4);
    H(d).auto_cts(h, o->cts_control == 1);
    H(d).loopback(h, 0);
    H(d).mr2_bit8(h, 0);
    H(d).cmd_100(h, 1);
    // Every source starts masked; the transfer steps enable just the one they wait for next.
    H(d).irq_disable(h, 0xFFFFFFFFu);
    H(d).set_stale_timeout(h, 4);
    H(d).irda(h, 0);
    H(d).bcr(h, 1);
    H(d).rx_ctl(h, d->create.driver_type == DALUART_DRIVER_DM && d->use_dma);
    H(d).dmen_bit5(h, 0);
    H(d).dmen_bit4(h, 0);
    if (d->prop.is_cxm) H(d).cxm_mode(h, 1, 0);
    // Both directions are off while they are reset, and come on again only with the errors
    // cleared.
    H(d).rx_enable(h, 0);
    H(d).tx_enable(h, 0);
    H(d).reset_rx(h);
    H(d).reset_tx(h);
    H(d).reset_error(h);
    H(d).rx_enable(h, 1);
    H(d).tx_enable(h, 1);
    // One check covers the calls since the rate was set. The new rate is already in d->baud here,
    // so this failure does not bring back the old one.
    if (h->error != UART_HAL_ERR_NONE) rc = 1;
    h->error = UART_HAL_ERR_NONE;
  }
  tal_unlock(d->reg_lock);
  return rc;
}

}  // namespace daluart
