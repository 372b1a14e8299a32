// The bridge between the client core and the engine, on the engine's test
// port: requests handed to a core handler of the test's own, the core's
// requests and notifications sent, and their answers reported back.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "coap_abstraction.h"
#include "dtls_abstraction.h"
#include "lwm2m_agent_env.h"

namespace {

using bytes = std::vector<uint8_t>;
// The queues are shared by all tests here, so the bridge constructor empties them. g_in holds
// datagrams waiting for b_read, g_out copies of what b_send was given.
std::deque<bytes> g_in;
std::vector<bytes> g_out;
// Every datagram read is reported as coming from this address. A test can point it at another
// peer, but must put the first one back, because the bridge destructor frees whatever it holds.
net_address *g_from;
uint64_t g_now = 100;

int32_t b_send(NetworkSocket *, net_address *, const uint8_t *d, uint32_t n) {
  g_out.emplace_back(d, d + n);
  return 0;
}
int b_read(NetworkSocket *, uint8_t *buf, uint32_t size, net_address **from, uint32_t *len) {
  *len = 0;
  // An empty queue is reported as a successful read of length 0, with the sender left unset.
  if (g_in.empty()) return 1;
  bytes b = g_in.front();
  g_in.pop_front();
  memcpy(buf, b.data(), b.size() < size ? b.size() : size);
  *len = (uint32_t)b.size();
  *from = g_from;
  return 1;
}
int32_t b_active() { return 1; }
uint64_t b_now() { return g_now; }
// The reset slot holds the bridge's real function, so an incoming reset travels through the code
// under test to the core operations below. The unused slots are null; the response cache test
// fills two of them in a copy.
const dm_coap_port k_port = {b_send, b_read, b_active, b_now, coap_reset_observe_by_mid,
                             nullptr, nullptr, nullptr, nullptr};

std::vector<CoapRequest> g_requests;
// Stands in for the client core. On entry out->length is the room in the buffer, and on return it
// is the number of characters written. A POST answers with the path of a created instance,
// anything else with a reading.
void core_handler(CoapRequest *r, CoapResponse *out) {
  g_requests.push_back(*r);
  if (r->kind == COAP_REQUEST_POST) {
    out->code = 201;
    out->length = snprintf((char *)out->buffer, (size_t)out->length, "/3303/4");
    return;
  }
  out->code = 205;
  out->content_format = 0;
  out->length = snprintf((char *)out->buffer, (size_t)out->length, "21.5");
}

std::vector<int> g_answer_types;
std::vector<uint16_t> g_resets;
void notify_answer(void *, const PeerAddress *, uint16_t, CoapNotifyRecord *, int type) { g_answer_types.push_back(type); }
int32_t reset_by_mid(void *, const PeerAddress *, uint16_t mid) {
  g_resets.push_back(mid);
  return 0;
}
const coap_core_ops k_ops = {notify_answer, nullptr, reset_by_mid, nullptr, nullptr};

// One bridge lives for one test. The constructor installs the port before creating the CoapInfo,
// and the destructor destroys that object while the port is still in place.
struct bridge {
  CoapInfo *info;
  int core = 0;
  bridge() {
    g_in.clear(), g_out.clear(), g_requests.clear(), g_answer_types.clear(), g_resets.clear();
    dtls_reset_state();
    dm_coap_engine_set_port(&k_port);
    info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
    coap_SetRequestHandler(info, core_handler);
    coap_SetCoreContext(info, &core);
    coap_SetCoreOps(info, &k_ops);
    g_from = NetworkAddress_Resolve("coap://192.0.2.1:5683", 21);
  }
  ~bridge() {
    coap_Destroy(info);
    dm_coap_engine_set_port(nullptr);
    NetworkAddress_Free(&g_from);
  }
  // Sends one request through a full round: built by the codec, queued as a datagram, then handled
  // by a single coap_Process. An observe of -1 leaves the option out, since 0 and 1 are both
  // meaningful values.
  void feed(uint8_t type, uint8_t code, uint16_t mid, const char *path, int observe = -1) {
    dm_coap_packet p;
    dm_coap_init_message(&p, type, code, mid);
    const uint8_t tok[1] = {7};
    dm_coap_set_token(&p, tok, 1);
    if (path) dm_coap_set_uri_path(&p, path);
    if (observe >= 0) dm_coap_set_observe(&p, (uint32_t)observe);
    uint8_t out[DM_COAP_MAX_MESSAGE];
    uint32_t n = dm_coap_serialize_message(nullptr, &p, out);
    g_in.emplace_back(out, out + n);
    coap_Process(info);
  }
  // The returned packet points into keep, so the caller's buffer must outlive it and a later call
  // with the same buffer invalidates the earlier packet. The added zero is room for the byte the
  // parser may write behind the payload, and is not counted in the length. Something must have
  // been sent before.
  dm_coap_packet last(bytes &keep) {
    keep = g_out.back();
    keep.push_back(0);
    dm_coap_packet p;
    EXPECT_EQ(dm_coap_parse_message(nullptr, &p, keep.data(), (uint16_t)(keep.size() - 1)), 0u);
    return p;
  }
};

TEST(DmCoapBridge, ObserveRequestsReachTheCoreByKind) {
  lat::boot([] {
    bridge b;
    b.feed(DM_COAP_CON, DM_COAP_GET, 1, "3303/0/5700", 0);
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0].kind, COAP_REQUEST_OBSERVE);
    // The path was sent without a leading slash and the core sees it with one; a request with no
    // query arrives as a bare "?".
    EXPECT_STREQ(g_requests[0].path, "/3303/0/5700");
    EXPECT_STREQ(g_requests[0].query, "?");
    bytes keep;
    dm_coap_packet a = b.last(keep);
    uint32_t obs = 0;
    ASSERT_EQ(dm_coap_get_observe(&a, &obs), 1);
    EXPECT_EQ(obs, 1u);
    EXPECT_EQ(std::string((const char *)a.payload, a.payload_len), "21.5");

    // Each request has a message id of its own, so none is taken for a repeat of the one before.
    b.feed(DM_COAP_CON, DM_COAP_GET, 2, "3303/0/5700", 7);
    EXPECT_EQ(g_requests.size(), 1u) << "Observe 7 never reaches the core";
    a = b.last(keep);
    EXPECT_EQ(a.code, DM_COAP_400_BAD_REQUEST);

    b.feed(DM_COAP_CON, DM_COAP_GET, 3, "3303/0/5700", 1);
    ASSERT_EQ(g_requests.size(), 2u);
    EXPECT_EQ(g_requests[1].kind, COAP_REQUEST_CANCEL_OBSERVE);
  });
}

// The response cache keeps a reference on the peer it answered for as long
// as it keeps the answer: the network layer's cache, which gives up a
// record only it references, cannot free the record and hand it to a new
// peer while the engine would still answer that peer from the old one's.
TEST(DmCoapBridge, TheResponseCacheHoldsItsPeersRecords) {
  lat::boot([] {
    bridge b;
    // Static, because a plain local declared after b would be gone when the bridge destructor runs
    // coap_Destroy with this port still installed.
    static dm_coap_port held;
    held = k_port;
    held.hold_peer = coap_network_port()->hold_peer;
    held.release_peer = coap_network_port()->release_peer;
    dm_coap_engine_set_port(&held);
    net_address *first = g_from;
    // Counts are compared with this starting value, as other holders may already have a reference.
    const uint32_t base = first->refs;
    b.feed(DM_COAP_CON, DM_COAP_GET, 10, "3303/0/5700");
    EXPECT_EQ(first->refs, base + 1) << "held by the cached answer";
    net_address *other = NetworkAddress_Resolve("coap://192.0.2.2:5683", 21);
    ASSERT_NE(other, nullptr);
    g_from = other;
    // One new id per cache slot fills the cache with answers for the second peer and so pushes out
    // the answer for id 10. The second peer then has its own reference plus one for each slot.
    for (uint16_t mid = 11; mid < 11 + DM_COAP_RESPONSE_CACHE; ++mid)
      b.feed(DM_COAP_CON, DM_COAP_GET, mid, "3303/0/5700");
    EXPECT_EQ(first->refs, base) << "given back once its answer left the cache";
    EXPECT_EQ(other->refs, 1u + DM_COAP_RESPONSE_CACHE);
    // The bridge destructor must free the first address; the reference to the second is this
    // test's own to give back.
    g_from = first;
    NetworkAddress_Free(&other);
  });
}

TEST(DmCoapBridge, CreatedInstanceBecomesTheLocationPath) {
  lat::boot([] {
    bridge b;
    b.feed(DM_COAP_CON, DM_COAP_POST, 4, "3303");
    bytes keep;
    dm_coap_packet a = b.last(keep);
    EXPECT_EQ(a.code, DM_COAP_201_CREATED);
    const char *loc;
    int n = dm_coap_get_location_path(&a, &loc);
    // The core wrote "/3303/4"; the option carries it without the leading slash, hence 6
    // characters. The location is compared by length, not as a terminated string.
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(loc, 6), "3303/4");
  });
}

struct answer {
  std::string path;
  int code = -1;
  int calls = 0;
};
// Copies the path into a string, so the test can look at it after the callback has returned.
void on_answer(void *ctx, void *, const char *path, int code, int, const uint8_t *, int) {
  auto *a = static_cast<answer *>(ctx);
  a->path = path;
  a->code = code;
  ++a->calls;
}

TEST(DmCoapBridge, RegistrationAnswerHandsOverTheLocationAndDuplicatesGoOutOnce) {
  lat::boot([] {
    bridge b;
    answer ans;
    const char *uri = "coap://192.0.2.1:5683/rd?ep=node-1&lt=300";
    coap_createCoapRequest(DM_COAP_POST, uri, 40, 0, (const uint8_t *)"</3/0>", 6, on_answer, &ans);
    ASSERT_EQ(g_out.size(), 1u);
    bytes keep;
    dm_coap_packet r = b.last(keep);
    const char *q;
    int ql = dm_coap_get_uri_query(&r, &q);
    EXPECT_EQ(std::string(q, (size_t)ql), "ep=node-1&lt=300");
    // The server's answer: 2.01 with its location.
    dm_coap_packet ack;
    // The answer carries the request's message id and no token, so the id alone has to lead it
    // back to the callback.
    dm_coap_init_message(&ack, DM_COAP_ACK, DM_COAP_201_CREATED, r.mid);
    dm_coap_set_location_path(&ack, "/rd/5a3f");
    uint8_t out[64];
    uint32_t n = dm_coap_serialize_message(nullptr, &ack, out);
    g_in.emplace_back(out, out + n);
    coap_Process(b.info);
    EXPECT_EQ(ans.calls, 1);
    EXPECT_EQ(ans.code, 201);
    EXPECT_EQ(ans.path, "/rd/5a3f");

    const char *update = "coap://192.0.2.1:5683/rd/5a3f";
    coap_createCoapRequest(DM_COAP_POST, update, -1, 0, nullptr, 0, on_answer, &ans);
    // Counted after the first update, which is left unanswered and so still pending when the
    // identical one follows.
    size_t sent = g_out.size();
    coap_createCoapRequest(DM_COAP_POST, update, -1, 0, nullptr, 0, on_answer, &ans);
    EXPECT_EQ(g_out.size(), sent) << "the duplicate of a pending request is not sent";
  });
}

TEST(DmCoapBridge, ResetNotificationIsReportedAndCancelsTheObservation) {
  lat::boot([] {
    bridge b;
    const uint8_t tok[4] = {1, 2, 3, 4};
    uint16_t mid = coap_SendNotify(b.info, "coap://192.0.2.1:5683", tok, 4, 0, (const uint8_t *)"22", 2, 5);
    ASSERT_NE(mid, 0);
    bytes keep;
    dm_coap_packet n = b.last(keep);
    uint32_t obs = 0;
    dm_coap_get_observe(&n, &obs);
    EXPECT_EQ(obs, 5u);
    EXPECT_EQ(n.type, DM_COAP_CON);
    // A reset by hand: 0x70 is version 1, type 3 and no token, followed by code 0 and the id with
    // its high byte first. An id of 0x1234 would give 70 00 12 34.
    uint8_t rst[4] = {0x70, 0x00, (uint8_t)(mid >> 8), (uint8_t)mid};
    g_in.emplace_back(rst, rst + 4);
    coap_Process(b.info);
    ASSERT_EQ(g_answer_types.size(), 1u);
    // The core hears of the reset twice: as answer type 2 for the notification, and through
    // reset_by_mid with the id.
    EXPECT_EQ(g_answer_types[0], 2);
    ASSERT_EQ(g_resets.size(), 1u);
    EXPECT_EQ(g_resets[0], mid);
  });
}

}  // namespace
