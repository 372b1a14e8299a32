// DMA over BAM for a UART DM block: the DMA layer keeps one receive and one
// transmit transfer, each with its state, lock and idle event; under it the
// BAM binding tal_dma opens the BAM and two system-mode pipes from the
// device's properties and turns BAM events into completions.
#ifndef UART_DMA_H
#define UART_DMA_H

#include <stdint.h>

#include "uart_tal.h"

struct uart_dma_desc {
  uint32_t pa;
  uint32_t length;  // below 0x10000: a BAM descriptor's size
  uint32_t transferred;
  uint8_t error;
  uint8_t done;
};

struct uart_dma_config {
  uint32_t dal_id;
  uint32_t rx_fifo_pa, tx_fifo_pa;
  uint32_t burst;  // 16
  void (*rx_done)(void *data);
  void (*tx_done)(void *data);
  void *data;
};

enum : uint8_t { UART_DMA_IDLE = 0, UART_DMA_TRANSFER = 1, UART_DMA_FLUSH = 2, UART_DMA_PURGE = 3 };

struct tal_dma;
struct tal_dma_pipe {
  vekt_mutex_t *lock;
  uint8_t dir;  // 1 receive, 0 transmit
  uint32_t num;
  tal_dma_buffer fifo;  // 16 descriptors of 8 bytes
  bool error, done;
  uintptr_t handle;
  uart_dma_desc *current;
  tal_dma *owner;
  const char *name;
  void (*handler)(void *);
  void *data;
};
struct tal_dma {
  vekt_mutex_t *lock;
  uintptr_t bam;
  uint32_t base, irq;
  tal_dma_pipe rx, tx;
};

int tal_dma_open(tal_dma **out, const uart_dma_config *cfg);  // 0 or -1
void tal_dma_close(tal_dma *d);
int tal_dma_rx_transfer(tal_dma *d, uart_dma_desc *desc);
int tal_dma_tx_transfer(tal_dma *d, uart_dma_desc *desc);
int tal_dma_rx_cancel(tal_dma *d);
int tal_dma_tx_cancel(tal_dma *d);

struct uart_dma {
  uart_dma_config cfg;
  tal_dma *tal;
  uint8_t rx_state, tx_state;
  vekt_mutex_t *rx_lock, *tx_lock;
  vekt_signal_t *rx_idle, *tx_idle;
};

uart_dma *dma_init(const uart_dma_config *cfg);
void dma_deinit(uart_dma *d);
int dma_open(uart_dma *d);  // 0 or -1
void dma_close(uart_dma *d);
int dma_receive(uart_dma *d, uart_dma_desc *desc);   // 1 started
int dma_transmit(uart_dma *d, uart_dma_desc *desc);  // 1 started
void dma_rx_flush(uart_dma *d);
void dma_rx_purge(uart_dma *d);
void dma_tx_purge(uart_dma *d);
void dma_rx_wait_for_idle(uart_dma *d);
void dma_tx_wait_for_idle(uart_dma *d);
void dma_rx_intr_done(uart_dma *d);
void dma_tx_intr_done(uart_dma *d);
uint8_t dma_rx_state(uart_dma *d);

#endif
