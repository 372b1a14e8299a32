// The BLSP serial cores (YUB cores with an SPI or I2C mini-core): run
// states, FIFO, block and BAM I/O modes, operational and error flags and
// their interrupt, and the buses behind them with real devices: a 24C256
// EEPROM on I2C, an echoing device and a register-map device on SPI. Every
// byte that crosses a bus is kept for tests to read back.
#ifndef BOARD_YUB_H
#define BOARD_YUB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Core 0 runs the SPI master, core 1 the I2C master. */
#define BOARD_YUB_SPI_BASE 0x078B5000u
#define BOARD_YUB_SPI_IRQ 127u
#define BOARD_YUB_I2C_BASE 0x078B6000u
#define BOARD_YUB_I2C_IRQ 128u
#define BOARD_YUB_SIZE 0x1000u
/* Their pipes on the BLSP BAM: output (consumer) and input (producer). */
#define BOARD_YUB_SPI_PIPE_OUT 12u
#define BOARD_YUB_SPI_PIPE_IN 13u
#define BOARD_YUB_I2C_PIPE_OUT 14u
#define BOARD_YUB_I2C_PIPE_IN 15u

/* FIFO geometry of both cores: blocks of 4 words, FIFOs of 8 blocks. */
#define BOARD_YUB_BLOCK_WORDS 4u
#define BOARD_YUB_FIFO_WORDS 32u

/* The devices: the EEPROM answers at 0x50 (two address bytes, 64-byte
 * pages, 32768 bytes); SPI chip select 0 echoes every byte it is sent;
 * chip select 1 is a register map: a first byte of 0x80 | r reads from
 * register r on, r alone writes from r on; register 0x0F reads 0x6B. */
#define BOARD_EEPROM_ADDRESS 0x50u
#define BOARD_EEPROM_SIZE 32768u
#define BOARD_EEPROM_PAGE 64u
#define BOARD_SPI_CS_LOOPBACK 0u
#define BOARD_SPI_CS_REGMAP 1u
#define BOARD_SPI_REGMAP_WHOAMI 0x0Fu
#define BOARD_SPI_REGMAP_WHOAMI_VALUE 0x6Bu

/* The battery charger answers at 0x12: the first byte written sets its
 * register pointer, reads and further writes go on from there. Its
 * registers start at 0 with each board; VBUS is bit 2 of 0x3C. The PMIC's
 * first GPIO (0xC0) is the charger's interrupt output, which pulses on each
 * VBUS change; without the charger that GPIO is VBUS itself.
 * The control socket says "vbus [0|1]" and "charger REG [VALUE]". */
#define BOARD_CHARGER_ADDRESS 0x12u
#define BOARD_CHARGER_VBUS_REG 0x3Cu
#define BOARD_CHARGER_VBUS_BIT 0x04u
#define BOARD_VBUS_PMIC_GPIO 0u
void board_charger_set(uint8_t reg, uint8_t value);
uint8_t board_charger_get(uint8_t reg);
/* An absent charger does not acknowledge its address (present by default;
 * from now on, for every board). */
void board_charger_present(int present);
void board_vbus_set(int present);
int board_vbus_get(void);
/* Whether the firmware has taken the last VBUS change: its PMIC interrupt
 * is no longer pending. A change made before that merges with the last one
 * in the latched interrupt, and the driver reads one level for both. */
int board_vbus_change_taken(void);
/* The USB controller model hears each VBUS change (lock held); null stops. */
typedef void (*board_vbus_listener)(void *ctx, int present);
void board_vbus_listen(board_vbus_listener fn, void *ctx);

/* One byte on a bus. I2C: START, the address byte, WRITE (master to
 * device), READ (device to master), NACK (not acknowledged), STOP. SPI:
 * one MOSI byte with the MISO byte returned for it, per chip select. */
typedef enum {
  BOARD_BUS_START = 1,
  BOARD_BUS_ADDRESS,
  BOARD_BUS_WRITE,
  BOARD_BUS_READ,
  BOARD_BUS_NACK,
  BOARD_BUS_STOP,
  BOARD_BUS_SPI,
} board_bus_kind;

typedef struct {
  uint8_t kind;
  uint8_t byte; /* I2C byte, or SPI MOSI */
  uint8_t miso; /* SPI only */
  uint8_t cs;   /* SPI only */
} board_bus_event;

/* Test controls; each takes the machine lock. The take calls return the
 * total kept (copying at most max) and forget it. */
uint32_t board_yub_bus_take(uint32_t core_base, board_bus_event *out, uint32_t max);
/* The raw output bytes the core received (the I2C tag stream). */
uint32_t board_yub_output_take(uint32_t core_base, uint8_t *out, uint32_t max);
/* A stalled core takes output but moves nothing on its bus (a device that
 * holds the clock low), until released. */
void board_yub_stall(uint32_t core_base, int stall);
void board_eeprom_read(uint32_t offset, uint8_t *out, uint32_t len);
uint8_t board_spi_regmap_get(uint8_t reg);

#ifdef __cplusplus
}
#endif

#endif
