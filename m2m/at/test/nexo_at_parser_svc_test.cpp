// The AT-parser service and its thread over the router's service transport,
// with the modem's client played over the router tests' link: the thread
// registers the service under its name and serves what the modem sends on
// its own, answering a request the service does not know with an error.
#include <gtest/gtest.h>

#include <vector>

#include "atfwd.h"
#include "ipc_router_test_xport.h"
#include "m2m_nexo_at.h"
#include "netmgr_clients.h"
#include "nexo_service_objects.h"
#include "nimb_gnss_nexo.h"
#include "pmapp_vbus.h"
#include "psm_dms.h"
#include "thermal_tmd.h"
#include "time_nexo.h"
#include "zubo_device_info.h"
#include "nexo_at_parser_svc.h"
#include "nexo_csi.h"
#include "nexo_csi_xport_ipc.h"
#include "vekt.h"

namespace {

using irt::bytes;

constexpr uint32_t kClientPort = 30;

TEST(NexoAtParserSvc, OnlyIdlOneOneOfLibrarySixGivesTheObject) {
  const nexo_idl_service_object *o = at_parser_service_object_v01(1, 1, 6);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->service_id, NEXO_AT_PARSER_SVC_ID);
  EXPECT_EQ(o->max_msg_len, 382u);
  EXPECT_EQ(o->parent_service_obj, nullptr);
  const uint32_t wrong[][3] = {{1, 0, 6}, {2, 1, 6}, {1, 2, 6}, {1, 1, 5}, {0, 0, 0}};
  for (const auto &v : wrong) EXPECT_EQ(at_parser_service_object_v01(v[0], v[1], v[2]), nullptr) << v[0] << v[1] << v[2];
}

// The objects of the modem services this image's clients call: each getter
// answers only the service's own versions, the object names its service,
// and the services that take the common messages 0x1E and 0x1F reach them
// through the shared table beside their own messages.
TEST(NexoServiceObjectGetters, EachAnswersOnlyItsOwnVersionsAndService) {
  using getter = const nexo_idl_service_object *(*)(uint32_t, uint32_t, uint32_t);
  struct row {
    const char *name;
    getter get;
    uint32_t id, major, minor, max_len;
    bool common;
    uint16_t own_req;  // one of its own requests
  };
  const row rows[] = {{"wds", wds_service_object_v01, 1, 1, 165, 42261, true, 0x20},
                      {"dms", dms_service_object_v01, 2, 1, 70, 12311, true, 0x61},
                      {"nas", nas_service_object_v01, 3, 1, 244, 36643, true, 0x24},
                      {"atfwd", atfwd_service_object_v01, 8, 1, 6, 4101, false, 0x25},
                      {"uim", uim_service_object_v01, 11, 1, 58, 8204, true, 0x20},
                      {"pmapp_vbus", pmapp_vbus_service_object_v01, 17, 1, 10, 8204, true, 0x27},
                      {"time", time_service_object_v01, 22, 1, 7, 8204, true, 0x20},
                      {"tmd", tmd_service_object_v01, 24, 1, 2, 8204, true, 0x21},
                      {"wda", wda_service_object_v01, 26, 1, 21, 8204, true, 0x2B},
                      {"dfs", dfs_service_object_v01, 48, 1, 11, 38010, false, 0},
                      {"nipd", nipd_service_object_v01, 72, 1, 0, 16401, false, 0},
                      {"loc", loc_service_object_v02, 80, 2, 4, 4301, false, 0},
                      {"m2m_at", m2m_at_service_object_v01, 235, 1, 0, 2048, false, 0x01},
                      {"at_parser", at_parser_service_object_v01, 236, 1, 1, 382, false, 0}};
  for (const row &r : rows) {
    const nexo_idl_service_object *o = r.get(r.major, r.minor, 6);
    ASSERT_NE(o, nullptr) << r.name;
    EXPECT_EQ(o->service_id, r.id) << r.name;
    EXPECT_EQ(o->max_msg_len, r.max_len) << r.name;
    EXPECT_EQ(o->parent_service_obj, nullptr) << r.name;
    EXPECT_EQ(r.get(r.major, r.minor + 1, 6), nullptr) << r.name;
    EXPECT_EQ(r.get(r.major + 1, r.minor, 6), nullptr) << r.name;
    EXPECT_EQ(r.get(r.major, r.minor, 5), nullptr) << r.name;
    uint32_t len = 0;
    EXPECT_EQ(nexo_idl_get_message_c_struct_len(o, NEXO_IDL_RESPONSE, NEXO_MSG_GET_SUPPORTED_FIELDS, &len),
              r.common ? 0 : NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND)
        << r.name;
    if (r.common) {
      EXPECT_EQ(len, sizeof(nexo_get_supported_fields_resp)) << r.name;
    }
    if (r.own_req) {
      EXPECT_EQ(nexo_idl_get_message_c_struct_len(o, NEXO_IDL_REQUEST, r.own_req, &len), 0) << r.name;
    }
  }
}

TEST(NexoAtParserSvc, WithoutATransportNothingIsRegistered) {
  irt::with_router([] {
    vekt_signal_t sig;
    ASSERT_EQ(vekt_signal_init(&sig), VEKT_OK);
    const nexo_csi_os_params os{&sig, NEXO_AT_PARSER_SVC_SIG};
    EXPECT_EQ(nexo_at_parser_svc_register(&os), 0u);
    EXPECT_EQ(nexo_at_parser_svc_register(nullptr), 0u);
    nexo_csi_deinit();
  });
}

TEST(NexoAtParserSvc, TheThreadRegistersTheServiceAndAnswersTheModemOnItsOwn) {
  irt::with_router([] {
    irt::link l;
    l.attach();
    ipc_router_xport_opened(l.xport);
    l.hello();
    l.sent.clear();
    ASSERT_EQ(nexo_csi_register_xport(&nexo_csi_xport_ipc_ops, nullptr), 0u);
    nexo_at_parser_service_start();
    std::vector<irt::sent_msg> ns;
    while ((ns = l.of_type(IPC_ROUTER_MSG_NEW_SERVER)).empty()) vekt_timer_sleep(VEKT_COUNTS_PER_MS);
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].ctrl().w[0], NEXO_AT_PARSER_SVC_ID);
    EXPECT_EQ(ns[0].ctrl().w[1], 1u) << "instance 0, IDL major 1";
    const uint32_t port = ns[0].ctrl().w[3];
    // A request the service's tables do not hold: the framework's error
    // response (result 1, error 57), sent from the thread's own pass.
    l.data(kClientPort, port, {NEXO_CTL_REQUEST, 5, 0, 0x20, 0, 0, 0});
    auto replies = [&] {
      std::vector<bytes> out;
      for (const irt::sent_msg &m : l.of_type(IPC_ROUTER_MSG_DATA))
        if (m.h.src_port_id == port && m.h.dst_port_id == kClientPort) out.push_back(m.payload);
      return out;
    };
    while (replies().empty()) vekt_timer_sleep(VEKT_COUNTS_PER_MS);
    const bytes want = {NEXO_CTL_RESPONSE, 5, 0, 0x20, 0, 7, 0, 0x02, 4, 0, 1, 0, 57, 0};
    EXPECT_EQ(replies()[0], want);
    // And the next one too: the thread went back to its wait.
    l.data(kClientPort, port, {NEXO_CTL_REQUEST, 6, 0, 0x21, 0, 0, 0});
    while (replies().size() < 2) vekt_timer_sleep(VEKT_COUNTS_PER_MS);
    EXPECT_EQ(replies()[1][1], 6);
  });
}

}  // namespace
