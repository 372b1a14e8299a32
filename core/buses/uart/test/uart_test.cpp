// The UART stack on the board's UART DM model: the register interface's
// argument rules, and the DAL UART driver with the real clock driver, its
// bytes crossing the host pty the board binds the block to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "DalUart.h"
#include "appsfw_image.h"
#include "board.h"
#include "board_uart.h"
#include "board_control.h"
#include "clock.h"
#include "clock_internal.h"
#include "dalglbctxt_internal.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "npa.h"
#include "npa_resource.h"
#include "smem_internal.h"
#include "sysdrv_test_env.h"
#include "tick_timer.h"
#include "bam.h"
#include "bam_internal.h"
#include "board_bam.h"
#include "memheap.h"
#include "uart_debug.h"
#include "uart_dma.h"
#include "uart_hal.h"
#include "uart_tal.h"
#include "tlmm.h"
#include "tx_port.h"
#include "err.h"
#include "uart_log.h"
#include "vekt.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"
#include "zubo_uart.h"

namespace {

// ---- the register interface on the block, no kernel ------------------------

struct board_only {
  board_only() {
    board_config cfg;
    board_config_default(&cfg);
    cfg.state_dir = nullptr;
    board_init(&cfg);
  }
  ~board_only() { board_shutdown(); }
};

uart_hal hal_of(uint32_t base) { return uart_hal{&uart_hal_dm_ops, base, base, 0}; }

TEST(UartHal, DivisorsAndSizesOutsideTheTablesSetTheErrorAndLeaveTheBlock) {
  board_only b;
  uart_hal h = hal_of(BOARD_UART1_BASE);
  h.ops->set_divider(&h, 24576);
  EXPECT_EQ(board_reg_read32(BOARD_UART1_BASE + UART_DM_CSR), 0x00u);
  h.ops->set_divider(&h, 64);
  EXPECT_EQ(board_reg_read32(BOARD_UART1_BASE + UART_DM_CSR), 0xCCu);
  h.ops->set_divider(&h, 100);
  EXPECT_EQ(h.error, UART_HAL_ERR_DIVISOR);
  EXPECT_EQ(board_reg_read32(BOARD_UART1_BASE + UART_DM_CSR), 0xCCu);
  struct {
    uint32_t size, error, rfwr;
  } const cases[] = {{0, UART_HAL_ERR_SIZE, 9}, {6, UART_HAL_ERR_SIZE, 9}, {4, 0, 0}, {240, 0, 59}};
  for (const auto &c : cases) {
    h.error = 0;
    board_reg_write32(BOARD_UART1_BASE + UART_DM_RFWR, 9);
    h.ops->set_rx_watermark(&h, c.size);
    EXPECT_EQ(h.error, c.error) << c.size;
    EXPECT_EQ(board_reg_read32(BOARD_UART1_BASE + UART_DM_RFWR), c.rfwr) << c.size;
  }
}

TEST(UartHal, ASevenByteWriteWithRoomForOneWordTakesFour) {
  board_only b;
  uart_hal h = hal_of(BOARD_UART1_BASE);
  h.ops->set_fifo_split(&h, 16);  // four words of transmit FIFO
  h.ops->set_tx_count(&h, 64);
  const uint8_t fill[12] = {};
  ASSERT_EQ(h.ops->write_tx_fifo(&h, fill, 12), 12u);
  const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(h.ops->write_tx_fifo(&h, seven, 7), 4u);
  EXPECT_EQ(h.ops->write_tx_fifo(&h, seven, 7), 0u);
}

// ---- the driver with the kernel ---------------------------------------------

npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, NPA_RESOURCE_DRIVER_UNCONDITIONAL,
                                      nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

// Deferred-service workers, the DAL, the interrupt controllers and the clock
// driver on the clock-controller model.
void with_uart_env(const std::function<void()> &body, board_clock_mode clock = BOARD_CLOCK_REAL) {
  sdt::with_workers(
      [&] {
        dalglbctxt_reset_state();
        smem_reset_state();
        dalsys();
        vekt_timer_task();
        sdt::start_npa();
        gpioint_init();
        npa_resource_state initial = 0;
        g_rail_res.handle = nullptr;
        npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
        Clock_Reset();
        clk_regime_init();
        body();
        gpioint::shutdown();
        dalsys_deinit();
        dalglbctxt_reset_state();
        smem_reset_state();
      },
      {.workers = true, .clock = clock});
}

// What the driver told its client, as signals a test waits on.
struct client {
  vekt_signal_t sig{};
  uint32_t events = 0, rx_calls = 0, tx_completes = 0;
  client() { vekt_signal_init(&sig); }
  ~client() { vekt_signal_destroy(&sig); }
  static void on_event(void *data, uint32_t e) {
    auto *c = static_cast<client *>(data);
    c->events |= e;
    vekt_signal_set(&c->sig, 1);
  }
  static void on_rx(void *data) {
    auto *c = static_cast<client *>(data);
    c->rx_calls++;
    vekt_signal_set(&c->sig, 2);
  }
  static void on_tx(void *data) {
    auto *c = static_cast<client *>(data);
    c->tx_completes++;
    vekt_signal_set(&c->sig, 4);
  }
  bool wait(uint32_t bit, uint32_t ms = 20000) {
    uint32_t got = 0;
    bool ok = vekt_signal_wait_timed(&sig, bit, VEKT_SIGNAL_ANY, &got, (uint64_t)ms * VEKT_COUNTS_PER_MS) == 0;
    vekt_signal_clear(&sig, bit);
    return ok;
  }
};

DalUartDevice *create(client &c, uint32_t id = DALUART_DEVICE_UART1) {
  DalUartCreate cr{};
  cr.dal_device_id = id;
  cr.driver_type = DALUART_DRIVER_DM;
  cr.cb_data = &c;
  cr.event_cb = client::on_event;
  cr.tx_complete_cb = client::on_tx;
  cr.rx_data_cb = client::on_rx;
  return DalUart_Create(&cr);
}

DalUartOpen open_at(uint32_t baud) {
  return DalUartOpen{baud, DALUART_PARITY_NONE, DALUART_DATA_8, DALUART_STOP_1, DALUART_RTS_AUTO, 0, {}};
}

// The host end of a port: the pty the board made, opened as a user does.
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
  // What is there to read now (the caller waited for the transmitter to
  // empty first, so it is all there).
  std::string take() {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, (size_t)n);
    return s;
  }
  void put(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(fd, s.data() + done, s.size() - done);
      if (n > 0) done += (size_t)n;
      else {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
      }
    }
  }
};

// Waits (yielding the processor) until the transmitter has nothing left.
// A kernel tick (10 ms) a try: a shorter sleep rounds to no ticks and would
// spin through the tries while a loaded host has not yet sent the bytes. The
// bound is host time, generous for a loaded machine.
bool wait_tx_empty(DalUartDevice *d) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    uint32_t empty = 0;
    if (DalUart_TxComplete(d, &empty) == 0 && empty) return true;
    vekt_timer_sleep(TX_PORT_COUNTS_PER_TICK);
  }
  return false;
}

// Reads until n bytes came back, waiting for the receive-data callback
// whenever there is nothing to read; gives up when none comes.
std::string read_n(DalUartDevice *d, client &c, size_t n, uint32_t *overruns = nullptr) {
  std::string got;
  uint8_t buf[3000];
  while (got.size() < n) {
    uint32_t r = 0, o = 0;
    EXPECT_EQ(DalUart_Read(d, buf, sizeof buf, &r, &o), 0u);
    if (overruns) *overruns += o;
    got.append(reinterpret_cast<char *>(buf), r);
    if (got.size() < n && r == 0 && !c.wait(2, 5000)) break;
  }
  return got;
}

// Where two byte strings part, to say so without printing them whole.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  if (i == got.size() && i == want.size()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size() << ", first difference at "
                                     << i;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + i / 251);
  return s;
}

// The first UART's board data with CTS and RFR named on the lines its TX
// and RX already take: the pin multiplexer refuses a line held twice, so a
// pin open that takes the flow-control lines fails and one that leaves them
// out succeeds. The hardware variant's low 4 bits decide, and only for the
// first UART.
extern "C" const DalPropDeviceSource dalprop_src_uart1;
uint8_t g_variant = 255;
uint8_t variant_of_record() { return g_variant; }

TEST(UartTal, HardwareVariantsOneAndTwoHaveNoFlowControlLinesOnTheFirstUart) {
  static std::vector<DalPropSourceEntry> entries(dalprop_src_uart1.entries,
                                                 dalprop_src_uart1.entries + dalprop_src_uart1.entry_count);
  if (entries.size() == dalprop_src_uart1.entry_count) {
    entries.push_back({"GpioCtsDataName", 0, DALPROP_SRC_STRING, 0, "blsp_uart_tx[1]", nullptr, 0});
    entries.push_back({"GpioCtsConfig", 0, DALPROP_SRC_UINT32, 1, nullptr, nullptr, 0});
    entries.push_back({"GpioRfrDataName", 0, DALPROP_SRC_STRING, 0, "blsp_uart_rx[1]", nullptr, 0});
    entries.push_back({"GpioRfrConfig", 0, DALPROP_SRC_UINT32, 1, nullptr, nullptr, 0});
  }
  static const DalPropDeviceSource uart1 = {nullptr, dalprop_src_uart1.id_count, dalprop_src_uart1.ids,
                                            (uint32_t)entries.size(), entries.data()};
  static std::vector<const DalPropDeviceSource *> sources(g_dalprop_system_sources,
                                                          g_dalprop_system_sources + g_dalprop_system_source_count);
  std::replace(sources.begin(), sources.end(), &dalprop_src_uart1, &uart1);
  with_uart_env([] {
    dalprop_system_sources_set(sources.data(), (uint32_t)sources.size());
    struct row { bool source; uint8_t variant; bool opens; };
    const row rows[] = {{false, 0, false}, {true, 255, false}, {true, 0, false}, {true, 1, true},
                        {true, 2, true},   {true, 3, false},   {true, 0x12, true}, {true, 0x13, false}};
    for (const row &r : rows) {
      SCOPED_TRACE(testing::Message() << "variant " << (int)r.variant << (r.source ? "" : ", no source"));
      g_variant = r.variant;
      uart_hw_variant_source_set(r.source ? variant_of_record : nullptr);
      tal_pins *p = nullptr;
      EXPECT_EQ(tal_pins_open(DALUART_DEVICE_UART1, &p) == TAL_OK, r.opens);
      if (p) {
        EXPECT_EQ(p->id[2] | p->id[3], 0u) << "no CTS or RFR line";
        EXPECT_NE(p->id[0] & p->id[1], 0u) << "TX and RX are kept";
        tal_pins_close(p);
      }
    }
    // The second UART's lines do not depend on the variant.
    g_variant = 1;
    tal_pins *p = nullptr;
    EXPECT_EQ(tal_pins_open(DALUART_DEVICE_UART2, &p), TAL_OK);
    if (p) tal_pins_close(p);
    uart_hw_variant_source_set(nullptr);
    dalprop_system_sources_set(g_dalprop_system_sources, g_dalprop_system_source_count);
  });
}

// A deferred call scheduled while its record is disabled waits, and runs
// once when the record is enabled again however often it was scheduled.
TEST(UartTal, ADeferredCallHeldByDisableRunsOnceOnEnable) {
  with_uart_env(
      [] {
        tal_intr *t = nullptr;
        ASSERT_EQ(tal_intr_open(DALUART_DEVICE_UART1, &t), 0);
        static uint32_t runs;
        runs = 0;
        auto count = [](void *) { runs++; };
        ASSERT_EQ(tal_intr_register(t, BOARD_UART1_IRQ, 0, TAL_TRIGGER_UART, nullptr, count, nullptr), 0);
        // While the test's thread sleeps every ready thread runs, the
        // deferred-service worker among them.
        auto settle = [] {
          for (int i = 0; i < 5; i++) vekt_timer_sleep(VEKT_COUNTS_PER_MS);
        };
        tal_intr_disable(t, BOARD_UART1_IRQ, 0);
        tal_intr_disable(t, BOARD_UART1_IRQ, 0);  // nests
        tal_intr_schedule(t, BOARD_UART1_IRQ, 0);
        tal_intr_schedule(t, BOARD_UART1_IRQ, 0);
        settle();
        EXPECT_EQ(runs, 0u);
        tal_intr_enable(t, BOARD_UART1_IRQ, 0);
        settle();
        EXPECT_EQ(runs, 0u);  // still disabled once
        tal_intr_enable(t, BOARD_UART1_IRQ, 0);
        settle();
        EXPECT_EQ(runs, 1u);
        tal_intr_schedule(t, BOARD_UART1_IRQ, 0);
        settle();
        EXPECT_EQ(runs, 2u);
        EXPECT_EQ(tal_intr_deregister(t, BOARD_UART1_IRQ, 0), 0);
        tal_intr_close(t);
      },
      BOARD_CLOCK_VIRTUAL);
}

TEST(DalUart, EveryRateOfTheTableIsItsClockOverItsDivisor) {
  const uint32_t rates[] = {300,     600,     1200,    2400,    4800,    9600,    14400,   19200,   28800,
                            38400,   57600,   115200,  153600,  230400,  460800,  921600,  1000000, 1200000,
                            1209677, 1250000, 1293103, 1339286, 1388889, 1442308, 1500000, 1562500, 1630435,
                            1704545, 1785714, 2000000, 2500000, 3000000, 3200000, 3500000, 3686400, 4000000};
  for (uint32_t r : rates) {
    uint32_t div = 0, clk = DalUart_BaudClock(r, &div);
    ASSERT_NE(clk, 0u) << r;
    EXPECT_EQ((clk + div / 2) / div, r) << r;
  }
  uint32_t div = 1;
  EXPECT_EQ(DalUart_BaudClock(76800, &div), 0u);
  EXPECT_EQ(div, 0u);
}

TEST(DalUart, AtWrittenAt115200ReachesThePtyAndTypedBytesComeBackThroughRead) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(115200);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    EXPECT_EQ(board_uart_baud(0), 115200u);
    host_port host(0);
    ASSERT_GE(host.fd, 0);
    const uint8_t at[] = {'A', 'T', '\r'};
    uint32_t accepted = 0;
    ASSERT_EQ(DalUart_Write(d, at, 3, &accepted), 0u);
    EXPECT_EQ(accepted, 3u);
    ASSERT_TRUE(c.wait(4));
    EXPECT_EQ(c.events & DALUART_EVENT_TX_COMPLETE, DALUART_EVENT_TX_COMPLETE);
    ASSERT_TRUE(wait_tx_empty(d));
    EXPECT_EQ(host.take(), "AT\r");
    host.put("OK\r\n");
    EXPECT_EQ(read_n(d, c, 4), "OK\r\n");
    EXPECT_EQ(DalUart_Close(d), 0u);
    EXPECT_EQ(DalUart_DeInit(d), 0u);
  });
}

TEST(DalUart, AWriteTakesAtMostOneBufferAndRefusesASecondWhileItRuns) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(921600);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    host_port host(0);
    // A write the FIFO cannot take whole keeps the transmitter busy.
    struct {
      uint32_t size, accepted;
      bool busy_after;
    } const cases[] = {{7, 7, false}, {5000, 2048, true}, {2049, 2048, true}};
    for (const auto &k : cases) {
      std::string data = pattern(k.size);
      uint32_t accepted = 0;
      ASSERT_EQ(DalUart_Write(d, reinterpret_cast<const uint8_t *>(data.data()), k.size, &accepted), 0u);
      EXPECT_EQ(accepted, k.accepted);
      if (k.busy_after) {
        uint32_t again = 99;
        EXPECT_EQ(DalUart_Write(d, reinterpret_cast<const uint8_t *>(data.data()), 1, &again), 1u);
        EXPECT_EQ(again, 0u);
      }
      ASSERT_TRUE(c.wait(4));
      ASSERT_TRUE(wait_tx_empty(d));
      EXPECT_TRUE(same_bytes(host.take(), data.substr(0, k.accepted))) << k.size;
    }
    EXPECT_EQ(board_uart_dropped(0), 0u);
    DalUart_DeInit(d);
  });
}

TEST(DalUart, AFullRingHoldsTheLineOffUntilReadEmptiesABuffer) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(921600);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    host_port host(0);
    // More than the four buffers hold: the rest waits on the wire under
    // automatic RFR while nobody reads.
    std::string sent = pattern(10000);
    host.put(sent);
    ASSERT_TRUE(c.wait(2));
    uint32_t full_calls = 0;
    for (int i = 0; i < 200 && c.rx_calls < 4; i++) c.wait(2, 1000);
    full_calls = c.rx_calls;
    EXPECT_EQ(full_calls, 4u);  // four buffers completed, then reception stopped
    uint32_t overruns = 0;
    EXPECT_TRUE(same_bytes(read_n(d, c, sent.size(), &overruns), sent));
    EXPECT_EQ(overruns, 0u);
    DalUart_DeInit(d);
  });
}

TEST(DalUart, ARateIsRefusedWhereItIsSetAndTheOldOneStaysInForce) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(115200);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    // 76800 is no rate of the table; 1209677 is, but its 19354839 Hz input
    // clock is none the clock driver can make exactly.
    for (uint32_t refused : {76800u, 1209677u, 2900000u}) {
      EXPECT_EQ(DalUart_SetRate(d, refused), 1u) << refused;
      uint32_t now = 0;
      EXPECT_EQ(DalUart_GetRate(d, &now), 0u);
      EXPECT_EQ(now, 115200u);
      EXPECT_EQ(board_uart_baud(0), 115200u) << refused;
    }
    for (uint32_t taken : {921600u, 4000000u, 300u}) {
      EXPECT_EQ(DalUart_SetRate(d, taken), 0u) << taken;
      EXPECT_EQ(board_uart_baud(0), taken);
    }
    DalUart_DeInit(d);
  });
}

// The query a caller asks before it answers for a rate says what the
// setting would do, for every rate of the table, and changes nothing.
TEST(DalUart, TheRateQueryAnswersAsTheSettingWouldAndLeavesTheRateInForce) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    // Before the open the device has no clock of its own; it answers all the same.
    EXPECT_EQ(DalUart_RateSupported(d, 921600), 1u);
    EXPECT_EQ(DalUart_RateSupported(d, 1250000), 0u);
    DalUartOpen o = open_at(115200);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    uint32_t refused = 0;
    for (uint32_t baud : {300u, 115200u, 921600u, 1200000u, 1209677u, 1250000u, 1293103u, 1339286u, 1388889u,
                          1442308u, 1500000u, 1562500u, 1630435u, 1704545u, 1785714u, 2000000u, 3686400u,
                          4000000u, 76800u, 2900000u}) {
      SCOPED_TRACE(baud);
      const uint32_t can = DalUart_RateSupported(d, baud);
      EXPECT_EQ(board_uart_baud(0), 115200u);
      EXPECT_EQ(DalUart_SetRate(d, baud) == 0, can == 1);
      refused += can ? 0 : 1;
      ASSERT_EQ(DalUart_SetRate(d, 115200), 0u);
    }
    EXPECT_EQ(refused, 11u);  // nine fractional rows, and two rates the table lacks
    EXPECT_EQ(DalUart_RateSupported(nullptr, 115200), 0u);
    DalUart_DeInit(d);
  });
}

TEST(DalUart, AFailedOpenIsUndoneAndTheDeviceOpensAfterIt) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    // A first open and close leaves what the drivers below keep for good.
    DalUartOpen first = open_at(115200);
    ASSERT_EQ(DalUart_Open(d, &first), 0u);
    ASSERT_EQ(DalUart_Close(d), 0u);
    uint32_t before = sdt::heap_blocks();
    DalUartOpen bad = open_at(76800);
    EXPECT_EQ(DalUart_Open(d, &bad), 1u);
    DalUartOpen code = open_at(115200);
    code.parity = 3;
    EXPECT_EQ(DalUart_Open(d, &code), 1u);
    uint8_t state = 0;
    EXPECT_EQ(DalUart_PowerGet(d, &state), 0u);
    EXPECT_EQ(state, DALUART_POWER_OFF);
    // The pins, interrupts and clocks the failed open took are free again.
    DalUartOpen good = open_at(115200);
    ASSERT_EQ(DalUart_Open(d, &good), 0u);
    EXPECT_EQ(DalUart_Close(d), 0u);
    EXPECT_EQ(sdt::heap_blocks(), before);
    EXPECT_EQ(DalUart_DeInit(d), 0u);
  });
}

TEST(DalUart, PowerStates) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(300);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    uint32_t caps = 0;
    EXPECT_EQ(DalUart_PowerCapabilities(d, &caps), 0u);
    EXPECT_EQ(caps, 25u);
    EXPECT_EQ(DalUart_PowerSet(d, 2), 1u);
    EXPECT_EQ(DalUart_PowerSet(d, DALUART_POWER_ON), 0u);
    // 2048 bytes at 300 baud take a minute: the way to sleep gives up.
    std::string data = pattern(2048);
    uint32_t accepted = 0;
    ASSERT_EQ(DalUart_Write(d, reinterpret_cast<const uint8_t *>(data.data()), 2048, &accepted), 0u);
    EXPECT_EQ(DalUart_PowerSet(d, DALUART_POWER_SLEEP), 1u);
    uint8_t state = 0;
    DalUart_PowerGet(d, &state);
    EXPECT_EQ(state, DALUART_POWER_ON);
    ASSERT_EQ(DalUart_PurgeTx(d), 0u);
    ASSERT_EQ(DalUart_SetRate(d, 921600), 0u);
    // Off and on again: the receive path runs as before.
    ASSERT_EQ(DalUart_PowerSet(d, DALUART_POWER_OFF), 0u);
    EXPECT_EQ(board_uart_baud(0), 0u);  // clock off
    ASSERT_EQ(DalUart_PowerSet(d, DALUART_POWER_ON), 0u);
    host_port host(0);
    host.put("ping");
    EXPECT_EQ(read_n(d, c, 4), "ping");
    DalUart_DeInit(d);
  });
}

// The V.24 lines on the board's control socket: the host's RTS is what the
// driver reads as CTS, and the RFR the driver sets is the host's CTS.
TEST(DalUart, TheHostsRtsIsTheDriversCtsAndItsRfrTheHostsCts) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(115200);
    o.rts_control = DALUART_RTS_DEASSERT;
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    constexpr uint32_t kCtsOff = 0x80000, kDeltaCts = 1u << 5;
    const uint32_t isr = BOARD_UART1_BASE + 0xB4;
    uint32_t st = 0;
    ASSERT_EQ(DalUart_GetStatus(d, &st), 0u);
    EXPECT_EQ(st & kCtsOff, 0u);  // the host's RTS starts raised, as a terminal's
    EXPECT_EQ(board_reg_read32(isr) & kDeltaCts, 0u);
    for (int level : {0, 1, 0, 1}) {
      ASSERT_EQ(board_control_command("uart 1 rts " + std::to_string(level)), "OK");
      ASSERT_EQ(DalUart_GetStatus(d, &st), 0u);
      EXPECT_EQ(st & kCtsOff, level ? 0u : kCtsOff) << level;
      // Each change latches the CTS-change bit until the block's reset of it.
      EXPECT_EQ(board_reg_read32(isr) & kDeltaCts, kDeltaCts) << level;
      board_reg_write32(BOARD_UART1_BASE + 0xA8, 0x70);
      EXPECT_EQ(board_reg_read32(isr) & kDeltaCts, 0u) << level;
    }
    // The second UART's CTS is its own.
    ASSERT_EQ(board_control_command("uart 2 rts 0"), "OK");
    EXPECT_EQ(board_reg_read32(BOARD_UART2_BASE + 0xB4) & (1u << 6), 0u);
    EXPECT_NE(board_reg_read32(isr) & (1u << 6), 0u);
    const std::string answer = "OK uart 1 dtr 0 rts 1 break 0 cts ";
    EXPECT_EQ(board_control_command("uart 1"), answer + "0 dsr 0 dcd 0 ri 0");
    ASSERT_EQ(DalUart_SetRtsControl(d, DALUART_RTS_ASSERT), 0u);
    EXPECT_EQ(board_control_command("uart 1"), answer + "1 dsr 0 dcd 0 ri 0");
    // Automatic RFR with an empty receive FIFO: asserted.
    ASSERT_EQ(DalUart_SetRtsControl(d, DALUART_RTS_DEASSERT), 0u);
    EXPECT_EQ(board_control_command("uart 1"), answer + "0 dsr 0 dcd 0 ri 0");
    ASSERT_EQ(DalUart_SetRtsControl(d, DALUART_RTS_AUTO), 0u);
    EXPECT_EQ(board_control_command("uart 1"), answer + "1 dsr 0 dcd 0 ri 0");
    DalUart_DeInit(d);
  });
}

// A break set on the board's control socket holds the first UART's receive
// line: the driver's event callback hears its start, and its end when the
// line rises again.
TEST(DalUart, ABreakFromTheHostReachesTheEventCallback) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(115200);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    EXPECT_EQ(c.events & (DALUART_EVENT_BREAK_START | DALUART_EVENT_BREAK_END), 0u);
    ASSERT_EQ(board_control_command("uart 1 break 1"), "OK");
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.events, DALUART_EVENT_BREAK_START);
    uint32_t st = 0;
    ASSERT_EQ(DalUart_GetStatus(d, &st), 0u);
    EXPECT_NE(st & (1u << 8), 0u);  // the line is held
    c.events = 0;
    ASSERT_EQ(board_control_command("uart 1 break 0"), "OK");
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.events, DALUART_EVENT_BREAK_END);
    // Watching again: a second break is heard as the first was.
    c.events = 0;
    ASSERT_EQ(board_control_command("uart 1 break 1"), "OK");
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.events, DALUART_EVENT_BREAK_START);
    ASSERT_EQ(board_control_command("uart 1 break 0"), "OK");
    DalUart_DeInit(d);
  });
}

// On the virtual clock a character costs its bit time: 2048 bytes of 8N1
// through the block's loopback take 2048 x 10 bits at 115200 baud.
TEST(DalUart, LoopbackBytesCostTheirBitTimeOnTheVirtualClock) {
  with_uart_env(
      [] {
        client c;
        DalUartDevice *d = create(c, DALUART_DEVICE_UART2);
        ASSERT_NE(d, nullptr);
        DalUartOpen o = open_at(115200);
        ASSERT_EQ(DalUart_Open(d, &o), 0u);
        ASSERT_EQ(DalUart_LoopbackSet(d, 1), 0u);
        std::string data = pattern(2048);
        uint32_t accepted = 0;
        uint64_t start = board_clock_now();
        ASSERT_EQ(DalUart_Write(d, reinterpret_cast<const uint8_t *>(data.data()), 2048, &accepted), 0u);
        EXPECT_TRUE(same_bytes(read_n(d, c, 2048), data));
        uint64_t took = board_clock_now() - start;
        uint64_t wire = 2048ull * 10 * BOARD_COUNTS_PER_SECOND / 115200;
        EXPECT_GE(took, wire);
        EXPECT_LT(took, wire + wire / 10);
        DalUart_DeInit(d);
      },
      BOARD_CLOCK_VIRTUAL);
}

// ---- DMA over BAM -------------------------------------------------------------

struct dma_client {
  uart_dma *dma = nullptr;
  vekt_signal_t sig{};
  uint32_t rx = 0, tx = 0;
  bool report_idle = true;  // as the driver's deferred handler does
  static void on_rx(void *data) {
    auto *c = static_cast<dma_client *>(data);
    c->rx++;
    if (c->report_idle) dma_rx_intr_done(c->dma);
    vekt_signal_set(&c->sig, 1);
  }
  static void on_tx(void *data) {
    auto *c = static_cast<dma_client *>(data);
    c->tx++;
    dma_tx_intr_done(c->dma);
    vekt_signal_set(&c->sig, 2);
  }
  bool wait(uint32_t bit) {
    uint32_t got = 0;
    bool ok = vekt_signal_wait_timed(&sig, bit, VEKT_SIGNAL_ANY, &got, 5000 * VEKT_COUNTS_PER_MS) == 0;
    vekt_signal_clear(&sig, bit);
    return ok;
  }
};

TEST(UartDma, TransfersCompleteOnceAndCancelsAndLimitsHold) {
  with_uart_env(
      [] {
        bam_drv_reset_state();
        ASSERT_EQ(bam_drv_init(), 0u);
        dma_client c;
        vekt_signal_init(&c.sig);
        uart_dma_config cfg{DALUART_DEVICE_UART2, BOARD_UART2_BASE + UART_DM_RF, BOARD_UART2_BASE + UART_DM_TF, 16,
                            dma_client::on_rx, dma_client::on_tx, &c};
        c.dma = dma_init(&cfg);
        ASSERT_NE(c.dma, nullptr);
        ASSERT_EQ(dma_open(c.dma), 0);
        auto *buf = static_cast<uint8_t *>(sys_malloc(256));
        ASSERT_NE(buf, nullptr);
        uint32_t pa = (uint32_t)(uintptr_t)buf;
        for (uint32_t i = 0; i < 100; i++) buf[i] = (uint8_t)(i * 3);
        // Transmit: the bytes reach the pipe, the descriptor says how many.
        uart_dma_desc tx{pa, 100, 0, 0, 0};
        ASSERT_EQ(dma_transmit(c.dma, &tx), 1);
        ASSERT_TRUE(c.wait(2));
        EXPECT_EQ(tx.done, 1u);
        EXPECT_EQ(tx.error, 0u);
        EXPECT_EQ(tx.transferred, 100u);
        uint8_t out[200];
        ASSERT_EQ(board_bam_sink_take(BOARD_BAM_BLSP1_BASE, 2, out, sizeof out), 100u);
        EXPECT_EQ(memcmp(out, buf, 100), 0);
        // A descriptor of 65536 bytes is none the BAM can take.
        uart_dma_desc big{pa, 0x10000, 0, 0, 0};
        EXPECT_EQ(tal_dma_tx_transfer(c.dma->tal, &big), -1);
        EXPECT_EQ(dma_transmit(c.dma, &big), 0);
        // Receive: one at a time; the end of the transfer completes it once,
        // and a cancel after that ends nothing and calls nobody.
        uart_dma_desc rx{pa + 128, 64, 0, 0, 0};
        ASSERT_EQ(dma_receive(c.dma, &rx), 1);
        EXPECT_EQ(dma_receive(c.dma, &rx), 0);
        const uint8_t in[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
        board_bam_produce(BOARD_BAM_BLSP1_BASE, 3, in, sizeof in, 1);
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(rx.transferred, 10u);
        EXPECT_EQ(memcmp(buf + 128, in, 10), 0);
        EXPECT_EQ(tal_dma_rx_cancel(c.dma->tal), 0);
        EXPECT_EQ(c.rx, 1u);
        // A flush ends a running receive early, through the completion.
        ASSERT_EQ(dma_receive(c.dma, &rx), 1);
        dma_rx_flush(c.dma);
        EXPECT_EQ(c.rx, 2u);
        EXPECT_EQ(rx.done, 1u);
        EXPECT_EQ(rx.transferred, 0u);
        EXPECT_EQ(dma_rx_state(c.dma), UART_DMA_IDLE);
        // A wait for idle that nothing ends gives up after 500 ms, idle.
        c.report_idle = false;
        ASSERT_EQ(dma_receive(c.dma, &rx), 1);
        uint64_t start = board_clock_now();
        dma_rx_wait_for_idle(c.dma);
        EXPECT_GE(board_clock_now() - start, 500 * BOARD_COUNTS_PER_MS);
        EXPECT_EQ(dma_rx_state(c.dma), UART_DMA_IDLE);
        EXPECT_EQ(tal_dma_rx_cancel(c.dma->tal), 0);
        EXPECT_EQ(c.rx, 3u);
        dma_deinit(c.dma);
        sys_free(buf);
        vekt_signal_destroy(&c.sig);
        bam_drv_deinit();
      },
      BOARD_CLOCK_VIRTUAL);
}

// ---- the driver's DMA paths --------------------------------------------------------

// The second UART with use-DMA: its transfers go over pipes 2 and 3 of the
// BLSP BAM, which the board's model of the block feeds and drains.
DalUartDevice *create_dma(client &c) {
  DalUartCreate cr{};
  cr.dal_device_id = DALUART_DEVICE_UART2;
  cr.driver_type = DALUART_DRIVER_DM;
  cr.use_dma = 1;
  cr.cb_data = &c;
  cr.event_cb = client::on_event;
  cr.tx_complete_cb = client::on_tx;
  cr.rx_data_cb = client::on_rx;
  return DalUart_Create(&cr);
}

// Writes all of data, buffer by buffer, each after the last one's end.
void write_all(DalUartDevice *d, client &c, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    uint32_t accepted = 0;
    ASSERT_EQ(DalUart_Write(d, reinterpret_cast<const uint8_t *>(data.data()) + done, (uint32_t)(data.size() - done),
                            &accepted),
              0u);
    ASSERT_EQ(accepted, std::min<size_t>(data.size() - done, DALUART_TX_BUFFER));
    done += accepted;
    ASSERT_TRUE(c.wait(4));
  }
}

// Bytes cross the pty both ways whole and in order over the BAM: writes of
// more than one buffer, a receive that fills buffers to their end (the
// block ends those transfers at their length) and one that the line's
// going quiet ends (the stale event), short of a buffer.
TEST(DalUartDma, WritesAndReadsCrossThePtyByteForByteOverTheBam) {
  with_uart_env([] {
    bam_drv_reset_state();
    ASSERT_EQ(bam_drv_init(), 0u);
    client c;
    DalUartDevice *d = create_dma(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(921600);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    host_port host(1);
    ASSERT_GE(host.fd, 0);
    std::string out = pattern(5000);
    write_all(d, c, out);
    ASSERT_TRUE(wait_tx_empty(d));
    EXPECT_TRUE(same_bytes(host.take(), out));
    // Nothing went past the block to the pipe's sink.
    uint8_t none[4];
    EXPECT_EQ(board_bam_sink_take(BOARD_BAM_BLSP1_BASE, 2, none, sizeof none), 0u);
    for (size_t n : {size_t(3), size_t(2048), size_t(2049), size_t(5000)}) {
      std::string in = pattern(n + 11).substr(11);
      host.put(in);
      EXPECT_TRUE(same_bytes(read_n(d, c, n), in)) << n;
    }
    // A second write while one runs is refused, as on the FIFO path.
    uint32_t accepted = 0;
    ASSERT_EQ(DalUart_Write(d, reinterpret_cast<const uint8_t *>(out.data()), 2048, &accepted), 0u);
    EXPECT_EQ(DalUart_Write(d, reinterpret_cast<const uint8_t *>(out.data()), 1, &accepted), 1u);
    ASSERT_TRUE(c.wait(4));
    ASSERT_TRUE(wait_tx_empty(d));
    EXPECT_TRUE(same_bytes(host.take(), out.substr(0, 2048)));
    // Off and on again (DMA closed and opened again): both ways still run.
    ASSERT_EQ(DalUart_PowerSet(d, DALUART_POWER_OFF), 0u);
    ASSERT_EQ(DalUart_PowerSet(d, DALUART_POWER_ON), 0u);
    host.put("ping");
    EXPECT_EQ(read_n(d, c, 4), "ping");
    write_all(d, c, "pong");
    ASSERT_TRUE(wait_tx_empty(d));
    EXPECT_EQ(host.take(), "pong");
    EXPECT_EQ(DalUart_Close(d), 0u);
    EXPECT_EQ(DalUart_DeInit(d), 0u);
    bam_drv_deinit();
  });
}

// A close while a transmit transfer is held in its pipe and a receive
// transfer waits for data ends both (the purge cancels them, the deferred
// handler hears it) and leaves nothing behind: the device opens again and
// moves exactly what it is given.
TEST(DalUartDma, ACloseWithTransfersInFlightEndsThemAndTheDeviceRunsAgain) {
  with_uart_env([] {
    bam_drv_reset_state();
    ASSERT_EQ(bam_drv_init(), 0u);
    client c;
    DalUartDevice *d = create_dma(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(115200);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    ASSERT_EQ(DalUart_Close(d), 0u);
    uint32_t before = sdt::heap_blocks();
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    board_bam_hold(BOARD_BAM_BLSP1_BASE, 2, 1);
    std::string out = pattern(2048);
    uint32_t accepted = 0;
    ASSERT_EQ(DalUart_Write(d, reinterpret_cast<const uint8_t *>(out.data()), 2048, &accepted), 0u);
    // The cancels' completions end the waits for idle, not their time-outs.
    uint64_t start = board_clock_now();
    EXPECT_EQ(DalUart_Close(d), 0u);
    EXPECT_LT(board_clock_now() - start, 500 * BOARD_COUNTS_PER_MS);
    EXPECT_EQ(c.tx_completes, 0u);
    board_bam_hold(BOARD_BAM_BLSP1_BASE, 2, 0);
    EXPECT_EQ(sdt::heap_blocks(), before);
    // Through the block's loopback: what goes out comes back, and only that.
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    ASSERT_EQ(DalUart_LoopbackSet(d, 1), 0u);
    write_all(d, c, "AT\r");
    EXPECT_EQ(read_n(d, c, 3), "AT\r");
    EXPECT_EQ(c.tx_completes, 1u);
    uint32_t r = 9;
    uint8_t more[8];
    EXPECT_EQ(DalUart_Read(d, more, sizeof more, &r, nullptr), 0u);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(DalUart_DeInit(d), 0u);
    bam_drv_deinit();
  },
  BOARD_CLOCK_VIRTUAL);
}

// ---- the debug facility ------------------------------------------------------------

// The records of file id 9 written to the serial event log from `from` on,
// each as its values.
std::vector<std::vector<uint32_t>> debug_records(const uint8_t *from) {
  std::vector<std::vector<uint32_t>> out;
  const uint8_t *end = uart_log_state.write_ptr;
  if (!from || from > end) from = uart_log_state.buffer;
  while (from && from + UART_LOG_HEADER_SIZE <= end) {
    uart_log_record r;
    memcpy(&r, from, sizeof r);
    uint32_t len = (UART_LOG_HEADER_SIZE + 4 * r.value_count + r.byte_count + 3) & ~3u;
    if (r.file_id == UART_LOG_FILE_DEBUG) {
      std::vector<uint32_t> v(r.value_count);
      if (r.value_count) memcpy(v.data(), from + UART_LOG_HEADER_SIZE, 4 * r.value_count);
      out.push_back(v);
    }
    from += len;
  }
  return out;
}

// A port's dump records each pin the board data gives a word, with that
// word and the configuration the pin multiplexer holds now; a closed port
// dumps nothing, a port without the debug initialisation says it has no
// pin multiplexer. The crash callback is registered once for all ports
// and dumps them.
TEST(UartDebug, APortDumpRecordsItsPinsAndTheCrashCallbackDumpsEveryPort) {
  with_uart_env([] {
    client c;
    DalUartDevice *d = create(c);
    ASSERT_NE(d, nullptr);
    DalUartOpen o = open_at(115200);
    ASSERT_EQ(DalUart_Open(d, &o), 0u);
    uart_debug_reset();
    uart_debug_port first{}, second{};
    bool open = true, second_open = true;
    DalUartDevice *none = nullptr;
    uart_debug_init(&first, DALUART_DEVICE_UART1, &open, &d);
    uart_debug_init(&second, DALUART_DEVICE_UART2, &second_open, &none);
    uart_debug_init(&first, DALUART_DEVICE_UART1, &open, &d);
    uint32_t slots = 0;
    for (const err_crash_cb_slot &s : err_crash_record.callbacks)
      slots += s.function == (uint32_t)(uintptr_t)&uart_debug_crash_cb;
    EXPECT_EQ(slots, 1u);
    const uint32_t tx = TLMM_GPIO_CFG(4, 2, TLMM_GPIO_OUTPUT, 0, 1), rx = TLMM_GPIO_CFG(5, 2, TLMM_GPIO_INPUT, 3, 1);
    EXPECT_EQ(first.config[0], tx);
    EXPECT_EQ(first.config[1], rx);
    EXPECT_EQ(first.config[2] | first.config[3] | second.config[0] | second.config[1], 0u);
    ASSERT_NE(first.tlmm, nullptr);
    uint32_t now_tx = 0, now_rx = 0;
    ASSERT_EQ(TLMM_GetCurrentConfig(first.tlmm, 4, &now_tx), 0);
    ASSERT_EQ(TLMM_GetCurrentConfig(first.tlmm, 5, &now_rx), 0);
    const std::vector<std::vector<uint32_t>> pins = {{4, tx, now_tx}, {5, rx, now_rx}};
    const uint8_t *at = uart_log_state.write_ptr;
    uart_debug_dump_port(&first);
    EXPECT_EQ(debug_records(at), pins);
    open = false;
    at = uart_log_state.write_ptr;
    uart_debug_dump_port(&first);
    EXPECT_TRUE(debug_records(at).empty());
    uart_debug_port bare{};
    bare.open = &second_open;
    at = uart_log_state.write_ptr;
    uart_debug_dump_port(&bare);
    EXPECT_EQ(debug_records(at), (std::vector<std::vector<uint32_t>>{{}}));
    // The crash callback: both ports as they stand (the second has no pins).
    open = true;
    at = uart_log_state.write_ptr;
    uart_debug_crash_cb();
    EXPECT_EQ(debug_records(at), pins);
    uart_debug_reset();
    DalUart_DeInit(d);
  });
}

// ---- the UART application API ---------------------------------------------------

// What the API's callbacks reported: (bytes, user) pairs, in order.
struct api_client {
  vekt_signal_t sig{};
  std::vector<std::pair<uint32_t, uint32_t>> tx, rx;
  api_client() { vekt_signal_init(&sig); }
  ~api_client() { vekt_signal_destroy(&sig); }
  bool wait(std::vector<std::pair<uint32_t, uint32_t>> &list, size_t n) {
    for (int i = 0; i < 2000 && list.size() < n; i++) vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS);
    return list.size() >= n;
  }
};
api_client *g_api;
void api_tx(uint32_t bytes, uint32_t user) { g_api->tx.push_back({bytes, user}); }
void api_rx(uint32_t bytes, uint32_t user) { g_api->rx.push_back({bytes, user}); }

zubo_UART_Config api_config(uint32_t baud = 115200) {
  zubo_UART_Config c{};
  c.baud = baud;
  c.parity = ZUBO_UART_PARITY_NONE;
  c.stop_length = ZUBO_UART_STOP_1;
  c.data_length = ZUBO_UART_DATA_8;
  c.tx_cb = api_tx;
  c.rx_cb = api_rx;
  return c;
}

// Receive requests of one user wait in order; a request of another user
// ends them, and each ends through the callback (cancelled), as does a
// request still waiting when the port closes.
TEST(ZuboUart, DroppedReceiveRequestsCompleteCancelled) {
  with_uart_env([] {
    api_client c;
    g_api = &c;
    host_port host(0);
    zubo_uart_port *h = nullptr;
    zubo_UART_Config cfg = api_config();
    ASSERT_EQ(zubo_UART_Open(&h, 0, &cfg), ZUBO_UART_OK);
    zubo_uart_port *again = nullptr;
    EXPECT_EQ(zubo_UART_Open(&again, 0, &cfg), ZUBO_UART_ERR_OPEN);
    EXPECT_EQ(zubo_UART_Open(&again, 6, &cfg), ZUBO_UART_ERROR);  // no properties
    EXPECT_EQ(zubo_UART_Open(&again, 24, &cfg), ZUBO_UART_ERROR);
    EXPECT_EQ(zubo_UART_Rx_Idle(h), 1);
    uint8_t a[8], b[8], d[8], e[8];
    ASSERT_EQ(zubo_UART_Receive(h, a, sizeof a, 1), ZUBO_UART_OK);
    ASSERT_EQ(zubo_UART_Receive(h, b, sizeof b, 1), ZUBO_UART_OK);
    EXPECT_TRUE(c.rx.empty());
    ASSERT_EQ(zubo_UART_Receive(h, d, sizeof d, 2), ZUBO_UART_OK);
    const std::vector<std::pair<uint32_t, uint32_t>> cancelled = {{ZUBO_UART_RX_CANCELLED, 1},
                                                                 {ZUBO_UART_RX_CANCELLED, 1}};
    EXPECT_EQ(c.rx, cancelled);
    host.put("hi");
    ASSERT_TRUE(c.wait(c.rx, 3));
    EXPECT_EQ(c.rx.back(), (std::pair<uint32_t, uint32_t>{2, 2}));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d), 2), "hi");
    ASSERT_EQ(zubo_UART_Receive(h, e, sizeof e, 3), ZUBO_UART_OK);
    EXPECT_EQ(zubo_UART_Rx_Idle(h), 0);
    EXPECT_EQ(zubo_UART_Close(h), ZUBO_UART_OK);
    EXPECT_EQ(c.rx.back(), (std::pair<uint32_t, uint32_t>{ZUBO_UART_RX_CANCELLED, 3}));
    // Closed: the port opens again.
    ASSERT_EQ(zubo_UART_Open(&h, 0, &cfg), ZUBO_UART_OK);
    EXPECT_EQ(zubo_UART_Close(h), ZUBO_UART_OK);
    g_api = nullptr;
  });
}

// A transmit longer than the driver's buffer goes out whole and ends in one
// callback; while it runs a second transmit, a power-off and a rate change
// are refused.
// One client a UART: while the serial port driver's device has UART1 open
// an application's open is refused with its own code and changes nothing
// (the holder's bytes still pass), and the holder's close frees it; while
// the application has it, a second device's open is refused in turn. The
// other UART stays free throughout.
TEST(ZuboUart, AUartOneClientHoldsIsRefusedToTheOtherUntilItCloses) {
  with_uart_env([] {
    api_client a;
    g_api = &a;
    client c;
    DalUartDevice *serial = create(c);
    ASSERT_NE(serial, nullptr);
    DalUartOpen o = open_at(115200);
    ASSERT_EQ(DalUart_Open(serial, &o), 0u);
    zubo_UART_Config cfg = api_config();
    zubo_uart_port *app = nullptr;
    EXPECT_EQ(zubo_UART_Open(&app, 0, &cfg), ZUBO_UART_ERR_CLAIMED);
    EXPECT_EQ(app, nullptr);
    host_port host(0);
    const uint8_t at[] = {'A', 'T', '\r'};
    uint32_t accepted = 0;
    ASSERT_EQ(DalUart_Write(serial, at, 3, &accepted), 0u);
    ASSERT_TRUE(wait_tx_empty(serial));
    EXPECT_EQ(host.take(), "AT\r");
    client c2;
    DalUartDevice *other = create(c2, DALUART_DEVICE_UART2);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(DalUart_Open(other, &o), 0u);
    EXPECT_EQ(DalUart_Close(serial), 0u);
    ASSERT_EQ(zubo_UART_Open(&app, 0, &cfg), ZUBO_UART_OK);
    EXPECT_EQ(DalUart_Open(serial, &o), DALUART_ERR_CLAIMED);
    EXPECT_EQ(zubo_UART_Close(app), ZUBO_UART_OK);
    EXPECT_EQ(DalUart_Open(serial, &o), 0u);
    EXPECT_EQ(DalUart_DeInit(other), 0u);
    EXPECT_EQ(DalUart_DeInit(serial), 0u);
  });
}

TEST(ZuboUart, ATransmitRunsToItsEndAndHoldsTheLineSettings) {
  with_uart_env([] {
    api_client c;
    g_api = &c;
    host_port host(0);
    zubo_uart_port *h = nullptr;
    zubo_UART_Config cfg = api_config(921600);
    ASSERT_EQ(zubo_UART_Open(&h, 0, &cfg), ZUBO_UART_OK);
    std::string data = pattern(5000);
    ASSERT_EQ(zubo_UART_Transmit(h, reinterpret_cast<const uint8_t *>(data.data()), 5000, 9), ZUBO_UART_OK);
    EXPECT_EQ(zubo_UART_Transmit(h, reinterpret_cast<const uint8_t *>(data.data()), 1, 10), ZUBO_UART_ERROR);
    EXPECT_EQ(zubo_UART_Power_Off(h), ZUBO_UART_ERROR);
    uint32_t baud = 115200;
    EXPECT_EQ(zubo_UART_Ioctl(h, ZUBO_UART_IOCTL_SET_BAUD, &baud), ZUBO_UART_ERROR);
    ASSERT_TRUE(c.wait(c.tx, 1));
    EXPECT_EQ(c.tx, (std::vector<std::pair<uint32_t, uint32_t>>{{5000, 9}}));
    std::string got;
    for (int i = 0; i < 2000 && got.size() < data.size(); i++) {
      got += host.take();
      vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS);
    }
    EXPECT_TRUE(same_bytes(got, data));
    EXPECT_EQ(zubo_UART_Ioctl(h, ZUBO_UART_IOCTL_SET_BAUD, &baud), ZUBO_UART_OK);
    EXPECT_EQ(board_uart_baud(0), 115200u);
    EXPECT_EQ(zubo_UART_Power_Off(h), ZUBO_UART_OK);
    uint8_t on = 9;
    EXPECT_EQ(zubo_UART_Power_Get(h, &on), ZUBO_UART_OK);
    EXPECT_EQ(on, 0u);
    EXPECT_EQ(zubo_UART_Power_On(h), ZUBO_UART_OK);
    EXPECT_EQ(zubo_UART_Close(h), ZUBO_UART_OK);
    g_api = nullptr;
  });
}

// The second port's board data gives driver type 2: the port runs over the
// BAM, and a transmit and a receive go through whole.
TEST(ZuboUart, TheSecondPortRunsOverTheBamAsItsBoardDataSays) {
  with_uart_env([] {
    bam_drv_reset_state();
    ASSERT_EQ(bam_drv_init(), 0u);
    api_client c;
    g_api = &c;
    host_port host(1);
    zubo_uart_port *h = nullptr;
    zubo_UART_Config cfg = api_config(921600);
    ASSERT_EQ(zubo_UART_Open(&h, 1, &cfg), ZUBO_UART_OK);
    // Receive and transmit over BAM (DMEN bits 3 and 2).
    EXPECT_EQ(board_reg_read32(BOARD_UART2_BASE + UART_DM_DMEN) & 0xCu, 0xCu);
    std::string data = pattern(5000);
    ASSERT_EQ(zubo_UART_Transmit(h, reinterpret_cast<const uint8_t *>(data.data()), 5000, 4), ZUBO_UART_OK);
    ASSERT_TRUE(c.wait(c.tx, 1));
    EXPECT_EQ(c.tx, (std::vector<std::pair<uint32_t, uint32_t>>{{5000, 4}}));
    std::string got;
    for (int i = 0; i < 2000 && got.size() < data.size(); i++) {
      got += host.take();
      vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS);
    }
    EXPECT_TRUE(same_bytes(got, data));
    // Each request takes the bytes of one read; the line may go quiet
    // between the two bytes, so requests follow until both came.
    uint8_t in[8];
    uint32_t got_in = 0;
    ASSERT_EQ(zubo_UART_Receive(h, in, sizeof in, 5), ZUBO_UART_OK);
    host.put("hi");
    for (size_t n = 1; got_in < 2; n++) {
      ASSERT_TRUE(c.wait(c.rx, n));
      EXPECT_EQ(c.rx.back().second, 5u);
      got_in += c.rx.back().first;
      if (got_in < 2) {
        ASSERT_EQ(zubo_UART_Receive(h, in + got_in, sizeof in - got_in, 5), ZUBO_UART_OK);
      }
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in), got_in), "hi");
    EXPECT_EQ(zubo_UART_Close(h), ZUBO_UART_OK);
    g_api = nullptr;
    bam_drv_deinit();
  });
}

// Applications hold handles of their own: another application's number,
// a closed one, and pointers outside the caller's memory are refused and
// change nothing.
TEST(ZuboUart, KernelCallsTakeOnlyTheCallersOwnLiveHandles) {
  with_uart_env([] {
    zubo_registry_init();
    zubo_uart_reset();
    ASSERT_EQ(zubo_register_handler_range(ZUBO_UART_ID_BASE, ZUBO_UART_ID_COUNT, zubo_uart_dispatch), 0);
    host_port host(0);
    alignas(8) static uint8_t mem_a[512], mem_b[512];
    zbt::data_module a(mem_a, sizeof mem_a), b(mem_b, sizeof mem_b);
    auto *args_a = reinterpret_cast<zubo_request_args *>(mem_a + 448);
    auto *args_b = reinterpret_cast<zubo_request_args *>(mem_b + 448);
    auto *out_a = reinterpret_cast<uint32_t *>(mem_a);
    auto *cfg_a = reinterpret_cast<zubo_UART_Config *>(mem_a + 16);
    uint8_t *buf_a = mem_a + 64;
    *cfg_a = api_config();
    cfg_a->tx_cb = cfg_a->rx_cb = nullptr;
    static zubo_UART_Config firmware_cfg;
    firmware_cfg = api_config();
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_UART_OPEN, zbt::addr(out_a), 0, {zbt::addr(&firmware_cfg)}), ZUBO_UART_ERROR);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_UART_OPEN, zbt::addr(out_a), 0, {zbt::addr(cfg_a)}), ZUBO_UART_OK);
    uint32_t h = *out_a;
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_UART_OPEN, zbt::addr(out_a), 0, {zbt::addr(cfg_a)}), ZUBO_UART_ERR_OPEN);
    // Ioctl 10 gives the application its handle, not the firmware's context.
    auto *word = reinterpret_cast<uint32_t *>(mem_a + 8);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_UART_IOCTL, h, ZUBO_UART_IOCTL_GET_DAL, {zbt::addr(word)}), ZUBO_UART_OK);
    EXPECT_EQ(*word, h);
    // Another application's transmit, ioctl and close with this number.
    memcpy(mem_b + 64, "B!", 2);
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_UART_TRANSMIT, h, zbt::addr(mem_b + 64), {2, 0}), ZUBO_UART_ERROR);
    auto *word_b = reinterpret_cast<uint32_t *>(mem_b + 8);
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_UART_IOCTL, h, ZUBO_UART_IOCTL_GET_BAUD, {zbt::addr(word_b)}),
              ZUBO_UART_ERROR);
    EXPECT_EQ(zbt::call(&b, args_b, ZUBO_UART_CLOSE, h, 0, {}), ZUBO_UART_ERROR);
    // A buffer that is the firmware's.
    static uint8_t firmware_buf[4] = {'F', 'W', '!', '\n'};
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_UART_TRANSMIT, h, zbt::addr(firmware_buf), {4, 0}), ZUBO_UART_ERROR);
    // The port is the first application's still, and untouched.
    memcpy(buf_a, "AT\r", 3);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_UART_TRANSMIT, h, zbt::addr(buf_a), {3, 0}), ZUBO_UART_OK);
    std::string got;
    for (int i = 0; i < 500 && got.size() < 3; i++) {
      got += host.take();
      vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS);
    }
    EXPECT_EQ(got, "AT\r");
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_UART_IOCTL, h, ZUBO_UART_IOCTL_GET_BAUD, {zbt::addr(word)}), ZUBO_UART_OK);
    EXPECT_EQ(*word, 115200u);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_UART_CLOSE, h, 0, {}), ZUBO_UART_OK);
    // Closed: the number is stale, also once the entry is taken again.
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_UART_TRANSMIT, h, zbt::addr(buf_a), {3, 0}), ZUBO_UART_ERROR);
    ASSERT_EQ(zbt::call(&a, args_a, ZUBO_UART_OPEN, zbt::addr(out_a), 0, {zbt::addr(cfg_a)}), ZUBO_UART_OK);
    EXPECT_NE(*out_a, h);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_UART_POWER_OFF, h, 0, {}), ZUBO_UART_ERROR);
    auto *on = mem_a + 12;
    *on = 7;
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_UART_POWER_GET, *out_a, zbt::addr(on), {}), ZUBO_UART_OK);
    EXPECT_EQ(*on, 1u);
    EXPECT_EQ(zbt::call(&a, args_a, ZUBO_UART_CLOSE, *out_a, 0, {}), ZUBO_UART_OK);
    zubo_uart_reset();
  });
}

}  // namespace
