// DTLS over a non-IP data call: the socket's datagrams reach openssl
// s_server on the host's loopback through a stand-in data-call layer that
// carries them over a UDP socket, and the downlink comes back through the
// non-IP layer into the TLS wrapper's non-IP input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kernel_fixture.h"
#include "net_dss.h"
#include "net_os.h"
#include "ssl_test_env.h"
#include "tls_peer.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"

namespace {

using namespace ssl_test;
using tls_test::peer;

// Both ends must hold this key: the test stores it in the client's table and passes it to
// s_server. Its 32 hexadecimal digits are 16 bytes.
constexpr const char *kPsk = "00112233445566778899aabbccddeeff";
constexpr net_dss_hndl kHandle = 0x5A01;

// The data call: uplink datagrams go to the server's UDP port from one host
// socket, and what comes back on it is the handle's downlink.
struct loopback_call {
  int fd = -1;
  sockaddr_in server{};
  net_dss_nipd_cb cb = nullptr;
  void *user = nullptr;
  // The downlink thread raises down while the test's thread reads it, hence the atomics. The
  // uplink count goes up before the send, so a failed send counts too.
  std::atomic<uint32_t> up{0}, down{0};
} g_call;

// A later registration replaces the earlier one. The downlink loop looks at cb for each datagram
// and drops what arrives while it is null.
int call_register(net_dss_hndl h, void *user, net_dss_nipd_cb cb) {
  if (h != kHandle) return -1;
  g_call.user = user;
  g_call.cb = cb;
  return 0;
}
// Answers 0 only when the host took the whole datagram; an error or a short count becomes -1.
int call_send(net_dss_hndl h, const void *data, uint32_t n, uint8_t) {
  if (h != kHandle) return -1;
  g_call.up++;
  return sendto(g_call.fd, data, n, 0, reinterpret_cast<const sockaddr *>(&g_call.server), sizeof g_call.server) ==
                 static_cast<ssize_t>(n)
             ? 0
             : -1;
}
// Any caller passes as the owner, so only the comparisons with kHandle above turn a handle away.
int call_owns(net_dss_hndl) { return 1; }
const net_dss_ops kCall = {.nipd_register_callback = call_register, .nipd_send = call_send, .caller_owns = call_owns};

// Looks about 50 times a second: 60 seconds are 3000 looks 20 ms apart. The look after the loop
// catches text that came during the last sleep.
bool peer_says(peer &p, const std::string &text, int seconds = 60) {
  for (int i = 0; i < seconds * 50; i++) {
    if (p.text().find(text) != std::string::npos) return true;
    net_sleep_ms(20);
  }
  return p.text().find(text) != std::string::npos;
}

TEST(SslNonIpPeer, DtlsWithAPskOverANonIpCallCarriesDataBothWays) {
  const uint16_t port = tls_test::free_port(SOCK_DGRAM);
  ASSERT_NE(port, 0);
  g_call.fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(g_call.fd, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the host pick a free port for this end. The copy below keeps the loopback address
  // and takes the server's port instead.
  ASSERT_EQ(bind(g_call.fd, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  g_call.server = any;
  g_call.server.sin_port = htons(port);
  kt::options real;
  real.clock = BOARD_CLOCK_REAL;
  with_tls_stack(
      [&] {
        net_dss_set(&kCall);
        // The call layer's own thread: the downlink as it comes.
        std::atomic<bool> stop{false}, ended{false};
        kt::thread downlink;
        downlink.create("nipd", 20, [&] {
          char buf[2048];
          while (!stop) {
            // The read must not block, or the loop could not see stop; with nothing there it
            // returns -1 and the loop sleeps 2 ms.
            const ssize_t n = recv(g_call.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 && g_call.cb) {
              // The payload points into buf, which the next recv overwrites.
              dss_evt_payload pl{buf, static_cast<uint32_t>(n)};
              g_call.down++;
              g_call.cb(kHandle, g_call.user, NET_DSS_EVT_NIPD_DL_DATA, &pl);
            } else {
              net_sleep_ms(2);
            }
          }
          ended = true;
        });
        const std::string table = std::string("device:") + kPsk + "\n";
        ssl_cert_info info{};
        info.kind = SSL_CERT_KIND_PSK_TABLE;
        info.info.psk.size = static_cast<uint32_t>(table.size());
        info.info.psk.text = table.c_str();
        ASSERT_EQ(SSL_cert_convert_and_store(&info, "psk"), 0);
        peer srv("openssl s_server -dtls1_2 -accept 127.0.0.1:" + std::to_string(port) + " -nocert -psk " + kPsk +
                 " -psk_identity device -cipher PSK-AES128-CCM8");
        ASSERT_TRUE(peer_says(srv, "ACCEPT")) << srv.text();
        const uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
        ASSERT_EQ(SSL_cert_load(obj, SSL_CERT_KIND_PSK_TABLE, "psk"), 0);
        const uint32_t con = SSL_con_new(obj, SSL_PROTOCOL_DTLS);
        const int32_t fd = zubo_socket(ZUBO_AF_NONIP, ZUBO_SOCK_NONIP, 0);
        ASSERT_GT(fd, 0);
        ASSERT_EQ(zubo_setsockopt(fd, 0, 0x10000, &kHandle, sizeof kHandle), 0);
        ASSERT_EQ(SSL_fd_set(con, fd), 0) << "DTLS takes a non-IP socket";
        SSL_config cfg{};
        cfg.protocol = 0xED;
        cfg.cipher[0] = 0xC0A8;
        ASSERT_EQ(SSL_configure(con, &cfg), 0);
        ASSERT_EQ(SSL_connect(con), SSL_OK_HS) << srv.text();
        const char line[] = "over non-IP\n";
        EXPECT_EQ(SSL_write(con, line, sizeof line - 1), static_cast<int32_t>(sizeof line - 1));
        EXPECT_TRUE(peer_says(srv, "over non-IP")) << srv.text();
        srv.say("and back\n");
        std::string got;
        // A result of 0 or less is not taken as the end, since the reply may still be on its way.
        // The sleeps add up to 30 s, 3000 of 10 ms.
        for (int i = 0; i < 3000 && got.find("and back") == std::string::npos; i++) {
          char buf[256];
          const int32_t n = SSL_read(con, buf, sizeof buf);
          if (n > 0) got.append(buf, static_cast<size_t>(n));
          else net_sleep_ms(10);
        }
        EXPECT_NE(got.find("and back"), std::string::npos) << "the plain data, not the records";
        EXPECT_GT(g_call.down.load(), 1u);
        // The connection goes before the object, because SSL_obj_free refuses an object that a
        // connection still uses.
        SSL_shutdown(con);
        zubo_socketclose(fd);
        SSL_obj_free(obj);
        // The thread holds stop and ended by reference, so it must be over before this block's
        // locals go and before the call layer is taken out.
        stop = true;
        while (!ended) net_sleep_ms(5);
        net_dss_set(nullptr);
      },
      real);
  close(g_call.fd);
  g_call.fd = -1;
  g_call.cb = nullptr;
  g_call.user = nullptr;
}

}  // namespace
