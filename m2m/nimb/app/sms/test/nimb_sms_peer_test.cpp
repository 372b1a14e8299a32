// The SMS API and its family against the modem peer's SMS service: a
// message sent reaches the modem, one received is indicated to the handles
// that asked (by transfer route, acknowledged, or stored, then read and
// deleted), messages written are sent from memory, the stores report their
// use, the routes and the service centre follow the modem, and a busy or
// closed handle is refused with nothing sent. Then family 2's requests
// with their byte results.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board_modem.h"
#include "call_path_env.h"
#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "nexo_client.h"
#include "nexo_fw.h"
#include "nimb_os.h"
#include "nimb_rm.h"
#include "nimb_sms.h"
#include "nimb_sms_nexo.h"
#include "xport_smem.h"

namespace {

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

using cpe::eventually;

struct answer {
  uint32_t handle;
  uint32_t event;
  std::vector<uint8_t> record;
};
std::mutex g_mu;
std::vector<answer> g_got;

void on_event(uint32_t handle, uint32_t event, uint32_t size, const void *record, void *) {
  answer a{handle, event, {}};
  if (record) a.record.assign(static_cast<const uint8_t *>(record), static_cast<const uint8_t *>(record) + size);
  std::lock_guard<std::mutex> l(g_mu);
  g_got.push_back(a);
}

size_t got() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_got.size();
}

answer nth(size_t i) {
  std::lock_guard<std::mutex> l(g_mu);
  return g_got.at(i);
}

// Waits for the next answer and gives it.
answer next(size_t *seen) {
  EXPECT_TRUE(eventually([&] { return got() > *seen; }));
  return got() > *seen ? nth((*seen)++) : answer{0, 0, {}};
}

template <typename T>
T as(const answer &a) {
  T v{};
  memcpy(&v, a.record.data(), std::min(a.record.size(), sizeof v));
  return v;
}

std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// To +15551234567, "hello" in 7-bit, the modem's own centre.
const std::string kSubmit = "0001000B915155214365F70000" "05E8329BFD06";
// 8-bit, from +393401234567, a CoAP message of 5 bytes.
const std::string kDeliver = "00040C919343103254760004221130214500400544010001B1";

bool offered() {
  nexo_service_info info[2];
  uint32_t n = 2, total = 0;
  return nexo_client_get_service_list(&sms_wms::kService, info, &n, &total) == 0 && total > 0;
}

void with_peer(const std::string &scenario, const std::function<void(uint32_t)> &body) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-nimb-sms-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << scenario;
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_got.clear();
  }
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
    ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
    glink_init();
    xport_smem_init();
    ipc_router_init();
    nexo_fw_init();
    ASSERT_TRUE(eventually(offered)) << ask("sms");
    uint32_t h = 0;
    ASSERT_EQ(nimb_sms_init(&h, on_event, nullptr), 1);
    body(h);
    nimb_sms_deinit(h);
  });
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

// A sent SUBMIT reaches the modem with a message reference; a PDU the
// modem cannot carry is refused before anything is sent, one it refuses
// answers an error; a handle with a send in flight is refused.
TEST(NimbSmsPeer, ASentMessageReachesTheModemAndBadPdusAreRefusedWithNothingSent) {
  with_peer("", [](uint32_t h) {
    const std::vector<uint8_t> pdu = unhex(kSubmit);
    size_t seen = 0;
    ASSERT_EQ(nimb_sms_send(h, pdu.data(), pdu.size()), 1);
    if (got() == 0) {
      EXPECT_EQ(nimb_sms_send(h, pdu.data(), pdu.size()), -1) << "one request in flight";
    }
    answer a = next(&seen);
    EXPECT_EQ(a.event, NIMB_SMS_EV_SEND);
    EXPECT_EQ(as<nimb_sms_send_resp>(a).error, 0);
    EXPECT_EQ(as<nimb_sms_send_resp>(a).message_ref, 0);
    EXPECT_EQ(ask("scenario get sms.sent"), "OK " + kSubmit);
    ASSERT_EQ(nimb_sms_send(h, pdu.data(), pdu.size()), 1);
    EXPECT_EQ(as<nimb_sms_send_resp>(next(&seen)).message_ref, 1) << "the reference counts";

    const std::vector<uint8_t> long_one(NIMB_SMS_PDU_MAX + 1, 0);
    const uint8_t centre_past_end[] = {0x07, 0x91, 0x11};
    const uint8_t centre_too_long[] = {0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    struct bad {
      const uint8_t *pdu;
      uint32_t length;
    } refused[] = {{nullptr, 10},       {pdu.data(), 0},          {pdu.data(), 1},
                   {long_one.data(), NIMB_SMS_PDU_MAX + 1},       {centre_past_end, sizeof centre_past_end},
                   {centre_too_long, sizeof centre_too_long}};
    for (const bad &b : refused) EXPECT_EQ(nimb_sms_send(h, b.pdu, b.length), -1) << b.length;
    const std::vector<uint8_t> deliver = unhex(kDeliver);
    ASSERT_EQ(nimb_sms_send(h, deliver.data(), deliver.size()), 1) << "the modem judges the TPDU";
    EXPECT_EQ(as<nimb_sms_send_resp>(next(&seen)).error, 1);
    EXPECT_NE(ask("sms").find(" sent 2 "), std::string::npos) << ask("sms");
    EXPECT_EQ(got(), seen) << "one answer a request";
  });
}

// By transfer route the message reaches only the handles that turned the
// indication on, with its transaction, acknowledged once; stored, it is
// read (its tag turns read), counted in its store, listed and deleted.
TEST(NimbSmsPeer, AReceivedMessageIsIndicatedAcknowledgedOrStoredReadAndDeleted) {
  with_peer("sms.route transfer\n", [](uint32_t h) {
    uint32_t deaf = 0;
    ASSERT_EQ(nimb_sms_init(&deaf, on_event, nullptr), 1);
    ASSERT_EQ(nimb_sms_enable_ind(h, NIMB_SMS_EV_INCOMING, 1), 1);
    EXPECT_EQ(nimb_sms_enable_ind(h, NIMB_SMS_EV_READ, 1), -1) << "only the incoming event";
    size_t seen = 0;
    ASSERT_EQ(ask("scenario set sms.incoming " + kDeliver), "OK");
    answer a = next(&seen);
    ASSERT_EQ(a.event, NIMB_SMS_EV_INCOMING);
    EXPECT_EQ(a.handle, h);
    const auto in = as<nimb_sms_incoming>(a);
    EXPECT_EQ(in.index, -1);
    EXPECT_GE(in.transaction, 1);
    ASSERT_EQ(in.pdu_length, unhex(kDeliver).size());
    EXPECT_EQ(memcmp(in.pdu, unhex(kDeliver).data(), in.pdu_length), 0);
    ASSERT_EQ(nimb_sms_ack(h, 1, in.transaction), 1);
    a = next(&seen);
    EXPECT_EQ(a.event, NIMB_SMS_EV_ACK);
    EXPECT_EQ(as<nimb_sms_index_resp>(a).error, 0);
    ASSERT_EQ(nimb_sms_ack(h, 1, in.transaction), 1);
    EXPECT_EQ(as<nimb_sms_index_resp>(next(&seen)).error, 1) << "acknowledged once";

    // Messages without a class are stored in NV from here on.
    ASSERT_EQ(nimb_sms_set_route(h, 4, NIMB_SMS_STORAGE_NV, NIMB_SMS_ROUTE_STORE_AND_NOTIFY), 1);
    uint8_t storage = 9, action = 9;
    ASSERT_EQ(nimb_sms_get_route(h, 4, &storage, &action), 1);
    EXPECT_EQ(storage, NIMB_SMS_STORAGE_NV);
    EXPECT_EQ(action, NIMB_SMS_ROUTE_STORE_AND_NOTIFY);
    ASSERT_EQ(nimb_sms_get_route(h, 0, &storage, &action), 1);
    EXPECT_EQ(action, NIMB_SMS_ROUTE_TRANSFER_ONLY) << "the other classes keep theirs";
    ASSERT_EQ(ask("scenario set sms.incoming " + kDeliver), "OK");
    a = next(&seen);
    ASSERT_EQ(a.event, NIMB_SMS_EV_INCOMING);
    EXPECT_EQ(as<nimb_sms_incoming>(a).storage, NIMB_SMS_STORAGE_NV);
    EXPECT_EQ(as<nimb_sms_incoming>(a).index, 0);
    EXPECT_EQ(as<nimb_sms_incoming>(a).transaction, -1);
    for (uint8_t tag : {NIMB_SMS_TAG_MT_NOT_READ, NIMB_SMS_TAG_MT_READ}) {
      ASSERT_EQ(nimb_sms_read(h, 0), 1);
      a = next(&seen);
      ASSERT_EQ(a.event, NIMB_SMS_EV_READ);
      const auto rd = as<nimb_sms_read_resp>(a);
      EXPECT_EQ(rd.error, 0);
      EXPECT_EQ(rd.tag, tag);
      ASSERT_EQ(rd.pdu_length, unhex(kDeliver).size());
      EXPECT_EQ(memcmp(rd.pdu, unhex(kDeliver).data(), rd.pdu_length), 0);
    }
    ASSERT_EQ(nimb_sms_get_storage_stat(h, NIMB_SMS_STORAGE_NV), 1);
    a = next(&seen);
    EXPECT_EQ(a.event, NIMB_SMS_EV_STORAGE_STAT);
    EXPECT_EQ(as<nimb_sms_storage_stat>(a).used, 1u);
    EXPECT_EQ(as<nimb_sms_storage_stat>(a).capacity, 30u);
    ASSERT_EQ(nimb_sms_get_storage_indexes(h, NIMB_SMS_STORAGE_NV), 1);
    a = next(&seen);
    EXPECT_EQ(a.event, NIMB_SMS_EV_STORAGE_INDEXES);
    EXPECT_EQ(as<nimb_sms_storage_indexes>(a).count, 1);
    EXPECT_EQ(as<nimb_sms_storage_indexes>(a).index[0], 0u);
    for (uint8_t error : {0, 1}) {
      ASSERT_EQ(nimb_sms_delete(h, 0), 1);
      a = next(&seen);
      EXPECT_EQ(a.event, NIMB_SMS_EV_DELETE);
      EXPECT_EQ(as<nimb_sms_index_resp>(a).error, error) << "deleted once";
    }
    ASSERT_EQ(nimb_sms_read(h, 0), 1);
    EXPECT_EQ(as<nimb_sms_read_resp>(next(&seen)).error, 1) << "gone";
    ASSERT_EQ(nimb_sms_enable_ind(h, NIMB_SMS_EV_INCOMING, 0), 1);
    ASSERT_EQ(ask("scenario set sms.incoming " + kDeliver), "OK");
    ASSERT_TRUE(eventually([] { return ask("sms").find("stored 1 ") != std::string::npos; })) << ask("sms");
    ASSERT_EQ(nimb_sms_get_sca(h), 1);  // an answer after the indication would have come
    EXPECT_EQ(next(&seen).event, NIMB_SMS_EV_GET_SCA) << "no handle hears a message it turned off";
    for (size_t i = 0; i < got(); i++) EXPECT_NE(nth(i).handle, deaf);
    nimb_sms_deinit(deaf);
  });
}

// A message written to the handle's store is sent from there and tagged
// sent; a tag stays on its side; a full store refuses the write; routes,
// stores and tags out of range are refused with nothing sent.
TEST(NimbSmsPeer, AWrittenMessageIsSentFromMemoryAndAFullStoreRefusesTheNext) {
  with_peer("", [](uint32_t h) {
    const std::vector<uint8_t> pdu = unhex(kSubmit);
    size_t seen = 0;
    ASSERT_EQ(nimb_sms_set_storage(h, NIMB_SMS_STORAGE_UIM), 1);
    ASSERT_EQ(nimb_sms_write(h, pdu.data(), pdu.size(), NIMB_SMS_TAG_MO_NOT_SENT), 1);
    answer a = next(&seen);
    ASSERT_EQ(a.event, NIMB_SMS_EV_WRITE);
    EXPECT_EQ(as<nimb_sms_index_resp>(a).error, 0);
    EXPECT_EQ(as<nimb_sms_index_resp>(a).storage, NIMB_SMS_STORAGE_UIM);
    const int32_t index = as<nimb_sms_index_resp>(a).index;
    EXPECT_EQ(index, 0);
    ASSERT_EQ(nimb_sms_send_from_mem(h, index), 1);
    a = next(&seen);
    EXPECT_EQ(a.event, NIMB_SMS_EV_SEND_FROM_MEM);
    EXPECT_EQ(as<nimb_sms_send_resp>(a).error, 0);
    EXPECT_EQ(ask("scenario get sms.sent"), "OK " + kSubmit);
    ASSERT_EQ(nimb_sms_read(h, index), 1);
    EXPECT_EQ(as<nimb_sms_read_resp>(next(&seen)).tag, NIMB_SMS_TAG_MO_SENT);
    ASSERT_EQ(nimb_sms_set_tag(h, index, NIMB_SMS_TAG_MT_READ), 1);
    EXPECT_EQ(as<nimb_sms_index_resp>(next(&seen)).error, 1) << "an MO message stays one";
    ASSERT_EQ(nimb_sms_set_tag(h, index, NIMB_SMS_TAG_MO_NOT_SENT), 1);
    EXPECT_EQ(as<nimb_sms_index_resp>(next(&seen)).error, 0);
    // The UIM store holds ten.
    for (int i = 1; i < 10; i++) {
      ASSERT_EQ(nimb_sms_write(h, pdu.data(), pdu.size(), NIMB_SMS_TAG_MO_NOT_SENT), 1);
      EXPECT_EQ(as<nimb_sms_index_resp>(next(&seen)).index, i);
    }
    ASSERT_EQ(nimb_sms_write(h, pdu.data(), pdu.size(), NIMB_SMS_TAG_MO_NOT_SENT), 1);
    a = next(&seen);
    EXPECT_EQ(as<nimb_sms_index_resp>(a).error, 1);
    EXPECT_EQ(as<nimb_sms_index_resp>(a).index, -1);
    EXPECT_NE(ask("sms").find("stored 10 "), std::string::npos) << "nothing lost: " << ask("sms");

    uint8_t storage = 0, action = 0;
    EXPECT_EQ(nimb_sms_write(h, pdu.data(), pdu.size(), 4), -1) << "no such tag";
    EXPECT_EQ(nimb_sms_set_storage(h, NIMB_SMS_STORAGE_NONE), -1) << "no messages there";
    EXPECT_EQ(nimb_sms_set_route(h, NIMB_SMS_CLASSES, NIMB_SMS_STORAGE_NV, NIMB_SMS_ROUTE_STORE_AND_NOTIFY), -1);
    EXPECT_EQ(nimb_sms_set_route(h, 0, NIMB_SMS_STORAGE_NONE, NIMB_SMS_ROUTE_STORE_AND_NOTIFY), -1)
        << "storing needs a store";
    EXPECT_EQ(nimb_sms_set_route(h, 0, NIMB_SMS_STORAGE_NV, 4), -1);
    EXPECT_EQ(nimb_sms_get_route(h, 0, nullptr, &action), -1);
    EXPECT_EQ(nimb_sms_get_route(h, NIMB_SMS_CLASSES, &storage, &action), -1);
    EXPECT_EQ(nimb_sms_read(h, -1), -1);
    EXPECT_EQ(nimb_sms_get_storage_stat(h, NIMB_SMS_STORAGE_NONE), -1);
    EXPECT_EQ(nimb_sms_conf(h, 1, 0), 0) << "an item the family has no meaning for";
    EXPECT_EQ(nimb_sms_conf(h, NIMB_SMS_CONF_STORAGE, NIMB_SMS_STORAGE_NV), 1);
    EXPECT_EQ(got(), seen) << "nothing refused was sent";
  });
}

// The service centre follows the modem; a closed handle (and its slot's
// next generation) is refused, and an answer owed to a closed handle goes
// nowhere.
TEST(NimbSmsPeer, TheServiceCentreFollowsTheModemAndAClosedHandleIsRefused) {
  with_peer("sms.smsc +15551230000\n", [](uint32_t h) {
    size_t seen = 0;
    ASSERT_EQ(nimb_sms_set_sca(h, "+15559870000"), 1);
    EXPECT_EQ(as<nimb_sms_send_resp>(next(&seen)).error, 0);
    ASSERT_EQ(nimb_sms_get_sca(h), 1);
    answer a = next(&seen);
    ASSERT_EQ(a.event, NIMB_SMS_EV_GET_SCA);
    EXPECT_STREQ(reinterpret_cast<const char *>(a.record.data() + 4), "+15559870000");
    EXPECT_EQ(nimb_sms_set_sca(h, "+1555x"), -1);

    uint32_t other = 0;
    ASSERT_EQ(nimb_sms_init(&other, on_event, nullptr), 1);
    ASSERT_EQ(nimb_sms_get_sca(other), 1);
    ASSERT_EQ(nimb_sms_deinit(other), 1);
    EXPECT_EQ(nimb_sms_deinit(other), -1);
    const std::vector<uint8_t> pdu = unhex(kSubmit);
    uint8_t storage = 0, action = 0;
    EXPECT_EQ(nimb_sms_send(other, pdu.data(), pdu.size()), -1);
    EXPECT_EQ(nimb_sms_get_route(other, 0, &storage, &action), -1);
    EXPECT_EQ(nimb_sms_enable_ind(other, NIMB_SMS_EV_INCOMING, 1), -1);
    uint32_t again = 0;
    ASSERT_EQ(nimb_sms_init(&again, on_event, nullptr), 1);
    EXPECT_EQ(again & 0xFFu, other & 0xFFu) << "the slot is reused";
    EXPECT_EQ(nimb_sms_read(other, 0), -1) << "under another generation";
    // The closed handle's answer comes and is dropped; the new one's is heard.
    ASSERT_EQ(nimb_sms_get_sca(again), 1);
    a = next(&seen);
    EXPECT_EQ(a.handle, again);
    ASSERT_EQ(nimb_sms_get_sca(h), 1);
    EXPECT_EQ(next(&seen).handle, h);
    for (size_t i = 0; i < got(); i++) EXPECT_NE(nth(i).handle, other);
    nimb_sms_deinit(again);
  });
}

// Family 2: each request in order with its byte result at offset 4 of the
// response (0xEE: left untouched). A request that the API takes and
// answers later is repeated while the handle's previous answer is owed.
TEST(NimbSmsFamily, RequestsGiveTheirByteResults) {
  with_peer("sms.smsc +15551230000\n", [](uint32_t) {
    // The answers are delivered through the context: outside the frame, as
    // one may still be owed when a failed check ends the body.
    static nimb_rm_context ctx;
    ctx = nimb_rm_context{};
    const std::vector<uint8_t> pdu = unhex(kSubmit);
    alignas(4) char sca[NIMB_SMS_SCA_SIZE] = "+4930123456";
    uint8_t storage = 0xAA, action = 0xAA;
    const uint32_t app = 0x77;
    auto word = [](const void *p) { return reinterpret_cast<uint32_t>(p); };
    struct row {
      uint16_t sub;
      uint32_t handle;
      std::vector<uint32_t> args;  // the words from offset 8
      uint32_t dispatcher;
      uint32_t result;
      bool async;
    } rows[] = {
        {NIMB_SMS_SUB_DEINIT, app, {}, 0, 0, false},  // nothing paired yet
        {NIMB_SMS_SUB_INIT, 0, {}, 0, 0, false},      // the application names its handle
        {NIMB_SMS_SUB_INIT, app, {}, 0, 1, false},
        {NIMB_SMS_SUB_INIT, app, {}, 0, 0, false},  // taken
        {NIMB_SMS_SUB_CONF8, app, {0x00000100u}, 0, 1, false},                 // item 0 := 1 (NV)
        {NIMB_SMS_SUB_CONF8, app, {0x00000500u}, 0, 0, false},                 // item 0 := 5: no such store
        {NIMB_SMS_SUB_CONF8, app, {0x00090002u}, 0, 0, false},                 // item 2 := byte 10 (9)
        {NIMB_SMS_SUB_CONF8, app, {0x00000001u}, 0, 0xEE, false},              // item 1 is a 32-bit one
        {NIMB_SMS_SUB_CONF32, app, {3u, 0, 0, 7u}, 0, 0, false},               // item 3 := word 20
        {NIMB_SMS_SUB_CONF32, app, {8u}, 0, 0xEE, false},                      // no item 8
        {NIMB_SMS_SUB_ENABLE_IND, app, {NIMB_SMS_EV_INCOMING, 1}, 0, 1, false},
        {NIMB_SMS_SUB_ENABLE_IND, app, {3, 1}, 0, 255, false},
        {NIMB_SMS_SUB_SEND, app, {word(pdu.data()), static_cast<uint32_t>(pdu.size())}, 0, 1, true},
        {NIMB_SMS_SUB_SEND, app, {0, 5}, NIMB_REQIND_ERROR_INVALID_PARAMETER, 0xEE, false},
        {NIMB_SMS_SUB_SEND, app, {word(pdu.data()), NIMB_SMS_PDU_MAX + 1}, NIMB_REQIND_ERROR_INVALID_PARAMETER, 0xEE,
         false},
        {NIMB_SMS_SUB_WRITE, app, {word(pdu.data()), static_cast<uint32_t>(pdu.size()), NIMB_SMS_TAG_MO_NOT_SENT}, 0,
         1, true},
        {NIMB_SMS_SUB_SEND_FROM_MEM, app, {0}, 0, 1, true},
        {NIMB_SMS_SUB_ACK, app, {1, 0xFFFFFFFFu}, 0, 255, false},  // no transaction
        {NIMB_SMS_SUB_READ, app, {0}, 0, 1, true},
        {NIMB_SMS_SUB_SET_TAG, app, {0, NIMB_SMS_TAG_MO_SENT}, 0, 1, true},
        {NIMB_SMS_SUB_SET_TAG, app, {0, 9}, 0, 255, false},
        {NIMB_SMS_SUB_DELETE, app, {0}, 0, 1, true},
        {NIMB_SMS_SUB_SET_SCA, app, {word(sca)}, 0, 1, true},
        {NIMB_SMS_SUB_SET_SCA, app, {0}, NIMB_REQIND_ERROR_INVALID_PARAMETER, 0xEE, false},
        {NIMB_SMS_SUB_GET_SCA, app, {}, 0, 1, true},
        {NIMB_SMS_SUB_SET_ROUTE, app, {2, NIMB_SMS_STORAGE_UIM, NIMB_SMS_ROUTE_STORE_AND_NOTIFY}, 0, 1, false},
        {NIMB_SMS_SUB_GET_ROUTE, app, {2, word(&storage), word(&action)}, 0, 1, false},
        {NIMB_SMS_SUB_GET_ROUTE, app, {2, 0, word(&action)}, NIMB_REQIND_ERROR_INVALID_PARAMETER, 0xEE, false},
        {NIMB_SMS_SUB_SET_STORAGE, app, {NIMB_SMS_STORAGE_UIM}, 0, 1, false},
        {NIMB_SMS_SUB_SET_STORAGE, app, {NIMB_SMS_STORAGE_NONE}, 0, 255, false},
        {NIMB_SMS_SUB_STORAGE_STAT, app, {NIMB_SMS_STORAGE_NV}, 0, 1, true},
        {NIMB_SMS_SUB_STORAGE_INDEXES, app, {NIMB_SMS_STORAGE_NV}, 0, 1, true},
        {NIMB_SMS_SUB_READ, 0x78, {0}, 0, 0, false},  // a handle never paired
        {19, app, {}, NIMB_REQIND_ERROR_SUBFAMILY, 0xEE, false},
        {NIMB_SMS_SUB_DEINIT, app, {}, 0, 1, false},
        {NIMB_SMS_SUB_GET_SCA, app, {}, 0, 0, false},  // gone with its pair
    };
    int line = 0;
    for (const row &r : rows) {
      ++line;
      nimb_sms_req q{};
      q.size = sizeof q;
      q.handle = r.handle;
      for (size_t i = 0; i < r.args.size(); i++) q.arg[i] = r.args[i];
      uint8_t resp[8] = {8, 0, 0, 0, 0xEE, 0, 0, 0};
      uint32_t d = 0;
      auto call = [&] {
        resp[4] = 0xEE;
        d = nimb_sms_dispatcher_req_priv(r.sub, &q, resp, &ctx);
        return resp[4];
      };
      if (r.async)
        EXPECT_TRUE(eventually([&] { return call() != 255; })) << "row " << line;
      else
        call();
      EXPECT_EQ(d, r.dispatcher) << "row " << line;
      EXPECT_EQ(resp[4], r.result) << "row " << line;
    }
    EXPECT_EQ(storage, NIMB_SMS_STORAGE_UIM);
    EXPECT_EQ(action, NIMB_SMS_ROUTE_STORE_AND_NOTIFY);
    EXPECT_EQ(ask("scenario get sms.sent"), "OK " + kSubmit);
    EXPECT_NE(ask("sms").find("smsc +4930123456"), std::string::npos) << ask("sms");
    EXPECT_EQ(nimb_sms_dispatcher_req_priv(NIMB_SMS_SUB_INIT, nullptr, nullptr, &ctx),
              NIMB_REQIND_ERROR_INVALID_PARAMETER);
    nimb_sms_release_context(&ctx);
  });
}

}  // namespace
