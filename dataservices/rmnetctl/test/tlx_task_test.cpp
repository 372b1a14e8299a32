// The RmNet control bridge's task between fake port drivers under SIO: the
// USB RmNet control port (0x307) and the modem's "DATA40_CNTL" (0x432).
// The data port mapper's open and close and the access point's hand-over
// are recorded; the test's thread drains the task's queue as its loop does.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <utility>
#include <vector>

#include "ds_log.h"
#include "ds_log_lines.h"
#include "dsm_packet.h"
#include "dsm_pool.h"
#include "kernel_fixture.h"
#include "rdm.h"
#include "sio.h"
#include "tlx_fake_ports.h"
#include "tlx_packet.h"
#include "tlx_rmnet.h"
#include "tlx_task.h"

namespace {

constexpr const char *kFile = __FILE_NAME__;

int g_dpm_opens, g_dpm_closes;
std::vector<uint16_t> g_parvo;

}  // namespace

extern "C" int __wrap_tlx_dpm_port_open(void) {
  g_dpm_opens++;
  return tlx_rmnet_ph_get_ep_info();
}
extern "C" int __wrap_tlx_dpm_port_close(void) {
  g_dpm_closes++;
  return 0;
}
extern "C" void __wrap_tlx_parvo_cb(uint16_t stream) { g_parvo.push_back(stream); }
// The device mapper's step reports: (service, status) in order.
std::vector<std::pair<int, int32_t>> g_rdm;
extern "C" void __wrap_rdm_notify(rdm_service_id service, int32_t status) { g_rdm.push_back({(int)service, status}); }

namespace {

// What the task's loop does on its signal.
void serve() { tlx_process_cmd(); }

void receive(sio_port_id port, const bytes &b) {
  dsm_item_type *p = dsm_buf_to_packet(b.data(), static_cast<uint16_t>(b.size()));
  ASSERT_NE(p, nullptr);
  g_ports[port].rx(&p);
  serve();
}

void set_dtr(uint8_t on) {
  g_ports[TLX_PH_PORT].dtr = on;
  g_ports[TLX_PH_PORT].dtr_cb();
  serve();
}

bytes wda_set(uint32_t type, uint32_t iface) {
  nm_wda_format_req set{};
  set.ep_valid = 1;
  set.ep = nm_ep{type, iface};
  return packet(nm_msgs::kWda, NEXO_IDL_REQUEST, TLX_SERVICE_WDA, TLX_WDA_SET_DATA_FORMAT, set);
}

// A control message of a service the bridge does not look into.
bytes other(uint8_t fill, size_t n = 40) {
  bytes b(n, fill);
  b[4] = 3;
  return b;
}

bool has(const std::vector<sio_ioctl_cmd> &v, sio_ioctl_cmd c) { return std::find(v.begin(), v.end(), c) != v.end(); }

// Boots SIO with the two fake ports, runs the bridge's initialiser and the
// device mapper's open of 0x307, then body; every DSM item is back in its
// pool at the end.
void with_tlx(const std::function<void()> &body, uint8_t std_ecm = 0) {
  kt::run([&] {
    ds_log_lines::clear();
    ds_log_tap_set(ds_log_lines::tap);
    dsm_init();
    g_ports.clear();
    g_parvo.clear();
    g_rdm.clear();
    g_dpm_opens = g_dpm_closes = 0;
    g_ports[TLX_PH_PORT].std_ecm = std_ecm;
    static const sio_driver_init_fn inits[] = {fake_init};
    sio_driver_init_table_set(inits, 1);
    sio_init();
    tlx_rmnet = tlx_rmnet_state{};
    tlx_task_init();
    tlx_rmnet.dpm_ready = 1;
    tlx_rdm_rmnet_open_cb(TLX_PH_PORT);
    ASSERT_TRUE(g_ports[TLX_PH_PORT].open);
    ASSERT_EQ(g_rdm.size(), 1u) << "the mapper is told the open is done";
    EXPECT_EQ(g_rdm[0], std::make_pair((int)RDM_DATA_WWAN_SRVC, (int32_t)RDM_DONE_S));
    body();
    tlx_rdm_rmnet_close_cb();
    serve();
    EXPECT_EQ(g_rdm.back(), std::make_pair((int)RDM_DATA_WWAN_SRVC, (int32_t)RDM_DONE_S)) << "and the close";
    EXPECT_FALSE(g_ports[TLX_PH_PORT].open);
    EXPECT_FALSE(g_ports[TLX_SMD_PORT].open);
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      EXPECT_EQ(pool->free_count, pool->item_count);
      dsm_remove_pool(pool);
    }
    ds_log_tap_set(nullptr);
  });
}

TEST(TlxTask, ControlMessagesCrossWhileTheHostHoldsDtrAndAFirstHostMessageOpensTheModemSide) {
  with_tlx([] {
    fake_port &ph = g_ports[TLX_PH_PORT], &smd = g_ports[TLX_SMD_PORT];
    ASSERT_NE(ph.dtr_cb, nullptr) << "an RmNet port's DTR is watched";
    EXPECT_FALSE(smd.open) << "the modem side waits for DTR";

    set_dtr(1);
    EXPECT_EQ(g_dpm_opens, 1);
    EXPECT_TRUE(smd.open);
    EXPECT_TRUE(has(smd.ioctls, SIO_CTL_DSR_ON)) << "DTR raised toward the modem";
    EXPECT_EQ(tlx_state.dtr, 1);
    set_dtr(1);
    EXPECT_EQ(g_dpm_opens, 1) << "a second DTR on does nothing";

    // Up: the data-format set reaches the modem with the module's endpoint.
    receive(TLX_PH_PORT, wda_set(2, 7));
    ASSERT_EQ(smd.sent.size(), 1u);
    nm_wda_format_req got{};
    ASSERT_EQ(tlx_rmnet_nexo_message_decode(&nm_msgs::kWda, NEXO_IDL_REQUEST, TLX_WDA_SET_DATA_FORMAT,
                                            smd.sent[0].data(), (uint32_t)smd.sent[0].size(), &got, sizeof got),
              0);
    EXPECT_EQ(got.ep.ep_type, 5u);
    EXPECT_EQ(got.ep.iface_id, 8u);
    // Down: another service's message reaches the host byte for byte.
    receive(TLX_SMD_PORT, other(0x5A));
    ASSERT_EQ(ph.sent.size(), 1u);
    EXPECT_EQ(ph.sent[0], other(0x5A));

    // DTR off closes the modem side; a late modem packet goes nowhere.
    dsm_item_type *late = dsm_buf_to_packet(other(0x11).data(), 40);
    sio_rx_func_ptr smd_rx = smd.rx;
    set_dtr(0);
    EXPECT_EQ(g_dpm_closes, 1);
    EXPECT_FALSE(smd.open);
    EXPECT_TRUE(has(smd.ioctls, SIO_CTL_DSR_OFF));
    EXPECT_EQ(tlx_state.dtr, 0);
    smd_rx(&late);
    serve();
    EXPECT_EQ(ph.sent.size(), 1u);
    set_dtr(0);
    EXPECT_EQ(g_dpm_closes, 1) << "a DTR off while closed does nothing";

    // A host message with the modem side closed opens it first.
    smd.sent.clear();
    receive(TLX_PH_PORT, other(0x22));
    EXPECT_EQ(ds_log_lines::count("DTR is not set. Setting it now "), 1u);
    EXPECT_EQ(g_dpm_opens, 2);
    ASSERT_EQ(smd.sent.size(), 1u);
    EXPECT_EQ(smd.sent[0], other(0x22));
  });
}

// Both directions' flow control: a slow modem makes the bridge drop and
// count the host's messages until its queue is below the low mark; a slow
// host makes it stop reading from the modem until its queue drains.
TEST(TlxTask, ASlowSideStopsItsTrafficUntilItsQueueFallsBelowTheLowMark) {
  with_tlx([] {
    fake_port &ph = g_ports[TLX_PH_PORT], &smd = g_ports[TLX_SMD_PORT];
    set_dtr(1);
    smd.slow = true;
    const bytes msg = other(0x33, 1000);
    int sent = 0;
    while (!tlx_state.ul_flow_ctl && sent < 20) {
      receive(TLX_PH_PORT, msg);
      sent++;
    }
    ASSERT_EQ(tlx_state.ul_flow_ctl, 1) << "the high mark of 4096 bytes was passed";
    EXPECT_EQ(sent, 5) << "five 1000-byte messages pass 4096";
    for (int i = 0; i < 3; i++) receive(TLX_PH_PORT, msg);
    EXPECT_EQ(tlx_state.ul_dropped, 3u);
    EXPECT_EQ(dsm_queue_cnt(smd.tx), 5000u) << "none of the dropped reached the queue";
    // The modem reads: below 1024 bytes the host's messages pass again.
    for (int i = 0; i < 4; i++) {
      dsm_item_type *p = dsm_dequeue(smd.tx, kFile, __LINE__);
      dsm_free_packet(&p, kFile, __LINE__);
    }
    serve();
    EXPECT_EQ(tlx_state.ul_flow_ctl, 0);
    receive(TLX_PH_PORT, msg);
    EXPECT_EQ(tlx_state.ul_dropped, 3u);
    EXPECT_EQ(dsm_queue_cnt(smd.tx), 2000u);
    dsm_empty_queue(smd.tx, kFile, __LINE__);

    ph.slow = true;
    smd.ioctls.clear();
    for (int i = 0; i < 5; i++) receive(TLX_SMD_PORT, msg);
    EXPECT_TRUE(has(smd.ioctls, SIO_CTL_RX_FLOW_OFF));
    EXPECT_FALSE(has(smd.ioctls, SIO_CTL_RX_FLOW_ON));
    dsm_empty_queue(ph.tx, kFile, __LINE__);
    serve();
    EXPECT_TRUE(has(smd.ioctls, SIO_CTL_RX_FLOW_ON));
  });
}

// A port that runs standard ECM goes to the access point with its stream,
// and the bridge follows no DTR on it.
TEST(TlxTask, AnEcmPortIsHandedToTheAccessPointAndItsDtrIsNotWatched) {
  with_tlx(
      [] {
        ASSERT_EQ(g_parvo.size(), 1u);
        EXPECT_EQ(g_parvo[0], (uint16_t)tlx_state.ph_stream);
        EXPECT_EQ(g_ports[TLX_PH_PORT].dtr_cb, nullptr);
        EXPECT_EQ(ds_log_lines::count("tlx_sio_open:USB Mode is Standard ECM "), 1u);
      },
      1);
}

// A WDA message whose rewriting fails stays off the modem; an id past the
// table is refused and one without an action only logged.
TEST(TlxTask, AnUntranslatableWdaMessageAndUnknownCommandsGoNowhere) {
  with_tlx([] {
    set_dtr(1);
    bytes bad = wda_set(2, 7);
    bad[TLX_CORBEL_HDR_LEN + 1] = 0xF0;  // a TLV running past the end
    receive(TLX_PH_PORT, bad);
    EXPECT_TRUE(g_ports[TLX_SMD_PORT].sent.empty());
    EXPECT_EQ(ds_log_lines::count("Error in sending Corbel packet to modem, free DSM item"), 1u);
    // An open of another port is no port of the bridge's: refused, and said so.
    const size_t reports = g_rdm.size();
    tlx_rdm_rmnet_open_cb(SIO_PORT_USB_NET_WWAN2);
    ASSERT_EQ(g_rdm.size(), reports + 1);
    EXPECT_EQ(g_rdm.back().second, RDM_FAILED_S);
    tlx_queue_cmd(9, 0, dsm_buf_to_packet("x", 1));
    tlx_queue_cmd(TLX_CMD_MAX, 0, nullptr);
    serve();
    EXPECT_EQ(ds_log_lines::count("Command ID Range check failed"), 1u);
    EXPECT_EQ(ds_log_lines::count("Command ID 8 not handled"), 1u);
  });
}

}  // namespace
