/* The serial-core HAL: the only code that touches a YUB core's registers
 * (run states, I/O modes, FIFOs, the SPI and I2C mini-cores). Every call
 * takes the core's mapped base. */
#ifndef HAL_YUB_H
#define HAL_YUB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The core's own register names. */
#define YUB_CONFIG 0x000u
#define YUB_STATE 0x004u
#define YUB_IO_MODES 0x008u
#define YUB_OPERATIONAL_MASK 0x028u
#define I2C_MASTER_CONFIG 0x408u

#define HAL_YUB_CONFIG 0x000u
#define HAL_YUB_STATE 0x004u
#define HAL_YUB_IO_MODES 0x008u
#define HAL_YUB_SW_RESET 0x00Cu
#define HAL_YUB_OPERATIONAL 0x018u
#define HAL_YUB_ERROR_FLAGS 0x01Cu
#define HAL_YUB_OPERATIONAL_MASK 0x028u
#define HAL_YUB_HW_WORD 0x030u
#define HAL_YUB_OUTPUT_COUNT 0x100u
#define HAL_YUB_OUTPUT_COUNT_PROGRESS 0x104u
#define HAL_YUB_OUTPUT_FIFO 0x110u
#define HAL_YUB_OUTPUT_WRITE_COUNT 0x150u
#define HAL_YUB_OUTPUT_WRITE_PROGRESS 0x154u
#define HAL_YUB_INPUT_COUNT 0x200u
#define HAL_YUB_INPUT_COUNT_PROGRESS 0x204u
#define HAL_YUB_INPUT_READ_COUNT 0x208u
#define HAL_YUB_INPUT_READ_PROGRESS 0x20Cu
#define HAL_YUB_INPUT_FIFO_COUNT 0x214u
#define HAL_YUB_INPUT_FIFO 0x218u
#define HAL_YUB_SPI_CONFIG 0x300u
#define HAL_YUB_SPI_IO_CONTROL 0x304u
#define HAL_YUB_SPI_DEASSERT_WAIT 0x310u
#define HAL_YUB_I2C_CLK_CTL 0x400u
#define HAL_YUB_I2C_STATUS 0x404u
#define HAL_YUB_I2C_MASTER_CONFIG 0x408u
#define HAL_YUB_I2C_BUS_CLEAR 0x40Cu

#define HAL_YUB_RUNSTATE_RESET 0u
#define HAL_YUB_RUNSTATE_RUN 1u
#define HAL_YUB_RUNSTATE_PAUSE 3u
#define HAL_YUB_RUNSTATE_INVALID 255u

#define HAL_YUB_IO_MODE_FIFO 0u
#define HAL_YUB_IO_MODE_BLOCK 1u
#define HAL_YUB_IO_MODE_BAM 3u

#define HAL_YUB_MINI_CORE_SPI 1u
#define HAL_YUB_MINI_CORE_I2C 2u

/* Operational flags. */
#define HAL_YUB_OP_OUTPUT_SERVICE 0x100u
#define HAL_YUB_OP_INPUT_SERVICE 0x200u
#define HAL_YUB_OP_OUTPUT_DONE 0x400u
#define HAL_YUB_OP_INPUT_DONE 0x800u
#define HAL_YUB_OP_OUTPUT_BLOCK 0x1000u
#define HAL_YUB_OP_INPUT_BLOCK 0x2000u
#define HAL_YUB_OP_ACK_MASK 0xCFF0u
#define HAL_YUB_ERROR_MASK 0xBCu

/* I2C status bits. */
#define HAL_YUB_I2C_BUS_ACTIVE 0x100u
#define HAL_YUB_I2C_ERROR_MASK 0x38000FCu
#define HAL_YUB_I2C_PACKET_NACKED 0x8u   /* the address or a data byte was not acknowledged */
#define HAL_YUB_I2C_INVALID_TAG 0x800000u

typedef struct {
  uint32_t input_block_words, output_block_words, input_fifo_words, output_fifo_words, hw_word;
} HAL_yub_FifoGeometry;

/* Device parameters of an SPI transfer (from the SPI device layer). */
typedef struct {
  uint8_t clock_polarity, phase_zero, word8_flag, clock_always_on, keep_asserted, cs_polarity, cs_index;
  uint8_t flag_word10, flag_word13;
  uint32_t deassert_wait; /* cycles */
} HAL_yub_SpiDeviceParams;

typedef struct {
  uint32_t n;           /* bits per word */
  uint8_t pack, unpack, bit_shift, direction, io_mode;
  uint32_t output_count, input_count; /* words */
} HAL_yub_SpiTransferParams;

/* One register write of a command-element list: offset in the core, value
 * and the bits it changes. */
typedef struct {
  uint32_t offset, value, mask;
} HAL_yub_RegWrite;
#define HAL_YUB_SPI_SETTINGS_WRITES 10u

/* The SPI set-up of one transfer as register writes, ending with the run
 * state: the mini-core, the device and transfer parameters (the other chip
 * selects' polarity bits read from the live register). Returns the count. */
uint32_t HAL_yub_SpiSettingsWrites(uint32_t base, const HAL_yub_SpiDeviceParams *dp,
                                   const HAL_yub_SpiTransferParams *tp, HAL_yub_RegWrite *out);

void HAL_yub_Reset(uint32_t base, const char **version);
uint32_t HAL_yub_IsStateValid(uint32_t base);
uint32_t HAL_yub_GetRunState(uint32_t base);
uint32_t HAL_yub_SetRunState(uint32_t base, uint32_t state);
uint32_t HAL_yub_SetRunStateI2c(uint32_t base, uint32_t state); /* state 0 writes 2 twice */
void HAL_yub_GetIoModes(uint32_t base, uint32_t *out_mode, uint32_t *in_mode);
/* One side's mode (FIFO, block or BAM); that side's counts are cleared. */
void HAL_yub_SetOutputMode(uint32_t base, uint32_t mode);
void HAL_yub_SetInputMode(uint32_t base, uint32_t mode);
void HAL_yub_SetIoModes(uint32_t base, uint32_t out_mode, uint32_t in_mode, uint32_t bit_shift, uint32_t pack,
                        uint32_t unpack);
void HAL_yub_GetFifoGeometry(uint32_t base, HAL_yub_FifoGeometry *out);
uint32_t HAL_yub_SetOutputCountMode(uint32_t base, uint32_t mode, uint32_t count, uint32_t extended);
uint32_t HAL_yub_SetInputCountMode(uint32_t base, uint32_t mode, uint32_t count, uint32_t extended);
uint32_t HAL_yub_SetOutputCount(uint32_t base, uint32_t count);
uint32_t HAL_yub_SetInputCount(uint32_t base, uint32_t count);
void HAL_yub_WriteFifo(uint32_t base, uint32_t word);
uint32_t HAL_yub_ReadFifo(uint32_t base);
uint32_t HAL_yub_GetInputFifoCount(uint32_t base);
uint32_t HAL_yub_GetOperational(uint32_t base);
uint32_t HAL_yub_AckOperational(uint32_t base, uint32_t flags);
uint32_t HAL_yub_GetErrorFlags(uint32_t base);
uint32_t HAL_yub_ClearErrorFlags(uint32_t base, uint32_t flags);
void HAL_yub_SetServiceMask(uint32_t base, uint32_t mask);
void HAL_yub_SetMiniCore(uint32_t base, uint32_t core);
void HAL_yub_SetTcsr(uint32_t tcsr_reg, uint32_t mask, uint32_t shift);
uint32_t HAL_yub_TransferResult(uint32_t base);
void HAL_yub_I2cInit(uint32_t base);
void HAL_yub_I2cFlush(uint32_t base);
uint32_t HAL_yub_I2cSetClock(uint32_t base, uint32_t input_khz, uint32_t bus_khz, uint32_t setting1,
                             uint32_t setting2);
/* The register value HAL_yub_I2cSetClock would write, or its error code. */
uint32_t HAL_yub_I2cClockValue(uint32_t input_khz, uint32_t bus_khz, uint32_t setting1, uint32_t setting2,
                               uint32_t *value);
void HAL_yub_I2cBusClear(uint32_t base);
uint32_t HAL_yub_I2cStatus(uint32_t base);
uint32_t HAL_yub_I2cBusActive(uint32_t base);
uint32_t HAL_yub_I2cReady(uint32_t base);
uint32_t HAL_yub_I2cClockForcedLow(uint32_t base);
/* The polarity bit of one chip-select line, unless the register owns them (bit 11). */
void HAL_yub_SpiSetCsPolarity(uint32_t base, uint32_t cs_index, uint32_t polarity);
void HAL_yub_SpiSetDeviceParams(uint32_t base, const HAL_yub_SpiDeviceParams *p);
void HAL_yub_SpiSetTransferParams(uint32_t base, const HAL_yub_SpiTransferParams *p);

#ifdef __cplusplus
}
#endif

#endif
