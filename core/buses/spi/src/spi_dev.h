// The SPI device layer: one transfer at a time on one SPI core, in block
// mode through the FIFOs or through the core's two BAM pipes.
#ifndef SPI_DEV_H
#define SPI_DEV_H

#include <stdint.h>

#include "spi.h"
#include "spi_plat.h"

struct spi_dev;
uint32_t SpiDevice_Init(const spi_props *props, spi_dev **out);
uint32_t SpiDevice_DeInit(spi_dev *d);
uint32_t SpiDevice_SetPowerState(spi_dev *d, uint32_t state);
uint32_t SpiDevice_SetGpioState(spi_dev *d, uint32_t state);
uint32_t SpiDevice_SetBusVote(spi_dev *d, uint32_t state);
uint32_t SpiDevice_WriteRead(spi_dev *d, const SpiConfig *cfg, uint8_t *read, uint32_t read_len, const uint8_t *write,
                             uint32_t write_len);
// One element of a batch: read buffer and length, write buffer and length.
struct SpiBatchTransfer {
  uint8_t *read;
  uint32_t read_len;
  const uint8_t *write;
  uint32_t write_len;
};
// Elements run in order with one configuration; with BAM and command
// descriptors the batch is queued whole and waited for once. completed
// counts the elements known done.
uint32_t SpiDevice_BatchTransfer(spi_dev *d, const SpiBatchTransfer *list, uint32_t count, const SpiConfig *cfg,
                                 uint32_t *completed);
uint32_t SpiDevice_GetHwInfo(spi_dev *d, uint32_t out[5]);
bool SpiDevice_LastUsedBam(const spi_dev *d);

#endif
