// The engine's pieces that need no peer: Block1 reassembly, the ordered
// lists of sessions' transactions, the exchange lifetime, the table of
// received exchanges, the decimal writer and the engine's log lines.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "coap_engine.h"
#include "f3_msg_sink.h"
#include "kernel_fixture.h"
#include "vekt.h"

namespace {

TEST(CoapBlock1, BlocksReassembleInOrderAndRepeatsOrGapsAreCaught) {
  kt::run([&] {
    coap_block1_state *st = nullptr;
    std::string block(512, 'a');
    uint8_t *out = nullptr;
    int32_t len = 0;
    EXPECT_EQ(coap_block1_handler(&st, 1, reinterpret_cast<const uint8_t *>(block.data()), 512, 512, 0, 1, &out, &len),
              COAP_CONTINUE_2_31);
    EXPECT_EQ(len, -1);
    block.assign(512, 'b');
    EXPECT_EQ(coap_block1_handler(&st, 2, reinterpret_cast<const uint8_t *>(block.data()), 512, 512, 1, 1, &out, &len),
              COAP_CONTINUE_2_31);
    // Block 1 again: ignored, the length stays.
    block.assign(512, 'x');
    EXPECT_EQ(coap_block1_handler(&st, 3, reinterpret_cast<const uint8_t *>(block.data()), 512, 512, 1, 1, &out, &len),
              COAP_CONTINUE_2_31);
    EXPECT_EQ(st->length, 1024u);
    block.assign(512, 'c');
    ASSERT_EQ(coap_block1_handler(&st, 4, reinterpret_cast<const uint8_t *>(block.data()), 512, 512, 2, 0, &out, &len),
              0u);
    ASSERT_EQ(len, 1536);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), std::string(512, 'a') + std::string(512, 'b') +
                                                                   std::string(512, 'c'));
    coap_block1_free(st);

    st = nullptr;
    block.assign(512, 'a');
    const auto *d = reinterpret_cast<const uint8_t *>(block.data());
    EXPECT_EQ(coap_block1_handler(&st, 1, d, 512, 512, 2, 1, &out, &len), COAP_REQUEST_INCOMPLETE_4_08)
        << "no block 0 yet";
    ASSERT_EQ(coap_block1_handler(&st, 1, d, 512, 512, 0, 1, &out, &len), COAP_CONTINUE_2_31);
    EXPECT_EQ(coap_block1_handler(&st, 2, d, 512, 512, 2, 1, &out, &len), COAP_REQUEST_INCOMPLETE_4_08)
        << "block 2 after block 0";
    EXPECT_EQ(coap_block1_handler(&st, 3, d, 512, 1024, 1, 1, &out, &len), COAP_REQUEST_INCOMPLETE_4_08)
        << "a block size that changed";
    for (uint32_t n = 1; n < 7; n++)
      ASSERT_EQ(coap_block1_handler(&st, 4, d, 512, 512, n, 1, &out, &len), COAP_CONTINUE_2_31) << n;
    EXPECT_EQ(coap_block1_handler(&st, 5, d, 511, 512, 7, 0, &out, &len), 0u) << "4095 bytes still fit";
    EXPECT_EQ(len, 4095);
    coap_block1_free(st);

    st = nullptr;
    for (uint32_t n = 0; n < 7; n++)
      ASSERT_EQ(coap_block1_handler(&st, 6, d, 512, 512, n, 1, &out, &len), COAP_CONTINUE_2_31) << n;
    EXPECT_EQ(coap_block1_handler(&st, 6, d, 512, 512, 7, 0, &out, &len), 143u) << "4096 bytes are past 4095";
    coap_block1_free(st);
    EXPECT_EQ(coap_block1_handler(nullptr, 0, d, 1, 16, 0, 0, &out, &len), COAP_INTERNAL_5_00);
  });
}

struct node {
  node *next;
  uint16_t id;
};

TEST(CoapList, NodesStayInAscendingIdOrderAndComeOutById) {
  kt::run([&] {
    node n[5] = {{nullptr, 5}, {nullptr, 2}, {nullptr, 9}, {nullptr, 5}, {nullptr, 1}};
    void *head = nullptr;
    for (node &x : n) head = coap_list_add(head, &x);
    std::string order;
    for (node *x = static_cast<node *>(head); x; x = x->next) order += std::to_string(x->id) + ",";
    EXPECT_EQ(order, "1,2,5,5,9,");
    void *removed = nullptr;
    head = coap_list_remove(head, 9, &removed);
    EXPECT_EQ(removed, &n[2]);
    head = coap_list_remove(head, 7, &removed);
    EXPECT_EQ(removed, nullptr);
    head = coap_list_remove(head, 1, &removed);
    EXPECT_EQ(removed, &n[4]);
    EXPECT_EQ(static_cast<node *>(head)->id, 2);
  });
}

TEST(CoapSession, ExchangeLifetimeFollowsTheTimingParameters) {
  kt::run([&] {
    coap_session s{};
    s.ack_timeout = 2, s.max_retransmit = 4, s.ack_random_factor = 1.5, s.max_latency = 100;
    EXPECT_EQ(coap_exchange_lifetime(&s), 247u);
    EXPECT_EQ(coap_exchange_lifetime(nullptr), 247u);
    s.ack_timeout = 1, s.max_retransmit = 2;
    EXPECT_EQ(coap_exchange_lifetime(&s), 205u);  // 1 x 3 x 1.5 + 200 + 1, truncated
  });
}

std::vector<uint16_t> g_taken;
void take(uint32_t, void *message, uint32_t) {
  auto *m = static_cast<coap_packet *>(message);
  g_taken.push_back(m->mid);
  coap_packet_free_options(m, nullptr);
  coap_mem_free(nullptr, m);
}

// A non-confirmable GET (nothing is sent back), mid and one token byte.
std::vector<uint8_t> non(uint16_t mid, uint8_t token) {
  return {0x51, 0x01, static_cast<uint8_t>(mid >> 8), static_cast<uint8_t>(mid), token};
}

TEST(CoapSession, TheTableKnowsTheLastSixteenExchangesByIdAndToken) {
  kt::run([&] {
    coap_session s{};
    s.sock = -1;
    s.exchange_lifetime = 247;
    s.receive_cb = take;
    g_taken.clear();
    auto feed = [&](std::vector<uint8_t> d) {
      coap_handle_packet(&s, d.data(), static_cast<uint32_t>(d.size()), nullptr);
    };
    for (uint16_t mid = 1; mid <= COAP_EXCHANGE_MAX; mid++) feed(non(mid, 7));
    ASSERT_EQ(g_taken.size(), COAP_EXCHANGE_MAX);
    for (uint16_t mid = 1; mid <= COAP_EXCHANGE_MAX; mid++) feed(non(mid, 7));
    EXPECT_EQ(g_taken.size(), COAP_EXCHANGE_MAX) << "all sixteen are known";
    feed(non(1, 8));
    EXPECT_EQ(g_taken.back(), 1) << "another token is another message";
    // That seventeenth took the oldest place (mid 1, token 7); the rest stay.
    feed(non(1, 7));
    feed(non(2, 7));
    feed(non(COAP_EXCHANGE_MAX, 7));
    EXPECT_EQ(g_taken, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 1, 2}))
        << "the oldest went each time: mid 1, then mid 2; the newest stayed";
    coap_exchanges_clear(&s);
    feed(non(3, 7));
    EXPECT_EQ(g_taken.back(), 3) << "a cleared table knows nothing";
  });
}

// The transactions the session holds, as sent: type, message id, code and
// token of each.
struct sent {
  uint8_t type, code;
  uint16_t mid;
  std::vector<uint8_t> token;
  bool operator==(const sent &o) const { return type == o.type && code == o.code && mid == o.mid && token == o.token; }
};
std::vector<sent> transactions(coap_session *s) {
  std::vector<sent> all;
  for (coap_transaction *t = s->transactions; t; t = t->next) {
    const uint8_t *b = t->buffer;
    if (!b || t->buffer_len < 4) continue;
    all.push_back({static_cast<uint8_t>(b[0] >> 4 & 3), b[1], static_cast<uint16_t>(b[2] << 8 | b[3]),
                   std::vector<uint8_t>(b + 4, b + 4 + (b[0] & 15))});
  }
  return all;
}
void drop_transactions(coap_session *s) {
  while (coap_transaction *t = s->transactions) {
    coap_transaction_remove(s, t);
    coap_transaction_free(t, nullptr);
  }
}

// A confirmable request the receiver answers later with a non-confirmable
// response (as a host answers a server's read): once the peer holds the
// empty ACK it never asks again, so that answer goes confirmable, to be
// sent until it is acknowledged, whether it comes before or after the
// receiver's empty ACK. Only the first response under the token does: an
// observation's notifications after it, a request answered on its ACK and
// another token go as they are.
TEST(CoapSession, AConfirmableRequestsLaterAnswerGoesConfirmableOnce) {
  kt::run([&] {
    for (const bool ack_first : {true, false}) {
      SCOPED_TRACE(ack_first ? "empty ACK first" : "answer first");
      coap_session s{};
      s.sock = -1;
      s.exchange_lifetime = 247;
      s.ack_timeout = 2, s.max_retransmit = 4;
      s.receive_cb = take;
      g_taken.clear();
      auto feed = [&](std::vector<uint8_t> d) {
      coap_handle_packet(&s, d.data(), static_cast<uint32_t>(d.size()), nullptr);
    };
      auto respond = [&](uint8_t type, uint8_t code, uint16_t mid, std::vector<uint8_t> token) {
        coap_packet r;
        coap_packet_init(&r, type, code, mid);
        if (!token.empty()) coap_packet_set_token(&r, token.data(), static_cast<uint32_t>(token.size()));
        // No connection: nothing leaves, a transaction stays to be sent again.
        coap_send_message(&s, &r, nullptr, nullptr);
      };
      feed({0x42, 0x01, 0x12, 0x34, 0xAB, 0xCD});  // CON GET, mid 0x1234, token ABCD
      feed({0x41, 0x01, 0x20, 0x00, 0xEF});        // CON GET, mid 0x2000, token EF
      ASSERT_EQ(g_taken, (std::vector<uint16_t>{0x1234, 0x2000}));
      respond(COAP_TYPE_ACK, 69, 0x2000, {0xEF});  // answered on its ACK
      if (ack_first) respond(COAP_TYPE_ACK, 0, 0x1234, {0xAB, 0xCD});
      respond(COAP_TYPE_NON, 69, 0x0777, {0xAB, 0xCD});
      if (!ack_first) respond(COAP_TYPE_ACK, 0, 0x1234, {0xAB, 0xCD});
      const std::vector<sent> want = {{COAP_TYPE_CON, 69, 0x0777, {0xAB, 0xCD}}};
      EXPECT_EQ(transactions(&s), want) << "the answer goes confirmable under its own id";
      respond(COAP_TYPE_NON, 69, 0x0778, {0xAB, 0xCD});  // a notification after it
      respond(COAP_TYPE_NON, 69, 0x0779, {0xEF});
      respond(COAP_TYPE_NON, 69, 0x077A, {0x01, 0x02});
      EXPECT_EQ(transactions(&s), want) << "only the first answer under a waiting request's token";
      drop_transactions(&s);
      coap_exchanges_clear(&s);
    }
  });
}

// The engine's lines as a sink takes them: the text, and the record it
// came with; the questions whether a line is wanted, and the answer.
struct logged {
  std::string text, file;
  uint16_t line, ssid;
  uint32_t level;
};
std::vector<logged> g_lines;
uint32_t g_asked, g_answer;
void keep_line(const f3_msg_const_full *rec, va_list ap) {
  if (strcmp(rec->file, "test.c") != 0) return;
  g_lines.push_back({va_arg(ap, const char *), rec->file, rec->desc.line, rec->desc.ssid, rec->desc.level});
}
uint32_t answer(const f3_msg_const_full *rec) {
  if (strcmp(rec->file, "test.c") == 0) g_asked++;
  return g_answer;
}
const f3_msg_sink kKeepsAll = {nullptr, nullptr, nullptr, keep_line, nullptr, nullptr, nullptr};
const f3_msg_sink kAsks = {nullptr, nullptr, nullptr, keep_line, nullptr, nullptr, answer};

// A line the sink keeps is formatted as it always was; one it does not
// want never reaches it, the mutex lines included.
TEST(CoapLog, LinesGoOutWholeWhereWantedAndNotAtAllElsewhere) {
  struct row {
    const char *what;
    const f3_msg_sink *sink;
    uint32_t answer;
    bool kept;
  } rows[] = {
      {"a sink that keeps every line", &kKeepsAll, 0, true},
      {"a sink that wants the lines", &kAsks, 1, true},
      {"a sink that wants none", &kAsks, 0, false},
  };
  kt::run([&] {
    vekt_mutex_t m;
    ASSERT_EQ(vekt_pimutex_init(&m), 0);
    const vekt_thread_t self = vekt_thread_get_id();
    char lock[160], unlock[160];
    snprintf(lock, sizeof lock, "[test.c,21] >>>>>> LOCK MUTEX %p SUCCESS for tid: %u with prio: %d",
             static_cast<void *>(&m), static_cast<unsigned>(reinterpret_cast<uintptr_t>(self)),
             vekt_thread_get_priority(self));
    snprintf(unlock, sizeof unlock, "[test.c,22] >>>>>> UNLOCK MUTEX %p SUCCESS for tid: %u with prio: %d",
             static_cast<void *>(&m), static_cast<unsigned>(reinterpret_cast<uintptr_t>(self)),
             vekt_thread_get_priority(self));
    for (const row &r : rows) {
      SCOPED_TRACE(r.what);
      g_lines.clear();
      g_asked = 0;
      g_answer = r.answer;
      f3_msg_sink_set(r.sink);
      coap_log("test.c", 20, COAP_LOG_ERROR, "COAP: %s %d of %u\n", "block", -3, 7u);
      coap_mutex_lock(&m, "test.c", 21);
      coap_mutex_unlock(&m, "test.c", 22);
      f3_msg_sink_set(nullptr);
      EXPECT_EQ(m.u.kernel.tx_mutex_owner, nullptr) << "the mutex is given back";
      if (r.sink == &kAsks) {
        EXPECT_EQ(g_asked, 3u);
      }
      if (!r.kept) {
        EXPECT_TRUE(g_lines.empty());
        continue;
      }
      ASSERT_EQ(g_lines.size(), 3u);
      EXPECT_EQ(g_lines[0].text, "COAP: block -3 of 7\n");
      EXPECT_EQ(g_lines[1].text, lock);
      EXPECT_EQ(g_lines[2].text, unlock);
      const uint32_t levels[] = {COAP_LOG_ERROR, COAP_LOG_INFO, COAP_LOG_INFO};
      for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_lines[i].line, 20 + i);
        EXPECT_EQ(g_lines[i].ssid, 65);
        EXPECT_EQ(g_lines[i].level, levels[i]);
      }
    }
    vekt_pimutex_destroy(&m);
  });
}

TEST(CoapSession, DecimalTextFitsOrIsRefused) {
  kt::run([&] {
    char b[8];
    EXPECT_EQ(coap_itoa(b, sizeof b, -1234), 5);
    EXPECT_STREQ(b, "-1234");
    EXPECT_EQ(coap_itoa(b, 5, 12345), -1);
    EXPECT_EQ(coap_itoa(b, 6, 12345), 5);
  });
}

}  // namespace
