// The nimb UART API on the board's UART model: bytes typed on the host pty
// read in pieces, the configuration with its roll-back, the shared second
// open; and the trace service's UART output, where applications print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bam.h"
#include "bam_internal.h"
#include "board_uart.h"
#include "clock.h"
#include "clock_internal.h"
#include "dalglbctxt_internal.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "kernel_fixture.h"
#include "nimb_os.h"
#include "nimb_rm.h"
#include "nimb_trace.h"
#include "nimb_uart.h"
#include "npa.h"
#include "npa_resource.h"
#include "smem_internal.h"
#include "sysdrv_test_env.h"
#include "tick_timer.h"
#include "txm_module.h"
#include "vekt.h"
#include "zubo_uart.h"

namespace {

npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, NPA_RESOURCE_DRIVER_UNCONDITIONAL,
                                      nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

// The UART stack as its own tests bring it up, and a fresh nimb memory pool.
void with_uart(const std::function<void()> &body) {
  alignas(8) static uint8_t memory[NIMB_OS_MEM_POOL_SIZE];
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
        ASSERT_EQ(nimb_os_mem_pool_init(memory, sizeof memory), 0u);
        nimb_uart_reset_state();
        body();
        gpioint::shutdown();
        dalsys_deinit();
        dalglbctxt_reset_state();
        smem_reset_state();
      },
      {.workers = true, .clock = BOARD_CLOCK_VIRTUAL});
}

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
  void put(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(fd, s.data() + done, s.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
      }
    }
  }
  // Waits (host time, generous) for n bytes.
  std::string take(size_t n) {
    std::string s;
    char buf[256];
    for (int i = 0; i < 2000 && s.size() < n; i++) {
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        s.append(buf, static_cast<size_t>(got));
        continue;
      }
      vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS);
    }
    return s;
  }
};

TEST(NimbUart, PathsNameTheDevice) {
  with_uart([] {
    // The second UART runs over the BAM, as its board data says.
    bam_drv_reset_state();
    ASSERT_EQ(bam_drv_init(), 0u);
    struct row {
      const char *path;
      bool opens;
    } rows[] = {{"/dev/tty1", true}, {"/dev/TTYx", true}, {"/dev/tty24", false}, {"/dev/usb0", false},
                {"/dev/tt", false}, {"/dev/tty6", false}};
    for (const row &r : rows) {
      nimb_uart_handle h = nimb_uart_open(r.path, 0);
      EXPECT_EQ(h != NIMB_UART_HANDLE_INVALID, r.opens) << r.path;
      if (h != NIMB_UART_HANDLE_INVALID) {
        EXPECT_EQ(nimb_uart_close(h), 0);
      }
    }
    EXPECT_EQ(nimb_uart_close(NIMB_UART_HANDLE_INVALID), -1);
    EXPECT_EQ(nimb_uart_read(nullptr, nullptr, 1), -1);
  });
}

// 25 bytes typed on the pty come out of reads of 10 as 10, 10 and 5; the
// third read starts a new receive, so the next line is read too.
TEST(NimbUart, ReadsOfTenTakeTwentyFiveBytesAsTenTenFive) {
  with_uart([] {
    host_port host(0);
    const std::string line = "abcdefghijklmnopqrstuvwxy";
    // Typed before the open: the bytes wait on the wire, and the open's
    // receive takes them in one read.
    host.put(line);
    nimb_uart_handle h = nimb_uart_open("/dev/tty0", 0);
    ASSERT_NE(h, NIMB_UART_HANDLE_INVALID);
    std::string got;
    std::vector<int32_t> sizes;
    char buf[10];
    for (int i = 0; i < 3; i++) {
      int32_t n = nimb_uart_read(h, buf, sizeof buf);
      sizes.push_back(n);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(sizes, (std::vector<int32_t>{10, 10, 5}));
    EXPECT_EQ(got, line);
    host.put("z");
    EXPECT_EQ(nimb_uart_read(h, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'z');
    // And back out: a blocking write answers what the platform sent.
    EXPECT_EQ(nimb_uart_write(h, "echo", 4), 4);
    EXPECT_EQ(host.take(4), "echo");
    EXPECT_EQ(nimb_uart_write(h, "x", 0), 0);
    EXPECT_EQ(nimb_uart_close(h), 0);
  });
}

TEST(NimbUart, AConfigurationIsCheckedWholeAndReadBack) {
  with_uart([] {
    nimb_uart_handle h = nimb_uart_open("/dev/tty0", 0);
    ASSERT_NE(h, NIMB_UART_HANDLE_INVALID);
    nimb_uart_cfg c{};
    ASSERT_EQ(nimb_uart_ioctl(h, 1, reinterpret_cast<uintptr_t>(&c)), 0);
    EXPECT_EQ(c.baud, 115200u);
    EXPECT_EQ(c.stop, 1u);
    EXPECT_EQ(c.bits, 3u);
    nimb_uart_cfg bad = c;
    bad.flow = 2;
    bad.baud = 921600;
    EXPECT_EQ(nimb_uart_ioctl(h, 0, reinterpret_cast<uintptr_t>(&bad)), -1);
    EXPECT_EQ(board_uart_baud(0), 115200u) << "refused whole: nothing was set";
    nimb_uart_cfg good = c;
    good.baud = 921600;
    ASSERT_EQ(nimb_uart_ioctl(h, 0, reinterpret_cast<uintptr_t>(&good)), 0);
    EXPECT_EQ(board_uart_baud(0), 921600u);
    uint32_t baud = 0;
    EXPECT_EQ(nimb_uart_ioctl(h, 3, reinterpret_cast<uintptr_t>(&baud)), 0);
    EXPECT_EQ(baud, 921600u);
    EXPECT_EQ(nimb_uart_ioctl(h, 4, 2), -1);
    EXPECT_EQ(nimb_uart_ioctl(h, 16, 50), 0);
    uint16_t ms = 0;
    EXPECT_EQ(nimb_uart_ioctl(h, 17, reinterpret_cast<uintptr_t>(&ms)), 0);
    EXPECT_EQ(ms, 50u);
    char buf[4];
    EXPECT_EQ(nimb_uart_read(h, buf, sizeof buf), 0) << "nothing typed: the read times out";
    EXPECT_EQ(nimb_uart_ioctl(h, 26, reinterpret_cast<uintptr_t>(buf)), -1) << "no DTR indication yet";
    EXPECT_EQ(nimb_uart_ioctl(h, 99, 0), -1);
    EXPECT_EQ(nimb_uart_close(h), 0);
  });
}

TEST(NimbUart, ASharedOpenSetsTheFirstHandleAsideUntilTheSecondCloses) {
  with_uart([] {
    host_port host(0);
    nimb_uart_handle first = nimb_uart_open("/dev/tty0", NIMB_UART_SHAREABLE);
    ASSERT_NE(first, NIMB_UART_HANDLE_INVALID);
    ASSERT_EQ(nimb_uart_ioctl(first, 2, 921600), 0);
    nimb_uart_handle second = nimb_uart_open("/dev/tty0", 0);
    ASSERT_NE(second, NIMB_UART_HANDLE_INVALID);
    EXPECT_NE(second, first);
    EXPECT_EQ(nimb_uart_open("/dev/tty0", NIMB_UART_SHAREABLE), NIMB_UART_HANDLE_INVALID) << "one set aside at most";
    char buf[8];
    EXPECT_EQ(nimb_uart_read(first, buf, 1), -1) << "set aside: not a handle now";
    EXPECT_EQ(nimb_uart_ioctl(second, 2, 115200), 0);
    host.put("b");
    EXPECT_EQ(nimb_uart_read(second, buf, sizeof buf), 1);
    ASSERT_EQ(nimb_uart_close(second), 0);
    // The first is back, with its own configuration.
    EXPECT_EQ(board_uart_baud(0), 921600u);
    host.put("a");
    EXPECT_EQ(nimb_uart_read(first, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(nimb_uart_close(first), 0);
    // An open that is not shareable is not shared.
    nimb_uart_handle only = nimb_uart_open("/dev/tty0", 0);
    ASSERT_NE(only, NIMB_UART_HANDLE_INVALID);
    EXPECT_EQ(nimb_uart_open("/dev/tty0", 0), NIMB_UART_HANDLE_INVALID);
    EXPECT_EQ(nimb_uart_close(only), 0);
  });
}

std::vector<nimb_uart_handle> g_heard;
void heard(nimb_uart_handle h, uint32_t, uint32_t, void *, void *) { g_heard.push_back(h); }

// A shared handle closed while its write is still on the wire: the end of
// that write reaches no one, and the handle back in use writes once the
// wire is free.
TEST(NimbUart, ASharedHandleClosedMidWriteHearsNothingAfterItsClose) {
  with_uart([] {
    host_port host(0);
    nimb_uart_handle first = nimb_uart_open("/dev/tty0", NIMB_UART_SHAREABLE);
    ASSERT_NE(first, NIMB_UART_HANDLE_INVALID);
    nimb_uart_handle second = nimb_uart_open("/dev/tty0", 0);
    ASSERT_NE(second, NIMB_UART_HANDLE_INVALID);
    ASSERT_EQ(nimb_uart_ioctl(second, 18, reinterpret_cast<uintptr_t>(heard)), 0);
    g_heard.clear();
    static const std::string text(512, 'w');
    ASSERT_GE(nimb_uart_write(second, text.data(), static_cast<uint32_t>(text.size())), 0);
    ASSERT_EQ(nimb_uart_close(second), 0);
    const size_t after_close = g_heard.size();
    EXPECT_EQ(host.take(text.size()), text);
    // The port refuses a new write until the one under way has ended.
    int32_t wrote = -1;
    for (int i = 0; i < 2000 && wrote < 0; i++) {
      wrote = nimb_uart_write(first, "x", 1);
      if (wrote < 0) vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS);
    }
    EXPECT_EQ(wrote, 1);
    EXPECT_EQ(host.take(1), "x");
    EXPECT_EQ(std::count(g_heard.begin() + static_cast<std::ptrdiff_t>(after_close), g_heard.end(), second), 0)
        << "a closed handle's record is gone";
    EXPECT_EQ(nimb_uart_close(first), 0);
  });
}

bool waits_on_a_mutex(TX_THREAD *t) {
  UINT state = 0;
  tx_thread_info_get(t, nullptr, &state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return state == TX_MUTEX_SUSP;
}

// An application's print to the trace service's UART output waits while
// another print holds the output; meanwhile another thread of the
// application moves the end of the text it gave. What goes out is the
// text as it was checked, none of the memory past the application's own.
TEST(NimbTraceOnUart, APrintSendsTheTextAsCheckedNotAsItIsLater) {
  with_uart([] {
    host_port host(0);
    nimb_trace_reset_state();
    ASSERT_EQ(nimb_trace_set_output(NIMB_TRACE_OUTPUT_UART), 1u);
    // The application's memory ends at the text's terminator; beyond it
    // lies the firmware's.
    static char memory[64];
    memset(memory, 0, sizeof memory);
    char *const text = memory + 8;
    strcpy(text, "_____________hello");
    const size_t end = static_cast<size_t>(text - memory) + strlen(text) + 1;
    strcpy(memory + end, "firmware");
    TXM_MODULE_MEM_AREAS areas{};
    areas.data_start = reinterpret_cast<ULONG>(memory);
    areas.data_end = reinterpret_cast<ULONG>(memory + end);
    nimb_rm_context ctx{};
    ctx.module = &areas;
    static const std::string held(2048, 'h');
    std::atomic<int> finished{0};
    uint32_t answer = 0, result = 0;
    kt::thread holder, printer;
    holder.create("holder", 10, [&] {
      nimb_trace_app_print(NIMB_TRACE_OUTPUT_UART, held.c_str());
      finished++;
    });
    printer.create("printer", 11, [&] {
      nimb_trace_req q{sizeof q, 0, 0, 0, NIMB_TRACE_OUTPUT_UART, 0, 0, 0, reinterpret_cast<uint32_t>(text)};
      nimb_rm_word_resp resp{sizeof resp, 0, 0};
      answer = nimb_trace_dispatcher_req_priv(4, &q, &resp, &ctx);
      result = resp.result;
      finished++;
    });
    EXPECT_TRUE(waits_on_a_mutex(&printer.tcb)) << "the holder's print is on the wire";
    memory[end - 1] = ' ';
    char prefix[16];
    snprintf(prefix, sizeof prefix, "QV[%08X]:", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&ctx)));
    const std::string line = std::string(prefix) + "hello";
    EXPECT_EQ(host.take(held.size() + line.size() + 9), held + line);
    for (int i = 0; i < 2000 && finished.load() < 2; i++) vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS);
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(result, 1u);
    tx_thread_delete(&holder.tcb);
    tx_thread_delete(&printer.tcb);
    nimb_trace_reset_state();
  });
}

// A print on the wire holds back the next print to the same output, but
// not the firmware's own trace lines, which only ask whether their class
// is on.
TEST(NimbTraceOnUart, APrintOnTheWireHoldsBackNoTraceLine) {
  with_uart([] {
    host_port host(0);
    nimb_trace_reset_state();
    ASSERT_EQ(nimb_trace_enable_class(3), 1u);
    ASSERT_EQ(nimb_trace_set_output(NIMB_TRACE_OUTPUT_UART), 1u);
    static const std::string held(2048, 'h');
    std::atomic<int> printed{0}, traced{0};
    uint8_t enabled = 0, logged = 0;
    kt::thread holder, tracer;
    holder.create("holder", 10, [&] {
      nimb_trace_app_print(NIMB_TRACE_OUTPUT_UART, held.c_str());
      printed++;
    });
    tracer.create("tracer", 11, [&] {
      enabled = nimb_trace_class_enabled(3);
      logged = nimb_trace_log_text("fw.c", 1, 3, 4, "a line");
      traced++;
    });
    EXPECT_EQ(traced.load(), 1) << "done while the print is on the wire";
    EXPECT_EQ(printed.load(), 0);
    EXPECT_EQ(host.take(held.size()), held);
    for (int i = 0; i < 2000 && (printed.load() < 1 || traced.load() < 1); i++)
      vekt_timer_sleep(10 * VEKT_COUNTS_PER_MS);
    EXPECT_EQ(printed.load(), 1);
    EXPECT_EQ(traced.load(), 1);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(logged, 1u);
    tx_thread_delete(&holder.tcb);
    tx_thread_delete(&tracer.tcb);
    nimb_trace_reset_state();
  });
}

}  // namespace
