// The CoAP engine against libcoap's coap-server in the test link's
// namespace: confirmable and non-confirmable GET, PUT, POST and DELETE, an
// observation, a 4 KiB resource both ways block by block, and the same over
// DTLS with a pre-shared key; and against a peer of the test's own that
// answers with a wrong message id, a wrong token and a response sent twice.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "coap_engine.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "ssl_cert_store.h"
#include "ssl_test_env.h"
#include "zubo_coap.h"
#include "zubo_socket.h"

namespace {

constexpr const char *kLinux = "192.168.225.2";
// The pre-shared key as coap-server takes it (text) and as the store holds it (hex).
constexpr const char *kKeyText = "hx300-coap-key-1";

std::string hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

bool wait_for(const std::function<bool()> &pred, unsigned seconds = 60) {
  for (unsigned i = 0; i < seconds * 100 && !pred(); i++) net_sleep_ms(10);
  return pred();
}

struct answer {
  bool done = false;
  bool has_response = false;
  uint8_t code = 0, type = 0;
  uint16_t mid = 0;
  uint8_t ack_received = 0, send_count = 0;
  std::string payload;
  uint32_t block_num = 0;
  uint8_t block_more = 0;
  bool has_block = false;
  bool observed = false;
};

struct received {
  uint8_t type, code;
  uint16_t mid;
  std::string token, payload;
};

// One kernel client of the engine: its session and what reached its
// callbacks (they run on the task "coap", one kernel thread at a time).
struct client {
  uint32_t id = 0;
  std::vector<received> inbox;
  bool ack_notifications = true;
  // Takes a received message (and owns it) when it returns true.
  std::function<bool(uint32_t, coap_packet *)> take;
  static client *self;

  static void on_receive(uint32_t cid, void *message, uint32_t) {
    auto *m = static_cast<coap_packet *>(message);
    self->inbox.push_back({m->type, m->code, m->mid, std::string(reinterpret_cast<char *>(m->token), m->token_len),
                           std::string(reinterpret_cast<char *>(m->payload), m->payload_len)});
    if (self->take && self->take(cid, m)) return;
    if (m->type == COAP_TYPE_CON && self->ack_notifications) {
      void *ack = nullptr;
      if (zubo_Coap_Init_Message(cid, &ack, COAP_TYPE_ACK, 0) == 0) {
        static_cast<coap_packet *>(ack)->mid = m->mid;
        coap_send_params p{};
        zubo_Coap_Send_Message(cid, ack, &p);
        zubo_Coap_Free_Message(cid, ack);
      }
    }
    zubo_Coap_Free_Message(cid, message);
  }
  static void on_answer(uint32_t cid, void *report, void *response) {
    auto *r = static_cast<coap_transaction_report *>(report);
    auto *a = reinterpret_cast<answer *>(static_cast<uintptr_t>(r->user_data));
    a->ack_received = r->ack_received;
    a->send_count = r->send_count;
    if (response) {
      auto *m = static_cast<coap_packet *>(response);
      a->has_response = true;
      a->code = m->code;
      a->type = m->type;
      a->mid = m->mid;
      a->payload.assign(reinterpret_cast<char *>(m->payload), m->payload_len);
      coap_block_info b{};
      void *bp = &b;
      a->has_block = zubo_Coap_Get_Header(cid, m, ZUBO_COAP_HDR_BLOCK2, &bp, nullptr) == 0;
      a->block_num = b.num;
      a->block_more = b.more;
      uint32_t obs = 0;
      void *op = &obs;
      a->observed = zubo_Coap_Get_Header(cid, m, ZUBO_COAP_HDR_OBSERVE, &op, nullptr) == 0;
      zubo_Coap_Free_Message(cid, response);
    }
    zubo_Coap_Free_Message(cid, reinterpret_cast<void *>(static_cast<uintptr_t>(r->message)));
    a->done = true;
  }

  client(uint32_t max_retransmit = 4, uint32_t ack_timeout = 2, uint32_t max_latency = 100) {
    self = this;
    coap_session_config c{};
    c.max_retransmit = max_retransmit;
    c.ack_timeout = ack_timeout;
    c.ack_random_factor = 1.5;
    c.max_latency = max_latency;
    c.receive_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&on_receive));
    EXPECT_EQ(zubo_Coap_Create_Session(&id, &c), 0);
  }
  ~client() {
    zubo_Coap_Close_Connection(id);
    zubo_Coap_Destroy_Session(id);
    self = nullptr;
  }
  int32_t connect(uint16_t port, SSL_config *ssl = nullptr, const char *psk = nullptr) {
    coap_connection_config c{};
    c.family = ZUBO_AF_INET;
    c.peer_ip = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kLinux));
    c.peer_port = port;
    static uint32_t names[4];
    if (ssl) {
      names[2] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(psk));
      c.sec_mode = ZUBO_COAP_SEC_PSK;
      c.ssl_config = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ssl));
      c.credential_names = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(names));
    }
    return zubo_Coap_Create_Connection(id, &c);
  }
  // A message to path with an optional payload and options set by more.
  void *message(uint8_t type, uint8_t code, const char *path, const std::string &payload = "",
                const std::function<void(void *)> &more = nullptr) {
    void *m = nullptr;
    EXPECT_EQ(zubo_Coap_Init_Message(id, &m, type, code), 0);
    EXPECT_EQ(zubo_Coap_Set_Header(id, m, ZUBO_COAP_HDR_URI_PATH, path, 0), 0);
    if (!payload.empty()) {
      EXPECT_EQ(zubo_Coap_Set_Payload(id, m, payload.data(), payload.size()), 0);
    }
    if (more) more(m);
    return m;
  }
  // A confirmable request and its answer (waited for).
  answer request(uint8_t code, const char *path, const std::string &payload = "",
                 const std::function<void(void *)> &more = nullptr) {
    answer a;
    void *m = message(COAP_TYPE_CON, code, path, payload, more);
    coap_send_params p{};
    p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&on_answer));
    p.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a));
    EXPECT_EQ(zubo_Coap_Send_Message(id, m, &p), 0);
    EXPECT_TRUE(wait_for([&] { return a.done; }, 120)) << path;
    return a;
  }
};
client *client::self;

void *task_entry(void *) {
  for (;;) coap_task_pass();
  return nullptr;
}

class CoapPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("command -v coap-server-openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no coap-server";
  }
  void run(const std::function<void(net_link::tap_link &)> &body) {
    net_link::tap_link link;
    ASSERT_TRUE(link.ok());
    kt::options o;
    o.clock = BOARD_CLOCK_REAL;
    ssl_test::with_tls_stack(
        [&] {
          link.attach();
          ASSERT_EQ(net_test::set_ecm5_addr(), 0);
          coap_engine_reset();
          vekt_thread_attr_t attr;
          vekt_thread_attr_init(&attr);
          vekt_thread_attr_set_name(&attr, "coap");
          vekt_thread_attr_set_priority(&attr, 0x32);
          vekt_thread_attr_set_stack_size(&attr, 0x1fa0);
          vekt_thread_t t = nullptr;
          ASSERT_EQ(vekt_thread_create(&t, &attr, task_entry, nullptr), VEKT_OK);
          body(link);
          link.detach();
        },
        o);
  }
};

std::string four_kib() {
  std::string s;
  for (int i = 0; s.size() < 4096; i++) s += static_cast<char>('A' + i % 26);
  return s;
}

TEST_F(CoapPeer, RequestsObservationAndBlockwiseTransfersReachCoapServer) {
  run([&](net_link::tap_link &link) {
    net_link::scratch_dir dir("coap-peer");
    net_link::ns_process srv(link.ns(), dir.file("server.log"),
                             {"coap-server-notls", "-A", kLinux, "-p", "5683", "-d", "8", "-v", "7"});
    client c;
    // The server's socket may not be bound yet: the first request is
    // retransmitted until it is.
    ASSERT_EQ(c.connect(5683), 0);
    uint32_t life = 0;
    EXPECT_EQ(zubo_Coap_Get_Exchange_Lifetime(c.id, &life), 0);
    EXPECT_EQ(life, 247u);

    answer root = c.request(COAP_GET, "/");
    ASSERT_TRUE(root.has_response) << srv.text();
    EXPECT_EQ(root.code, COAP_CODE(2, 5));
    EXPECT_EQ(root.type, COAP_TYPE_ACK) << "piggybacked";
    EXPECT_NE(root.payload.find("libcoap"), std::string::npos) << root.payload;

    // A non-confirmable request: its response is a message of its own,
    // for the receive callback, under the request's token.
    void *non = c.message(COAP_TYPE_NON, COAP_GET, "/");
    const uint8_t tok[4] = {'n', 'o', 'n', '1'};
    coap_send_params np{};
    uint16_t non_mid = 0;
    np.mid_out = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&non_mid));
    np.token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tok));
    np.token_len = 4;
    ASSERT_EQ(zubo_Coap_Send_Message(c.id, non, &np), 0);
    EXPECT_EQ(non_mid, static_cast<coap_packet *>(non)->mid);
    zubo_Coap_Free_Message(c.id, non);
    ASSERT_TRUE(wait_for([&] {
      for (const received &r : c.inbox)
        if (r.token == "non1") return true;
      return false;
    })) << srv.text();

    answer put = c.request(COAP_PUT, "/dyn", "first value", [&](void *m) {
      uint32_t cf = 0;
      zubo_Coap_Set_Header(c.id, m, ZUBO_COAP_HDR_CONTENT_FORMAT, &cf, 0);
    });
    EXPECT_EQ(put.code, COAP_CODE(2, 1)) << srv.text();
    answer got = c.request(COAP_GET, "/dyn");
    EXPECT_EQ(got.code, COAP_CODE(2, 5));
    EXPECT_EQ(got.payload, "first value");
    answer post = c.request(COAP_POST, "/dyn", "posted");
    EXPECT_TRUE(post.has_response);
    EXPECT_GE(post.code, COAP_CODE(2, 0)) << "an answer of the server's";
    answer del = c.request(COAP_DELETE, "/dyn");
    EXPECT_EQ(del.code, COAP_CODE(2, 2));
    EXPECT_EQ(c.request(COAP_GET, "/dyn").code, COAP_CODE(4, 4));

    // 4 KiB up in four Block1 blocks of 1024 bytes, each but the last
    // answered 2.31, then down again in Block2 blocks.
    const std::string big = four_kib();
    for (uint32_t n = 0; n < 4; n++) {
      answer a = c.request(COAP_PUT, "/big", big.substr(n * 1024, 1024), [&](void *m) {
        coap_block_info b{n, static_cast<uint8_t>(n < 3), 0, 1024, 0};
        ASSERT_EQ(zubo_Coap_Set_Header(c.id, m, ZUBO_COAP_HDR_BLOCK1, &b, 0), 0);
      });
      EXPECT_EQ(a.code, n < 3 ? COAP_CONTINUE_2_31 : COAP_CODE(2, 1)) << n << srv.text();
    }
    std::string down;
    for (uint32_t n = 0; n < 8; n++) {
      answer a = c.request(COAP_GET, "/big", "", [&](void *m) {
        coap_block_info b{n, 0, 0, 1024, 0};
        ASSERT_EQ(zubo_Coap_Set_Header(c.id, m, ZUBO_COAP_HDR_BLOCK2, &b, 0), 0);
      });
      ASSERT_EQ(a.code, COAP_CODE(2, 5));
      ASSERT_TRUE(a.has_block);
      EXPECT_EQ(a.block_num, n);
      down += a.payload;
      if (!a.block_more) break;
    }
    EXPECT_EQ(down, big);

    // An observation of the server's clock: the registration's answer, then
    // notifications under its token until it is cancelled.
    c.inbox.clear();
    const uint8_t otok[4] = {'o', 'b', 's', '1'};
    auto observe = [&](uint32_t value) {
      return [&, value](void *m) {
        zubo_Coap_Set_Header(c.id, m, ZUBO_COAP_HDR_OBSERVE, &value, 0);
        zubo_Coap_Set_Header(c.id, m, ZUBO_COAP_HDR_TOKEN, otok, 4);
      };
    };
    answer reg = c.request(COAP_GET, "/time", "", observe(0));
    EXPECT_EQ(reg.code, COAP_CODE(2, 5)) << srv.text();
    EXPECT_TRUE(reg.observed);
    ASSERT_TRUE(wait_for([&] {
      int n = 0;
      for (const received &r : c.inbox) n += r.token == "obs1" && r.code == COAP_CODE(2, 5);
      return n >= 2;
    })) << srv.text();
    answer cancel = c.request(COAP_GET, "/time", "", observe(1));
    EXPECT_EQ(cancel.code, COAP_CODE(2, 5));
    EXPECT_FALSE(cancel.observed) << "the observation is over";

    EXPECT_EQ(zubo_Coap_Get_Exchange_Lifetime(c.id + 1, &life), ZUBO_COAP_NO_SESSION);
  });
}

TEST_F(CoapPeer, ARequestOverDtlsWithAPreSharedKeyIsAnswered) {
  run([&](net_link::tap_link &link) {
    const std::string table = "device:" + hex(kKeyText) + "\n";
    ssl_cert_info info{};
    info.kind = SSL_CERT_KIND_PSK_TABLE;
    info.info.psk.size = static_cast<uint32_t>(table.size());
    info.info.psk.text = table.c_str();
    ASSERT_EQ(SSL_cert_convert_and_store(&info, "coap_psk"), 0);
    net_link::scratch_dir dir("coap-dtls");
    net_link::ns_process srv(link.ns(), dir.file("server.log"),
                             {"coap-server-openssl", "-A", kLinux, "-p", "5783", "-k", kKeyText, "-v", "7"});
    ASSERT_TRUE(srv.says("DTLS")) << srv.text();
    client c;
    SSL_config cfg{};
    cfg.cipher[0] = 0xC0A8;  // TLS_PSK_WITH_AES_128_CCM_8
    ASSERT_EQ(c.connect(5784, &cfg, "coap_psk"), 0) << srv.text();
    answer root = c.request(COAP_GET, "/");
    ASSERT_TRUE(root.has_response) << srv.text();
    EXPECT_EQ(root.code, COAP_CODE(2, 5));
    EXPECT_NE(root.payload.find("libcoap"), std::string::npos);
    SSL_config wrong{};
    wrong.cipher[0] = 0xC0A8;
    client other;
    const std::string bad = "device:" + hex("not-the-key-0000") + "\n";
    info.info.psk.size = static_cast<uint32_t>(bad.size());
    info.info.psk.text = bad.c_str();
    ASSERT_EQ(SSL_cert_convert_and_store(&info, "bad_psk"), 0);
    EXPECT_EQ(other.connect(5784, &wrong, "bad_psk"), ZUBO_COAP_TLS_FAILURE);
  });
}

// The times at which the rogue peer's log saw the lines holding what.
std::vector<double> times_of(const std::string &log, const std::string &what) {
  std::vector<double> out;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
    const size_t t = log.find("t=", at);
    if (t != std::string::npos) out.push_back(atof(log.c_str() + t + 2));
  }
  return out;
}

TEST_F(CoapPeer, AWrongMessageIdOrTokenIsIgnoredAndAResponseSentTwiceIsTakenOnce) {
  run([&](net_link::tap_link &link) {
    net_link::scratch_dir dir("coap-rogue");
    net_link::ns_process peer(link.ns(), dir.file("peer.log"), {"/usr/bin/python3", "-u", COAP_ROGUE_PEER, kLinux, "5690"});
    ASSERT_TRUE(peer.says("listening")) << peer.text();
    {
      client c(4, 1);
      ASSERT_EQ(c.connect(5690), 0);
      // The ACK of another message id leaves the request unanswered: it
      // goes again, under its own id, and the second answer is the one.
      answer a = c.request(COAP_GET, "/mid");
      EXPECT_EQ(a.payload, "right") << peer.text();
      EXPECT_EQ(peer.count("rx /mid"), 2u) << peer.text();
      for (const received &r : c.inbox) EXPECT_NE(r.payload, "wrong mid");

      // An empty ACK, then a separate response under a wrong token (not
      // this request's: it goes to the receive callback), then the right
      // one twice: both acknowledged, the request answered once.
      c.inbox.clear();
      answer b = c.request(COAP_GET, "/token");
      EXPECT_EQ(b.payload, "right") << peer.text();
      EXPECT_EQ(b.type, COAP_TYPE_CON);
      EXPECT_TRUE(peer.says("rx - type=2 mid=28673"));
      EXPECT_TRUE(wait_for([&] { return peer.count("rx - type=2 mid=28673") == 2; })) << peer.text();
      EXPECT_EQ(peer.count("rx /token"), 1u) << "the empty ACK ended the retransmissions";
      int wrong = 0, right = 0;
      for (const received &r : c.inbox) wrong += r.payload == "wrong token", right += r.payload == "right";
      EXPECT_EQ(wrong, 1);
      EXPECT_EQ(right, 0) << "the repeated response is not handed on";
    }
    {
      // Unanswered with an ACK time-out of 1 s and two retransmissions: sent
      // at 0, 1 and 3 s, then reported without a response.
      client c(2, 1);
      ASSERT_EQ(c.connect(5690), 0);
      answer s = c.request(COAP_GET, "/silent");
      EXPECT_FALSE(s.has_response);
      EXPECT_EQ(s.ack_received, 0);
      EXPECT_EQ(s.send_count, 4) << "one more than the three transmissions";
      const std::vector<double> t = times_of(peer.text(), "rx /silent");
      ASSERT_EQ(t.size(), 3u) << peer.text();
      EXPECT_GT(t[2] - t[1], 1.4 * (t[1] - t[0])) << "the wait doubles";
    }
  });
}

// The engine asked by the rogue peer, which sends each request again as
// after a lost answer: the receiver takes every request once, and each copy
// of a confirmable one is answered again (the same piggybacked answer once
// there was one, an empty acknowledgement before).
TEST_F(CoapPeer, ARequestSentAgainIsAnsweredAgainAndTakenOnce) {
  run([&](net_link::tap_link &link) {
    net_link::scratch_dir dir("coap-dup");
    net_link::ns_process peer(link.ns(), dir.file("peer.log"), {"/usr/bin/python3", "-u", COAP_ROGUE_PEER, kLinux, "5691"});
    ASSERT_TRUE(peer.says("listening")) << peer.text();
    // The requests the receiver took, by path, and those it answers later.
    std::vector<std::string> taken;
    std::pair<uint32_t, coap_packet *> late{0, nullptr}, empty{0, nullptr}, lost{0, nullptr};
    auto answer_piggybacked = [](uint32_t cid, const coap_packet *m, const std::string &text) {
      void *a = nullptr;
      ASSERT_EQ(zubo_Coap_Init_Message(cid, &a, COAP_TYPE_ACK, COAP_CODE(2, 5)), 0);
      auto *r = static_cast<coap_packet *>(a);
      r->mid = m->mid;
      coap_packet_set_token(r, m->token, m->token_len);
      EXPECT_EQ(zubo_Coap_Set_Payload(cid, a, text.data(), text.size()), 0);
      coap_send_params p{};
      EXPECT_EQ(zubo_Coap_Send_Message(cid, a, &p), 0);
      zubo_Coap_Free_Message(cid, a);
    };
    auto take = [&](uint32_t cid, coap_packet *m) {
      char *path = nullptr;
      coap_packet_get_uri_path(m, &path, nullptr);
      const std::string p = path ? path : "";
      coap_mem_free(nullptr, path);
      if (p.empty()) return false;  // the triggers' answers go to their transactions
      taken.push_back(p);
      if (p == "/late" && !late.second) {
        late = {cid, m};
        return true;
      }
      const bool path_of_empty = p == "/empty";
      if ((path_of_empty && !empty.second) || (p == "/lost" && !lost.second)) {
        // Acknowledged at once, the answer to come later: as the LwM2M
        // client does, under the request's token.
        void *a = nullptr;
        EXPECT_EQ(zubo_Coap_Init_Message(cid, &a, COAP_TYPE_ACK, 0), 0);
        static_cast<coap_packet *>(a)->mid = m->mid;
        coap_packet_set_token(static_cast<coap_packet *>(a), m->token, m->token_len);
        coap_send_params p{};
        EXPECT_EQ(zubo_Coap_Send_Message(cid, a, &p), 0);
        zubo_Coap_Free_Message(cid, a);
        (path_of_empty ? empty : lost) = {cid, m};
        return true;
      }
      if (p == "/req") answer_piggybacked(cid, m, "answer " + std::to_string(taken.size()));
      zubo_Coap_Free_Message(cid, m);
      return true;
    };
    auto count = [&](const std::string &p) { return std::count(taken.begin(), taken.end(), p); };
    {
      client c;
      c.take = take;
      ASSERT_EQ(c.connect(5691), 0);
      ASSERT_EQ(c.request(COAP_GET, "/dupcon").payload, "go") << peer.text();
      ASSERT_TRUE(peer.says("done dupcon")) << peer.text();
      EXPECT_EQ(count("/req"), 1) << peer.text();
      EXPECT_EQ(peer.count("type=2 mid=24832 code=69 tok=64757041 pl=answer 1"), 3u) << peer.text();

      // Not answered yet when its copy comes: the copy is acknowledged, so
      // the answer goes on its own, confirmable, under the request's token,
      // and a later copy gets the same empty acknowledgement.
      taken.clear();
      ASSERT_EQ(c.request(COAP_GET, "/duplate").payload, "go") << peer.text();
      ASSERT_TRUE(peer.says("acked late")) << peer.text();
      EXPECT_EQ(count("/late"), 1);
      EXPECT_EQ(peer.count("type=2 mid=25088 code=0 tok= "), 1u) << peer.text();
      ASSERT_NE(late.second, nullptr);
      answer_piggybacked(late.first, late.second, "late answer");
      zubo_Coap_Free_Message(late.first, late.second);
      ASSERT_TRUE(peer.says("done duplate")) << peer.text();
      EXPECT_EQ(peer.count("rx / type=0 mid="), 1u) << "one separate answer" << peer.text();
      EXPECT_EQ(peer.count("code=69 tok=64757042 pl=late answer"), 1u) << peer.text();
      EXPECT_EQ(peer.count("type=2 mid=25088 code=0 tok= "), 2u) << peer.text();
      EXPECT_EQ(peer.count("type=2 mid=25088 code=69"), 0u) << "an acknowledged request is not answered on its ACK";
      EXPECT_EQ(count("/late"), 1);
      EXPECT_TRUE(wait_for([&] { return coap_find_session_by_client_id(c.id)->transactions == nullptr; }))
          << "the acknowledged separate answer is done";

      // Acknowledged empty by the receiver: the copy gets that ACK again
      // (without the token an empty message may not carry), and the answer
      // goes on its own.
      taken.clear();
      ASSERT_EQ(c.request(COAP_GET, "/dupempty").payload, "go") << peer.text();
      ASSERT_TRUE(peer.says("acked empty")) << peer.text();
      EXPECT_EQ(peer.count("type=2 mid=25600 code=0 tok= "), 2u) << peer.text();
      ASSERT_NE(empty.second, nullptr);
      answer_piggybacked(empty.first, empty.second, "empty answer");
      zubo_Coap_Free_Message(empty.first, empty.second);
      ASSERT_TRUE(peer.says("done dupempty")) << peer.text();
      EXPECT_EQ(peer.count("code=69 tok=64757045 pl=empty answer"), 1u) << peer.text();
      EXPECT_EQ(peer.count("type=2 mid=25600 code=69"), 0u) << peer.text();
      EXPECT_EQ(count("/empty"), 1);

      // Acknowledged empty and answered later non-confirmable, as a host
      // answers a server's read: the peer that holds the ACK never asks
      // again, so the answer goes confirmable and is sent again when its
      // first transmission is lost.
      taken.clear();
      ASSERT_EQ(c.request(COAP_GET, "/duplost").payload, "go") << peer.text();
      ASSERT_TRUE(peer.says("acked lost")) << peer.text();
      ASSERT_NE(lost.second, nullptr);
      const size_t separate = peer.count("rx / type=0 mid=");
      {
        void *a = nullptr;
        ASSERT_EQ(zubo_Coap_Init_Message(lost.first, &a, COAP_TYPE_NON, COAP_CODE(2, 5)), 0);
        const std::string text = "lost answer";
        EXPECT_EQ(zubo_Coap_Set_Payload(lost.first, a, text.data(), text.size()), 0);
        coap_send_params p{};
        p.token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lost.second->token));
        p.token_len = lost.second->token_len;
        EXPECT_EQ(zubo_Coap_Send_Message(lost.first, a, &p), 0);
        zubo_Coap_Free_Message(lost.first, a);
      }
      zubo_Coap_Free_Message(lost.first, lost.second);
      ASSERT_TRUE(peer.says("done duplost")) << peer.text();
      EXPECT_EQ(peer.count("code=69 tok=64757046 pl=lost answer"), 2u) << peer.text();
      EXPECT_EQ(peer.count("rx / type=0 mid="), separate + 2) << "both transmissions confirmable" << peer.text();
      EXPECT_TRUE(wait_for([&] { return coap_find_session_by_client_id(c.id)->transactions == nullptr; }))
          << "the acknowledged answer is done";
      EXPECT_EQ(count("/lost"), 1);

      // A non-confirmable copy is dropped.
      taken.clear();
      ASSERT_EQ(c.request(COAP_GET, "/dupnon").payload, "go") << peer.text();
      ASSERT_TRUE(peer.says("done dupnon")) << peer.text();
      EXPECT_EQ(count("/non"), 1) << peer.text();
      EXPECT_EQ(count("/req"), 1);
    }
    {
      // A response dropped unread (it came before the ACK that makes it
      // awaited) is taken when it comes again.
      client c(4, 1);
      ASSERT_EQ(c.connect(5691), 0);
      EXPECT_EQ(c.request(COAP_GET, "/early").payload, "early") << peer.text();
      EXPECT_TRUE(wait_for([&] { return peer.count("rx - type=2 mid=28672 ") == 1; })) << peer.text();
    }
    {
      // Exchange lifetime 1 x 1 x 1.5 + 2 x 1 + 1: 4 s. Past it the same id
      // and token make a new request.
      client c(1, 1, 1);
      uint32_t life = 0;
      ASSERT_EQ(zubo_Coap_Get_Exchange_Lifetime(c.id, &life), 0);
      ASSERT_EQ(life, 4u);
      taken.clear();
      uint32_t first = 0;
      c.take = [&](uint32_t cid, coap_packet *m) {
        if (taken.empty()) first = coap_now_ms();
        return take(cid, m);
      };
      ASSERT_EQ(c.connect(5691), 0);
      ASSERT_EQ(c.request(COAP_GET, "/dupagain").payload, "go") << peer.text();
      ASSERT_TRUE(wait_for([&] { return count("/req") == 1; })) << peer.text();
      ASSERT_TRUE(wait_for([&] { return coap_now_ms() - first > life * 1000u; }));
      const size_t done = peer.count("done dupagain");
      ASSERT_EQ(c.request(COAP_GET, "/dupagain").payload, "go") << peer.text();
      ASSERT_TRUE(wait_for([&] { return peer.count("done dupagain") == done + 1; })) << peer.text();
      EXPECT_EQ(count("/req"), 2) << peer.text();
      EXPECT_EQ(peer.count("tok=64757041 pl=answer 2"), 1u) << peer.text();
    }
  });
}

// A session destroyed while its request waits for an answer: the request
// ends for its owner without a response, so the owner's callback frees the
// message (left unreported, the message would never be freed).
TEST_F(CoapPeer, ASessionDestroyedWhileARequestWaitsEndsItWithoutAResponse) {
  run([&](net_link::tap_link &link) {
    net_link::scratch_dir dir("coap-rogue");
    net_link::ns_process peer(link.ns(), dir.file("peer.log"), {"/usr/bin/python3", "-u", COAP_ROGUE_PEER, kLinux, "5690"});
    ASSERT_TRUE(peer.says("listening")) << peer.text();
    answer a;
    {
      client c(4, 30);
      ASSERT_EQ(c.connect(5690), 0);
      void *m = c.message(COAP_TYPE_CON, COAP_GET, "/silent");
      coap_send_params p{};
      p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&client::on_answer));
      p.user_data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a));
      ASSERT_EQ(zubo_Coap_Send_Message(c.id, m, &p), 0);
      // One without a callback: its message goes with the session (the
      // leak check of the run sees it otherwise).
      coap_send_params none{};
      ASSERT_EQ(zubo_Coap_Send_Message(c.id, c.message(COAP_TYPE_CON, COAP_GET, "/silent"), &none), 0);
      ASSERT_TRUE(peer.says("rx /silent")) << peer.text();
      EXPECT_FALSE(a.done) << "the peer never answers";
    }
    EXPECT_TRUE(a.done) << "ended with the session";
    EXPECT_FALSE(a.has_response);
    EXPECT_EQ(a.ack_received, 0);
  });
}

}  // namespace
