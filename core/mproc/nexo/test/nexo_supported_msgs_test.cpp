// The registry of supported messages and the common handlers of 0x1E and
// 0x1F, on a service registered over the router's service transport with
// the modem's client played over the router tests' link: a registered
// instance is answered from its description, any other instance's request
// goes on to the service's own dispatch.
#include <gtest/gtest.h>

#include <vector>

#include "ipc_router_test_xport.h"
#include "nexo_csi.h"
#include "nexo_csi_xport_ipc.h"
#include "nexo_fw.h"
#include "nexo_service_objects.h"
#include "nexo_supported_msgs.h"
#include "vekt.h"

namespace {

using irt::bytes;

constexpr uint32_t kClientPort = 40, kRegistered = 3, kOther = 4;

// Requests 0x1E, 0x1F and 0x22 (fields 0 and 9 of 0x22), response 0x22
// (field 1) and no indication.
uint32_t g_req_words[0x23];
uint32_t g_resp_words[0x23];
const nexo_supported_msgs_desc kDesc = {{{0x22, g_req_words}, {0x22, g_resp_words}, {0, nullptr}}};

uint32_t g_own_requests;
uint32_t on_connect(nexo_csi_client_handle, void *, void **conn) {
  *conn = nullptr;
  return 0;
}
void on_disconnect(void *, void *) {}
uint32_t on_request(void *, nexo_csi_req_handle, uint32_t, void *, uint32_t, void *) {
  g_own_requests++;
  return NEXO_CSI_CB_UNSUPPORTED_ERR;
}

struct svc {
  nexo_csi_service_handle handle = 0;
  uint32_t port = 0;
};

// by_start_up: NEXO's start-up entry makes the registry and registers the
// transports and the common handlers, as the image does.
void with_two_instances(const std::function<void(irt::link &, svc &, svc &)> &body, bool by_start_up = false) {
  irt::with_router([&] {
    for (uint32_t &w : g_req_words) w = 0;
    for (uint32_t &w : g_resp_words) w = 0;
    g_req_words[0x1E] = g_req_words[0x1F] = NEXO_SUPPORTED_MSG;
    g_req_words[0x22] = NEXO_SUPPORTED_MSG | 1u | 1u << 9;
    g_resp_words[0x22] = NEXO_SUPPORTED_MSG | 1u << 1;
    g_own_requests = 0;
    irt::link l;
    l.attach();
    ipc_router_xport_opened(l.xport);
    l.hello();
    vekt_signal_t sig;
    ASSERT_EQ(vekt_signal_init(&sig), VEKT_OK);
    const nexo_csi_os_params os{&sig, 1};
    if (by_start_up) {
      nexo_fw_forget_boot();
      nexo_fw_init();
      nexo_fw_init();  // a second call does nothing
    } else {
      nexo_supported_msgs_forget_boot();
      nexo_supported_msgs_init();
      ASSERT_EQ(nexo_csi_register_xport(&nexo_csi_xport_ipc_ops, nullptr), 0u);
      ASSERT_EQ(nexo_csi_register_common_handler(NEXO_MSG_GET_SUPPORTED_MSGS, nexo_common_supported_msgs_handler),
                0u);
      ASSERT_EQ(
          nexo_csi_register_common_handler(NEXO_MSG_GET_SUPPORTED_FIELDS, nexo_common_supported_fields_handler), 0u);
    }
    const nexo_idl_service_object *wms = wms_service_object_v01(1, 25, 6);
    const nexo_supported_msgs_entry e{5, kRegistered, 1, 25, &kDesc};
    ASSERT_EQ(nexo_supported_msgs_register(&e), 0u);
    svc a, b;
    for (svc *s : {&a, &b}) {
      l.sent.clear();
      nexo_csi_options o{};
      o.options_set = NEXO_CSI_OPT_INSTANCE_ID;
      o.instance_id = s == &a ? kRegistered : kOther;
      ASSERT_EQ(nexo_csi_register(wms, on_connect, on_disconnect, on_request, nullptr, &os, &o, &s->handle), 0u);
      // One transport, so one name (a second start-up would add a binding).
      ASSERT_EQ(l.of_type(IPC_ROUTER_MSG_NEW_SERVER).size(), 1u);
      s->port = l.of_type(IPC_ROUTER_MSG_NEW_SERVER).at(0).ctrl().w[3];
    }
    l.sent.clear();
    body(l, a, b);
    nexo_csi_unregister(a.handle);
    nexo_csi_unregister(b.handle);
    nexo_csi_deinit();
    if (by_start_up) nexo_fw_forget_boot();
    nexo_supported_msgs_forget_boot();
  });
}

// Sends a request to the service and serves it; the reply's TLVs.
bytes ask(irt::link &l, const svc &s, uint16_t msg_id, const bytes &tlvs) {
  bytes m = {NEXO_CTL_REQUEST, 9, 0, (uint8_t)msg_id, (uint8_t)(msg_id >> 8), (uint8_t)tlvs.size(), 0};
  m.insert(m.end(), tlvs.begin(), tlvs.end());
  l.sent.clear();
  l.data(kClientPort, s.port, m);
  nexo_csi_os_params os{nullptr, 1};
  EXPECT_EQ(nexo_csi_handle_event(s.handle, &os), 0u);
  for (const irt::sent_msg &r : l.of_type(IPC_ROUTER_MSG_DATA))
    if (r.h.src_port_id == s.port) return bytes(r.payload.begin() + 7, r.payload.end());
  ADD_FAILURE() << "no reply";
  return {};
}

TEST(NexoSupportedMsgs, TheRegistryRefusesADuplicateAndCopiesOutItsEntries) {
  irt::with_router([] {
    const nexo_supported_msgs_entry e{5, 1, 1, 25, &kDesc};
    nexo_supported_msgs_forget_boot();
    EXPECT_EQ(nexo_supported_msgs_register(&e), 1u) << "not made yet";
    nexo_supported_msgs_init();
    EXPECT_EQ(nexo_supported_msgs_register(&e), 0u);
    EXPECT_EQ(nexo_supported_msgs_register(&e), 1u) << "the same service and instance";
    const nexo_supported_msgs_entry other{5, 2, 1, 25, &kDesc};
    EXPECT_EQ(nexo_supported_msgs_register(&other), 0u);
    EXPECT_EQ(nexo_supported_msgs_register(nullptr), 1u);
    nexo_supported_msgs_entry out[2]{};
    EXPECT_EQ(nexo_supported_msgs_lookup(wms_service_object_v01(1, 25, 6), 2, out, 2), 1u);
    EXPECT_EQ(out[0].instance, 2u);
    EXPECT_EQ(out[0].desc, &kDesc);
    EXPECT_EQ(nexo_supported_msgs_lookup(pdc_service_object_v01(1, 9, 6), 2, out, 2), 0u) << "another service";
    nexo_supported_msgs_forget_boot();
  });
}

TEST(NexoSupportedMsgs, ARegisteredInstanceIsAnsweredFromItsDescription) {
  with_two_instances([](irt::link &l, svc &a, svc &) {
    // The mask: 1 + 0x22 / 8 = 5 bytes, bits 0x1E, 0x1F and 0x22.
    EXPECT_EQ(ask(l, a, 0x1E, {}), (bytes{0x02, 4, 0, 0, 0, 0, 0, 0x10, 7, 0, 5, 0, 0, 0, 0, 0xC0, 0x04}));
    // 0x22's fields: the request's bits 0 and 9, the response's bit 1.
    EXPECT_EQ(ask(l, a, 0x1F, {0x01, 2, 0, 0x22, 0}),
              (bytes{0x02, 4, 0, 0, 0, 0, 0, 0x10, 3, 0, 2, 0x01, 0x02, 0x11, 2, 0, 1, 0x02}));
    // An id the description does not hold: result 1, error 3.
    EXPECT_EQ(ask(l, a, 0x1F, {0x01, 2, 0, 0x21, 0}), (bytes{0x02, 4, 0, 1, 0, 3, 0}));
    EXPECT_EQ(g_own_requests, 0u);
  });
}

TEST(NexoSupportedMsgs, AnInstanceNotRegisteredGetsItsOwnDispatch) {
  with_two_instances([](irt::link &l, svc &, svc &b) {
    // The service refuses it itself (error 94), after the handler declined.
    EXPECT_EQ(ask(l, b, 0x1E, {}), (bytes{0x02, 4, 0, 1, 0, 94, 0}));
    EXPECT_EQ(g_own_requests, 1u);
    EXPECT_EQ(ask(l, b, 0x1F, {0x01, 2, 0, 0x22, 0}), (bytes{0x02, 4, 0, 1, 0, 94, 0}));
    EXPECT_EQ(g_own_requests, 2u);
  });
}

// The image's way: "nexo_fw" made the registry and registered both
// handlers once, so a registered instance is answered and another is not.
TEST(NexoSupportedMsgs, NexoStartUpMakesTheRegistryAndRegistersBothHandlersOnce) {
  with_two_instances(
      [](irt::link &l, svc &a, svc &b) {
        EXPECT_EQ(ask(l, a, 0x1E, {}), (bytes{0x02, 4, 0, 0, 0, 0, 0, 0x10, 7, 0, 5, 0, 0, 0, 0, 0xC0, 0x04}));
        EXPECT_EQ(ask(l, a, 0x1F, {0x01, 2, 0, 0x21, 0}), (bytes{0x02, 4, 0, 1, 0, 3, 0}));
        EXPECT_EQ(ask(l, b, 0x1E, {}), (bytes{0x02, 4, 0, 1, 0, 94, 0}));
        EXPECT_EQ(g_own_requests, 1u);
      },
      true);
}

}  // namespace
