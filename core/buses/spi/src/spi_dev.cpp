// The SPI device layer: validates a transfer, sets the core clock, programs
// the SPI and transfer registers, moves the data through the FIFOs (block
// mode, interrupt halves) or the BAM pipes, and reports one result.
#include <string.h>

#include "board.h"
#include "hal_yub.h"
#include "ibusos.h"
#include "memheap.h"
#include "spi_dev.h"
#include "spi_log.h"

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
  uint32_t result;
  bool polling_done;
  uint32_t w_expected, r_expected, w_reported, r_reported;  // BAM completions
  uint32_t *ce_va;  // the batch's command-element lists, while one runs
  uint32_t ce_pa;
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

// Each element's data ends its transfer on both pipes (EOT), so a side is
// complete once every element that moves data that way has reported.
void bam_done(uint32_t tag, uint32_t status, void *ctx) {
  auto *d = static_cast<spi_dev *>(ctx);
  if (status) {
    finish(d, status);
    return;
  }
  if (tag & 1) {
    SPI_LOG_INFO(0, "spiDeviceBamCallBack: Write Tag Callback\n");
    d->w_reported++;
  }
  if (tag & 2) {
    SPI_LOG_INFO(0, "spiDeviceBamCallBack: Read Tag Callback\n");
    d->r_reported++;
  }
  if (d->w_reported >= d->w_expected && d->r_reported >= d->r_expected) finish(d, 0);
}

}  // namespace

uint32_t SpiDevice_Init(const spi_props *props, spi_dev **out) {
  if (!props || !out) {
    SPI_LOG_ERROR(0, "SpiDevice_Init: NULL pointer passed");
    return SPIDEV_ERR_NULL;
  }
  auto *d = static_cast<spi_dev *>(sys_malloc(sizeof(spi_dev)));
  if (!d) {
    SPI_LOG_ERROR(1, "SpiDevice_Init: IBUSOS_Malloc failed (0x%lx)", IBUSOS_ERROR_MEM_MALLOC_FAILED);
    return IBUSOS_ERROR_MEM_MALLOC_FAILED;
  }
  memset(d, 0, sizeof *d);
  d->props = *props;
  uint32_t rc = IBUSPLAT_InitTarget(props->id, &d->plat);
  if (rc) {
    SPI_LOG_ERROR(1, "SpiDevice_Init: IBUSPLAT_InitTarget failed (0x%lx)", rc);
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
    if ((rc = IBUSOS_CreateEvent(&d->event)) != 0) {
      SPI_LOG_ERROR(1, "SpiDevice_Init: IBUSOS_CreateEvent failed (0x%lx)", rc);
      SpiDevice_DeInit(d);
      return rc;
    }
    if ((rc = IBUSOS_RegisterISTHooks(props->id, service, d, data, d)) != 0) {
      SPI_LOG_ERROR(1, "SpiDevice_Init: IBUSOS_RegisterISTHooks failed (0x%lx)", rc);
      SpiDevice_DeInit(d);
      return rc;
    }
    d->made |= 4 | 8;
  }
  IBUSPLAT_SetClkState(d->plat, IBUSPLAT_CLOCK_OFF);
  *out = d;
  return 0;
}

uint32_t SpiDevice_DeInit(spi_dev *d) {
  if (!d) {
    SPI_LOG_ERROR(0, "SpiDevice_DeInit: NULL pointer passed");
    return SPIDEV_ERR_NULL;
  }
  uint32_t first = 0;
  if (d->made & 8 && (first = IBUSOS_UnRegisterISTHooks(d->props.id)) != 0)
    SPI_LOG_ERROR(1, "SpiDevice_DeInit: IBUSOS_UnRegisterISTHooks failed (0x%lx)", first);
  if (d->event) {
    uint32_t rc = IBUSOS_CloseHandle(d->event);
    if (rc) SPI_LOG_ERROR(1, "SpiDevice_DeInit: IBUSOS_CloseHandle failed (0x%lx)", rc);
    if (!first) first = rc;
  }
  if (d->made & 1) {
    uint32_t rc = IBUSPLAT_DeInitTarget(d->plat);
    if (rc) SPI_LOG_ERROR(1, "SpiDevice_DeInit: IBUSPLAT_DeInitTarget failed (0x%lx)", rc);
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

namespace {

uint32_t validate(const SpiConfig *cfg, const SpiBatchTransfer &t) {
  if (!cfg) return SPIDEV_ERR_NO_CONFIG;
  if (cfg->clock_mode == 1 && cfg->cs_mode == 1) {
    SPI_LOG_ERROR(0, "SPI_CLK_ALWAYS_ON and SPI_CS_KEEP_ASSERTED cannot both be selected");
    return SPIDEV_ERR_BAD_CONFIG;
  }
  uint32_t rlen = t.read ? t.read_len : 0, wlen = t.write ? t.write_len : 0;
  if (!rlen && !wlen) {
    SPI_LOG_ERROR(0, "read and write parameters cannot both be NULL");
    return SPIDEV_ERR_NO_DATA;
  }
  uint32_t n = cfg->bits_per_word & 0xFF;
  if ((n > 16 && (rlen % 4 || wlen % 4)) || (n > 8 && n <= 16 && (rlen % 2 || wlen % 2))) {
    SPI_LOG_ERROR(2, "incompatible N (%d) and buffer length (%d)", n, rlen % 4 ? rlen : wlen);
    return SPIDEV_ERR_LENGTH;
  }
  return 0;
}

// Element i's two command-element lists in the batch's region: the reset
// list (one element) and the settings list.
constexpr uint32_t kCeBytes = 16, kCePerElement = 1 + HAL_YUB_SPI_SETTINGS_WRITES;

uint32_t queue_cmd_descs(spi_dev *d, uint32_t i, const HAL_yub_SpiDeviceParams &dp,
                         const HAL_yub_SpiTransferParams &tp) {
  uint8_t *ce = reinterpret_cast<uint8_t *>(d->ce_va) + i * kCePerElement * kCeBytes;
  uint32_t pa = d->ce_pa + i * kCePerElement * kCeBytes;
  uint32_t core = d->props.core_pa;
  bam_fill_ce(ce, 0, core + HAL_YUB_STATE, 0, 0, 0x3, 0);
  HAL_yub_RegWrite w[HAL_YUB_SPI_SETTINGS_WRITES];
  uint32_t n = HAL_yub_SpiSettingsWrites(base(d), &dp, &tp, w);
  for (uint32_t k = 0; k < n; k++) bam_fill_ce(ce + kCeBytes, k, core + w[k].offset, 0, w[k].value, w[k].mask, 0);
  const uint32_t flags = BAM_IOVEC_FLAG_CMD | BAM_IOVEC_FLAG_NWD;
  uint32_t rc = IBUSPLAT_BamTransfer(d->plat, true, pa, kCeBytes, 1, flags, bam_done, d);
  if (!rc) rc = IBUSPLAT_BamTransfer(d->plat, true, pa + kCeBytes, n * kCeBytes, 1, flags, bam_done, d);
  if (!rc) SPI_LOG_INFO(0, "spiDeviceBamQueueCmdDescs: Cmd Desc Queued\n");
  return rc;
}

// Sets the clock and the core up for one element and, with BAM, queues its
// descriptors; only the last element of a batch asks for the interrupt.
uint32_t start_transfer(spi_dev *d, const SpiConfig *cfg, const SpiBatchTransfer &t, uint32_t i, bool last) {
  uint8_t *read = t.read_len ? t.read : nullptr;
  const uint8_t *write = t.write_len ? t.write : nullptr;
  uint32_t rlen = read ? t.read_len : 0, wlen = write ? t.write_len : 0;
  if (d->props.irq_mode) IBUSOS_ClearEvent(d->event);
  uint32_t actual = 0;
  uint32_t rc = IBUSPLAT_SetAppClkHz(d->plat, cfg->hz, &actual);
  if (rc) {
    SPI_LOG_ERROR(1, "configure_frequency: IBUSPLAT_SetAppClkHz failed (0x%lx)", rc);
    return rc;
  }
  if (cfg->min_hz && actual < cfg->min_hz) {
    SPI_LOG_ERROR(0, "failed to set frequency within specified parameters");
    return 0x03000001u;
  }
  uint32_t b = base(d);
  if (last) {
    d->wbuf = write;
    d->rbuf = read;
    d->wlen = wlen;
    d->rlen = rlen;
  }
  // Device parameters: the deassertion wait in core clock cycles.
  uint32_t n = cfg->bits_per_word & 0xFF;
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
  if (d->bam && d->ce_va) {
    rc = queue_cmd_descs(d, i, dp, tp);
    if (rc) {
      SPI_LOG_ERROR(1, "start_transfer: setYubTransferParms failed (0x%lx)", rc);
      return rc;
    }
  } else {
    to_state(b, HAL_YUB_RUNSTATE_RESET);
    HAL_yub_SpiSetDeviceParams(b, &dp);
    HAL_yub_SpiSetTransferParams(b, &tp);
    // A BAM transfer masks the service interrupts and no reset state
    // unmasks them: block mode lives on them, so it opens them again.
    if (!d->bam) HAL_yub_SetServiceMask(b, 0);
    HAL_yub_SetRunState(b, HAL_YUB_RUNSTATE_RUN);
    if (d->bam) wait_valid(b);
  }
  if (!d->bam) return 0;
  // Receive descriptors first, so the input has room when the first
  // transmit descriptor reaches the core.
  uint32_t rx_flags = last ? BAM_IOVEC_FLAG_EOT | BAM_IOVEC_FLAG_INT : 0;
  // The engine takes a command descriptor only behind one that waits for
  // the data to drain (NWD, which goes with EOT), so the data of an element
  // whose successor's lists follow ends its transfer without interrupt.
  uint32_t tx_flags = last ? BAM_IOVEC_FLAG_NWD | BAM_IOVEC_FLAG_EOT | BAM_IOVEC_FLAG_INT
                           : (d->ce_va ? BAM_IOVEC_FLAG_NWD | BAM_IOVEC_FLAG_EOT : 0);
  if (rlen) rc = IBUSPLAT_BamTransfer(d->plat, false, (uint32_t)(uintptr_t)read, rlen, 2, rx_flags, bam_done, d);
  if (!rc && wlen) rc = IBUSPLAT_BamTransfer(d->plat, true, (uint32_t)(uintptr_t)write, wlen, 1, tx_flags, bam_done, d);
  return rc;
}

uint32_t wait_for_completion(spi_dev *d) {
  uint32_t b = base(d);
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
    if (!d->complete) {
      SPI_LOG_ERROR(0, "wait_for_completion: timeout while polling");
      finish(d, SPIDEV_ERR_TIMEOUT);
    }
  }
  if (d->result) {
    SPI_LOG_ERROR(1, "wait_for_completion: transferResult = 0x%lx", d->result);
    to_state(b, HAL_YUB_RUNSTATE_PAUSE);
    to_state(b, HAL_YUB_RUNSTATE_RESET);
  } else if (d->bam) {
    to_state(b, HAL_YUB_RUNSTATE_RESET);
  }
  return d->result;
}

void reset_progress(spi_dev *d) {
  d->wbuf = nullptr;
  d->rbuf = nullptr;
  d->wlen = d->rlen = d->wdone = d->rdone = d->out_allowed = 0;
  d->w_expected = d->r_expected = d->w_reported = d->r_reported = 0;
  d->out_done = d->in_done = d->complete = d->polling_done = false;
  d->result = 0;
}

}  // namespace

uint32_t SpiDevice_BatchTransfer(spi_dev *d, const SpiBatchTransfer *list, uint32_t count, const SpiConfig *cfg,
                                 uint32_t *completed) {
  if (!d) return SPIDEV_ERR_NULL;
  if (!list || !completed) return SPIDEV_ERR_NULL_LIST;
  if (!count) return SPIDEV_ERR_EMPTY_BATCH;
  *completed = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (uint32_t rc = validate(cfg, list[i])) return rc;
    uint32_t r = list[i].read ? list[i].read_len : 0, w = list[i].write ? list[i].write_len : 0;
    total += w > r ? w : r;
  }
  reset_progress(d);
  d->bam = d->props.bam && total >= d->props.bam_threshold;
  // Command-element lists let the whole batch be queued at once; they live
  // until its one completion.
  const bool chained = d->bam && d->props.cmd_desc;
  void *region = nullptr;
  if (chained) {
    uint32_t virt = 0;
    if (IBUSOS_PhysMemAlloc(count * kCePerElement * kCeBytes, &region, &d->ce_pa, &virt) != 0) {
      SPI_LOG_ERROR(1, "start_transfer: setYubDeviceParms failed (0x%lx)", IBUSOS_ERROR_MEM_MALLOC_FAILED);
      return IBUSOS_ERROR_MEM_MALLOC_FAILED;
    }
    d->ce_va = reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(virt));
  }
  // What completes the batch is known before any of it is queued.
  auto expect = [d](const SpiBatchTransfer &t) {
    d->w_expected += t.write && t.write_len ? 1 : 0;
    d->r_expected += t.read && t.read_len ? 1 : 0;
  };
  if (chained)
    for (uint32_t i = 0; i < count; i++) expect(list[i]);
  uint32_t rc = 0;
  for (uint32_t i = 0; i < count && !rc; i++) {
    bool last = !chained || i + 1 == count;
    if (!chained) {
      reset_progress(d);
      expect(list[i]);
    }
    rc = start_transfer(d, cfg, list[i], i, last);
    if (rc) {
      to_state(base(d), HAL_YUB_RUNSTATE_RESET);
      break;
    }
    if (!last) continue;
    rc = wait_for_completion(d);
    if (!rc) *completed = chained ? count : *completed + 1;
  }
  if (rc && d->bam) IBUSPLAT_BamReset(d->plat);
  if (region) IBUSOS_PhysMemFree(region);
  d->ce_va = nullptr;
  return rc;
}

uint32_t SpiDevice_WriteRead(spi_dev *d, const SpiConfig *cfg, uint8_t *read, uint32_t rlen, const uint8_t *write,
                             uint32_t wlen) {
  SpiBatchTransfer one = {read, rlen, write, wlen};
  uint32_t completed = 0;
  return SpiDevice_BatchTransfer(d, &one, 1, cfg, &completed);
}
