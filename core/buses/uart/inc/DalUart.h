/* The DAL UART driver: one UART DM block per device context, with its
 * clocks, pins and interrupts, the receive ring and transmit buffer (moved
 * through the FIFOs, or over BAM DMA for a device created with use-DMA),
 * line detection and power states. Its clients (the UART serial port
 * driver, the UART application API) call these functions directly with the
 * context DalUart_Create gives. Each returns 0 for success and 1 for
 * failure. */
#ifndef DALUART_H
#define DALUART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DALUART_DRIVER_LEGACY 0u
#define DALUART_DRIVER_DM 1u

/* The creation record (12 words). */
typedef struct {
  uint32_t dal_device_id;
  uint8_t driver_type; /* 0 legacy UART, 1 UART DM */
  uint8_t pad[3];
  uint32_t uart_irq;   /* 0: the "Irq" property */
  uint32_t rx_gpio;    /* 0: the receive pin's GPIO */
  uint8_t use_dma;
  uint8_t pad2[3];
  void *cb_data;
  void (*event_cb)(void *data, uint32_t events);
  void (*tx_complete_cb)(void *data);
  void (*rx_data_cb)(void *data);
  void (*cxm_cb[3])(void *data);
} DalUartCreate;

/* Codes of the open record and of DalUart_SetCharFormat. */
#define DALUART_PARITY_NONE 1u
#define DALUART_PARITY_ODD 2u
#define DALUART_PARITY_EVEN 4u
#define DALUART_PARITY_SPACE 8u
#define DALUART_DATA_5 1u
#define DALUART_DATA_6 2u
#define DALUART_DATA_7 4u
#define DALUART_DATA_8 8u
#define DALUART_STOP_1 2u /* the code table's second value: one stop bit */
#define DALUART_RTS_DEASSERT 0u
#define DALUART_RTS_ASSERT 1u
#define DALUART_RTS_AUTO 2u

typedef struct {
  uint32_t baud;
  uint32_t parity;
  uint32_t data_length;
  uint32_t stop_length;
  uint8_t rts_control;
  uint8_t cts_control; /* 1: automatic CTS */
  uint8_t pad[2];
} DalUartOpen;

typedef struct {
  uint32_t parity;
  uint32_t data_length;
  uint32_t stop_length;
} DalUartCharFormat;

/* Events to the event callback. */
#define DALUART_EVENT_BREAK_START 1u
#define DALUART_EVENT_RX_ERROR 16u
#define DALUART_EVENT_RX_FELL_ASLEEP 32u
#define DALUART_EVENT_TX_COMPLETE 2048u
#define DALUART_EVENT_BREAK_END 4096u

/* Power states. */
#define DALUART_POWER_ON 1u
#define DALUART_POWER_SLEEP 8u
#define DALUART_POWER_OFF 16u

#define DALUART_TX_BUFFER 2048u
#define DALUART_RX_BUFFER 2048u
#define DALUART_RX_BUFFERS 4u

typedef struct DalUartDevice DalUartDevice;

DalUartDevice *DalUart_Create(const DalUartCreate *create);
uint32_t DalUart_DeInit(DalUartDevice *d);
/* DALUART_ERR_CLAIMED: another device object of the same UART is open (the
 * serial port driver's or the UART application API's). */
#define DALUART_ERR_CLAIMED 2u
uint32_t DalUart_Open(DalUartDevice *d, const DalUartOpen *open);
uint32_t DalUart_Close(DalUartDevice *d);
uint32_t DalUart_Read(DalUartDevice *d, uint8_t *buf, uint32_t size, uint32_t *read, uint32_t *overruns);
uint32_t DalUart_Write(DalUartDevice *d, const uint8_t *data, uint32_t size, uint32_t *accepted);
uint32_t DalUart_TxSingleChar(DalUartDevice *d, uint8_t byte);
uint32_t DalUart_TxComplete(DalUartDevice *d, uint32_t *empty);
uint32_t DalUart_RxActive(DalUartDevice *d, uint32_t *active);
uint32_t DalUart_TriggerRead(DalUartDevice *d, uint8_t *buf, uint32_t size);
uint32_t DalUart_PurgeRx(DalUartDevice *d);
uint32_t DalUart_PurgeTx(DalUartDevice *d);
uint32_t DalUart_SetRate(DalUartDevice *d, uint32_t baud);
uint32_t DalUart_GetRate(DalUartDevice *d, uint32_t *baud);
uint32_t DalUart_SetCharFormat(DalUartDevice *d, const DalUartCharFormat *format);
uint32_t DalUart_SetRtsControl(DalUartDevice *d, uint32_t control);
uint32_t DalUart_GetRtsControl(DalUartDevice *d, uint8_t *control);
uint32_t DalUart_SetCtsControl(DalUartDevice *d, uint32_t control);
uint32_t DalUart_GetCTS(DalUartDevice *d, uint32_t *cts);
uint32_t DalUart_SetBreak(DalUartDevice *d);
uint32_t DalUart_ClearBreak(DalUartDevice *d);
uint32_t DalUart_LoopbackSet(DalUartDevice *d, uint32_t flag);
uint32_t DalUart_GetStatus(DalUartDevice *d, uint32_t *status);
uint32_t DalUart_PowerCapabilities(DalUartDevice *d, uint32_t *caps);
uint32_t DalUart_PowerGet(DalUartDevice *d, uint8_t *state);
uint32_t DalUart_PowerSet(DalUartDevice *d, uint32_t state);
uint32_t DalUart_SuspendCtsControl(DalUartDevice *d);
uint32_t DalUart_RestoreCtsControl(DalUartDevice *d);
uint32_t DalUart_SetCtsEvtCb(DalUartDevice *d, void (*cb)(void *data, uint32_t level));
uint32_t DalUart_DumpRegs(DalUartDevice *d);
uint32_t DalUart_GetOpMode(DalUartDevice *d, uint8_t *mode);

/* The baud table: the UART input clock and divisor of a rate; 0 when the
 * rate is not one the driver runs at. */
uint32_t DalUart_BaudClock(uint32_t baud, uint32_t *divisor);
/* 1 when the device can run at the rate: a rate of the table whose input
 * clock the device's clock can make exactly. Nothing changes. */
uint32_t DalUart_RateSupported(DalUartDevice *d, uint32_t baud);

/* The UART devices of this build (board data). */
#define DALUART_DEVICE_UART1 0x2001002u
#define DALUART_DEVICE_UART2 0x2001003u

/* The source of the module's hardware variant (the application layer's
 * factory record; null for none). The first UART's opens ask it: variants
 * 1 and 2 (its low 4 bits) have no CTS and RFR lines. */
void uart_hw_variant_source_set(uint8_t (*source)(void));

#ifdef __cplusplus
}
#endif

#endif
