// The NEXO client core over a test transport that plays the modem's
// service: synchronous requests answered from the modem's thread, a late
// response after the time-out dropped and counted, asynchronous requests
// and their cancelling, indications, the service going away and release.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "kernel_fixture.h"
#include "mproc_test_env.h"
#include "nexo_client.h"
#include "nexo_idl.h"
#include "time_nexo.h"
#include "vekt.h"

namespace {

using bytes = std::vector<uint8_t>;

struct echo_req {
  uint32_t value;
};
// echo_valid tells whether the optional echo was in the response; the offset of echo is written
// into kResp, so the two change together.
struct echo_resp {
  uint16_t result;
  uint16_t error;
  uint8_t echo_valid;
  uint32_t echo;
};
const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
const uint8_t kReq[] = {0x81, 0x02, 0x00};
const uint8_t kResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0xC4, 0x10, 0x02, offsetof(echo_resp, echo)};
const nexo_idl_type_table_entry kTypes[] = {{4, kResultType}};
const nexo_idl_message_table_entry kMessages[] = {{sizeof(echo_req), kReq}, {sizeof(echo_resp), kResp}, {1, nullptr}};
const nexo_idl_type_table_object kTable = {1, 3, 1, kTypes, kMessages, nullptr, nullptr};
// 0x21 is the request without a payload; both requests share the one response structure.
const nexo_idl_service_message_table_entry kReqs[] = {{0x20, 0, 10}, {0x21, 2, 0}};
const nexo_idl_service_message_table_entry kResps[] = {{0x20, 1, 20}, {0x21, 1, 20}};
const nexo_idl_service_object kService = {6, 1, 0x42, 64, {2, 2, 0}, {kReqs, kResps, nullptr}, &kTable, 0, nullptr};

// The server's address as the transport sees it: 8 bytes, the length xaddr_len reports and xsend
// compares.
constexpr uint32_t kAddr[2] = {3, 7};

// The modem's side: what the client sent, and a thread of its own that
// answers each request when answering is on.
struct modem {
  nexo_client *client = nullptr;   // the last client opened with an address
  nexo_client *notifier = nullptr; // the last one opened without
  bool present = true;             // the service's server is up
  // Whole messages as handed to xsend, oldest first, so sent[0] is the first request of the test.
  std::vector<bytes> sent;
  bool answer = false;
  uint32_t lookups = 0;
  // Set when the client's connection, not a notifier's, is closed; with_client reads it to know
  // whether the test has released the handle itself.
  bool closed = false;
  vekt_signal_t got; // bit 1: a request came
} g_modem;

// A connection remembers its client, for the close report.
struct conn_rec {
  nexo_client *client;
};

// A notifier is opened without an address and a client with one, and that alone decides which
// pointer is recorded. A second open of the same kind replaces the first.
void *xopen(void *, nexo_client *client, uint32_t service_id, uint32_t, const void *addr, uint32_t) {
  EXPECT_EQ(service_id, 0x42u);
  (addr ? g_modem.client : g_modem.notifier) = client;
  return new conn_rec{client};
}
int32_t xsend(void *, const void *addr, const void *msg, uint32_t len) {
  EXPECT_EQ(memcmp(addr, kAddr, 8), 0);
  const uint8_t *m = static_cast<const uint8_t *>(msg);
  // The bytes are stored before the signal is set, because the answerer has the higher priority
  // and may run at once and read sent.back().
  g_modem.sent.emplace_back(m, m + len);
  vekt_signal_set(&g_modem.got, 1);
  return 0;
}
void xclose(void *conn) {
  auto *c = static_cast<conn_rec *>(conn);
  if (c->client == g_modem.client) g_modem.closed = true;
  // The core is told of the close while the record still exists, since the client pointer is read
  // from it; only then is it deleted.
  nexo_client_on_closed(c->client);
  delete c;
}
// The result is the number of servers known, whatever the room: with *n of 0 it returns 1 and
// fills nothing. On return *n is the number of entries written.
uint32_t xlookup(void *, uint8_t xport_id, uint32_t service_id, uint32_t, uint32_t *n, nexo_service_info *info) {
  g_modem.lookups++;
  if (service_id != 0x42 || !g_modem.present) {
    if (n) *n = 0;
    return 0;
  }
  if (info && n && *n) {
    info[0] = nexo_service_info{xport_id, 1, 1, 0, {}};
    memcpy(info[0].addr, kAddr, 8);
    *n = 1;
  } else if (n) {
    *n = 0;
  }
  return 1;
}
uint32_t xaddr_len() { return 8; }
const nexo_client_xport_ops kOps = {xopen, xsend, xclose, xlookup, xaddr_len};
// Only its address matters: a transport is registered as the pair of operations and data pointer,
// and is unregistered with the same pair.
int g_data;

bytes response(const bytes &req, uint16_t result, uint32_t echo, bool with_echo = true) {
  // Bytes 1 to 4 come from the request, so the response carries its transaction id and message id.
  // A changed transaction id would make the client drop it.
  bytes r = {NEXO_CTL_RESPONSE, req[1], req[2], req[3], req[4], 0, 0, 0x02, 4, 0, (uint8_t)result,
             (uint8_t)(result >> 8), 0, 0};
  if (with_echo) {
    const uint8_t e[] = {0x10, 4, 0, (uint8_t)echo, (uint8_t)(echo >> 8), (uint8_t)(echo >> 16), (uint8_t)(echo >> 24)};
    r.insert(r.end(), e, e + sizeof e);
  }
  // The length leaves out the 7 bytes of header: 14 with the echo, 7 without. One byte is enough
  // for sizes this small.
  r[5] = (uint8_t)(r.size() - 7);
  return r;
}

uint32_t value_of(const bytes &req) {
  // A request without a value, such as 0x21, counts as 0, so its answer carries an echo of 1.
  if (req.size() < 14) return 0;
  // The top byte is cast before the shift because shifting an int by 24 would overflow from 128
  // upwards.
  return req[10] | req[11] << 8 | req[12] << 16 | (uint32_t)req[13] << 24;
}

// The modem's thread: above the test's, it answers as soon as a request is
// sent, from its own context as the router's receive would.
void answerer() {
  for (;;) {
    vekt_signal_wait(&g_modem.got, 1, VEKT_SIGNAL_ANY);
    // Cleared before the flags and the list are read, so a later request sets the bit again and
    // wakes the next round.
    vekt_signal_clear(&g_modem.got, 1);
    if (!g_modem.answer || g_modem.sent.empty()) continue;
    bytes req = g_modem.sent.back();
    bytes r = response(req, 0, value_of(req) + 1);
    // Runs the client's receive path on this thread, while the test's thread may be waiting inside
    // a synchronous send.
    nexo_client_on_recv(g_modem.client, kAddr, r.data(), (uint32_t)r.size());
  }
}

// Gives the body a connected client in a freshly started framework. g_modem is global and keeps
// what the last test left, so what the body relies on is set again first. Answering starts
// switched off, and a test that wants responses switches it on.
void with_client(const std::function<void(nexo_client_type)> &body) {
  mpt::with_mproc([&] {
    g_modem.sent.clear();
    g_modem.answer = false;
    g_modem.closed = false;
    g_modem.lookups = 0;
    g_modem.present = true;
    // Needed before the first send and before the answerer waits on it.
    ASSERT_EQ(vekt_signal_init(&g_modem.got), VEKT_OK);
    ASSERT_EQ(nexo_client_fw_init(), 0);
    nexo_client_register_xport(&kOps, &g_data);
    static kt::thread modem_thread;
    // Above the test's priority, so a request is normally answered before the sending thread runs
    // again.
    modem_thread.create("modem", kt::kMainPriority - 2, answerer);
    nexo_service_info info{};
    ASSERT_EQ(nexo_client_get_any_service(&kService, NEXO_ANY_INSTANCE, &info), 0);
    nexo_client_type h = 0;
    ASSERT_EQ(nexo_client_init(&info, &kService, nullptr, nullptr, nullptr, &h), 0);
    ASSERT_NE(h, 0u);
    body(h);
    // A handle the test has released is no longer valid, so it is not released a second time.
    if (!g_modem.closed) nexo_client_release(h);
    nexo_client_unregister_xport(&kOps, &g_data);
    nexo_client_fw_deinit();
  });
}

TEST(NexoClient, SynchronousRequestRoundTrips) {
  with_client([](nexo_client_type h) {
    g_modem.answer = true;
    echo_req req{41};
    echo_resp resp{};
    // The long time-out only guards against a hang; the answerer responds as soon as the request
    // is sent. 41 goes out and 42 comes back.
    ASSERT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req, &resp, sizeof resp, 10000), 0);
    EXPECT_EQ(resp.echo_valid, 1);
    EXPECT_EQ(resp.echo, 42u);
    ASSERT_EQ(g_modem.sent.size(), 1u);
    EXPECT_EQ(g_modem.sent[0], (bytes{0, 1, 0, 0x20, 0, 7, 0, 0x01, 4, 0, 41, 0, 0, 0}));
    // The next request takes the next transaction id.
    ASSERT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req, &resp, sizeof resp, 10000), 0);
    // Byte 1 is the low byte of the transaction id, which was 1 in the first request.
    EXPECT_EQ(g_modem.sent[1][1], 2);
  });
}

TEST(NexoClient, ResponseAfterTheTimeOutIsDroppedAndCounted) {
  with_client([](nexo_client_type h) {
    echo_req req{5};
    echo_resp resp{};
    // A mark that no response here carries, so any write by the late response would show.
    resp.echo = 0xAAAA;
    // The counter is not assumed to start at 0 for each test, so only its growth is compared.
    const uint32_t dropped = nexo_client_dropped_responses();
    // Answering is still off, so the 100 run out after the request was sent.
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req, &resp, sizeof resp, 100), NEXO_TIMEOUT_ERR);
    ASSERT_EQ(g_modem.sent.size(), 1u);
    bytes late = response(g_modem.sent[0], 0, 6);
    // The transaction ended with the time-out, so the response finds no owner, although its header
    // is well formed.
    EXPECT_EQ(nexo_client_on_recv(g_modem.client, kAddr, late.data(), (uint32_t)late.size()), NEXO_INTERNAL_ERR);
    EXPECT_EQ(nexo_client_dropped_responses(), dropped + 1);
    EXPECT_EQ(resp.echo, 0xAAAAu);  // the caller's structure is not touched after it returned
    // The client goes on working.
    g_modem.answer = true;
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req, &resp, sizeof resp, 10000), 0);
    EXPECT_EQ(resp.echo, 6u);
  });
}

TEST(NexoClient, EncodedRequestsCarryTheCallersPayload) {
  with_client([](nexo_client_type h) {
    g_modem.answer = true;
    const uint8_t req[] = {0x01, 4, 0, 9, 0, 0, 0};
    uint8_t resp[64] = {};
    uint32_t got = 0;
    // Without a place for the length the caller could not tell how much of resp was filled. The
    // call is refused before sending, as the single message counted below shows.
    EXPECT_EQ(nexo_client_send_encoded_sync(h, 0x20, req, sizeof req, resp, sizeof resp, nullptr, 100),
              NEXO_CLIENT_PARAM_ERR);
    ASSERT_EQ(nexo_client_send_encoded_sync(h, 0x20, req, sizeof req, resp, sizeof resp, &got, 10000), 0);
    ASSERT_EQ(g_modem.sent.size(), 1u);
    // The core puts its 7-byte header in front and passes the payload on as given, without
    // encoding it again.
    EXPECT_EQ(bytes(g_modem.sent[0].begin() + 7, g_modem.sent[0].end()), bytes(req, req + sizeof req));
    EXPECT_EQ(got, 14u);  // the response's TLVs, undecoded
    EXPECT_EQ(resp[0], 0x02);
    // The echo's value starts after the 7 bytes of the result and 3 of its own header; 9 was sent,
    // so 10 comes back.
    EXPECT_EQ(resp[10], 10);
    // Cut to the buffer.
    ASSERT_EQ(nexo_client_send_encoded_sync(h, 0x20, req, sizeof req, resp, 8, &got, 10000), 0);
    EXPECT_EQ(got, 8u);
  });
}

struct async_result {
  int calls = 0;
  // 99 is a result the tests do not expect, so a callback that never ran is not mistaken for
  // success.
  int32_t result = 99;
  uint32_t len = 0;
};
void on_resp(nexo_client_type, uint32_t, void *, uint32_t len, void *data, int32_t result) {
  auto *r = static_cast<async_result *>(data);
  r->calls++;
  r->result = result;
  r->len = len;
}

TEST(NexoClient, AsynchronousRequestsAndCancelling) {
  with_client([](nexo_client_type h) {
    echo_req req{1};
    echo_resp a{}, b{};
    // Declared outside the callbacks, which write here through the data pointer; both must live
    // until their transaction is answered, cancelled or failed.
    async_result ra, rb;
    nexo_txn_handle ta = nullptr, tb = nullptr;
    ASSERT_EQ(nexo_client_send_msg_async(h, 0x20, &req, sizeof req, &a, sizeof a, on_resp, &ra, &ta), 0);
    ASSERT_EQ(nexo_client_send_msg_async(h, 0x20, &req, sizeof req, &b, sizeof b, on_resp, &rb, &tb), 0);
    uint32_t id = 0;
    // Ids are given in the order of sending, so the second request has id 2.
    ASSERT_EQ(nexo_client_txn_id_of(h, tb, &id), 0);
    EXPECT_EQ(id, 2u);
    ASSERT_EQ(g_modem.sent.size(), 2u);
    // Answered out of order: each response goes to its own transaction.
    bytes r2 = response(g_modem.sent[1], 0, 20);
    // Fed in from the test's own thread: the callback has run by the time this returns, so its
    // counters can be read at once.
    EXPECT_EQ(nexo_client_on_recv(g_modem.client, kAddr, r2.data(), (uint32_t)r2.size()), 0);
    EXPECT_EQ(rb.calls, 1);
    EXPECT_EQ(rb.result, 0);
    EXPECT_EQ(b.echo, 20u);
    EXPECT_EQ(ra.calls, 0);
    // Cancelling ends the transaction silently: ra.calls stays 0, unlike a release or a lost
    // service, which call back with an error.
    EXPECT_EQ(nexo_client_cancel_async(h, ta), 0);
    EXPECT_EQ(nexo_client_cancel_async(h, ta), NEXO_INVALID_TXN);
    bytes r1 = response(g_modem.sent[0], 0, 10);
    // The response to a cancelled request is treated like one after a time-out and does not reach
    // a or its callback.
    EXPECT_EQ(nexo_client_on_recv(g_modem.client, kAddr, r1.data(), (uint32_t)r1.size()), NEXO_INTERNAL_ERR);
    EXPECT_EQ(ra.calls, 0);
    EXPECT_EQ(nexo_client_txn_id_of(h, ta, &id), NEXO_INVALID_TXN);
  });
}

TEST(NexoClient, RequestChecksAndEmptyRequests) {
  with_client([](nexo_client_type h) {
    echo_req req{1};
    echo_resp resp{};
    // One byte more than the size in the message table; the length has to fit the structure the id
    // stands for.
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req + 1, &resp, sizeof resp, 100),
              NEXO_CLIENT_PARAM_ERR);
    // The response buffer is required even though the request itself is good.
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req, nullptr, 0, 100), NEXO_CLIENT_PARAM_ERR);
    // A null request is accepted only with length 0, as the 0x21 request further down shows.
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x20, nullptr, 4, &resp, sizeof resp, 100), NEXO_CLIENT_PARAM_ERR);
    // A handle that was never given out is reported as an invalid client, not as a bad parameter.
    EXPECT_EQ(nexo_client_send_msg_sync(h + 100, 0x20, &req, sizeof req, &resp, sizeof resp, 100),
              NEXO_CLIENT_INVALID_CLNT);
    EXPECT_TRUE(g_modem.sent.empty());  // refused before anything was sent
    g_modem.answer = true;
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x21, nullptr, 0, &resp, sizeof resp, 10000), 0);
    ASSERT_EQ(g_modem.sent.size(), 1u);
    // Just the header, with both length bytes 0.
    EXPECT_EQ(g_modem.sent[0].size(), 7u);
    EXPECT_EQ(g_modem.sent[0][5], 0);
    EXPECT_EQ(g_modem.sent[0][6], 0);
    // One byte less than a header, so it is refused before its fields are used.
    uint8_t shorty[6] = {2};
    EXPECT_EQ(nexo_client_on_recv(g_modem.client, kAddr, shorty, sizeof shorty), NEXO_CLIENT_PARAM_ERR);
  });
}

struct ind_seen {
  uint32_t msg_id = 0;
  bytes payload;
  // Kept apart from payload, because an empty vector alone would not tell a null pointer from a
  // callback that never ran.
  bool null_payload = false;
};
void on_ind(nexo_client_type, uint32_t msg_id, const void *p, uint32_t len, void *data) {
  auto *s = static_cast<ind_seen *>(data);
  s->msg_id = msg_id;
  s->null_payload = p == nullptr;
  if (p) s->payload.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + len);
}

// Does its own setup instead of using with_client, as the indication callback has to be given when
// the client is made.
TEST(NexoClient, IndicationsReachTheirCallbackUndecoded) {
  mpt::with_mproc([] {
    // A framework test before may have left the modem's server away.
    g_modem.present = true;
    g_modem.closed = false;
    ASSERT_EQ(vekt_signal_init(&g_modem.got), VEKT_OK);
    ASSERT_EQ(nexo_client_fw_init(), 0);
    nexo_client_register_xport(&kOps, &g_data);
    nexo_service_info info{};
    ASSERT_EQ(nexo_client_get_any_service(&kService, 1, &info), 0);
    // The transport knows instance 1 only, and asking for another one finds no service.
    EXPECT_EQ(nexo_client_get_any_service(&kService, 2, &info), NEXO_SERVICE_ERR);
    ind_seen seen;
    nexo_client_type h = 0;
    ASSERT_EQ(nexo_client_init(&info, &kService, on_ind, &seen, nullptr, &h), 0);
    // The header claims more than came: the payload is what came.
    const uint8_t ind[] = {NEXO_CTL_INDICATION, 0, 0, 0x30, 0, 9, 0, 0x10, 1, 0, 5};
    // The length byte says 9 while 4 bytes follow the header; going by the header would read past
    // the end of ind.
    EXPECT_EQ(nexo_client_on_recv(g_modem.client, kAddr, ind, sizeof ind), 0);
    EXPECT_EQ(seen.msg_id, 0x30u);
    EXPECT_EQ(seen.payload, (bytes{0x10, 1, 0, 5}));
    const uint8_t empty[] = {NEXO_CTL_INDICATION, 0, 0, 0x31, 0, 0, 0};
    EXPECT_EQ(nexo_client_on_recv(g_modem.client, kAddr, empty, sizeof empty), 0);
    EXPECT_TRUE(seen.null_payload);
    const uint8_t request[] = {NEXO_CTL_REQUEST, 0, 0, 0x31, 0, 0, 0};
    // A client takes responses and indications; a request arriving from the service is refused.
    EXPECT_EQ(nexo_client_on_recv(g_modem.client, kAddr, request, sizeof request), NEXO_INTERNAL_ERR);
    nexo_client_release(h);
    nexo_client_unregister_xport(&kOps, &g_data);
    nexo_client_fw_deinit();
  });
}

struct err_seen {
  int calls = 0;
  int32_t error = 0;
};
void on_err(nexo_client_type, int32_t error, void *data) {
  auto *e = static_cast<err_seen *>(data);
  e->calls++;
  e->error = error;
}

TEST(NexoClient, ServiceGoneFailsPendingAndLaterRequests) {
  with_client([](nexo_client_type h) {
    echo_req req{1};
    echo_resp resp{};
    async_result r;
    ASSERT_EQ(nexo_client_send_msg_async(h, 0x20, &req, sizeof req, &resp, sizeof resp, on_resp, &r, nullptr), 0);
    // Same node but port 8 instead of 7, so the whole address has to be compared.
    const uint32_t other[2] = {3, 8};
    nexo_client_on_remove_server(g_modem.client, other);  // another server: nothing happens
    EXPECT_EQ(r.calls, 0);
    // The pending request is failed from inside this call, with no wait for its response, so r can
    // be read right after it.
    nexo_client_on_remove_server(g_modem.client, kAddr);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result, NEXO_SERVICE_ERR);
    EXPECT_EQ(r.len, 0u);
    err_seen e;
    // Registering after the service has gone both returns the error and calls back at once, so a
    // late registration does not miss the loss.
    EXPECT_EQ(nexo_client_register_error_cb(h, on_err, &e), NEXO_SERVICE_ERR);
    EXPECT_EQ(e.calls, 1);
    // The lost service is reported in place of a time-out, and the handle itself stays known until
    // it is released.
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req, &resp, sizeof resp, 100), NEXO_SERVICE_ERR);
  });
}

int g_released;
void on_released(void *data) { *static_cast<int *>(data) += 1; }

TEST(NexoClient, ReleaseFailsPendingRequestsAndReportsOnce) {
  with_client([](nexo_client_type h) {
    echo_req req{1};
    echo_resp resp{};
    async_result r;
    ASSERT_EQ(nexo_client_send_msg_async(h, 0x20, &req, sizeof req, &resp, sizeof resp, on_resp, &r, nullptr), 0);
    g_released = 0;
    ASSERT_EQ(nexo_client_release_with_cb(h, on_released, &g_released), 0);
    // The pending request gets its callback during the release, so its data must still exist then.
    // The result differs from a lost service: NEXO_INTERNAL_ERR, not NEXO_SERVICE_ERR.
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.result, NEXO_INTERNAL_ERR);
    // Also keeps with_client from releasing the handle again.
    EXPECT_TRUE(g_modem.closed);
    EXPECT_EQ(g_released, 1);
    // The handle is dead after the release, both for a second release and for a send.
    EXPECT_EQ(nexo_client_release_with_cb(h, on_released, &g_released), NEXO_CLIENT_INVALID_CLNT);
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req, &resp, sizeof resp, 100),
              NEXO_CLIENT_INVALID_CLNT);
  });
}

struct notify_seen {
  int calls = 0;
  // 9 marks that no event has been seen yet.
  uint32_t event = 9;
};
void on_notify(nexo_client_type, const nexo_idl_service_object *service, uint32_t event, void *data) {
  EXPECT_EQ(service, &kService);
  auto *n = static_cast<notify_seen *>(data);
  n->calls++;
  n->event = event;
}

// The boot of the notifier tests: the framework and the test transport.
void with_framework(const std::function<void()> &body) {
  mpt::with_mproc([&] {
    // Starts with the server away, so that its coming is part of the test. The value outlives the
    // test, which is why tests that need the server set it themselves.
    g_modem.present = false;
    // Old pointers belong to clients of an earlier framework and must not be used by mistake.
    g_modem.client = g_modem.notifier = nullptr;
    ASSERT_EQ(nexo_client_fw_init(), 0);
    nexo_client_register_xport(&kOps, &g_data);
    body();
    nexo_client_unregister_xport(&kOps, &g_data);
    nexo_client_fw_deinit();
  });
}

TEST(NexoClient, NotifierHearsServersComeAndGo) {
  with_framework([] {
    // Set before the notifier is made, so that its first lookup finds the server.
    g_modem.present = true;
    nexo_client_os_params p{};
    p.sig = 0x10;
    nexo_client_type n = 0;
    // p is filled in and signalled by the notifier, so it has to stay alive until the release at
    // the end of the test.
    ASSERT_EQ(nexo_client_notifier_init(&kService, &p, &n), 0);
    EXPECT_EQ(vekt_signal_get(&p.signal) & 0x10, 0x10u);  // a server was there already
    notify_seen seen;
    ASSERT_EQ(nexo_client_register_notify_cb(n, on_notify, &seen), 0);
    EXPECT_EQ(seen.calls, 1);  // told at once
    EXPECT_EQ(seen.event, NEXO_CLIENT_SERVICE_NEW);
    // Given to the notifier recorded by xopen; g_modem.client is still null here because no
    // connection was opened.
    nexo_client_on_remove_server(g_modem.notifier, kAddr);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.event, NEXO_CLIENT_SERVICE_GONE);
    echo_req req{1};
    echo_resp resp{};
    // A notifier has a handle of the same type but no connection, so sending and error callbacks
    // refuse it.
    EXPECT_EQ(nexo_client_send_msg_sync(n, 0x20, &req, sizeof req, &resp, sizeof resp, 100), NEXO_CLIENT_INVALID_CLNT);
    err_seen e;
    EXPECT_EQ(nexo_client_register_error_cb(n, on_err, &e), NEXO_CLIENT_INVALID_CLNT);
    nexo_client_os_params bad{};
    bad.sig = 3;  // two bits
    nexo_client_type m = 0;
    EXPECT_EQ(nexo_client_notifier_init(&kService, &bad, &m), NEXO_CLIENT_INVALID_SIG);
    EXPECT_EQ(nexo_client_release(n), 0);
  });
}

TEST(NexoClient, InitInstanceTimesOutWithoutItsServer) {
  with_framework([] {
    nexo_client_type h = 0;
    EXPECT_EQ(nexo_client_init_instance(&kService, 1, nullptr, nullptr, nullptr, 100, &h), NEXO_TIMEOUT_ERR);
    // h is left at 0 on failure, so there is nothing to release.
    EXPECT_EQ(h, 0u);
  });
}

// With time-out 0 it waits until the server comes, however long: the
// modem's thread, below the test's, brings it up once the test waits.
TEST(NexoClient, InitInstanceWaitsForItsServer) {
  with_framework([] {
    static kt::thread up;
    // A larger priority number is a lower priority here, so this thread gets to run only once the
    // test is blocked. By then the notifier on which init_instance waits has been opened and
    // recorded.
    up.create("modem_up", kt::kMainPriority + 2, [] {
      // The server must be visible before the news is given, because the woken thread looks it up
      // again.
      g_modem.present = true;
      nexo_client_on_new_server(g_modem.notifier, kAddr);
    });
    nexo_client_type h = 0;
    // 0 means no limit here, whereas the 100 in the test before ends the wait.
    ASSERT_EQ(nexo_client_init_instance(&kService, 1, nullptr, nullptr, nullptr, 0, &h), 0);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(nexo_client_release(h), 0);
  });
}

struct trace_rec {
  // direction is 0 for a request sent, 1 for a response and 2 for a request that failed.
  uint32_t direction, msg_id, txn_id, len;
  int32_t error;
};
std::vector<trace_rec> g_traces;
void on_trace(nexo_client_type, uint32_t direction, uint32_t msg_id, uint32_t txn_id, const void *, uint32_t len,
              int32_t error, void *) {
  g_traces.push_back({direction, msg_id, txn_id, len, error});
}

TEST(NexoClient, TraceSeesRequestsResponsesAndFailures) {
  with_client([](nexo_client_type h) {
    g_traces.clear();
    // A null callback is refused with a parameter error; it is not taken as a wish to switch
    // tracing off.
    EXPECT_EQ(nexo_client_set_trace_cb(h, nullptr, nullptr), NEXO_CLIENT_PARAM_ERR);
    ASSERT_EQ(nexo_client_set_trace_cb(h, on_trace, nullptr), 0);
    g_modem.answer = true;
    echo_req req{3};
    echo_resp resp{};
    ASSERT_EQ(nexo_client_send_msg_sync(h, 0x20, &req, sizeof req, &resp, sizeof resp, 10000), 0);
    g_modem.answer = false;
    async_result r;
    ASSERT_EQ(nexo_client_send_msg_async(h, 0x20, &req, sizeof req, &resp, sizeof resp, on_resp, &r, nullptr), 0);
    nexo_client_on_remove_server(g_modem.client, kAddr);
    // The first request and its response, the second request, and its failure when the server
    // goes.
    ASSERT_EQ(g_traces.size(), 4u);
    EXPECT_EQ(g_traces[0].direction, 0u);
    // The whole message is counted, 7 bytes of header and 7 of payload, not just the structure.
    EXPECT_EQ(g_traces[0].len, 14u);
    EXPECT_EQ(g_traces[1].direction, 1u);
    EXPECT_EQ(g_traces[1].txn_id, g_traces[0].txn_id);
    EXPECT_EQ(g_traces[2].direction, 0u);
    EXPECT_EQ(g_traces[3].direction, 2u);
    EXPECT_EQ(g_traces[3].error, NEXO_SERVICE_ERR);
    EXPECT_EQ(nexo_client_set_trace_cb(h, on_trace, nullptr), NEXO_CLIENT_INVALID_CLNT);  // no longer connected
  });
}

TEST(NexoClient, AFifthTransportIsIgnored) {
  mpt::with_mproc([] {
    g_modem.present = true;  // a framework test before may have left it away
    ASSERT_EQ(nexo_client_fw_init(), 0);
    // The operations are the same for all, so the five addresses alone make the five registrations
    // different.
    static int data[5];
    for (int &d : data) nexo_client_register_xport(&kOps, &d);
    // This pair is already held, so it must not add a lookup.
    nexo_client_register_xport(&kOps, &data[0]);  // the same pair again
    g_modem.lookups = 0;
    uint32_t n = 0, total = 0;
    // No info and n of 0 ask for the count only. Each of the four transports held is asked once
    // and reports one server, which makes 4.
    EXPECT_EQ(nexo_client_get_service_list(&kService, nullptr, &n, &total), 0);
    EXPECT_EQ(g_modem.lookups, 4u);
    EXPECT_EQ(total, 4u);
    // total is required even when the caller wants only the list.
    EXPECT_EQ(nexo_client_get_service_list(&kService, nullptr, &n, nullptr), NEXO_CLIENT_PARAM_ERR);
    // The loop includes the fifth pair, which was never taken in.
    for (int &d : data) nexo_client_unregister_xport(&kOps, &d);
    nexo_client_fw_deinit();
  });
}

// The time service's description is given out only for the versions it
// was generated for.
TEST(NexoClient, TheTimeServiceObjectIsGivenOnlyForIdlOneSevenAndLibrarySix) {
  const nexo_idl_service_object *o = time_service_object_v01(1, 7, 6);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->service_id, TIME_NEXO_SERVICE_ID);
  uint32_t minor = 0;
  EXPECT_EQ(nexo_svc_obj_minor_version(o, &minor), 0);
  EXPECT_EQ(minor, 7u);
  // Each row moves one of the three numbers a step down or up from 1, 7, 6, so a check that
  // accepted a range instead of the exact value would fail on one of them.
  const struct {
    uint32_t major, minor, library;
  } refused[] = {{0, 7, 6}, {2, 7, 6}, {1, 6, 6}, {1, 8, 6}, {1, 7, 5}, {1, 7, 7}};
  for (const auto &v : refused)
    EXPECT_EQ(time_service_object_v01(v.major, v.minor, v.library), nullptr)
        << v.major << "." << v.minor << " library " << v.library;
}

}  // namespace
