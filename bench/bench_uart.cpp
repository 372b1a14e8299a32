// Bytes through the UART path (the DAL UART driver on the board's UART DM
// model, out to the host pty the board binds it to) beside a raw write loop
// on a host pty of its own in the same run: at 4 Mbaud on the virtual
// clock the rate in board time, at 921600 on the real clock the host CPU a
// byte costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "appsfw_image.h"
#include "DalUart.h"
#include "board.h"
#include "board_uart.h"
#include "clock.h"
#include "clock_internal.h"
#include "core_workqueue_internal.h"
#include "dal.h"
#include "dalglbctxt_internal.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "npa.h"
#include "npa_internal.h"
#include "npa_resource.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "smem_internal.h"
#include "tick_timer.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"

namespace {

constexpr uint32_t kChunk = DALUART_TX_BUFFER;

RCINIT_INIT(dalsys, dalsys);
RCINIT_INIT(vekt_timer_task, vekt_timer_task);
RCINIT_INIT(dsr, dsr_init);
RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800);
RCINIT_TASK(rcinit, nullptr, 71, 0x1800);
DSR_RCINIT_WORKERS;
constexpr const rcinit_info *group_0[] = {RCINIT_REF(dalsys),        RCINIT_REF(vekt_timer_task), RCINIT_REF(dsr),
                                          RCINIT_REF(rcinit_worker), RCINIT_REF(rcinit),          DSR_RCINIT_WORKER_REFS,
                                          nullptr};
constexpr const rcinit_info *empty[] = {nullptr};
RCINIT_TABLE(uart_bench_table, group_0, empty, empty, empty, empty, empty, empty, empty);

npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, NPA_RESOURCE_DRIVER_UNCONDITIONAL,
                                      nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// A host thread that reads whatever comes out of a pty, as a terminal does.
struct drain {
  int fd;
  std::atomic<bool> stop{false};
  std::thread t;
  explicit drain(const char *path) : fd(open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK)) {
    termios tio;
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(fd, TCSANOW, &tio);
    }
    t = std::thread([this] {
      char buf[4096];
      while (!stop)
        if (read(fd, buf, sizeof buf) <= 0) usleep(200);
    });
  }
  ~drain() {
    stop = true;
    t.join();
    if (fd >= 0) close(fd);
  }
};

struct kernel_run {
  std::function<void()> body;
  TX_THREAD thread;
  ULONG stack[64 * 1024];
};
kernel_run *g_run;

void kernel_thread(ULONG) {
  vekt_thread_init();
  vekt_tls_init();
  rcinit_bootstrap();
  rcevt_wait_count_name("initgroups", 1);
  core_workqueue_reset();
  npa::forget_boot();
  npa_init();
  gpioint_init();
  npa_resource_state initial = 0;
  g_rail_res.handle = nullptr;
  npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
  Clock_Reset();
  clk_regime_init();
  g_run->body();
  gpioint::shutdown();
  dalsys_deinit();
  tx_port_kernel_stop(0);
}

void define(void *) {
  tx_thread_create(&g_run->thread, const_cast<CHAR *>("bench"), kernel_thread, 0, g_run->stack, sizeof g_run->stack,
                   10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
}

// Boots a fresh board and kernel on the clock given and runs body on a
// kernel thread with the device framework, the deferred-service workers,
// the interrupt controllers and the clock driver up.
void with_board(board_clock_mode clock, const std::function<void()> &body) {
  dalglbctxt_reset_state();
  smem_reset_state();
  dsr_reset();
  appsfw_kernel_platform_register();
  rcinit_table_select(&uart_bench_table);
  rcinit_reset();
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = clock;
  cfg.state_dir = nullptr;
  board_init(&cfg);
  static kernel_run r;
  r.body = body;
  g_run = &r;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  rcinit_table_select(nullptr);
  dalglbctxt_reset_state();
  smem_reset_state();
}

vekt_signal_t g_tx_sig;
void on_tx(void *) { vekt_signal_set(&g_tx_sig, 1); }

// The driver's write loop: a buffer's worth at a time, the next once the
// transmit-complete callback has come.
void uart_path(benchmark::State &state, board_clock_mode clock, uint32_t baud) {
  with_board(clock, [&] {
    vekt_signal_init(&g_tx_sig);
    DalUartCreate cr{};
    cr.dal_device_id = DALUART_DEVICE_UART1;
    cr.driver_type = DALUART_DRIVER_DM;
    cr.tx_complete_cb = on_tx;
    DalUartDevice *d = DalUart_Create(&cr);
    DalUartOpen o{baud, DALUART_PARITY_NONE, DALUART_DATA_8, DALUART_STOP_1, DALUART_RTS_AUTO, 0, {}};
    if (!d || DalUart_Open(d, &o) != 0) {
      state.SkipWithError("the UART would not open");
      for (auto _ : state) {
      }
      return;
    }
    drain host(board_uart_pty(0));
    static uint8_t data[kChunk];
    for (uint32_t i = 0; i < kChunk; i++) data[i] = (uint8_t)(i * 7);
    uint64_t board_start = board_clock_now();
    double cpu_start = cpu_seconds();
    uint64_t bytes = 0;
    for (auto _ : state) {
      uint32_t accepted = 0;
      if (DalUart_Write(d, data, kChunk, &accepted) != 0) {
        state.SkipWithError("write refused");
        break;
      }
      vekt_signal_wait(&g_tx_sig, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
      bytes += accepted;
    }
    double board_s = (double)(board_clock_now() - board_start) / (BOARD_COUNTS_PER_MS * 1000.0);
    state.counters["board_bytes_per_s"] = board_s > 0 ? (double)bytes / board_s : 0;
    state.counters["cpu_ns_per_byte"] = bytes ? (cpu_seconds() - cpu_start) * 1e9 / (double)bytes : 0;
    state.SetBytesProcessed((int64_t)bytes);
    DalUart_DeInit(d);
    vekt_signal_destroy(&g_tx_sig);
  });
}

void BM_UartPath_4Mbaud_VirtualClock(benchmark::State &state) { uart_path(state, BOARD_CLOCK_VIRTUAL, 4000000); }
BENCHMARK(BM_UartPath_4Mbaud_VirtualClock)->Iterations(200)->UseRealTime();

void BM_UartPath_921600_RealClock(benchmark::State &state) { uart_path(state, BOARD_CLOCK_REAL, 921600); }
BENCHMARK(BM_UartPath_921600_RealClock)->Iterations(40)->UseRealTime();

// The baseline: the same bytes written to a host pty in a loop, a reader
// draining its other end.
void BM_RawPtyWriteLoop(benchmark::State &state) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    state.SkipWithError("no pty");
    for (auto _ : state) {
    }
    return;
  }
  termios tio;
  if (tcgetattr(master, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
  }
  {
    drain host(ptsname(master));
    static uint8_t data[kChunk];
    for (uint32_t i = 0; i < kChunk; i++) data[i] = (uint8_t)(i * 7);
    double cpu_start = cpu_seconds();
    uint64_t bytes = 0;
    for (auto _ : state) {
      for (uint32_t done = 0; done < kChunk;) {
        ssize_t n = write(master, data + done, kChunk - done);
        if (n > 0) done += (uint32_t)n;
      }
      bytes += kChunk;
    }
    state.counters["cpu_ns_per_byte"] = bytes ? (cpu_seconds() - cpu_start) * 1e9 / (double)bytes : 0;
    state.SetBytesProcessed((int64_t)bytes);
  }
  close(master);
}
BENCHMARK(BM_RawPtyWriteLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
