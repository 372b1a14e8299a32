// Bulk OUT and IN through the USB/IP port and the board's USB controller (a
// loop-back endpoint pair served by the USB tests' fake controller driver,
// and by the controller driver itself) beside a plain TCP loopback echo of
// the same bytes in the same run: what the USB/IP framing, the TRB rings,
// the events and the driver cost over the host's TCP.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_bound.h"
#include "board_control.h"
#include "board_up.h"
#include "hsu_hal.h"
#include "hsu_min_core.h"
#include "snps_dcd.h"
#include "usb_fake_dcd.h"
#include "usbip_host.h"

namespace {

using namespace usb_fake;

// At the 512-byte packet size the pipes below use, 1000 bytes go as one packet of 512 and one of
// 488. The short second packet completes an IN transfer although its 2048-byte buffer isn't full.
constexpr uint32_t kBytes = 1000;  // a short last packet ends each transfer

void BM_UsbipBulkLoopback(benchmark::State &state) {
  board_up up(BOARD_CLOCK_REAL);
  driver_thread drv;
  drv.d.enable();
  drv.start();
  board_control_command("vbus 1");
  if (!bench_bound::wait_until([] { return board_usb_enumerated(); }, [] { std::this_thread::yield(); })) {
    state.SkipWithError("the device did not enumerate in 30 s");
    return;
  }
  usbip_host h;
  usbip_ret r;
  if (!h.connect(board_usb_port()) || h.import(BOARD_USB_BUSID, nullptr) != 0 || !h.set_configuration(1, &r)) {
    state.SkipWithError("no USB/IP import");
    return;
  }
  std::vector<uint8_t> out(kBytes, 0x5A);
  for (auto _ : state) {
    // The IN transfer is queued before the OUT, so the host is already asking when the echo is
    // ready. Waiting on in_seq keeps one echo in flight at a time.
    uint32_t in_seq = h.submit(1, true, nullptr, nullptr, 2048);
    if (!h.bulk_out(1, out, &r) || !h.wait(in_seq, &r) || r.actual != kBytes) {
      state.SkipWithError("loop-back failed");
      break;
    }
  }
  // Each iteration counts twice, 1000 bytes out and 1000 back, as in the other two benchmarks, so
  // that the rates compare.
  state.SetBytesProcessed((int64_t)state.iterations() * kBytes * 2);
}
BENCHMARK(BM_UsbipBulkLoopback)->UseRealTime();

// The controller driver serving the loop-back: what comes in on bulk OUT
// goes back on bulk IN, on a USB task thread under the giant mutex, with
// the hard interrupt on a thread of its own.
const uint8_t kDcdDevice[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xC6, 0x05, 0x01, 0x90, 0x00, 0x01, 0, 0, 0, 1};
const uint8_t kDcdConfig[32] = {9, 2, 32, 0, 1, 1, 0, 0xA0, 50, 9, 4, 0, 0, 2, 0xFF, 0x42, 0x01, 0,
                                7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x01, 2, 0x00, 0x02, 0};
constexpr int kWrites = 4;

// State shared by the benchmark's thread, the interrupt thread and the task thread. One read
// request refills rbuf; writes rotate through kWrites slots, each with its own buffer. The phys
// fields hold the addresses given to the controller, the pointers beside them the same memory for
// the CPU.
struct dcd_loop {
  snps_dcd_softc sc{};
  hsu_min_core core{};
  pipe_desc_t in{}, out{};
  request_t rd{}, wr[kWrites]{};
  uint8_t *rbuf = nullptr, *wbuf[kWrites] = {};
  uint32_t rphys = 0, wphys[kWrites] = {};
  int next = 0;
  std::recursive_mutex giant;
  // irq sets work and task takes it, so several interrupts before a pass fold into one pass.
  std::atomic<bool> stop{false}, work{false};
  std::thread irq, task;
};
// A request's completion callback gets only the request, so dcd_on_out finds its loop here;
// dcd_configured gets it from the core's user pointer.
dcd_loop *g_loop;

void dcd_on_out(request_t *r);

// Queues the single OUT read. It overwrites rd and hands rbuf back to the controller, so it may
// run only when no read is pending: once on configuration, then at the end of each completed read.
void dcd_arm(dcd_loop *d) {
  d->rd = request_t{};
  d->rd.flags = REQUEST_READ;
  d->rd.buffer = d->rbuf;
  d->rd.buffer_phys = d->rphys;
  d->rd.transfer_size = 2048;
  d->rd.status = REQUEST_QUEUED;
  d->rd.single_request = 1;
  d->rd.complete = dcd_on_out;
  d->out.req_queue = &d->rd;
  snps_dcd_ops_send_io_request(&d->sc, &d->out, &d->rd);
}

// Echoes one completed read. A read that ends in another status is dropped and not queued again,
// which stops the echo until the next configuration arms it.
void dcd_on_out(request_t *r) {
  dcd_loop *d = g_loop;
  if (r->status != REQUEST_COMPLETED) return;
  // Writes the host has taken are found by the ring scan.
  snps_dcd_handle_tx_completion(&d->sc, &d->in);
  // Slots go 0, 1, 2, 3, then 0 again.
  const int i = d->next;
  d->next = (d->next + 1) % kWrites;
  // The copy lets rbuf take the next read while this write is still going out. r is d->rd itself,
  // which dcd_arm clears, so the byte count must be used before the re-arm below.
  memcpy(d->wbuf[i], d->rbuf, r->bytes_transferred);
  request_t &w = d->wr[i];
  w = request_t{};
  w.buffer = d->wbuf[i];
  w.buffer_phys = d->wphys[i];
  w.transfer_size = r->bytes_transferred;
  w.status = REQUEST_QUEUED;
  snps_dcd_ops_send_io_request(&d->sc, &d->in, &w);
  dcd_arm(d);
}

// Value 0 means the host has deconfigured the device, and a repeat with the IN pipe enabled must
// not queue rd twice. Both endpoints are enabled before the first read is queued.
void dcd_configured(hsu_min_core *c, uint8_t value) {
  dcd_loop *d = static_cast<dcd_loop *>(c->user);
  if (!value || d->in.status == PIPE_ENABLED) return;
  snps_dcd_ops_enable_ep(&d->sc, &d->in);
  snps_dcd_ops_enable_ep(&d->sc, &d->out);
  dcd_arm(d);
}

// The pipes, buffers and g_loop are filled in before VBUS comes on, because the configured
// callback uses them as soon as the host configures the device. Once the threads run, failures
// fall through to the teardown instead of returning: destroying a joinable std::thread ends the
// process.
void BM_DcdBulkLoopback(benchmark::State &state) {
  board_up up(BOARD_CLOCK_REAL);
  dcd_loop d;
  g_loop = &d;
  hsu_hal_reset_all();
  hsu_hal_init();
  d.sc.dma_phys = BOARD_DDR_BASE + 0x01C00000u;
  d.sc.dma_size = 0x40000u;
  d.core.device_desc = kDcdDevice;
  d.core.device_len = sizeof kDcdDevice;
  d.core.config_desc = kDcdConfig;
  d.core.config_len = sizeof kDcdConfig;
  d.core.configured = dcd_configured;
  d.core.user = &d;
  if (snps_usb3_dcd_attach(&d.sc, &d.sc) || hsu_min_core_register(&d.core, &d.sc)) {
    state.SkipWithError("no controller");
    return;
  }
  for (pipe_desc_t *p : {&d.in, &d.out}) {
    *p = pipe_desc_t{};
    p->type = PIPE_BULK;
    p->max_packet_size = 512;
  }
  d.in.address = 0x81;
  // The index is twice the endpoint number, plus one for IN: 0x81 gives 2 * 1 + 1 = 3, and 0x01
  // gives 2.
  d.in.dcd_handle = &d.sc.eps[3];
  d.out.address = 0x01;
  d.out.dcd_handle = &d.sc.eps[2];
  d.rbuf = static_cast<uint8_t *>(snps_dcd_dma_alloc(&d.sc, 2048, 64, &d.rphys));
  for (int i = 0; i < kWrites; i++) d.wbuf[i] = static_cast<uint8_t *>(snps_dcd_dma_alloc(&d.sc, 2048, 64, &d.wphys[i]));
  snps_dcd_ops_enable(&d.sc, 0);
  d.irq = std::thread([&d] {
    while (!d.stop) {
      if (snps_dcd_intr(&d.sc)) d.work = true;
      std::this_thread::yield();
    }
  });
  d.task = std::thread([&d] {
    while (!d.stop) {
      // The flag is cleared before the pass, so an interrupt that arrives during it sets work
      // again and gets another pass.
      if (d.work.exchange(false)) {
        std::lock_guard<std::recursive_mutex> hold(d.giant);
        snps_dcd_soft_intr(&d.sc);
      }
      std::this_thread::yield();
    }
  });
  board_control_command("vbus 1");
  {
    // The task thread is already running, so this call into the driver needs the giant mutex too.
    std::lock_guard<std::recursive_mutex> hold(d.giant);
    snps_dcd_ops_allow_enumeration(&d.sc);
  }
  if (!bench_bound::wait_until([] { return board_usb_enumerated(); }, [] { std::this_thread::yield(); })) {
    state.SkipWithError("the device did not enumerate in 30 s");
  } else {
    usbip_host h;
    usbip_ret r;
    if (!h.connect(board_usb_port()) || h.import(BOARD_USB_BUSID, nullptr) != 0 || !h.set_configuration(1, &r)) {
      state.SkipWithError("no USB/IP import");
    } else {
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
  }
  // Both threads use sc, so they are joined before the detach.
  d.stop = true;
  d.irq.join();
  d.task.join();
  snps_usb3_dcd_detach(&d.sc);
  g_loop = nullptr;
}
BENCHMARK(BM_DcdBulkLoopback)->UseRealTime();

// The baseline: the same bytes out and back over a loopback TCP echo.
void BM_TcpLoopbackEcho(benchmark::State &state) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so bind picks a free one; getsockname writes it back into a for the
  // connect below.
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
  // A lost echo ends the benchmark with an error, not a wait for good.
  const timeval limit{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) state.SkipWithError("no connection");
  std::vector<char> out(kBytes, 0x5A), back(kBytes);
  for (auto _ : state) {
    if (write(s, out.data(), out.size()) != (ssize_t)out.size()) {
      state.SkipWithError("the write failed");
      break;
    }
    size_t got = 0;
    // TCP keeps no message bounds: an echo may come back as 600 bytes and then 400.
    while (got < back.size()) {
      ssize_t n = read(s, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    if (got != back.size()) {
      state.SkipWithError("the echo was short (none within 5 s)");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBytes * 2);
  // Closing s gives the echo thread's read an end of stream, which ends its loop; joining first
  // would wait for good.
  close(s);
  echo.join();
  close(l);
}
BENCHMARK(BM_TcpLoopbackEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
