// The UART serial port driver through SIO on the board's UART model: bytes
// across the host pty both ways, flushes and what is sent during one, the
// rate change after the drain, the ioctl commands, and a port handed over
// by another client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DalUart.h"
#include "board.h"
#include "board_control.h"
#include "board_tlmm.h"
#include "board_uart.h"
#include "clock.h"
#include "clock_internal.h"
#include "dalglbctxt_internal.h"
#include "dsm_pool.h"
#include "dsm_packet.h"
#include "dsm_queue.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "core_workqueue_internal.h"
#include "npa.h"
#include "npa_resource.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "rcinit_test_env.h"
#include "sio.h"
#include "sio_internal.h"
#include "siors232_mdd.h"
#include "smem_internal.h"
#include "sysdrv_test_env.h"
#include "tick_timer.h"
#include "timer.h"
#include "timer_internal.h"
#include "vekt.h"

namespace {

constexpr const char *kFile = "siors_test.cpp";
constexpr uint32_t kTickMs = 10;

// The start-up entries the driver stands on, run by the start-up framework:
// the device framework, the kernel tick, the deferred-service workers and
// the timer services.
RCINIT_INIT(dalsys, dalsys);
RCINIT_INIT(vekt_timer_task, vekt_timer_task);
RCINIT_INIT(dsr, dsr_init);
RCINIT_INIT(timer_init, timer_init);
RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800);
RCINIT_INIT(timer_slave1, timer_slave1);
RCINIT_INIT(timer_task, timer_task);
RCINIT_TASK(rcinit, nullptr, 71, 0x1800);
RCINIT_TASK(tmr_slave1, nullptr, 15, 0x1000);
RCINIT_TASK(timer, nullptr, 11, 0x1000);
DSR_RCINIT_WORKERS;
constexpr const rcinit_info *group_0[] = {
    RCINIT_REF(dalsys),        RCINIT_REF(vekt_timer_task), RCINIT_REF(dsr),        RCINIT_REF(timer_init),
    RCINIT_REF(rcinit_worker), RCINIT_REF(timer_slave1),    RCINIT_REF(timer_task), RCINIT_REF(rcinit),
    RCINIT_REF(tmr_slave1),    RCINIT_REF(timer),           DSR_RCINIT_WORKER_REFS, nullptr,
};
constexpr const rcinit_info *empty[] = {nullptr};
RCINIT_TABLE(siors_table, group_0, empty, empty, empty, empty, empty, empty, empty);

npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, NPA_RESOURCE_DRIVER_UNCONDITIONAL,
                                      nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

// The deferred-service workers, the timer services, the DAL, the interrupt
// controllers, the clock driver, the DSM pools and SIO with its UART driver.
// Waits until the line has been quiet and the model has sent everything.
void settle(uint32_t ms = 50) { vekt_timer_sleep((uint64_t)ms * VEKT_COUNTS_PER_MS); }

void with_sio_uart(const std::function<void()> &body, board_clock_mode clock = BOARD_CLOCK_REAL) {
  rcinit_table_select(&siors_table);
  rcinit_reset();
  dsr_reset();
  dalglbctxt_reset_state();
  smem_reset_state();
  kt::run(
      [&] {
        vekt_thread_init();
        vekt_tls_init();
        rcinit_bootstrap();
        rcevt_wait_count_name("initgroups", 1);
        core_workqueue_reset();
        sdt::start_npa();
        gpioint_init();
        npa_resource_state initial = 0;
        g_rail_res.handle = nullptr;
        npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
        Clock_Reset();
        clk_regime_init();
        dsm_init();
        static const sio_driver_init_fn inits[] = {uart_sio_init};
        sio_driver_init_table_set(inits, std::size(inits));
        sio_init();
        body();
        siors_mdd_reset();
        settle(50);  // the deferred calls of the last transfers end
        for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
          EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
          if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
        }
        timer_reset_devices();
        gpioint::shutdown();
        dalsys_deinit();
      },
      kt::options{.clock = clock});
  timer_reset_state();
  rcinit_table_select(nullptr);
  dalglbctxt_reset_state();
  smem_reset_state();
}

// The host end of a port, opened as a user does.
struct host_port {
  int fd = -1;
  explicit host_port(uint32_t port) {
    fd = open(board_uart_pty(port), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t;
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~host_port() {
    if (fd >= 0) close(fd);
  }
  // Reads until n bytes came or the line stayed quiet for quiet_ms. The
  // test's thread is the kernel's while it runs: it sleeps on the kernel's
  // clock between reads, so that the driver's deferred calls move the data.
  std::string take(size_t n, uint32_t quiet_ms = 10000) {
    std::string s;
    char buf[4096];
    for (uint32_t quiet = 0; s.size() < n && quiet < quiet_ms;) {
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        s.append(buf, (size_t)got);
        quiet = 0;
      } else {
        // A whole kernel tick: a shorter sleep is only a yield, which lets
        // no lower-priority worker run.
        vekt_timer_sleep(kTickMs * VEKT_COUNTS_PER_MS);
        quiet += kTickMs;
      }
    }
    return s;
  }
  void put(const std::string &s) { ASSERT_EQ(write(fd, s.data(), s.size()), (ssize_t)s.size()); }
};

// What reached the stream's receive callback, and a signal to wait on.
struct receiver {
  vekt_signal_t sig{};
  std::string bytes;
  uint32_t items = 0;
  std::vector<std::string> packets;  // each as it was handed up
  receiver() { vekt_signal_init(&sig); }
  ~receiver() { vekt_signal_destroy(&sig); }
  bool wait_for(size_t n, uint32_t ms = 20000) {
    while (bytes.size() < n) {
      uint32_t got = 0;
      if (vekt_signal_wait_timed(&sig, 1, VEKT_SIGNAL_ANY, &got, (uint64_t)ms * VEKT_COUNTS_PER_MS) != 0) return false;
      vekt_signal_clear(&sig, 1);
    }
    return true;
  }
};
receiver *g_rx;
sio_stream_id g_echo_stream = SIO_NO_STREAM_ID;

void on_rx(dsm_item_type **item) {
  std::string packet;
  for (dsm_item_type *i = *item; i; i = i->next) packet.append(reinterpret_cast<char *>(i->data), i->used);
  g_rx->bytes += packet;
  g_rx->packets.push_back(packet);
  g_rx->items++;
  if (g_echo_stream != SIO_NO_STREAM_ID)
    sio_transmit(g_echo_stream, *item);  // the chain goes back out as it came
  else
    dsm_free_packet(item, kFile, __LINE__);
  *item = nullptr;
  vekt_signal_set(&g_rx->sig, 1);
}

// Flush completions, counted and signalled.
vekt_signal_t g_flush_sig;
uint32_t g_flushes;
uint64_t g_flush_at;
void on_flush() {
  g_flushes++;
  g_flush_at = board_clock_now();
  vekt_signal_set(&g_flush_sig, 1);
}
bool wait_flush(uint32_t ms = 20000) {
  uint32_t got = 0;
  bool ok = vekt_signal_wait_timed(&g_flush_sig, 1, VEKT_SIGNAL_ANY, &got, (uint64_t)ms * VEKT_COUNTS_PER_MS) == 0;
  vekt_signal_clear(&g_flush_sig, 1);
  return ok;
}

dsm_item_type *packet(const std::string &s) {
  dsm_item_type *p = nullptr;
  EXPECT_EQ(dsm_pushdown_tail(&p, s.data(), (uint16_t)s.size(), &dsm_large_item_pool, kFile, __LINE__),
            (uint16_t)s.size());
  return p;
}

std::string pattern(size_t n, char base = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(base + i * 7 + i / 251);
  return s;
}

// A stream open on a UART port with a transmit queue of its own.
struct stream {
  dsm_watermark_type tx_wm{};
  queue_type tx_q{};
  sio_stream_id id = SIO_NO_STREAM_ID;
  explicit stream(sio_port_id port, uint16_t bitrate = 17, sio_stream_type type = SIO_DIR_BOTH, int tail = -1) {
    dsm_queue_init(&tx_wm, 0x7FFFFFFF, &tx_q);
    sio_open_type o{};
    o.tail_char_used = tail >= 0;
    o.tail_char = (uint8_t)(tail >= 0 ? tail : 0);
    o.stream_type = type;
    o.stream_mode = SIO_MODE_PLAIN;
    o.tx_queue = type == SIO_DIR_RX ? nullptr : &tx_wm;  // SIO takes the direction from it
    o.rx_bitrate = o.tx_bitrate = bitrate;
    o.port_id = port;
    o.rx_func_ptr = on_rx;
    o.tx_flow = 8;
    o.rx_flow = 8;
    id = sio_open(&o);
  }
  ~stream() {
    if (id != SIO_NO_STREAM_ID) sio_close(id, nullptr);
    dsm_queue_destroy(&tx_wm, kFile, __LINE__);
  }
};

TEST(SioUart, TheUartPortsRegisterAndTheThirdOpensNothing) {
  with_sio_uart([] {
    for (sio_port_id port : {SIO_PORT_UART1, SIO_PORT_UART2})
      EXPECT_NE(sio_get_port_driver(port)->open, nullptr) << port;
    // Port 0x103 is registered as available, but has no port record.
    stream third(SIO_PORT_UART3);
    EXPECT_EQ(third.id, SIO_NO_STREAM_ID);
    EXPECT_EQ(uart_port_to_device(SIO_PORT_UART3), -1);
    EXPECT_EQ(uart_port_to_device(SIO_PORT_UART1), 0);
    struct {
      uint16_t code;
      uint32_t baud;
    } const codes[] = {{5, 0}, {6, 300}, {15, 57600}, {16, 0}, {17, 115200}, {20, 921600}, {39, 4000000}, {40, 0}};
    for (const auto &c : codes) EXPECT_EQ(siors_mdd_bitrate_to_baud(c.code), c.baud) << c.code;
  });
}

TEST(SioUart, AtGoesOutAt115200AndTypedBytesComeBackAsItems) {
  with_sio_uart([] {
    receiver rx;
    g_rx = &rx;
    host_port host(0);
    ASSERT_GE(host.fd, 0);
    stream s(SIO_PORT_UART1);
    ASSERT_NE(s.id, SIO_NO_STREAM_ID);
    EXPECT_EQ(board_uart_baud(0), 115200u);
    sio_transmit(s.id, packet("AT\r"));
    EXPECT_EQ(host.take(3), "AT\r");
    host.put("OK\r\n");
    ASSERT_TRUE(rx.wait_for(4));
    EXPECT_EQ(rx.bytes, "OK\r\n");
    g_rx = nullptr;
  });
}

// With a tail character the driver hands a line up at its tail, however
// little of an item (128 bytes) it fills; a line longer than an item is
// still cut where the item fills.
TEST(SioUart, WithATailCharacterALineIsHandedUpAtItsTailNotWhenAnItemFills) {
  with_sio_uart([] {
    receiver rx;
    g_rx = &rx;
    host_port host(0);
    ASSERT_GE(host.fd, 0);
    stream s(SIO_PORT_UART1, 17, SIO_DIR_BOTH, '\r');
    ASSERT_NE(s.id, SIO_NO_STREAM_ID);
    const std::string longer = "AT" + std::string(200, 'a') + "\r";
    struct row {
      std::string typed;
      std::vector<std::string> items;
    };
    const row rows[] = {
        {"AT\r", {"AT\r"}},
        {"AT\rATI\r", {"AT\r", "ATI\r"}},
        {longer, {longer.substr(0, 128), longer.substr(128)}},
    };
    for (const row &r : rows) {
      SCOPED_TRACE(r.typed.size());
      rx.bytes.clear();
      rx.packets.clear();
      host.put(r.typed);
      ASSERT_TRUE(rx.wait_for(r.typed.size()));
      EXPECT_EQ(rx.packets, r.items);
    }
    g_rx = nullptr;
  });
}

// A chain of several items, longer than one write of the driver can take,
// arrives whole and in order.
TEST(SioUart, AChainLongerThanTheDriversBufferGoesOutWhole) {
  with_sio_uart([] {
    host_port host(0);
    stream s(SIO_PORT_UART1, 20);
    std::string data = pattern(5000);
    sio_transmit(s.id, packet(data));
    std::string got = host.take(data.size());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  });
}

// A packet handed over while a flush waits for the transmitter is neither
// lost nor sent inside the flush: it follows the flush's data.
TEST(SioUart, ATransmitDuringAFlushGoesOutAfterIt) {
  with_sio_uart([] {
    vekt_signal_init(&g_flush_sig);
    g_flushes = 0;
    host_port host(0);
    stream s(SIO_PORT_UART1, 20);
    std::string first = pattern(3000, 'a'), second = "after the flush";
    sio_transmit(s.id, packet(first));
    sio_flush_tx(s.id, on_flush);
    sio_transmit(s.id, packet(second));
    ASSERT_TRUE(wait_flush());
    std::string got = host.take(first.size() + second.size());
    EXPECT_EQ(g_flushes, 1u);
    EXPECT_EQ(got.size(), first.size() + second.size());
    EXPECT_TRUE(got == first + second);
    // The port sends as before once the flush is over.
    sio_transmit(s.id, packet("next"));
    EXPECT_EQ(host.take(4), "next");
    // A flush cancelled (ioctl 0x42) while it holds a packet back lets it go.
    std::string third = pattern(3000, 'A');
    sio_transmit(s.id, packet(third));
    sio_flush_tx(s.id, on_flush);
    sio_transmit(s.id, packet("held"));
    sio_ioctl(s.id, 0x42, nullptr);
    sio_transmit(s.id, packet("!"));
    got = host.take(third.size() + 5);
    EXPECT_TRUE(got == third + "held!") << got.size();
    vekt_signal_destroy(&g_flush_sig);
  });
}

// At 300 baud the FIFO's bytes take seconds to leave; the flush still ends
// after its 31 one-millisecond polls (the first at once, the last 30 ms
// later), not a poll sooner.
TEST(SioUart, AFlushEndsWithinItsPollBudget) {
  with_sio_uart(
      [] {
        vekt_signal_init(&g_flush_sig);
        g_flushes = 0;
        stream s(SIO_PORT_UART1, 6);
        sio_transmit(s.id, packet(pattern(100)));
        settle(20);
        uint64_t start = board_clock_now();
        sio_flush_tx(s.id, on_flush);
        ASSERT_TRUE(wait_flush());
        EXPECT_EQ(g_flushes, 1u);
        uint64_t took_ms = (g_flush_at - start) / BOARD_COUNTS_PER_MS;
        EXPECT_EQ(took_ms, 31u);
        // A flush of an idle, empty transmitter ends at its first poll.
        settle(5000);
        start = board_clock_now();
        sio_flush_tx(s.id, on_flush);
        ASSERT_TRUE(wait_flush());
        EXPECT_LE((g_flush_at - start) / BOARD_COUNTS_PER_MS, 2u);
        EXPECT_EQ(g_flushes, 2u);
        vekt_signal_destroy(&g_flush_sig);
      },
      BOARD_CLOCK_VIRTUAL);
}

// The stream table ends at id 127: an open with id 128 is refused and binds
// no entry (it once bound entry 0), while 127 opens and closes the port.
TEST(SioUart, AnOpenPastTheLastStreamIdIsRefusedAndBindsNoEntry) {
  with_sio_uart([] {
    dsm_watermark_type wm{};
    queue_type q{};
    dsm_queue_init(&wm, 0x7FFFFFFF, &q);
    sio_open_type o{};
    o.stream_type = SIO_DIR_BOTH;
    o.stream_mode = SIO_MODE_PLAIN;
    o.tx_queue = &wm;
    o.rx_func_ptr = on_rx;
    o.rx_bitrate = o.tx_bitrate = 17;
    o.port_id = SIO_PORT_UART1;
    o.stream_id = 128;
    EXPECT_EQ(siors_mdd_open(&o), 1u);
    o.stream_id = 127;
    ASSERT_EQ(siors_mdd_open(&o), 0u) << "the port was taken by the refused open";
    static bool closed;
    closed = false;
    siors_mdd_close(0, SIO_PORT_UART1, [] { closed = true; });
    EXPECT_TRUE(closed);
    EXPECT_EQ(siors_mdd_open(&o), 1u) << "stream 0 closed the port of stream 127";
    closed = false;
    siors_mdd_close(127, SIO_PORT_UART1, [] { closed = true; });
    EXPECT_TRUE(closed);
    EXPECT_EQ(siors_mdd_open(&o), 0u) << "stream 127 left its port open";
    siors_mdd_close(127, SIO_PORT_UART1, nullptr);
    dsm_queue_destroy(&wm, kFile, __LINE__);
  });
}

// Ioctl 0x14 arms the change; the rate moves only once the next
// transmission has drained, and that transmission goes out at the old rate.
TEST(SioUart, ARateSetAfterTheDrainWaitsForTheNextTransmissionToDrain) {
  with_sio_uart([] {
    host_port host(0);
    stream s(SIO_PORT_UART1, 17);
    sio_ioctl_param p{};
    p.bitrate = 20;
    sio_ioctl(s.id, SIO_CTL_SET_BITRATE, &p);
    settle();
    EXPECT_EQ(board_uart_baud(0), 115200u);
    // Refused while the armed flush waits: no immediate change.
    p.bitrate = 19;
    sio_ioctl(s.id, SIO_CTL_SET_BITRATE_NOW, &p);
    EXPECT_EQ(board_uart_baud(0), 115200u);
    std::string data = pattern(1000);
    sio_transmit(s.id, packet(data));
    settle(kTickMs);
    EXPECT_EQ(board_uart_baud(0), 115200u);  // 1000 bytes take 87 ms at 115200
    EXPECT_TRUE(host.take(data.size()) == data);
    for (int i = 0; i < 2000 && board_uart_baud(0) != 921600u; i++) settle(kTickMs);
    EXPECT_EQ(board_uart_baud(0), 921600u);
    uint16_t code = 0;
    p.bitrate_out = &code;
    sio_ioctl(s.id, SIO_CTL_GET_BITRATE, &p);
    EXPECT_EQ(code, 20u);
    // Now nothing runs: the immediate change applies, the same code is a no-op.
    p.bitrate = 17;
    sio_ioctl(s.id, SIO_CTL_SET_BITRATE_NOW, &p);
    EXPECT_EQ(board_uart_baud(0), 115200u);
  });
}

TEST(SioUart, FlowControlIsSetAndReadPerPart) {
  with_sio_uart([] {
    stream rx_only(SIO_PORT_UART1, 17, SIO_DIR_RX);
    ASSERT_NE(rx_only.id, SIO_NO_STREAM_ID);
    sio_ioctl_param p{};
    sio_ioctl(rx_only.id, SIO_CTL_GET_FLOW, &p);
    EXPECT_EQ(p.flow.tx_flow, 7u);  // no transmit part
    EXPECT_EQ(p.flow.rx_flow, 8u);
    // Receive flow 1: RFR held deasserted; 8: automatic (asserted while the
    // FIFO has room), as the host's CTS shows.
    p.flow.tx_flow = 0;
    p.flow.rx_flow = 1;
    sio_ioctl(rx_only.id, SIO_CTL_SET_FLOW, &p);
    EXPECT_NE(board_control_command("uart 1").find("cts 0"), std::string::npos);
    p.flow.rx_flow = 8;
    sio_ioctl(rx_only.id, SIO_CTL_SET_FLOW, &p);
    EXPECT_NE(board_control_command("uart 1").find("cts 1"), std::string::npos);
    sio_ioctl(rx_only.id, SIO_CTL_RX_FLOW_OFF, nullptr);
    EXPECT_NE(board_control_command("uart 1").find("cts 0"), std::string::npos);
    sio_ioctl(rx_only.id, SIO_CTL_RX_FLOW_ON, nullptr);
    EXPECT_NE(board_control_command("uart 1").find("cts 1"), std::string::npos);
  });
}

// The module's DSR, DCD and RI reach the host's side of the board's control
// socket, each on its own pin: a command moves its line and only its line.
TEST(SioUart, DsrDcdAndRiTheStreamDrivesReachTheHostsSide) {
  with_sio_uart([] {
    stream s(SIO_PORT_UART1);
    ASSERT_NE(s.id, SIO_NO_STREAM_ID);
    auto lines = [] {
      std::string a = board_control_command("uart 1");
      const size_t at = a.find(" dsr ");
      return at == std::string::npos ? a : a.substr(at + 1);
    };
    EXPECT_EQ(lines(), "dsr 0 dcd 0 ri 0");
    struct step {
      sio_ioctl_cmd cmd;
      const char *after;
    };
    for (const step &st : {step{SIO_CTL_DSR_ON, "dsr 1 dcd 0 ri 0"}, step{SIO_CTL_CARRIER_ON, "dsr 1 dcd 1 ri 0"},
                           step{SIO_CTL_RING_ON, "dsr 1 dcd 1 ri 1"}, step{SIO_CTL_RING_OFF, "dsr 1 dcd 1 ri 0"},
                           step{SIO_CTL_DSR_OFF, "dsr 0 dcd 1 ri 0"}, step{SIO_CTL_DSR_OFF, "dsr 0 dcd 1 ri 0"},
                           step{SIO_CTL_CARRIER_OFF, "dsr 0 dcd 0 ri 0"}, step{SIO_CTL_RING_ON, "dsr 0 dcd 0 ri 1"}}) {
      SCOPED_TRACE(st.cmd);
      sio_ioctl(s.id, st.cmd, nullptr);
      EXPECT_EQ(lines(), st.after);
    }
    EXPECT_EQ(board_tlmm_pin_level(BOARD_UART1_RI_PIN), 1);
  });
}

uint32_t g_wakeups;
vekt_signal_t g_wakeup_sig;
void on_line_wakeup() {
  g_wakeups++;
  vekt_signal_set(&g_wakeup_sig, 1);
}
bool wait_wakeups(uint32_t n) {
  for (int i = 0; i < 2000 && g_wakeups < n; i++) settle(kTickMs);
  return g_wakeups >= n;
}

// A break from the host (the board socket's "break") powers the port down
// with the line-requested reason and tells the line-wakeup callback; the
// line rising again wakes it up and tells the callback again.
TEST(SioUart, ABreakFromTheHostPowersThePortDownUntilTheLineRises) {
  with_sio_uart([] {
    vekt_signal_init(&g_wakeup_sig);
    g_wakeups = 0;
    host_port host(0);
    stream s(SIO_PORT_UART1);
    sio_ioctl_param p{};
    p.callback = on_line_wakeup;
    sio_ioctl(s.id, 0x30, &p);
    EXPECT_EQ(g_wakeups, 1u);  // told once at once
    uint8_t state = 9;
    p.state = &state;
    sio_ioctl(s.id, 0x3D, &p);
    EXPECT_EQ(state, 1u);
    // An idle line reads up, whatever the transmitter does.
    state = 9;
    sio_ioctl(s.id, 0x31, &p);
    EXPECT_EQ(state, 1u);
    ASSERT_EQ(board_control_command("uart 1 break 1"), "OK");
    ASSERT_TRUE(wait_wakeups(2));
    sio_ioctl(s.id, 0x3D, &p);
    EXPECT_EQ(state, 0u);  // powered down
    state = 9;
    sio_ioctl(s.id, 0x31, &p);
    EXPECT_EQ(state, 0u);  // the receive line, as the line-requested sleep gives it
    ASSERT_EQ(board_control_command("uart 1 break 0"), "OK");
    ASSERT_TRUE(wait_wakeups(3));
    sio_ioctl(s.id, 0x3D, &p);
    EXPECT_EQ(state, 1u);
    state = 9;
    sio_ioctl(s.id, 0x31, &p);
    EXPECT_EQ(state, 1u);
    // The port works as before.
    sio_transmit(s.id, packet("OK\r\n"));
    EXPECT_EQ(host.take(4), "OK\r\n");
    vekt_signal_destroy(&g_wakeup_sig);
  });
}

// A port another client opened and handed over echoes through SIO once its
// mode gives it a receive callback and a transmit queue.
TEST(SioUart, AHandedOverPortEchoesOverThePty) {
  with_sio_uart([] {
    receiver rx;
    g_rx = &rx;
    host_port host(1);
    DalUartCreate cr{};
    cr.dal_device_id = DALUART_DEVICE_UART2;
    cr.driver_type = DALUART_DRIVER_DM;
    cr.cb_data = reinterpret_cast<void *>(static_cast<uintptr_t>(SIO_PORT_UART2));
    cr.event_cb = siors_mdd_event_cb;
    cr.tx_complete_cb = siors_mdd_tx_done;
    cr.rx_data_cb = siors_mdd_rx_service;
    DalUartDevice *d = DalUart_Create(&cr);
    ASSERT_NE(d, nullptr);
    DalUartOpen o{115200, DALUART_PARITY_NONE, DALUART_DATA_8, DALUART_STOP_1, DALUART_RTS_AUTO, 1, {}};
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    sio_stream_id id = 5;
    EXPECT_EQ(siors_mdd_api_set_stream(SIO_PORT_UART2, 128, d), 1u);
    ASSERT_EQ(siors_mdd_api_set_stream(SIO_PORT_UART2, id, d), 0u);
    EXPECT_EQ(siors_mdd_api_set_stream(SIO_PORT_UART2, 6, d), 1u);  // the record is taken
    dsm_watermark_type wm{};
    queue_type q{};
    dsm_queue_init(&wm, 0x7FFFFFFF, &q);
    sio_open_type mode{};
    mode.stream_id = (uint16_t)id;
    mode.stream_type = SIO_DIR_BOTH;
    mode.stream_mode = SIO_MODE_PACKET;
    mode.tx_queue = &wm;
    mode.rx_func_ptr = on_rx;
    sio_ioctl_param p{};
    p.open = &mode;
    siors232_mdd_ioctl(id, SIO_PORT_UART2, SIO_CTL_SET_MODE, &p);
    // The stream layer does not know this stream: the driver's slots are
    // called as SIO would.
    host.put("echo me\r");
    ASSERT_TRUE(rx.wait_for(8));
    EXPECT_EQ(rx.bytes, "echo me\r");
    // Back out through the driver's transmit.
    std::string again = rx.bytes;
    siors_mdd_transmit(id, SIO_PORT_UART2, packet(again));
    EXPECT_EQ(host.take(8), "echo me\r");
    EXPECT_EQ(siors_mdd_api_reset_stream(id), 0u);
    EXPECT_EQ(siors_mdd_api_reset_stream(id), 1u);
    dsm_queue_destroy(&wm, kFile, __LINE__);
    EXPECT_EQ(DalUart_DeInit(d), 0u);
    g_rx = nullptr;
  });
}

// Through SIO: what the host types comes back to it.
TEST(SioUart, SioEchoesWhatTheHostTypes) {
  with_sio_uart([] {
    receiver rx;
    g_rx = &rx;
    host_port host(0);
    stream s(SIO_PORT_UART1, 17);
    g_echo_stream = s.id;
    host.put("hello, module\r\n");
    EXPECT_EQ(host.take(15), "hello, module\r\n");
    g_echo_stream = SIO_NO_STREAM_ID;
    g_rx = nullptr;
  });
}

}  // namespace
