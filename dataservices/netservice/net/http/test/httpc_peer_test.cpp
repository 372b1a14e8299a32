// HTTPS from the HTTP client to openssl s_server -WWW in the test link's
// namespace: the session's TLS object checks the server against the
// store's CA list and its name, and the page comes back whole.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "httpc_i.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_util.h"
#include "ssl_test_env.h"
#include "tls_peer.h"

namespace {

using namespace ssl_test;
using tls_test::peer;

constexpr const char *kLinux = "192.168.225.2";

bool peer_says(peer &p, const std::string &text, int seconds = 60) {
  for (int i = 0; i < seconds * 50; i++) {
    if (p.text().find(text) != std::string::npos) return true;
    net_sleep_ms(20);
  }
  return p.text().find(text) != std::string::npos;
}

struct recorder {
  std::mutex m;
  std::string body;
  std::vector<int32_t> states;
  uint32_t code = 0;
  std::atomic<bool> final{false};
};

void record(void *arg, int32_t state, void *response) {
  auto *r = static_cast<recorder *>(arg);
  const auto *rsp = static_cast<const httpc_response *>(response);
  {
    std::lock_guard<std::mutex> l(r->m);
    if (rsp->data) r->body.append(static_cast<const char *>(rsp->data), rsp->length);
    r->states.push_back(state);
    r->code = rsp->resp_code;
  }
  if (state <= 0) r->final = true;
}

// Waits up to a minute for the session's last callback.
bool ends(recorder &r) {
  for (int i = 0; i < 3000; i++) {
    if (r.final.load()) return true;
    net_sleep_ms(20);
  }
  return r.final.load();
}

class HttpsPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(tls_test::shared_creds().ca.empty());
  }
  // s_server -WWW serving the credentials' folder, where the test puts its page.
  std::string server(const net_link::tap_link &link, uint16_t port) {
    const auto &c = tls_test::shared_creds();
    return "ip netns exec " + link.ns() + " sh -c 'cd " + c.dir.path + " && exec openssl s_server -WWW -accept " +
           kLinux + ":" + std::to_string(port) + " -cert " + c.dir.file("srv.crt") + " -key " +
           c.dir.file("srv.key") + " -tls1_2 -no_ticket'";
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

uint32_t https_session(recorder &r, const char *ca, const char *name) {
  uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
  if (!obj || SSL_cert_load(obj, SSL_CERT_KIND_CA_LIST, ca) != 0) return 0;
  const uint32_t h = zubo_httpc_new_session(30000, obj, record, &r, 256, 256);
  SSL_config cfg{};
  cfg.domain_check = 1;
  strncpy(cfg.match_name, name, sizeof cfg.match_name - 1);
  if (!h || zubo_httpc_configure_ssl(h, &cfg) != 0) return 0;
  return h;
}

TEST_F(HttpsPeer, APageComesOverTlsCheckedAgainstTheStoresCaListAndTheName) {
  const std::string page = std::string(3000, 'p') + "\nthe end\n";
  std::ofstream(tls_test::shared_creds().dir.file("page.txt")) << page;
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {tls_test::shared_creds().ca}), 0);
    ASSERT_EQ(store_ca("other", {tls_test::shared_creds().ca2}), 0);
    peer srv(server(link, 4443));
    ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
    {
      recorder r;
      const uint32_t h = https_session(r, "root", "localhost");
      ASSERT_NE(h, 0u);
      ASSERT_EQ(zubo_httpc_connect(h, kLinux, 4443), 0) << srv.text();
      ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/page.txt"), 0);
      ASSERT_TRUE(ends(r)) << srv.text();
      std::lock_guard<std::mutex> l(r.m);
      EXPECT_EQ(r.states.back(), HTTPC_RX_FINISHED) << srv.text();
      EXPECT_EQ(r.code, 200u);
      EXPECT_EQ(r.body, page);
      EXPECT_EQ(zubo_httpc_free_session(h), 0);
    }
    // Another name, or a CA that signed nothing of the server's: no
    // connection, and the session is idle again.
    struct refusal {
      const char *ca, *name;
    };
    for (const refusal &f : {refusal{"root", "wrong.example"}, refusal{"other", "localhost"}}) {
      recorder r;
      const uint32_t h = https_session(r, f.ca, f.name);
      ASSERT_NE(h, 0u);
      EXPECT_EQ(zubo_httpc_connect(h, kLinux, 4443), HTTPC_ERR_SSL) << f.ca << " " << f.name;
      httpc_session *s = httpc_lock_session(h);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->state, HTTPC_STATE_IDLE);
      EXPECT_EQ(s->socket, -1);
      EXPECT_EQ(s->ssl_con, 0u);
      httpc_unlock_session(s);
      EXPECT_EQ(zubo_httpc_free_session(h), 0);
    }
  });
}

// A server that ends a body without a length by closing its socket, with
// no close-notify: anyone on the path could have cut it short, so the body
// ends as an error, never as the whole page.
TEST_F(HttpsPeer, ABodyEndedByACloseWithoutCloseNotifyIsAnError) {
  const auto &c = tls_test::shared_creds();
  const std::string script =
      "import socket, ssl, sys\n"
      "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
      "ctx.load_cert_chain('" + c.dir.file("srv.crt") + "', '" + c.dir.file("srv.key") + "')\n"
      "ls = socket.create_server(('" + kLinux + "', 4444))\n"
      "print('READY', flush=True)\n"
      "conn, _ = ls.accept()\n"
      "t = ctx.wrap_socket(conn, server_side=True)\n"
      "req = b''\n"
      "while b'\\r\\n\\r\\n' not in req: req += t.recv(4096)\n"
      "t.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\nthe first half')\n"
      "print('SENT', flush=True)\n"
      "conn.close()\n";
  std::ofstream(c.dir.file("cut.py")) << script;
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(store_ca("root", {c.ca}), 0);
    peer srv("ip netns exec " + link.ns() + " python3 " + c.dir.file("cut.py"));
    ASSERT_TRUE(peer_says(srv, "READY")) << srv.text();
    recorder r;
    const uint32_t h = https_session(r, "root", "localhost");
    ASSERT_NE(h, 0u);
    ASSERT_EQ(zubo_httpc_connect(h, kLinux, 4444), 0) << srv.text();
    ASSERT_EQ(zubo_httpc_request(h, HTTPC_GET, "/"), 0);
    ASSERT_TRUE(ends(r)) << srv.text();
    {
      std::lock_guard<std::mutex> l(r.m);
      EXPECT_EQ(r.states.back(), HTTPC_RX_ERROR_CLOSED) << srv.text();
      EXPECT_EQ(r.body, "the first half");
    }
    EXPECT_EQ(zubo_httpc_free_session(h), 0);
  });
}

}  // namespace
