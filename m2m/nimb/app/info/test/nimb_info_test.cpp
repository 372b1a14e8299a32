// The information API over a NEXO transport of the test's own, which plays
// the modem's device-management, SIM and non-volatile services from a
// thread of its own: the card status of the SIM check, and the IMSI and
// ICCID digits of the SIM's files.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nexo_client.h"
#include "nexo_idl.h"
#include "nimb_info.h"
#include "nimb_info_nexo.h"
#include "nimb_os_env.h"
#include "nimb_rm.h"
#include "vekt.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t kAddr[8] = {3, 0, 0, 0, 9, 0, 0, 0};

struct conn {
  nexo_client *client;
  uint32_t service_id;
};

// The modem's side: the card status it answers, the SIM's file contents,
// and the requests waiting for its thread.
struct modem {
  uint8_t card_state = NIMB_SIM_CARD_PRESENT, pin1_state = NIMB_SIM_PIN_VERIFIED;
  bool card_status_fails = false;
  bytes imsi, iccid;
  std::vector<bytes> card_requests;  // the request TLVs of each card status
  std::deque<std::pair<conn *, bytes>> queue;
  vekt_mutex_t lock;
  vekt_signal_t got;
} *g_modem;

const nexo_idl_service_object *object_of(uint32_t id) {
  switch (id) {
  case NIMB_DMS_SERVICE_ID: return &nimb_info_idl::kDms;
  case NIMB_SIM_SERVICE_ID: return &nimb_info_idl::kSim;
  case NIMB_NV_SERVICE_ID: return &nimb_info_idl::kNv;
  default: return nullptr;
  }
}

void *xopen(void *, nexo_client *client, uint32_t service_id, uint32_t, const void *, uint32_t) {
  return new conn{client, service_id};
}
int32_t xsend(void *c, const void *, const void *msg, uint32_t len) {
  const uint8_t *m = static_cast<const uint8_t *>(msg);
  vekt_pimutex_lock(&g_modem->lock);
  g_modem->queue.push_back({static_cast<conn *>(c), bytes(m, m + len)});
  vekt_pimutex_unlock(&g_modem->lock);
  vekt_signal_set(&g_modem->got, 1);
  return 0;
}
void xclose(void *c) {
  auto *k = static_cast<conn *>(c);
  nexo_client_on_closed(k->client);
  delete k;
}
uint32_t xlookup(void *, uint8_t xport_id, uint32_t service_id, uint32_t, uint32_t *n, nexo_service_info *info) {
  if (!object_of(service_id)) {
    if (n) *n = 0;
    return 0;
  }
  if (info && n && *n) {
    info[0] = nexo_service_info{xport_id, 1, 0, 0, {}};
    memcpy(info[0].addr, kAddr, sizeof kAddr);
    *n = 1;
  } else if (n) {
    *n = 0;
  }
  return 1;
}
uint32_t xaddr_len() { return sizeof kAddr; }
const nexo_client_xport_ops kOps = {
    .open = xopen, .send = xsend, .close = xclose, .lookup = xlookup, .addr_len = xaddr_len};
int g_xport_data;

bytes encode(uint32_t service, uint16_t msg, const void *c_struct, uint32_t size) {
  bytes out(600);
  uint32_t n = 0;
  EXPECT_EQ(nexo_idl_message_encode(object_of(service), NEXO_IDL_RESPONSE, msg, c_struct, size, out.data(),
                                    (uint32_t)out.size(), &n),
            0);
  out.resize(n);
  return out;
}

bytes answer_to(uint32_t service, uint16_t msg, const bytes &tlvs) {
  if (service == NIMB_SIM_SERVICE_ID && msg == NIMB_SIM_GET_CARD_STATUS) {
    g_modem->card_requests.push_back(tlvs);
    nimb_sim_card_status_resp r{};
    if (g_modem->card_status_fails) {
      r.resp.result = 1;
      r.resp.error = 3;
    } else {
      r.status_valid = 1;
      r.card_state = g_modem->card_state;
      r.pin1_state = g_modem->pin1_state;
    }
    return encode(service, msg, &r, sizeof r);
  }
  if (service == NIMB_SIM_SERVICE_ID && msg == NIMB_SIM_READ_TRANSPARENT) {
    nimb_sim_read_req q{};
    EXPECT_EQ(nexo_idl_message_decode(object_of(service), NEXO_IDL_REQUEST, msg, tlvs.data(), (uint32_t)tlvs.size(),
                                      &q, sizeof q),
              0);
    const bytes &content = q.file_id == 0x6F07 ? g_modem->imsi : g_modem->iccid;
    nimb_sim_read_resp r{};
    r.content_valid = 1;
    r.content_len = (uint32_t)content.size();
    memcpy(r.content, content.data(), content.size());
    return encode(service, msg, &r, sizeof r);
  }
  nimb_nexo_std_resp r{1, 94};
  return encode(service, msg, &r, sizeof r);
}

// The modem's thread answers each request from its own context, as the
// router's receive would.
void answerer() {
  for (;;) {
    vekt_signal_wait(&g_modem->got, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    for (;;) {
      vekt_pimutex_lock(&g_modem->lock);
      if (g_modem->queue.empty()) {
        vekt_pimutex_unlock(&g_modem->lock);
        break;
      }
      auto [c, req] = g_modem->queue.front();
      g_modem->queue.pop_front();
      vekt_pimutex_unlock(&g_modem->lock);
      const uint16_t msg = (uint16_t)(req[3] | req[4] << 8);
      const bytes tlvs(req.begin() + NEXO_HEADER_SIZE, req.end());
      const bytes body = answer_to(c->service_id, msg, tlvs);
      bytes r = {NEXO_CTL_RESPONSE, req[1], req[2], req[3], req[4], (uint8_t)body.size(), (uint8_t)(body.size() >> 8)};
      r.insert(r.end(), body.begin(), body.end());
      nexo_client_on_recv(c->client, kAddr, r.data(), (uint32_t)r.size());
    }
  }
}

void with_modem(const std::function<void()> &body) {
  nimbt::boot([&] {
    modem m;
    g_modem = &m;
    vekt_pimutex_init(&m.lock);
    ASSERT_EQ(vekt_signal_init(&m.got), VEKT_OK);
    ASSERT_EQ(nexo_client_fw_init(), 0);
    nexo_client_register_xport(&kOps, &g_xport_data);
    static kt::thread modem_thread;
    modem_thread.create("modem", kt::kMainPriority - 2, answerer);
    body();
    nexo_client_unregister_xport(&kOps, &g_xport_data);
    nexo_client_fw_deinit();
  });
}

// The SIM check asks the card status with the two request bytes {1, 0}:
// present only for card state 1, PIN blocked for PIN1 states 1, 4 and 5;
// a failed answer leaves present 1 and PIN 0 and still answers 1.
TEST(NimbInfo, SimCheckReadsTheCardStatus) {
  with_modem([] {
    struct row {
      uint8_t card, pin;
      bool fails;
      uint8_t present, blocked;
    } rows[] = {
        {1, 2, false, 1, 0}, {1, 1, false, 1, 1}, {1, 4, false, 1, 1}, {1, 5, false, 1, 1},
        {1, 3, false, 1, 0}, {0, 2, false, 0, 0}, {2, 1, false, 0, 1}, {0, 4, true, 1, 0},
    };
    for (const row &r : rows) {
      g_modem->card_state = r.card;
      g_modem->pin1_state = r.pin;
      g_modem->card_status_fails = r.fails;
      uint8_t present = 9, blocked = 9;
      ASSERT_EQ(nimb_info_check_sim_ready(&present, &blocked), 1u);
      EXPECT_EQ(present, r.present) << int(r.card) << "/" << int(r.pin);
      EXPECT_EQ(blocked, r.blocked) << int(r.card) << "/" << int(r.pin);
    }
    ASSERT_FALSE(g_modem->card_requests.empty());
    EXPECT_EQ(g_modem->card_requests[0], (bytes{0x01, 2, 0, 1, 0}));
    uint8_t present = 0;
    EXPECT_EQ(nimb_info_check_sim_ready(&present, nullptr), 0u);
    EXPECT_EQ(nimb_info_check_sim_ready(nullptr, &present), 0u);
  });
}

// EF IMSI digits 2, 3, 4, 1, 5 ... give a text beginning "23415"; an
// ICCID whose last byte is 0xF2 ends with the digit 2.
TEST(NimbInfo, ImsiAndIccidDigitsComeFromTheSimsFiles) {
  with_modem([] {
    g_modem->imsi = {8, 0x29, 0x43, 0x51, 0x00, 0x00, 0x00, 0x00, 0x10};
    g_modem->iccid = {0x98, 0x44, 0xF2};
    nimb_info_handle h = nullptr;
    ASSERT_EQ(nimb_info_init(&h), 1u);
    const char *text = nullptr;
    ASSERT_EQ(nimb_info_get(h, NIMB_INFO_IMSI, &text), 1u);
    EXPECT_STREQ(text, "234150000000001");
    ASSERT_EQ(nimb_info_get(h, NIMB_INFO_ICCID, &text), 1u);
    EXPECT_STREQ(text, "89442");
    ASSERT_EQ(nimb_info_get(h, NIMB_INFO_LIB_REVISION, &text), 1u);
    EXPECT_STREQ(text, "undefined");
    EXPECT_EQ(nimb_info_deinit(h), 0);
  });
}

// Through family 10: the object is paired with the handle the application
// gave in word 4 and is reached under it; a second init under that handle
// pairs nothing.
TEST(NimbInfo, TheFamilyPairsTheObjectWithTheHandleTheApplicationGave) {
  with_modem([] {
    g_modem->iccid = {0x98, 0x44, 0xF2};
    nimb_rm_context ctx{};
    alignas(4) char text[16] = {};
    auto call = [&](uint16_t sub, uint32_t handle) {
      nimb_dev_req q{sizeof q, 0, handle, NIMB_INFO_ICCID, sizeof text, reinterpret_cast<uint32_t>(text), 0};
      uint8_t resp[8] = {8, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
      EXPECT_EQ(nimb_info_dispatcher_req_priv(sub, &q, resp, &ctx), 0u) << sub;
      uint32_t r;
      memcpy(&r, resp + 4, 4);
      return r;
    };
    const uint32_t handle = 0x51;
    ASSERT_EQ(call(NIMB_INFO_SUB_INIT, handle), 1u);
    const uint32_t first = nimb_rm_handle_firmware(&ctx, NIMB_FAMILY_INFO, handle);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(call(NIMB_INFO_SUB_INIT, handle), 0u);
    EXPECT_EQ(nimb_rm_handle_firmware(&ctx, NIMB_FAMILY_INFO, handle), first);
    ASSERT_EQ(call(NIMB_INFO_SUB_GET, handle), 1u);
    EXPECT_STREQ(text, "89442");
    EXPECT_EQ(call(NIMB_INFO_SUB_DEINIT, handle), 1u);
    EXPECT_EQ(nimb_rm_handle_firmware(&ctx, NIMB_FAMILY_INFO, handle), 0u);
    nimb_info_release_context(&ctx);
  });
}

}  // namespace
