// Bulk OUT and IN through the USB/IP port and the board's USB controller (a
// loop-back endpoint pair served by the USB tests' fake controller driver)
// beside a plain TCP loopback echo of the same bytes in the same run: what
// the USB/IP framing, the TRB rings and the events cost over the host's TCP.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "board_control.h"
#include "board_up.h"
#include "usb_fake_dcd.h"
#include "usbip_host.h"

namespace {

using namespace usb_fake;

constexpr uint32_t kBytes = 1000;  // a short last packet ends each transfer

void BM_UsbipBulkLoopback(benchmark::State &state) {
  board_up up(BOARD_CLOCK_REAL);
  driver_thread drv;
  drv.d.enable();
  drv.start();
  board_control_command("vbus 1");
  while (!board_usb_enumerated()) std::this_thread::yield();
  usbip_host h;
  usbip_ret r;
  if (!h.connect(board_usb_port()) || h.import(BOARD_USB_BUSID, nullptr) != 0 || !h.set_configuration(1, &r)) {
    state.SkipWithError("no USB/IP import");
    return;
  }
  std::vector<uint8_t> out(kBytes, 0x5A);
  for (auto _ : state) {
    uint32_t in_seq = h.submit(1, true, nullptr, nullptr, 2048);
    if (!h.bulk_out(1, out, &r) || !h.wait(in_seq, &r) || r.actual != kBytes) {
      state.SkipWithError("loop-back failed");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBytes * 2);
}
BENCHMARK(BM_UsbipBulkLoopback)->UseRealTime();

// The baseline: the same bytes out and back over a loopback TCP echo.
void BM_TcpLoopbackEcho(benchmark::State &state) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  std::thread echo([l] {
    int c = accept(l, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; c >= 0 && (n = read(c, buf, sizeof buf)) > 0;)
      if (write(c, buf, (size_t)n) != n) break;
    if (c >= 0) close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) state.SkipWithError("no connection");
  std::vector<char> out(kBytes, 0x5A), back(kBytes);
  for (auto _ : state) {
    if (write(s, out.data(), out.size()) != (ssize_t)out.size()) break;
    size_t got = 0;
    while (got < back.size()) {
      ssize_t n = read(s, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBytes * 2);
  close(s);
  echo.join();
  close(l);
}
BENCHMARK(BM_TcpLoopbackEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
