// TLS and DTLS from the stack's own sockets to openssl s_server in the test
// link's namespace: the server's chain checked against a CA list from the
// store, data both ways, a wrong name and an unknown CA refused, a resumed
// session, DTLS 1.2 with a PSK and AES-128-CCM-8.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "net_test_link.h"
#include "net_util.h"
#include "ssl_internal.h"
#include "ssl_test_env.h"
#include "tls_peer.h"
#include "hx_module.h"
#include "net_os.h"
#include "net_sock.h"
#include "net_test_env.h"
#include "time_genoff.h"
#include "time_svc.h"
#include "txm_module.h"
#include "zubo_socket.h"

namespace {

using namespace ssl_test;
using tls_test::peer;

constexpr const char *kPsk = "00112233445566778899aabbccddeeff";
constexpr const char *kLinux = "192.168.225.2";

// Polls for the peer's text from a kernel thread: sleeping in the kernel
// lets the stack run meanwhile.
bool peer_says(peer &p, const std::string &text, int seconds = 60) {
  for (int i = 0; i < seconds * 50; i++) {
    if (p.text().find(text) != std::string::npos) return true;
    net_sleep_ms(20);
  }
  return p.text().find(text) != std::string::npos;
}

int32_t connect_socket(int type, uint16_t port) {
  int32_t fd = zubo_socket(ZUBO_AF_INET, type, 0);
  zubo_sockaddr_in to{ZUBO_AF_INET, static_cast<uint16_t>(port << 8 | port >> 8), net_test::ip(kLinux), {}};
  if (fd < 0 || zubo_connect(fd, &to, sizeof to) != 0) return -1;
  return fd;
}

// Reads until `text` arrived or the socket has nothing more for 30 s.
std::string read_until(uint32_t con, int32_t fd, const std::string &text) {
  std::string got;
  while (got.find(text) == std::string::npos) {
    zubo_fd_set_t set{};
    zubo_fd_set(fd, &set);
    if (zubo_select(&set, nullptr, nullptr, 30000) <= 0) break;
    char buf[512];
    int32_t n = SSL_read(con, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}



class SslPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(tls_test::shared_creds().ca.empty());
  }
  // s_server in the namespace, on the Linux side of the link.
  std::string server(const net_link::tap_link &link, uint16_t port, const std::string &extra) {
    const auto &c = tls_test::shared_creds();
    return "ip netns exec " + link.ns() + " openssl s_server -accept " + kLinux + ":" + std::to_string(port) +
           " -cert " + c.dir.file("srv.crt") + " -key " + c.dir.file("srv.key") + " -tls1_2 -no_ticket " + extra;
  }
  void run(const std::function<void(net_link::tap_link &)> &body) {
    net_link::tap_link link;
    ASSERT_TRUE(link.ok());
    kt::options o;
    o.clock = BOARD_CLOCK_REAL;
    with_tls_stack(
        [&] {
          link.attach();
          ASSERT_EQ(net_test::set_ecm5_addr(), 0);
          body(link);
          link.detach();
        },
        o);
  }
};

struct client_con {
  uint32_t obj = 0, con = 0;
  int32_t fd = -1;
  ~client_con() {
    if (con) SSL_shutdown(con);
    if (fd > 0) zubo_socketclose(fd);
  }
};

// One client connection to the server: the object's CA list by name (null:
// none), the name to match; returns SSL_connect's result.
int32_t open_client(client_con &cc, uint32_t obj, uint16_t port, const char *match, int verify = -1,
                    uint8_t time_check = 0, uint8_t send_alert = 0) {
  cc.obj = obj;
  cc.con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
  if (!cc.con) return 1;
  cc.fd = connect_socket(ZUBO_SOCK_STREAM, port);
  if (cc.fd < 0 || SSL_fd_set(cc.con, cc.fd) != 0) return 2;
  SSL_config cfg{};
  cfg.domain_check = match ? 1 : 0;
  cfg.time_check = time_check;
  cfg.send_alert = send_alert;
  if (match) strncpy(cfg.match_name, match, sizeof cfg.match_name - 1);
  if (SSL_configure(cc.con, &cfg) != 0) return 3;
  if (verify >= 0) {
    uint32_t v = static_cast<uint32_t>(verify);
    if (SSL_Set_Extended_Option(cc.con, SSL_OPT_VERIFY_PEER, &v, 4) != 0) return 4;
  }
  return SSL_connect(cc.con);
}

TEST_F(SslPeer, TlsWithTheStoresCaListCarriesDataBothWays) {
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    peer srv(server(link, 4433, ""));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root"), 0);
    {
      client_con cc;
      ASSERT_EQ(open_client(cc, obj, 4433, "localhost"), SSL_OK_HS) << srv.text();
      EXPECT_EQ(SSL_connect(cc.con), SSL_OK_HS) << "an established connection answers at once";
      {
        net_lock(NET_LOCK_TLS, -1);
        ssl_con_rec *rec = ssl_con_of(cc.con);
        net_unlock(NET_LOCK_TLS);
        ASSERT_NE(rec, nullptr);
        net_lock(NET_LOCK_CORE, -1);
        EXPECT_EQ(SharkSslCon_getInputBufSize(rec->engine), 1460u) << "the input buffer is brought back after the handshake";
        net_unlock(NET_LOCK_CORE);
      }
      // 5000 bytes in 1024-byte fragments, then a line the server prints.
      std::string bulk(5000, 'b');
      EXPECT_EQ(SSL_write(cc.con, bulk.data(), 5000), 5000);
      const char line[] = "\nhello from the module\n";
      EXPECT_EQ(SSL_write(cc.con, line, sizeof line - 1), static_cast<int32_t>(sizeof line - 1));
      EXPECT_TRUE(peer_says(srv, "hello from the module")) << srv.text();
      srv.say("hello from linux\n");
      EXPECT_NE(read_until(cc.con, cc.fd, "hello from linux").find("hello from linux"), std::string::npos);
      EXPECT_EQ(SSL_shutdown(cc.con), 0);
      cc.con = 0;
    }
    EXPECT_EQ(SSL_obj_free(obj), 0);
  });
}

// A bulk write in the client's default 1024-byte fragments: a record a
// send takes a buffer of the largest pool each, and the send buffer's bytes
// alone would let them take every one (the acknowledgements that free them
// need buffers too). The write goes through, then a line the server prints.
TEST_F(SslPeer, ABulkWriteInSmallFragmentsGoesThrough) {
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    peer srv(server(link, 4439, ""));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root"), 0);
    {
      client_con cc;
      ASSERT_EQ(open_client(cc, obj, 4439, "localhost"), SSL_OK_HS) << srv.text();
      std::string bulk(1024 * 1024, 'b');
      EXPECT_EQ(SSL_write(cc.con, bulk.data(), static_cast<int32_t>(bulk.size())),
                static_cast<int32_t>(bulk.size()));
      const char line[] = "\nthe bulk is through\n";
      EXPECT_EQ(SSL_write(cc.con, line, sizeof line - 1), static_cast<int32_t>(sizeof line - 1));
      EXPECT_TRUE(peer_says(srv, "the bulk is through")) << srv.text().size();
    }
    EXPECT_EQ(SSL_obj_free(obj), 0);
  });
}

TEST_F(SslPeer, AWrongNameAnUnknownCaAndNoCaListAreRefused) {
  run([&](net_link::tap_link &link) {
    const auto &c = tls_test::shared_creds();
    ASSERT_EQ(store_ca("root", {c.ca}), 0);
    ASSERT_EQ(store_ca("other", {c.ca2}), 0);
    peer srv(server(link, 4434, ""));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    struct row {
      const char *what, *ca, *name;
      int verify;
      int32_t result;
    } rows[] = {
        {"wrong name", "root", "otherhost", -1, SSL_ERR_BAD_NAME},
        {"unknown CA", "other", "localhost", -1, SSL_ERR_NOT_VERIFIED},
        {"no CA list", nullptr, "localhost", -1, SSL_ERR_NOT_VERIFIED},
        {"no CA list, chain check turned off", nullptr, nullptr, 0, SSL_OK_HS},
        {"right CA and name", "root", "LOCALHOST", -1, SSL_OK_HS},
    };
    for (const row &r : rows) {
      uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
      if (r.ca) {
        ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, r.ca), 0);
      }
      {
        client_con cc;
        EXPECT_EQ(open_client(cc, obj, 4434, r.name, r.verify), r.result) << r.what << "\n" << srv.text();
        // Asked again, the ended handshake answers its judgement, never a pass.
        EXPECT_EQ(SSL_connect(cc.con), r.result) << r.what;
        if (r.result != SSL_OK_HS) {
          EXPECT_EQ(SSL_write(cc.con, "x", 1), -1) << r.what << ": nothing goes to it";
          char b[4];
          EXPECT_EQ(SSL_read(cc.con, b, sizeof b), -1) << r.what << ": a read does not wait for ever";
        }
      }
      EXPECT_EQ(SSL_obj_free(obj), 0);
    }
  });
}

// The dates of the server's certificate (made now, good for two days)
// against the module's clock: while the time of day is not known they are
// not judged but refused with their own code; with the network's time they
// pass, and a clock past the end or before the start fails them alike.
// A server told of the refusal hears certificate_unknown (46), not
// certificate_expired (45).
TEST_F(SslPeer, CertificateDatesAreJudgedOnceTheTimeOfDayIsKnown) {
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    peer srv(server(link, 4441, ""));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    constexpr int64_t kDay = 86400;
    struct row {
      const char *what, *name;
      uint8_t time_check;
      bool network_time;
      int64_t shift_s;
      int32_t result;
      const char *alert;  // what the server hears, null: no alert asked
    } rows[] = {
        {"no network time yet", "localhost", 1, false, 0, SSL_ERR_TIME_UNKNOWN, nullptr},
        {"no network time, a wrong name", "otherhost", 1, false, 0, SSL_ERR_BAD_NAME, nullptr},
        {"no network time, dates not asked", "localhost", 0, false, 0, SSL_OK_HS, nullptr},
        {"the network's time", "localhost", 1, true, 0, SSL_OK_HS, nullptr},
        {"past the end", "localhost", 1, true, 30 * kDay, SSL_ERR_BAD_DATES, nullptr},
        {"before the start", "localhost", 1, true, -30 * kDay, SSL_ERR_BAD_DATES, nullptr},
        {"before the start, dates not asked", "localhost", 0, true, -30 * kDay, SSL_OK_HS, nullptr},
        {"no network time, the server told", "localhost", 1, false, 0, SSL_ERR_TIME_UNKNOWN, "alert number 46"},
    };
    for (const row &r : rows) {
      module_clock clock;
      if (r.network_time) clock.network_time(r.shift_s);
      uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
      ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root"), 0);
      {
        client_con cc;
        EXPECT_EQ(open_client(cc, obj, 4441, r.name, -1, r.time_check, r.alert ? 1 : 0), r.result)
            << r.what << "\n" << srv.text();
        if (r.result != SSL_OK_HS) {
          EXPECT_EQ(SSL_write(cc.con, "x", 1), -1) << r.what << ": nothing goes to it";
        }
        if (r.alert) {
          EXPECT_TRUE(peer_says(srv, r.alert)) << r.what << "\n" << srv.text();
        }
      }
      EXPECT_EQ(SSL_obj_free(obj), 0);
    }
  });
}

// A server that is no TLS server: 1 KB of plain text ("plain bytes, ..."
// reads as a record of about 27 KB), then the connection held open. The
// handshake fails on the record's header at once, whether the text came
// before the connection took the socket or after the client's hello;
// nothing waits for the rest of the claimed record.
TEST_F(SslPeer, PlainTextFromTheServerFailsTheHandshakeAtOnce) {
  run([&](net_link::tap_link &link) {
    struct row {
      const char *what;
      uint16_t port;
      bool speaks_first;
    } rows[] = {
        {"text before the connection took the socket", 4446, true},
        {"text after the client's hello", 4447, false},
    };
    tls_test::temp_dir dir;
    std::ofstream(dir.file("plain.py")) << "import socket, sys\n"
                                           "ls = socket.create_server((sys.argv[1], int(sys.argv[2])))\n"
                                           "print('READY', flush=True)\n"
                                           "c, _ = ls.accept()\n"
                                           "if sys.argv[3] == 'answer': c.recv(4096)\n"
                                           "c.sendall((b'plain bytes, no TLS here\\r\\n' * 40)[:1024])\n"
                                           "print('SENT', flush=True)\n"
                                           "while c.recv(4096): pass\n";
    constexpr uint32_t kTimeoutS = 10;
    for (const row &r : rows) {
      peer srv("ip netns exec " + link.ns() + " python3 " + dir.file("plain.py") + " " + kLinux + " " +
               std::to_string(r.port) + (r.speaks_first ? " first" : " answer"));
      ASSERT_TRUE(peer_says(srv, "READY")) << srv.text();
      uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
      {
        client_con cc;
        cc.con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
        cc.fd = connect_socket(ZUBO_SOCK_STREAM, r.port);
        ASSERT_GT(cc.fd, 0);
        if (r.speaks_first) {
          ASSERT_TRUE(peer_says(srv, "SENT")) << srv.text();
          char b[1024];
          int32_t n = 0;
          for (int i = 0; i < 1500 && (n = zubo_recv(cc.fd, b, sizeof b, ZUBO_MSG_PEEK | ZUBO_MSG_DONTWAIT)) < 1024; i++)
            net_sleep_ms(20);
          ASSERT_EQ(n, 1024) << "the text is in the socket's buffer";
        }
        ASSERT_EQ(SSL_fd_set(cc.con, cc.fd), 0);
        ASSERT_EQ(SSL_Set_Extended_Option(cc.con, SSL_OPT_HANDSHAKE_TIMEOUT, &kTimeoutS, 4), 0);
        const time_t start = time(nullptr);
        EXPECT_EQ(SSL_connect(cc.con), SSL_ERR_INTERNAL) << r.what << ": the record's header, not the time-out";
        EXPECT_LT(time(nullptr) - start, static_cast<time_t>(kTimeoutS)) << r.what;
      }
      EXPECT_EQ(SSL_obj_free(obj), 0);
    }
  });
}

// The server's end as the reader sees it: its close-notify (s_server -www
// sends one after the page) reads as the end, 0; the TCP connection closed
// without one (the server killed) reads as a truncation, each time asked.
TEST_F(SslPeer, AStreamEndedWithoutCloseNotifyReadsAsTruncated) {
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    struct row {
      const char *what, *extra;
      uint16_t port;
      bool killed;
      int32_t end;
    } rows[] = {
        {"close-notify after the page", "-www", 4444, false, 0},
        {"server killed", "", 4445, true, SSL_ERR_TRUNCATED},
    };
    for (const row &r : rows) {
      peer srv(server(link, r.port, r.extra));
      ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
      uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
      ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root"), 0);
      {
        client_con cc;
        ASSERT_EQ(open_client(cc, obj, r.port, "localhost"), SSL_OK_HS) << r.what << "\n" << srv.text();
        std::string got;
        if (r.killed) {
          EXPECT_EQ(SSL_write(cc.con, "before the cut\n", 15), 15);
          ASSERT_TRUE(peer_says(srv, "before the cut")) << srv.text();
          srv.say("from linux\n");
          got = read_until(cc.con, cc.fd, "from linux");
          ASSERT_NE(got.find("from linux"), std::string::npos) << r.what;
          ASSERT_EQ(kill(srv.pid, SIGKILL), 0);
        } else {
          const char get[] = "GET / HTTP/1.0\r\n\r\n";
          EXPECT_EQ(SSL_write(cc.con, get, sizeof get - 1), static_cast<int32_t>(sizeof get - 1));
        }
        char buf[512];
        int32_t n;
        while ((n = SSL_read(cc.con, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(n, r.end) << r.what << "\n" << got;
        EXPECT_EQ(SSL_read(cc.con, buf, sizeof buf), r.end) << r.what << ": asked again";
        if (!r.killed) {
          EXPECT_NE(got.find("200 ok"), std::string::npos) << got;
        }
      }
      EXPECT_EQ(SSL_obj_free(obj), 0);
    }
  });
}

TEST_F(SslPeer, ASecondConnectionResumesTheSession) {
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    peer srv(server(link, 4435, ""));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root"), 0);
    {
      client_con cc;
      ASSERT_EQ(open_client(cc, obj, 4435, "localhost"), SSL_OK_HS) << srv.text();
      EXPECT_EQ(SSL_write(cc.con, "first\n", 6), 6);
      ASSERT_TRUE(peer_says(srv, "first")) << srv.text();
    }
    EXPECT_EQ(srv.text().find("Reused session-id"), std::string::npos);
    {
      client_con cc;
      ASSERT_EQ(open_client(cc, obj, 4435, "localhost"), SSL_OK_HS) << srv.text();
      EXPECT_TRUE(peer_says(srv, "Reused session-id")) << srv.text();
      EXPECT_EQ(SSL_write(cc.con, "second\n", 7), 7);
      EXPECT_TRUE(peer_says(srv, "second")) << srv.text();
    }
    EXPECT_EQ(SSL_obj_free(obj), 0);
  });
}

// What a stream socket's receive callback was handed (in the stack's task).
std::string g_callback_bytes;
int collect(sock_record *, net_pkt *p, int) {
  if (!p) return 0;
  std::string chunk(p->pkt_len, '\0');
  net_pkt_read(p, 0, chunk.data(), static_cast<int32_t>(chunk.size()));
  g_callback_bytes += chunk;
  net_pkt_free(p);
  return 0;
}

// A named session is saved beside the object's CA list, encrypted, and
// resumed by a later object and after the wrapper's restart; a name that
// would leave the folder is refused.
TEST_F(SslPeer, ASavedSessionResumesAcrossObjectsAndRestarts) {
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    peer srv(server(link, 4440, ""));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    const char kFile[] = "/datatx/private/ssl/ca_lists/root_broker.session";
    auto connect_named = [&](const char *line) {
      uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
      ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root"), 0);
      {
        client_con cc;
        cc.obj = obj;
        cc.con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
        ASSERT_EQ(SSL_Set_Extended_Option(cc.con, SSL_OPT_SESSION_NAME, "../x", 5), SSL_ERR_INVALID);
        ASSERT_EQ(SSL_Set_Extended_Option(cc.con, SSL_OPT_SESSION_NAME, "broker", 7), 0);
        cc.fd = connect_socket(ZUBO_SOCK_STREAM, 4440);
        ASSERT_EQ(SSL_fd_set(cc.con, cc.fd), 0);
        SSL_config cfg{};
        cfg.domain_check = 1;
        strcpy(cfg.match_name, "localhost");
        ASSERT_EQ(SSL_configure(cc.con, &cfg), 0);
        ASSERT_EQ(SSL_connect(cc.con), SSL_OK_HS) << srv.text();
        EXPECT_EQ(SSL_write(cc.con, line, static_cast<int32_t>(strlen(line))), static_cast<int32_t>(strlen(line)));
        ASSERT_TRUE(peer_says(srv, line)) << srv.text();
      }
      EXPECT_EQ(SSL_obj_free(obj), 0);
    };
    connect_named("first\n");
    EXPECT_EQ(srv.text().find("Reused session-id"), std::string::npos);
    const std::string saved = fs_read(kFile);
    ASSERT_FALSE(saved.empty()) << "the session was saved";
    EXPECT_EQ(saved.find("first"), std::string::npos);
    connect_named("second\n");
    size_t reused = srv.text().find("Reused session-id");
    EXPECT_NE(reused, std::string::npos) << "a new object resumed it: " << srv.text();
    // The wrapper starts again (a new boot of it): the file is still there.
    ssl_reset();
    ASSERT_EQ(ssl_init(), 0);
    connect_named("third\n");
    EXPECT_NE(srv.text().find("Reused session-id", reused + 1), std::string::npos) << srv.text();
    // Storing the CA list again drops the sessions made with the old one.
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    EXPECT_TRUE(fs_read(kFile).empty());
  });
}

TEST_F(SslPeer, ACallbackSocketGetsThePlainData) {
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    peer srv(server(link, 4438, ""));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    g_callback_bytes.clear();
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "root"), 0);
    client_con cc;
    cc.con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
    cc.fd = connect_socket(ZUBO_SOCK_STREAM, 4438);
    ASSERT_GT(cc.fd, 0);
    uint32_t fn = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&collect));
    ASSERT_EQ(zubo_setsockopt(cc.fd, 0xFFFF, 4119, &fn, 4), 0);
    ASSERT_EQ(SSL_fd_set(cc.con, cc.fd), 0);
    ASSERT_EQ(SSL_connect(cc.con), SSL_OK_HS) << srv.text();
    EXPECT_EQ(SSL_write(cc.con, "over a callback socket\n", 23), 23);
    EXPECT_TRUE(peer_says(srv, "over a callback socket")) << srv.text();
    srv.say("to the callback\n");
    for (int i = 0; i < 3000 && g_callback_bytes.find("to the callback") == std::string::npos; i++) net_sleep_ms(20);
    EXPECT_EQ(g_callback_bytes, "to the callback\n") << "plain data only, none of the handshake";
  });
}

// The module as the server: its certificate and key converted and stored,
// an openssl s_client from the namespace whose hello may arrive before the
// accepted socket carries the connection.
TEST_F(SslPeer, AServerWithAStoredCertificateAcceptsOpensslClient) {
  run([&](net_link::tap_link &link) {
    const auto &cr = tls_test::shared_creds();
    ssl_cert_info info{};
    info.kind = SSL_CERT_KIND_CERT;
    info.info.cert.cert_buf = reinterpret_cast<const uint8_t *>(cr.server_cert.data());
    info.info.cert.cert_size = static_cast<uint32_t>(cr.server_cert.size());
    info.info.cert.key_buf = reinterpret_cast<const uint8_t *>(cr.server_key.data());
    info.info.cert.key_size = static_cast<uint32_t>(cr.server_key.size());
    ASSERT_EQ(SSL_cert_convert_and_store(&info, "server"), 0);
    EXPECT_EQ(fs_read("/datatx/private/ssl/certs/server").find("BEGIN"), std::string::npos) << "sealed";
    uint32_t obj = SSL_obj_new(SSL_ROLE_SERVER);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CERT, "server"), 0);
    int32_t l = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    zubo_sockaddr_in here{ZUBO_AF_INET, static_cast<uint16_t>(4443 << 8 | 4443 >> 8), net_test::ip("192.168.225.1"), {}};
    ASSERT_EQ(zubo_bind(l, &here, sizeof here), 0);
    ASSERT_EQ(zubo_listen(l, 2), 0);
    peer cli("ip netns exec " + link.ns() + " openssl s_client -connect 192.168.225.1:4443 -tls1_2 -CAfile " +
             cr.dir.file("ca.crt") + " -verify_hostname localhost -verify_return_error");
    client_con cc;
    cc.fd = zubo_accept(l, nullptr, nullptr);
    ASSERT_GT(cc.fd, 0);
    // Let the client's hello reach the socket's buffer first.
    net_sleep_ms(200);
    cc.con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
    ASSERT_EQ(SSL_fd_set(cc.con, cc.fd), 0);
    ASSERT_EQ(SSL_accept(cc.con), SSL_OK_HS) << cli.text();
    EXPECT_TRUE(peer_says(cli, "Verify return code: 0 (ok)")) << cli.text();
    cli.say("from linux\n");
    EXPECT_NE(read_until(cc.con, cc.fd, "from linux").find("from linux"), std::string::npos);
    EXPECT_EQ(SSL_write(cc.con, "from the module\n", 16), 16);
    EXPECT_TRUE(peer_says(cli, "from the module")) << cli.text();
    zubo_socketclose(l);
  });
}

TEST_F(SslPeer, DtlsWithAPskAndCcm8) {
  run([&](net_link::tap_link &link) {
    const std::string table = std::string("device:") + kPsk + "\n";
    ssl_cert_info info{};
    info.kind = SSL_CERT_KIND_PSK_TABLE;
    info.info.psk.size = static_cast<uint32_t>(table.size());
    info.info.psk.text = table.c_str();
    ASSERT_EQ(SSL_cert_convert_and_store(&info, "psk"), 0);
    peer srv("ip netns exec " + link.ns() + " openssl s_server -dtls1_2 -accept " + kLinux +
             ":4436 -nocert -psk " + kPsk + " -psk_identity device -cipher PSK-AES128-CCM8");
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_PSK_TABLE, "psk"), 0);
    EXPECT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, "psk"), -8) << "a CA list beside a PSK table";
    client_con cc;
    cc.con = SSL_con_new(obj, SSL_PROTOCOL_DTLS);
    cc.fd = connect_socket(ZUBO_SOCK_DGRAM, 4436);
    ASSERT_GT(cc.fd, 0);
    ASSERT_EQ(SSL_fd_set(cc.con, cc.fd), 0);
    SSL_config cfg{};
    cfg.protocol = 0xED;
    cfg.cipher[0] = 0xC0A8;
    ASSERT_EQ(SSL_configure(cc.con, &cfg), 0);
    ASSERT_EQ(SSL_connect(cc.con), SSL_OK_HS) << srv.text();
    const char line[] = "datagram one\n";
    EXPECT_EQ(SSL_write(cc.con, line, sizeof line - 1), static_cast<int32_t>(sizeof line - 1));
    EXPECT_TRUE(peer_says(srv, "datagram one")) << srv.text();
    srv.say("datagram back\n");
    EXPECT_NE(read_until(cc.con, cc.fd, "datagram back").find("datagram back"), std::string::npos);
  });
}

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_app;

hx_mailbox *mailbox(TXM_MODULE_INSTANCE &m) {
  return reinterpret_cast<hx_mailbox *>(m.txm_module_instance_areas.data_start);
}

bool wait_state(TXM_MODULE_INSTANCE &m, uint32_t state, unsigned seconds = 60) {
  for (unsigned i = 0; i < seconds * 50; i++) {
    if (mailbox(m)->state == state) return true;
    net_sleep_ms(20);
  }
  return mailbox(m)->state == state;
}

// The sample module tls_app in the ARM emulator: its session through the
// kernel calls, and its calls with buffers outside its memory refused.
TEST_F(SslPeer, AModulesSessionThroughTheKernelCalls) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/tls_app.bin", std::ios::binary);
  std::vector<UCHAR> img((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(img.size(), 1024u);
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    peer srv(server(link, 4437, ""));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    g_app = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("tls"), img.data(), img.size()), TX_SUCCESS);
    module_clock clock;  // the module checks the dates: the network's time came
    clock.network_time(0);
    mailbox(g_app)->param = 4437 | 0x10000u;  // its stop frees what it leaves
    ASSERT_EQ(txm_module_manager_start(&g_app), TX_SUCCESS);
    hx_mailbox *mb = mailbox(g_app);
    ASSERT_TRUE(wait_state(g_app, 1)) << "words " << mb->words[0] << " " << mb->words[1] << " " << mb->words[3]
                                      << " " << mb->words[4] << " " << mb->words[5] << " state " << mb->state;
    EXPECT_EQ(static_cast<int32_t>(mb->words[0]), SSL_OK_HS) << srv.text();
    EXPECT_EQ(mb->words[1], 19u);
    EXPECT_EQ(static_cast<int32_t>(mb->words[3]), SSL_ERR_INVALID) << "a write from the firmware's memory";
    EXPECT_EQ(static_cast<int32_t>(mb->words[4]), SSL_ERR_INVALID) << "a read past the module's memory";
    EXPECT_EQ(static_cast<int32_t>(mb->words[5]), SSL_ERR_INVALID) << "a configuration in the firmware's memory";
    EXPECT_EQ(mb->words[6], 0xFFu) << "the TLS buffer calls";
    EXPECT_TRUE(peer_says(srv, "hello from the app")) << srv.text();
    srv.say("pong\n");
    ASSERT_TRUE(wait_state(g_app, 2));
    EXPECT_EQ(mb->words[2], 1u);
    EXPECT_EQ(txm_module_manager_stop(&g_app), TX_SUCCESS);
    // Every slot is free again: the stop took the module's object and
    // connection (each of ten objects gets a connection).
    for (int i = 0; i < SSL_MAX_OBJECTS; i++) {
      uint32_t o = SSL_obj_new(SSL_ROLE_CLIENT);
      EXPECT_NE(o, 0u) << i;
      EXPECT_NE(SSL_con_new(o, SSL_PROTOCOL_TLS), 0u) << i;
    }
  });
}

}  // namespace
