// The host data connection over a serial stream, through a fake serial
// driver on UART2 and the real device mapper: a failed start-up open waits
// its ten seconds only five times, the open the device mapper asks for
// opens the stream as the port needs it and reports to the mapper, requests
// and answers cross the stream, and DTR falling clears the masks.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "diag_hdlc.h"
#include "diag_internal.h"
#include "diag_test_env.h"
#include "diagcomm_io.h"
#include "diagcomm_port.h"
#include "diagcomm_sio.h"
#include "diagdsm.h"
#include "dsm.h"
#include "f3_msg.h"
#include "rdm.h"
#include "sio.h"
#include "sio_internal.h"
#include "timer.h"
#include "timetick.h"

namespace {

using bytes = dgt::bytes;
constexpr const char *kFile = "diagcomm_sio_test.cpp";

struct fake_uart {
  // Chains as the driver got them: the item count and each item's mark.
  std::vector<std::vector<uint8_t>> chain_kinds;
  bool flush_answers = true; // false: the driver never reports its flush done
  std::vector<uint32_t> ioctls;
  sio_open_type seen{};
  int opens = 0, closes = 0, flushes = 0, flushes_done = 0, flushes_done_at_close = 0;
  sio_done_cb flush_done = nullptr;
  sio_rx_func_ptr rx = nullptr;
  void (*dtr_cb)(void) = nullptr;
  uint8_t dtr = 1;
  bytes sent;
};
fake_uart g_uart;

sio_status fake_open(sio_open_type *o) {
  g_uart.opens++;
  g_uart.seen = *o;
  g_uart.rx = o->rx_func_ptr;
  return SIO_OPEN_OK;
}
void fake_close(sio_stream_id, sio_port_id, sio_done_cb done) {
  g_uart.closes++;
  g_uart.flushes_done_at_close = g_uart.flushes_done;
  if (done) done();
}
void fake_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  g_uart.ioctls.push_back(cmd);
  if (cmd == SIO_CTL_WATCH_DTR) g_uart.dtr_cb = param->callback;
  if (cmd == SIO_CTL_READ_DTR) *param->state = g_uart.dtr;
}
void fake_transmit(sio_stream_id, sio_port_id, dsm_item_type *chain) {
  std::vector<uint8_t> kinds;
  for (dsm_item_type *i = chain; i; i = i->next) kinds.push_back(i->kind);
  g_uart.chain_kinds.push_back(kinds);
  for (dsm_item_type *i = chain; i; i = i->next) g_uart.sent.insert(g_uart.sent.end(), i->data, i->data + i->used);
  dsm_free_packet(&chain, kFile, __LINE__);
}
// A flush ends some time after it was asked for, as a UART's does once its
// FIFO is empty.
timer_type g_flush_timer;
void flush_ended(timer_cb_data_type) {
  g_uart.flushes_done++;
  if (g_uart.flush_done) g_uart.flush_done();
}
void fake_flush(sio_stream_id, sio_port_id, sio_done_cb done) {
  g_uart.flushes++;
  g_uart.flush_done = done;
  if (g_uart.flush_answers) timer_set(&g_flush_timer, 50, 0, TIMER_UNIT_MSEC);
}
constexpr sio_port_driver_fns kFns = {fake_open, fake_close, fake_ioctl, fake_transmit, fake_flush,
                                      nullptr,   nullptr,    nullptr,    nullptr,       nullptr};

uint32_t fake_init(sio_register_fn reg) {
  sio_device_registration r{};
  r.driver_available = 1;
  r.driver_list = &kFns;
  r.port_id = SIO_PORT_UART2;
  return reg(&r);
}

// The stream layer with the fake on UART2 (nothing drives the USB port),
// the device mapper's tables, and the service's handlers with it.
void start_serial() {
  if (dsm_large_item_pool.item_count == 0) dsm_init();
  static const sio_driver_init_fn inits[] = {sio_third_party_os_init, fake_init};
  sio_driver_init_table_set(inits, std::size(inits));
  sio_init();
  rdm_register_open_func(RDM_DIAG_SRVC, diagcomm_sio_open_cb);
  rdm_register_close_func(RDM_DIAG_SRVC, diagcomm_sio_close_cb);
  timer_def(&g_flush_timer, &timer_non_defer_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(flush_ended), 0);
}

int32_t g_assign_status = 99;
void assign_cb(int32_t status, rdm_service_id, rdm_device_id) { g_assign_status = status; }

// The packets in what the stream was sent.
std::vector<bytes> packets_sent() {
  std::vector<bytes> out;
  std::vector<uint8_t> dst(16384);
  diag_hdlc_decoder d;
  diag_hdlc_decoder_init(&d, dst.data(), (uint32_t)dst.size());
  uint32_t pos = 0;
  while (pos < g_uart.sent.size()) {
    uint32_t before = pos, length = 0;
    diag_hdlc_result r = diag_hdlc_decode(&d, g_uart.sent.data(), (uint32_t)g_uart.sent.size(), &pos, &length);
    if (r == DIAG_HDLC_PACKET) out.emplace_back(dst.data(), dst.data() + length);
    if (pos == before) break;
  }
  return out;
}

void host_sends(const bytes &request) {
  bytes f = dgt::framed(request);
  dsm_item_type *item = dsm_new_buffer(&dsm_large_item_pool, kFile, __LINE__);
  ASSERT_NE(item, nullptr);
  memcpy(item->data, f.data(), f.size());
  item->used = (uint16_t)f.size();
  g_uart.rx(&item);
}

bool sent_has(const bytes &prefix) {
  for (const bytes &p : packets_sent())
    if (p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin())) return true;
  return false;
}

TEST(DiagcommSio, TheMappersOpenOfUart2CarriesRequestsAndDtrFallingClearsTheMasks) {
  dgt::isolated([] {
    start_serial();
    // The built-in map's USB diagnostic device has no driver: the start-up
    // open fails, and the mapper takes the device back once it is told.
    rdm_opens_init();
    dgt::idle(100);
    EXPECT_EQ(diagcomm_sio_open_failures(), 1u);
    EXPECT_EQ(rdm_get_device_of_service(RDM_DIAG_SRVC), 0);
    // The service waits its ten seconds before it takes the next open.
    dgt::idle(10100);
    ASSERT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, assign_cb, 0), 1u);
    dgt::idle(100);
    EXPECT_EQ(g_assign_status, 0);
    EXPECT_EQ(rdm_get_device_of_service(RDM_DIAG_SRVC), RDM_UART2_DEV);
    ASSERT_EQ(g_uart.opens, 1);
    EXPECT_EQ(g_uart.seen.stream_mode, SIO_MODE_PACKET);
    EXPECT_EQ(g_uart.seen.tail_char_used, 1);
    EXPECT_EQ(g_uart.seen.tail_char, 0x7E);
    EXPECT_EQ(g_uart.seen.rx_flow, 8);
    EXPECT_EQ(g_uart.seen.rx_bitrate, 17);
    // After the stream layer's own flow setting at open: no software RFR
    // (it would turn automatic RFR off), then the line and the DTR watch.
    const std::vector<uint32_t> after_open = {SIO_CTL_CARRIER_ON, SIO_CTL_DSR_ON, SIO_CTL_RING_OFF, SIO_CTL_WATCH_DTR,
                                              SIO_CTL_READ_DTR};
    ASSERT_GE(g_uart.ioctls.size(), after_open.size());
    EXPECT_EQ(std::vector<uint32_t>(g_uart.ioctls.end() - (long)after_open.size(), g_uart.ioctls.end()), after_open);
    EXPECT_EQ(std::count(g_uart.ioctls.begin(), g_uart.ioctls.end(), SIO_CTL_RX_FLOW_ON), 0);
    ASSERT_NE(g_uart.dtr_cb, nullptr);

    // A request in, its answer out on the stream.
    host_sends({0x7B, 0x01, 0x02});
    dgt::idle(100);
    EXPECT_TRUE(sent_has({19, 0x7B, 0x01, 0x02}));
    host_sends({0x7D, 0x05, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    dgt::idle(100);
    ASSERT_TRUE(sent_has({0x7D, 0x05, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    uint32_t mask = 0;
    ASSERT_EQ(msg_get_rt_mask(F3_SSID_DIAG, 1, &mask), 1);
    EXPECT_EQ(mask, 0xFFFFFFFFu);

    // DTR falls: the masks go, and nothing is written until it rises.
    g_uart.dtr = 0;
    g_uart.dtr_cb();
    dgt::idle(100);
    ASSERT_EQ(msg_get_rt_mask(F3_SSID_DIAG, 1, &mask), 1);
    EXPECT_EQ(mask, 0u);
    EXPECT_FALSE(diagcomm_status());
    g_uart.dtr = 1;
    g_uart.dtr_cb();
    EXPECT_TRUE(diagcomm_status());
    g_uart.sent.clear();
    host_sends({0x7B, 0x01, 0x03});
    dgt::idle(100);
    EXPECT_TRUE(sent_has({19, 0x7B, 0x01, 0x03}));

    // The mapper closes the service: the stream goes and the mapper is told.
    g_assign_status = 99;
    ASSERT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_NULL_DEV, assign_cb, 0), 1u);
    dgt::idle(600);
    EXPECT_EQ(g_assign_status, 0);
    EXPECT_EQ(g_uart.closes, 1);
    // The buffer's flush waited for the stream's own to end, before the close.
    EXPECT_GE(g_uart.flushes_done_at_close, 1);
    EXPECT_EQ(rdm_get_device_of_service(RDM_DIAG_SRVC), 0);
  });
}

// The mapper's start-up opens (the built-in map's USB device fails, and the
// service waits its ten seconds), then UART2 for the service.
void open_uart2() {
  start_serial();
  rdm_opens_init();
  dgt::idle(10200);
  g_assign_status = 99;
  ASSERT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, assign_cb, 0), 1u);
  for (int i = 0; i < 100 && g_assign_status == 99; i++) dgt::idle(10);
  ASSERT_EQ(g_assign_status, 0);
  ASSERT_EQ(g_uart.opens, 1);
}

void fill(dsm_item_type *item, uint32_t n, uint8_t first) {
  for (uint32_t i = 0; i < n; i++) item->data[i] = static_cast<uint8_t>(first + i);
  item->used = static_cast<uint16_t>(n);
}

// A response longer than one command item is chained over two, both marked
// 0x7F, and goes to the driver at once as one chain; the command pool's
// shortage is counted and answered with no item; a data chain goes by the
// forwarding queue, unmarked.
TEST(DiagcommSio, ACommandChainOverTwoItemsCarriesTheMarkInEachAndGoesOutAsOne) {
  dgt::isolated([] {
    open_uart2();
    g_uart.sent.clear();
    g_uart.chain_kinds.clear();
    uint32_t size = 0;
    dsm_item_type *first = diagcomm_sio_tx_alloc(&size, false, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(size, 2048u);
    fill(first, size, 0);
    dsm_item_type *second = diagcomm_sio_tx_alloc(&size, true, true);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->next, second);
    fill(second, 100, 0x40);
    EXPECT_EQ(first->kind, DIAGCOMM_CMD_ITEM_MARK);
    EXPECT_EQ(second->kind, DIAGCOMM_CMD_ITEM_MARK);
    diagcomm_sio_send(DIAGCOMM_SIO_CMD, true);
    ASSERT_EQ(g_uart.chain_kinds.size(), 1u);
    EXPECT_EQ(g_uart.chain_kinds[0], (std::vector<uint8_t>{DIAGCOMM_CMD_ITEM_MARK, DIAGCOMM_CMD_ITEM_MARK}));
    ASSERT_EQ(g_uart.sent.size(), 2148u);
    EXPECT_EQ(g_uart.sent[2047], static_cast<uint8_t>(2047));
    EXPECT_EQ(g_uart.sent[2048], 0x40);

    // The chain was forgotten: a fresh one starts without the chain flag.
    // Then the pool runs dry.
    std::vector<dsm_item_type *> taken;
    dsm_item_type *head = diagcomm_sio_tx_alloc(&size, false, true);
    ASSERT_NE(head, nullptr);
    while (dsm_item_type *more = diagcomm_sio_tx_alloc(&size, true, true)) taken.push_back(more);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(diagcomm_sio_cmd_tx_out_of_items(), 1u);
    EXPECT_EQ(taken.size() + 1, diagdsm_pool(DIAGDSM_HOST_CMD_TX)->item_count);
    diagcomm_sio_chain_free(DIAGCOMM_SIO_CMD);
    EXPECT_EQ(diagdsm_pool(DIAGDSM_HOST_CMD_TX)->free_count, diagdsm_pool(DIAGDSM_HOST_CMD_TX)->item_count);

    // Data: by the forwarding queue, to the driver in order, unmarked.
    g_uart.chain_kinds.clear();
    g_uart.sent.clear();
    dsm_item_type *data = diagcomm_sio_tx_alloc(&size, false, false);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 8192u);
    fill(data, 8192, 1);
    dsm_item_type *data2 = diagcomm_sio_tx_alloc(&size, true, false);
    ASSERT_NE(data2, nullptr);
    fill(data2, 10, 2);
    diagcomm_sio_send(DIAGCOMM_SIO_DATA, true);
    ASSERT_EQ(g_uart.chain_kinds.size(), 1u);
    EXPECT_EQ(g_uart.chain_kinds[0], (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(g_uart.sent.size(), 8202u);
    // An empty chain may be dropped without sending.
    dsm_item_type *empty = diagcomm_sio_tx_alloc(&size, false, false);
    ASSERT_NE(empty, nullptr);
    diagcomm_sio_send(DIAGCOMM_SIO_DATA, false);
    EXPECT_EQ(g_uart.chain_kinds.size(), 1u);
  });
}

// The first host connection of the boot raises software trace event 11;
// DTR falling and rising and the port closing and opening again do not.
std::vector<uint32_t> g_trace_events;
void trace_sink(uint32_t id) { g_trace_events.push_back(id); }

TEST(DiagcommSio, TraceEvent11MarksTheFirstHostConnectionOfTheBootOnly) {
  dgt::isolated([] {
    diagcomm_trace_event_sink_set(trace_sink);
    EXPECT_TRUE(g_trace_events.empty());
    open_uart2();
    EXPECT_EQ(g_trace_events, (std::vector<uint32_t>{DIAGCOMM_TRACE_EVENT_FIRST_CONN}));
    g_uart.dtr = 0;
    g_uart.dtr_cb();
    g_uart.dtr = 1;
    g_uart.dtr_cb();
    ASSERT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_NULL_DEV, assign_cb, 0), 1u);
    dgt::idle(600);
    ASSERT_EQ(g_uart.closes, 1);
    g_assign_status = 99;
    ASSERT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, assign_cb, 0), 1u);
    for (int i = 0; i < 100 && g_assign_status == 99; i++) dgt::idle(10);
    ASSERT_EQ(g_uart.opens, 2);
    EXPECT_EQ(g_trace_events, (std::vector<uint32_t>{DIAGCOMM_TRACE_EVENT_FIRST_CONN}));
  });
}

// The close's buffer flush waits on the diagnostic task for the driver's
// own flush to end before the stream closes; a driver that never reports
// it is waited for until the flush's 400 ms time-out.
uint32_t g_flush_asked_ms, g_closed_ms;

TEST(DiagcommSio, TheFlushWaitsForTheDriversTransmitToDrainOrItsTimeOut) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the driver reports its flush" : "the driver stays silent");
    dgt::isolated([answers] {
      open_uart2();
      g_uart.flush_answers = answers;
      const int flushes = g_uart.flushes;
      ASSERT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_NULL_DEV, assign_cb, 0), 1u);
      for (int i = 0; i < 200 && g_uart.flushes == flushes; i++) dgt::idle(1);
      ASSERT_GT(g_uart.flushes, flushes);
      g_flush_asked_ms = timetick_get_ms();
      for (int i = 0; i < 2000 && g_uart.closes == 0; i++) dgt::idle(1);
      g_closed_ms = timetick_get_ms();
      ASSERT_EQ(g_uart.closes, 1);
      // Closed only once the flush ended, or after its time-out.
      EXPECT_EQ(g_uart.flushes_done_at_close, answers ? g_uart.flushes : 0);
      if (answers) EXPECT_LT(g_closed_ms - g_flush_asked_ms, 400u);
      else EXPECT_GE(g_closed_ms - g_flush_asked_ms, 390u);
    });
  }
}

// A remote connection served by a serial stream: data and control take
// port 0x402 when the device mapper names none, and only the modem's
// diagnostic port 0x602 has its packets taken in; no tail character, the
// remote queues, the flush-done close hook.
TEST(DiagcommSio, TheRemoteSerialRecordTakesPacketsOnTheModemsDiagnosticPortOnly) {
  struct row {
    uint8_t channel;
    int8_t io_type;
    sio_port_id port, want;
  };
  const row rows[] = {
      {DIAGCOMM_IO_DATA, DIAGCOMM_IO_TYPE_SIO, SIO_PORT_NULL, DIAGCOMM_SIO_PORT_REMOTE},
      {DIAGCOMM_IO_CTRL, DIAGCOMM_IO_TYPE_SIO, SIO_PORT_NULL, DIAGCOMM_SIO_PORT_REMOTE},
      {DIAGCOMM_IO_CMD, DIAGCOMM_IO_TYPE_SIO, SIO_PORT_NULL, SIO_PORT_NULL},
      {DIAGCOMM_IO_DATA, DIAGCOMM_IO_TYPE_IPCR_UDP, SIO_PORT_NULL, SIO_PORT_NULL},
      {DIAGCOMM_IO_DATA, DIAGCOMM_IO_TYPE_SIO, DIAGCOMM_SIO_PORT_REMOTE_DIAG, DIAGCOMM_SIO_PORT_REMOTE_DIAG},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "channel " << +r.channel << " io_type " << +r.io_type << " port " << r.port);
    diagcomm_io_conn_type c{};
    dsm_watermark_type rx{}, tx{};
    c.channel_type = r.channel;
    c.port_type = DIAGCOMM_PORT_SMD;
    c.io_type = r.io_type;
    c.rx_wm = &rx;
    c.tx_wm = &tx;
    c.open_params.port_id = r.port;
    diagcomm_io_set_port(&c);
    EXPECT_EQ(c.open_params.port_id, r.want);
    diagcomm_io_conn_init(&c);
    if (r.channel != DIAGCOMM_IO_DATA || r.io_type != DIAGCOMM_IO_TYPE_SIO) continue;
    EXPECT_EQ(c.open_params.port_id, r.want);
    EXPECT_EQ(c.open_params.tail_char_used, 0);
    EXPECT_EQ(c.open_params.rx_queue, &rx);
    EXPECT_EQ(c.open_params.tx_queue, &tx);
    EXPECT_EQ(c.open_params.rx_func_ptr != nullptr, r.want == DIAGCOMM_SIO_PORT_REMOTE_DIAG);
    EXPECT_EQ(c.close_hook, &diag_flush_done);
  }
}

}  // namespace
