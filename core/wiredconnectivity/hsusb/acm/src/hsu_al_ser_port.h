// The ACM and OBEX serial adaptation's port instances, shared by its three
// files: the data engine (hsu_al_ser_base.cpp), the line commands
// (hsu_al_ser_ioctl.cpp) and the functions' halves (hsu_al_ser_acm.cpp).
#ifndef HSU_AL_SER_PORT_H
#define HSU_AL_SER_PORT_H

#include <string.h>

#include <atomic>
#include <deque>

#include "dsm_packet.h"
#include "dsm_queue.h"
#include "hsu_al_obex_bam.h"
#include "hsu_al_ser.h"
#include "hsu_al_ser_acm.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "queue.h"

#define SER_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

namespace hsu_al_ser_base {

constexpr sio_port_id kPorts[HSU_AL_SER_ACM_INSTANCES] = {0x0201, 0x021B};
constexpr uint16_t kClosed = 0xFFFF;
constexpr uint32_t kTxTimerMs = 20;
constexpr uint32_t kFlushAbortMs = 200;
constexpr uint32_t kThrottleMs = 5;
constexpr uint32_t kEscGuardMs = 900;
constexpr uint8_t kDunLimit = 5, kDunSmall = 64;
constexpr uint8_t kTxTimerId = 0x30;  // the USB timer ids of the two modem ports, then the OBEX ports'
constexpr uint8_t kRxTimerId = 0x3A;  // the delayed reads (DUN throttle, pool recovery), same order
constexpr uint8_t kEscTimerId = 0x44; // the modem ports' escape guard timers
constexpr uint32_t kInstances = HSU_AL_SER_ACM_INSTANCES + HSU_AL_SER_OBEX_INSTANCES;
constexpr uint8_t kTraceType = 9;  // the KELP trace function: IN only

// "+++" with a guard time of silence on either side.
struct esc_seq {
  hsu_timer_handle_type timer = 0;
  void (*cb)(void) = nullptr;
  uint8_t count = 0;
  uint8_t broken = 1;
  bool running = false;
};

// One caller waiting for a flush: an SIO caller's callback, or the flag of
// a mode change that sleeps until the flush has ended.
struct flush_waiter {
  sio_done_cb done;
  std::atomic<int> *flag;
};

struct instance {
  cdc_ctx_t *ctx = nullptr;
  sio_port_id port = 0;  // an OBEX port's comes with its function
  uint32_t slot = 0;
  bool obex = false, in_only = false;
  uint8_t vdtr = 0;  // OBEX: 1 while the function is enabled
  uint16_t stream = kClosed;
  sio_stream_mode mode = SIO_MODE_DETECT;
  sio_rx_func_ptr rx_func = nullptr;
  dsm_watermark_type *rx_queue = nullptr;
  dsm_watermark_type *tx_queue = nullptr;
  uint8_t tx_flow = 7, rx_flow = 7;
  bool enabled = false, reading = false;
  uint16_t line_state = 0;
  void (*dtr_cb)(void) = nullptr;
  acm_line_coding coding{0, 0, 0, 5};
  uint16_t serial_state = 0, serial_sent = 0, serial_acked = 0;
  bool serial_in_flight = false;
  uint8_t rx[HSU_AL_SER_ACM_BUFFER];
  // The piece in progress and chains recovered from cancelled writes come
  // first; with a transmit watermark the rest wait there.
  std::deque<dsm_item_type *> held;
  // One entry a write in flight: its chain, kept until the host took it so
  // that a write the controller cancelled can be sent again.
  std::deque<dsm_item_type *> flight;
  uint32_t in_flight = 0;
  hsu_timer_handle_type tx_timer = 0, rx_timer = 0;
  bool tx_armed = false, rx_armed = false, reaping = false;
  bool rx_flow_off = false;
  bool waiting_pool = false;
  bool flow_ref = false;  // holds a reference on the pool's flow control
  uint8_t dun_cnt = 0;
  // Flush: its waiters in the order they came, whether it runs and for how
  // long. Every caller is told: none is dropped for want of room.
  std::deque<flush_waiter> flush_waiters;
  bool flush_running = false;
  uint32_t flush_elapsed = 0;
  // Close: the aborts still to complete and the caller's completion.
  uint8_t pending_aborts = 0;
  bool abort_write_issued = false;
  bool closing = false;
  void (*close_done)(void) = nullptr;
  esc_seq esc;
  uint32_t rx_size = HSU_AL_SER_ACM_BUFFER;  // ACM: the receive size the caller set
  uint32_t caller_word = 0;                  // ACM: kept for the caller
  uint8_t bus_active = 0;  // ACM: the function enabled and the bus not suspended
  // Counts the streams: a received chain or a waiting caller names its own.
  uint32_t stream_gen = 0;
  uint32_t rx_queued = 0;  // received chains on the task, not yet the stream's
  hsu_al_ser_stats stats{};
  hsu_al_obex_bam bam{};  // OBEX: the BAM mode the open selected
};


extern instance g_inst[kInstances];
extern dsm_pool_id g_pool;

// The instance serving a port: a modem port's always, an OBEX port's while
// its function exists or its stream is still open.
instance *by_port(sio_port_id port);
inline instance *of(cdc_appctx_t a) { return static_cast<instance *>(a); }
inline bool is_modem(const instance *in) { return !in->obex; }
inline unsigned hex(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
inline unsigned fhex(F *f) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(f));
}

inline uint32_t held_packets(const instance *in) {
  uint32_t n = (uint32_t)in->held.size();
  if (in->tx_queue && in->tx_queue->queue) n += (uint32_t)queue_cnt(in->tx_queue->queue);
  return n;
}
inline bool tx_waiting(const instance *in) { return held_packets(in) != 0; }
void free_all(std::deque<dsm_item_type *> &q);

void drop_held(instance *in);
void start_read(instance *in);
void pool_resume(uint32_t pool_word);
void kick(instance *in);
void arm_tx_timer(instance *in);
void tx_timer(uint32_t arg);
void rx_timer(uint32_t arg);
void flush_check(instance *in);
void flush_done_now(instance *in);
// done is an SIO caller's; flag instead is set for a caller that sleeps
// until the flush has ended.
void flush(instance *in, sio_done_cb done, std::atomic<int> *flag = nullptr);
void close(instance *in, bool abort_write, void (*done)(void));
void recover_flight(instance *in);
void read_done(cdc_iostatus_t *st, void **bufs, uint32_t *sizes, uint32_t count, cdc_appctx_t a);
void write_done(cdc_iostatus_t *st, void **, uint32_t *, uint32_t count, cdc_appctx_t a);
// The received chains' way to the stream through the adaptation task.
void rx_forwarders_start();
void rx_forwarders_stop();

}  // namespace hsu_al_ser_base

// What the engine and the line commands take from the ACM half.
namespace hsu_al_ser_acm {

using hsu_al_ser_base::instance;
void al_ser_acm_rx_hook(instance *in, const uint8_t *data, uint32_t size);
void esc_seq_start(instance *in);
void esc_seq_stop(instance *in);
void al_ser_acm_update_serial_state_param(instance *in, uint16_t mask, bool set);

}  // namespace hsu_al_ser_acm

// The line commands, for the SIO table.
namespace hsu_al_ser_lines {

void ser_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p);

}  // namespace hsu_al_ser_lines

#endif
