// The CoAP engine on a port of the test's own: datagrams handed in one at a
// time, what it sends captured, and a clock the test moves. The answers are
// decoded by the codec, whose own tests pin it to RFC 7252's bytes.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "dm_coap_engine.h"

namespace {

using bytes = std::vector<uint8_t>;

// The network's state for one test. sent and sent_at grow together, one entry for each message the
// network accepted, so the same index gives a datagram and its time.
struct fake_net {
  std::deque<bytes> incoming;
  std::vector<bytes> sent;
  std::vector<uint64_t> sent_at;
  uint64_t now = 1000;
  int32_t send_result = 0;
  bool active = true;
  std::vector<uint16_t> resets;
};

// The port functions take no context argument, so they reach the current test's network through
// this pointer, which SetUp sets before the engine can call them.
fake_net *g_net;
// Made-up addresses with no object behind them. They serve as identities only, so nothing in these
// tests may read through them.
auto *const k_peer = reinterpret_cast<struct net_address *>(0x1000);
auto *const k_sock = reinterpret_cast<struct NetworkSocket *>(0x2000);

int32_t fake_send(struct NetworkSocket *, struct net_address *, const uint8_t *d, uint32_t n) {
  // A refused message leaves no trace in sent; the result goes back to the engine, which has to
  // deal with the refusal.
  if (g_net->send_result == 0) {
    g_net->sent.emplace_back(d, d + n);
    g_net->sent_at.push_back(g_net->now);
  }
  return g_net->send_result;
}
int fake_read(struct NetworkSocket *, uint8_t *buf, uint32_t size, struct net_address **from, uint32_t *len) {
  *len = 0;
  if (g_net->incoming.empty()) return 1;
  bytes b = g_net->incoming.front();
  g_net->incoming.pop_front();
  // A datagram longer than the engine's buffer is cut, and the cut length is the one reported.
  if (b.size() > size) b.resize(size);
  memcpy(buf, b.data(), b.size());
  *len = (uint32_t)b.size();
  *from = k_peer;
  return 1;
}
int32_t fake_active() { return g_net->active ? 1 : 0; }
uint64_t fake_now() { return g_net->now; }
int32_t fake_reset(struct net_address *, uint16_t mid) {
  g_net->resets.push_back(mid);
  return 0;
}
const dm_coap_port k_port = {fake_send, fake_read, fake_active, fake_now, fake_reset,
                             nullptr, nullptr, nullptr, nullptr};

// The resource body the service serves, block-unaware, from its own bytes.
std::string g_body;
int g_service_calls;
// Answers a PUT with 2.04 and everything else with the whole body, whatever block was asked for;
// cutting out the piece is left to the engine. The payload points into g_body without a copy, so
// g_body must not change until the answer has been serialised.
int serve(dm_coap_packet *req, dm_coap_packet *rsp, uint8_t *, uint16_t, int32_t *) {
  ++g_service_calls;
  if (req->code == DM_COAP_PUT) {
    rsp->code = DM_COAP_204_CHANGED;
    return 1;
  }
  rsp->code = DM_COAP_205_CONTENT;
  rsp->payload = reinterpret_cast<const uint8_t *>(g_body.data());
  rsp->payload_len = (uint16_t)g_body.size();
  return 1;
}

// Gives each test a fresh network, context and service. The service is a member of the fixture, so
// TearDown must unregister it before the object goes away and leaves the engine's list with a
// dangling entry.
struct DmCoapEngine : ::testing::Test {
  fake_net net;
  dm_coap_context *ctx = nullptr;
  dm_coap_service service = {{nullptr, nullptr}, serve};
  void SetUp() override {
    g_net = &net;
    g_body = "22.3 C";
    g_service_calls = 0;
    dm_coap_engine_set_port(&k_port);
    ctx = dm_coap_context_new();
    dm_coap_register_resource(&service);
  }
  void TearDown() override {
    dm_coap_unregister_resource(&service);
    dm_coap_context_free(ctx);
    dm_coap_engine_set_port(nullptr);
  }
  // Serialises a request without sending it, so a test can feed the same bytes twice. A block_size
  // of 0 leaves Block2 out; block1 adds a first block of 64 bytes with more to follow.
  bytes request(uint8_t type, uint8_t code, uint16_t mid, const char *path, uint32_t block_num = 0,
                uint16_t block_size = 0, bool block1 = false) {
    dm_coap_packet p;
    dm_coap_init_message(&p, type, code, mid);
    const uint8_t tok[2] = {0xCA, 0xFE};
    dm_coap_set_token(&p, tok, 2);
    dm_coap_set_uri_path(&p, path);
    if (block_size) dm_coap_set_block2(&p, block_num, 0, block_size);
    if (block1) dm_coap_set_block1(&p, 0, 1, 64);
    uint8_t out[DM_COAP_MAX_MESSAGE];
    uint32_t n = dm_coap_serialize_message(nullptr, &p, out);
    return bytes(out, out + n);
  }
  // The last datagram sent, parsed.
  dm_coap_packet last(bytes &keep) {
    EXPECT_FALSE(net.sent.empty());
    keep = net.sent.back();
    // Room for the byte the parser may write behind the payload. The packet points into keep, so
    // keep must live as long as the packet is used.
    keep.push_back(0);
    dm_coap_packet p;
    EXPECT_EQ(dm_coap_parse_message(nullptr, &p, keep.data(), (uint16_t)(keep.size() - 1)), 0u);
    return p;
  }
  // Hands over one datagram and returns what coap_receive makes of it: 0 when it was handled,
  // otherwise an error such as a 4.00 code or DM_COAP_ERR_PING.
  uint8_t feed(const bytes &d) {
    net.incoming.push_back(d);
    return coap_receive(ctx, k_sock);
  }
  // Counts the messages the engine still holds for sending again or for an answer.
  size_t pending() {
    size_t n = 0;
    LWM2M_LIST_FOR(dm_coap_transaction, t, &ctx->transactions) { (void)t, ++n; }
    return n;
  }
};

// The longest token is served and echoed whole; one byte more is refused
// with 4.00 before any service runs, the refusal carries no token, and
// nothing of that request stays to answer or hold the next one.
TEST_F(DmCoapEngine, AnEightByteTokenIsServedAndANineByteOneIsRefused) {
  // 0x48 is version 1, confirmable, with a token length of 8. 0xB5 is option 11, Uri-Path, with 5
  // characters, here "3/0/1" in one segment.
  bytes eight = {0x48, DM_COAP_GET, 0x10, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xB5, '3', '/', '0', '/', '1'};
  EXPECT_EQ(feed(eight), 0);
  bytes keep;
  dm_coap_packet a = last(keep);
  EXPECT_EQ(a.code, DM_COAP_205_CONTENT);
  ASSERT_EQ(a.token_len, 8);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(a.token[k], k + 1);
  EXPECT_EQ(g_service_calls, 1);

  // The low half of the first byte is now 9, one above the longest token RFC 7252 allows.
  bytes nine = {0x49, DM_COAP_GET, 0x10, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xB5, '3', '/', '0', '/', '1'};
  const size_t sent = net.sent.size();
  EXPECT_EQ(feed(nine), DM_COAP_400_BAD_REQUEST);
  ASSERT_EQ(net.sent.size(), sent + 1);
  a = last(keep);
  EXPECT_EQ(a.type, DM_COAP_ACK);
  EXPECT_EQ(a.mid, 0x1002);
  EXPECT_EQ(a.code, DM_COAP_400_BAD_REQUEST);
  EXPECT_EQ(a.token_len, 0) << "no token the peer never sent";
  EXPECT_EQ(g_service_calls, 1) << "no service ran";
  EXPECT_EQ(pending(), 0u);

  // The next request, with the refused one's id, is served afresh.
  bytes again = eight;
  // Byte 3 is the low half of the message id, which turns 0x1001 into 0x1002.
  again[3] = 0x02;
  EXPECT_EQ(feed(again), 0);
  a = last(keep);
  EXPECT_EQ(a.code, DM_COAP_205_CONTENT);
  EXPECT_EQ(g_service_calls, 2);
}

TEST_F(DmCoapEngine, ConfirmableGetIsAnsweredPiggybackedWithItsToken) {
  EXPECT_EQ(feed(request(DM_COAP_CON, DM_COAP_GET, 0x7d34, "3/0/1")), 0);
  bytes keep;
  dm_coap_packet a = last(keep);
  // The answer travels in the acknowledgement itself, so it carries the request's id as well as
  // its token.
  EXPECT_EQ(a.type, DM_COAP_ACK);
  EXPECT_EQ(a.mid, 0x7d34);
  EXPECT_EQ(a.code, DM_COAP_205_CONTENT);
  ASSERT_EQ(a.token_len, 2);
  EXPECT_EQ(a.token[1], 0xFE);
  EXPECT_EQ(std::string((const char *)a.payload, a.payload_len), "22.3 C");
  EXPECT_EQ(pending(), 0u) << "an acknowledgement is sent once and forgotten";

  EXPECT_EQ(feed(request(DM_COAP_NON, DM_COAP_GET, 0x0101, "3/0/1")), 0);
  a = last(keep);
  EXPECT_EQ(a.type, DM_COAP_NON);
  EXPECT_NE(a.mid, 0x0101) << "a response of its own gets the next id";
}

TEST_F(DmCoapEngine, RepeatedConfirmableRequestIsAnsweredFromTheCache) {
  bytes req = request(DM_COAP_CON, DM_COAP_POST, 0x0A0A, "3/0/4");
  feed(req);
  ASSERT_EQ(g_service_calls, 1);
  ASSERT_EQ(net.sent.size(), 1u);
  feed(req);
  EXPECT_EQ(g_service_calls, 1) << "an execute is not run twice";
  ASSERT_EQ(net.sent.size(), 2u);
  // The repeat gets the very same bytes, id and token included, rather than a newly built answer.
  EXPECT_EQ(net.sent[1], net.sent[0]);
  // The clock lands exactly on the lifetime, so an entry must already be stale at that age and not
  // one second later.
  net.now += DM_COAP_EXCHANGE_LIFETIME_S;
  feed(req);
  EXPECT_EQ(g_service_calls, 2) << "after the exchange lifetime the id is new again";
  feed(request(DM_COAP_CON, DM_COAP_POST, 0x0A0B, "3/0/4"));
  EXPECT_EQ(g_service_calls, 3);
}

// A non-confirmable copy is dropped; a refused confirmable one hears the
// same refusal without being handled again.
TEST_F(DmCoapEngine, RepeatedNonConfirmableOrRefusedRequestIsHandledOnce) {
  bytes non = request(DM_COAP_NON, DM_COAP_POST, 0x0C0C, "3/0/4");
  feed(non);
  ASSERT_EQ(g_service_calls, 1);
  ASSERT_EQ(net.sent.size(), 1u);
  feed(non);
  EXPECT_EQ(g_service_calls, 1) << "an execute is not run twice";
  EXPECT_EQ(net.sent.size(), 1u) << "nothing is answered again";

  // The service count goes from 1 to 2 although the answer is 5.01, so the repeat below has to
  // leave both the count and the answer as they are.
  bytes refused = request(DM_COAP_CON, DM_COAP_PUT, 0x0C0D, "1/0/1", 0, 0, true);
  EXPECT_EQ(feed(refused), DM_COAP_501_NOT_IMPLEMENTED);
  ASSERT_EQ(g_service_calls, 2);
  ASSERT_EQ(net.sent.size(), 2u);
  feed(refused);
  EXPECT_EQ(g_service_calls, 2);
  ASSERT_EQ(net.sent.size(), 3u);
  EXPECT_EQ(net.sent[2], net.sent[1]);

  // A confirmable request under the id a non-confirmable one used is
  // another message.
  feed(request(DM_COAP_CON, DM_COAP_POST, 0x0C0C, "3/0/4"));
  EXPECT_EQ(g_service_calls, 3);
  net.now += DM_COAP_EXCHANGE_LIFETIME_S;
  feed(non);
  EXPECT_EQ(g_service_calls, 4) << "after the exchange lifetime the id is new again";
}

TEST_F(DmCoapEngine, PingIsAnsweredWithReset) {
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_EMPTY, 0x4242);
  uint8_t out[8];
  uint32_t n = dm_coap_serialize_message(nullptr, &p, out);
  EXPECT_EQ(feed(bytes(out, out + n)), DM_COAP_ERR_PING);
  ASSERT_EQ(net.sent.size(), 1u);
  // The reset is a bare four-byte header that repeats the ping's id, 0x4242.
  EXPECT_EQ(net.sent[0], bytes({0x70, 0x00, 0x42, 0x42}));
  EXPECT_EQ(g_service_calls, 0);
}

// One Block2 request and its expected result. The piece runs from from up to but not including to,
// and both are ignored when code is an error.
struct block_case {
  uint32_t num;
  uint16_t size;
  uint8_t code;
  size_t from, to;
  uint8_t more;
};

// The offset is the block number times the size served. Block 2 of 256 starts at 512 and holds the
// last 188 of 700 bytes, so more is 0; block 3 would start at 768, past the end, and is refused.
TEST_F(DmCoapEngine, Block2ServesThePieceAskedFor) {
  g_body.assign(700, 0);
  // The letters repeat every 26 bytes, which divides neither 256 nor 512, so a piece taken from
  // the wrong block does not match.
  for (size_t i = 0; i < g_body.size(); ++i) g_body[i] = (char)('a' + i % 26);
  const block_case cases[] = {
      {0, 256, DM_COAP_205_CONTENT, 0, 256, 1},
      {2, 256, DM_COAP_205_CONTENT, 512, 700, 0},
      {1, 1024, DM_COAP_205_CONTENT, 512, 700, 0},  // sizes above 512 are served as 512
      {3, 256, DM_COAP_402_BAD_OPTION, 0, 0, 0},
  };
  uint16_t mid = 100;
  for (const auto &tc : cases) {
    // A new id each time, or the engine would answer from its cache instead of cutting a new
    // piece.
    feed(request(DM_COAP_CON, DM_COAP_GET, mid++, "3303/0", tc.num, tc.size));
    bytes keep;
    dm_coap_packet a = last(keep);
    ASSERT_EQ(a.code, tc.code) << tc.num;
    if (tc.code != DM_COAP_205_CONTENT) {
      EXPECT_EQ(std::string((const char *)a.payload, a.payload_len), "BlockOutOfScope");
      continue;
    }
    EXPECT_EQ(std::string((const char *)a.payload, a.payload_len), g_body.substr(tc.from, tc.to - tc.from)) << tc.num;
    uint32_t num;
    uint8_t more;
    uint16_t size;
    ASSERT_EQ(dm_coap_get_block2(&a, &num, &more, &size, nullptr), 1);
    EXPECT_EQ(num, tc.num);
    EXPECT_EQ(more, tc.more) << tc.num;
    // For the 1024 case the answer keeps number 1 but names size 512, which together give offset
    // 512.
    EXPECT_EQ(size, tc.size > 512 ? 512 : tc.size);
  }
}

TEST_F(DmCoapEngine, Block1IsRefusedAsNotImplemented) {
  EXPECT_EQ(feed(request(DM_COAP_CON, DM_COAP_PUT, 7, "1/0/1", 0, 0, true)), DM_COAP_501_NOT_IMPLEMENTED);
  bytes keep;
  dm_coap_packet a = last(keep);
  EXPECT_EQ(a.code, DM_COAP_501_NOT_IMPLEMENTED);
  EXPECT_EQ(a.mid, 7);
  EXPECT_EQ(std::string((const char *)a.payload, a.payload_len), "NoBlock1Support");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(DmCoapEngine, BadDatagramIsAnsweredWithItsCodeAndDroppedWhenOffline) {
  // 0x91 is option 9 with one byte of value. Odd option numbers are critical in CoAP, so an
  // unknown one must be refused and not skipped.
  EXPECT_EQ(feed({0x40, 0x01, 0, 9, 0x91, 'x'}), DM_COAP_402_BAD_OPTION);
  bytes keep;
  dm_coap_packet a = last(keep);
  EXPECT_EQ(a.code, DM_COAP_402_BAD_OPTION);
  EXPECT_EQ(std::string((const char *)a.payload, a.payload_len), "Unsupported critical option");
  // While the network is inactive even a valid request gets no answer and reaches no service, and
  // coap_receive still returns 0.
  net.active = false;
  size_t before = net.sent.size();
  EXPECT_EQ(feed(request(DM_COAP_CON, DM_COAP_GET, 8, "3/0")), 0);
  EXPECT_EQ(net.sent.size(), before);
  EXPECT_EQ(g_service_calls, 0);
}

struct answer_log {
  int calls = 0;
  bool got_packet = false;
  uint16_t mid = 0;
};
// A null packet means the exchange ended without an answer, so the id is read only when there is
// one.
void on_answer(void *data, dm_coap_packet *p) {
  auto *log = static_cast<answer_log *>(data);
  ++log->calls;
  log->got_packet = p != nullptr;
  if (p) log->mid = p->mid;
}

// Prepares a confirmable POST but does not send it, which lets a test set further fields before it
// calls dm_coap_send_transaction. The transaction and the packet must get the same id, since an
// acknowledgement is matched by it.
dm_coap_transaction *outgoing(dm_coap_context *ctx, uint16_t mid, dm_coap_response_cb cb, void *data) {
  CoapEndpoint ep = {k_sock, k_peer};
  dm_coap_transaction *t = dm_coap_new_transaction(ctx, mid, &ep);
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_POST, mid);
  dm_coap_set_uri_path(&p, "rd");
  t->message_len = (uint16_t)dm_coap_serialize_message(ctx, &p, t->message);
  t->callback = cb;
  t->callback_data = data;
  return t;
}

TEST_F(DmCoapEngine, UnansweredConfirmableGoesOutThreeTimesWithDoublingWaits) {
  answer_log log;
  dm_coap_send_transaction(outgoing(ctx, 0x55, on_answer, &log));
  ASSERT_EQ(net.sent.size(), 1u);
  // Step the clock a second at a time, as the process cycle does.
  for (int s = 0; s < 60 && log.calls == 0; ++s) {
    ++net.now;
    dm_coap_check_transactions(ctx);
  }
  ASSERT_EQ(net.sent.size(), 3u);
  uint64_t t1 = net.sent_at[1] - net.sent_at[0], t2 = net.sent_at[2] - net.sent_at[1];
  EXPECT_GE(t1, 3u);
  EXPECT_LE(t1, 4u);
  // The second wait is twice the first, with one second of play for the clock's whole-second
  // steps: a first wait of 3 allows 5 to 7.
  EXPECT_GE(t2, 2 * t1 - 1);
  EXPECT_LE(t2, 2 * t1 + 1);
  EXPECT_EQ(log.calls, 1);
  EXPECT_FALSE(log.got_packet) << "the owner learns of the failure with no packet";
  EXPECT_EQ(pending(), 0u);
}

TEST_F(DmCoapEngine, AcknowledgementEndsItsTransactionOnlyByMid) {
  answer_log log;
  dm_coap_send_transaction(outgoing(ctx, 0x66, on_answer, &log));
  // 0x60 is an acknowledgement without a token and 0x44 is code 2.04; the last two bytes are the
  // id, one off from the pending 0x66.
  EXPECT_EQ(feed({0x60, 0x44, 0x00, 0x67}), 0) << "another id only logs";
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(pending(), 1u);
  feed({0x60, 0x44, 0x00, 0x66});
  EXPECT_EQ(log.calls, 1);
  EXPECT_TRUE(log.got_packet);
  EXPECT_EQ(log.mid, 0x66);
  EXPECT_EQ(pending(), 0u);
  // No transaction has id 0x99, so this reset can only be meant for a notification and is passed
  // on to the port.
  feed({0x70, 0x00, 0x00, 0x99});
  ASSERT_EQ(net.resets.size(), 1u);
  EXPECT_EQ(net.resets[0], 0x99) << "a reset reaches the LwM2M observation of its id";
}

// Owned data is the callback's to free: a clear after the callback would
// free it twice (ASan sees it).
int g_owned_calls;
void on_owned(void *data, dm_coap_packet *p) {
  EXPECT_EQ(p, nullptr);
  ++g_owned_calls;
  free(data);
}

TEST_F(DmCoapEngine, MessageTheNetworkWillNotTakeIsRetriedEveryFiveSecondsThenDropped) {
  net.send_result = 1;  // a DTLS handshake under way
  g_owned_calls = 0;
  dm_coap_transaction *t = outgoing(ctx, 0x77, on_owned, malloc(16));
  // Set before the first send, so the engine knows from the start that it must not free the data
  // itself.
  t->callback_data_owned = 1;
  int attempts = 0;
  dm_coap_send_transaction(t);
  ++attempts;
  for (int s = 0; s < 120 && pending() > 0; ++s) {
    ++net.now;
    // The list link is the transaction's first member, so the node's address is the transaction's.
    // Refused messages never reach sent, so a changed failure count is how an attempt is noticed.
    uint8_t before = pending() ? reinterpret_cast<dm_coap_transaction *>(ctx->transactions.next)->send_failures : 0;
    dm_coap_check_transactions(ctx);
    if (pending() && reinterpret_cast<dm_coap_transaction *>(ctx->transactions.next)->send_failures != before)
      ++attempts;
  }
  // The first send plus ten retries seen while the transaction was still listed. At five seconds
  // each the retries take about 50 seconds, well inside the 120 steps.
  EXPECT_EQ(attempts, 11);
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(g_owned_calls, 1);
  EXPECT_TRUE(net.sent.empty());
}

TEST_F(DmCoapEngine, ObserveGetAddsAnObserverAndCancelRemovesIt) {
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_GET, 9);
  const uint8_t tok[2] = {0xAB, 0xCD};
  dm_coap_set_token(&p, tok, 2);
  dm_coap_set_uri_path(&p, "3303/0/5700");
  dm_coap_set_observe(&p, 0);
  uint8_t out[64];
  uint32_t n = dm_coap_serialize_message(nullptr, &p, out);
  feed(bytes(out, out + n));
  bytes keep;
  dm_coap_packet a = last(keep);
  uint32_t obs = 0;
  ASSERT_EQ(dm_coap_get_observe(&a, &obs), 1);
  EXPECT_EQ(obs, 1u);
  ASSERT_FALSE(lwm2m_list_empty(&ctx->observers));
  // The observer keeps the path as it was sent, without a leading slash.
  EXPECT_STREQ(reinterpret_cast<dm_coap_observer *>(ctx->observers.next)->url, "3303/0/5700");
  dm_coap_set_observe(&p, 1);
  // With id 9 again the cancel would count as a repeat of the first request and be answered from
  // the cache, leaving the observer in place.
  p.mid = 10;
  n = dm_coap_serialize_message(nullptr, &p, out);
  feed(bytes(out, out + n));
  EXPECT_TRUE(lwm2m_list_empty(&ctx->observers));
}

}  // namespace
