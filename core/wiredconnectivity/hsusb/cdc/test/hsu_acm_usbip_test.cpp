// The ACM function on the communication-class layer, end to end through the
// controller driver, the board's controller and the tests' USB/IP host: its
// descriptors, the class requests with their refusals, data both ways,
// SERIAL_STATE, the encapsulated response read in parts, a read chain
// completed by its time-out scans, a read shorter than the packet the host
// sends, and a read the controller refuses.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "board_control.h"
#include "board_usb.h"
#include "hsu_acm.h"
#include "hsu_cdc.h"
#include "hsu_core.h"
#include "hsu_os.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"
#include "snps_dcd.h"
#include "hsu_usbip_fixture.h"
#include "usbip_host.h"

namespace {

constexpr int32_t kEpipe = -32;
using hsutf::on_host;

// What the serial side saw; written in the stack's completion context.
struct serial_app {
  cdc_ctx_t *ctx = nullptr;
  uint32_t flags = 0, caps = ACM_CAP_LINE_CODING | 0x30;
  std::atomic<int> enables{0}, line_codings{0}, control_states{0}, serial_done{0}, encap_done{0};
  std::atomic<int> control_value{-1};
  std::atomic<int> breaks{0}, break_value{-1};
  acm_line_coding coding{};
  std::mutex m;
  std::string rx;
  std::atomic<int> reads{0};
  // The reads queued: read_count buffers of read_size bytes with the time-out,
  // queued again after each completed chain when requeue is set.
  uint32_t read_count = 1, read_size = 64, read_timeout = 0;
  bool requeue = true;
  uint8_t rx_bufs[3][600];
  std::vector<cdc_iostatus_t> statuses;
  std::vector<uint32_t> sizes;
  int encap_status = 99;
  uint32_t encap_sent = 0;
};
serial_app *g_app;

void queue_read() {
  void *bufs[3];
  uint32_t sizes[3];
  for (uint32_t i = 0; i < g_app->read_count; i++) {
    bufs[i] = g_app->rx_bufs[i];
    sizes[i] = g_app->read_size;
  }
  cdc_read_multiple(g_app->ctx, bufs, sizes, g_app->read_count, g_app->read_timeout);
}

int enabled(cdc_appctx_t) {
  g_app->enables++;
  queue_read();
  return 0;
}
void read_done(cdc_iostatus_t *st, void **bufs, uint32_t *sizes, uint32_t n, cdc_appctx_t) {
  {
    std::lock_guard<std::mutex> l(g_app->m);
    for (uint32_t i = 0; i < n; i++) {
      g_app->statuses.push_back(st[i]);
      g_app->sizes.push_back(sizes[i]);
      if (st[i] == CDC_TRANSFER_OK) g_app->rx.append(static_cast<char *>(bufs[i]), sizes[i]);
    }
  }
  g_app->reads++;
  if (st[0] == CDC_TRANSFER_OK && g_app->requeue) queue_read();
}
void write_done(cdc_iostatus_t *, void **, uint32_t *, uint32_t, cdc_appctx_t) {}
int set_coding(const acm_line_coding *c, cdc_appctx_t) {
  g_app->coding = *c;
  g_app->line_codings++;
  return 0;
}
int get_coding(uint8_t *reply, cdc_appctx_t) {
  memcpy(reply, &g_app->coding, 7);
  return 0;
}
int control_state(uint16_t v, cdc_appctx_t) {
  g_app->control_value = v;
  g_app->control_states++;
  return 0;
}
int send_break(uint16_t duration, cdc_appctx_t) {
  g_app->break_value = duration;
  g_app->breaks++;
  return 0;
}
void serial_state_done(cdc_iostatus_t, cdc_appctx_t) { g_app->serial_done++; }
void encap_done(cdc_iostatus_t st, uint32_t sent, cdc_appctx_t) {
  g_app->encap_status = st;
  g_app->encap_sent = sent;
  g_app->encap_done++;
}

int app_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, cdc_init_info_t *info, cdc_appctx_t *, uint8_t) {
  g_app->ctx = ctx;
  cbs->enabled_h = enabled;
  cbs->read_multi_complete_h = read_done;
  cbs->write_multi_complete_h = write_done;
  cbs->set_line_coding_h = set_coding;
  cbs->get_line_coding_h = get_coding;
  cbs->set_control_line_state_h = control_state;
  cbs->send_break_h = send_break;
  cbs->serial_state_comp_h = serial_state_done;
  cbs->encap_response_comp_h = encap_done;
  info->flags = g_app->flags;
  info->capabilities = g_app->caps;
  return 0;
}

fd_instance_t g_acm = {FD_TYPE_ACM, 1, nullptr};

struct acm_usbip : hsutf::usbip_fixture {
  serial_app app;

  void SetUp() override {
    g_app = &app;
    memset(app.rx_bufs, 0xEE, sizeof app.rx_bufs);
    cdc_acm_set_app_init(app_init);
    hsutf::make_params(0x9002);
    hsutf::g_config = {1, &g_acm, nullptr, 0, 250};
  }
  void TearDown() override { cdc_acm_set_app_init(nullptr); }
};

bool contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(acm_usbip, ClassRequestsDataAndSerialState) {
  hsupt::with_usb_platform([this] {
    bring_up();
    const std::vector<uint8_t> cfg = config();
    std::string why;
    EXPECT_TRUE(usb_config_check(cfg, &why)) << why;
    EXPECT_EQ(cfg[4], 2) << "a control and a data interface";
    EXPECT_TRUE(contains(cfg, {8, 0x0B, 0, 2, 2, 2, 1, 0})) << "the association of both, as its control interface";
    EXPECT_TRUE(contains(cfg, {9, 4, 0, 0, 1, 2, 2, 1}));
    EXPECT_TRUE(contains(cfg, {9, 4, 1, 0, 2, 0x0A, 0, 0}));
    EXPECT_TRUE(contains(cfg, {5, 0x24, 0, 0x10, 1, 4, 0x24, 2, 2, 5, 0x24, 1, 3, 1, 5, 0x24, 6, 0, 1}))
        << "header, ACM (line coding), call management (both bits) and union";
    ASSERT_NE(ep_notify, 0);
    ASSERT_NE(ep_in, 0);
    ASSERT_NE(ep_out, 0);
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.enables == 1; }));

    const uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};  // 115200 8N1
    EXPECT_EQ(ctl(0x21, 0x20, 0, 0, 7, coding).status, 0);
    EXPECT_EQ(app.line_codings, 1);
    EXPECT_EQ(app.coding.rate, 115200u);
    EXPECT_EQ(app.coding.data_bits, 8);
    EXPECT_EQ(ctl(0x21, 0x20, 0, 0, 6, coding).status, kEpipe) << "line coding of six bytes";
    EXPECT_EQ(app.line_codings, 1) << "a refused request reaches nobody";
    usbip_ret r = ctl(0xA1, 0x21, 0, 0, 7);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, std::vector<uint8_t>(coding, coding + 7));
    EXPECT_EQ(ctl(0xA1, 0x21, 0, 0, 64).status, kEpipe) << "GET_LINE_CODING asks for other than 7 bytes";
    EXPECT_EQ(ctl(0x21, 0x22, 3, 0, 0).status, 0);
    EXPECT_EQ(app.control_value, 3) << "DTR and RTS as the host set them";
    EXPECT_EQ(ctl(0x21, 0x23, 100, 0, 0).status, kEpipe) << "SEND_BREAK without its capability";
    EXPECT_EQ(ctl(0x21, 0x24, 0, 0, 0).status, kEpipe) << "an unknown class request";
    EXPECT_EQ(ctl(0x21, 0x02, 1, 0, 2, coding).status, kEpipe) << "comm features not offered";
    EXPECT_EQ(ctl(0x21, 0x22, 1, 0, 0).status, 0) << "endpoint 0 serves on after the refusals";
    EXPECT_EQ(app.control_value, 1);

    // Host to device: the read chain takes it and is queued again.
    EXPECT_EQ(out(ep_out, {'A', 'T', '\r'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.reads >= 1; }));
    {
      std::lock_guard<std::mutex> l(app.m);
      EXPECT_EQ(app.rx, "AT\r");
    }
    // Device to host, in a chain of two writes.
    {
      hsu_giant_guard hold;
      char a[] = "\r\nOK", b[] = "\r\n";
      void *bufs[2] = {a, b};
      const uint32_t sizes[2] = {4, 2};
      ASSERT_EQ(cdc_write_multiple(app.ctx, bufs, sizes, 2, 0), 0);
    }
    std::string got;
    while (got.size() < 6) {
      r = in(ep_in, 512);
      ASSERT_EQ(r.status, 0);
      got.append(r.data.begin(), r.data.end());
    }
    EXPECT_EQ(got, "\r\nOK\r\n");

    // SERIAL_STATE: DCD and DSR.
    {
      hsu_giant_guard hold;
      ASSERT_EQ(acm_notify_serial_state(app.ctx, 0x0003), 0);
    }
    r = in(ep_notify, 64);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 3, 0}));
    EXPECT_TRUE(hsupt::wait_for([&] { return app.serial_done == 1; }));
    take_down();
  }, hsupt::controller::driver);
}

// SEND_BREAK is the break capability's alone: a function that declares line
// coding but not the break bit refuses it and its handler hears nothing;
// one with the break bit takes it, with or without line coding.
TEST_F(acm_usbip, SendBreakNeedsTheBreakCapabilityWhateverTheLineCodingBitSays) {
  const struct {
    uint32_t caps;
    bool taken;
  } rows[] = {
      {ACM_CAP_LINE_CODING | 0x30, false},
      {ACM_CAP_LINE_CODING | ACM_CAP_COMM_FEATURE | ACM_CAP_NETWORK_CONNECTION, false},
      {0, false},
      {ACM_CAP_SEND_BREAK, true},
      {ACM_CAP_SEND_BREAK | ACM_CAP_LINE_CODING | 0x30, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.caps);
    app.caps = row.caps;
    app.breaks = 0;
    app.break_value = -1;
    hsupt::with_usb_platform([&] {
      bring_up();
      config();
      ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
      EXPECT_EQ(ctl(0x21, 0x23, 250, 0, 0).status, row.taken ? 0 : kEpipe);
      EXPECT_EQ(app.breaks, row.taken ? 1 : 0);
      EXPECT_EQ(app.break_value, row.taken ? 250 : -1);
      EXPECT_EQ(ctl(0x21, 0x23, 0xFFFF, 0, 0).status, row.taken ? 0 : kEpipe) << "the longest break";
      EXPECT_EQ(app.break_value, row.taken ? 0xFFFF : -1);
      take_down();
    }, hsupt::controller::driver);
  }
}

TEST_F(acm_usbip, EncapsulatedResponseReadInParts) {
  hsupt::with_usb_platform([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.enables == 1; }));
    usbip_ret r = ctl(0xA1, 0x01, 0, 0, 64);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data.empty()) << "nothing pending: an empty data stage";

    std::vector<uint8_t> resp = {0x78, 0x56, 0x34, 0x12};
    for (int i = 0; i < 100; i++) resp.push_back((uint8_t)i);
    {
      hsu_giant_guard hold;
      ASSERT_EQ(cdc_send_encap_response(app.ctx, resp.data(), (uint32_t)resp.size()), 0);
      EXPECT_EQ(cdc_send_encap_response(app.ctx, resp.data(), (uint32_t)resp.size()), -16) << "one at a time";
      EXPECT_EQ(cdc_send_encap_response(app.ctx, resp.data(), 0), -22);
    }
    // RESPONSE_AVAILABLE carries the sequence number; the busy send above
    // found it still in flight and sent no second one.
    r = in(ep_notify, 64);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xA1, 0x01, 0, 0, 1, 0, 4, 0, 0x78, 0x56, 0x34, 0x12}));
    r = ctl(0xA1, 0x01, 0, 0, 64);
    ASSERT_EQ(r.data.size(), 64u);
    EXPECT_EQ(app.encap_done, 0) << "the host has not read it all";
    r = ctl(0xA1, 0x01, 0, 0, 64);
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[35], 99);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.encap_done == 1; }));
    EXPECT_EQ(app.encap_status, 0);
    EXPECT_EQ(app.encap_sent, 100u);
    EXPECT_TRUE(ctl(0xA1, 0x01, 0, 0, 64).data.empty()) << "idle again";
    take_down();
  }, hsupt::controller::driver);
}

// Under a time-out the chain's reads raise no event of their own (no IOC,
// CSP carries a short packet on to the next one): only the time-out's scans
// find what came, however many scans found nothing before.
TEST_F(acm_usbip, AReadChainWithATimeOutIsScannedUntilItsDataCome) {
  app.read_count = 3;
  app.read_size = 512;
  app.read_timeout = 10;
  app.requeue = false;
  hsupt::with_usb_platform([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.enables == 1; }));
    hsu_os_delay_ms(50);  // board time: the time-out's scans find nothing
    EXPECT_EQ(app.reads, 0);
    EXPECT_EQ(out(ep_out, {'A', 'T', '\r'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.reads >= 1; })) << "no scan after the empty ones";
    {
      std::lock_guard<std::mutex> l(app.m);
      EXPECT_EQ(app.rx, "AT\r");
      EXPECT_EQ(app.sizes, std::vector<uint32_t>{3}) << "the chain's first read; the others wait in the ring";
    }
    take_down();
  }, hsupt::controller::driver);
}

// The controller takes a 100-byte read as a whole 512-byte packet: what it
// may write has room in the request's buffer, and the caller's buffer gets
// no more than its 100 bytes.
TEST_F(acm_usbip, AReadShorterThanThePacketTakesNoMoreThanItsBuffer) {
  app.read_size = 100;
  app.requeue = false;
  hsupt::with_usb_platform([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.enables == 1; }));
    {
      hsu_giant_guard hold;
      const request_t *r = app.ctx->out_pipe->req_queue;
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->transfer_size, 100u);
      EXPECT_GE(r->buffer_size, r->transfer_size + r->out_roundup) << "the controller may write past the buffer";
    }
    EXPECT_EQ(out(ep_out, std::vector<uint8_t>(512, 'x')).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.reads == 1; }));
    {
      std::lock_guard<std::mutex> l(app.m);
      EXPECT_EQ(app.sizes, std::vector<uint32_t>{100});
      EXPECT_EQ(app.statuses, std::vector<cdc_iostatus_t>{CDC_TRANSFER_ERROR}) << "the bytes past the buffer are lost";
    }
    EXPECT_EQ(app.rx_bufs[0][99], 'x');
    EXPECT_EQ(app.rx_bufs[0][100], 0xEE) << "written past the caller's buffer";
    EXPECT_EQ(app.rx_bufs[0][511], 0xEE);
    take_down();
  }, hsupt::controller::driver);
}

// A hung controller refuses the read's Start Transfer: the read goes back
// to the layer, which frees it, and nothing of it stays with the core's
// pipe or the driver's ring, so that the next read and an abort find the
// endpoint as it was.
TEST_F(acm_usbip, AReadTheControllerRefusesLeavesNothingBehind) {
  app.requeue = false;
  hsupt::with_usb_platform([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.enables == 1; }));
    EXPECT_EQ(out(ep_out, {'A'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.reads == 1; })) << "the read queued at enable";
    {
      hsu_giant_guard hold;
      pipe_desc_t *pipe = app.ctx->out_pipe;
      const snps_dcd_ep *ep = static_cast<const snps_dcd_ep *>(pipe->dcd_handle);
      ASSERT_NE(ep, nullptr);
      board_usb_hold_commands(1);
      void *b = app.rx_bufs[0];
      uint32_t n = 64;
      EXPECT_EQ(cdc_read_multiple(app.ctx, &b, &n, 1, 0), SNPS_DCD_TIMEOUT);
      board_usb_hold_commands(0);
      EXPECT_EQ(pipe->req_queue, nullptr) << "the freed read is still in the pipe's queue";
      ASSERT_EQ(ep->rings[0].chain, nullptr) << "the freed read is still in the ring";
      for (uint8_t i = 0; i + 1 < ep->rings[0].size; i++)
        EXPECT_EQ(ep->rings[0].trbs[i].ctrl & SNPS_TRB_HWO, 0u) << "TRB " << (int)i << " still the controller's";
      ASSERT_EQ(cdc_read_multiple(app.ctx, &b, &n, 1, 0), 0) << "the next read";
    }
    EXPECT_EQ(out(ep_out, {'B'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.reads == 2; }));
    {
      std::lock_guard<std::mutex> l(app.m);
      EXPECT_EQ(app.rx, "AB");
    }
    {
      hsu_giant_guard hold;
      void *b = app.rx_bufs[0];
      uint32_t n = 64;
      ASSERT_EQ(cdc_read_multiple(app.ctx, &b, &n, 1, 0), 0);
      EXPECT_EQ(cdc_abort_read(app.ctx), 0);
    }
    EXPECT_EQ(app.reads, 3) << "the abort completes the one read it holds, once";
    take_down();
  }, hsupt::controller::driver);
}

// On the bulk IN endpoint a refused write was to grow the running
// transfer (Update Transfer): the write before it stays in the ring and
// goes out, the refused one does not.
TEST_F(acm_usbip, AWriteTheControllerRefusesLeavesTheOneBeforeItInTheRing) {
  hsupt::with_usb_platform([this] {
    bring_up();
    config();
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.enables == 1; }));
    char x[] = "X", y[] = "Y", z[] = "Z";
    uint32_t one = 1;
    {
      hsu_giant_guard hold;
      void *b = x;
      ASSERT_EQ(cdc_write_multiple(app.ctx, &b, &one, 1, 0), 0);
      const snps_dcd_ep *ep = static_cast<const snps_dcd_ep *>(app.ctx->in_pipe->dcd_handle);
      ASSERT_NE(ep, nullptr);
      const request_t *first = ep->rings[0].chain;
      ASSERT_NE(first, nullptr);
      const uint8_t enqueue = ep->rings[0].enqueue;
      board_usb_hold_commands(1);
      b = y;
      EXPECT_EQ(cdc_write_multiple(app.ctx, &b, &one, 1, 0), SNPS_DCD_TIMEOUT);
      board_usb_hold_commands(0);
      EXPECT_EQ(ep->rings[0].chain, first);
      EXPECT_EQ(first->next_chain, nullptr) << "the freed write is still in the ring";
      EXPECT_EQ(ep->rings[0].enqueue, enqueue);
      EXPECT_EQ(ep->rings[0].trbs[enqueue].ctrl & SNPS_TRB_HWO, 0u) << "its TRB is still the controller's";
    }
    usbip_ret r = in(ep_in, 512);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "X");
    {
      hsu_giant_guard hold;
      void *b = z;
      ASSERT_EQ(cdc_write_multiple(app.ctx, &b, &one, 1, 0), 0);
    }
    r = in(ep_in, 512);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "Z");
    take_down();
  }, hsupt::controller::driver);
}

}  // namespace
