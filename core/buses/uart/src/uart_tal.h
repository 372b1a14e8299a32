// The UART target layer: what the DAL UART driver and its DMA layer reach
// of the platform — clocks, interrupts with deferred handlers, the pins and
// OS services — and the register dump of the UART debug facility.
#ifndef UART_TAL_H
#define UART_TAL_H

#include <stdint.h>

#include "dal.h"
#include "dalprop.h"
#include "npa.h"
#include "dsr.h"
#include "vekt.h"

// ---- clocks ---------------------------------------------------------------
struct tal_clock {
  uint32_t dal_id;
  DalDeviceHandle *clock;
  uint32_t uart_clk, pclk;  // clock ids; pclk 0 without "ManagePCLK"
  uint32_t manage_pclk, reset_clock, fund_freq, pnoc_vote;
  uint32_t pnoc_ib, pnoc_ab, pnoc_master, pnoc_slave, nocap_ib, nocap_ab, nocap_master, nocap_slave;
  npa_client_handle pnoc_client, nocap_client;  // the bus votes, with "PnocVoteEnable"
  uint32_t vote_ib, vote_ab;                      // on the Pnoc client, chosen by the rate
  bool vote_nocap, vote_chosen, clk_on;
  bool freq_set;
};
int tal_clock_open(uint32_t dal_id, tal_clock **out);
// The same from the board data behind props (a device's property block).
int tal_clock_open_from(const DalPropHandle *props, uint32_t dal_id, tal_clock **out);
int tal_clock_enable(tal_clock *c);
int tal_clock_disable(tal_clock *c);
int tal_clock_set_frequency(tal_clock *c, uint32_t hz);
/* 1 when the UART clock can be set to exactly hz (nothing changes), else 0. */
int tal_clock_can_set_frequency(const tal_clock *c, uint32_t hz);
void tal_clock_close(tal_clock *c);

// ---- interrupts -------------------------------------------------------------
// Trigger codes: 0 the UART's level, 2 rising edge, 3 falling edge.
#define TAL_TRIGGER_UART 0u
#define TAL_TRIGGER_RISING 2u
#define TAL_TRIGGER_FALLING 3u
typedef void (*tal_isr)(void *data);
struct tal_intr;
// What the target layer's calls answer: 0 done, -1 not; an event wait 1
// when its time ran out.
constexpr int TAL_OK = 0, TAL_ERROR = -1, TAL_TIMEOUT = 1;

// The deferred call of an interrupt record: scheduled, and running.
constexpr uint32_t TAL_INTR_SCHEDULED = 1u, TAL_INTR_RUNNING = 2u;

struct tal_intr_record {
  uint32_t irq, gpio;  // {0, 0}: free
  tal_intr *owner;
  dsr_obj *dsr;
  bool in_handler;
  uint32_t state;  // TAL_INTR_SCHEDULED, TAL_INTR_RUNNING (interrupt lock)
  uint32_t disables;
  tal_isr handler, deferred;
  void *data;
  bool registered;
};
struct tal_intr {
  uint32_t dal_id;
  tal_intr_record rec[2];
  DalDeviceHandle *intc, *gpioint;
};
int tal_intr_open(uint32_t dal_id, tal_intr **out);
int tal_intr_register(tal_intr *t, uint32_t irq, uint32_t gpio, uint32_t trigger, tal_isr handler, tal_isr deferred,
                      void *data);
int tal_intr_deregister(tal_intr *t, uint32_t irq, uint32_t gpio);
// The same from the record's own deferred handler, which it cannot wait for.
int tal_intr_deregister_own(tal_intr *t, uint32_t irq, uint32_t gpio);
void tal_intr_schedule(tal_intr *t, uint32_t irq, uint32_t gpio);
void tal_intr_disable(tal_intr *t, uint32_t irq, uint32_t gpio);
void tal_intr_enable(tal_intr *t, uint32_t irq, uint32_t gpio);
uint32_t tal_intr_lock(void);
void tal_intr_unlock(uint32_t posture);
void tal_intr_close(tal_intr *t);

// ---- pins -------------------------------------------------------------------
struct tal_pins {
  uint32_t dal_id;
  DalDeviceHandle *tlmm;
  uint32_t config[4];  // TX, RX, CTS, RFR
  uint32_t id[4];
};
int tal_pins_open(uint32_t dal_id, tal_pins **out);
int tal_pins_enable(tal_pins *p);
int tal_pins_disable(tal_pins *p);
uint32_t tal_pins_rx_gpio(tal_pins *p);
void tal_pins_close(tal_pins *p);

// ---- OS services --------------------------------------------------------------
void *tal_malloc(uint32_t size);
void tal_free(void *p);
vekt_mutex_t *tal_lock_create(void);
void tal_lock_destroy(vekt_mutex_t *m);
void tal_lock(vekt_mutex_t *m);
void tal_unlock(vekt_mutex_t *m);
vekt_signal_t *tal_event_create(void);
void tal_event_destroy(vekt_signal_t *e);
void tal_event_set(vekt_signal_t *e);
void tal_event_clear(vekt_signal_t *e);
int tal_event_wait(vekt_signal_t *e, uint32_t ms);  // 0 set, 1 time-out, -1 error or null
void tal_sleep_ms(uint32_t ms);
struct tal_dma_buffer {
  void *region;
  uint32_t phys;
  uint8_t *virt;
  uint32_t size;
};
int tal_dma_buffer_alloc(tal_dma_buffer *b, uint32_t size);
void tal_dma_buffer_free(tal_dma_buffer *b);
struct tal_mapping {
  uint32_t reserved, phys, virt, size;
};
int tal_map(tal_mapping *m, uint32_t phys, uint32_t size);
void tal_unmap(tal_mapping *m);
int tal_get_property(uint32_t dal_id, const char *name, uint32_t *value);  // 0, or -1
const char *tal_get_string(uint32_t dal_id, const char *name);
void tal_trace(uint32_t dal_id, uint32_t level, const char *fmt, ...);

#endif
