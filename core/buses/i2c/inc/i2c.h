/* The I2C master: each serial core with the I2C mini-core is a DAL device
 * whose reads, writes and batches run one at a time through the device's
 * queue; loaded applications reach it through the zubo I2C master calls. */
#ifndef I2C_H
#define I2C_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define I2C_INTERFACE_VERSION DAL_VERSION(1, 0)
#define DALDEVICEID_I2C_DEVICE_1 0x2000021u
#define DALDEVICEID_I2C_DEVICE_2 0x2000022u /* the BLSP core this build wires up */
#define DALDEVICEID_I2C_DEVICE_6 0x2000064u

#define I2C_READ 0u
#define I2C_WRITE 1u
#define I2C_SEQ_ALONE 0u
#define I2C_SEQ_FIRST 1u
#define I2C_SEQ_CONTINUE 2u
#define I2C_SEQ_LAST 3u

/* One segment of a transfer's buffer list. */
typedef struct {
  uint8_t *buffer;
  uint32_t length;
} I2cBuffDesc;

typedef struct {
  I2cBuffDesc *buffers; /* segments in order; together at least length bytes */
  uint32_t buffer_count;
  uint32_t length;
  uint8_t slave_address; /* 7 bits */
  uint8_t direction;
  uint8_t position;
  uint8_t reserved;
} I2cTransfer;

typedef struct {
  I2cTransfer *transfers;
  uint32_t count;
} I2cSequence;

typedef struct {
  uint32_t bus_khz;         /* default 100 */
  uint32_t byte_timeout_us; /* default 200 */
  uint32_t setting2;        /* bits 24-25 of the clock control */
  uint32_t setting1;        /* bits 26-27 */
} I2cClientConfig;

typedef struct {
  uint32_t result;
  uint32_t written;
  uint32_t read;
} I2cIoResult;

typedef void (*I2cCallback)(uint32_t result, void *context);

/* Device-layer results (a selection; the rest are composed codes). */
#define I2CDEV_ERR_INVALID_RUNSTATE 0x30000102u
#define I2CDEV_ERR_RUNSTATE 0x30000103u
#define I2CDEV_ERR_NOT_POWERED 0x30000105u
#define I2CDEV_ERR_BUS_BUSY 0x30000106u
#define I2CDEV_ERR_BUS_NOT_FREE 0x30000107u
#define I2CDEV_ERR_NOT_READY 0x30000108u
#define I2CDEV_ERR_NULL_HANDLE 0x3000010Au
#define I2CDEV_ERR_NULL_TRANSFER 0x3000010Bu
#define I2CDEV_ERR_NULL_SEQUENCE 0x3000010Du
#define I2CDEV_ERR_NULL_COUNT 0x3000010Fu
#define I2CDEV_ERR_NULL_RESULT 0x30000110u
#define I2CDEV_ERR_NULL_CALLBACK 0x30000111u
#define I2CDEV_ERR_NULL_ARGUMENT 0x30000112u
#define I2CDEV_ERR_WRONG_DIRECTION 0x30000113u
#define I2CDEV_ERR_BAM_TAGS 0x30000114u  /* BAM: the sequence's tags fill the tag buffer */
#define I2CDEV_ERR_BAM_EVENT 0x30000116u
#define I2CDEV_ERR_BUS_ERROR 0x10000000u /* | I2C status bits | state bits */
#define I2CDEV_ERR_ABORTED 0x20000000u   /* | the core's transfer result */
#define I2CDEV_ERR_CORE 0x30000000u      /* | error flags */
#define I2CDEV_STATUS_NACK 0x8u          /* in a bus error: not acknowledged */

/* Driver results. */
#define I2CDRV_ERR_NO_RECORD 0x40000017u
#define I2CDRV_ERR_NULL_HANDLE 0x40000018u
#define I2CDRV_ERR_NULL_TRANSFER 0x40000019u
#define I2CDRV_ERR_NULL_SEQUENCE 0x4000001Au
#define I2CDRV_ERR_NULL_OUT 0x4000001Bu
#define I2CDRV_ERR_NULL_RESULT 0x4000001Cu
#define I2CDRV_ERR_NULL_CALLBACK 0x4000001Du
#define I2CDRV_ERR_NULL_CONTEXT 0x4000001Eu

/* Slots 9 to 14 of the device's interface. */
typedef struct {
  DalInterface base;
  int (*Read)(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *moved);
  int (*Write)(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *moved);
  int (*BatchTransfer)(DalDeviceHandle *h, const I2cSequence *s, const I2cClientConfig *cfg, I2cIoResult *result);
  int (*AsyncRead)(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg, I2cIoResult *result,
                   I2cCallback cb, void *ctx);
  int (*AsyncWrite)(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg, I2cIoResult *result,
                    I2cCallback cb, void *ctx);
  int (*AsyncBatchTransfer)(DalDeviceHandle *h, const I2cSequence *s, const I2cClientConfig *cfg,
                            I2cIoResult *result, I2cCallback cb, void *ctx);
} I2cInterface;

/* The calls through a handle of an I2C device; -1 for another handle. */
int DalI2C_Read(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *moved);
int DalI2C_Write(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg, uint32_t *moved);
int DalI2C_BatchTransfer(DalDeviceHandle *h, const I2cSequence *s, const I2cClientConfig *cfg, I2cIoResult *r);
int DalI2C_AsyncRead(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg, I2cIoResult *r,
                     I2cCallback cb, void *ctx);
int DalI2C_AsyncWrite(DalDeviceHandle *h, const I2cTransfer *t, const I2cClientConfig *cfg, I2cIoResult *r,
                      I2cCallback cb, void *ctx);

/* ---- zubo I2C master (kernel calls 0x103C0 to 0x103C4) ---- */
#define ZUBO_I2CM_ID_BASE 0x103C0u
#define ZUBO_I2CM_ID_COUNT 5u
#define ZUBO_I2CM_OPEN 0x103C0u      /* (instance, handle*) */
#define ZUBO_I2CM_TRANSFER 0x103C1u  /* (handle, config*, {descriptor*, count, callback, context}) */
#define ZUBO_I2CM_POWER_ON 0x103C2u  /* (handle) */
#define ZUBO_I2CM_POWER_OFF 0x103C3u /* (handle) */
#define ZUBO_I2CM_CLOSE 0x103C4u     /* (handle) */

#define ZUBO_I2C_OK 0
#define ZUBO_I2C_ERR_INVALID (-60001)
#define ZUBO_I2C_ERR_INSTANCE (-60002)
#define ZUBO_I2C_ERR_NO_DEVICE (-60004)
#define ZUBO_I2C_ERR_OPEN (-60033)
#define ZUBO_I2C_ERR_CLOSE (-60035)
#define ZUBO_I2C_ERR_HANDLE (-60036)
#define ZUBO_I2C_ERR_CONFIG (-60037)
#define ZUBO_I2C_ERR_DESCRIPTOR (-60038)
#define ZUBO_I2C_ERR_COUNT (-60039)
#define ZUBO_I2C_ERR_CALLBACK (-60040)
#define ZUBO_I2C_ERR_BUFFER (-60041)
#define ZUBO_I2C_ERR_POWER_ON (-60042)
#define ZUBO_I2C_ERR_POWER_OFF (-60043)

#define ZUBO_I2C_FLAG_WRITE 0x4u
#define ZUBO_I2C_FLAG_READ 0x8u

typedef struct {
  uint32_t bus_khz;
  uint32_t slave_address;
  uint32_t unused;
  uint32_t byte_timeout_us; /* 0: 2500 */
  uint32_t setting_word3;
  uint32_t setting_word2;
} zubo_I2C_Config;

typedef struct {
  uint32_t buffer;
  uint32_t length;
  uint32_t unused;
  uint32_t flags;
} zubo_I2C_Descriptor;

int32_t zubo_I2CM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                          uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
/* For test boots: forgets every application's handles. */
void zubo_i2cm_reset(void);

#ifdef __cplusplus
}
#endif

#endif
