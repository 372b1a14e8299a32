// The USB sinks' SIO stream (port 532, the USB trace port) and the buffered
// sink's drain: the ETR fills a circular area of the trace memory, and a
// periodic timer sends what it wrote since the last look, block by block, as
// DSM items that point into the area (no copy).
#include <string.h>

#include "board.h"
#include "dsm_packet.h"
#include "kelp_control_internal.h"
#include "kelp_hal.h"
#include "kelp_usb.h"

using kelp_ctl::g;

namespace {

// Items with no data area of their own, so that they can point into the
// trace memory (dsm_attach_memory takes only such a pool).
constexpr uint32_t kTraceItems = 32;
alignas(64) uint8_t g_pool_mem[64 + kTraceItems * 128];
dsm_pool_type g_trace_pool;

dsm_pool_id trace_pool() {
  if (g_trace_pool.cookie != DSM_POOL_COOKIE)
    dsm_init_pool(&g_trace_pool, g_pool_mem, sizeof g_pool_mem, 0, 0, 0, __FILE_NAME__, __LINE__);
  return &g_trace_pool;
}

uint32_t g_bam_open_param[4];

bool stream_open() { return g.sio_stream != KELP_SIO_CLOSED; }

void stream_closed() { g.sio_stream = KELP_SIO_CLOSED; }

// Microseconds to system ticks of 19.2 MHz.
uint64_t period_ticks() { return uint64_t(g.drain_period_us) * 96 / 5; }

// One contiguous piece of the area; an empty one sends nothing.
int send_piece(uint32_t address, uint32_t length) { return length == 0 ? 0 : kelp_sio_send(address, length); }

// What the ETR has written since `current`: its write pointer is in the
// ETR's own (physical) view of the area.
uint32_t written_since_current() {
  uint32_t wp = 0;
  if (Tmc_GetParam(g.tmc_dev, TMC_PARAM_ETR_WRITE_POINTER, &wp) != 0) return 0;
  const uint32_t size = g.etr_end - g.etr_start;
  if (size == 0 || wp < g.etr_start_phys || wp >= g.etr_start_phys + size) return 0;
  const uint32_t written = wp - g.etr_start_phys, sent = g.etr_current - g.etr_start;
  return written >= sent ? written - sent : size - sent + written;
}

// The drain timer: the newly written part goes out in blocks of at most
// drain_threshold; a shortage of items leaves the rest for the next tick.
// The timer is a one-shot armed again from here, so that a period changed
// by the host takes effect at the next tick and a disabled sink stops it.
void drain_tick(uint32_t) {
  vekt_mutex_guard hold(&g.lock);
  if (g.sink != KELP_SINK_USB_BUFFERED || !g.sink_enabled || !stream_open()) return;
  uint32_t left = written_since_current();
  const uint32_t block = g.drain_threshold ? g.drain_threshold : left;
  while (left > 0) {
    const uint32_t n = left < block ? left : block;
    if (kelp_sio_drain(n) != 0) break;
    left -= n;
  }
  if (g.drain_period_us) vekt_timer_restart(g.drain_timer, period_ticks());
}

}  // namespace

// The pool's lock and its items belong to the boot that made them.
void kelp_ctl::usb_forget() {
  g_trace_pool = dsm_pool_type{};
  for (uint32_t &w : g_bam_open_param) w = 0;
}

extern "C" void kelp_sio_dtr_changed(void) {
  if (!stream_open()) return;
  uint8_t dtr = 0;
  sio_ioctl_param p{};
  p.state = &dtr;
  sio_ioctl(sio_stream_id(g.sio_stream), SIO_CTL_READ_DTR, &p);
  if (dtr)
    kelp_trace_sink_enable();
  else
    kelp_trace_sink_disable();
}

extern "C" int kelp_sio_open(uint16_t port, uint8_t sink) {
  if (stream_open()) {
    kelp_sio_dtr_changed();
    return 0;
  }
  memset(&g.sio_open, 0, sizeof g.sio_open);
  g.blocks_sent = g.item_shortages = 0;
  sio_open_type &o = g.sio_open;
  switch (sink) {
  case KELP_SINK_USB:
    o.port_id = KELP_SIO_PORT_USB_TRACE;
    o.stream_mode = SIO_MODE_PLAIN;  // the hardware path: the BAM carries the data
    // The port's BAM mode is what connects the trace BAM to its endpoint
    // (the first byte of the third word selects it).
    g_bam_open_param[2] = 1;
    o.open_param = g_bam_open_param;
    break;
  case KELP_SINK_USB_BUFFERED:
    o.port_id = port;
    o.stream_mode = SIO_MODE_DETECT;
    break;
  default: return KELP_ERR_DEVICE;
  }
  // The queue's limits are what the trace pool's items can carry at most.
  dsm_pool_id pool = trace_pool();
  dsm_queue_init(&g.tx_wm, uint32_t(pool->item_count) * DSM_ITEM_MAX_SIZE, &g.tx_q);
  o.tx_queue = &g.tx_wm;
  o.stream_type = SIO_DIR_TX;
  // The open record has no transmit-done slot: the driver frees what it sent.
  sio_stream_id s = sio_open(&o);
  if (s == SIO_NO_STREAM_ID) return KELP_ERR_DEVICE;
  g.sio_stream = uint16_t(s);
  sio_ioctl_param p{};
  p.callback = kelp_sio_dtr_changed;
  sio_ioctl(s, SIO_CTL_WATCH_DTR, &p);
  return 0;
}

extern "C" int kelp_sio_close(void) {
  if (!stream_open()) return KELP_ERR_NOT_READY;
  sio_stream_id s = sio_stream_id(g.sio_stream);
  // The watch goes with the stream; unregistering the one that was
  // registered (not the argument form) keeps no callback on a closed port.
  sio_ioctl(s, SIO_CTL_UNWATCH_DTR, nullptr);
  sio_close(s, stream_closed);
  return 0;
}

extern "C" int kelp_etr_buffer_set(uint32_t address, uint32_t size) {
  // The ETR writes by physical address; the firmware reads the same bytes
  // through its own.
  uint32_t phys = address;
  if (board_host_to_phys(reinterpret_cast<void *>(uintptr_t(address)), &phys) != 0) phys = address;
  int rc = Tmc_SetBuffer(g.tmc_dev, phys, size / 4);
  g.etr_start = g.etr_current = address;
  g.etr_end = address + size;
  g.etr_start_phys = phys;
  return rc;
}

extern "C" int kelp_sio_send(uint32_t address, uint32_t length) {
  dsm_item_type *packet = nullptr;
  dsm_pool_id pool = trace_pool();
  // A block longer than one item's count is a chain of items over it.
  uint32_t got = dsm_attach_memory(&packet, pool, reinterpret_cast<void *>(uintptr_t(address)), length,
                                   __FILE_NAME__, __LINE__);
  if (got < length || !stream_open()) {
    if (packet) dsm_free_packet(&packet, __FILE_NAME__, __LINE__);
    g.item_shortages++;
    return -1;
  }
  sio_transmit(sio_stream_id(g.sio_stream), packet);
  g.blocks_sent++;
  return 0;
}

extern "C" int kelp_sio_drain(uint32_t length) {
  const uint32_t size = g.etr_end - g.etr_start;
  if (length > size) length = size;  // never more than the area holds
  if (length == 0) return 0;
  if (g.etr_current + length > g.etr_end) {
    const uint32_t first = g.etr_end - g.etr_current, rest = length - first;
    if (send_piece(g.etr_current, first) != 0) return -1;
    g.etr_current = g.etr_start;
    if (send_piece(g.etr_start, rest) != 0) return -1;
    g.etr_current = g.etr_start + rest;
    return 0;
  }
  if (send_piece(g.etr_current, length) != 0) return -1;
  g.etr_current += length;
  if (g.etr_current >= g.etr_end) g.etr_current = g.etr_start;
  return 0;
}

extern "C" int kelp_drain_timer_start(void) {
  if (!g.drain_event) {
    vekt_timer_attr_t attr{};
    vekt_timer_attr_set_callback(&attr, drain_tick, 0);
    vekt_timer_attr_set_option(&attr, VEKT_TIMER_ONESHOT | VEKT_TIMER_CREATE_STOPPED);
    vekt_timer_attr_set_duration(&attr, VEKT_TIMER_TICK_COUNTS);
    if (int rc = vekt_timer_create(&g.drain_timer, &attr); rc != 0) return rc;
    g.drain_event = true;
  }
  if (g.drain_period_us == 0) return 0;
  return vekt_timer_restart(g.drain_timer, period_ticks());
}

extern "C" int kelp_drain_timer_stop(void) {
  if (!g.drain_timer || !g.drain_event) return 0;
  return vekt_timer_stop(g.drain_timer);
}

extern "C" void kelp_usb_stats_get(kelp_usb_stats *out) {
  if (!out) return;
  *out = kelp_usb_stats{};
  if (!g.lock_made) return;  // KELP control never started: nothing was sent
  vekt_mutex_guard hold(&g.lock);
  out->blocks_sent = g.blocks_sent;
  out->item_shortages = g.item_shortages;
  out->current = g.etr_current;
  out->start = g.etr_start;
  out->end = g.etr_end;
}
