// rspcom's serial transport over a fake USB serial driver on port 0x21D,
// opened through the device mapper's service 17: DTR connects and
// disconnects, received chunks reach the core through the deferred
// routine and are acknowledged through the driver, writes need DTR high,
// and the opens of other ports or with the enable flag clear do nothing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "kernel_fixture.h"
#include "mproc_test_env.h"
#include "rdm.h"
#include "rspcom.h"
#include "sio.h"
#include "sio_internal.h"
#include "sysdrv_test_env.h"
#include "vekt.h"

namespace {

constexpr const char *kFile = "rspcom_xport_sio_test.cpp";

struct fake_driver {
  int opens = 0;
  sio_open_type seen_open{};
  std::vector<uint32_t> ioctls;
  void (*dtr_cb)(void) = nullptr;
  uint8_t dtr = 0;
  std::string transmitted;
  int transmits = 0;
  int closes = 0;
} *g_fake;

sio_status fake_open(sio_open_type *o) {
  g_fake->opens++;
  g_fake->seen_open = *o;
  return SIO_OPEN_OK;
}
void fake_close(sio_stream_id, sio_port_id, sio_done_cb done) {
  g_fake->closes++;
  if (done) done();
}
void fake_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  g_fake->ioctls.push_back(cmd);
  if (cmd == SIO_CTL_WATCH_DTR) g_fake->dtr_cb = param->callback;
  if (cmd == SIO_CTL_READ_DTR) *param->state = g_fake->dtr;
}
void fake_transmit(sio_stream_id, sio_port_id, dsm_item_type *chain) {
  g_fake->transmits++;
  for (dsm_item_type *i = chain; i; i = i->next) g_fake->transmitted.append(reinterpret_cast<char *>(i->data), i->used);
  dsm_free_packet(&chain, kFile, __LINE__);
}
constexpr sio_port_driver_fns kFakeFns = {fake_open, fake_close, fake_ioctl, fake_transmit, nullptr,
                                          nullptr,   nullptr,    nullptr,    nullptr,       nullptr};

uint32_t fake_init(sio_register_fn reg) {
  sio_device_registration r{};
  r.driver_available = 1;
  r.driver_list = &kFakeFns;
  r.port_id = SIO_PORT_USB_SER6;
  return reg(&r);
}

struct client {
  std::vector<uint32_t> connects;
  std::vector<std::string> delivered;
  rspcom_handle core = nullptr;
} *g_client;

void on_connect(rspcom_handle, void *, uint32_t connected) { g_client->connects.push_back(connected); }
void on_rx(rspcom_handle, void *, const uint8_t *p, uint32_t n) {
  g_client->delivered.emplace_back(reinterpret_cast<const char *>(p), n);
}

// The workers run ahead of the test's thread; a generous number of
// preemption points lets the deferred routine finish.
template <typename P> bool await(P done) {
  for (int i = 0; i < 2000 && !done(); i++) mpt::settle();
  return done();
}

// The driver receives bytes: a packet onto the stream's receive queue.
void arrive(const std::string &bytes) {
  dsm_item_type *packet = nullptr;
  ASSERT_EQ(dsm_pushdown_tail(&packet, bytes.data(), (uint16_t)bytes.size(), &dsm_small_item_pool, kFile, __LINE__),
            bytes.size());
  dsm_enqueue(g_fake->seen_open.rx_queue, &packet, kFile, __LINE__);
}

std::vector<int32_t> g_done;
void on_done(int32_t status, rdm_service_id, rdm_device_id) { g_done.push_back(status); }

// The mapper moves the service onto device 105 (its port) or off it; the
// handler's report ends the move.
void assign(rdm_device_id device) {
  g_done.clear();
  ASSERT_EQ(rdm_assign_port(RDM_RSP_SRVC, device, on_done, 0), 1u);
  EXPECT_EQ(g_done, std::vector<int32_t>{RDM_DONE_S});
}

void set_dtr(uint8_t level) {
  g_fake->dtr = level;
  ASSERT_NE(g_fake->dtr_cb, nullptr);
  g_fake->dtr_cb();
}

// The stream layer with the fake in the USB driver's slot, the mapper's
// tables with device 105 on the fake's port, rspcom started with the flag
// as given and a client registered when the core is on.
// Unless told otherwise the mapper's start-up opens have run (nothing mapped
// there), so that moves may start.
void with_xport(uint32_t enable, const std::function<void(fake_driver &, client &)> &body, bool opens_first = false) {
  mpt::with_mproc([&] {
    dsm_init();
    fake_driver fake;
    client c;
    g_fake = &fake;
    g_client = &c;
    static const sio_driver_init_fn inits[] = {fake_init, sio_third_party_os_init};
    sio_driver_init_table_set(inits, std::size(inits));
    sio_init();
    const rdm_device_info ser6{RDM_USB_SER6_DEV, "USB SER6", 1, SIO_PORT_USB_SER6};
    rdm_set_device_info(&ser6);
    lldb_server_enable = enable;
    rspcom_reset_state();
    rspcom_init();
    rspcom_xport_sio_init();
    if (enable) {
      const rspcom_client_info ci{nullptr, "lldb", on_connect, on_rx, 0, 0};
      ASSERT_EQ(rspcom_client_register(&ci, &c.core), 0);
    }
    if (!opens_first) rdm_opens_init();
    body(fake, c);
    mpt::settle();
    rspcom_xport_sio_reset_state();
    rspcom_reset_state();
    lldb_server_enable = 0;
    g_fake = nullptr;
    g_client = nullptr;
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
      if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
  });
}

TEST(RspcomSio, DtrHighConnectsAndASplitPacketIsAcknowledgedThroughTheDriver) {
  with_xport(1, [](fake_driver &fake, client &c) {
    assign(RDM_USB_SER6_DEV);
    ASSERT_EQ(fake.opens, 1);
    EXPECT_EQ(fake.seen_open.stream_type, 2);
    EXPECT_EQ(fake.seen_open.stream_mode, 4);
    EXPECT_EQ(fake.seen_open.rx_bitrate, 0x7FFE);
    EXPECT_EQ(fake.seen_open.tx_bitrate, 0x7FFE);
    for (dsm_watermark_type *wm : {fake.seen_open.rx_queue, fake.seen_open.tx_queue}) {
      ASSERT_NE(wm, nullptr);
      EXPECT_EQ(wm->low_mark, 50u);
      EXPECT_EQ(wm->high_mark, 1024u);
      EXPECT_EQ(wm->limit, DSM_WM_NO_PACKET_LIMIT);
    }
    // The stream layer's own flow setting at the open comes first.
    ASSERT_GE(fake.ioctls.size(), 5u);
    EXPECT_EQ(std::vector<uint32_t>(fake.ioctls.end() - 5, fake.ioctls.end()), (std::vector<uint32_t>{8, 0, 10, 4, 6}));
    // Before DTR the host is not there: nothing goes out, and the log says so.
    EXPECT_EQ(rspcom_send_packet(c.core, "OK", 2), RSPCOM_ERR_NOT_CONNECTED);
    bool logged = false;
    for (const std::string &l : sdt::read_log("RSPCOM_INFO"))
      logged |= l.rfind("ERR:XPRT:", 0) == 0 &&
                l.find("Trying send data on not connected port.") != std::string::npos &&
                l.find("state=2.") != std::string::npos;
    EXPECT_TRUE(logged);
    set_dtr(1);
    EXPECT_EQ(fake.ioctls.back(), SIO_CTL_READ_DTR);
    EXPECT_EQ(c.connects, std::vector<uint32_t>{1});
    arrive("$m0");
    arrive(",4#fd");
    ASSERT_TRUE(await([&] { return !c.delivered.empty(); }));
    EXPECT_EQ(c.delivered, std::vector<std::string>{"m0,4"});
    EXPECT_EQ(fake.transmitted, "+");
    // A frame leaves whole, as one packet, through the driver.
    fake.transmitted.clear();
    fake.transmits = 0;
    EXPECT_EQ(rspcom_send_packet(c.core, "OK", 2), 0);
    EXPECT_EQ(fake.transmitted, "$OK#9a");
    EXPECT_EQ(fake.transmits, 1);
    // With the transport's pool used up a frame is refused, nothing sent.
    std::vector<dsm_item_type *> held;
    while (dsm_item_type *item = dsm_new_buffer(&dsm_large_item_pool, kFile, __LINE__)) held.push_back(item);
    EXPECT_EQ(rspcom_send_packet(c.core, "OK", 2), RSPCOM_ERR_NO_MEM);
    EXPECT_EQ(fake.transmits, 1);
    for (dsm_item_type *item : held) dsm_free_packet(&item, kFile, __LINE__);
    EXPECT_EQ(rspcom_send_packet(c.core, "OK", 2), 0);
    EXPECT_EQ(fake.transmits, 2);
    set_dtr(0);
    EXPECT_EQ(c.connects, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(rspcom_send_packet(c.core, "OK", 2), RSPCOM_ERR_NOT_CONNECTED);
    EXPECT_EQ(fake.transmits, 2);
  });
}

// A close while the host is there tells the client it went: the port gives
// no DTR change once closed, and the next connection would otherwise be
// taken for the same state again.
TEST(RspcomSio, AClosedPortDisconnectsAndAReopenConnectsAgain) {
  with_xport(1, [](fake_driver &fake, client &c) {
    assign(RDM_USB_SER6_DEV);
    set_dtr(1);
    assign(RDM_NULL_DEV);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(c.connects, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(rspcom_send_packet(c.core, "OK", 2), RSPCOM_ERR_NOT_CONNECTED);
    assign(RDM_USB_SER6_DEV);
    EXPECT_EQ(fake.opens, 2);
    set_dtr(1);
    EXPECT_EQ(c.connects, (std::vector<uint32_t>{1, 0, 1}));
  });
}

// The open of another port (here before the mapper's start-up opens, when
// a handler owes it no report) is left alone; the port is served after.
TEST(RspcomSio, TheOpenOfAnotherPortIsIgnored) {
  with_xport(
      1,
      [](fake_driver &fake, client &) {
        ASSERT_EQ(rdm_send_service_cmd(RDM_RSP_SRVC, RDM_CMD_OPEN, RDM_UART1_DEV), 1u);
        EXPECT_EQ(fake.opens, 0);
        EXPECT_TRUE(fake.ioctls.empty());
        rdm_opens_init();
        assign(RDM_USB_SER6_DEV);
        EXPECT_EQ(fake.opens, 1);
      },
      true);
}

// With the flag clear both start-up entries leave the service without
// handlers: the mapper refuses its open.
TEST(RspcomSio, WithTheEnableFlagClearNothingIsRegistered) {
  with_xport(0, [](fake_driver &fake, client &) {
    EXPECT_EQ(rdm_send_service_cmd(RDM_RSP_SRVC, RDM_CMD_OPEN, RDM_USB_SER6_DEV), 0u);
    EXPECT_EQ(fake.opens, 0);
  });
}

}  // namespace
