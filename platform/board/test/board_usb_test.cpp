// The USB device controller model: its registers, event buffer and TRB rings
// under a fake driver that programs them as the controller driver does, and
// its USB/IP server under the tests' USB/IP host: the device list, import,
// control transfers on endpoint 0, bulk loop-back with short and zero-length
// packets across a ring wrap, stall, unlink, a host reset, remote wake-up,
// the device BAM manager's endpoints and the peer that breaks the protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_bam.h"
#include "board_control.h"
#include "board_up.h"
#include "board_usb.h"
#include "board_yub.h"
#include "usb_fake_dcd.h"
#include "usbip_host.h"

namespace {

using namespace usb_fake;

uint32_t rd_wrap(uint32_t off) { return board_reg_read32(BOARD_USB_WRAPPER_BASE + off); }
void wr_wrap(uint32_t off, uint32_t v) { board_reg_write32(BOARD_USB_WRAPPER_BASE + off, v); }

TEST(BoardUsb, RegistersEventBufferAndCommandsAsTheDriverExpects) {
  board_up up;
  EXPECT_EQ((rd(BOARD_USB_GHWPARAMS3) >> 12) & 0x3F, BOARD_USB_PHYS_EPS);
  EXPECT_EQ((rd(BOARD_USB_GHWPARAMS3) >> 18) & 0x1F, BOARD_USB_IN_EPS);
  // The ULPI viewport's access is done when its run bit reads 0.
  wr(BOARD_USB_ULPI_VIEWPORT, 0x60000000u | 0x16u << 16 | 0x5A);
  EXPECT_EQ(rd(BOARD_USB_ULPI_VIEWPORT) & 0x40000000u, 0u);
  wr(BOARD_USB_ULPI_VIEWPORT, 0x40000000u | 0x16u << 16);
  EXPECT_EQ((rd(BOARD_USB_ULPI_VIEWPORT) >> 8) & 0xFF, 0x5Au);
  // A 16-byte buffer: command-complete events (interrupt on completion)
  // fill it, wrap, and the one that finds it full is dropped.
  fake_dcd f;
  f.evt_size = 16;
  wr(BOARD_USB_GEVNTADRLO(0), kEvtBuf);
  wr(BOARD_USB_GEVNTSIZ(0), 16);
  for (int i = 0; i < 3; i++) f.cmd(4, 2 | 0x100);
  EXPECT_EQ(rd(BOARD_USB_GEVNTCOUNT(0)), 12u);
  {
    board_lock_guard lock;
    EXPECT_TRUE(board_irq_is_pending(BOARD_USB_IRQ));
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.next_event(0), 4u << 1 | 7u << 6 | 2u << 24);
  {
    board_lock_guard lock;
    EXPECT_FALSE(board_irq_is_pending(BOARD_USB_IRQ)) << "the line follows the count";
  }
  for (int i = 0; i < 5; i++) f.cmd(5, 2 | 0x100);
  EXPECT_EQ(rd(BOARD_USB_GEVNTCOUNT(0)), 16u);
  EXPECT_EQ(board_usb_events_dropped(), 1u);
  uint32_t wrapped;
  memcpy(&wrapped, board_phys_to_host(kEvtBuf, 4), 4);
  EXPECT_EQ((wrapped >> 1) & 0x1F, 5u) << "the fourth event wrote over the start";
  // A masked buffer holds the line low.
  wr(BOARD_USB_GEVNTSIZ(0), 16 | 0x80000000u);
  {
    board_lock_guard lock;
    EXPECT_FALSE(board_irq_is_pending(BOARD_USB_IRQ));
  }
  // Start Transfer hands back its resource in the status field.
  EXPECT_EQ(f.cmd(6, 6, 0, kRings) & 0x7F, 6u);
}

TEST(BoardUsb, VbusAndRunStopConnectAndDisconnect) {
  board_up up;
  fake_dcd f;
  f.enable();
  // Device events only: the board's own enumeration starts on endpoint 0
  // as soon as the link is up.
  auto device_event = [&f]() {
    for (uint32_t w; (w = f.next_event(0)) != 0;)
      if (w & 1) return w;
    return 0u;
  };
  EXPECT_EQ(rd(BOARD_USB_GEVNTCOUNT(0)), 0u) << "no VBUS, no host";
  EXPECT_EQ(board_control_command("vbus 1"), "OK");
  EXPECT_EQ(device_event(), 1u | 1u << 8) << "USB reset";
  EXPECT_EQ(device_event(), 1u | 2u << 8) << "connection done";
  EXPECT_EQ(rd(BOARD_USB_DSTS) & 7, 0u) << "high speed";
  EXPECT_EQ(board_control_command("vbus 0"), "OK");
  EXPECT_EQ(device_event(), 1u | 0u << 8) << "disconnect";
  // With run/stop clear VBUS alone connects nothing; setting it does.
  wr(BOARD_USB_DCTL, rd(BOARD_USB_DCTL) & ~0x80000000u);
  EXPECT_EQ(board_control_command("vbus 1"), "OK");
  EXPECT_EQ(device_event(), 0u);
  wr(BOARD_USB_DCTL, rd(BOARD_USB_DCTL) | 0x80000000u);
  EXPECT_EQ(device_event(), 1u | 1u << 8);
  EXPECT_EQ(device_event(), 1u | 2u << 8);
}

// The PHY goes into L2 only when the driver lets it and the bus is idle,
// and says so with a power event on its own line: a driver whose low-power
// entry waits for that event must get it with no host ever on the bus.
TEST(BoardUsb, ThePhyReportsL2WhenAllowedOnAnIdleBusAndItsWakeOnResume) {
  board_up up;
  fake_dcd f;
  f.enable();
  constexpr uint32_t kSuspendEnables = 1u << 6 | 1u << 8, kL2Entry = 1u << 4, kL2Exit = 1u << 5;
  auto power_line = [] {
    board_lock_guard lock;
    return board_irq_is_pending(BOARD_USB_PWR_EVENT_IRQ);
  };
  auto take_events = [] {
    const uint32_t stat = rd_wrap(BOARD_USB_PWR_EVNT_IRQ_STAT);
    wr_wrap(BOARD_USB_PWR_EVNT_IRQ_STAT, stat);
    return stat;
  };
  // No VBUS: one enable alone is not enough, both are.
  wr(BOARD_USB_GUSB2PHYCFG, 1u << 6);
  EXPECT_FALSE(power_line());
  wr(BOARD_USB_GUSB2PHYCFG, kSuspendEnables);
  EXPECT_TRUE(power_line());
  EXPECT_EQ(take_events(), kL2Entry);
  EXPECT_FALSE(power_line()) << "written back, the status clears and the line falls";
  wr(BOARD_USB_GUSB2PHYCFG, kSuspendEnables);
  EXPECT_EQ(rd_wrap(BOARD_USB_PWR_EVNT_IRQ_STAT), 0u) << "one entry while it stays in L2";
  // A session wakes it without an event (the driver hears VBUS itself).
  EXPECT_EQ(board_control_command("vbus 1"), "OK");
  EXPECT_EQ(rd_wrap(BOARD_USB_PWR_EVNT_IRQ_STAT), 0u);
  // The host suspends the bus: L2 again; its resume is the exit event.
  board_usb_host_suspend(1);
  EXPECT_EQ(take_events(), kL2Entry);
  board_usb_host_suspend(0);
  EXPECT_EQ(take_events(), kL2Exit);
  // With the enables taken back a suspended bus leaves the PHY awake.
  wr(BOARD_USB_GUSB2PHYCFG, 0);
  board_usb_host_suspend(1);
  EXPECT_EQ(rd_wrap(BOARD_USB_PWR_EVNT_IRQ_STAT), 0u);
  EXPECT_FALSE(power_line());
}

uint16_t port_now() { return board_usb_port(); }

TEST(BoardUsb, AHostsImportIsTheCableAndItsLeavingUnplugsIt) {
  board_up up;
  driver_thread drv;
  drv.d.enable();
  drv.start();
  EXPECT_EQ(board_vbus_get(), 0);
  std::vector<usbip_device> devs;
  ASSERT_TRUE(usbip_devlist(board_usb_port(), &devs));
  EXPECT_TRUE(devs.empty()) << "nothing on the bus without VBUS";
  {
    usbip_host h;
    ASSERT_TRUE(h.connect(board_usb_port()));
    usbip_device d;
    ASSERT_EQ(h.import(BOARD_USB_BUSID, &d), 0) << "answered once the device has connected and enumerated";
    EXPECT_EQ(d.vendor, 0x05C6);
    EXPECT_EQ(board_vbus_get(), 1);
  }
  const int64_t end = now_ms() + 60000;
  while ((board_vbus_get() != 0 || drv.d.disconnects == 0) && now_ms() < end) std::this_thread::yield();
  EXPECT_EQ(board_vbus_get(), 0);
  EXPECT_GT(drv.d.disconnects, 0u);
}

// A board with VBUS, the fake driver running and the board's own
// enumeration done.
struct usb_fixture : ::testing::Test {
  board_up up;
  driver_thread drv;
  void SetUp() override {
    drv.d.enable();
    drv.start();
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    const int64_t end = now_ms() + 60000;
    while (!board_usb_enumerated() && now_ms() < end) std::this_thread::yield();
    ASSERT_TRUE(board_usb_enumerated());
  }
  void import(usbip_host &h) {
    ASSERT_TRUE(h.connect(port_now()));
    usbip_device d;
    ASSERT_EQ(h.import(BOARD_USB_BUSID, &d), 0);
    EXPECT_EQ(d.vendor, 0x05C6);
    EXPECT_EQ(d.product, 0x9001);
  }
};

TEST_F(usb_fixture, DeviceListShowsIdsAndInterfaces) {
  std::vector<usbip_device> devs;
  std::string why;
  ASSERT_TRUE(usbip_devlist(port_now(), &devs, &why)) << why;
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].busid, BOARD_USB_BUSID);
  EXPECT_EQ(devs[0].vendor, 0x05C6);
  EXPECT_EQ(devs[0].product, 0x9001);
  EXPECT_EQ(devs[0].devnum, 1u) << "the board's SET_ADDRESS";
  EXPECT_EQ(devs[0].speed, 3u);
  ASSERT_EQ(devs[0].interfaces.size(), 1u);
  EXPECT_EQ(devs[0].interfaces[0].cls, 0xFF);
  EXPECT_EQ(devs[0].interfaces[0].subclass, 0x42);
}

TEST_F(usb_fixture, ImportedDeviceAnswersControlTransfersAndStallsTheUnknown) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.data.size(), 18u);
  EXPECT_EQ(memcmp(r.data.data(), kDeviceDesc, 18), 0);
  // A buffer larger than the descriptor gets what the device sends.
  ASSERT_TRUE(h.get_descriptor(3, 1, 255, &r, 0x0409));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, std::vector<uint8_t>(kString1, kString1 + sizeof kString1));
  // A request the device refuses is a stall, and the next one goes through.
  ASSERT_TRUE(h.control(0xC0, 0x77, 0, 0, 4, nullptr, &r));
  EXPECT_EQ(r.status, -32);
  ASSERT_TRUE(h.get_descriptor(2, 0, 9, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.actual, 9u);
  ASSERT_TRUE(h.set_configuration(1, &r));
  EXPECT_EQ(r.status, 0);
}

TEST_F(usb_fixture, BulkLoopBackWithShortAndZeroLengthPacketsAcrossRingWraps) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  ASSERT_EQ(r.status, 0);
  // Each size more than once: the three-TRB rings wrap past their link TRB.
  for (uint32_t size : {100u, 512u, 1u, 1000u, 512u, 7u, 100u}) {
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; i++) out[i] = (uint8_t)(i * 7 + size);
    uint32_t in_seq = h.submit(1, true, nullptr, nullptr, 2048);
    // A whole last packet needs the host's ZLP to end the device's transfer.
    ASSERT_TRUE(h.bulk_out(1, out, &r, size % 512 == 0 ? 0x40 : 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, size);
    ASSERT_TRUE(h.wait(in_seq, &r)) << size;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, out) << "a short packet, or the ZLP after a whole one, ends the IN transfer; size " << size;
    if (size % 512 == 0) {
      // The zero-length packet ended the first URB: nothing is left over.
      uint32_t extra = h.submit(1, true, nullptr, nullptr, 512);
      EXPECT_EQ(h.unlink(extra), -104) << "nothing left in the ring";
    }
  }
}

// A bulk OUT transfer while the driver has no TRB armed waits, as a device
// NAKs: it is not answered and nothing moves until a TRB is armed. Then
// every waiting transfer goes through, whole and in order.
TEST_F(usb_fixture, ABulkOutTransferIsHeldUntilAReceiveTrbIsArmed) {
  drv.d.hold_out = true;
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  ASSERT_EQ(r.status, 0);
  const uint32_t sizes[] = {100, 700, 3};
  std::vector<std::vector<uint8_t>> outs;
  std::vector<uint32_t> out_seqs, in_seqs;
  for (uint32_t size : sizes) {
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; i++) out[i] = (uint8_t)(i * 3 + size);
    out_seqs.push_back(h.submit(1, false, nullptr, out.data(), size));
    in_seqs.push_back(h.submit(1, true, nullptr, nullptr, 2048));
    outs.push_back(out);
  }
  // One connection is served in order: once this answer is in, the board
  // has taken the transfers before it.
  ASSERT_TRUE(h.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
  for (uint32_t seq : out_seqs) EXPECT_FALSE(h.wait(seq, &r, 0)) << "no TRB: the transfer waits";
  drv.d.hold_out = false;
  for (size_t k = 0; k < outs.size(); k++) {
    ASSERT_TRUE(h.wait(out_seqs[k], &r)) << k;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, outs[k].size());
    ASSERT_TRUE(h.wait(in_seqs[k], &r)) << k;
    EXPECT_EQ(r.data, outs[k]) << "transfer " << k << " arrived whole and in its turn";
  }
}

// The device BAM manager between the host and the USB core's BAM: the IN
// endpoint tied to DBM endpoint 0 sends what pipe 0 consumes, the OUT
// endpoint tied to DBM endpoint 1 produces into pipe 1. A FIFO the host does
// not empty holds the consumer pipe: its descriptors wait, none is lost.
TEST_F(usb_fixture, DbmEndpointsMoveBamPipeDataBothWaysAndHoldForASlowHost) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  ASSERT_EQ(r.status, 0);
  wr_wrap(0x000, 1u | 3u << 1);  // DBM endpoint 0: physical endpoint 3 (EP1 IN)
  wr_wrap(0x080, 64);            // its FIFO
  wr_wrap(0x004, 1u | 2u << 1 | 1u << 8);  // DBM endpoint 1: physical endpoint 2 (EP1 OUT), producer
  // Each endpoint's transfer becomes one DBM TRB that loops over the FIFO.
  constexpr uint32_t kFifo = kData + 0xC000;
  for (uint32_t n : {2u, 3u}) {
    drv.d.cmd(n, 8);
    uint32_t *t = ram(drv.d.ring(n));
    t[0] = kFifo;
    t[1] = 0xA0000000u | n << 24;
    t[2] = 0x4000;
    t[3] = 1u << 4 | 1u << 2 | (n == 2 ? 1u << 3 : 0) | 1u;  // normal, CHN, CSP on OUT, HWO
    uint32_t *link = ram(drv.d.ring(n) + 16);
    link[0] = drv.d.ring(n);
    link[1] = 0xA0000000u | n << 24;
    link[2] = 0;
    link[3] = 8u << 4 | 1u;
    drv.d.cmd(n, 6 | 0x100, 0, drv.d.ring(n));
  }
  auto pipe = [](uint32_t n, uint32_t reg) { return BOARD_BAM_USB_BASE + 0x13000 + 0x1000 * n + reg; };
  auto put_desc = [](uint32_t at, uint32_t addr, uint32_t word1) {
    uint32_t *d = static_cast<uint32_t *>(board_phys_to_host(at, 8));
    d[0] = addr;
    d[1] = word1;
  };
  // Towards the host: three descriptors of 40 bytes in a system-mode ring.
  constexpr uint32_t kDesc0 = kData + 0xD000, kBuf0 = kData + 0xD100;
  std::vector<uint8_t> sent(120);
  for (uint32_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i * 13 + 1);
  memcpy(board_phys_to_host(kBuf0, 120), sent.data(), 120);
  board_reg_write32(pipe(0, 0x81C), kDesc0);
  board_reg_write32(pipe(0, 0x820), 64);
  board_reg_write32(pipe(0, 0x000), 0x2 | 0x20);  // enabled, consumer, system mode
  for (uint32_t i = 0; i < 3; i++) put_desc(kDesc0 + 8 * i, kBuf0 + 40 * i, 40);
  board_reg_write32(pipe(0, 0x818), 24);
  EXPECT_EQ(board_reg_read32(pipe(0, 0x800)), 16u) << "the FIFO holds 80 of its 64 bytes: the third descriptor waits";
  ASSERT_TRUE(h.bulk_in(1, 512, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, sent) << "the held descriptor follows in order";
  EXPECT_EQ(board_reg_read32(pipe(0, 0x800)), 24u);

  // From the host: 100 bytes into two 64-byte descriptors, the short packet
  // ending the BAM transfer.
  constexpr uint32_t kDesc1 = kData + 0xE000, kBuf1 = kData + 0xE100;
  board_reg_write32(pipe(1, 0x81C), kDesc1);
  board_reg_write32(pipe(1, 0x820), 64);
  board_reg_write32(pipe(1, 0x000), 0x2 | 0x8 | 0x20);  // enabled, producer, system mode
  for (uint32_t i = 0; i < 2; i++) put_desc(kDesc1 + 8 * i, kBuf1 + 64 * i, 64);
  board_reg_write32(pipe(1, 0x818), 16);
  std::vector<uint8_t> out(100);
  for (uint32_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 7 + 3);
  ASSERT_TRUE(h.bulk_out(1, out, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.actual, 100u);
  EXPECT_EQ(board_reg_read32(pipe(1, 0x800)), 16u);
  EXPECT_EQ(memcmp(board_phys_to_host(kBuf1, 100), out.data(), 100), 0);
  const uint32_t *d1 = static_cast<uint32_t *>(board_phys_to_host(kDesc1 + 8, 8));
  EXPECT_EQ(d1[1] & 0xFFFF, 36u);
  EXPECT_NE(d1[1] & 0x40000000u, 0u) << "EOT where the transfer ended";
}

TEST_F(usb_fixture, StallClearHaltUnlinkAndUnknownUnlink) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  EXPECT_EQ(h.unlink(12345), 0) << "an unknown sequence number: already answered";
  uint32_t pending = h.submit(1, true, nullptr, nullptr, 512);
  EXPECT_EQ(h.unlink(pending), -104);
  ASSERT_TRUE(h.control(0x02, 3, 0, 0x81, 0, nullptr, &r));  // SET_FEATURE(halt) on 0x81
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(h.bulk_in(1, 512, &r));
  EXPECT_EQ(r.status, -32) << "a halted endpoint";
  ASSERT_TRUE(h.control(0x02, 1, 0, 0x81, 0, nullptr, &r));  // CLEAR_FEATURE(halt)
  EXPECT_EQ(r.status, 0);
  std::vector<uint8_t> out = {1, 2, 3};
  uint32_t in_seq = h.submit(1, true, nullptr, nullptr, 512);
  ASSERT_TRUE(h.bulk_out(1, out, &r));
  ASSERT_TRUE(h.wait(in_seq, &r));
  EXPECT_EQ(r.data, out);
}

TEST_F(usb_fixture, HostResetMidTransferReenumeratesAndKeepsTheConfiguration) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  const uint32_t resets = drv.d.resets;
  uint32_t pending = h.submit(1, true, nullptr, nullptr, 512);
  ASSERT_TRUE(h.control(0x23, 3, 4, 1, 0, nullptr, &r));  // SET_FEATURE(PORT_RESET)
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(h.wait(pending, &r));
  EXPECT_EQ(r.status, -104) << "the reset ended the transfer";
  EXPECT_GT(drv.d.resets, resets);
  std::vector<uint8_t> out = {9, 8, 7};
  uint32_t in_seq = h.submit(1, true, nullptr, nullptr, 512);
  ASSERT_TRUE(h.bulk_out(1, out, &r));
  EXPECT_EQ(r.status, 0) << "configured again after the reset";
  ASSERT_TRUE(h.wait(in_seq, &r));
  EXPECT_EQ(r.data, out);
}

TEST_F(usb_fixture, RemoteWakeUpResumesASuspendedBus) {
  board_usb_host_suspend(1);
  const int64_t end = now_ms() + 60000;
  while (drv.d.suspends == 0 && now_ms() < end) std::this_thread::yield();
  ASSERT_EQ(drv.d.suspends, 1u);
  EXPECT_EQ((rd(BOARD_USB_DSTS) >> 18) & 0xF, 3u);
  wr(BOARD_USB_DCTL, (rd(BOARD_USB_DCTL) & ~(0xFu << 5)) | 8u << 5);
  EXPECT_EQ(board_usb_remote_wakeups(), 1u);
  EXPECT_EQ((rd(BOARD_USB_DSTS) >> 18) & 0xF, 0u) << "back in U0";
  while (drv.d.link_changes == 0 && now_ms() < end) std::this_thread::yield();
  EXPECT_EQ(drv.d.link_changes, 1u);
}

TEST_F(usb_fixture, BrokenPeersAreClosedAndTheFirmwareSeesTheHostGo) {
  {
    usbip_host h;
    ASSERT_TRUE(h.connect(port_now()));
    const uint8_t bad_version[8] = {0x01, 0x06, 0x80, 0x05, 0, 0, 0, 0};
    ASSERT_TRUE(h.send_raw(bad_version, sizeof bad_version));
    EXPECT_TRUE(h.closed_by_peer());
  }
  {
    usbip_host h;
    ASSERT_TRUE(h.connect(port_now()));
    usbip_device d;
    EXPECT_EQ(h.import("9-9", &d), 1) << "no such bus id";
  }
  usbip_host h;
  import(h);
  usbip_host second;
  ASSERT_TRUE(second.connect(port_now()));
  usbip_device d;
  EXPECT_EQ(second.import(BOARD_USB_BUSID, &d), 1) << "in use";
  // A transfer length beyond any buffer closes the importer's connection;
  // with VBUS held up the device stays on the bus and its port is reset.
  const uint32_t resets = drv.d.resets, disconnects = drv.d.disconnects;
  uint8_t m[48] = {};
  m[3] = 1;     // CMD_SUBMIT
  m[7] = 1;     // seq
  m[10] = 1;    // devid 1-1
  m[11] = 1;
  m[24] = 0x7F;  // transfer_buffer_length far beyond the limit
  ASSERT_TRUE(h.send_raw(m, sizeof m));
  EXPECT_TRUE(h.closed_by_peer());
  const int64_t end = now_ms() + 60000;
  while (drv.d.resets == resets && now_ms() < end) std::this_thread::yield();
  EXPECT_GT(drv.d.resets, resets) << "the firmware sees the host go";
  EXPECT_EQ(drv.d.disconnects, disconnects) << "VBUS stayed up";
}

TEST_F(usb_fixture, ConnectionDroppedMidUrbResetsThePortAndTheServerGoesOn) {
  const uint32_t resets = drv.d.resets, disconnects = drv.d.disconnects;
  {
    usbip_host h;
    import(h);
    usbip_ret r;
    ASSERT_TRUE(h.set_configuration(1, &r));
    ASSERT_NE(h.submit(1, true, nullptr, nullptr, 512), 0u);
    // Half a command, then gone.
    const uint8_t half[20] = {0, 0, 0, 1};
    ASSERT_TRUE(h.send_raw(half, sizeof half));
  }
  const int64_t end = now_ms() + 60000;
  while (drv.d.resets == resets && now_ms() < end) std::this_thread::yield();
  EXPECT_GT(drv.d.resets, resets);
  EXPECT_EQ(drv.d.disconnects, disconnects) << "VBUS stayed up";
  // The device stays listed, and the board enumerates it again.
  std::vector<usbip_device> devs;
  ASSERT_TRUE(usbip_devlist(port_now(), &devs));
  EXPECT_EQ(devs.size(), 1u);
  while (!board_usb_enumerated() && now_ms() < end) std::this_thread::yield();
  ASSERT_TRUE(board_usb_enumerated());
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
}

// An IN URB costs its host 48 bytes and the board its whole buffer: the
// buffers one host's waiting URBs hold are bounded, a URB past the bound
// fails with -ENOMEM, and a URB that goes makes room for the next.
TEST_F(usb_fixture, TheBuffersOfAHostsWaitingUrbsAreBounded) {
  usbip_host h;
  import(h);
  usbip_ret r;
  ASSERT_TRUE(h.set_configuration(1, &r));
  ASSERT_EQ(r.status, 0);
  std::vector<uint32_t> seqs;
  for (int i = 0; i < 64; i++) seqs.push_back(h.submit(1, true, nullptr, nullptr, BOARD_USB_MAX_TRANSFER));
  // One connection is served in order: the URBs before this answer are taken.
  ASSERT_TRUE(h.get_descriptor(1, 0, 18, &r));
  std::vector<uint32_t> waiting;
  size_t refused = 0;
  for (uint32_t seq : seqs) {
    if (!h.wait(seq, &r, 0)) {
      EXPECT_EQ(refused, 0u) << "a URB after a refused one waits";
      waiting.push_back(seq);
      continue;
    }
    EXPECT_EQ(r.status, -12);
    refused++;
  }
  EXPECT_GE(waiting.size(), 8u) << "a host keeps megabytes waiting";
  ASSERT_GT(refused, 0u);
  ASSERT_EQ(h.unlink(waiting.front()), -104);
  waiting.erase(waiting.begin());
  const uint32_t again = h.submit(1, true, nullptr, nullptr, BOARD_USB_MAX_TRANSFER);
  ASSERT_TRUE(h.get_descriptor(1, 0, 18, &r));
  EXPECT_FALSE(h.wait(again, &r, 0)) << "the unlinked URB's room is taken again";
  waiting.push_back(again);
  const std::vector<uint8_t> out = {5, 6, 7};
  ASSERT_TRUE(h.bulk_out(1, out, &r));
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(h.wait(waiting.front(), &r));
  EXPECT_EQ(r.data, out) << "the oldest waiting URB";
}

// The host gives up a control transfer the device has not answered yet and
// sends the next setup: the late data stage ends with the setup-pending
// status, and the new request is answered.
TEST_F(usb_fixture, ASetupAfterAnAbandonedControlTransferEndsItsLateDataStage) {
  usbip_host h;
  import(h);
  const uint8_t vendor[8] = {0xC0, 0x55, 0, 0, 0, 0, 4, 0};
  uint32_t slow = h.submit(0, true, vendor, nullptr, 4);
  ASSERT_NE(slow, 0u);
  const int64_t end = now_ms() + 60000;
  while (!drv.d.deferred && now_ms() < end) std::this_thread::yield();
  ASSERT_TRUE(drv.d.deferred) << "the setup reached the device";
  EXPECT_EQ(h.unlink(slow), -104);
  const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  uint32_t next = h.submit(0, true, get_device, nullptr, 18);
  drv.d.release_deferred = true;
  usbip_ret r;
  ASSERT_TRUE(h.wait(next, &r));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.data.size(), 18u);
  EXPECT_EQ(memcmp(r.data.data(), kDeviceDesc, 18), 0) << "not the late answer of the abandoned request";
}

// Garbage from many peers, some after a valid import: every connection is
// answered or closed, and the server still lists the device afterwards.
TEST_F(usb_fixture, RandomBytesFromPeersLeaveTheServerWhole) {
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (uint8_t)(seed >> 16);
  };
  for (int round = 0; round < 60; round++) {
    usbip_host h;
    ASSERT_TRUE(h.connect(port_now()));
    if (round % 3 == 0) {
      usbip_device d;
      if (h.import(BOARD_USB_BUSID, &d) != 0) continue;
    }
    std::vector<uint8_t> junk(48 + next() % 64);
    for (uint8_t &b : junk) b = next();
    if (round % 2 == 0) {
      junk[0] = 0;  // a command the server knows, with random fields
      junk[1] = 0;
      junk[2] = 0;
      junk[3] = (uint8_t)(1 + next() % 2);
    }
    h.send_raw(junk.data(), junk.size());
    h.close();
  }
  // An import is the cable plugged in again after the last host left.
  usbip_host h;
  ASSERT_TRUE(h.connect(port_now()));
  ASSERT_EQ(h.import(BOARD_USB_BUSID, nullptr), 0);
  usbip_ret r;
  ASSERT_TRUE(h.get_descriptor(1, 0, 18, &r));
  EXPECT_EQ(r.status, 0);
}

}  // namespace

// The status of the OP_REP_IMPORT on a raw connection, or -1 when none
// came within the bound.
int import_status(int fd, int timeout_ms) {
  uint8_t head[8];
  size_t got = 0;
  const int64_t end = now_ms() + timeout_ms;
  while (got < sizeof head && now_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, head + got, sizeof head - got);
    if (n <= 0) return -1;
    got += (size_t)n;
  }
  if (got < sizeof head) return -1;
  return (int)((uint32_t)head[4] << 24 | (uint32_t)head[5] << 16 | (uint32_t)head[6] << 8 | head[7]);
}

// A host detaches and the next one's import reaches the server before the
// first one's end has been read: the one that left does not hold the
// device (it was refused as in use).
TEST_F(usb_fixture, AnImporterThatClosedDoesNotHoldTheDeviceAgainstTheNext) {
  // The next host's connection takes a slot of the server's below the
  // first one's: one held while the first host imports, then let go.
  usbip_host placeholder;
  ASSERT_TRUE(placeholder.connect(port_now()));
  usbip_host first;
  import(first);
  const uint8_t devlist[8] = {0x01, 0x11, 0x80, 0x05};  // OP_REQ_DEVLIST: answered, then closed
  ASSERT_TRUE(placeholder.send_raw(devlist, sizeof devlist));
  ASSERT_TRUE(placeholder.closed_by_peer());
  usbip_host next;
  ASSERT_TRUE(next.connect(port_now()));
  // A device list asked after the connection is answered once the server
  // has taken that connection, and leaves it waiting in its poll.
  std::vector<usbip_device> devs;
  ASSERT_TRUE(usbip_devlist(port_now(), &devs));
  uint8_t req[8 + 32] = {0x01, 0x11, 0x80, 0x03};  // OP_REQ_IMPORT
  memcpy(req + 8, BOARD_USB_BUSID, sizeof BOARD_USB_BUSID);
  {
    // The server, held, wakes for the request and finds the first host's
    // end only when it reads again.
    board_lock_guard hold;
    ASSERT_TRUE(next.send_raw(req, sizeof req));
    first.close();
  }
  EXPECT_EQ(import_status(next.fd(), 60000), 0) << "refused while nobody holds the device";
}
