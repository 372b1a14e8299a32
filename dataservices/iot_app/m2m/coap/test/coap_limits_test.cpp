// The engine at its limits. On a system heap with only so many bytes left,
// from none up to more than a message needs, every path either does its
// work or refuses (drops the datagram, answers 5.00, returns 5.00), and
// whatever it took is back in the heap when it is done. A confirmable
// message whose send fails stays its sender's. Timing parameters beyond
// what the millisecond deadlines hold keep every deadline ahead. The socket
// send is the test's own (linked in place of zubo_sendto): it keeps every
// datagram that leaves, or refuses them.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "coap_engine.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "sysheap_squeeze.h"
#include "zubo_coap.h"
#include "zubo_socket.h"

namespace {

using bytes = std::vector<uint8_t>;

std::vector<bytes> g_sent;
bool g_refuse;  // the stack refuses every send
uint32_t g_taken;
coap_session *g_session;

}  // namespace

extern "C" int32_t __wrap_zubo_sendto(int32_t, const void *data, int32_t len, int32_t, const void *, uint32_t) {
  if (g_refuse) return -1;
  const auto *b = static_cast<const uint8_t *>(data);
  g_sent.emplace_back(b, b + len);
  return len;
}

namespace {

using sysheap_test::heap_used;
using sysheap_test::squeeze;

void take(uint32_t, void *message, uint32_t) {
  g_taken++;
  coap_free_received(g_session, static_cast<coap_packet *>(message));
}

bytes with_payload(bytes head, size_t n) {
  head.push_back(0xFF);
  head.insert(head.end(), n, 'p');
  return head;
}

// A kernel session over socket 3, as the task sees it.
struct session {
  coap_session s{};
  vekt_mutex_t mutex{};
  session() {
    coap_engine_reset();
    s.sock = 3;
    s.client_id = 0x77;
    s.exchange_lifetime = 247;
    s.ack_timeout = 2, s.max_retransmit = 4;
    s.receive_cb = take;
    vekt_pimutex_init(&mutex);
    s.mutex = &mutex;
    const uint8_t peer[COAP_SOCKADDR_LEN] = {ZUBO_AF_INET, 0};
    s.conn = coap_connection_new(3, peer, 16);
    coap_session_list = &s;
    g_session = &s;
  }
  ~session() {
    coap_exchanges_clear(&s);
    coap_session_list = nullptr;
    g_session = nullptr;
    coap_connection_free(s.conn);
    vekt_pimutex_destroy(&mutex);
  }
  void pass(bytes d) {
    coap_mutex_lock(coap_engine_mutex, "test", __LINE__);
    coap_mutex_lock(s.mutex, "test", __LINE__);
    coap_handle_packet(&s, d.data(), static_cast<uint32_t>(d.size()), s.conn);
    coap_mutex_unlock(s.mutex, "test", __LINE__);
    coap_mutex_unlock(coap_engine_mutex, "test", __LINE__);
  }
};

constexpr size_t kEnough = 4096;

TEST(CoapLimits, TheReceivePathShortOfMemoryDropsOrAnswersAndGivesEverythingBack) {
  kt::run([] {
    session k;
    struct datagram {
      const char *what;
      bytes d;
      bool handed_on;  // with memory enough
    };
    // Each with a message id of its own, so that none is taken for a copy.
    const std::vector<datagram> cases = {
        {"version 2 (a 4.00 with its text)", {0x82, 0x01, 0x10, 0x01, 0xA1, 0xA2}, false},
        {"CON GET /3/0/0 with a payload",
         with_payload({0x42, 0x01, 0x10, 0x02, 0x5A, 0x5B, 0xB1, '3', 0x01, '0', 0x01, '0'}, 600), true},
        {"NON POST /5 with a payload", with_payload({0x51, 0x02, 0x10, 0x03, 0x11, 0xB1, '5'}, 300), true},
        {"empty CON (an empty ACK)", {0x40, 0x00, 0x10, 0x04}, false},
        {"ACK of nothing", {0x60, 0x45, 0x10, 0x05}, false},
        {"reset", {0x70, 0x00, 0x10, 0x06}, true},
        {"token length 9 (a reset)", {0x49, 0x01, 0x10, 0x07}, false},
    };
    for (size_t budget = 0; budget <= kEnough; budget += budget < 1024 ? 8 : 256) {
      for (const datagram &c : cases) {
        g_sent.clear();
        g_taken = 0;
        {
          squeeze hold(budget);
          const uint32_t before = heap_used();
          k.pass(c.d);
          coap_exchanges_clear(&k.s);
          EXPECT_EQ(heap_used(), before) << c.what << " with " << budget << " bytes left";
        }
        if (budget == 0) {
          EXPECT_EQ(g_taken, 0u) << c.what << ": nothing to hand on without memory";
          EXPECT_TRUE(g_sent.empty()) << c.what << ": nothing to answer with";
        }
        if (budget == kEnough) {
          EXPECT_EQ(g_taken, c.handed_on ? 1u : 0u) << c.what;
        }
        for (const bytes &out : g_sent) {
          ASSERT_GE(out.size(), 4u);
          // A payload that could not be copied is answered 5.00 without
          // the text of an earlier, other failure.
          if (out[1] == COAP_INTERNAL_5_00) {
            EXPECT_EQ(out.size(), 4u) << c.what << " with " << budget << " bytes left";
          }
        }
      }
    }
    // With memory enough, each is answered as it should be.
    auto answer = [&](const bytes &d) {
      g_sent.clear();
      k.pass(d);
      return g_sent.size() == 1 ? g_sent[0] : bytes{};
    };
    const bytes refused = answer({0x82, 0x01, 0x20, 0x01});
    ASSERT_GE(refused.size(), 5u);
    EXPECT_EQ(refused[1], COAP_BAD_REQUEST_4_00);
    EXPECT_EQ(std::string(refused.begin() + 5, refused.end()), "CoAP version must be 1");
    EXPECT_EQ(answer({0x40, 0x00, 0x20, 0x02}), (bytes{0x60, 0x00, 0x20, 0x02}));
  });
}

TEST(CoapLimits, ASendShortOfMemoryIsRefusedAndLeavesNothing) {
  kt::run([] {
    session k;
    static uint8_t payload[200];
    for (size_t budget = 0; budget <= 512; budget += 8) {
      g_sent.clear();
      coap_packet m;
      coap_packet_init(&m, COAP_TYPE_NON, 0x45, 0x3000);
      coap_packet_set_payload(&m, payload, sizeof payload);
      int32_t rc;
      {
        squeeze hold(budget);
        const uint32_t before = heap_used();
        rc = coap_send_message(&k.s, &m, k.s.conn, nullptr);
        EXPECT_EQ(heap_used(), before) << budget;
      }
      EXPECT_EQ(rc == 0, g_sent.size() == 1) << budget;
      if (rc != 0) {
        EXPECT_EQ(rc, static_cast<int32_t>(COAP_INTERNAL_5_00)) << budget;
      }
      if (budget == 0) {
        EXPECT_NE(rc, 0) << "no buffer, no send";
      }
      if (budget == 512) {
        EXPECT_EQ(rc, 0);
      }
    }
  });
}

TEST(CoapLimits, Block1ShortOfMemoryAnswersInternalErrorAndKeepsWhatItHeld) {
  kt::run([] {
    const std::string block(256, 'b');
    const auto *data = reinterpret_cast<const uint8_t *>(block.data());
    for (size_t budget = 0; budget <= 1024; budget += 16) {
      coap_block1_state *st = nullptr;
      uint8_t *out = nullptr;
      int32_t len = 0;
      const uint32_t before = heap_used();
      uint32_t first, second = 0;
      {
        squeeze hold(budget);
        first = coap_block1_handler(&st, 1, data, 256, 256, 0, 1, &out, &len);
        if (first == COAP_CONTINUE_2_31) second = coap_block1_handler(&st, 2, data, 256, 256, 1, 0, &out, &len);
      }
      EXPECT_TRUE(first == COAP_CONTINUE_2_31 || first == COAP_INTERNAL_5_00) << budget;
      if (budget == 0) {
        EXPECT_EQ(first, COAP_INTERNAL_5_00);
      }
      if (second == 0 && first == COAP_CONTINUE_2_31) {
        EXPECT_EQ(len, 512) << budget;
      } else if (first == COAP_CONTINUE_2_31) {
        EXPECT_EQ(second, COAP_INTERNAL_5_00) << budget;
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->length, 256u) << "the first block stays";
      }
      coap_block1_free(st);
      EXPECT_EQ(heap_used(), before) << budget;
    }
  });
}

uint32_t g_reports;
void count_report(uint32_t, void *, void *) { g_reports++; }

// The sender frees a message that could not be sent (its send answered an
// error): a transaction that kept it would send it again, and report it to
// a callback that frees it once more.
TEST(CoapLimits, AConfirmableMessageThatNeverLeftIsLeftToItsSender) {
  kt::run([] {
    session k;
    for (bool with_callback : {false, true}) {
      g_reports = 0;
      const uint32_t before = heap_used();
      void *m = nullptr;
      ASSERT_EQ(zubo_Coap_Init_Message(k.s.client_id, &m, COAP_TYPE_CON, COAP_GET), 0);
      ASSERT_EQ(zubo_Coap_Set_Header(k.s.client_id, m, ZUBO_COAP_HDR_URI_PATH, "rd", 0), 0);
      coap_send_params p{};
      if (with_callback) p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(count_report));
      g_refuse = true;
      EXPECT_NE(zubo_Coap_Send_Message(k.s.client_id, m, &p), 0);
      g_refuse = false;
      EXPECT_EQ(k.s.transactions, nullptr) << "the transaction went with the failed send";
      EXPECT_EQ(zubo_Coap_Free_Message(k.s.client_id, m), 0);
      // Every deadline passes: nothing is sent again or reported.
      g_sent.clear();
      for (uint32_t step = 1; step <= 40; step++) coap_transaction_step(&k.s, coap_now_ms() + step * 60000u);
      EXPECT_TRUE(g_sent.empty()) << "callback " << with_callback;
      EXPECT_EQ(g_reports, 0u);
      EXPECT_EQ(heap_used(), before) << "callback " << with_callback;
      while (coap_transaction *t = k.s.transactions) {
        coap_transaction_remove(&k.s, t);
        coap_transaction_free(t, nullptr);
      }
    }
  });
}

// An application may ask for many retransmissions or a long timeout: each
// retransmission's deadline still lies ahead of the send, and the exchange
// lifetime is one a deadline can hold.
TEST(CoapLimits, RetransmissionsFarOffStayAheadOfTheirSends) {
  kt::run([] {
    session k;
    struct row {
      uint32_t ack_timeout;
      uint8_t max_retransmit;
      double factor;
    } rows[] = {{2, 4, 1.5}, {2, 40, 1.5}, {4000000, 2, 1.5}, {2, 255, 1.5}, {2, 4, __builtin_nan("")}};
    for (const row &r : rows) {
      k.s.ack_timeout = r.ack_timeout, k.s.max_retransmit = r.max_retransmit, k.s.ack_random_factor = r.factor;
      k.s.max_latency = 100;
      const uint32_t life = coap_exchange_lifetime(&k.s);
      EXPECT_LE(static_cast<uint64_t>(life) * 1000u, uint64_t{COAP_MAX_SPAN_MS})
          << r.ack_timeout << "/" << +r.max_retransmit;
      if (r.max_retransmit == 4 && r.factor == r.factor) {
        EXPECT_EQ(life, 247u);
      }
      void *m = nullptr;
      ASSERT_EQ(zubo_Coap_Init_Message(k.s.client_id, &m, COAP_TYPE_CON, COAP_GET), 0);
      coap_send_params p{};
      g_sent.clear();
      ASSERT_EQ(zubo_Coap_Send_Message(k.s.client_id, m, &p), 0);
      coap_transaction *t = k.s.transactions;
      ASSERT_NE(t, nullptr);
      uint32_t now = coap_now_ms();
      for (uint32_t n = 1; n <= r.max_retransmit && k.s.transactions == t; n++) {
        ASSERT_GT(static_cast<int32_t>(t->deadline_ms - now), 0)
            << "send " << n << " of " << r.ack_timeout << "/" << +r.max_retransmit;
        now = t->deadline_ms;
        const size_t sent = g_sent.size();
        coap_transaction_step(&k.s, now);
        EXPECT_EQ(g_sent.size(), sent + 1) << "sent again once its deadline came";
      }
      while (coap_transaction *x = k.s.transactions) {
        coap_transaction_remove(&k.s, x);
        coap_transaction_free(x, nullptr);
      }
      EXPECT_EQ(zubo_Coap_Free_Message(k.s.client_id, m), 0);
    }
  });
}

// A session whose connection was closed (by its owner, or by a reconnect
// that could not report its transactions for want of memory) keeps the
// record until the connection is made again: nothing may go through it,
// its socket closed and its TLS shut down.
TEST(CoapLimits, NothingGoesThroughAClosedConnection) {
  kt::run([] {
    for (bool by_reconnect : {false, true}) {
      session k;
      g_sent.clear();
      if (by_reconnect) {
        void *m = nullptr;
        ASSERT_EQ(zubo_Coap_Init_Message(k.s.client_id, &m, COAP_TYPE_CON, COAP_GET), 0);
        coap_send_params p{};
        p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(count_report));
        ASSERT_EQ(zubo_Coap_Send_Message(k.s.client_id, m, &p), 0);
        ASSERT_NE(k.s.transactions, nullptr);
        {
          squeeze hold(0);
          EXPECT_NE(coap_reconnect(&k.s, k.s.conn, "10.0.0.2", 0), 0) << "no report for the transaction";
        }
        while (coap_transaction *t = k.s.transactions) {
          coap_transaction_remove(&k.s, t);
          coap_transaction_free(t, nullptr);
        }
        EXPECT_EQ(zubo_Coap_Free_Message(k.s.client_id, m), 0);
      } else {
        EXPECT_EQ(zubo_Coap_Close_Connection(k.s.client_id), 0);
      }
      EXPECT_EQ(k.s.sock, -1);
      g_sent.clear();
      void *m = nullptr;
      ASSERT_EQ(zubo_Coap_Init_Message(k.s.client_id, &m, COAP_TYPE_NON, COAP_GET), 0);
      coap_send_params p{};
      const char *after = by_reconnect ? "after the reconnect" : "after a close";
      EXPECT_NE(zubo_Coap_Send_Message(k.s.client_id, m, &p), 0) << after;
      EXPECT_TRUE(g_sent.empty()) << after;
      EXPECT_EQ(zubo_Coap_Free_Message(k.s.client_id, m), 0);
    }
  });
}

}  // namespace
