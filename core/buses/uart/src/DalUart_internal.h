// The DAL UART driver's device record and the steps its parts share: the
// configuration, the interrupt-side service steps, and bring-up and sleep.
#ifndef DALUART_INTERNAL_H
#define DALUART_INTERNAL_H

#include "DalUart.h"

#include "board.h"
#include "uart_dma.h"
#include "uart_hal.h"
#include "uart_tal.h"

namespace daluart {

// Pending-work bits.
constexpr uint32_t kPendTxWm = 1, kPendRxStale = 2, kPendRxWm = 4, kPendTxReady = 8, kPendBreak = 16,
                   kPendRxDma = 32, kPendTxDma = 64;
// Interrupt mask bits.
constexpr uint32_t kImrTxLev = 1u << 0, kImrRxStale = 1u << 3, kImrRxLev = 1u << 4, kImrTxReady = 1u << 7,
                   kImrBreakStart = 1u << 10;
// Status bits.
constexpr uint32_t kSrTxEmt = 1u << 3, kSrOverrun = 1u << 4, kSrParFrame = 1u << 5, kSrBreak = 1u << 8;

struct baud_row {
  uint32_t baud, clock, div;
};
const baud_row *find_baud(uint32_t baud);

// Bytes from read_pos up to fill are unread: fill 512 and read_pos 200 leave 312. Equal values
// mean nothing is left to read.
struct rx_buffer {
  tal_dma_buffer mem;
  // Starts at fill, not at the buffer's beginning, so a transfer adds to what is there.
  // service_rx_dma reads the result from it.
  uart_dma_desc desc;
  uint32_t read_pos, fill;
};

struct props {
  uint32_t uart_base, gsbi_base, gsbi_control, detect_brk, is_cxm, irq, cxm_msg_irq, cxm_misalign_irq, cxm_rat_irq;
};

// The receive-pin edge line detection waits for.
enum class rx_line_wait : uint32_t { none = 0, falling = 1, rising = 2 };
// Pending receive-pin edges (pending_rx_line).
constexpr uint32_t kLineFell = 1, kLineRose = 2;

// Exactly one of the four low bits may be set: 4 passes, while 0, 3 and 16 fail.
inline bool valid_code(uint32_t c) { return c == 1 || c == 2 || c == 4 || c == 8; }

}  // namespace daluart

struct DalUartDevice {
  DalUartCreate create;
  uart_hal hal;
  daluart::props prop;
  uint32_t power;
  bool clock_on;
  bool use_dma;
  uart_dma *dma;
  // The service steps take tx_lock or rx_lock first and reg_lock inside it; taking them the other
  // way round could deadlock.
  vekt_mutex_t *reg_lock, *tx_lock, *rx_lock;
  tal_mapping uart_map, gsbi_map;
  tal_clock *clock;
  tal_intr *intr;
  tal_pins *pins;
  // With rx_gpio 0 no pin interrupt is registered, so no edge is reported.
  uint32_t uart_irq, rx_gpio;
  bool uart_isr_registered, rx_isr_registered;
  uint32_t pending, pending_rx_line;  // under the interrupt lock
  // break_active is the state last told to the client; start_line_detection sends events until it
  // agrees with the status register.
  bool break_active, detect_halted;
  daluart::rx_line_wait rx_line_mode;
  uint32_t rts_control;
  uint32_t baud;
  DalUartOpen opened;
  // transmit
  tal_dma_buffer tx_mem;
  uart_dma_desc tx_desc;
  // Bytes move from tx_left to tx_ptr as the FIFO takes them: of 100 bytes, 64 accepted leave 64
  // and 36. At 0 left, the wait changes from watermark to transmit ready.
  uint32_t tx_ptr, tx_left;
  // tx_busy outlasts the last FIFO write and clears at transmit ready, which also needs tx_left to
  // be 0.
  bool tx_busy, tx_halting, sleep_pending;
  // receive
  daluart::rx_buffer rx[DALUART_RX_BUFFERS];
  // A ring: rx_write is being filled, rx_read is the oldest kept. Equal indexes can mean empty or
  // full, which is why rx_full exists; while it is set no transfer starts.
  uint32_t rx_write, rx_read;
  bool rx_full;
  uint32_t rx_stale_count;  // SNAP of the transfer the stale event flushed
  // rx_errors gathers bits: 4 for an overrun, 3 for parity or framing, so both give 7.
  uint32_t rx_chunk, overruns, rx_errors;
  bool rx_halted, rx_armed;
  uint32_t rx_fifo_size, tx_fifo_size;
  void (*cts_event_cb)(void *, uint32_t);
};

namespace daluart {

inline const uart_hal_ops &H(DalUartDevice *d) { return *d->hal.ops; }

// Without a callback the event is dropped. The interrupt steps release their locks before calling
// it.
inline void notify_events(DalUartDevice *d, uint32_t events) {
  if (d->create.event_cb) d->create.event_cb(d->create.cb_data, events);
}

uint32_t set_baud_rate(DalUartDevice *d, uint32_t baud);
void apply_rts(DalUartDevice *d);
uint32_t configure(DalUartDevice *d, const DalUartOpen *o);
void receive_chunk(DalUartDevice *d);
// Returns 1, with nothing armed, when the path is halted, the ring is full or the DMA layer
// refuses the descriptor.
uint32_t rx_transfer_start(DalUartDevice *d);
void drop_pending(DalUartDevice *d, uint32_t bits);
bool check_rx_error(DalUartDevice *d);
// Writes *data only when the buffer holds bytes, so the caller must start it at false.
void rx_transfer_complete(DalUartDevice *d, bool *error, bool *data);
void notify_rxdata_available(DalUartDevice *d);
void finish_rx(DalUartDevice *d, bool error, bool data);
void service_rx_watermark(DalUartDevice *d);
void service_rx_stale(DalUartDevice *d);
void service_rx_dma(DalUartDevice *d);
void transmit_chunk(DalUartDevice *d);
void service_tx_watermark(DalUartDevice *d);
void notify_transmit_complete(DalUartDevice *d);
void service_tx_ready(DalUartDevice *d);
void service_tx_dma(DalUartDevice *d);
void rx_isr(void *data);
void rx_dpc(void *data);
void register_isr_for_rx(DalUartDevice *d, uint32_t trigger);
void deregister_isr_for_rx(DalUartDevice *d);
void start_line_detection(DalUartDevice *d);
void service_rx_break_start(DalUartDevice *d);
// With keep_pin the pin interrupt and an edge already recorded survive the halt.
void halt_line_detection(DalUartDevice *d, bool keep_pin);
void service_rx_falling(DalUartDevice *d);
void service_rx_rising(DalUartDevice *d);
void uart_isr(void *data);
void uart_dpc(void *data);
// Both DMA callbacks only set a pending bit and schedule; uart_dpc does the work, where taking the
// locks is possible.
void rx_dma_callback(void *data);
void tx_dma_callback(void *data);
void halt_rx_path(DalUartDevice *d);
void halt_tx_path(DalUartDevice *d);
void free_buffers(DalUartDevice *d);
bool allocate_buffers(DalUartDevice *d);
void close_devices(DalUartDevice *d);
bool open_devices(DalUartDevice *d);
bool clock_enable(DalUartDevice *d, bool on);
bool gpio_enable(DalUartDevice *d);
bool register_isr_for_uart(DalUartDevice *d);
uint32_t claim_uart(DalUartDevice *d);
void release_uart(DalUartDevice *d);
void undo_open(DalUartDevice *d);
uint32_t prepare_for_sleep(DalUartDevice *d);
uint32_t resume_from_sleep(DalUartDevice *d);
void rts_while_clocked(DalUartDevice *d, uint32_t control);
bool get_properties(DalUartDevice *d);
bool map_hardware(DalUartDevice *d);
bool create_objects(DalUartDevice *d);

}  // namespace daluart

#endif
