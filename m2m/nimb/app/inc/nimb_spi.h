/* The nimb SPI API: a handle on an SPI master, opened by "/dev/SPI-<n>"
 * (n the bus instance, 1 to 6), set up by ioctl (mode 0, 1 MHz, 8-bit
 * words, chip select 0 until then); reads, writes and write-reads are
 * whole transfers. */
#ifndef NIMB_SPI_H
#define NIMB_SPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_SPI_HANDLES 8u
#define NIMB_SPI_MAX_TRANSFER 4096u

#define NIMB_SPI_IOCTL_CONFIG 1u /* argument: a nimb_spi_cfg */

#define NIMB_SPI_ERR_PARAM (-1)    /* bad handle, argument or command */
#define NIMB_SPI_ERR_TRANSFER (-3) /* the transfer failed */

typedef struct {
  uint32_t mode;          /* 0 to 3: clock polarity in bit 1, phase in bit 0 */
  uint32_t hz;            /* clock, 1 to 50000000 */
  uint32_t bits_per_word; /* 4 to 32 */
  uint32_t cs_index;      /* chip select 0 to 3 */
} nimb_spi_cfg;

typedef struct nimb_spi_record *nimb_spi_handle;
#define NIMB_SPI_HANDLE_INVALID ((nimb_spi_handle)(intptr_t)-1)

nimb_spi_handle nimb_spi_open(const char *path, uint32_t flags, ...);
int32_t nimb_spi_close(nimb_spi_handle handle);
/* The byte count moved, or an error. */
int32_t nimb_spi_read(nimb_spi_handle handle, void *buffer, uint32_t size);
int32_t nimb_spi_write(nimb_spi_handle handle, const void *buffer, uint32_t length);
/* Writes and reads in one transfer (full duplex): the bytes read, or an error. */
int32_t nimb_spi_write_read(nimb_spi_handle handle, const void *write, uint32_t write_length, void *read,
                            uint32_t read_length);
int32_t nimb_spi_ioctl(nimb_spi_handle handle, uint32_t command, uintptr_t argument);

#ifdef __cplusplus
}
#endif

#endif
