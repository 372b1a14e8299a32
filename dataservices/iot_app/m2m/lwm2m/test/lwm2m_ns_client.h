// The client's registration share as the core's peer tests run it over the
// CoAP engine against the harness server of lwm2m_ns_peer.h: the session,
// the registration and its updates, the client thread's start. Each test
// keeps its own receive path and its own registration start.
#ifndef LWM2M_NS_CLIENT_H
#define LWM2M_NS_CLIENT_H

#include <gtest/gtest.h>

#include <string>

#include "coap_engine.h"
#include "lwm2m_core.h"
#include "lwm2m_ns_peer.h"
#include "vekt.h"
#include "zubo_coap.h"
#include "zubo_socket.h"

namespace {

inline uint32_t sid(const lwm2m_server_t *s) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
}

// A session to the harness server on port, whose messages go to receive.
inline int lwm2m_ns_connect(lwm2m_server_t *s, uint16_t port, void (*receive)(uint32_t, void *, uint32_t),
                            uint32_t max_retransmit = 4) {
  coap_session_config c{};
  c.max_retransmit = max_retransmit;
  c.ack_timeout = 2;
  c.ack_random_factor = 1.5;
  c.max_latency = 100;
  c.receive_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(receive));
  uint32_t id = 0;
  if (zubo_Coap_Create_Session(&id, &c) != 0) return 0;
  coap_connection_config cc{};
  cc.family = ZUBO_AF_INET;
  cc.peer_ip = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kLinux));
  cc.peer_port = port;
  if (zubo_Coap_Create_Connection(id, &cc) != 0) {
    zubo_Coap_Destroy_Session(id);
    return 0;
  }
  s->coapSession = reinterpret_cast<void *>(static_cast<uintptr_t>(id));
  return 1;
}

// The registration's answer: 2.01 takes its location, 2.01 and 2.04
// register. A client that keeps its registration across starts
// (remember) stores it with the new location, before the server counts as
// registered, and its status after.
template <bool remember>
void lwm2m_ns_on_registered(uint32_t cid, void *report, void *response) {
  auto *rep = static_cast<coap_transaction_report *>(report);
  auto *s = reinterpret_cast<lwm2m_server_t *>(static_cast<uintptr_t>(rep->user_data));
  auto *m = static_cast<coap_packet *>(response);
  if (m != nullptr && (m->code == COAP_201_CREATED || m->code == COAP_204_CHANGED)) {
    if (m->code == COAP_201_CREATED) {
      char *loc = nullptr;
      coap_packet_get_location_path(m, &loc, nullptr);
      lwm2m_free(s->location);
      s->location = lwm2m_strdup(loc);
      coap_mem_free(nullptr, loc);
      if (remember) storeRegisteredExtObj(s, 1);
    }
    s->status = STATE_REGISTERED;
    if (remember && lwm2m_config.PER_REGSTATUS_FEAT) lwm2m_carrier_update_regstatus(s);
  } else {
    s->status = STATE_REG_FAILED;
  }
  if (m != nullptr) zubo_Coap_Free_Message(cid, m);
  zubo_Coap_Free_Message(cid, reinterpret_cast<void *>(static_cast<uintptr_t>(rep->message)));
}

// Registration (POST /rd with the payload) and updates, with the payload
// when the update carries the object list; done takes the answer.
inline void lwm2m_ns_send_registration(lwm2m_context_t *ctx, lwm2m_server_t *s, bool update, bool withObjects,
                                       void (*done)(uint32_t, void *, void *)) {
  void *m = nullptr;
  uint32_t id = sid(s);
  zubo_Coap_Init_Message(id, &m, COAP_TYPE_CON, COAP_POST);
  std::string path = update ? std::string(s->location) : "/rd";
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_PATH, path.c_str(), 0);
  std::string q = update ? "lt=" + std::to_string(s->lifetime)
                         : "ep=" + std::string(ctx->endpointName) + "&lt=" + std::to_string(s->lifetime) + "&b=U";
  zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_QUERY, q.c_str(), 0);
  if (!update || withObjects) {
    uint8_t payload[512];
    int n = object_getRegisterPayload(ctx, s, payload, sizeof payload);
    uint32_t cf = LWM2M_CONTENT_LINK;
    zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_CONTENT_FORMAT, &cf, 0);
    if (n > 0) zubo_Coap_Set_Payload(id, m, payload, static_cast<uint32_t>(n));
  }
  coap_send_params p{};
  p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(done));
  p.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
  s->status = update ? STATE_REG_UPDATE_PENDING : STATE_REG_PENDING;
  if (zubo_Coap_Send_Message(id, m, &p) != 0) {
    zubo_Coap_Free_Message(id, m);
    s->status = STATE_REG_FAILED;
  }
}

inline int registration_status(lwm2m_context_t *ctx) {
  int r = STATE_REGISTERED;
  for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) {
    if (s->status == STATE_REG_FAILED) return STATE_REG_FAILED;
    if (s->status != STATE_REGISTERED && s->status != STATE_REG_UPDATE_PENDING) r = STATE_REG_PENDING;
  }
  return ctx->serverList ? r : 0;
}

inline void *task_entry_coap(void *) {
  for (;;) coap_task_pass();
  return nullptr;
}

inline void start_thread(const char *name, unsigned prio, void *(*entry)(void *)) {
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, prio);
  vekt_thread_attr_set_stack_size(&attr, 0x4000);
  vekt_thread_t t = nullptr;
  ASSERT_EQ(vekt_thread_create(&t, &attr, entry, nullptr), VEKT_OK);
}

// The test link's namespace is the peer's; without it the test is skipped.
class lwm2m_ns_test : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
  }
};

}  // namespace

#endif
