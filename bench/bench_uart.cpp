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

#include "DalUart.h"
#include "bench_uart_board.h"
#include "board_uart.h"

namespace {

constexpr uint32_t kChunk = DALUART_TX_BUFFER;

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

vekt_signal_t g_tx_sig;
void on_tx(void *) { vekt_signal_set(&g_tx_sig, 1); }

// The driver's write loop: a buffer's worth at a time, the next once the
// transmit-complete callback has come.
void uart_path(benchmark::State &state, board_clock_mode clock, uint32_t baud) {
  uart_bench::with_board(clock, [&] {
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
