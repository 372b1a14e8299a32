// The RTC alarm service registered with the NEXO service framework over
// the router, with the modem's client played over the router tests' link
// and the test's thread serving the events as the service thread does: a
// set request is answered, and the expired alarm's indication reaches the
// client.
#include <gtest/gtest.h>

#include <vector>

#include "board_pmic.h"
#include "ipc_router_internal.h"
#include "ipc_router_test_xport.h"
#include "ipcr_socket.h"
#include "nexo_csi.h"
#include "nexo_csi_xport_ipc.h"
#include "nexo_rtc_svc.h"
#include "pm.h"
#include "pm_env.h"
#include "vekt.h"

void ipcr_reset_state(void);

namespace {

using irt::bytes;

constexpr uint32_t kClientPort = 21;
constexpr uint32_t kSig = 0x4000000u;

vekt_signal_t g_sig;

void set_rtc(uint32_t seconds) {
  ASSERT_EQ(pm_set_rtc_display_mode(1), 0);
  pm_rtc_julian j{};
  pm_rtc_app_rtc_secs_to_julian(seconds, &j);
  ASSERT_EQ(pm_rtc_rw_cmd(0, &j), 0);
}

struct service {
  irt::link link;
  nexo_csi_os_params os{&g_sig, kSig};
  nexo_csi_service_handle handle = 0;
  uint32_t port = 0;

  // A request from the modem's client, served as the thread would.
  void request(uint16_t txn, uint16_t msg_id, const bytes &tlvs) {
    bytes m = {NEXO_CTL_REQUEST, (uint8_t)txn, (uint8_t)(txn >> 8), (uint8_t)msg_id, (uint8_t)(msg_id >> 8),
               (uint8_t)tlvs.size(), 0};
    m.insert(m.end(), tlvs.begin(), tlvs.end());
    link.data(kClientPort, port, m);
    EXPECT_EQ(vekt_signal_get(&g_sig) & kSig, kSig) << "the transport signals the service's thread";
    vekt_signal_clear(&g_sig, kSig);
    ASSERT_EQ(nexo_csi_handle_event(handle, &os), 0u);
  }
  std::vector<bytes> to_client(uint8_t kind) const {
    std::vector<bytes> out;
    for (const irt::sent_msg &m : link.sent)
      if (m.h.type == IPC_ROUTER_MSG_DATA && m.h.src_port_id == port && m.h.dst_port_id == kClientPort &&
          !m.payload.empty() && m.payload[0] == kind)
        out.push_back(m.payload);
    return out;
  }
};

void with_service(const std::function<void(service &)> &body) {
  pmt::run([&] {
    nexo_rtc_svc_reset_state();
    ipc_router_core_reset_state();
    ipc_router_core_init(IPC_ROUTER_LOCAL_NODE_ID);
    ipcr_reset_state();
    ipcr_init();
    service s;
    s.link.attach();
    ipc_router_xport_opened(s.link.xport);
    s.link.hello();
    ASSERT_EQ(vekt_signal_init(&g_sig), VEKT_OK);
    ASSERT_EQ(nexo_csi_register_xport(&nexo_csi_xport_ipc_ops, nullptr), 0u);
    s.link.sent.clear();
    s.handle = rtc_svc_register(&s.os);
    ASSERT_NE(s.handle, 0u);
    std::vector<irt::sent_msg> ns = s.link.of_type(IPC_ROUTER_MSG_NEW_SERVER);
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].ctrl().w[0], NEXO_RTC_SERVICE_ID);
    EXPECT_EQ(ns[0].ctrl().w[1], NEXO_RTC_INSTANCE << 8 | 1u);
    s.port = ns[0].ctrl().w[3];
    body(s);
    nexo_csi_unregister(s.handle);
    nexo_csi_deinit();
    ipcr_reset_state();
    ipc_router_core_reset_state();
  });
}

uint32_t u32(const bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24; }

TEST(NexoRtcSvcRegistered, OnlyIdlOneZeroOfLibrarySixGivesTheObject) {
  EXPECT_NE(rtc_service_object_v01(1, 0, 6), nullptr);
  EXPECT_EQ(rtc_service_object_v01(1, 1, 6), nullptr);
  EXPECT_EQ(rtc_service_object_v01(2, 0, 6), nullptr);
  EXPECT_EQ(rtc_service_object_v01(1, 0, 5), nullptr);
  EXPECT_EQ(rtc_svc_register(nullptr), 0u);
}

// The broadcast fault: the service was never registered, so the expired
// alarm's indication failed and no client heard of it.
TEST(NexoRtcSvcRegistered, TheModemsSetIsAnsweredAndTheExpiredAlarmIsBroadcastToIt) {
  with_service([](service &s) {
    set_rtc(1000);
    s.request(7, NEXO_RTC_SET_ALARM, {0x01, 4, 0, 2, 0, 0, 0});
    std::vector<bytes> rs = s.to_client(NEXO_CTL_RESPONSE);
    ASSERT_EQ(rs.size(), 1u);
    const bytes &r = rs[0];
    // Header, the result TLV {0, 0}, then the status TLV.
    ASSERT_EQ(r.size(), 7u + 7u + 7u);
    EXPECT_EQ(r[1], 7);
    EXPECT_EQ(u32(r, 10), 0u) << "result pair";
    EXPECT_EQ(r[14], 0x03);
    EXPECT_EQ((int32_t)u32(r, 17), NEXO_RTC_STATUS_SET);
    board_pmic_rtc_state rtc{};
    board_pmic_rtc_get(&rtc);
    EXPECT_EQ(rtc.alarm, 1002u);

    uint8_t armed = 0, expired = 1;
    EXPECT_EQ(rtc_svc_alarm_status(&armed, &expired), 0);
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(expired, 0);
    pmt::sleep_ms(2500);
    EXPECT_EQ(rtc_svc_alarm_status(&armed, &expired), 0);
    ASSERT_EQ(expired, 1);
    EXPECT_EQ(rtc_svc_broadcast_ind(NEXO_RTC_ALARM_IND, NEXO_RTC_STATUS_EXPIRED), 0);
    std::vector<bytes> inds = s.to_client(NEXO_CTL_INDICATION);
    ASSERT_EQ(inds.size(), 1u) << "the client that spoke to the service hears of it";
    const bytes &ind = inds[0];
    EXPECT_EQ(ind[3] | ind[4] << 8, (int)NEXO_RTC_ALARM_IND);
    ASSERT_EQ(ind.size(), 7u + 18u);
    EXPECT_EQ(ind[7 + 11], 0x03);
    EXPECT_EQ(u32(ind, 7 + 14), (uint32_t)NEXO_RTC_STATUS_EXPIRED);
    EXPECT_EQ(rtc_svc_alarm_status(&armed, &expired), 0);
    EXPECT_EQ(armed, 0) << "an alarm told is forgotten";
  });
}

TEST(NexoRtcSvcRegistered, DeleteAndTheThirdRequestAreAnswered) {
  with_service([](service &s) {
    set_rtc(1000);
    s.request(1, NEXO_RTC_SET_ALARM, {0x01, 4, 0, 60, 0, 0, 0});
    s.request(2, NEXO_RTC_DELETE_ALARM, {});
    s.request(3, NEXO_RTC_THIRD, {});
    std::vector<bytes> rs = s.to_client(NEXO_CTL_RESPONSE);
    ASSERT_EQ(rs.size(), 3u);
    ASSERT_EQ(rs[1].size(), 21u);
    EXPECT_EQ(rs[1][1], 2);
    EXPECT_EQ((int32_t)u32(rs[1], 17), NEXO_RTC_STATUS_DELETED);
    EXPECT_EQ(nexo_rtc_svc_stored_expiry(nullptr), 0);
    EXPECT_EQ(rs[2].size(), 7u + 7u) << "the result pair only";
    EXPECT_EQ(u32(rs[2], 10), 0u);
  });
}

}  // namespace
