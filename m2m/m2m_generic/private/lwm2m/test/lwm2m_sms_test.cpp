// The agent's SMS path: push handles (whitelist forms of one number, hex
// text to bytes, short buffers, the 255 cap), the protected firmware-update
// SMS against a message made by another AES-GCM implementation (forged,
// other key, other IMEI, same version, busy update, lengths), and the SMS
// manager over a fake SMS API (stored and direct messages, whitelisted and
// unknown senders, the enable an accepted message gives).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_env.h"
#include "lwm2m_sms_complex.h"
#include "lwm2m_sms_manager.h"
#include "lwm2m_sms_pdu.h"
#include "nimb_lwm2m.h"
#include "ostra_lwm2m_main.h"
#include "ostra_lwm2m_state_machine.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_sms_push.h"

namespace {

// ---- push handles

TEST(Lwm2mSmsPush, PlusAndNationalFormsOfOneNumberMatch) {
  lat::boot([] {
    int32_t h = -1, g = -1;
    ASSERT_EQ(ostra_lwm2m_sms_push_open(&h), 0);
    ASSERT_EQ(ostra_lwm2m_sms_push_open(&g), 0);
    EXPECT_NE(h, g);
    ASSERT_EQ(ostra_lwm2m_sms_push_whitelist_add(g, "+393401234567"), 0);
    ASSERT_EQ(ostra_lwm2m_sms_push_whitelist_add(h, "3351112222"), 0);
    int32_t found[1] = {-1};
    uint32_t n = 1;
    EXPECT_EQ(ostra_lwm2m_sms_push_match("393401234567", found, &n), 1);
    EXPECT_EQ(found[0], g);
    EXPECT_EQ(ostra_lwm2m_sms_push_match("+3351112222", found, &n), 1);
    EXPECT_EQ(found[0], h);
    EXPECT_EQ(ostra_lwm2m_sms_push_match("93401234567", found, &n), 0) << "two shorter";
    EXPECT_EQ(ostra_lwm2m_sms_push_match("+393401234568", found, &n), 0);
    EXPECT_EQ(ostra_lwm2m_sms_push_whitelist_add(h, "123456789012345678901234567890"), -1) << "30 characters";
    for (int i = 0; i < 5; i++) EXPECT_EQ(ostra_lwm2m_sms_push_whitelist_add(h, "100"), 0);
    EXPECT_EQ(ostra_lwm2m_sms_push_whitelist_add(h, "101"), -1) << "six entries";
    ASSERT_EQ(ostra_lwm2m_sms_push_close(g), 0);
    EXPECT_EQ(ostra_lwm2m_sms_push_match("393401234567", found, &n), 0) << "a closed handle matches nothing";
    EXPECT_EQ(ostra_lwm2m_sms_push_close(g), -1);
  });
}

TEST(Lwm2mSmsPush, HexTextBecomesBytesAndShortBuffersCutTheMessage) {
  lat::boot([] {
    int32_t h = -1;
    ASSERT_EQ(ostra_lwm2m_sms_push_open(&h), 0);
    ASSERT_EQ(SMS_push_add(h, SMS_PUSH_HEX_TEXT, "4a2Fzz1", 7), 0);
    ASSERT_EQ(SMS_push_add(h, SMS_PUSH_BINARY, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(SMS_push_add(h, 1, "x", 1), 0) << "dropped";
    EXPECT_EQ(ostra_lwm2m_sms_push_pending(h), 2);
    uint8_t b[8] = {};
    ASSERT_EQ(ostra_lwm2m_sms_push_get_message(h, b, sizeof b), 3);
    EXPECT_EQ(b[0], 0x4A);
    EXPECT_EQ(b[1], 0x2F);
    EXPECT_EQ(b[2], 0x00) << "not hexadecimal counts as 0";
    ASSERT_EQ(ostra_lwm2m_sms_push_get_message(h, b, 2), 2);
    EXPECT_EQ(b[1], 0x02);
    EXPECT_EQ(ostra_lwm2m_sms_push_get_message(h, b, sizeof b), -1) << "the rest was dropped";
    for (int i = 0; i < 300; i++) ASSERT_EQ(SMS_push_add(h, SMS_PUSH_BINARY, "x", 1), 0);
    EXPECT_EQ(ostra_lwm2m_sms_push_pending(h), 255);
    EXPECT_EQ(ostra_lwm2m_sms_push_pending(7), 0);
  });
}

// ---- protected firmware-update SMS

// Made with Python's cryptography AESGCM under key 000102...0f for IMEI
// 356938035643809: "356938035643809,HX300.02.00," and padding.
const char kF01[] =
    "KRV:F01,111wJd1TSoCrgJhQiE7m9Fg7Gf0493cRBrRN2AxxMia6Z8M4uM183O9z1gDQpqgmh75MDdFJAWhFaMdg4PcS7LTHi47osi81SaCkh9D9"
    "NRp7vTf5G3oNH8jsXoFD7lCks5OBVt0MsjcqpxVF8s0Ylg==";
// "http://fw.example/u.bin,user,pass,1234,HX300.03.00," and padding.
const char kFA1[] =
    "KRV:FA1,jBwybNREVdXpmMkb0ROvtHVMX+NqsCkPXfcYhhAxY2X5e8I6u8lgpIdw1gDOpqs4h75QDdFJAWhFaMdg4PcS7LTHi47osi81SaCkh9D9"
    "NRp7vTf5G3oNH8jsXoFD7lCkawDuScgKUo8abKBtIjls+g==";
const char kImei[] = "356938035643809";

uint8_t g_key[16];
uint8_t g_busy;
int g_fota_starts;
char g_slot0[SMS_FOTA_SLOT_SIZE], g_slot4[SMS_FOTA_SLOT_SIZE];
const char *g_tid = "0123456789ABCDEF0123456789ABCDEF,0";

int32_t tid(char *out, uint32_t size) {
  snprintf(out, size, "%s", g_tid);
  return 0;
}
int32_t sda_key(uint8_t key[16]) {
  memcpy(key, g_key, 16);
  return 0;
}
uint8_t busy() { return g_busy; }
void set_busy(uint8_t b) { g_busy = b; }
int32_t fota_start(const char slots[SMS_FOTA_SLOTS][SMS_FOTA_SLOT_SIZE]) {
  g_fota_starts++;
  memcpy(g_slot0, slots[0], sizeof g_slot0);
  memcpy(g_slot4, slots[4], sizeof g_slot4);
  return 0;
}
const lwm2m_sms_complex_ops kComplex = {tid, sda_key, busy, set_busy, fota_start, nullptr};

void complex_boot(const char *sw, const std::function<void()> &body) {
  lat::boot([&] {
    for (int i = 0; i < 16; i++) g_key[i] = static_cast<uint8_t>(i);
    g_busy = 0;
    g_fota_starts = 0;
    g_tid = "0123456789ABCDEF0123456789ABCDEF,0";
    lwm2m_sms_complex_ops_set(&kComplex);
    nimb_os_attr_t attr = nullptr;
    nimb_os_mtx_t m = nullptr;
    ASSERT_EQ(nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_CREATE, 0u), 0u);
    ASSERT_EQ(nimb_os_mtx_init(&m, &attr), 0u);
    nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    lwm2m_sms_complex_set_mutex(m);
    lwm2m_sms_complex_set_device(kImei, sw);
    lwm2m_sms_set_accepted(0);
    body();
    lwm2m_sms_complex_set_mutex(nullptr);
    nimb_os_mtx_deinit(m);
    lwm2m_sms_complex_ops_set(nullptr);
  });
}

TEST(Lwm2mSmsComplex, AnF01MadeElsewhereIsAccepted) {
  complex_boot("HX300.01.00\r\n", [] {
    ASSERT_EQ(strlen(kF01), 160u);
    EXPECT_EQ(lwm2m_sms_check_complex(kF01, "FA1,"), 0) << "another type";
    EXPECT_EQ(lwm2m_sms_check_complex(kF01, "F01,"), 1);
    EXPECT_EQ(lwm2m_sms_accepted(), 1);
    EXPECT_TRUE(lat::traced("SMS COMPLEX CHECKED OK"));
    // And what this side makes decrypts there: the same text again.
    char plain[SMS_COMPLEX_PLAIN + 1];
    std::string p = std::string(kImei) + ",HX300.02.00,";
    p.resize(SMS_COMPLEX_PLAIN, '0');
    memcpy(plain, p.c_str(), sizeof plain);
    char out[SMS_COMPLEX_PAYLOAD + 1];
    ASSERT_EQ(smsEncrypt(kImei, plain, "F01,", out), 1);
    EXPECT_STREQ(out, kF01 + 8);
  });
}

TEST(Lwm2mSmsComplex, ForgedOrOtherKeyMessagesAreRefused) {
  complex_boot("HX300.01.00", [] {
    std::string forged = kF01;
    forged[40] = forged[40] == 'A' ? 'B' : 'A';
    lwm2m_sms_set_accepted(1);
    EXPECT_EQ(lwm2m_sms_check_complex(forged.c_str(), "F01,"), 1) << "recognised";
    EXPECT_EQ(lwm2m_sms_accepted(), 0);
    EXPECT_TRUE(lat::traced("SMS DECODE Error"));
    // The same prefix with a forged type is not authenticated either.
    std::string retyped = kF01;
    retyped.replace(4, 4, "FA1,");
    EXPECT_EQ(lwm2m_sms_check_complex(retyped.c_str(), "FA1,"), 1);
    EXPECT_EQ(g_fota_starts, 0);
    EXPECT_EQ(g_busy, 0);
    lat::clear_lines();
    g_key[0] ^= 1;
    lwm2m_sms_set_accepted(1);
    EXPECT_EQ(lwm2m_sms_check_complex(kF01, "F01,"), 1);
    EXPECT_EQ(lwm2m_sms_accepted(), 0);
    EXPECT_TRUE(lat::traced("SMS DECODE Error"));
  });
}

TEST(Lwm2mSmsComplex, TheKeyOfTheTypeOneDeviceComesFromThePersonalisation) {
  complex_boot("HX300.01.00", [] {
    g_tid = "0123456789ABCDEF0123456789ABCDEF,1";
    EXPECT_EQ(lwm2m_sms_check_complex(kF01, "F01,"), 1);
    EXPECT_EQ(lwm2m_sms_accepted(), 0) << "the personalisation cannot be read here";
    EXPECT_TRUE(lat::traced("smsDecrypt: oe_perso_krv_lwm2m_keys FAILED"));
  });
}

TEST(Lwm2mSmsComplex, FieldChecksOfF01) {
  complex_boot("HX300.02.00", [] {
    EXPECT_EQ(smsDecrypt(kImei, "HX300.02.00", kF01 + 8, "F01,"), 0);
    EXPECT_TRUE(lat::traced("SWTargetVersion NOT DIFFERENT"));
    struct row {
      std::string plain;
      const char *trace;
    } rows[] = {
        {"356938035643808,HX300.09.00,", "F01 Message not managed: IMEI not matched"},
        {"35693803564380,HX300.09.00,", "F01 Message: wrong IMEI len"},
        {"356938035643809,HX300.09.00,00,", "NOT F01 Format Message"},
        {"356938035643809,HX300.09.00,0001", "NOT F01 Format Message: padding Error"},
    };
    for (auto &r : rows) {
      SCOPED_TRACE(r.trace);
      std::string p = r.plain;
      p.resize(SMS_COMPLEX_PLAIN, '0');
      char out[SMS_COMPLEX_PAYLOAD + 1];
      ASSERT_EQ(smsEncrypt(kImei, p.c_str(), "F01,", out), 1);
      lat::clear_lines();
      EXPECT_EQ(smsDecrypt(kImei, "HX300.02.00", out, "F01,"), 0);
      EXPECT_TRUE(lat::traced(r.trace));
    }
  });
}

TEST(Lwm2mSmsComplex, AnFA1StartsTheUpdateOnceAndNotWhileItRuns) {
  complex_boot("HX300.02.00", [] {
    EXPECT_EQ(lwm2m_sms_check_complex(kFA1, "FA1,"), 1);
    EXPECT_EQ(g_fota_starts, 1);
    EXPECT_EQ(g_busy, 1);
    EXPECT_STREQ(g_slot0, "http://fw.example/u.bin");
    EXPECT_STREQ(g_slot4, "HX300.03.00");
    lat::clear_lines();
    EXPECT_EQ(lwm2m_sms_check_complex(kFA1, "FA1,"), 1);
    EXPECT_EQ(g_fota_starts, 1);
    EXPECT_TRUE(lat::traced("FOTA process already ongoing"));
    EXPECT_FALSE(lat::traced("INCOMING SMS COMPLEX")) << "refused without decryption";
  });
}

TEST(Lwm2mSmsComplex, LengthsOtherThan160AreNoProtectedMessage) {
  complex_boot("HX300.01.00", [] {
    std::string s = kF01;
    EXPECT_EQ(lwm2m_sms_check_complex(s.substr(0, 159).c_str(), "F01,"), 0);
    EXPECT_EQ(lwm2m_sms_check_complex((s + "A").c_str(), "F01,"), 0);
    EXPECT_EQ(lwm2m_sms_check_complex(nullptr, "F01,"), 0);
  });
}

TEST(Lwm2mSmsComplex, Base64SkipsLineBreaksAndRefusesOverflow) {
  uint8_t out[8];
  EXPECT_EQ(base64_decode(out, sizeof out, "SGVs\r\nbG8=", 10), 5);
  EXPECT_EQ(memcmp(out, "Hello", 5), 0);
  EXPECT_EQ(base64_decode(out, 4, "SGVsbG8=", 8), -1);
  char text[9];
  EXPECT_EQ(base64_encode(text, sizeof text, reinterpret_cast<const uint8_t *>("Hello"), 5), 8);
  EXPECT_STREQ(text, "SGVsbG8=");
  EXPECT_EQ(base64_encode(text, 7, reinterpret_cast<const uint8_t *>("Hello"), 5), -1);
}

// ---- SMS manager over a fake SMS API

struct fake_api {
  std::vector<int32_t> reads, removes, acks;
  int activations = 0;
  int apn_active = 1;
  int32_t ip_version = LWM2M_SMS_IP_V6;
  uint8_t status_cid = 0, activated_cid = 0, activated_ip = 0;
  std::string activated_apn;
} g_api;

int32_t api_init(uint32_t *h, lwm2m_sms_api_cb, void *) { return *h = 1, 0; }
int32_t api_enable(uint32_t, uint32_t) { return 0; }
int32_t api_storage(uint32_t, uint8_t) { return 0; }
int32_t api_read(uint32_t, int32_t i) { return g_api.reads.push_back(i), 0; }
int32_t api_remove(uint32_t, int32_t i) { return g_api.removes.push_back(i), 0; }
int32_t api_ack(uint32_t, int32_t t) { return g_api.acks.push_back(t), 0; }
int32_t api_info(uint32_t item, char *out, uint32_t size) {
  snprintf(out, size, "%s", item == 13 ? kImei : "HX300.01.00\r\nOK");
  return 0;
}
int32_t api_pdp_init() { return 0; }
int32_t api_pdp_cid(uint8_t apn_class, uint8_t *cid) { return *cid = static_cast<uint8_t>(apn_class + 10), 0; }
int32_t api_pdp_status(uint8_t cid, uint8_t *state) {
  g_api.status_cid = cid;
  return *state = static_cast<uint8_t>(g_api.apn_active), 0;
}
int32_t api_pdp_ip(uint8_t, int32_t *v) {
  if (g_api.ip_version == -2) return -1;
  return *v = g_api.ip_version, 0;
}
int32_t api_pdp_apn(uint8_t, char *apn, uint16_t size) { return snprintf(apn, size, "%s", "iot.test"), 0; }
int32_t api_pdp_activate(uint8_t cid, const char *apn, uint8_t ip) {
  g_api.activations++;
  g_api.activated_cid = cid;
  g_api.activated_apn = apn;
  g_api.activated_ip = ip;
  return 0;
}
const lwm2m_sms_api_ops kApi = {api_init,     api_enable,  nullptr,        nullptr,     api_storage,
                                api_read,     api_remove,  api_ack,        api_info,    api_pdp_init,
                                api_pdp_cid,  api_pdp_status, api_pdp_ip, api_pdp_apn, api_pdp_activate};

// An SMS-DELIVER from +393401234567: 7-bit text or 8-bit octets.
std::vector<uint8_t> deliver(const std::string &body, bool eight_bit, const char *sender = "0C91934310325476") {
  std::vector<uint8_t> p = {0x00, 0x04};
  for (size_t i = 0; sender[i]; i += 2) p.push_back(static_cast<uint8_t>(std::stoi(std::string(sender + i, 2), nullptr, 16)));
  p.push_back(0x00);
  p.push_back(eight_bit ? 0x04 : 0x00);
  for (int i = 0; i < 7; i++) p.push_back(0x11);
  p.push_back(static_cast<uint8_t>(body.size()));
  if (eight_bit) {
    p.insert(p.end(), body.begin(), body.end());
  } else {
    uint32_t acc = 0, bits = 0;
    for (char c : body) {
      acc |= static_cast<uint32_t>(c & 0x7F) << bits;
      bits += 7;
      while (bits >= 8) {
        p.push_back(static_cast<uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits) p.push_back(static_cast<uint8_t>(acc));
  }
  return p;
}

void manager_boot(const std::function<void()> &body) {
  complex_boot("HX300.01.00", [&] {
    g_api = fake_api{};
    lwm2m_sms_manager_ops_set(&kApi);
    uint8_t apn = 2;
    ASSERT_EQ(lwm2m_sms_manager_init(&apn), 0);
    // The manager's own fa1_mutex replaced the test's.
    body();
    lwm2m_sms_manager_ops_set(nullptr);
  });
}

void incoming(const std::vector<uint8_t> &pdu, int32_t index, int32_t transaction) {
  lwm2m_sms_incoming in = {1, index, static_cast<uint32_t>(pdu.size()), transaction, pdu.data()};
  lwm2m_sms_manager_callback(1, LWM2M_SMS_EV_INCOMING, &in, nullptr);
}

TEST(Lwm2mSmsManager, AStoredMessageIsReadFirstADirectOneAcknowledged) {
  manager_boot([] {
    int32_t h = -1;
    ASSERT_EQ(ostra_lwm2m_sms_push_open(&h), 0);
    ASSERT_EQ(ostra_lwm2m_sms_push_whitelist_add(h, "393401234567"), 0);
    std::vector<uint8_t> pdu = deliver(std::string("\x44\x01\x00\x01\xB1", 5), true);
    incoming(pdu, 3, -1);
    EXPECT_EQ(g_api.reads, std::vector<int32_t>{3});
    EXPECT_EQ(ostra_lwm2m_sms_push_pending(h), 0) << "not before it was read";
    lwm2m_sms_read_resp rd = {0, 3, static_cast<uint32_t>(pdu.size()), 0, pdu.data()};
    lwm2m_sms_manager_callback(1, LWM2M_SMS_EV_READ_RESP, &rd, nullptr);
    incoming(pdu, -1, 7);
    lwm2m_sms_manager_drain();
    EXPECT_EQ(g_api.acks, std::vector<int32_t>{7});
    EXPECT_EQ(g_api.removes, std::vector<int32_t>{3}) << "only the stored one is deleted";
    ASSERT_EQ(ostra_lwm2m_sms_push_pending(h), 2);
    uint8_t coap[16];
    ASSERT_EQ(ostra_lwm2m_sms_push_get_message(h, coap, sizeof coap), 5);
    EXPECT_EQ(coap[0], 0x44) << "the CoAP message as it came";
    EXPECT_EQ(lwm2m_sms_get_rx_count(), 2u);
  });
}

TEST(Lwm2mSmsManager, AnUnknownSenderIsLeftInStorageAndNotQueued) {
  manager_boot([] {
    int32_t h = -1;
    ASSERT_EQ(ostra_lwm2m_sms_push_open(&h), 0);
    ASSERT_EQ(ostra_lwm2m_sms_push_whitelist_add(h, "393401234567"), 0);
    std::vector<uint8_t> pdu = deliver("hello", false, "0C91934310325477");
    lwm2m_sms_read_resp rd = {0, 4, static_cast<uint32_t>(pdu.size()), 0, pdu.data()};
    lwm2m_sms_manager_callback(1, LWM2M_SMS_EV_READ_RESP, &rd, nullptr);
    // A trigger for another device's IMEI is an ordinary message too.
    std::string other;
    for (char c : std::string("FOTA_START:356938035643808")) {
      char b[3];
      snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c));
      other += b;
    }
    std::vector<uint8_t> trig = deliver(other, false, "0C91934310325477");
    lwm2m_sms_read_resp rt = {0, 5, static_cast<uint32_t>(trig.size()), 0, trig.data()};
    lwm2m_sms_manager_callback(1, LWM2M_SMS_EV_READ_RESP, &rt, nullptr);
    lwm2m_sms_manager_drain();
    EXPECT_TRUE(g_api.removes.empty());
    EXPECT_EQ(ostra_lwm2m_sms_push_pending(h), 0);
    EXPECT_EQ(g_api.activations, 0);
  });
}

TEST(Lwm2mSmsManager, AnAcceptedF01EnablesTheAgentAtOnceOrAfterTheContext) {
  manager_boot([] {
    ASSERT_EQ(lwm2m_primitive_create(0), 0);
    std::vector<uint8_t> pdu = deliver(kF01, false, "0C91934310325477");
    ASSERT_GT(pdu.size(), 140u);
    lwm2m_sms_read_resp rd = {0, 9, static_cast<uint32_t>(pdu.size()), 0, pdu.data()};
    lwm2m_sms_manager_callback(1, LWM2M_SMS_EV_READ_RESP, &rd, nullptr);
    lwm2m_sms_manager_drain();
    EXPECT_EQ(g_api.removes, std::vector<int32_t>{9});
    uint8_t id = 0;
    void *p = nullptr;
    ASSERT_EQ(lwm2m_primitive_get(0, &id, &p), 0) << "the context was up: enabled at once";
    EXPECT_EQ(id, OSTRA_NIMB_TO_CL_ENABLE_REQ);
    auto *e = static_cast<lwm2m_enable_record *>(p);
    EXPECT_EQ(e->apn_class, 2);
    EXPECT_EQ(e->guard_request_s, 15);
    EXPECT_EQ(e->guard_release_s, 20);
    EXPECT_EQ(e->mode, 0);
    nimb_os_free(p);
    // With the context down the enable waits for its activation.
    g_api.apn_active = 0;
    lwm2m_sms_manager_callback(1, LWM2M_SMS_EV_READ_RESP, &rd, nullptr);
    lwm2m_sms_manager_drain();
    EXPECT_EQ(g_api.activations, 1);
    EXPECT_EQ(g_api.status_cid, 12) << "the status of the class's cid, not of the class";
    EXPECT_EQ(g_api.activated_cid, 12);
    EXPECT_EQ(g_api.activated_apn, "iot.test");
    EXPECT_EQ(g_api.activated_ip, LWM2M_SMS_IP_V6);
    EXPECT_TRUE(lat::traced("Activating APN iot.test for cid 12"));
    EXPECT_NE(lwm2m_primitive_get(0, &id, &p), 0);
    lwm2m_sms_manager_pdp_callback(LWM2M_PDP_EV_ACTIVATED, 2);
    ASSERT_EQ(lwm2m_primitive_get(0, &id, &p), 0);
    EXPECT_EQ(id, OSTRA_NIMB_TO_CL_ENABLE_REQ);
    nimb_os_free(p);
  });
}

std::vector<uint32_t> g_ids;
std::vector<uint8_t> g_ring;
void note_event(void *, uint32_t id, uint32_t size, void *payload, void *) {
  g_ids.push_back(id);
  if (id == NIMB_LWM2M_RING_IND) g_ring.assign(static_cast<uint8_t *>(payload), static_cast<uint8_t *>(payload) + size);
}

TEST(Lwm2mSmsManager, AWakeUpFromTheServerRingsTheIdleAgentAndWaitsForItsEngine) {
  manager_boot([] {
    g_ids.clear();
    ASSERT_EQ(lwm2m_primitive_create(0), 0);
    NIMB_LWM2M_HANDLE app = nullptr;
    ASSERT_EQ(nimb_lwm2m_init(&app, note_event, nullptr), 1);
    lat::on_task("KRV", [&] {
      ASSERT_EQ(setTaskIdentifier(0, 0), 0);
      int32_t h = -1;
      ASSERT_EQ(ostra_lwm2m_sms_push_open(&h), 0);
      ASSERT_EQ(ostra_lwm2m_sms_push_whitelist_add(h, "+393401234567"), 0);
      ASSERT_EQ(setTaskLwm2mHandle(0, LWM2M_HND_SMS_PUSH, static_cast<uint32_t>(h)), 0);
      ASSERT_EQ(setTaskLwm2mHandleData(0, LWM2M_HND_SMS_PUSH, 1), 0);
      ASSERT_EQ(lwm2m_sm_init(0, nullptr, 0), 0);
      lwm2m_sm_record()->state = LWM2M_SM_IDLE;
      lwm2m_sm_record()->ack_mode = 1;
      EXPECT_EQ(lwm2m_agent_check_sms_push(), 0);
      EXPECT_NE(lwm2m_manage_primitives(3), -1);
      EXPECT_TRUE(g_ids.empty()) << "nothing queued, nothing posted";
      // The server's wake-up: 8-bit with port addressing, a WSP push header
      // and a CoAP POST /1/0/8 behind it.
      std::string ud = std::string("\x06\x05\x04\x16\x34\x16\x34", 7) + std::string("\x01\x06\x01\xC4", 4) +
                       std::string("\x40\x02\x12\x34\xB1\x31\x01\x30\x01\x38", 10);
      std::vector<uint8_t> pdu = deliver(ud, true);
      pdu[1] |= 0x40;  // user-data header
      lwm2m_sms_read_resp rd = {0, 2, static_cast<uint32_t>(pdu.size()), 0, pdu.data()};
      lwm2m_sms_manager_callback(1, LWM2M_SMS_EV_READ_RESP, &rd, nullptr);
      lwm2m_sms_manager_drain();
      ASSERT_EQ(ostra_lwm2m_sms_push_pending(h), 1);
      ASSERT_EQ(lwm2m_agent_check_sms_push(), 0);
      EXPECT_EQ(lwm2m_manage_primitives(3), 0);
      EXPECT_EQ(lwm2m_sm_record()->state, LWM2M_SM_ACK_WAIT);
      ASSERT_EQ(g_ids, std::vector<uint32_t>{NIMB_LWM2M_RING_IND});
      EXPECT_EQ(g_ring[0], 4) << "SMS push while idle";
      // The CoAP message stays for the agent's engine, as it came.
      uint8_t coap[32];
      ASSERT_EQ(ostra_lwm2m_sms_push_get_message(h, coap, sizeof coap), 10);
      EXPECT_EQ(coap[0], 0x40);
      EXPECT_EQ(coap[1], 0x02);
      EXPECT_EQ(lwm2m_sm_free(), 0);
    });
    EXPECT_EQ(g_api.removes, std::vector<int32_t>{2});
  });
}

}  // namespace
