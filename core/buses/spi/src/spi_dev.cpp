// The SPI device layer: validates a transfer, sets the core clock, programs
// the SPI and transfer registers, moves the data through the FIFOs (block
// mode, interrupt halves) or the BAM pipes, and reports one result.
#include <string.h>

#include "board.h"
#include "hal_yub.h"
#include "ibusos.h"
#include "memheap.h"
#include "spi_dev.h"

namespace {

// Long enough for the slowest transfer the layer accepts: 64 KB at 100 kHz.
constexpr uint32_t kWaitMs = 6000;

}  // namespace

struct spi_dev {
  spi_props props;
  uint32_t made;
  spi_devcfg *plat;
  HAL_yub_FifoGeometry geo;
  IBUSOS_EVENT_HANDLE event;
  // the transfer in flight
  const uint8_t *wbuf;
  uint8_t *rbuf;
  uint32_t wlen, rlen, wdone, rdone, out_allowed, bytes_per_word;
  bool out_done, in_done, complete, bam;
  uint32_t bam_sides, result;
  bool polling_done;
};

namespace {

uint32_t base(const spi_dev *d) { return d->props.core_va; }

uint32_t wait_valid(uint32_t b) {
  for (int i = 0; i < 20; i++) {
    if (HAL_yub_IsStateValid(b)) return 0;
    IBUSOS_BusyWait(5);
  }
  return SPIDEV_ERR_RUNSTATE;
}

void to_state(uint32_t b, uint32_t s) {
  wait_valid(b);
  HAL_yub_SetRunState(b, s);
  wait_valid(b);
}

void finish(spi_dev *d, uint32_t result) {
  if (d->complete) return;
  d->result = result;
  d->complete = true;
  if (d->props.irq_mode) IBUSOS_SetEvent(d->event);
  else d->polling_done = true;
}

// Interrupt half: block credits and done marks; acknowledges what it saw.
void service(void *arg) {
  auto *d = static_cast<spi_dev *>(arg);
  uint32_t b = base(d);
  uint32_t err = HAL_yub_GetErrorFlags(b), op = HAL_yub_GetOperational(b);
  if (err & HAL_YUB_ERROR_MASK) {
    HAL_yub_ClearErrorFlags(b, err & HAL_YUB_ERROR_MASK);
    return;
  }
  if ((op & HAL_YUB_OP_OUTPUT_SERVICE) && (op & HAL_YUB_OP_OUTPUT_BLOCK)) d->out_allowed += d->geo.output_block_words;
  if (op & HAL_YUB_OP_OUTPUT_DONE) d->out_done = true;
  if (op & HAL_YUB_OP_INPUT_DONE) d->in_done = true;
  if (op) HAL_yub_AckOperational(b, op & HAL_YUB_OP_ACK_MASK);
}

// Deferred half: the output FIFO filled while allowed, the input drained.
void data(void *arg) {
  auto *d = static_cast<spi_dev *>(arg);
  if (d->complete || d->bam) return;
  uint32_t b = base(d);
  while (d->out_allowed && d->wdone < d->wlen) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4 && d->wdone < d->wlen; i++) w |= (uint32_t)d->wbuf[d->wdone++] << (8 * i);
    HAL_yub_WriteFifo(b, w);
    d->out_allowed--;
  }
  for (uint32_t n = HAL_yub_GetInputFifoCount(b); n && d->rdone < d->rlen; n--) {
    uint32_t w = HAL_yub_ReadFifo(b);
    for (uint32_t i = 0; i < 4 && d->rdone < d->rlen; i++) d->rbuf[d->rdone++] = (uint8_t)(w >> (8 * i));
  }
  if (d->wdone >= d->wlen && d->rdone >= d->rlen) {
    to_state(b, HAL_YUB_RUNSTATE_PAUSE);
    to_state(b, HAL_YUB_RUNSTATE_RESET);
    finish(d, 0);
  }
}

void bam_done(uint32_t tag, uint32_t status, void *ctx) {
  auto *d = static_cast<spi_dev *>(ctx);
  if (status) {
    finish(d, status);
    return;
  }
  d->bam_sides |= tag;
  uint32_t want = (d->wlen ? 1u : 0) | (d->rlen ? 2u : 0);
  if ((d->bam_sides & want) == want) finish(d, 0);
}

}  // namespace

uint32_t SpiDevice_Init(const spi_props *props, spi_dev **out) {
  if (!props || !out) return SPIDEV_ERR_NULL;
  auto *d = static_cast<spi_dev *>(sys_malloc(sizeof(spi_dev)));
  if (!d) return IBUSOS_ERROR_MEM_MALLOC_FAILED;
  memset(d, 0, sizeof *d);
  d->props = *props;
  uint32_t rc = IBUSPLAT_InitTarget(props->id, &d->plat);
  if (rc) {
    sys_free(d);
    return rc;
  }
  d->made |= 1;
  uint32_t b = base(d);
  HAL_yub_Reset(b, nullptr);
  wait_valid(b);
  HAL_yub_GetFifoGeometry(b, &d->geo);
  HAL_yub_SetMiniCore(b, HAL_YUB_MINI_CORE_SPI);
  if (props->irq_mode) {
    if ((rc = IBUSOS_CreateEvent(&d->event)) != 0 ||
        (rc = IBUSOS_RegisterISTHooks(props->id, service, d, data, d)) != 0) {
      SpiDevice_DeInit(d);
      return rc;
    }
    d->made |= 4 | 8;
  }
  IBUSPLAT_SetClkState(d->plat, 0);
  *out = d;
  return 0;
}

uint32_t SpiDevice_DeInit(spi_dev *d) {
  if (!d) return SPIDEV_ERR_NULL;
  uint32_t first = 0;
  if (d->made & 8) first = IBUSOS_UnRegisterISTHooks(d->props.id);
  if (d->event) IBUSOS_CloseHandle(d->event);
  if (d->made & 1) {
    uint32_t rc = IBUSPLAT_DeInitTarget(d->plat);
    if (!first) first = rc;
  }
  sys_free(d);
  return first;
}

uint32_t SpiDevice_SetPowerState(spi_dev *d, uint32_t s) { return d ? IBUSPLAT_SetClkState(d->plat, s) : SPIDEV_ERR_NULL; }
uint32_t SpiDevice_SetGpioState(spi_dev *d, uint32_t s) { return d ? IBUSPLAT_SetGpioState(d->plat, s) : SPIDEV_ERR_NULL; }
uint32_t SpiDevice_SetBusVote(spi_dev *d, uint32_t s) { return d ? IBUSPLAT_SetPNOCVote(d->plat, s) : SPIDEV_ERR_NULL; }
bool SpiDevice_LastUsedBam(const spi_dev *d) { return d && d->bam; }

uint32_t SpiDevice_GetHwInfo(spi_dev *d, uint32_t out[5]) {
  if (!d || !out) return SPIDEV_ERR_NULL;
  out[1] = d->geo.input_fifo_words * 4;
  out[2] = d->geo.output_fifo_words * 4;
  out[3] = d->geo.input_block_words * 4;
  out[4] = d->geo.output_block_words * 4;
  return 0;
}

uint32_t SpiDevice_WriteRead(spi_dev *d, const SpiConfig *cfg, uint8_t *read, uint32_t rlen, const uint8_t *write,
                             uint32_t wlen) {
  if (!d) return SPIDEV_ERR_NULL;
  if (!cfg) return SPIDEV_ERR_NO_CONFIG;
  if (cfg->clock_mode == 1 && cfg->cs_mode == 1) return SPIDEV_ERR_BAD_CONFIG;
  if (!read) rlen = 0;
  if (!write) wlen = 0;
  if (!rlen && !wlen) return SPIDEV_ERR_NO_DATA;
  uint32_t n = cfg->bits_per_word & 0xFF;
  if ((n > 16 && (rlen % 4 || wlen % 4)) || (n > 8 && n <= 16 && (rlen % 2 || wlen % 2))) return SPIDEV_ERR_LENGTH;
  uint32_t actual = 0;
  uint32_t rc = IBUSPLAT_SetAppClkHz(d->plat, cfg->hz, &actual);
  if (rc) return rc;
  if (cfg->min_hz && actual < cfg->min_hz) return 0x03000001u;
  uint32_t b = base(d);
  d->wbuf = write;
  d->rbuf = read;
  d->wlen = wlen;
  d->rlen = rlen;
  d->wdone = d->rdone = d->out_allowed = d->bam_sides = 0;
  d->out_done = d->in_done = d->complete = d->polling_done = false;
  d->result = 0;
  d->bam = d->props.bam && (wlen > rlen ? wlen : rlen) >= d->props.bam_threshold;
  if (d->props.irq_mode) IBUSOS_ClearEvent(d->event);
  // Device parameters: the deassertion wait in core clock cycles.
  uint32_t hz = cfg->hz ? cfg->hz : 1;
  uint32_t period_ns = 1000000000u / hz;
  uint32_t wait = period_ns ? (cfg->deassert_ns + period_ns - 1) / period_ns : 1;
  uint32_t min_wait = (cfg->word8 & 0xFF) ? 2 : 1;
  if (wait < min_wait) wait = min_wait;
  if (wait > 64) wait = 64;
  HAL_yub_SpiDeviceParams dp = {(uint8_t)cfg->clock_polarity, (uint8_t)(cfg->phase == 0), (uint8_t)(cfg->word8 & 0xFF),
                                (uint8_t)(cfg->clock_mode == 1), (uint8_t)(cfg->cs_mode == 1), (uint8_t)cfg->cs_polarity,
                                (uint8_t)cfg->cs_index, (uint8_t)(cfg->word10 == 0), (uint8_t)(cfg->word13 == 1), wait};
  uint32_t div = n > 16 ? 4 : n > 8 ? 2 : 1;
  HAL_yub_SpiTransferParams tp = {n ? n : 8, (uint8_t)(n <= 16), (uint8_t)(n <= 16), 1,
                                  (uint8_t)(wlen && rlen ? 2 : wlen ? 1 : 0),
                                  (uint8_t)(d->bam ? HAL_YUB_IO_MODE_BAM : HAL_YUB_IO_MODE_BLOCK), wlen / div,
                                  rlen / div};
  to_state(b, HAL_YUB_RUNSTATE_RESET);
  HAL_yub_SpiSetDeviceParams(b, &dp);
  HAL_yub_SpiSetTransferParams(b, &tp);
  HAL_yub_SetRunState(b, HAL_YUB_RUNSTATE_RUN);
  if (d->bam) {
    // Receive descriptors first, so the input has room when the first
    // transmit descriptor reaches the core.
    wait_valid(b);
    uint32_t frc = 0;
    if (rlen) frc = IBUSPLAT_BamTransfer(d->plat, false, (uint32_t)(uintptr_t)read, rlen, 2, 0xC00, bam_done, d);
    if (!frc && wlen)
      frc = IBUSPLAT_BamTransfer(d->plat, true, (uint32_t)(uintptr_t)write, wlen, 1, 0xD00, bam_done, d);
    if (frc) {
      to_state(b, HAL_YUB_RUNSTATE_RESET);
      IBUSPLAT_BamReset(d->plat);
      return frc;
    }
  }
  if (d->props.irq_mode) {
    // The layer's wait is bounded: a completion that never comes is the
    // layer's time-out, not a caller held for ever.
    if (!d->complete && IBUSOS_Wait(d->event, kWaitMs) != 0 && !d->complete) finish(d, SPIDEV_ERR_TIMEOUT);
  } else {
    for (int i = 0; i < 400 && !d->complete; i++) {
      service(d);
      data(d);
      if (!d->complete) IBUSOS_BusyWait(1);
    }
    if (!d->complete) finish(d, SPIDEV_ERR_TIMEOUT);
  }
  if (d->result) {
    to_state(b, HAL_YUB_RUNSTATE_PAUSE);
    to_state(b, HAL_YUB_RUNSTATE_RESET);
    if (d->bam) IBUSPLAT_BamReset(d->plat);
  } else if (d->bam) {
    to_state(b, HAL_YUB_RUNSTATE_RESET);
  }
  return d->result;
}
