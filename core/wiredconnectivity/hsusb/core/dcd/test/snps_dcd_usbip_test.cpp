// The controller driver end to end through the board's controller and a
// USB/IP host: enumeration and control transfers on endpoint 0 (stalls, a
// short data stage, a new setup during a data stage), bulk and interrupt
// transfers over TRB rings both ways with short packets, ZLPs and ring
// wrap, halts, a host reset mid-transfer, disconnect and reconnect, suspend,
// resume and remote wake-up. The hard interrupt runs on a thread of its own
// beside the USB task thread that runs the deferred routine, as on the
// target.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"
#include "board_control.h"
#include "board_up.h"
#include "board_usb.h"
#include "hsu_hal.h"
#include "hsu_min_core.h"
#include "snps_dcd.h"
#include "usbip_host.h"

namespace {

// A 256 KiB window, 28 MiB into the board's DDR. Each fixture hands it to the softc before attach,
// and the request buffers are taken from it through snps_dcd_dma_alloc.
constexpr uint32_t kDma = BOARD_DDR_BASE + 0x01C00000u, kDmaSize = 0x40000u;
// USB/IP reports results as negative Linux errno values: -32 for a stalled endpoint, -104 for a
// transfer that was unlinked or cut off by a reset.
constexpr int32_t kEpipe = -32, kEconnreset = -104;
// Linux's URB_ZERO_PACKET flag: the host ends an OUT transfer that fills its last packet with a
// zero-length one, so that a longer read on the device completes.
constexpr uint32_t kUrbZeroPacket = 0x40;

const uint8_t kDeviceDesc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xC6, 0x05, 0x01, 0x90, 0x00, 0x01, 0, 0, 0, 1};
// The three endpoints must agree with the pipe rows in SetUp: 0x81 and 0x01 bulk with 512-byte
// packets, 0x82 interrupt with 64.
const uint8_t kConfigDesc[39] = {9, 2, 39, 0, 1, 1, 0, 0xA0, 50,
                                 9, 4, 0, 0, 3, 0xFF, 0x42, 0x01, 0,
                                 7, 5, 0x81, 2, 0x00, 0x02, 0,
                                 7, 5, 0x01, 2, 0x00, 0x02, 0,
                                 7, 5, 0x82, 3, 0x40, 0x00, 4};

// Matches the vendor request that vendor() leaves unanswered, with 16 bytes asked. Tests submit it
// without waiting, to act while the control transfer is open.
const uint8_t kLateSetup[8] = {0xC0, 0x55, 0, 0, 0, 0, 16, 0};
const uint8_t kGetDevice[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};

// The monotonic clock keeps a change of the wall clock from stretching or cutting short a
// time-out.
int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Polls f on the calling thread and checks it before the deadline, so it runs at least once. A
// time-out only returns false, so callers wrap it in an assertion. A condition that reads driver
// state takes the giant mutex itself, through locked(), so that the mutex is free again between
// polls.
template <class F>
bool wait_until(F f, int timeout_ms = 60000) {
  const int64_t end = now_ms() + timeout_ms;
  while (!f()) {
    if (now_ms() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A request with its own DMA buffer.
struct dma_req {
  // prep() stores the address of the enclosing dma_req in the request's context, so the object
  // must stay where it is while the request is in flight.
  request_t r{};
  uint8_t *buf = nullptr;
  uint32_t cap = 0;
  // Counts completions. on_done raises it after writing last_status and last_count, so a thread
  // that sees the new count also sees those two values.
  std::atomic<int> done{0};
  uint8_t last_status = 0;
  uint32_t last_count = 0;
};

struct usb_stack;
// on_out and on_in get no fixture pointer, because the request's context leads to its dma_req, so
// they find the running test here. SetUp sets it before any request exists and TearDown clears it
// after the detach.
usb_stack *g_stack;

// Runs the driver with three threads: the test itself, one polling the hard interrupt, and one
// walking the events under the giant mutex. Completion callbacks reached from that walk therefore
// run with the mutex held, and a test that touches requests, pipes or softc state while the
// threads run goes through locked().
struct usb_stack : ::testing::Test {
  // Declared first, so the board is constructed before the driver's state and destroyed after it.
  board_up up;
  snps_dcd_softc sc{};
  hsu_min_core core{};
  std::recursive_mutex giant;  // the USB giant mutex
  std::atomic<bool> stop{false}, work{false};
  std::thread irq, task;
  std::atomic<uint32_t> hard_interrupts{0};
  pipe_desc_t bulk_in{}, bulk_out{}, intr_in{};
  bool pipes_on = false;
  // configured() writes this last, once the pipes are enabled and the first read is armed, so a
  // test that sees 1 may use the endpoints.
  std::atomic<uint8_t> config{0};
  usbip_host host;

  // The loop-back function: what comes in on bulk OUT goes back on bulk
  // IN; reads of read_size, up to kInFlight writes in flight.
  static constexpr int kInFlight = 5;
  dma_req out_req, in_reqs[kInFlight];
  // Slot of the next write in in_reqs, used in turn: 0, 1, 2, 3, 4, then 0 again. The oldest write
  // is thus the first to be reused.
  int next_in = 0;
  // Looked at when a read is armed, so a change affects the next read and not the one already with
  // the hardware.
  uint32_t read_size = 1024;
  bool loopback = false;
  // Both count requests of whatever status, cancelled ones included; in_bytes records only those
  // that ended as REQUEST_COMPLETED.
  std::atomic<uint32_t> in_completed{0}, out_completed{0};
  std::vector<uint32_t> in_bytes;  // bytes of every completed write, in order
  uint8_t ring_wraps = 0;

  // Endpoint 0's vendor requests: 0x40/0x01 takes data, 0xC0/0x02 gives it
  // back, 0xC0/0x03 answers with more than asked, 0xC0/0x55 answers only
  // when released.
  std::vector<uint8_t> vendor_data;
  dma_req short_req, late_req;
  // Set when the unanswered vendor request has reached the device; a test waits for it before it
  // answers, unlinks or resets.
  std::atomic<bool> late_waiting{false};
  uint8_t late_setup[8] = {};

  void alloc(dma_req &q, uint32_t cap) {
    // One allocation gives two views of the buffer: the returned pointer for the test's own reads
    // and writes, and buffer_phys, the address the controller uses.
    q.buf = static_cast<uint8_t *>(snps_dcd_dma_alloc(&sc, cap, 64, &q.r.buffer_phys));
    ASSERT_NE(q.buf, nullptr);
    q.cap = cap;
    q.r.buffer = q.buf;
  }
  static void on_done(request_t *r) {
    dma_req *q = static_cast<dma_req *>(r->context);
    q->last_status = r->status;
    q->last_count = r->completed_count;
    q->done++;
  }
  // Rewrites the fields of a request so that it can be used again, including both links. It must
  // not be called on a request that is still queued, since clearing the links would cut off what
  // follows it. The buffer's contents are left alone.
  void prep(dma_req &q, uint32_t flags, uint32_t size, uint32_t single, request_complete_cb cb = on_done) {
    q.r.flags = flags;
    q.r.transfer_size = size;
    q.r.bytes_transferred = 0;
    q.r.status = REQUEST_QUEUED;
    q.r.single_request = single;
    q.r.next_chain = nullptr;
    q.r.next_queue = nullptr;
    q.r.complete = cb;
    q.r.context = &q;
    q.r.completed_count = 0;
  }
  // A request the core keeps in the pipe's queue: it goes to the hardware
  // when the queue was empty, else when the ones before it complete.
  int submit_queued(pipe_desc_t *p, request_t *r) {
    // at points to the link to be changed rather than to a request, so an empty queue and a long
    // one are handled alike. The new request becomes the tail, which needs its next_queue to be
    // null, as prep() leaves it.
    request_t **at = &p->req_queue;
    // Taken before the request is linked in; afterwards the head is never null and nothing would
    // be sent.
    const bool first = *at == nullptr;
    while (*at) at = &(*at)->next_queue;
    *at = r;
    // With an empty queue the request is head and is sent now. With one already waiting it is only
    // linked, and 0 means accepted, not sent.
    return first ? snps_dcd_ops_send_io_request(&sc, p, r) : 0;
  }

  // Completion of the loop-back's read: copies the data into the next free write, sends that on
  // bulk IN and arms the read again.
  static void on_out(request_t *r) {
    usb_stack *s = g_stack;
    s->out_completed++;
    // A cancelled read is not armed again here. After a reset configured() does that, once the
    // pipe has been enabled anew.
    if (r->status != REQUEST_COMPLETED || !s->loopback) return;
    // Writes finished meanwhile are found by the ring scan, as the core's
    // completion handling does.
    snps_dcd_handle_tx_completion(&s->sc, &s->bulk_in);
    // A slot may be reused only when its last write is no longer queued. The scan just before
    // gives finished writes their final status, since bulk IN writes of this kind raise no
    // completion interrupt of their own.
    dma_req &w = s->in_reqs[s->next_in];
    ASSERT_NE(w.r.status, REQUEST_QUEUED) << "more writes in flight than the function keeps";
    s->next_in = (s->next_in + 1) % kInFlight;
    // The data must be copied out before arm_out(), which gives the same read buffer back to the
    // controller.
    memcpy(w.buf, s->out_req.buf, r->bytes_transferred);
    s->prep(w, 0, r->bytes_transferred, 0, on_in);
    // Taken before the send and compared after it: an enqueue index that goes from 10 to 0 in the
    // 11-TRB ring counts as one wrap. Record 3 is bulk IN.
    const uint8_t before = s->sc.eps[3].rings[0].enqueue;
    ASSERT_EQ(snps_dcd_ops_send_io_request(&s->sc, &s->bulk_in, &w.r), 0);
    if (s->sc.eps[3].rings[0].enqueue < before) s->ring_wraps++;
    // Must come last: it prepares the request that r points to again, so its status and byte count
    // are gone afterwards.
    s->arm_out();
  }
  // One call can cover several writes. r heads a list joined by next_chain and completed_count
  // says how many of them are done: with a count of 2, r and its successor are both recorded. The
  // loop stops at the count or at the end of the list, whichever comes first.
  static void on_in(request_t *r) {
    usb_stack *s = g_stack;
    request_t *q = r;
    for (uint32_t i = 0; i < r->completed_count && q; i++, q = q->next_chain) {
      if (q->status == REQUEST_COMPLETED) s->in_bytes.push_back(q->bytes_transferred);
      s->in_completed++;
    }
    // The chain's links go with its completion.
    for (q = r; q;) {
      // The successor is read before the link is cleared, otherwise the walk would stop after the
      // first request.
      request_t *n = q->next_chain;
      q->next_chain = nullptr;
      q = n;
    }
  }
  void arm_out() {
    // The read is a single request, whose TRB carries IOC and LST, so its completion raises an
    // event and on_out runs without a scan.
    prep(out_req, REQUEST_READ, read_size, 1, on_out);
    ASSERT_EQ(submit_queued(&bulk_out, &out_req.r), 0);
  }

  static void configured(hsu_min_core *c, uint8_t value) {
    usb_stack *s = static_cast<usb_stack *>(c->user);
    // A configuration set while the pipes are still on, as after a host reset, first disables
    // them, so the new one starts with newly enabled endpoints.
    if (s->pipes_on) {
      for (pipe_desc_t *p : {&s->bulk_in, &s->bulk_out, &s->intr_in}) EXPECT_EQ(snps_dcd_ops_disable_ep(&s->sc, p), 0);
      s->pipes_on = false;
    }
    if (value) {
      for (pipe_desc_t *p : {&s->bulk_in, &s->bulk_out, &s->intr_in}) ASSERT_EQ(snps_dcd_ops_enable_ep(&s->sc, p), 0);
      s->pipes_on = true;
      // Marks all write slots as free. One left as queued from an earlier configuration would trip
      // the check in on_out.
      for (dma_req &w : s->in_reqs) w.r.status = REQUEST_COMPLETED;
      // Armed before config is published, so the host's first OUT packet finds a read waiting.
      if (s->loopback) s->arm_out();
    }
    s->config = value;
  }
  // Called for the control requests the core does not answer itself. 0 accepts the request and
  // ENOTSUP makes the core stall endpoint 0, which the host sees as -32. The replies go out on
  // endpoint 0, for which the driver takes a null pipe.
  static int vendor(hsu_min_core *c, const uint8_t *setup) {
    usb_stack *s = static_cast<usb_stack *>(c->user);
    // The request's length is stored low byte first: bytes 16 and 0 give 16.
    const uint16_t len = (uint16_t)(setup[6] | setup[7] << 8);
    if (setup[0] == 0x40 && setup[1] == 0x01) {
      // Without a data stage there is nothing to receive, so the status stage is started directly.
      if (!len) return hsu_min_core_status(c);
      return hsu_min_core_receive(c, len);
    }
    if (setup[0] == 0xC0 && setup[1] == 0x02) {
      // Gives back what the last data stage left in the core's buffer, with its received length,
      // so the matching write has to be the control transfer just before this read.
      s->vendor_data.assign(c->buf, c->buf + c->received);
      return hsu_min_core_reply(c, setup, s->vendor_data.data(), (uint32_t)s->vendor_data.size());
    }
    if (setup[0] == 0xC0 && setup[1] == 0x03) {
      // Deliberately offers ten bytes more than the host asked for: for a length of 4 the request
      // is 14 bytes long and cannot finish. The buffer holds 256 bytes, which limits the length to
      // 246.
      s->prep(s->short_req, 0, len + 10u, 1);
      return snps_dcd_ops_send_io_request(&s->sc, nullptr, &s->short_req.r);
    }
    if (setup[0] == 0xC0 && setup[1] == 0x55) {
      memcpy(s->late_setup, setup, 8);
      // Raised while endpoint 0 has no data request queued. Returning 0 without one leaves the
      // transfer open until the test sends late_req or gives it up.
      s->late_waiting = true;
      return 0;
    }
    return SNPS_DCD_ENOTSUP;
  }

  // The order matters: the DMA window is set before attach, the core is registered before the
  // controller is enabled, the buffers are allocated after attach, and the threads run before VBUS
  // rises, because enumeration needs them.
  void SetUp() override {
    g_stack = this;
    hsu_hal_reset_all();
    hsu_hal_init();
    sc.dma_phys = kDma;
    sc.dma_size = kDmaSize;
    ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
    core.device_desc = kDeviceDesc;
    core.device_len = sizeof kDeviceDesc;
    core.config_desc = kConfigDesc;
    core.config_len = sizeof kConfigDesc;
    core.configured = configured;
    core.other = vendor;
    core.user = this;
    ASSERT_EQ(hsu_min_core_register(&core, &sc), 0);
    // phys is the index of the endpoint's record, twice the endpoint number plus 1 for IN: 0x81
    // gives 3, 0x01 gives 2 and 0x82 gives 5. The tests use the same indices in sc.eps and in the
    // DEPCMD registers.
    struct pipe_row { pipe_desc_t *p; uint8_t addr, type; uint16_t mps; uint8_t interval, phys; };
    const pipe_row rows[] = {{&bulk_in, 0x81, PIPE_BULK, 512, 0, 3},
                             {&bulk_out, 0x01, PIPE_BULK, 512, 0, 2},
                             {&intr_in, 0x82, PIPE_INTR, 64, 4, 5}};
    for (const pipe_row &r : rows) {
      r.p->address = r.addr;
      r.p->type = r.type;
      r.p->max_packet_size = r.mps;
      r.p->poll_interval = r.interval;
      r.p->dcd_handle = &sc.eps[r.phys];
    }
    // Twice the largest read or write the tests queue on the bulk pipes, which is 1024 bytes.
    alloc(out_req, 2048);
    for (dma_req &w : in_reqs) alloc(w, 2048);
    alloc(short_req, 256);
    alloc(late_req, 256);
    ASSERT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
    // The hard interrupt notes events and wakes the task; the task walks
    // them under the giant mutex.
    irq = std::thread([this] {
      while (!stop) {
        // Polled in place of an interrupt line and called without the giant mutex, so it can run
        // in the middle of the deferred routine. A nonzero result means there are events to walk.
        if (snps_dcd_intr(&sc)) {
          hard_interrupts++;
          work = true;
        }
        std::this_thread::yield();
      }
    });
    task = std::thread([this] {
      while (!stop) {
        // The flag is cleared before the walk. An interrupt that comes during the walk sets it
        // again and causes one more pass; clearing it afterwards would lose that wake-up.
        if (work.exchange(false)) {
          std::lock_guard<std::recursive_mutex> hold(giant);
          snps_dcd_soft_intr(&sc);
        }
        std::this_thread::yield();
      }
    });
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    connect();
  }
  // What the bus layer does on VBUS (waits for it): enumeration allowed.
  void connect() {
    {
      // Held only for the two calls. The task thread needs the mutex to handle the enumeration's
      // events, so waiting below with it held would end in a time-out.
      std::lock_guard<std::recursive_mutex> hold(giant);
      // A disconnect sets enum_allowed back to 0, so permission is given again on each connection,
      // ahead of the VBUS call.
      ASSERT_EQ(snps_dcd_ops_allow_enumeration(&sc), 0);
      ASSERT_EQ(snps_dcd_ops_vbus_connect(&sc), 0);
    }
    ASSERT_TRUE(wait_until([] { return board_usb_enumerated() != 0; })) << "the board's own enumeration";
    // The USB/IP client connects only after the board has enumerated the device, since there is
    // nothing to import before that.
    ASSERT_TRUE(host.connect(board_usb_port()));
    usbip_device d;
    ASSERT_EQ(host.import(BOARD_USB_BUSID, &d), 0);
    EXPECT_EQ(d.vendor, 0x05C6);
    EXPECT_EQ(d.product, 0x9001);
  }
  // The host goes first, then both threads are joined, and only then is the driver detached,
  // because the threads use the softc until they end.
  void TearDown() override {
    host.close();
    stop = true;
    // The joinable checks cover a SetUp that failed before the threads were started, after which
    // gtest still calls TearDown.
    if (irq.joinable()) irq.join();
    if (task.joinable()) task.join();
    snps_usb3_dcd_detach(&sc);
    g_stack = nullptr;
  }
  template <class F>
  auto locked(F f) {
    // The result is returned by value, so what a test reads under the mutex remains a consistent
    // copy after it is released.
    std::lock_guard<std::recursive_mutex> hold(giant);
    return f();
  }
  void configure_loopback() {
    // Must be set before the configuration is chosen, because configured() arms the first read
    // only if it finds the flag set.
    locked([&] { loopback = true; });
    usbip_ret r;
    ASSERT_TRUE(host.set_configuration(1, &r));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(config.load(), 1);
  }
};

TEST_F(usb_stack, EnumeratesAndAnswersControlTransfersOnEndpointZero) {
  std::vector<usbip_device> devs;
  ASSERT_TRUE(usbip_devlist(board_usb_port(), &devs));
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].devnum, 1u) << "SET_ADDRESS reached the controller";
  ASSERT_EQ(devs[0].interfaces.size(), 1u);
  EXPECT_EQ(devs[0].interfaces[0].subclass, 0x42);
  // The device address is the seven bits from bit 3 of DCFG, so this checks the register as well
  // as the host's view.
  EXPECT_EQ((board_reg_read32(BOARD_USB_BASE + SNPS_DCFG) >> 3) & 0x7F, 1u);
  usbip_ret r;
  struct row { uint8_t type; uint16_t length; size_t want; };
  // The answer is the shorter of the length asked and the descriptor: 64 asked of 18 gives 18, 8
  // asked gives 8, and 255 asked of the configuration gives its 39 bytes.
  const row rows[] = {{1, 18, 18}, {1, 64, 18}, {1, 8, 8}, {2, 9, 9}, {2, 255, sizeof kConfigDesc}};
  for (const row &w : rows) {
    ASSERT_TRUE(host.get_descriptor(w.type, 0, w.length, &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), w.want) << (int)w.type << " " << w.length;
    EXPECT_EQ(memcmp(r.data.data(), w.type == 1 ? kDeviceDesc : kConfigDesc, w.want), 0);
  }
  // What the core does not answer stalls endpoint 0, and the next control
  // transfer goes through.
  ASSERT_TRUE(host.get_descriptor(3, 1, 255, &r));
  EXPECT_EQ(r.status, kEpipe);
  ASSERT_TRUE(host.control(0x00, 0x33, 0, 0, 0, nullptr, &r));
  EXPECT_EQ(r.status, kEpipe) << "two-stage request refused";
  ASSERT_TRUE(host.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data.size(), 18u);
  ASSERT_TRUE(host.set_configuration(1, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(config.load(), 1);
  EXPECT_EQ(sc.state, SNPS_STATE_CONFIGURED);
  // The status stage's completion reaches the driver after the host's
  // answer: then a setup TRB waits again.
  EXPECT_TRUE(wait_until([&] { return locked([&] { return sc.ctrl_state == SNPS_CTRL_SETUP_RCVD; }); }));
  // The request waiting on endpoint 0 is the driver's own setup request, not one from the core or
  // the test.
  EXPECT_EQ(sc.eps[0].rings[0].chain, &sc.ctrl_req);
}

TEST_F(usb_stack, ControlWritesAndReadsCarryTheirDataStages) {
  // Lengths around endpoint 0's 64-byte packet: 63 ends short, 64 fills one packet exactly, 65
  // needs a second for one byte, and 200 makes three full packets and 8 bytes.
  for (uint16_t len : {1, 63, 64, 65, 200}) {
    std::vector<uint8_t> data(len);
    // The pattern starts at the length itself, 64 for 64 bytes and 65 for 65, so data left over
    // from the previous round would not compare equal.
    for (uint16_t i = 0; i < len; i++) data[i] = (uint8_t)(i * 7 + len);
    usbip_ret r;
    ASSERT_TRUE(host.control(0x40, 0x01, 0, 0, len, data.data(), &r));
    ASSERT_EQ(r.status, 0) << len;
    ASSERT_TRUE(host.control(0xC0, 0x02, 0, 0, len, nullptr, &r));
    ASSERT_EQ(r.status, 0) << len;
    EXPECT_EQ(r.data, data) << len;
  }
  usbip_ret r;
  ASSERT_TRUE(host.control(0x40, 0x01, 0, 0, 0, nullptr, &r));
  EXPECT_EQ(r.status, 0) << "no data stage";
}

TEST_F(usb_stack, AnInDataStageShorterThanItsRequestHaltsEndpointZero) {
  usbip_ret r;
  ASSERT_TRUE(host.control(0xC0, 0x03, 0, 0, 4, nullptr, &r));
  EXPECT_EQ(r.status, kEpipe) << "4 of 14 bytes moved";
  // The unfinished request is still completed to its owner. That happens on the task thread, so it
  // may come after the host has its answer.
  EXPECT_TRUE(wait_until([&] { return short_req.done.load() > 0; }));
  ASSERT_TRUE(host.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0) << "endpoint 0 starts over";
}

TEST_F(usb_stack, ADataRequestAfterTheHostAskedGoesOutAtOnce) {
  const uint32_t seq = host.submit(0, true, kLateSetup, nullptr, 16);
  // Both conditions are needed. late_waiting says the core has the setup packet, and ep0_not_ready
  // says the host has already asked for the data, which makes the order of events the one this
  // test is about.
  ASSERT_TRUE(wait_until([&] { return locked([&] { return late_waiting && sc.ep0_not_ready == 1; }); }))
      << "the host asked for the data stage first";
  locked([&] {
    prep(late_req, 0, 16, 1);
    // Filled before the send, as the host is already waiting and the controller may fetch the
    // bytes at once.
    memset(late_req.buf, 0x5C, 16);
    EXPECT_EQ(snps_dcd_ops_send_io_request(&sc, nullptr, &late_req.r), 0);
    EXPECT_EQ(sc.ep0_pending, nullptr) << "not kept: queued at once";
    EXPECT_EQ(sc.ctrl_state, SNPS_CTRL_DATA_INTERPRETE);
    return 0;
  });
  usbip_ret r;
  ASSERT_TRUE(host.wait(seq, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, std::vector<uint8_t>(16, 0x5C));
  EXPECT_TRUE(wait_until([&] { return late_req.done.load() > 0; }));
  EXPECT_EQ(late_req.last_status, REQUEST_COMPLETED);
  // Aborting endpoint 0 while only its setup request waits does nothing.
  ASSERT_TRUE(wait_until([&] { return locked([&] { return sc.ctrl_state == SNPS_CTRL_SETUP_RCVD; }); }));
  locked([&] {
    // The command register is read before and after the abort under one hold of the mutex, so the
    // task thread cannot issue a command in between and blur the comparison.
    const uint32_t cmd = board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMD(0));
    EXPECT_EQ(snps_dcd_ops_abort_ep(&sc, nullptr), 0);
    EXPECT_EQ(sc.eps[0].rings[0].chain, &sc.ctrl_req);
    EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMD(0)), cmd) << "no command";
    return 0;
  });
  ASSERT_TRUE(host.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
}

TEST_F(usb_stack, ANewSetupDuringADataStageCancelsItAndIsAnswered) {
  const uint32_t errors = locked([&] { return sc.ctrl_errors; });
  const uint32_t seq = host.submit(0, true, kLateSetup, nullptr, 16);
  ASSERT_NE(seq, 0u);
  // The setup packet has to reach the core before the host gives up, otherwise there would be no
  // abandoned request to answer.
  ASSERT_TRUE(wait_until([&] { return late_waiting.load(); }));
  EXPECT_EQ(host.unlink(seq), kEconnreset) << "the host gives up";
  usbip_ret r;
  // Submitted before the late answer is queued, so the data stage for the old request meets a host
  // that has moved on to a new one.
  const uint32_t next = host.submit(0, true, kGetDevice, nullptr, 18);
  // The core answers the abandoned request late: the new setup packet ends
  // that data stage and endpoint 0 starts over for it.
  locked([&] {
    prep(late_req, 0, 16, 1);
    memset(late_req.buf, 0xAB, 16);
    return snps_dcd_ops_send_io_request(&sc, nullptr, &late_req.r);
  });
  ASSERT_TRUE(host.wait(next, &r));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.data.size(), 18u);
  EXPECT_EQ(memcmp(r.data.data(), kDeviceDesc, 18), 0);
  EXPECT_TRUE(wait_until([&] { return late_req.done.load() > 0; }));
  // The driver gives the late request back as cancelled, so its owner learns that the data was not
  // delivered.
  EXPECT_EQ(late_req.last_status, REQUEST_CANCELLED);
  EXPECT_GT(locked([&] { return sc.ctrl_errors; }), errors);
}

TEST_F(usb_stack, BulkLoopBackCarriesShortPacketsZlpsAndWrapsTheRing) {
  configure_loopback();
  // len is what the host sends in the row, read is the size of the device read that receives it.
  struct row { uint32_t len, read; };
  // The read that takes row i was armed when row i - 1 came in.
  const row rows[] = {{100, 1024}, {100, 100}, {1, 1024}, {511, 1024}, {512, 1024}, {513, 1024}, {1024, 1024},
                      {0, 1024},  {512, 512}, {7, 1024}, {1000, 1024}, {1024, 1024}, {3, 1024},
                      {512, 1024}, {64, 1024}, {1024, 1024}, {0, 512}};
  uint32_t expect_in = 0;
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const row &w = rows[i];
    // Changed before row i is sent, because on_out arms the read for row i + 1 as soon as row i
    // has come in. Row 0 uses the default of 1024, armed when the device was configured.
    if (i + 1 < sizeof rows / sizeof rows[0]) locked([&] { read_size = rows[i + 1].read; });
    std::vector<uint8_t> data(w.len);
    for (uint32_t k = 0; k < w.len; k++) data[k] = (uint8_t)(k + i);
    usbip_ret r;
    // A transfer smaller than the read must end with a short packet. 512 bytes into a 1024-byte
    // read need the extra ZLP, while 1024 into 1024 fill the read, and a ZLP would then be taken
    // by the next read as a transfer of its own.
    const uint32_t flags = w.len < w.read ? kUrbZeroPacket : 0;
    ASSERT_TRUE(host.bulk_out(1, data, &r, flags));
    ASSERT_EQ(r.status, 0) << i;
    // Asks for more than any row holds, so the end comes from the device: a short packet, or the
    // ZLP it adds after a write of 512 or 1024 bytes.
    ASSERT_TRUE(host.bulk_in(1, 2048, &r, 10000)) << i;
    ASSERT_EQ(r.status, 0) << i;
    EXPECT_EQ(r.data, data) << "row " << i;
    expect_in++;
  }
  // The writes the host has taken are found by the scan.
  locked([&] {
    snps_dcd_handle_tx_completion(&sc, &bulk_in);
    return 0;
  });
  EXPECT_EQ(in_completed.load(), expect_in);
  // in_bytes grows in completion order, so comparing it with the rows shows that no write was
  // lost, doubled or reordered.
  ASSERT_EQ(in_bytes.size(), expect_in);
  for (size_t i = 0; i < in_bytes.size(); i++) EXPECT_EQ(in_bytes[i], rows[i].len) << i;
  // 17 writes, six of them with a ZLP TRB added, cannot fit in the ring's 11 TRBs without going
  // round.
  EXPECT_GE(ring_wraps, 1u) << "the bulk IN ring went round";
  EXPECT_NE(sc.eps[3].rings[0].xfer_rsc, 0u) << "one transfer kept running";
}

TEST_F(usb_stack, TrbsAsTheControllerWantsThem) {
  configure_loopback();
  // The mutex is held from each send to the checks of its TRBs, so the deferred routine cannot
  // complete a request or re-arm the ring meanwhile.
  locked([&] {
    snps_dcd_ep &in = sc.eps[3];
    // A whole-packet write on bulk IN: data TRB and ZLP TRB, neither with
    // LST or ISP (the transfer keeps running).
    dma_req &w = in_reqs[0];
    prep(w, 0, 512, 0);
    // Read before the send, which moves enqueue on; the new TRBs are at this index and the one
    // after it, modulo 11.
    const uint8_t at = in.rings[0].enqueue;
    EXPECT_EQ(snps_dcd_ops_send_io_request(&sc, &bulk_in, &w.r), 0);
    const snps_trb &d = in.rings[0].trbs[at], &z = in.rings[0].trbs[(at + 1) % 11];
    // The low 24 bits hold the buffer size and the bits above them status, so the size is masked
    // before it is compared.
    EXPECT_EQ(d.size_sts & 0xFFFFFF, 512u);
    EXPECT_EQ(d.ctrl & (SNPS_TRB_LST | SNPS_TRB_ISP | SNPS_TRB_IOC), 0u);
    EXPECT_EQ(z.size_sts, 0u);
    EXPECT_EQ(z.ctrl & (SNPS_TRB_LST | SNPS_TRB_ISP | SNPS_TRB_IOC), 0u);
    EXPECT_EQ(w.r.zlp, 1);
    // A zero-length write gets no ZLP TRB.
    dma_req &e = in_reqs[1];
    prep(e, 0, 0, 0);
    EXPECT_EQ(snps_dcd_ops_send_io_request(&sc, &bulk_in, &e.r), 0);
    EXPECT_EQ(e.r.zlp, 0);
    // Interrupt IN: a whole packet is followed by a ZLP TRB with LST.
    dma_req &i = in_reqs[2];
    prep(i, 0, 64, 1);
    EXPECT_EQ(submit_queued(&intr_in, &i.r), 0);
    const snps_trb &id = sc.eps[5].rings[0].trbs[0], &iz = sc.eps[5].rings[0].trbs[1];
    EXPECT_EQ(id.ctrl & SNPS_TRB_LST, 0u);
    EXPECT_EQ(iz.ctrl & (SNPS_TRB_LST | SNPS_TRB_HWO), SNPS_TRB_LST | SNPS_TRB_HWO);
    // The armed 1024-byte read on bulk OUT: IOC, LST, no CSP (one request).
    const snps_trb &o = sc.eps[2].rings[0].trbs[0];
    EXPECT_EQ(o.size_sts & 0xFFFFFF, 1024u);
    EXPECT_EQ(o.ctrl & (SNPS_TRB_IOC | SNPS_TRB_LST | SNPS_TRB_CSP), SNPS_TRB_IOC | SNPS_TRB_LST);
    return 0;
  });
  usbip_ret r;
  // Asking for 128 bytes leaves the host wanting more after the full 64-byte packet, so the
  // transfer ends only through the ZLP.
  ASSERT_TRUE(host.bulk_in(2, 128, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data.size(), 64u);
  EXPECT_TRUE(wait_until([&] { return in_reqs[2].done.load() > 0; })) << "XferComplete from the ZLP's LST";
  EXPECT_EQ(in_reqs[2].r.bytes_transferred, 64u);
  // The writes arrive in the order queued. The first read gets 512 bytes and stops at their ZLP,
  // which leaves the zero-length write for the next read.
  ASSERT_TRUE(host.bulk_in(1, 1024, &r));
  EXPECT_EQ(r.data.size(), 512u);
  ASSERT_TRUE(host.bulk_in(1, 1024, &r));
  EXPECT_EQ(r.data.size(), 0u) << "the zero-length write";
}

TEST_F(usb_stack, TheRingScanCompletesWhatTheHostTookAndKeepsTheRest) {
  configure_loopback();
  locked([&] {
    // Two writes with different fill bytes, 0x10 and 0x11, are queued under one hold of the mutex,
    // so both are in the ring before any scan can run.
    for (int k = 0; k < 2; k++) {
      dma_req &w = in_reqs[k];
      memset(w.buf, 0x10 + k, 100);
      prep(w, 0, 100, 0, on_in);
      EXPECT_EQ(snps_dcd_ops_send_io_request(&sc, &bulk_in, &w.r), 0);
    }
    return 0;
  });
  usbip_ret r;
  ASSERT_TRUE(host.bulk_in(1, 512, &r));
  EXPECT_EQ(r.data, std::vector<uint8_t>(100, 0x10)) << "a short packet ends the host's transfer";
  locked([&] {
    snps_dcd_handle_tx_completion(&sc, &bulk_in);
    EXPECT_EQ(in_completed.load(), 1u) << "the first write only";
    EXPECT_EQ(in_reqs[0].r.status, REQUEST_COMPLETED);
    EXPECT_EQ(in_reqs[1].r.status, REQUEST_QUEUED) << "still the hardware's, back to queued";
    EXPECT_EQ(sc.eps[3].rings[0].chain, &in_reqs[1].r);
    // A scan that finds no further finished TRB must change nothing; counting the first write
    // twice would show here.
    snps_dcd_handle_tx_completion(&sc, &bulk_in);
    EXPECT_EQ(in_completed.load(), 1u) << "nothing new";
    return 0;
  });
  ASSERT_TRUE(host.bulk_in(1, 512, &r));
  EXPECT_EQ(r.data, std::vector<uint8_t>(100, 0x11));
  locked([&] {
    snps_dcd_handle_tx_completion(&sc, &bulk_in);
    EXPECT_EQ(in_completed.load(), 2u);
    EXPECT_EQ(sc.eps[3].rings[0].chain, nullptr);
    return 0;
  });
  ASSERT_EQ(in_bytes.size(), 2u);
  EXPECT_EQ(in_bytes[1], 100u);
}

TEST_F(usb_stack, OutRoundUpUsesTheTypesLimit) {
  configure_loopback();
  struct row { pipe_desc_t *p; uint32_t size, trb; };
  locked([&] {
    // Bulk at high speed: 512; an interrupt OUT pipe would take 1024.
    EXPECT_EQ(snps_dcd_max_packet_limit(PIPE_BULK, 2), 512u);
    EXPECT_EQ(snps_dcd_max_packet_limit(PIPE_INTR, 2), 1024u);
    EXPECT_EQ(snps_dcd_max_packet_limit(PIPE_CONTROL, 1), 64u);
    EXPECT_EQ(snps_dcd_max_packet_limit(PIPE_ISOC, 0), 0u);
    return 0;
  });
  // Disarm the loop-back's read and queue a 100-byte one.
  locked([&] {
    loopback = false;
    EXPECT_EQ(snps_dcd_ops_abort_ep(&sc, &bulk_out), 0);
    EXPECT_EQ(out_req.r.status, REQUEST_CANCELLED);
    // A 100-byte read is given a TRB of one whole packet, 512 bytes, with 412 recorded as added.
    // The completion has to leave the addition out, so 100 bytes are reported when 100 arrive.
    prep(out_req, REQUEST_READ, 100, 1);
    out_req.r.complete = on_done;
    EXPECT_EQ(submit_queued(&bulk_out, &out_req.r), 0);
    EXPECT_EQ(sc.eps[2].rings[0].trbs[0].size_sts & 0xFFFFFF, 512u);
    EXPECT_EQ(out_req.r.out_roundup, 412u);
    return 0;
  });
  const int done = out_req.done;
  usbip_ret r;
  ASSERT_TRUE(host.bulk_out(1, std::vector<uint8_t>(100, 5), &r));
  EXPECT_TRUE(wait_until([&] { return out_req.done.load() > done; }));
  EXPECT_EQ(out_req.r.bytes_transferred, 100u);
  EXPECT_EQ(out_req.last_status, REQUEST_COMPLETED);
  // Aborting with nothing queued leaves the pipe enabled.
  locked([&] {
    EXPECT_EQ(snps_dcd_ops_abort_ep(&sc, &bulk_out), 0);
    EXPECT_EQ(bulk_out.status, PIPE_ENABLED);
    return 0;
  });
}

TEST_F(usb_stack, AHaltedEndpointFailsTheHostUntilCleared) {
  configure_loopback();
  // The last argument chooses the action: 1 halts the endpoint, 0 clears the halt. The pipe's
  // status follows it.
  locked([&] { return snps_dcd_ops_stall_ep(&sc, &bulk_in, 1); });
  EXPECT_EQ(bulk_in.status, PIPE_STALLED);
  usbip_ret r;
  ASSERT_TRUE(host.bulk_in(1, 512, &r));
  EXPECT_EQ(r.status, kEpipe);
  locked([&] { return snps_dcd_ops_stall_ep(&sc, &bulk_in, 0); });
  EXPECT_EQ(bulk_in.status, PIPE_ENABLED);
  // The loop-back must work again without a new configuration: the read armed before the halt is
  // still there, and bulk IN takes new writes.
  ASSERT_TRUE(host.bulk_out(1, {1, 2, 3}, &r));
  ASSERT_TRUE(host.bulk_in(1, 512, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3}));
  // A record without a pipe takes no Clear Stall.
  const uint32_t par1 = board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMD(9));
  locked([&] { return snps_dcd_stall_ep(&sc.eps[9], 0); });
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMD(9)), par1);
}

TEST_F(usb_stack, AHostResetMidTransferEnumeratesAgain) {
  configure_loopback();
  // A control read the core has not answered, and a bulk IN waiting.
  const uint32_t ctl = host.submit(0, true, kLateSetup, nullptr, 16);
  ASSERT_TRUE(wait_until([&] { return late_waiting.load(); }));
  // Nothing has been written to bulk IN, so this transfer stays open until the reset ends it.
  const uint32_t bulk = host.submit(1, true, nullptr, nullptr, 512);
  const uint32_t disconnects = core.disconnects;
  usbip_ret r;
  ASSERT_TRUE(host.control(0x23, 3, 4, 1, 0, nullptr, &r));  // SET_FEATURE(PORT_RESET)
  EXPECT_EQ(r.status, 0) << "enumerated again";
  ASSERT_TRUE(host.wait(ctl, &r));
  EXPECT_EQ(r.status, kEconnreset);
  ASSERT_TRUE(host.wait(bulk, &r));
  EXPECT_EQ(r.status, kEconnreset);
  EXPECT_GT(core.disconnects, disconnects);
  ASSERT_TRUE(host.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
  // The test sets no configuration itself after the reset. That this works shows configured() ran
  // again, replaced the pipes and armed a new read, loopback still being set.
  ASSERT_TRUE(host.bulk_out(1, {4, 5, 6}, &r));
  EXPECT_EQ(r.status, 0) << "configured again";
  ASSERT_TRUE(host.bulk_in(1, 512, &r));
  EXPECT_EQ(r.data, (std::vector<uint8_t>{4, 5, 6}));
}

TEST_F(usb_stack, DisconnectAndReconnect) {
  configure_loopback();
  const uint32_t disconnects = core.disconnects;
  ASSERT_EQ(board_control_command("vbus 0"), "OK");
  // The count is read under the giant mutex, which the deferred routine holds while it handles the
  // disconnect, so the state checked next is the finished one.
  ASSERT_TRUE(wait_until([&] { return locked([&] { return core.disconnects > disconnects; }); }));
  locked([&] {
    EXPECT_EQ(sc.state, SNPS_STATE_ENABLED);
    EXPECT_EQ(sc.speed, 4u);
    EXPECT_EQ(sc.enum_allowed, 0u);
    return 0;
  });
  // With the run/stop bit cleared the controller is off the bus until connect() is called again.
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DCTL) & SNPS_DCTL_RUN_STOP, 0u);
  EXPECT_TRUE(host.closed_by_peer());
  host.close();
  ASSERT_EQ(board_control_command("vbus 1"), "OK");
  connect();
  usbip_ret r;
  ASSERT_TRUE(host.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(host.set_configuration(1, &r));
  ASSERT_TRUE(host.bulk_out(1, {7}, &r));
  ASSERT_TRUE(host.bulk_in(1, 512, &r));
  EXPECT_EQ(r.data, (std::vector<uint8_t>{7}));
}

TEST_F(usb_stack, SuspendResumeAndRemoteWakeUp) {
  configure_loopback();
  // The second round shows that the wake-up state of the first was cleared: a leftover
  // remote_wakeup would keep a new request from being made.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const uint32_t suspends = core.suspends, resumes = core.resumes, wakes = board_usb_remote_wakeups();
    board_usb_host_suspend(1);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return core.suspends > suspends; }); }));
    EXPECT_EQ(snps_dcd_core_state(&sc), SNPS_CORE_SUSPENDED);
    // Link state events are on only while suspended, where they report the return to U0; after the
    // resume the same bit must be clear again.
    EXPECT_NE(board_reg_read32(BOARD_USB_BASE + SNPS_DEVTEN) & SNPS_DEVTEN_ULSTCNG, 0u) << "link states on";
    EXPECT_EQ(locked([&] { return snps_dcd_ops_wake_the_host(&sc); }), 0);
    EXPECT_EQ(board_usb_remote_wakeups(), wakes + 1) << "each wake-up is a new request";
    ASSERT_TRUE(wait_until([&] { return locked([&] { return core.resumes > resumes; }); }));
    locked([&] {
      EXPECT_EQ(sc.remote_wakeup, 0u) << "ended by U0";
      EXPECT_EQ(snps_dcd_core_state(&sc), SNPS_CORE_ACTIVE);
      return 0;
    });
    EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEVTEN) & SNPS_DEVTEN_ULSTCNG, 0u);
  }
  // The host resumes by itself.
  const uint32_t resumes = core.resumes;
  board_usb_host_suspend(1);
  ASSERT_TRUE(wait_until([&] { return locked([&] { return snps_dcd_core_state(&sc) == SNPS_CORE_SUSPENDED; }); }));
  board_usb_host_suspend(0);
  ASSERT_TRUE(wait_until([&] { return locked([&] { return core.resumes > resumes; }); }));
  usbip_ret r;
  ASSERT_TRUE(host.bulk_out(1, {9}, &r));
  ASSERT_TRUE(host.bulk_in(1, 512, &r));
  EXPECT_EQ(r.data, (std::vector<uint8_t>{9}));
}

// Events arrive while transfers complete: the host's suspend and resume
// toggle on a thread of their own while bulk loop-backs run, the hard
// interrupt moving the write pointer while the deferred routine walks the
// buffer. Nothing is lost: every packet comes back and every suspend has
// its resume.
TEST_F(usb_stack, EventsArrivingWhileTransfersCompleteAreAllHandled) {
  configure_loopback();
  std::atomic<bool> done{false};
  std::atomic<uint32_t> toggles{0};
  std::thread bus([&] {
    while (!done) {
      // Read before the suspend is requested, so the wait below sees this suspend and not an
      // earlier one.
      const uint32_t s = locked([&] { return core.suspends; });
      board_usb_host_suspend(1);
      // The result is not checked. The resume follows in either case, so the bus is not left
      // suspended while the other thread waits for data.
      wait_until([&] { return locked([&] { return core.suspends > s; }); }, 10000);
      board_usb_host_suspend(0);
      toggles++;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 60; i++) {
    // Sizes run from 1 to 700 bytes: i = 18 gives 667 and i = 19 wraps to 4. All are below the
    // 1024-byte read, so each transfer has to end with a short packet.
    std::vector<uint8_t> data(1 + (i * 37) % 700, (uint8_t)i);
    usbip_ret r;
    ASSERT_TRUE(host.bulk_out(1, data, &r, kUrbZeroPacket));
    ASSERT_EQ(r.status, 0) << i;
    ASSERT_TRUE(host.bulk_in(1, 2048, &r));
    ASSERT_EQ(r.status, 0) << i;
    ASSERT_EQ(r.data, data) << i;
  }
  done = true;
  // The thread ends after a complete suspend and resume, but the driver may still be handling the
  // last resume, hence the wait for equal counts.
  bus.join();
  EXPECT_GT(toggles.load(), 0u);
  ASSERT_TRUE(wait_until([&] { return locked([&] { return core.resumes == core.suspends; }); }));
  EXPECT_EQ(board_usb_events_dropped(), 0u);
  EXPECT_EQ(out_completed.load(), 60u) << "the read still armed is not counted";
}

}  // namespace

// ---- the hardware-accelerated endpoints' registers ----------------------------

namespace {

uint32_t wrap_reg(uint32_t off) { return board_reg_read32(BOARD_USB_WRAPPER_BASE + off); }
void set_wrap(uint32_t off, uint32_t v) { board_reg_write32(BOARD_USB_WRAPPER_BASE + off, v); }

// Drives the driver without threads or a USB/IP host. Events are handled only when a test calls
// for it, so registers, TRBs and softc fields can be read right after a call without the mutex.
struct accel_fixture : ::testing::Test {
  board_up up;
  snps_dcd_softc sc{};
  hsu_min_core core{};
  pipe_desc_t prod{}, cons{}, gsi{};
  void SetUp() override {
    hsu_hal_reset_all();
    hsu_hal_init();
    sc.dma_phys = kDma;
    sc.dma_size = kDmaSize;
    ASSERT_EQ(snps_usb3_dcd_attach(&sc, &sc), 0);
    ASSERT_EQ(hsu_min_core_register(&core, &sc), 0);
    ASSERT_EQ(snps_dcd_ops_enable(&sc, 0), 0);
    struct pipe_row { pipe_desc_t *p; uint8_t addr, type; uint8_t phys; };
    // The same record numbering as with the host: 0x82 is 5, 0x02 is 4 and 0x83 is 7.
    const pipe_row rows[] = {{&prod, 0x82, PIPE_BULK, 5}, {&cons, 0x02, PIPE_BULK, 4}, {&gsi, 0x83, PIPE_INTR, 7}};
    for (const pipe_row &r : rows) {
      r.p->address = r.addr;
      r.p->type = r.type;
      r.p->max_packet_size = r.type == PIPE_BULK ? 512 : 64;
      r.p->dcd_handle = &sc.eps[r.phys];
    }
  }
  void TearDown() override { snps_usb3_dcd_detach(&sc); }
};

TEST_F(accel_fixture, DbmRecordsEndpointsAndInfiniteTransfers) {
  // The first word shows up in an 8-byte slot from 0x100 and the second in a 4-byte slot from
  // 0x080, indexed by record: record 1 uses 0x108 and 0x084. The third word decides whether the
  // record is programmed at all.
  const uint32_t pw[4] = {0x08000000u, 0x1000, 1, 0}, cw[4] = {0x08002000u, 0x800, 0, 0};
  snps_dcd_set_bam_pipe_params(&sc, 7, &prod, 1, pw, nullptr, 0, nullptr);
  EXPECT_EQ(snps_dcd_dbm_record(0)->dbm_ep_num, SNPS_DBM_FREE) << "the first call frees all four";
  EXPECT_EQ(snps_dcd_find_dbm_ep(5), 1u);
  snps_dcd_set_bam_pipe_params(&sc, 7, nullptr, 0, nullptr, &cons, 2, cw);
  EXPECT_EQ(snps_dcd_find_dbm_ep(5), 1u) << "a second call keeps the others";
  EXPECT_EQ(snps_dcd_find_dbm_ep(4), 2u);
  EXPECT_EQ(snps_dcd_dbm_record(2)->producer, 0u);
  EXPECT_EQ(snps_dcd_find_dbm_ep(9), SNPS_DBM_FREE);
  ASSERT_EQ(snps_dcd_ops_dbm_init(&sc), 0);
  EXPECT_EQ(wrap_reg(0x200) & 0xF, 0xFu);
  EXPECT_EQ(wrap_reg(0x080 + 4), 0x1000u);
  EXPECT_EQ(wrap_reg(0x100 + 8), 0x08000000u);
  EXPECT_EQ(wrap_reg(0x100 + 16), 0u) << "a record whose third word is 0 is skipped";
  // All bits are set first, so the value read back also proves that old contents are replaced: 1,
  // physical endpoint 5 shifted by one, and bit 8 make 0x10B.
  set_wrap(0x004, 0xFFFFFFFFu);
  ASSERT_EQ(snps_dcd_ops_dbm_ep_init(&sc, 1), 0);
  EXPECT_EQ(wrap_reg(0x004), 1u | 5u << 1 | 1u << 8);
  // Zeroed by hand, so that a second programming would be visible; it stays 0 until the reset
  // makes the endpoint uninitialised again.
  set_wrap(0x004, 0);
  ASSERT_EQ(snps_dcd_ops_dbm_ep_init(&sc, 1), 0);
  EXPECT_EQ(wrap_reg(0x004), 0u) << "already initialised: programmed once";
  ASSERT_EQ(snps_dcd_dbm_ep_reset(&sc, 1), 0);
  EXPECT_EQ(wrap_reg(BOARD_USB_DBM_RESET), 0u);
  ASSERT_EQ(snps_dcd_ops_dbm_ep_init(&sc, 1), 0);
  EXPECT_EQ(wrap_reg(0x004), 1u | 5u << 1 | 1u << 8) << "programmed again after the reset";
  // A BAM-mode request: the infinite transfer over the DBM FIFO.
  ASSERT_EQ(snps_dcd_ops_enable_ep(&sc, &prod), 0);
  // Bit 1 belongs to DBM endpoint 1. It is set here so that the test can see the send clear it.
  set_wrap(0x298, 1u << 1);
  request_t req{};
  req.bam_mode = 1;
  req.single_request = 1;
  prod.req_queue = &req;
  ASSERT_EQ(snps_dcd_ops_send_io_request(&sc, &prod, &req), 0);
  const snps_trb *t = sc.eps[5].rings[0].trbs;
  EXPECT_EQ(t[0].buf_lo, 0x08000000u);
  EXPECT_EQ(t[0].buf_hi, 0xA0000000u | 5u << 24);
  EXPECT_EQ(t[0].size_sts, 0x4000u);
  EXPECT_EQ(t[0].ctrl, SNPS_TRB_HWO | SNPS_TRB_CHN | 1u << 4) << "IN: no CSP";
  // The second TRB is a link back to the start of the ring, which makes the transfer endless: the
  // one data TRB is used over and over.
  EXPECT_EQ(t[1].buf_lo, sc.eps[5].rings[0].phys);
  EXPECT_EQ(t[1].ctrl, SNPS_TRB_HWO | 8u << 4);
  EXPECT_EQ(wrap_reg(0x298) & 2u, 0u) << "update transfers allowed again";
  // The low bits hold command 6, Start Transfer, and bit 8 requests its completion interrupt,
  // together 0x106.
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMD(5)) & 0x1FF, 0x106u) << "Start Transfer with IOC";
  // Aborting sets the disable-update-transfer bit before End Transfer.
  ASSERT_EQ(snps_dcd_ops_abort_ep(&sc, &prod), 0);
  EXPECT_EQ(wrap_reg(0x298) & 2u, 2u);
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMD(5)) & 0xF, 8u);
}

TEST_F(accel_fixture, GsiRingsAndTransfers) {
  ASSERT_EQ(snps_dcd_ops_enable_ep_data_struct_only(&sc, &gsi), 0);
  void *handle = nullptr, *virt = nullptr;
  uint32_t phys = 0;
  ASSERT_EQ(snps_dcd_ops_init_ep_trbs_hw_accel(&sc, &gsi, &handle, &virt, &phys, 3), 0);
  // Three buffers on an IN endpoint take 2 * 3 + 2 = 8 TRBs of 16 bytes, 128 bytes in all, which
  // is also the alignment checked next.
  EXPECT_EQ(sc.eps[7].ring_size, 8u) << "2n + 2 on IN";
  EXPECT_EQ(phys % 128, 0u);
  uint32_t again = 0;
  EXPECT_EQ(snps_dcd_ops_init_ep_trbs_hw_accel(&sc, &gsi, &handle, &virt, &again, 3), 0);
  // The second call returns success without writing the address, so the caller's variable still
  // holds 0.
  EXPECT_EQ(again, 0u) << "an existing allocation is kept";
  uint32_t buf = 0x09000000u, link = 0;
  snps_trb *trbs = static_cast<snps_trb *>(virt);
  ASSERT_EQ(snps_dcd_ops_populate_ep_trb_hw_accel(&sc, &gsi, 3, &buf, 0x100, trbs, phys, &link, 2), 0);
  // The buffer address is moved on past what was handed out: 3 buffers of 0x100 bytes add 0x300.
  EXPECT_EQ(buf, 0x09000300u);
  // On IN the data TRBs start at index n + 1, so the three buffers take 4 to 6 and the link back
  // to the ring's start is the last, at 7. Its address is therefore phys + 112.
  EXPECT_EQ(trbs[4].buf_lo, 0x09000000u);
  EXPECT_EQ(trbs[7].buf_lo, phys);
  EXPECT_EQ(trbs[7].buf_hi, 0x00A20000u);
  EXPECT_EQ(trbs[7].ctrl & (SNPS_TRB_HWO | SNPS_TRB_TYPE_MASK), SNPS_TRB_HWO | 8u << 4);
  EXPECT_EQ(link, phys + 7 * 16);
  ASSERT_EQ(snps_dcd_usb_gsi_endpoint_config(&sc, &gsi, 3), 0);
  EXPECT_NE(board_reg_read32(BOARD_USB_BASE + SNPS_DALEPENA) & 1u << 7, 0u);
  EXPECT_EQ(gsi.status, PIPE_ENABLED);
  ASSERT_EQ(snps_dcd_ops_begin_hw_accel_xfer(&sc, &gsi, phys, 1, 0), 0);
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMDPAR0(7)), 0u) << "not bulk: no GSI marker";
  EXPECT_EQ(gsi.hw_accel_xfer_rsc, 7u);
  ASSERT_EQ(snps_dcd_ops_begin_hw_accel_xfer(&sc, &gsi, phys, 1, 0), 0);
  // The first call stored a transfer resource in the pipe, so the second finds a transfer running
  // and updates it instead of starting another.
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMD(7)) & 0xF, 7u) << "then Update Transfer";
  ASSERT_EQ(snps_dcd_ops_disable_ep_hw_accel(&sc, &gsi), 0);
  EXPECT_EQ(gsi.hw_accel_xfer_rsc, 0u);
  EXPECT_EQ(gsi.status, PIPE_DISABLED);
  ASSERT_EQ(snps_dcd_ops_gsi_general_cfg(&sc), 0);
  EXPECT_EQ(wrap_reg(0x8FC), 1u << 12 | 1u);
  ASSERT_EQ(snps_dcd_ops_gsi_post_channel_connect_init(&sc, 0, 2, 0x11, 0x22), 0);
  EXPECT_EQ(wrap_reg(0x914), 0x11u);
  EXPECT_EQ(wrap_reg(0x934), 0x22u);
  ASSERT_EQ(snps_dcd_setup_event_buf_and_gsi_interrupters(&sc, 1, 4), 0);
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_GEVNTADRHI(1)), 0x00C10000u);
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_GEVNTSIZ(1)), SNPS_GEVNTSIZ_MASK | 256u) << "left masked";
}

// A further interrupter's buffer with no memory left for it: the driver is
// detached, as at attach, and the interrupter is not programmed.
TEST_F(accel_fixture, NoMemoryForAGsiEventBufferDetachesTheDriver) {
  // Declares the whole window used, so the next allocation of any size fails.
  sc.dma_size = sc.dma_used;
  const uint32_t before = board_reg_read32(BOARD_USB_BASE + SNPS_GEVNTADRLO(2));
  EXPECT_EQ(snps_dcd_setup_event_buf_and_gsi_interrupters(&sc, 2, 4), SNPS_DCD_ENOMEM);
  EXPECT_EQ(sc.state, SNPS_STATE_DETACHED);
  // The records are gone after this failure, so nothing may use sc.eps; TearDown then calls detach
  // again on a softc that is already detached.
  EXPECT_EQ(sc.eps, nullptr);
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_GEVNTADRLO(2)), before);
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEVTEN), 0u);
}

}  // namespace

// ---- endpoint events without a host -----------------------------------------------

namespace {

using events_fixture = accel_fixture;

TEST_F(events_fixture, IsochronousStartWaitsForTheHostsFrame) {
  pipe_desc_t iso{};
  iso.address = 0x84;
  iso.type = PIPE_ISOC;
  iso.max_packet_size = 1024;
  // The interval is an exponent: 2 to the power of 3 - 1 gives the 4 microframes the driver stores
  // in isoc_interval.
  iso.hs_ss_interval = 3;  // every 4 microframes
  iso.dcd_handle = &sc.eps[9];
  ASSERT_EQ(snps_dcd_ops_enable_ep(&sc, &iso), 0);
  snps_dcd_ep &ep = sc.eps[9];
  EXPECT_EQ(ep.rings[0].size, 61u);
  EXPECT_EQ(ep.isoc_interval, 4u);
  // The host asks before any request: a start is needed.
  snps_dcd_handle_ep_event(&sc, 9, 3, 0, 1001);
  EXPECT_EQ(ep.isoc_start_needed, 1u);
  request_t req{};
  uint32_t phys = 0;
  ASSERT_NE(snps_dcd_dma_alloc(&sc, 1024, 64, &phys), nullptr);
  req.buffer_phys = phys;
  req.transfer_size = 1024;
  req.single_request = 1;
  iso.req_queue = &req;
  // Queues the TRB and clears the need for a start, but does not start the transfer. The starting
  // frame has to come from the host's next XferNotReady event.
  ASSERT_EQ(snps_dcd_ops_send_io_request(&sc, &iso, &req), 0);
  EXPECT_EQ(ep.isoc_start_needed, 0u) << "the stale transfer ended";
  const snps_trb &t = ep.rings[0].trbs[0];
  // TRB type 6 is Isochronous-First. LST stays clear so that the transfer continues for later
  // intervals, while IOC still reports each finished TRB.
  EXPECT_EQ(t.ctrl & (SNPS_TRB_TYPE_MASK | SNPS_TRB_CSP | SNPS_TRB_LST | SNPS_TRB_ISP | SNPS_TRB_IOC | SNPS_TRB_HWO),
            6u << 4 | SNPS_TRB_CSP | SNPS_TRB_ISP | SNPS_TRB_IOC | SNPS_TRB_HWO);
  // The next XferNotReady starts it two intervals after the host's frame.
  snps_dcd_handle_ep_event(&sc, 9, 3, 0, 1001);
  EXPECT_EQ(ep.isoc_in_progress, 1u);
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DEPCMDPAR1(9)), ep.rings[0].phys);
  EXPECT_EQ(ep.rings[0].xfer_rsc, 9u);
  // A missed interval asks for a new start.
  snps_dcd_handle_ep_event(&sc, 9, 2, 0x8, 0);
  EXPECT_EQ(ep.isoc_start_needed, 1u);
  EXPECT_EQ(ep.isoc_in_progress, 0u);
  // The abort must take the request off the pipe's queue, since it lives on this test's stack.
  ASSERT_EQ(snps_dcd_ops_abort_ep(&sc, &iso), 0);
  EXPECT_EQ(iso.req_queue, nullptr);
}

TEST_F(events_fixture, EventsForEndpointsWithoutRingsAreIgnored) {
  pipe_desc_t p{};
  p.address = 0x03;
  p.type = PIPE_BULK;
  p.max_packet_size = 512;
  p.dcd_handle = &sc.eps[6];
  ASSERT_EQ(snps_dcd_ops_enable_ep(&sc, &p), 0);
  // Disabling takes the rings away, which sets up the case of events that arrive for an endpoint
  // no longer in use.
  ASSERT_EQ(snps_dcd_ops_disable_ep(&sc, &p), 0);
  EXPECT_EQ(p.status, PIPE_DISABLED);
  EXPECT_EQ(sc.eps[6].rings, nullptr);
  // Completion and progress of an endpoint disabled meanwhile are logged
  // and dropped, and unknown event types leave it alone.
  snps_dcd_handle_ep_event(&sc, 6, 1, 0, 0);
  snps_dcd_handle_ep_event(&sc, 6, 2, 0, 0);
  snps_dcd_handle_ep_event(&sc, 6, 5, 0, 0);
  // 40 is beyond the controller's 32 physical endpoints, so the number has to be checked before it
  // is used as an index.
  snps_dcd_handle_ep_event(&sc, 40, 1, 0, 0);
  EXPECT_EQ(sc.eps[6].rings, nullptr);
  // A pipe whose packets are too large for the speed is refused.
  p.max_packet_size = 1024;
  // 1024 bytes exceed the 512 a bulk endpoint may have at high speed, and the refused pipe must
  // not stay bound to the record.
  EXPECT_EQ(snps_dcd_ops_enable_ep(&sc, &p), SNPS_DCD_EINVAL);
  EXPECT_EQ(sc.eps[6].pipe, nullptr);
  EXPECT_EQ(snps_dcd_ops_send_io_request(&sc, &p, nullptr), SNPS_DCD_EINVAL);
}

TEST_F(events_fixture, TheBusLayersVbusLowIsADisconnect) {
  // The shared fixture registers the core without descriptors, but here the board really
  // enumerates the device and asks for them.
  core.device_desc = kDeviceDesc;
  core.device_len = sizeof kDeviceDesc;
  core.config_desc = kConfigDesc;
  core.config_len = sizeof kConfigDesc;
  ASSERT_EQ(board_control_command("vbus 1"), "OK");
  ASSERT_EQ(snps_dcd_ops_allow_enumeration(&sc), 0);
  ASSERT_TRUE(wait_until([&] {
    // The test thread takes both roles in turn, the hard interrupt and then the deferred routine,
    // so no lock is needed.
    if (snps_dcd_intr(&sc)) snps_dcd_soft_intr(&sc);
    return board_usb_enumerated() && sc.ctrl_state == SNPS_CTRL_SETUP_RCVD;
  })) << "connected and enumerated by the board";
  EXPECT_EQ(sc.state, SNPS_STATE_ADDRESSED);
  EXPECT_EQ(sc.speed, 2u);
  // Stands for the bus layer reporting VBUS low. The hard interrupt takes the flag, clears it and
  // returns 1; the disconnect itself is carried out by the deferred routine called after it.
  sc.bus_vbus_events = 1;
  EXPECT_EQ(snps_dcd_intr(&sc), 1);
  EXPECT_EQ(sc.bus_vbus_events, 0u);
  snps_dcd_soft_intr(&sc);
  EXPECT_EQ(core.disconnects, 1u);
  EXPECT_EQ(sc.state, SNPS_STATE_ENABLED);
  EXPECT_EQ(board_reg_read32(BOARD_USB_BASE + SNPS_DCTL) & SNPS_DCTL_RUN_STOP, 0u);
}

}  // namespace
