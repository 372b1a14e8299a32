/* The SPI master: each serial core with the SPI mini-core is a DAL device
 * whose clients' transfers run one at a time from the device's queue;
 * loaded applications reach it through the zubo SPI master calls. */
#ifndef SPI_H
#define SPI_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPI_INTERFACE_VERSION DAL_VERSION(1, 0)
#define DALDEVICEID_SPI_DEVICE_1 0x2000048u /* the BLSP core this build wires up */

/* The per-client transfer configuration (seventeen words). */
typedef struct {
  uint32_t clock_mode;      /* 1: clock always on */
  uint32_t clock_polarity;
  uint32_t phase;           /* 1 for SPI modes 0 and 2 */
  uint32_t deassert_ns;
  uint32_t min_hz;
  uint32_t hz;
  uint32_t cs_polarity;
  uint32_t cs_mode;         /* 1: keep asserted */
  uint32_t word8;
  uint32_t cs_index;
  uint32_t word10;
  uint32_t bits_per_word;
  uint32_t word12;
  uint32_t word13;
  uint32_t reserved[3];
} SpiConfig;

/* Transfer states. */
#define SPI_TRANSFER_QUEUED 1u
#define SPI_TRANSFER_DONE 2u
#define SPI_TRANSFER_RUNNING 3u
#define SPI_TRANSFER_FAILED 4u
#define SPI_TRANSFER_UNKNOWN 7u
#define SPI_QUEUE_FULL 6u
#define SPI_NOTHING_TO_MOVE 8u

/* Device-layer results. */
#define SPIDEV_ERR_NO_CONFIG 0x03000002u
#define SPIDEV_ERR_BAD_CONFIG 0x03000003u
#define SPIDEV_ERR_NO_DATA 0x03000004u
#define SPIDEV_ERR_LENGTH 0x03000005u
#define SPIDEV_ERR_RUNSTATE 0x03000006u
#define SPIDEV_ERR_NULL 0x03000007u
#define SPIDEV_ERR_NULL_LIST 0x03000008u
#define SPIDEV_ERR_EMPTY_BATCH 0x03000009u
#define SPIDEV_ERR_TIMEOUT 0x0300000Au

typedef void (*SpiCallback)(uint32_t state, void *context);

/* Slots 9 to 19 of the device's interface (the buffers are in RAM). */
typedef struct {
  DalInterface base;
  int (*InputBlockSize)(DalDeviceHandle *h);
  int (*OutputBlockSize)(DalDeviceHandle *h);
  int (*ConfigureDevice)(DalDeviceHandle *h, const SpiConfig *cfg);
  int (*GetConfig)(DalDeviceHandle *h, SpiConfig *cfg);
  int (*StartTransfer)(DalDeviceHandle *h, const uint8_t *write, uint32_t write_len, uint8_t *read, uint32_t read_len,
                       uint32_t *transfer_id);
  int (*GetTransferStatus)(DalDeviceHandle *h, uint32_t transfer_id);
  /* Slots 15 to 17: the read, write and write-read forms of slot 13. */
  int (*Read)(DalDeviceHandle *h, uint8_t *read, uint32_t read_len, uint32_t *transfer_id);
  int (*Write)(DalDeviceHandle *h, const uint8_t *write, uint32_t write_len, uint32_t *transfer_id);
  int (*WriteRead)(DalDeviceHandle *h, const uint8_t *write, uint32_t write_len, uint8_t *read, uint32_t read_len,
                   uint32_t *transfer_id);
  int (*StartTransferAsync)(DalDeviceHandle *h, const uint8_t *write, uint32_t write_len, uint8_t *read,
                            uint32_t read_len, SpiCallback cb, void *ctx, uint32_t *transfer_id);
  int (*CancelTransfer)(DalDeviceHandle *h);
} SpiInterface;

int DalSpi_ConfigureDevice(DalDeviceHandle *h, const SpiConfig *cfg);
/* The transfer's state (2 done, 4 failed). */
int DalSpi_Transfer(DalDeviceHandle *h, const uint8_t *write, uint32_t write_len, uint8_t *read, uint32_t read_len);
int DalSpi_TransferAsync(DalDeviceHandle *h, const uint8_t *write, uint32_t write_len, uint8_t *read,
                         uint32_t read_len, SpiCallback cb, void *ctx);
/* Ends every transfer still queued (state 4); the running one completes. */
int DalSpi_CancelTransfer(DalDeviceHandle *h);
/* Whether the device's last transfer went through BAM (for tests). */
int DalSpi_LastUsedBam(DalDeviceHandle *h);

/* ---- zubo SPI master (kernel calls 0x103A2 to 0x103AB) ---- */
#define ZUBO_SPIM_ID_BASE 0x103A2u
#define ZUBO_SPIM_ID_COUNT 10u
#define ZUBO_SPIM_OPEN 0x103A2u        /* (instance 1 to 24, handle*) */
#define ZUBO_SPIM_FULL_DUPLEX 0x103A3u /* (handle, config*, {descriptor*, callback, context}) */
#define ZUBO_SPIM_POWER_ON 0x103A4u    /* (handle) */
#define ZUBO_SPIM_POWER_OFF 0x103A5u   /* (handle) */
#define ZUBO_SPIM_CLOSE 0x103A6u       /* (handle) */

#define ZUBO_SPI_ERR_INVALID (-70002)
#define ZUBO_SPI_ERR_CONFIG (-70004)
#define ZUBO_SPI_ERR_TRANSFER (-70005)
#define ZUBO_SPI_ERR_NO_DEVICE (-70006)
#define ZUBO_SPI_ERR_DETACH (-70007)
#define ZUBO_SPI_ERR_POWER_ON (-70008)
#define ZUBO_SPI_ERR_POWER_OFF (-70009)
#define ZUBO_SPI_ERR_BUFFER (-70010)

typedef struct {
  uint32_t mode;
  uint32_t cs_polarity;
  uint8_t unused;
  uint8_t bits_per_word;
  uint8_t cs_index;
  uint8_t pad;
  uint32_t hz;
  uint32_t deassert_ns;
  uint32_t cs_mode;
  uint32_t word13;
} zubo_SPI_Config;

typedef struct {
  uint32_t tx;
  uint32_t rx;
  uint32_t length;
} zubo_SPI_Descriptor;

int32_t zubo_SPIM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                          uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
void zubo_spim_reset(void);

#ifdef __cplusplus
}
#endif

#endif
