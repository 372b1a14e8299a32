/* The SPMI bus driver: DAL string device "DALDEVICEID_SPMI_DEVICE", register
 * access to the PMIC's peripherals through the PMIC arbiter's channels, and
 * the peripherals' interrupts dispatched from the arbiter's bus interrupt. */
#ifndef SPMI_H
#define SPMI_H

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPMI_DEVICE_NAME "DALDEVICEID_SPMI_DEVICE"
#define SPMI_INTERFACE_VERSION DAL_VERSION(2, 0)

/* Results of the bus core and the hardware layer. */
#define SPMI_SUCCESS 0
#define SPMI_FAILURE_CHANNEL_BUSY 1
#define SPMI_FAILURE_BUS_ERROR 2
#define SPMI_FAILURE_COMMAND_NOT_SUPPORTED 3
#define SPMI_FAILURE_NOT_OWNER 4
#define SPMI_FAILURE_TRANSACTION_DENIED 5
#define SPMI_FAILURE_TRANSACTION_DROPPED 6
#define SPMI_FAILURE_TRANSACTION_FAILED 7
#define SPMI_FAILURE_TIMEOUT 8
#define SPMI_FAILURE_SERIAL_CLK_OFF 9
#define SPMI_FAILURE_AHB_CLK_OFF 10
#define SPMI_FAILURE_RESOURCE 11
#define SPMI_FAILURE_NULL_ARGUMENT 12
#define SPMI_FAILURE_CONFIG 13
#define SPMI_FAILURE_NOT_INITIALISED 14
#define SPMI_FAILURE_NULL_DATA 15
#define SPMI_FAILURE_INVALID_BUS 18
#define SPMI_FAILURE_INVALID_CHANNEL 25
#define SPMI_FAILURE_RESERVED_CHANNEL 26
#define SPMI_FAILURE_NO_CHANNEL 27
#define SPMI_FAILURE_HANDLE_NOT_FOUND 29

/* An interrupt handler: (context, the peripheral's status bits that are
 * in the registered mask). Runs in interrupt context. */
typedef void (*SpmiIsr)(void *context, uint32_t bits);

typedef struct {
  uint8_t bus;
  uint16_t channel;
  uint16_t id;
} SpmiIsrHandle;

/* Slots 9 to 15. */
typedef struct {
  DalInterface base;
  int (*ReadLong)(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t address, uint8_t *data,
                  uint32_t length, uint32_t *bytes_done);
  int (*WriteLong)(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t address, const uint8_t *data,
                   uint32_t length);
  int (*ExecCommand)(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t command);
  int (*RegisterIsr)(DalDeviceHandle *h, uint32_t periph_id, uint32_t mask, SpmiIsr isr, void *context);
  int (*UnregisterIsr)(DalDeviceHandle *h, uint32_t periph_id, uint32_t mask);
  int (*ReadModifyWriteLongByte)(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t address,
                                 uint32_t value, uint32_t mask, uint8_t *read_back);
  int (*ConfigureFetcherChannel)(DalDeviceHandle *h, uint32_t periph_id, uint32_t enable, uint32_t *channel_out);
} SpmiInterface;

/* The calls through a handle of the device; another device's handle
 * answers -1 without calling. A peripheral id is (bus << 12) | (slave << 8)
 * | peripheral; a vsid is (bus << 4) | slave; an address is (peripheral <<
 * 8) | register. */
int Spmi_ReadLong(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t address, uint8_t *data,
                  uint32_t length, uint32_t *bytes_done);
int Spmi_WriteLong(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t address, const uint8_t *data,
                   uint32_t length);
int Spmi_ExecCommand(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t command);
int Spmi_RegisterIsr(DalDeviceHandle *h, uint32_t periph_id, uint32_t mask, SpmiIsr isr, void *context);
int Spmi_UnregisterIsr(DalDeviceHandle *h, uint32_t periph_id, uint32_t mask);
int Spmi_ReadModifyWriteLongByte(DalDeviceHandle *h, uint32_t vsid, uint32_t priority, uint32_t address,
                                 uint32_t value, uint32_t mask, uint8_t *read_back);
int Spmi_ConfigureFetcherChannel(DalDeviceHandle *h, uint32_t periph_id, uint32_t enable, uint32_t *channel_out);

/* Start-up entry "spmiclkstatus" (group 0): the clock-state checks of
 * failed transactions become live. */
void spmiclkstatus(void);

/* The diagnostic records, for inspection. */
typedef struct {
  uint8_t vsid;
  uint16_t address;
  uint8_t data0;
  uint8_t result;
  uint8_t command;
  uint8_t length;
  uint64_t start;
  uint32_t duration;
  uint8_t tries;
  uint8_t state; /* 1 started, 2 finished */
} SpmiTransactionRecord;
typedef struct {
  SpmiTransactionRecord transaction;
  uint32_t regs[3]; /* 0xB000, 0xA02C, 0xA028 */
} SpmiFailureRecord;
const SpmiTransactionRecord *spmi_transaction_log(uint32_t *index); /* 10 records; index of the last */
const SpmiFailureRecord *spmi_failure_log(uint32_t *index);         /* 5 records */
uint16_t spmi_result_count(uint32_t result);

void spmi_reset_state(void); /* test boots */
/* A test boot's end: the bus interrupt unhooked while the board still runs, then the reset. */
void spmi_end_state(void);

#ifdef __cplusplus
}
#endif

#endif
