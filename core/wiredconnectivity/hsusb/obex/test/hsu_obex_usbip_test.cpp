// The OBEX function on the communication-class layer, end to end through the
// controller driver, the board's controller and the tests' USB/IP host: its
// descriptors, the enable that waits for the data interface's setting 1, one
// disable per enabled period, the class requests left to the application,
// and data both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hsu_cdc.h"
#include "hsu_obex.h"
#include "hsu_usbip_fixture.h"

namespace {

constexpr int32_t kEpipe = -32;

struct obex_app {
  cdc_ctx_t *ctx = nullptr;
  uint32_t flags = 0;
  bool with_class_callback = true;
  std::atomic<int> enables{0}, disables{0}, class_requests{0}, reads{0};
  std::atomic<int> last_request{-1}, last_index{-1};
  std::mutex m;
  std::string rx;
  uint8_t rx_buf[64];
};
obex_app *g_app;

void queue_read() {
  void *b = g_app->rx_buf;
  uint32_t n = sizeof g_app->rx_buf;
  cdc_read_multiple(g_app->ctx, &b, &n, 1, 0);
}
int enabled(cdc_appctx_t) {
  g_app->enables++;
  queue_read();
  return 0;
}
int disabled(cdc_appctx_t) {
  g_app->disables++;
  return 0;
}
void read_done(cdc_iostatus_t *st, void **bufs, uint32_t *sizes, uint32_t n, cdc_appctx_t) {
  for (uint32_t i = 0; i < n; i++)
    if (st[i] == CDC_TRANSFER_OK) {
      std::lock_guard<std::mutex> l(g_app->m);
      g_app->rx.append(static_cast<char *>(bufs[i]), sizes[i]);
    }
  g_app->reads++;
  if (st[0] == CDC_TRANSFER_OK) queue_read();
}
void write_done(cdc_iostatus_t *, void **, uint32_t *, uint32_t, cdc_appctx_t) {}
int class_request(uint8_t request, uint16_t, uint16_t index, uint16_t, cdc_appctx_t ctx) {
  g_app->last_request = request;
  g_app->last_index = index;
  g_app->class_requests++;
  if (ctx != g_app) return -1;  // the application's own context comes back
  return cdc_send_status(g_app->ctx);
}

int app_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, obex_class_request_fn *cls, cdc_init_info_t *info,
             cdc_appctx_t *app_ctx, uint8_t) {
  g_app->ctx = ctx;
  *app_ctx = g_app;
  cbs->enabled_h = enabled;
  cbs->disabled_h = disabled;
  cbs->read_multi_complete_h = read_done;
  cbs->write_multi_complete_h = write_done;
  *cls = g_app->with_class_callback ? class_request : nullptr;
  info->flags = g_app->flags;
  return 0;
}

fd_instance_t g_obex = {FD_TYPE_OBEX, 1, nullptr};

struct obex_usbip : hsutf::usbip_fixture {
  obex_app app;

  void SetUp() override {
    g_app = &app;
    cdc_obex_set_app_init(app_init);
    hsutf::make_params(0x9003);
    hsutf::g_config = {1, &g_obex, nullptr, 0, 250};
  }
  void TearDown() override { cdc_obex_set_app_init(nullptr); }
};

bool contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(obex_usbip, TheApplicationHearsOfTheFunctionInSetting1AndOfItsLossOnce) {
  hsupt::with_usb_platform([this] {
    bring_up();
    const std::vector<uint8_t> cfg = config();
    std::string why;
    EXPECT_TRUE(usb_config_check(cfg, &why)) << why;
    EXPECT_EQ(cfg[4], 2) << "a control and a data interface";
    EXPECT_TRUE(contains(cfg, {9, 4, 0, 0, 0, 2, 0x0B, 0})) << "the OBEX subclass, no notification endpoint";
    EXPECT_TRUE(contains(cfg, {5, 0x24, 0, 0x10, 1, 5, 0x24, 0x15, 0, 1, 5, 0x24, 6, 0, 1}))
        << "header, OBEX 1.00 and union";
    EXPECT_TRUE(contains(cfg, {9, 4, 1, 0, 0, 0x0A, 0, 0})) << "data setting 0 without endpoints";
    EXPECT_TRUE(contains(cfg, {9, 4, 1, 1, 2, 0x0A, 0, 0})) << "data setting 1 with both";
    EXPECT_EQ(ep_notify, 0);
    ASSERT_NE(ep_in, 0);
    ASSERT_NE(ep_out, 0);

    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    EXPECT_EQ(app.enables, 0) << "the data interface is in setting 0";
    ASSERT_EQ(ctl(0x01, 11, 1, 1, 0).status, 0);  // SET_INTERFACE(1, 1)
    ASSERT_TRUE(hsupt::wait_for([&] { return app.enables == 1; }));

    EXPECT_EQ(ctl(0x21, 0x42, 7, 0, 0).status, 0);
    EXPECT_EQ(app.class_requests, 1);
    EXPECT_EQ(app.last_request, 0x42);
    EXPECT_EQ(app.last_index, 0);

    EXPECT_EQ(out(ep_out, {'h', 'x'}).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.reads >= 1; }));
    {
      std::lock_guard<std::mutex> l(app.m);
      EXPECT_EQ(app.rx, "hx");
    }
    {
      hsu_giant_guard hold;
      char a[] = "frame";
      void *bufs[1] = {a};
      const uint32_t sizes[1] = {5};
      ASSERT_EQ(cdc_write_multiple(app.ctx, bufs, sizes, 1, 0), 0);
    }
    const usbip_ret r = in(ep_in, 512);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "frame");

    // Back to setting 0, then the configuration goes: one loss.
    ASSERT_EQ(ctl(0x01, 11, 0, 1, 0).status, 0);
    EXPECT_EQ(app.disables, 1);
    ASSERT_EQ(ctl(0x00, 9, 0, 0, 0).status, 0);
    EXPECT_EQ(app.disables, 1) << "a second disable without an enable reaches nobody";
    take_down();
  }, hsupt::controller::driver);
}

TEST_F(obex_usbip, WithoutAClassCallbackAClassRequestStalls) {
  app.with_class_callback = false;
  app.flags = CDC_INIT_SINGLE_INTERFACE | CDC_INIT_VENDOR_SPECIFIC_CLASS | CDC_INIT_NO_CLASS_DESC |
              CDC_INIT_NO_ALT_SETTINGS;
  hsupt::with_usb_platform([this] {
    bring_up();
    const std::vector<uint8_t> cfg = config();
    EXPECT_EQ(cfg[4], 1) << "one vendor-class interface";
    ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
    ASSERT_TRUE(hsupt::wait_for([&] { return app.enables == 1; })) << "no alternate setting to wait for";
    EXPECT_EQ(ctl(0x21, 0x42, 0, 0, 0).status, kEpipe);
    EXPECT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0) << "endpoint 0 serves on after the refusal";
    take_down();
  }, hsupt::controller::driver);
}

}  // namespace
