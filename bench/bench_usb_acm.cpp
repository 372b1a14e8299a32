// The modem port over USB ACM against UART1 and a host pty, in one run: an
// AT-sized echo round trip and a bulk echo of 2000-byte blocks. On the USB
// side the host is the tests' USB/IP host on the board's controller, the
// device the controller driver, the ACM function and the serial layer's
// modem stream, whose receive callback sends each chain back. On the UART
// side the host writes to the pty the board binds UART1 to, and a kernel
// thread echoes what the DAL UART driver reads (the UART benchmarks' board,
// on the real clock at 4 Mbaud). On the pty side a host thread echoes what
// the pty's slave reads. What the USB path (USB/IP framing, TRB rings, the
// USB task, DSM items, the 20 ms transmit timer's reaping) costs beside the
// module's other host port, and beside a pty's own round trip.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DalUart.h"
#include "bench_uart_board.h"
#include "board_uart.h"
#include "dsm_packet.h"
#include "dal.h"
#include "dsm_pool.h"
#include "hsu_al_ser.h"
#include "hsu_al_ser_acm.h"
#include "hsu_usbip_fixture.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "sio.h"

namespace {

constexpr uint32_t kAt = 4;      // "AT\r\n"
constexpr uint32_t kBulk = 2000; // a short last packet ends each transfer

sio_stream_id g_stream = SIO_NO_STREAM_ID;

// The device's side: every chain received goes back out.
void echo(dsm_item_type **chain) {
  dsm_item_type *c = *chain;
  *chain = nullptr;
  sio_transmit(g_stream, c);
}

struct attach : hsutf::usbip_fixture {
  void TestBody() override {}
};
fd_instance_t g_acm = {FD_TYPE_ACM, 1, nullptr};

// The board, the stack and an imported, configured device with the modem
// stream open; body runs its host loop on a host thread of its own while
// the kernel thread sleeps, so that the stack serves it.
void with_acm(benchmark::State &state, const std::function<void(attach &)> &body) {
  hsupt::with_usb_platform([&] {
    dsm_init();
    static const sio_driver_init_fn inits[] = {hsu_al_ser_sio_init};
    sio_driver_init_table_set(inits, 1);
    sio_init();
    hsu_al_ser_acm_start(&dsm_large_item_pool);
    hsutf::make_params(0x9003);
    hsutf::g_config = {1, &g_acm, nullptr, 0, 250};
    attach a;
    a.bring_up();
    a.config();
    if (a.ctl(0x00, 9, 1, 0, 0).status != 0 || a.ctl(0x21, 0x22, 1, 0, 0).status != 0) {
      state.SkipWithError("not configured");
    } else {
      sio_open_type open{};
      open.port_id = SIO_PORT_USB_MODEM;
      open.rx_func_ptr = echo;
      g_stream = sio_open(&open);
      if (g_stream == SIO_NO_STREAM_ID) {
        state.SkipWithError("modem port not opened");
      } else {
        // The host loop ends with the test line, whose handler wakes the
        // kernel thread: a sleep that looked every millisecond was a thread
        // switch each turn, taken from the path it measures.
        vekt_signal_t ended;
        vekt_signal_init(&ended);
        kt::set_test_isr([&ended] { vekt_signal_set(&ended, 1); });
        DalDeviceHandle *intc = nullptr;
        // The platform's interrupt controller owns the interrupt entry.
        if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc) != DAL_SUCCESS ||
            IntCtl_RegisterIsr(intc, kt::kTestIrq, [](void *) { kt::run_test_isr(); }, nullptr,
                               INTCTL_CONFIG(0, INTCTL_TRIGGER_RISING)) != 0) {
          state.SkipWithError("no test interrupt");
        } else {
          std::thread t([&] {
            body(a);
            kt::raise_test_irq();
          });
          uint32_t bits = 0;
          vekt_signal_wait_timed(&ended, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, VEKT_WAIT_FOREVER);
          t.join();
          IntCtl_DeregisterIsr(intc, kt::kTestIrq);
        }
        kt::set_test_isr(nullptr);
        vekt_signal_destroy(&ended);
        sio_close(g_stream, nullptr);
      }
    }
    a.take_down();
    hsu_al_ser_acm_stop();
    // The benchmark runs its function more than once: the pools go with each boot.
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
      dsm_remove_pool(pool);
  }, hsupt::controller::driver);
}

// One echo through the ACM port: the OUT transfer, then IN until it is back.
bool usb_echo(attach &a, const std::vector<uint8_t> &out) {
  usbip_ret r;
  const uint32_t in_seq = a.host.submit(a.ep_in, true, nullptr, nullptr, 4096);
  if (!a.host.bulk_out(a.ep_out, out, &r, 0, 5000) || r.status) return false;
  size_t got = 0;
  for (uint32_t seq = in_seq;;) {
    if (!a.host.wait(seq, &r, 5000) || r.status) return false;
    got += r.actual;
    if (got >= out.size()) return true;
    seq = a.host.submit(a.ep_in, true, nullptr, nullptr, 4096);
  }
}

void run_usb(benchmark::State &state, uint32_t size) {
  with_acm(state, [&](attach &a) {
    std::vector<uint8_t> out(size, 'a');
    if (size == kAt) out = {'A', 'T', '\r', '\n'};
    for (auto _ : state) {
      if (!usb_echo(a, out)) {
        state.SkipWithError("echo failed");
        break;
      }
    }
  });
  state.SetBytesProcessed((int64_t)state.iterations() * size * 2);
}

void BM_AcmAtEchoRoundTrip(benchmark::State &state) { run_usb(state, kAt); }
BENCHMARK(BM_AcmAtEchoRoundTrip)->UseRealTime();
void BM_AcmBulkEcho(benchmark::State &state) { run_usb(state, kBulk); }
BENCHMARK(BM_AcmBulkEcho)->UseRealTime();

// Writes the block to fd and reads as many bytes back; false when the echo
// stops short (a hang guard of five seconds).
bool fd_echo(int fd, const std::vector<char> &out, std::vector<char> &in) {
  if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) return false;
  for (size_t got = 0; got < out.size();) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = read(fd, in.data() + got, out.size() - got);
    if (n <= 0) return false;
    got += (size_t)n;
  }
  return true;
}

constexpr uint32_t kUartBaud = 4000000;
constexpr uint32_t kUartRx = 1, kUartTx = 2;
vekt_signal_t g_uart_sig;
void uart_rx(void *) { vekt_signal_set(&g_uart_sig, kUartRx); }
void uart_tx(void *) { vekt_signal_set(&g_uart_sig, kUartTx); }

// The same echo over UART1's pty: the host loop on a host thread, the
// kernel thread sending back what the driver has read until the loop ends.
void run_uart(benchmark::State &state, uint32_t size) {
  uart_bench::with_board(BOARD_CLOCK_REAL, [&] {
    vekt_signal_init(&g_uart_sig);
    DalUartCreate cr{};
    cr.dal_device_id = DALUART_DEVICE_UART1;
    cr.driver_type = DALUART_DRIVER_DM;
    cr.rx_data_cb = uart_rx;
    cr.tx_complete_cb = uart_tx;
    DalUartDevice *d = DalUart_Create(&cr);
    DalUartOpen o{kUartBaud, DALUART_PARITY_NONE, DALUART_DATA_8, DALUART_STOP_1, DALUART_RTS_AUTO, 0, {}};
    const int fd = d && DalUart_Open(d, &o) == 0 ? open(board_uart_pty(0), O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    if (fd < 0) {
      state.SkipWithError("UART1 would not open");
      for (auto _ : state) {
      }
    } else {
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
      std::atomic<bool> done{false};
      std::thread host([&] {
        std::vector<char> out(size, 'a'), in(size);
        if (size == kAt) out = {'A', 'T', '\r', '\n'};
        for (auto _ : state) {
          if (!fd_echo(fd, out, in)) {
            state.SkipWithError("UART echo short");
            break;
          }
        }
        done = true;
      });
      static uint8_t buf[DALUART_RX_BUFFER];
      while (!done) {
        uint32_t bits = 0;
        vekt_signal_wait_timed(&g_uart_sig, kUartRx, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, 20);
        for (uint32_t got = 0, overruns = 0; DalUart_Read(d, buf, sizeof buf, &got, &overruns) == 0 && got;) {
          // One write at a time: the driver refuses another until the
          // last one's transmit-complete.
          for (uint32_t off = 0; off < got && !done;) {
            uint32_t accepted = 0;
            if (DalUart_Write(d, buf + off, got - off, &accepted) == 0)
              off += accepted;
            else
              vekt_signal_wait_timed(&g_uart_sig, kUartTx, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, 20);
          }
        }
      }
      host.join();
      close(fd);
    }
    if (d) DalUart_DeInit(d);
    vekt_signal_destroy(&g_uart_sig);
  });
  state.SetBytesProcessed((int64_t)state.iterations() * size * 2);
}

void BM_Uart1AtEchoRoundTrip(benchmark::State &state) { run_uart(state, kAt); }
BENCHMARK(BM_Uart1AtEchoRoundTrip)->UseRealTime();
void BM_Uart1BulkEcho(benchmark::State &state) { run_uart(state, kBulk); }
BENCHMARK(BM_Uart1BulkEcho)->UseRealTime();

// The floor: a raw pty whose slave side a host thread echoes.
void run_pty(benchmark::State &state, uint32_t size) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("no pty");
    return;
  }
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    char buf[4096];
    while (!stop) {
      pollfd p{slave, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(slave, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = write(slave, buf + off, (size_t)(n - off));
        if (w <= 0) break;
        off += w;
      }
    }
  });
  std::vector<char> out(size, 'a'), in(size);
  for (auto _ : state) {
    if (write(master, out.data(), size) != (ssize_t)size) {
      state.SkipWithError("pty write failed");
      break;
    }
    size_t got = 0;
    while (got < size) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;  // no echo in 5 s: the row fails
      const ssize_t n = read(master, in.data() + got, size - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    if (got != size) {
      state.SkipWithError("pty echo short");
      break;
    }
  }
  stop = true;
  echoer.join();
  close(master);
  close(slave);
  state.SetBytesProcessed((int64_t)state.iterations() * size * 2);
}

void BM_PtyAtEchoRoundTrip(benchmark::State &state) { run_pty(state, kAt); }
BENCHMARK(BM_PtyAtEchoRoundTrip)->UseRealTime();
void BM_PtyBulkEcho(benchmark::State &state) { run_pty(state, kBulk); }
BENCHMARK(BM_PtyBulkEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
