// The bridge between fake port drivers under SIO: UART1 and the USB modem
// port on the host side, the modem's data ports on the other, the device
// mapper's real requests, and the AT forwarding daemon replaced by a fake of
// its interface. The test thread serves the bridge task's signals.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "atfwd.h"
#include "ds_mux_api.h"
#include "ds_mux_i.h"
#include "dsm_packet.h"
#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_nexo_svc.h"
#include "fs_osal.h"
#include "fs_service_v01.h"
#include "m2m_vsd.h"
#include "mux_peer.h"
#include "nimb_atservice.h"
#include "nexo_csi.h"
#include "rdm.h"
#include "rtos_timer_env.h"
#include "sio.h"
#include "sio_internal.h"
#include "test_fs.h"
#include "tlx_bridge_i.h"

extern uint8_t tlx_bridge_rts_handed[TLX_BRIDGE_COUNT];
extern uint32_t tlx_bridge_rts_handovers;

namespace {

using mux_peer::bytes;
constexpr const char *kFile = __FILE_NAME__;

struct fake_port {
  bool open = false, fail_open = false;
  sio_rx_func_ptr rx = nullptr;
  dsm_watermark_type *rx_queue = nullptr;
  std::vector<bytes> sent;  // one entry a transmission
  std::vector<uint32_t> ioctls;
  uint8_t dtr = 1, cd = 0, ri = 0, line = 1;
  uint16_t bitrate = 17, open_bitrate = 0;
  uint32_t flushes = 0;
  bool hold_flush = false;  // the transmitter drains later: done waits here
  sio_done_cb held_done = nullptr;
  void (*dtr_cb)(void) = nullptr;
  void (*wakeup_cb)(void) = nullptr;
  void (*cts_cb)(void *, uint32_t) = nullptr;
  sio_ioctl_param watch[3]{};
  int dsr = -1, carrier = -1, ring = -1, flow = -1;
  uint32_t inactivity_ms = 0;             // command 0x3B
  uint8_t tx_flow = 0, rx_flow = 0;        // command 0x0E
  bytes all() const {
    bytes out;
    for (const bytes &b : sent) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};
std::map<sio_port_id, fake_port> g_ports;
std::map<sio_stream_id, sio_port_id> g_streams;

sio_status f_open(sio_open_type *o) {
  fake_port &p = g_ports[o->port_id];
  if (p.fail_open) return SIO_OPEN_UNAVAILABLE;
  p.open = true;
  p.rx = o->rx_func_ptr;
  p.rx_queue = o->rx_queue;
  p.open_bitrate = o->rx_bitrate;
  g_streams[static_cast<sio_stream_id>(o->stream_id)] = o->port_id;
  return SIO_OPEN_OK;
}
void f_close(sio_stream_id, sio_port_id port, sio_done_cb done) {
  g_ports[port].open = false;
  if (done) done();
}
void f_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  fake_port &p = g_ports[port];
  p.ioctls.push_back(cmd);
  switch (cmd) {
  case SIO_CTL_READ_DTR: *param->state = p.dtr; break;
  case SIO_CTL_READ_CARRIER: *param->state = p.cd; break;
  case SIO_CTL_READ_RING: *param->state = p.ri; break;
  case 0x31: *param->state = p.line; break;
  case SIO_CTL_WATCH_DTR: p.dtr_cb = param->callback; break;
  case 0x30: p.wakeup_cb = param->callback; break;
  case 0x50: p.cts_cb = reinterpret_cast<void (*)(void *, uint32_t)>(param->callback); break;
  case SIO_CTL_WATCH_DTR_ARG: p.watch[0] = *param; break;
  case SIO_CTL_WATCH_CARRIER_ARG: p.watch[1] = *param; break;
  case SIO_CTL_WATCH_RING_ARG: p.watch[2] = *param; break;
  case SIO_CTL_DSR_ON: case SIO_CTL_DSR_OFF: p.dsr = cmd == SIO_CTL_DSR_ON; break;
  case SIO_CTL_CARRIER_ON: case SIO_CTL_CARRIER_OFF: p.carrier = cmd == SIO_CTL_CARRIER_ON; break;
  case SIO_CTL_RING_ON: case SIO_CTL_RING_OFF: p.ring = cmd == SIO_CTL_RING_ON; break;
  case SIO_CTL_RX_FLOW_ON: case SIO_CTL_RX_FLOW_OFF: p.flow = cmd == SIO_CTL_RX_FLOW_ON; break;
  case SIO_CTL_GET_BITRATE: *param->bitrate_out = p.bitrate; break;
  case SIO_CTL_SET_BITRATE_NOW: p.bitrate = param->bitrate; break;
  case 0x3B: memcpy(&p.inactivity_ms, param, sizeof p.inactivity_ms); break;
  case SIO_CTL_SET_FLOW:
    p.tx_flow = param->flow.tx_flow;
    p.rx_flow = param->flow.rx_flow;
    break;
  default: break;
  }
}
void f_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) {
  bytes b(dsm_length_packet(chain));
  dsm_packet_to_buf(&chain, b.data(), static_cast<uint32_t>(b.size()));
  g_ports[port].sent.push_back(b);
}
void f_flush(sio_stream_id, sio_port_id port, sio_done_cb done) {
  fake_port &p = g_ports[port];
  ++p.flushes;
  if (p.hold_flush)
    p.held_done = done;
  else if (done)
    done();
}
constexpr sio_port_driver_fns kFns = {f_open, f_close, f_ioctl, f_transmit, f_flush,
                                      nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr sio_port_id kFakePorts[] = {SIO_PORT_UART1, SIO_PORT_USB_MODEM, 0x401, 0x40B, 0x40C, 0x40D,
                                      0x415};
uint32_t fake_init(sio_register_fn reg) {
  for (sio_port_id port : kFakePorts) {
    sio_device_registration r{};
    r.driver_available = 1;
    r.driver_list = &kFns;
    r.port_id = port;
    reg(&r);
  }
  return 1;
}

// The AT forwarding daemon's interface, as the bridge uses it.
struct response {
  std::string name, text;
  int32_t result;
};
std::vector<response> g_responses;
std::string g_registered;
void (*g_post_cb)(void *);
std::vector<std::string> g_at_lines;
int g_clnt_starts;

// The application layer's AT client, registered as the image registers the real one.
int fake_clnt_start() {
  g_clnt_starts++;
  return 0;
}
int fake_send_cmd(const char *line, uint32_t, uint32_t) {
  g_at_lines.push_back(line);
  return 0;
}
constexpr tlx_bridge_at_client_ops kFakeAtClient = {.clnt_start = fake_clnt_start, .send_cmd = fake_send_cmd};

// The device mapper's answer to a request.
std::vector<int32_t> g_rdm_status;
void on_rdm(int32_t status, rdm_service_id, rdm_device_id) { g_rdm_status.push_back(status); }

// Serves the bridge task's signal as its loop does, until nothing it waits
// for is raised; a bit the loop never clears would hang the task, and so
// this bound.
void serve() {
  vekt_signal_t *sig = ds_mux_get_sig_obj();
  for (int i = 0; i < 10000; ++i) {
    uint32_t bits = vekt_signal_get(sig) & (ds_mux_get_sig_mask() | 1u);
    if (bits == 0) return;
    tlx_bridge_serve_signals(bits);
  }
  ADD_FAILURE() << "the bridge task would never wait";
}

dsm_item_type *chain_of(const std::vector<std::string> &items) {
  dsm_item_type *head = nullptr;
  for (const std::string &s : items) {
    dsm_item_type *i = dsm_buf_to_packet(s.data(), static_cast<uint16_t>(s.size()));
    dsm_append(&head, &i, kFile, __LINE__);
  }
  return head;
}

// What a port's driver hands up, as its receive callback does.
void receive(sio_port_id port, const std::vector<std::string> &items) {
  dsm_item_type *c = chain_of(items);
  sio_rx_func_ptr rx = g_ports[port].rx;
  ASSERT_NE(rx, nullptr);
  rx(&c);
  serve();
}
void receive(sio_port_id port, const bytes &b) {
  receive(port, std::vector<std::string>{std::string(b.begin(), b.end())});
}

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

// The start-up opens of the built-in map bridge UART1 (record 0) and the
// USB modem port (record 1); `before` runs ahead of them.
void with_bridge(const std::function<void()> &body, const std::function<void()> &before = [] {},
                 const std::function<void()> &before_init = [] {}) {
  rtt::boot([&] {
    dsm_init();
    g_clnt_starts = 0;
    tlx_bridge_at_client_set(&kFakeAtClient);
    before_init();
    g_ports.clear();
    g_streams.clear();
    g_responses.clear();
    g_registered.clear();
    g_post_cb = nullptr;
    g_at_lines.clear();
    g_rdm_status.clear();
    tlx_bridge_rts_handovers = 0;
    tlx_bridge_ctx = {};
    static const sio_driver_init_fn inits[] = {sio_third_party_os_init, ds_mux_ext_sio_init, m2m_vsd_driver_init,
                                               fake_init};
    sio_driver_init_table_set(inits, std::size(inits));
    sio_init();
    tlx_bridge_rdm_registration_init();
    ds_mux_task_start();
    // Only the ports this test has drivers for take part in the start-up
    // opens: a failed one makes the mapper unmap the service's first device,
    // whichever failed.
    for (uint16_t d : {2, 5, 139, 140, 141, 142, 143}) {
      rdm_device_info info{d, "", 0, 0};
      rdm_set_device_info(&info);
    }
    before();
    rdm_opens_init();
    serve();
    g_rdm_status.clear();
    body();
    if (ds_mux_get_mux_state() != DS_MUX_STATE_INIT) {
      vekt_mutex_guard lock(ds_mux_crit());
      ds_mux_close_down_mux();
    }
    ds_mux_run_deferred_calls();
    serve();
    // Every item the bridge took is back in its pool.
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count);
      dsm_remove_pool(pool);
    }
  });
}

void open_uart1() {
  ASSERT_EQ(rdm_get_service_on_device(RDM_UART1_DEV), RDM_DUN_SRVC);
  ASSERT_TRUE(g_ports[SIO_PORT_UART1].open);
}

void forward(const char *name, const std::string &args, uint8_t op, uint32_t handle = 6) {
  std::string a = args + std::string(16, '\0');
  tlx_bridge_at_cmd_handler_cb(1, name, a.data(), op, handle);
  serve();
}

// A file system holding the do-not-exceed level's file with this text.
void dne_file(const std::string &text) {
  fs_osal_reset_state();
  fs_device_reset_state();
  fs_counters_init();
  tfs::boot();
  ASSERT_EQ(efs_mkdir("/datatx", 0755), 0);
  int fd = efs_open(TLX_BRIDGE_DNE_FILE, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(efs_write(fd, text.data(), static_cast<uint32_t>(text.size())), static_cast<int32_t>(text.size()));
  efs_close(fd);
}

TEST(TlxBridge, TheDoNotExceedFileSetsEveryWatermarksLevelAndANegativeOneLeavesTheDefault) {
  struct row {
    const char *text;
    uint32_t level;
  };
  const row rows[] = {{"4096", 4096}, {"-1", 30720}, {" -30720\n", 30720}, {"-4096", 30720}, {"0", 30720}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    with_bridge(
        [&] {
          EXPECT_EQ(tlx_bridge_ctx.dne_wm_level, r.level);
          open_uart1();
          EXPECT_EQ(tlx_bridge_ports[0].phys_tx_wm.limit, r.level);
          EXPECT_EQ(tlx_bridge_ports[0].smd_tx_wm.limit, r.level);
        },
        [] {}, [&] { dne_file(r.text); });
  }
}

TEST(TlxBridge, AnOpenOfUart1JoinsItToPort1025AndEachItemCrossesAlone) {
  with_bridge([] {
    open_uart1();
    ASSERT_TRUE(g_ports[0x401].open);
    EXPECT_EQ(g_ports[SIO_PORT_UART1].open_bitrate, 17);
    EXPECT_EQ(tlx_bridge_get_port_idx(SIO_PORT_UART1), 6u);
    EXPECT_EQ(tlx_bridge_get_sio_port(6), SIO_PORT_UART1);
    receive(0x401, {"\r\nOK", "\r", "\n"});
    EXPECT_EQ(g_ports[SIO_PORT_UART1].sent, (std::vector<bytes>{{'\r', '\n', 'O', 'K'}, {'\r'}, {'\n'}}));
    receive(SIO_PORT_UART1, {"AT\r"});
    EXPECT_EQ(text(g_ports[0x401].all()), "AT\r");
    // A port bound in no record.
    sio_stream_id *s = reinterpret_cast<sio_stream_id *>(1);
    tlx_bridge_find_port_rec(0x1C01, &s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(tlx_bridge_get_port_idx(0x1C01), 0u);
  });
}

TEST(TlxBridge, AFailedOpenOfEitherSideIsReportedAndLeavesNothingOpenOrBound) {
  for (sio_port_id failing : {static_cast<sio_port_id>(0x401), static_cast<sio_port_id>(SIO_PORT_UART1)}) {
    SCOPED_TRACE(failing);
    with_bridge(
        [failing] {
          // Told the failure, the mapper took the service off the device.
          EXPECT_EQ(rdm_get_service_on_device(RDM_UART1_DEV), RDM_SRVC_NONE);
          EXPECT_FALSE(g_ports[SIO_PORT_UART1].open);
          EXPECT_FALSE(g_ports[0x401].open);
          sio_stream_id *s = nullptr;
          tlx_bridge_find_port_rec(SIO_PORT_UART1, &s);
          EXPECT_EQ(s, nullptr);
          // The next request finds record 0 free again.
          g_ports[failing].fail_open = false;
          ASSERT_EQ(rdm_assign_port(RDM_DUN_SRVC, RDM_UART1_DEV, on_rdm, 0), 1u);
          serve();
          EXPECT_EQ(g_rdm_status, (std::vector<int32_t>{0}));
          EXPECT_EQ(tlx_bridge_get_port_idx(SIO_PORT_UART1), 6u);
          EXPECT_TRUE(g_ports[0x401].open);
        },
        [failing] { g_ports[failing].fail_open = true; });
  }
}

TEST(TlxBridge, TheLinesCrossAsThePartsSayAndAHostBreakDropsDsrTowardsTheModem) {
  with_bridge([] {
    open_uart1();
    fake_port &uart = g_ports[SIO_PORT_UART1];
    fake_port &smd = g_ports[0x401];
    ASSERT_NE(uart.wakeup_cb, nullptr);
    // The break the host holds stands for DTR dropped.
    uart.line = 0;
    uart.wakeup_cb();
    serve();
    EXPECT_EQ(smd.dsr, 0);
    uart.line = 1;
    uart.wakeup_cb();
    serve();
    EXPECT_EQ(smd.dsr, 1);
    // The modem's DTR, CD and RI reach the host.
    smd.dtr = 0;
    smd.ri = 1;
    smd.watch[0].cb_arg.fn(smd.watch[0].cb_arg.user);
    smd.watch[2].cb_arg.fn(smd.watch[2].cb_arg.user);
    serve();
    EXPECT_EQ(uart.dsr, 0);
    EXPECT_EQ(uart.ring, 1);
    // Flow: the queue towards the modem past its high mark stops the host.
    tlx_bridge_port &r = tlx_bridge_ports[0];
    r.smd_tx_wm.on_high(&r.smd_tx_wm, r.smd_tx_wm.high_data);
    serve();
    EXPECT_EQ(uart.flow, 0);
    r.smd_tx_wm.on_low(&r.smd_tx_wm, r.smd_tx_wm.low_data);
    serve();
    EXPECT_EQ(uart.flow, 1);
  });
}

// The host's RTS raised then dropped before the peripheral thread runs: the
// level handed on is the one the line has now.
TEST(TlxBridge, RtsRaisedThenDroppedBeforeTheThreadRunsReportsTheDrop) {
  with_bridge([] {
    open_uart1();
    tlx_bridge_peripheral_start();
    void (*cts)(void *, uint32_t) = g_ports[SIO_PORT_UART1].cts_cb;
    ASSERT_NE(cts, nullptr);
    EXPECT_EQ(tlx_bridge_rts_cb(3), nullptr);
    // Above the peripheral thread while both changes happen; below it
    // afterwards, so it runs at once.
    const int was = vekt_thread_get_priority(vekt_thread_get_id());
    vekt_thread_set_priority(vekt_thread_get_id(), 0x10);
    cts(nullptr, 1);
    cts(nullptr, 0);
    vekt_thread_set_priority(vekt_thread_get_id(), 0x40);
    serve();
    vekt_thread_set_priority(vekt_thread_get_id(), static_cast<uint16_t>(was));
    EXPECT_EQ(tlx_bridge_rts_handovers, 1u);
    EXPECT_EQ(tlx_bridge_rts_handed[0], 0);
  });
}

TEST(TlxBridge, IprSetTakesOnlyRatesTheUartRunsAtAndChangesItAfterTheAnswer) {
  with_bridge([] {
    open_uart1();
    tlx_bridge_restore_port_state(SIO_PORT_UART1);
    struct row {
      const char *arg;
      int32_t result;
    };
    for (const row &r : {row{"76800", 0}, row{"2900000", 0}, row{"1234", 0}, row{"9600x", 0}, row{"921600", 1}}) {
      SCOPED_TRACE(r.arg);
      g_responses.clear();
      forward("+IPR", std::string(r.arg) + '\0', ATFWD_OP_SET);
      ASSERT_EQ(g_responses.size(), 1u);
      EXPECT_EQ(g_responses[0].result, r.result);
      EXPECT_EQ(g_ports[SIO_PORT_UART1].bitrate, 17);
    }
    // The daemon has sent the OK; the rate waits for the OK to pass to the
    // host, then changes once the transmitter has drained.
    tlx_bridge_at_cmd_post_process_cb(nullptr);
    serve();
    EXPECT_EQ(g_ports[SIO_PORT_UART1].bitrate, 17);
    receive(0x401, {"\r\nOK\r\n"});
    EXPECT_EQ(g_ports[SIO_PORT_UART1].bitrate, 20);
    EXPECT_EQ(g_ports[SIO_PORT_UART1].flushes, 1u);
    // The other order: the OK passes before the daemon's word.
    forward("+IPR", std::string("460800") + '\0', ATFWD_OP_SET);
    receive(0x401, {"\r\nOK\r\n"});
    EXPECT_EQ(g_ports[SIO_PORT_UART1].bitrate, 20);
    tlx_bridge_at_cmd_post_process_cb(nullptr);
    serve();
    EXPECT_EQ(g_ports[SIO_PORT_UART1].bitrate, 19);
    g_ports[SIO_PORT_UART1].bitrate = 20;
    g_responses.clear();
    forward("+IPR", "", ATFWD_OP_READ);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].text, "+IPR:921600 \n\r");
  });
}

TEST(TlxBridge, CmuxParametersThatDoNotFitAreRefused) {
  with_bridge([] {
    open_uart1();
    struct row {
      std::string args;
      int32_t result;
    };
    const std::string z(1, '\0');
    for (const row &r : {row{"1" + z, 0}, row{"0" + z + "0" + z + "7" + z, 0},
                         row{"0" + z + z + z + "12345678" + z, 0}, row{"0" + z + z + z + "32768" + z, 0},
                         row{"0" + z + "2" + z, 0}, row{"00" + z, 0}}) {
      SCOPED_TRACE(r.args.size());
      g_responses.clear();
      forward("+CMUX", r.args, ATFWD_OP_SET);
      ASSERT_EQ(g_responses.size(), 1u);
      EXPECT_EQ(g_responses[0].result, r.result);
      EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_INIT);
    }
    // Arguments with no end within the buffer: refused, and nothing past
    // them is read (a heap block exactly their size).
    std::string longer(600, '5');
    char *block = static_cast<char *>(malloc(longer.size()));
    memcpy(block, longer.data(), longer.size());
    g_responses.clear();
    tlx_bridge_at_cmd_handler_cb(1, "+CMUX", block, ATFWD_OP_SET, 6);
    serve();
    free(block);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].result, 0);
    g_responses.clear();
    forward("+CMUX", "", ATFWD_OP_READ);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].text, "+CMUX: 0,0,1,31,10,3,30,10,2\n\r");
  });
}

// Every +CMUX parameter, each of its own value, reaches its own field: the
// stored record that AT+CMUX? reads and the channels' records the
// multiplexer times its commands by (T1 and T2 above all, both timers).
TEST(TlxBridge, EachCmuxParameterReachesItsOwnField) {
  with_bridge([] {
    open_uart1();
    const std::string z(1, '\0');
    forward("+CMUX", "0" + z + "1" + z + "5" + z + "64" + z + "20" + z + "4" + z + "40" + z + "50" + z + "6" + z,
            ATFWD_OP_SET);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].result, 1);
    receive(0x401, {"\r\nOK\r\n"});
    ASSERT_EQ(tlx_bridge_ctx.mux_mode, 1);
    g_responses.clear();
    forward("+CMUX", "", ATFWD_OP_READ);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].text, "+CMUX: 0,1,5,64,20,4,40,50,6\n\r");
    vekt_mutex_guard lock(ds_mux_crit());
    const ds_mux_dlci_conn *c = ds_mux_get_dlci_conn_ptr(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->frame_type, 1);
    EXPECT_EQ(c->n1, 64);
    EXPECT_EQ(c->t1, 20);
    EXPECT_EQ(c->n2, 4);
    EXPECT_EQ(c->t2, 40);
    EXPECT_EQ(c->t3, 50);
    EXPECT_EQ(c->k, 6);
  });
}

// Arguments as a modem could forward them (digits, NULs between parameters
// and anything else), on the heap with the nine NULs behind them that the
// daemon's padding gives: every command gets exactly one answer, and ASan
// sees no read past the block.
TEST(TlxBridge, AnyForwardedArgumentsGetOneAnswerAndAreReadNoFurtherThanTheirEnd) {
  with_bridge([] {
    open_uart1();
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const char alphabet[] = {'0', '1', '2', '7', '9', '\0', '\0', 'x', ',', '-'};
    for (int i = 0; i < 400; ++i) {
      size_t n = 1 + next() % 40;
      char *args = static_cast<char *>(malloc(n));
      for (size_t k = 0; k < n; ++k) args[k] = alphabet[(next() >> 8) % sizeof alphabet];
      args[n - 1] = '\0';
      char *block = static_cast<char *>(calloc(1, n + 9));
      memcpy(block, args, n);
      free(args);
      g_responses.clear();
      const bool cmux = next() & 1;
      tlx_bridge_at_cmd_handler_cb(1, cmux ? "+CMUX" : "+IPR", block, ATFWD_OP_SET, 6);
      serve();
      free(block);
      ASSERT_EQ(g_responses.size(), 1u) << i;
      // A multiplexer that was configured goes back to idle for the next.
      if (ds_mux_get_mux_state() != DS_MUX_STATE_INIT) {
        vekt_mutex_guard lock(ds_mux_crit());
        ds_muxi_deinit();
        tlx_bridge_ctx.enter_mux_pending = 0;
      }
    }
  });
}

// AT+CMUX=0 on UART1: OK first, then the multiplexer takes the port; a
// 27.010 host opens DLCI 0 and 1 and talks AT to the modem's port 1035,
// while the USB modem port's bridge keeps its own data path.
TEST(TlxBridge, CmuxHandsUart1ToTheMultiplexerAndOtherBridgesKeepTheirPath) {
  with_bridge([] {
    open_uart1();
    ASSERT_TRUE(g_ports[0x415].open);
    forward("+CMUX", std::string("0") + '\0', ATFWD_OP_SET);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].result, 1);
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_CONFIGURED);
    // The modem's OK goes out as text, then the multiplexer is up.
    receive(0x401, {"\r\nOK\r\n"});
    EXPECT_EQ(text(g_ports[SIO_PORT_UART1].all()), "\r\nOK\r\n");
    g_ports[SIO_PORT_UART1].sent.clear();
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_RUNNING);
    EXPECT_EQ(tlx_bridge_ctx.mux_mode, 1);
    EXPECT_EQ(g_ports[0x401].dsr, 0);
    ASSERT_TRUE(g_ports[0x40B].open);
    EXPECT_EQ(g_ports[0x40B].dsr, 1);
    receive(SIO_PORT_UART1, bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
    EXPECT_EQ(g_ports[SIO_PORT_UART1].all(), (bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
    g_ports[SIO_PORT_UART1].sent.clear();
    receive(SIO_PORT_UART1, mux_peer::frame(1, mux_peer::SABM, true, true, {}));
    g_ports[SIO_PORT_UART1].sent.clear();
    receive(SIO_PORT_UART1, mux_peer::frame(1, mux_peer::UIH, true, false, {'A', 'T', '\r'}));
    EXPECT_EQ(text(g_ports[0x40B].all()), "AT\r");
    receive(0x40B, {"\r\nOK\r\n"});
    bool seen = false;
    for (const mux_peer::parsed &f : mux_peer::parse(g_ports[SIO_PORT_UART1].all()))
      if (f.dlci == 1 && f.ctrl == mux_peer::UIH) seen = seen || text(f.info) == "\r\nOK\r\n";
    EXPECT_TRUE(seen);
    // The USB bridge's data still crosses to its own port.
    receive(SIO_PORT_USB_MODEM, {"ATI\r"});
    EXPECT_EQ(text(g_ports[0x415].all()), "ATI\r");
    receive(0x415, {"x"});
    EXPECT_EQ(text(g_ports[SIO_PORT_USB_MODEM].all()), "x");
    // Closed down (DISC on DLCI 0): AT mode again, the modem told.
    receive(SIO_PORT_UART1, mux_peer::frame(0, mux_peer::DISC, true, true, {}));
    EXPECT_EQ(tlx_bridge_ctx.mux_mode, 0);
    EXPECT_EQ(g_ports[0x401].dsr, 1);
    EXPECT_EQ(g_at_lines, (std::vector<std::string>{"cmux_closed_sig"}));
    g_ports[0x401].sent.clear();
    receive(SIO_PORT_UART1, {"AT\r"});
    EXPECT_EQ(text(g_ports[0x401].all()), "AT\r");
  });
}

// AT+CMUX=0 typed on the USB modem port (the modem's port 1045, handle 11)
// puts that port under the multiplexer, not UART1: its frames are the
// multiplexer's, UART1 keeps its own path, and the close-down gives the USB
// port back to AT.
TEST(TlxBridge, CmuxOnTheUsbModemPortHandsThatPortToTheMultiplexer) {
  with_bridge([] {
    open_uart1();
    ASSERT_TRUE(g_ports[0x415].open);
    forward("+CMUX", std::string("0") + '\0', ATFWD_OP_SET, 11);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].result, 1);
    // An OK on UART1's modem port is not the one the USB port waits for.
    receive(0x401, {"\r\nOK\r\n"});
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_CONFIGURED);
    receive(0x415, {"\r\nOK\r\n"});
    EXPECT_EQ(text(g_ports[SIO_PORT_USB_MODEM].all()), "\r\nOK\r\n");
    g_ports[SIO_PORT_USB_MODEM].sent.clear();
    EXPECT_EQ(ds_mux_get_mux_state(), DS_MUX_STATE_RUNNING);
    EXPECT_EQ(g_ports[0x415].dsr, 0);
    EXPECT_NE(g_ports[0x401].dsr, 0) << "UART1's modem port keeps its DSR";
    receive(SIO_PORT_USB_MODEM, bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
    EXPECT_EQ(g_ports[SIO_PORT_USB_MODEM].all(), (bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
    EXPECT_TRUE(g_ports[0x415].all().empty()) << "frames are not AT text for the modem";
    receive(SIO_PORT_USB_MODEM, mux_peer::frame(1, mux_peer::SABM, true, true, {}));
    receive(SIO_PORT_USB_MODEM, mux_peer::frame(1, mux_peer::UIH, true, false, {'A', 'T', '\r'}));
    EXPECT_EQ(text(g_ports[0x40B].all()), "AT\r");
    // UART1 still talks to its own modem port.
    receive(SIO_PORT_UART1, {"ATI\r"});
    EXPECT_EQ(text(g_ports[0x401].all()), "ATI\r");
    EXPECT_EQ(text(g_ports[SIO_PORT_UART1].all()), "\r\nOK\r\n") << "no frame of the multiplexer on UART1";
    receive(SIO_PORT_USB_MODEM, mux_peer::frame(0, mux_peer::DISC, true, true, {}));
    EXPECT_EQ(tlx_bridge_ctx.mux_mode, 0);
    EXPECT_EQ(g_ports[0x415].dsr, 1);
    EXPECT_EQ(g_at_lines, (std::vector<std::string>{"cmux_closed_sig"}));
    g_ports[0x415].sent.clear();
    receive(SIO_PORT_USB_MODEM, bytes{0xF9, 'A', 'T', '\r'});
    EXPECT_EQ(text(g_ports[0x415].all()), "AT\r");
  });
}

// Flags a host sends behind its closing frame are the multiplexer's: passed
// on, the modem echoed them ahead of the next line and took that line for no
// command. Only the flags before the first other octet go.
TEST(TlxBridge, FlagsTrailingTheCloseDownDoNotReachTheModemButLaterOnesDo) {
  with_bridge([] {
    open_uart1();
    forward("+CMUX", std::string("0") + '\0', ATFWD_OP_SET);
    receive(0x401, {"\r\nOK\r\n"});
    receive(SIO_PORT_UART1, bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
    receive(SIO_PORT_UART1, mux_peer::frame(0, mux_peer::DISC, true, true, {}));
    ASSERT_EQ(tlx_bridge_ctx.mux_mode, 0);
    g_ports[0x401].sent.clear();
    receive(SIO_PORT_UART1, bytes{0xF9});
    receive(SIO_PORT_UART1, std::vector<std::string>{"\xF9\xF9", "\xF9" "AT"});
    receive(SIO_PORT_UART1, {"\r\xF9"});
    EXPECT_EQ(text(g_ports[0x401].all()), "AT\r\xF9");
    // The next multiplexer session's close-down drops its trailing flags too.
    forward("+CMUX", std::string("0") + '\0', ATFWD_OP_SET);
    receive(0x401, {"\r\nOK\r\n"});
    ASSERT_EQ(tlx_bridge_ctx.mux_mode, 1);
    receive(SIO_PORT_UART1, bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
    receive(SIO_PORT_UART1, mux_peer::frame(0, mux_peer::DISC, true, true, {}));
    g_ports[0x401].sent.clear();
    receive(SIO_PORT_UART1, {"\xF9" "AT\r"});
    EXPECT_EQ(text(g_ports[0x401].all()), "AT\r");
  });
}

// The close-down the host asks for with CLD gives the port back to AT as
// DISC does: after the CLD's answer the host hears only AT bytes, its
// trailing flag included.
TEST(TlxBridge, AfterTheCldAnswerTheHostGetsOnlyAt) {
  with_bridge([] {
    open_uart1();
    forward("+CMUX", std::string("0") + '\0', ATFWD_OP_SET);
    receive(0x401, {"\r\nOK\r\n"});
    receive(SIO_PORT_UART1, bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
    g_ports[SIO_PORT_UART1].sent.clear();
    receive(SIO_PORT_UART1, mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0xC1, true, {})));
    ASSERT_EQ(tlx_bridge_ctx.mux_mode, 0);
    size_t used = 0;
    bytes to_host = g_ports[SIO_PORT_UART1].all();
    auto f = mux_peer::parse(to_host, &used);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].info, mux_peer::msg(0xC1, false, {}));
    EXPECT_EQ(used, to_host.size()) << "bytes behind the CLD answer";
    g_ports[SIO_PORT_UART1].sent.clear();
    g_ports[0x401].sent.clear();
    receive(SIO_PORT_UART1, bytes{0xF9});
    receive(SIO_PORT_UART1, {"AT\r"});
    EXPECT_EQ(text(g_ports[0x401].all()), "AT\r");
    receive(0x401, {"AT\r\r\nOK\r\n"});
    EXPECT_EQ(text(g_ports[SIO_PORT_UART1].all()), "AT\r\r\nOK\r\n");
  });
}

// The modem echoes the command line on port 1025 while the command itself
// goes to the bridge by AT forwarding: the bridge's answer can overtake the
// echo. The multiplexer takes the port at the OK the modem sends, wherever
// its items and packets cut it, and not at the echo before it, which the
// host gets as text with the OK.
TEST(TlxBridge, CmuxWaitsForTheModemsOkBehindTheEchoThatTrailsTheAnswer) {
  struct row {
    std::vector<std::vector<std::string>> packets;  // each a chain of items
  };
  for (const row &r : {row{{{"+"}, {"CMUX=0\r"}, {"\r\nOK\r\n"}}}, row{{{"=0\r", "\r\nO"}, {"K\r", "\n"}}},
                       row{{{"0\r\r\nOK\r"}, {"\n"}}}, row{{{"\r"}, {"\r\nOK"}, {"\r\n"}}}}) {
    SCOPED_TRACE(r.packets.size());
    with_bridge([&r] {
      open_uart1();
      forward("+CMUX", std::string("0") + '\0', ATFWD_OP_SET);
      ASSERT_EQ(g_responses.size(), 1u);
      EXPECT_EQ(g_responses[0].result, 1);
      std::string all;
      for (size_t i = 0; i < r.packets.size(); ++i) {
        for (const std::string &s : r.packets[i]) all += s;
        receive(0x401, r.packets[i]);
        // Until the last packet ends the OK, the port is still the modem's.
        const bool last = i + 1 == r.packets.size();
        EXPECT_EQ(ds_mux_get_mux_state(), last ? DS_MUX_STATE_RUNNING : DS_MUX_STATE_CONFIGURED) << i;
        EXPECT_EQ(text(g_ports[SIO_PORT_UART1].all()), all) << i;
      }
    });
  }
}

// The rate changes at the OK of the +IPR set however the modem's items cut
// it, and not at text before it.
TEST(TlxBridge, IprRateWaitsForTheWholeOkWhereverItsItemsAreCut) {
  with_bridge([] {
    open_uart1();
    tlx_bridge_restore_port_state(SIO_PORT_UART1);
    forward("+IPR", std::string("921600") + '\0', ATFWD_OP_SET);
    tlx_bridge_at_cmd_post_process_cb(nullptr);
    serve();
    receive(0x401, {"=921600\r"});
    EXPECT_EQ(g_ports[SIO_PORT_UART1].bitrate, 17);
    receive(0x401, std::vector<std::string>{"\r\nO", "K"});
    EXPECT_EQ(g_ports[SIO_PORT_UART1].bitrate, 17);
    receive(0x401, std::vector<std::string>{"\r", "\n"});
    EXPECT_EQ(g_ports[SIO_PORT_UART1].bitrate, 20);
    EXPECT_EQ(text(g_ports[SIO_PORT_UART1].all()), "=921600\r\r\nOK\r\n");
  });
}

// UART1's open starts the application layer's AT client, and so does the
// USB modem port's (the multiplexer's close-down is told through it); a
// bridge with no client registered opens the port all the same.
TEST(TlxBridge, Uart1OpenStartsTheRegisteredAtClientAndOpensWithoutOne) {
  with_bridge([] {
    open_uart1();
    EXPECT_EQ(g_clnt_starts, 2) << "UART1's open and the USB modem port's";
  });
  with_bridge([] { open_uart1(); }, [] {}, [] { tlx_bridge_at_client_set(nullptr); });
  EXPECT_EQ(g_clnt_starts, 0);
}

// The host has the OK of AT+IPR=<rate> and asks AT+IPR? while the
// transmitter still drains: the answer is the rate set, which the line
// takes once drained.
TEST(TlxBridge, IprReadWhileTheSetRateWaitsForTheDrainGivesTheSetRate) {
  with_bridge([] {
    open_uart1();
    tlx_bridge_restore_port_state(SIO_PORT_UART1);
    fake_port &uart = g_ports[SIO_PORT_UART1];
    uart.hold_flush = true;
    forward("+IPR", std::string("921600") + '\0', ATFWD_OP_SET);
    tlx_bridge_at_cmd_post_process_cb(nullptr);
    serve();
    receive(0x401, {"\r\nOK\r\n"});
    ASSERT_NE(uart.held_done, nullptr);
    EXPECT_EQ(uart.bitrate, 17);
    g_responses.clear();
    forward("+IPR", "", ATFWD_OP_READ);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].text, "+IPR:921600 \n\r");
    uart.held_done();
    serve();
    EXPECT_EQ(uart.bitrate, 20);
    g_responses.clear();
    forward("+IPR", "", ATFWD_OP_READ);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].text, "+IPR:921600 \n\r");
  });
}

}  // namespace

extern "C" {
int zubo_atfwd_register(const char *names, atfwd_client_cb) {
  g_registered = names;
  return 0;
}
int zubo_atfwd_deregister(const char *) { return 0; }
int zubo_atfwd_send_response(const char *name, const char *text, int32_t result) {
  g_responses.push_back({name, text ? text : "", result});
  return 0;
}
int zubo_atfwd_send_urc(const char *, const char *) { return 0; }
void atfwd_set_post_process_cb(void (*cb)(void *), void *) { g_post_cb = cb; }
void atfwd_set_service_up_cb(void (*)(void)) {}
// The start-up table names the daemon's task; this test never starts it.
void atfwd_daemon_task(uint32_t) {}
}

namespace {

// A virtual serial device the mapper gives the dial-up service joins a
// modem port like a physical one; once the AT stack links it to UART1, the
// lines the bridge drives on it, the rate +IPR reads and the RTS relay's
// wake-up reach UART1's driver on the bridge's stream of the virtual port,
// and what was driven before the link is replayed at it.
TEST(TlxBridge, AVirtualSerialDeviceLinkedToUart1CarriesTheBridgesLinesToIt) {
  with_bridge([] {
    open_uart1();
    // The start-up left the virtual devices out; the AT stack's comes now.
    rdm_device_info vsd3{RDM_M2M_VSD_3_DEV, "M2M_VSD_3", 1, 0x1C03};
    rdm_set_device_info(&vsd3);
    ASSERT_EQ(rdm_assign_port(RDM_DUN_SRVC, RDM_M2M_VSD_3_DEV, on_rdm, 0), 1u);
    serve();
    // Record 3 joins virtual port 3 to modem port 1036.
    uint32_t smd = 0, index = 0;
    ASSERT_EQ(m2m_vsd_vsd2smd(3, &smd), 1u);
    EXPECT_EQ(smd, 1036u);
    ASSERT_EQ(m2m_vsd_smd2vsd(1036, &index), 1u);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(m2m_vsd_smd2vsd(1025, &index), 0u) << "port 1025 is UART1's, no virtual port's";
    EXPECT_EQ(m2m_vsd_vsd2smd(2, &smd), 0u);
    fake_port &uart = g_ports[SIO_PORT_UART1];
    fake_port &modem = g_ports[0x40C];
    ASSERT_TRUE(modem.open);
    // The modem raises DTR before the link: the DSR the bridge drives on
    // the virtual port is remembered.
    uart.dsr = uart.ring = -1;
    uart.ioctls.clear();
    modem.dtr = 1;
    modem.watch[0].cb_arg.fn(modem.watch[0].cb_arg.user);
    serve();
    EXPECT_EQ(uart.dsr, -1);
    ASSERT_EQ(m2m_vsd_link_phy_dev(3, SIO_PORT_UART1, 0x5A5Au), 1u);
    EXPECT_EQ(uart.dsr, 1);
    EXPECT_NE(std::find(uart.ioctls.begin(), uart.ioctls.end(), SIO_CTL_SET_BITRATE_NOW), uart.ioctls.end());
    // Linked: the modem's RI goes straight through.
    modem.ri = 1;
    modem.watch[2].cb_arg.fn(modem.watch[2].cb_arg.user);
    serve();
    EXPECT_EQ(uart.ring, 1);
    // The stream the virtual port's commands went through is the one +IPR
    // reads: UART1's rate, asked on port 1036 (index 8).
    uart.bitrate = 20;
    g_responses.clear();
    forward("+IPR", "", ATFWD_OP_READ, 8);
    ASSERT_EQ(g_responses.size(), 1u);
    EXPECT_EQ(g_responses[0].text, "+IPR:921600 \n\r");
    // The RTS relay of bridge 3 wakes the UART, and its level goes to the
    // modem's AT service as request 11 with the port's index (8), as the
    // image sets the service's request for the virtual devices; the modem's
    // side of the service is the test's.
    static std::vector<uint32_t> sent;
    sent.clear();
    nimb_atservice_client_set(1, [](uint32_t msg, const uint32_t *req, uint32_t n, uint32_t *resp, uint32_t m,
                                    uint32_t) -> int32_t {
      sent = {msg};
      sent.insert(sent.end(), req, req + n);
      for (uint32_t i = 0; i < m; i++) resp[i] = i == 2 ? req[0] : 0;  // result 0, the index echoed
      return 0;
    });
    m2m_vsd_bridge_value_set(nimb_atservice_bridge_value);
    uart.ioctls.clear();
    tlx_bridge_rts_relay(3, 1);
    EXPECT_EQ(uart.ioctls, (std::vector<uint32_t>{M2M_VSD_IOCTL_WAKE}));
    EXPECT_EQ(sent, (std::vector<uint32_t>{11, 8, 1}));
    nimb_atservice_client_set(0, nullptr);
    m2m_vsd_bridge_value_set(nullptr);
  });
}

// The remote file-system service on a test service transport: a command
// as the modem codes it, and the result its answer carries.
struct fs_service {
  nexo_csi_xport *binding = nullptr;
  std::vector<bytes> sent;
  vekt_signal_t sig{};
  nexo_csi_service_handle handle = 0;
};
fs_service g_fs;
void *fs_xopen(void *, nexo_csi_xport *b, uint32_t, const nexo_csi_os_params *, const nexo_csi_xport_options *) {
  g_fs.binding = b;
  return &g_fs;
}
uint32_t fs_xreg(void *, uint32_t, uint32_t) { return 0; }
uint32_t fs_xsend(void *, const void *, const uint8_t *m, uint32_t len, uint32_t) {
  g_fs.sent.emplace_back(m, m + len);
  return 0;
}
void fs_xhandle(void *) {}
void fs_xclose(void *) { nexo_csi_xport_closed(g_fs.binding); }
uint32_t fs_xaddr_len(void) { return 8; }
const nexo_csi_xport_ops kFsXport = {
    .open = nullptr,
    .reg = fs_xreg,
    .unreg = fs_xreg,
    .send = nullptr,
    .handle_event = fs_xhandle,
    .close = fs_xclose,
    .addr_len = fs_xaddr_len,
    .open_with_options = fs_xopen,
    .send_with_flags = fs_xsend,
    .resume_deferred = nullptr,
};

void fs_service_up() {
  g_fs = fs_service{};
  ASSERT_EQ(nexo_csi_register_xport(&kFsXport, nullptr), 0u);
  ASSERT_EQ(vekt_signal_init(&g_fs.sig), VEKT_OK);
  const nexo_csi_os_params os{&g_fs.sig, 1};
  g_fs.handle = fs_nexo_svc_register(&os);
  ASSERT_NE(g_fs.handle, 0u);
}
void fs_service_down() {
  EXPECT_EQ(nexo_csi_unregister(g_fs.handle), 0u);
  nexo_csi_deinit();
  vekt_signal_destroy(&g_fs.sig);
}

int fs_command(const std::string &text) {
  static uint16_t txn = 1;
  const nexo_idl_service_object *svc = fs_service_object_v01(1, 0, 6);
  fs_svc_command_req_v01 req{};
  snprintf(req.text, sizeof req.text, "%s", text.c_str());
  bytes m(NEXO_HEADER_SIZE + 1024);
  uint32_t n = 0;
  if (nexo_idl_message_encode(svc, NEXO_IDL_REQUEST, FS_SVC_COMMAND_V01, &req, sizeof req, m.data() + NEXO_HEADER_SIZE,
                              static_cast<uint32_t>(m.size()) - NEXO_HEADER_SIZE, &n) != 0)
    return -1;
  m[0] = NEXO_CTL_REQUEST;
  m[1] = static_cast<uint8_t>(txn);
  m[2] = static_cast<uint8_t>(txn++ >> 8);
  m[3] = FS_SVC_COMMAND_V01;
  m[4] = 0;
  m[5] = static_cast<uint8_t>(n);
  m[6] = static_cast<uint8_t>(n >> 8);
  const uint32_t addr[2] = {0, 40};
  g_fs.sent.clear();
  if (nexo_csi_xport_recv(g_fs.binding, addr, m.data(), NEXO_HEADER_SIZE + n) != 0 || g_fs.sent.size() != 1) return -1;
  fs_svc_command_resp_v01 out{};
  const bytes &r = g_fs.sent[0];
  if (nexo_idl_message_decode(svc, NEXO_IDL_RESPONSE, FS_SVC_COMMAND_V01, r.data() + NEXO_HEADER_SIZE,
                              static_cast<uint32_t>(r.size()) - NEXO_HEADER_SIZE, &out, sizeof out) != 0)
    return -1;
  return out.resp.result;
}

// The modem's serial-port commands name the UARTs; they reach a UART down
// the bridge's stream of the virtual port linked to it, and nothing when no
// virtual port is linked to the UART named.
TEST(TlxBridge, TheModemsSerialPortCommandsReachTheUartLinkedToAVirtualPort) {
  with_bridge([] {
    fs_service_up();
    open_uart1();
    const std::string power = "echo \"off\" > /sys/devices/78b1000.uart/power/control";
    fake_port &uart = g_ports[SIO_PORT_UART1];
    EXPECT_EQ(fs_command(power), 1) << "no virtual port linked to a UART yet";
    uart.ioctls.clear();
    EXPECT_EQ(fs_command("stty -F /dev/ttyHS0 921600"), 1);
    EXPECT_EQ(fs_command("echo 100 > /sys/devices/78b1000.uart/power/autosuspend_delay_ms"), 0);
    EXPECT_TRUE(uart.ioctls.empty());
    rdm_device_info vsd3{RDM_M2M_VSD_3_DEV, "M2M_VSD_3", 1, 0x1C03};
    rdm_set_device_info(&vsd3);
    ASSERT_EQ(rdm_assign_port(RDM_DUN_SRVC, RDM_M2M_VSD_3_DEV, on_rdm, 0), 1u);
    serve();
    ASSERT_EQ(m2m_vsd_link_phy_dev(3, SIO_PORT_UART1, 0x5A5Au), 1u);
    uart.bitrate = 17;
    struct row {
      const char *text;
      int result;
      std::vector<uint32_t> ioctls;
      uint16_t bitrate;
    } rows[] = {
        {"echo 100 > /sys/devices/78b1000.uart/power/autosuspend_delay_ms", 0, {0x3B}, 17},
        {"echo \"on\" > /sys/devices/78b1000.uart/power/control", 0, {M2M_VSD_IOCTL_WAKE}, 17},
        {"echo \"auto\" > /sys/devices/78b1000.uart/power/control", 0, {}, 17},
        {"stty -F /dev/ttyHS0 921600", 0, {SIO_CTL_GET_BITRATE, SIO_CTL_SET_BITRATE_NOW}, 20},
        {"stty -F /dev/ttyHS0 921600", 0, {SIO_CTL_GET_BITRATE}, 20},  // already at that rate
        {"stty -F /dev/ttyHS0 76800", 1, {}, 20},                      // no code for it
        {"stty -F /dev/ttyHS0 crtscts", 0, {SIO_CTL_SET_FLOW}, 20},
        {"stty -F /dev/ttyHS0 -crtscts", 0, {SIO_CTL_SET_FLOW}, 20},
        {"stty -F /dev/ttyHS0", 1, {}, 20},
        {"stty -F /dev/ttyHS1 115200", 1, {}, 20},  // UART2: nothing linked to it
    };
    for (const row &r : rows) {
      uart.ioctls.clear();
      EXPECT_EQ(fs_command(r.text), r.result) << r.text;
      EXPECT_EQ(uart.ioctls, r.ioctls) << r.text;
      EXPECT_EQ(uart.bitrate, r.bitrate) << r.text;
      if (r.text == std::string("stty -F /dev/ttyHS0 crtscts")) {
        EXPECT_EQ(uart.tx_flow, 8u);  // RTS/CTS both ways
        EXPECT_EQ(uart.rx_flow, 8u);
      }
    }
    EXPECT_EQ(uart.inactivity_ms, 100u);
    EXPECT_EQ(uart.tx_flow, 1u) << "-crtscts: none";
    EXPECT_EQ(uart.rx_flow, 1u);
    EXPECT_EQ(fs_command(power), 0);
    fs_service_down();
  });
}

}  // namespace
