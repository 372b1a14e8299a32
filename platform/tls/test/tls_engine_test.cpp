// The engine against openssl peers on loopback: TLS with certificates and
// PSK both ways, DTLS with PSK, verification, session resumption and alerts.
#include "tls_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

using namespace tls_test;

namespace {

// openssl gets the key from this text and the engine gets it from psk_table, so the two must be
// changed together, as must the identity named in the commands.
const char psk_hex[] = "00112233445566778899aabbccddeeff";
const uint8_t psk_table[] = {0xB7, 0, 0, 1, 0, 6, 'd', 'e', 'v', 'i', 'c', 'e', 0, 16, 0x00, 0x11, 0x22, 0x33,
                             0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Owns one engine object. A con_ptr made on it must be declared later, so that it is destroyed
// first and SharkSsl_terminateCon still finds its object.
struct object_ptr {
  SharkSsl *o = nullptr;
  explicit object_ptr(uint8_t role) { EXPECT_EQ(SharkSsl_constructor(&o, role, 1), 0); }
  ~object_ptr() { SharkSsl_destructor(o); }
};

struct con_ptr {
  SharkSsl *o;
  SharkSslCon *c;
  con_ptr(SharkSsl *object, bool dtls) : o(object), c(dtls ? SharkSsl_createDtlsCon(object) : SharkSsl_createCon(object)) {}
  ~con_ptr() { SharkSsl_terminateCon(o, c); }
};

struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

// A socket of the type on a free loopback port, listening (a stream one)
// with the backlog given; its port in *port. -1 when it could not be made.
int loopback_socket(int type, int backlog, uint16_t *port) {
  int s = socket(AF_INET, type, 0);
  // The port stays 0, so bind picks a free one and getsockname reads back which. A stream socket
  // listens before this returns, so a client started afterwards can connect before the test
  // reaches accept.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(s, backlog) != 0) ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

// The test's server certificate and key, in the engine's form, on the object.
void add_server_certificate(SharkSsl *o, const creds &c) {
  uint8_t *form = nullptr;
  size_t len = 0;
  ASSERT_EQ(sharkssl_PEM(c.server_cert.c_str(), c.server_key.c_str(), nullptr, &form, &len), 0);
  ASSERT_EQ(SharkSsl_addCertificate(o, form, len), 1);
  sharkssl_free(form);
}

// Takes the PEM through the list builder, as the engine is given its own binary form. The last
// check is an EXPECT so that the list and the builder are still released when it fails.
void load_ca(SharkSsl *o, const std::string &pem) {
  SharkSslCAListBuilder *b = SharkSslCAListBuilder_constructor();
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(SharkSslCAListBuilder_add(b, reinterpret_cast<const uint8_t *>(pem.data()), pem.size()), 0);
  ASSERT_EQ(SharkSslCAListBuilder_list(b, &out, &len), 0);
  EXPECT_EQ(SharkSsl_setCAList(o, out, len), 1);
  sharkssl_free(out);
  SharkSslCAListBuilder_destructor(b);
}

// -no_ticket leaves the session ID as the one means of resumption, which the resumption test
// relies on, and keeps a ticket message out of the server's flight. extra goes last on the command
// line.
std::string server_command(uint16_t port, const std::string &extra) {
  const creds &c = shared_creds();
  return "openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + c.dir.file("srv.crt") + " -key " +
         c.dir.file("srv.key") + " -tls1_2 -no_ticket " + extra;
}

std::string psk_server_command(uint16_t port, const std::string &extra) {
  return "openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -nocert -psk " + psk_hex +
         " -psk_identity device " + extra;
}

}  // namespace

TEST(SharkSslClient, CertificateHandshakeAndDataWithOpensslServer) {
  const creds &c = shared_creds();
  ASSERT_FALSE(c.ca.empty());
  uint16_t port = free_port(SOCK_STREAM);
  peer server(server_command(port, ""));
  // The server runs as a process of its own; connecting before it prints ACCEPT could find nobody
  // listening on the port.
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  object_ptr o(SharkSsl_Client);
  load_ca(o.o, c.ca);
  con_ptr con(o.o, false);
  ASSERT_NE(con.c, nullptr);
  EXPECT_EQ(SharkSslCon_setSNI(con.c, "localhost", 9), 1);
  fd_guard fd{connect_to(SOCK_STREAM, port)};
  ASSERT_GE(fd.fd, 0);
  driver d{con.c, fd.fd};
  d.handshake();
  ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << server.text();
  EXPECT_EQ(SharkSslCon_getProtocol(con.c), SharkSsl_TLS_1_2);
  EXPECT_EQ(sharkssl_isSupportedSuite(SharkSslCon_getCiphersuite(con.c)), 1);
  EXPECT_EQ(SharkSslCon_isResumed(con.c), 0);
  EXPECT_EQ(SharkSslCon_trustedCA(con.c), 1);
  ASSERT_EQ(SharkSslCon_getPeerChainLength(con.c), 1);
  SharkSslCertInfo info;
  ASSERT_EQ(SharkSslCon_getPeerCert(con.c, 0, &info), 1);
  EXPECT_STREQ(info.common_name, "localhost");
  ASSERT_EQ(info.dns_count, 1);
  EXPECT_STREQ(info.dns[0], "localhost");
  ASSERT_EQ(info.uri_count, 1);
  EXPECT_STREQ(info.uri[0], "coap://localhost/");
  EXPECT_GE(info.valid_to.year, 2000);
  EXPECT_GT(info.serial_len, 0);
  EXPECT_EQ(SharkSslCon_getPeerCert(con.c, 1, &info), 0);

  ASSERT_TRUE(d.write("hello from the engine\n"));
  EXPECT_TRUE(server.wait_for("hello from the engine")) << server.text();
  server.say("hello from openssl\n");
  EXPECT_TRUE(d.read_until("hello from openssl\n")) << d.last;
}

// The engine completes the handshake and reports; whether to go on is the caller's decision.
TEST(SharkSslClient, VerificationResultByCaList) {
  const creds &c = shared_creds();
  struct row {
    const char *what;
    const std::string *ca;
    int trusted;
  } rows[] = {{"issuing CA", &c.ca, 1}, {"another CA", &c.ca2, 0}, {"no CA list", nullptr, 0}};
  uint16_t port = free_port(SOCK_STREAM);
  peer server(server_command(port, ""));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  // One server process takes the three connections in turn. Object, connection and socket are made
  // anew for each row, so no CA list or session carries over; the socket closes at the end of the
  // row, which frees the server for the next.
  for (const row &r : rows) {
    object_ptr o(SharkSsl_Client);
    if (r.ca) load_ca(o.o, *r.ca);
    con_ptr con(o.o, false);
    // A name the certificate does not carry changes nothing in the engine's verdict on the chain.
    EXPECT_EQ(SharkSslCon_setSNI(con.c, "wrong.example", 13), 1);
    fd_guard fd{connect_to(SOCK_STREAM, port)};
    driver d{con.c, fd.fd};
    d.handshake();
    ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << r.what << server.text();
    EXPECT_EQ(SharkSslCon_trustedCA(con.c), r.trusted) << r.what;
    SharkSslCertInfo info;
    ASSERT_EQ(SharkSslCon_getPeerCert(con.c, 0, &info), 1);
    EXPECT_STREQ(info.common_name, "localhost") << r.what;
  }
}

// One object meeting the same server again: its chain's verdict is kept for
// the CA list it was judged by, and a new CA list judges it afresh.
TEST(SharkSslClient, AServersVerdictFollowsTheObjectsCaList) {
  const creds &c = shared_creds();
  struct row {
    const char *what;
    const std::string *ca;
    int trusted;
  } rows[] = {{"issuing CA", &c.ca, 1},
              {"issuing CA, the same server again", &c.ca, 1},
              {"another CA in its place", &c.ca2, 0},
              {"another CA, the same server again", &c.ca2, 0},
              {"the issuing CA back", &c.ca, 1}};
  uint16_t port = free_port(SOCK_STREAM);
  peer server(server_command(port, ""));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  // Outlives the loop, unlike in the test before, so what it remembers of the server reaches the
  // next row.
  object_ptr o(SharkSsl_Client);
  const std::string *loaded = nullptr;
  for (const row &r : rows) {
    // Rows that repeat the CA skip the load: five connections see three loads, at rows 1, 3 and 5,
    // and rows 2 and 4 show that the answer holds without one.
    if (r.ca != loaded) load_ca(o.o, *r.ca);
    loaded = r.ca;
    con_ptr con(o.o, false);
    fd_guard fd{connect_to(SOCK_STREAM, port)};
    driver d{con.c, fd.fd};
    d.handshake();
    ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << r.what << server.text();
    EXPECT_EQ(SharkSslCon_trustedCA(con.c), r.trusted) << r.what;
  }
}

namespace {

// The record types of a run of records, in order.
std::vector<int> record_types(const std::string &bytes) {
  std::vector<int> types;
  // A record header has 5 bytes: type, two of version, two of length, high byte first. Length
  // bytes 01 02 mean 258, so the next header is 263 further on. Fewer than 5 bytes left end the
  // walk.
  for (size_t at = 0; at + 5 <= bytes.size();) {
    types.push_back(static_cast<uint8_t>(bytes[at]));
    at += 5 + (static_cast<uint8_t>(bytes[at + 3]) << 8 | static_cast<uint8_t>(bytes[at + 4]));
  }
  return types;
}

// The group of the server's key exchange, as openssl's trace names it.
std::string exchange_group(const std::string &trace) {
  const size_t at = trace.find("KeyExchangeAlgorithm=ECDHE");
  // Without an ECDHE exchange the search starts at the end of the trace and finds nothing, so a
  // curve named elsewhere is not taken for it.
  const size_t name = trace.find("named_curve: ", at == std::string::npos ? trace.size() : at);
  if (name == std::string::npos) return "";
  // 13 is the length of "named_curve: ", so the name runs from there to the next space or line
  // end: "named_curve: secp384r1 (" gives "secp384r1".
  const size_t end = trace.find_first_of(" \n", name + 13);
  return trace.substr(name + 13, end == std::string::npos ? std::string::npos : end - name - 13);
}

}  // namespace

// openssl takes the client's order of groups: the engine's offer decides the
// curve its key exchange is computed on, and a server that has only some of
// them still finds them there.
TEST(SharkSslClient, KeyExchangeOnTheFirstOfferedGroupTheServerHas) {
  const creds &c = shared_creds();
  // P-521 stands first in the server's own lists, yet rows two and three expect the other group,
  // so the client's order decides: P-384 and X25519 both come before P-521 in the offer. The first
  // row expects P-256 from a server with its default groups, and the last leaves P-521 alone.
  struct row {
    const char *server_groups;
    const char *expected;
  } rows[] = {{"", "secp256r1"}, {"-groups P-521:P-384", "secp384r1"}, {"-groups P-521:X25519", "ecdh_x25519"},
              {"-groups P-521", "secp521r1"}};
  for (const row &r : rows) {
    uint16_t port = free_port(SOCK_STREAM);
    peer server(server_command(port, std::string("-trace ") + r.server_groups));
    ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
    object_ptr o(SharkSsl_Client);
    load_ca(o.o, c.ca);
    con_ptr con(o.o, false);
    fd_guard fd{connect_to(SOCK_STREAM, port)};
    driver d{con.c, fd.fd};
    d.handshake();
    ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << r.server_groups << server.text();
    EXPECT_EQ(SharkSslCon_trustedCA(con.c), 1) << r.server_groups;
    // The trace comes through the server's output and can lag behind the finished handshake.
    // ServerHelloDone follows the key exchange message, so once it is there the curve is too.
    ASSERT_TRUE(server.wait_for("ServerHelloDone")) << server.text();
    EXPECT_EQ(exchange_group(server.text()), r.expected) << r.server_groups;
  }
}

// Each flight of a full handshake is handed out in one piece, its records in
// order, whichever side the engine plays.
TEST(SharkSslCon, FullHandshakeFlightsHandedOutWhole) {
  const creds &c = shared_creds();
  // 22 is a handshake record, 20 a change of cipher. The client sends its hello, then key
  // exchange, cipher change and Finished; the server sends hello, certificate, key exchange and
  // done, then cipher change and Finished. A flight handed out in pieces would show as more and
  // shorter lists.
  const std::vector<std::vector<int>> client_flights = {{22}, {22, 20, 22}};
  const std::vector<std::vector<int>> server_flights = {{22, 22, 22, 22}, {20, 22}};
  {
    uint16_t port = free_port(SOCK_STREAM);
    peer server(server_command(port, ""));
    ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
    object_ptr o(SharkSsl_Client);
    load_ca(o.o, c.ca);
    con_ptr con(o.o, false);
    fd_guard fd{connect_to(SOCK_STREAM, port)};
    driver d{con.c, fd.fd};
    d.handshake();
    ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << server.text();
    std::vector<std::vector<int>> got;
    for (const std::string &f : d.flights) got.push_back(record_types(f));
    EXPECT_EQ(got, client_flights);
  }
  object_ptr o(SharkSsl_Server);
  add_server_certificate(o.o, c);
  uint16_t port_no = 0;
  int ls = loopback_socket(SOCK_STREAM, 1, &port_no);
  ASSERT_GE(ls, 0);
  fd_guard lg{ls};
  // Started after the socket listens. -verify_return_error makes s_client break off when the chain
  // does not verify, so a completed handshake also says that it accepted the engine's certificate.
  peer client("openssl s_client -connect 127.0.0.1:" + std::to_string(port_no) + " -CAfile " +
              c.dir.file("ca.crt") + " -servername localhost -verify_return_error -no_ticket");
  fd_guard fd{accept(ls, nullptr, nullptr)};
  ASSERT_GE(fd.fd, 0);
  con_ptr con(o.o, false);
  driver d{con.c, fd.fd};
  d.handshake();
  ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << client.text();
  std::vector<std::vector<int>> got;
  for (const std::string &f : d.flights) got.push_back(record_types(f));
  EXPECT_EQ(got, server_flights);
  EXPECT_TRUE(client.wait_for("Verify return code: 0 (ok)")) << client.text();
}

TEST(SharkSslClient, SessionResumedByOpensslServer) {
  const creds &c = shared_creds();
  uint16_t port = free_port(SOCK_STREAM);
  peer server(server_command(port, ""));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  object_ptr o(SharkSsl_Client);
  load_ca(o.o, c.ca);
  SharkSslSession saved{};
  {
    con_ptr con(o.o, false);
    fd_guard fd{connect_to(SOCK_STREAM, port)};
    driver d{con.c, fd.fd};
    d.handshake();
    ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << server.text();
    // Copied out while the first connection is open; the struct is what passes to the second
    // object after the first connection is gone. Slot 1 is empty because the object keeps one
    // session.
    ASSERT_EQ(SharkSsl_cachedSession(o.o, 0, &saved), 1);
    SharkSslSession none;
    EXPECT_EQ(SharkSsl_cachedSession(o.o, 1, &none), 0);
    EXPECT_EQ(saved.id_len, 32);
    EXPECT_EQ(saved.cipher_suite, SharkSslCon_getCiphersuite(con.c));
    EXPECT_LE(std::labs(static_cast<long>(saved.created) - static_cast<long>(std::time(nullptr))), 120);
    ASSERT_TRUE(d.write("first\n"));
    ASSERT_TRUE(server.wait_for("first"));
    // q ends this connection and leaves s_server accepting, so its session cache survives for the
    // second connection.
    server.say("q\n");
    while (d.last == SharkSslCon_NeedMoreData) d.receive_once();
  }
  ASSERT_TRUE(server.wait_for("ACCEPT\n") );
  // A second object stands for a restart: the session comes back from its saved form.
  object_ptr o2(SharkSsl_Client);
  // o2 has no CA list and an empty cache, so the resumption can come just from saved.
  con_ptr con(o2.o, false);
  ASSERT_EQ(SharkSslCon_resumeSession(con.c, &saved), 1);
  fd_guard fd{connect_to(SOCK_STREAM, port)};
  driver d{con.c, fd.fd};
  d.handshake();
  ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << server.text();
  EXPECT_EQ(SharkSslCon_isResumed(con.c), 1);
  // A resumed handshake carries no certificates, so there is no peer chain to report.
  EXPECT_EQ(SharkSslCon_getPeerChainLength(con.c), 0);
  EXPECT_TRUE(server.wait_for("Reused session-id")) << server.text();
  ASSERT_TRUE(d.write("second\n"));
  EXPECT_TRUE(server.wait_for("second")) << server.text();
  // A resumed session is not cached again.
  EXPECT_EQ(SharkSsl_cachedSession(o2.o, 0, &saved), 0);
}

TEST(SharkSslClient, PskWithOpensslServer) {
  uint16_t port = free_port(SOCK_STREAM);
  peer server(psk_server_command(port, "-tls1_2 -cipher PSK-AES128-GCM-SHA256"));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  object_ptr o(SharkSsl_Client);
  ASSERT_EQ(SharkSsl_setPSKTable(o.o, psk_table, sizeof psk_table), 1);
  con_ptr con(o.o, false);
  // Success is 0 here, while the setters around it return 1. 0x00A8 is the number of the suite
  // named in the server command.
  ASSERT_EQ(SharkSslCon_selectCiphersuite(con.c, 0x00A8), 0);
  fd_guard fd{connect_to(SOCK_STREAM, port)};
  driver d{con.c, fd.fd};
  d.handshake();
  ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << server.text();
  EXPECT_EQ(SharkSslCon_getCiphersuite(con.c), 0x00A8);
  EXPECT_EQ(SharkSslCon_getPeerChainLength(con.c), 0);
  ASSERT_TRUE(d.write("psk data\n"));
  EXPECT_TRUE(server.wait_for("psk data")) << server.text();
}

TEST(SharkSslClient, FatalAlertFromPeerReported) {
  uint16_t port = free_port(SOCK_STREAM);
  peer server(server_command(port, ""));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  object_ptr o(SharkSsl_Client);
  con_ptr con(o.o, false);
  // The server accepts TLS 1.2 alone, so a client fixed to TLS 1.0 is turned down in answer to its
  // hello.
  ASSERT_EQ(SharkSslCon_setProtocolVersion(con.c, SharkSsl_TLS_1_0), 1);
  fd_guard fd{connect_to(SOCK_STREAM, port)};
  driver d{con.c, fd.fd};
  EXPECT_EQ(d.handshake(), SharkSslCon_AlertRecv);
  EXPECT_EQ(SharkSslCon_getAlertLevel(con.c), SharkSsl_AlertFatal);
  EXPECT_EQ(SharkSslCon_getAlertDescription(con.c), 70);  // protocol_version
  EXPECT_EQ(SharkSslCon_isHandshakeComplete(con.c), 0);
  EXPECT_EQ(SharkSslCon_isClosed(con.c), 1);
  EXPECT_EQ(SharkSslCon_decrypt(con.c, 0), SharkSslCon_Error);
}

TEST(SharkSslClient, AlertBuiltForPeer) {
  const creds &c = shared_creds();
  uint16_t port = free_port(SOCK_STREAM);
  peer server(server_command(port, ""));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  object_ptr o(SharkSsl_Client);
  load_ca(o.o, c.ca);
  con_ptr con(o.o, false);
  fd_guard fd{connect_to(SOCK_STREAM, port)};
  driver d{con.c, fd.fd};
  d.handshake();
  ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1);
  // Writing an alert only prepares the record: it has to be fetched with SharkSslCon_getEncData
  // and sent by the caller. 42 is bad_certificate, the text looked for in the server's output
  // below.
  ASSERT_EQ(SharkSslCon_writeAlert(con.c, SharkSsl_AlertFatal, 42), SharkSslCon_AlertSend);
  const uint8_t *p;
  uint16_t n = SharkSslCon_getEncData(con.c, &p);
  ASSERT_GT(n, 5);
  EXPECT_EQ(p[0], 21);
  ASSERT_TRUE(d.send_raw(p, n));
  EXPECT_TRUE(server.wait_for("bad certificate")) << server.text();
  EXPECT_EQ(SharkSslCon_isClosed(con.c), 1);
  EXPECT_EQ(SharkSslCon_encrypt(con.c, reinterpret_cast<const uint8_t *>("x"), 1), SharkSslCon_Error);
}

TEST(SharkSslServer, OpensslClientVerifiesEngineAndExchangesData) {
  const creds &c = shared_creds();
  // One object for the six connections: its session cache is what lets rounds 1 to 5 resume the
  // session made in round 0.
  object_ptr o(SharkSsl_Server);
  add_server_certificate(o.o, c);

  uint16_t port_no = 0;
  int ls = loopback_socket(SOCK_STREAM, 4, &port_no);
  ASSERT_GE(ls, 0);
  fd_guard lg{ls};
  std::string port = std::to_string(port_no);
  // -reconnect makes five more connections on the first one's session.
  peer client("openssl s_client -connect 127.0.0.1:" + port + " -CAfile " + c.dir.file("ca.crt") +
              " -servername localhost -verify_return_error -no_ticket -reconnect");
  for (int round = 0; round < 6; round++) {
    fd_guard fd{accept(ls, nullptr, nullptr)};
    ASSERT_GE(fd.fd, 0);
    con_ptr con(o.o, false);
    driver d{con.c, fd.fd};
    d.handshake();
    ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << round << client.text();
    EXPECT_EQ(SharkSslCon_isResumed(con.c), round > 0 ? 1 : 0) << round;
    // s_client sends its first bytes only after the reconnections; close each of these cleanly.
    if (round < 5) {
      // A warning with description 0 is close_notify, which ends the connection in an orderly way
      // so that the client goes on to its next reconnection.
      ASSERT_EQ(SharkSslCon_writeAlert(con.c, SharkSsl_AlertWarning, 0), SharkSslCon_AlertSend);
      const uint8_t *p;
      uint16_t n = SharkSslCon_getEncData(con.c, &p);
      d.send_raw(p, n);
      continue;
    }
    EXPECT_TRUE(client.wait_for("Verify return code: 0 (ok)")) << client.text();
    EXPECT_TRUE(client.wait_for("Reused, TLSv1.2")) << client.text();
    client.say("from s_client\n");
    EXPECT_TRUE(d.read_until("from s_client\n"));
    ASSERT_TRUE(d.write("from the engine\n"));
    EXPECT_TRUE(client.wait_for("from the engine")) << client.text();
    // The peer's close-notify is reported as a warning alert received.
    client.say("Q\n");
    while (d.last == SharkSslCon_NeedMoreData) d.receive_once();
    EXPECT_EQ(d.last, SharkSslCon_AlertRecv);
    EXPECT_EQ(SharkSslCon_getAlertLevel(con.c), SharkSsl_AlertWarning);
    EXPECT_EQ(SharkSslCon_getAlertDescription(con.c), 0);
    EXPECT_EQ(SharkSslCon_isClosed(con.c), 1);
  }
}

TEST(SharkSslServer, PskClient) {
  object_ptr o(SharkSsl_Server);
  ASSERT_EQ(SharkSsl_setPSKTable(o.o, psk_table, sizeof psk_table), 1);
  uint16_t port_no = 0;
  int ls = loopback_socket(SOCK_STREAM, 2, &port_no);
  ASSERT_GE(ls, 0);
  fd_guard lg{ls};
  // The engine's table holds device and not stranger, so the second client names an identity the
  // engine cannot look up. Both rows use the same object and listening socket.
  struct row {
    const char *identity;
    bool ok;
  } rows[] = {{"device", true}, {"stranger", false}};
  for (const row &r : rows) {
    peer client("openssl s_client -connect 127.0.0.1:" + std::to_string(port_no) + " -tls1_2 -psk " +
                psk_hex + " -psk_identity " + r.identity + " -cipher PSK-AES128-CCM8");
    fd_guard fd{accept(ls, nullptr, nullptr)};
    con_ptr con(o.o, false);
    driver d{con.c, fd.fd};
    // The result is kept because the failing row ends by the engine's own doing: AlertSend means
    // that it built the alert, where AlertRecv would mean that the peer did.
    int res = d.handshake();
    EXPECT_EQ(SharkSslCon_isHandshakeComplete(con.c), r.ok ? 1 : 0) << r.identity << client.text();
    if (r.ok) {
      EXPECT_EQ(SharkSslCon_getCiphersuite(con.c), 0xC0A8);
    } else {
      // The engine's own alert went out; the peer reports it.
      EXPECT_EQ(res, SharkSslCon_AlertSend);
      EXPECT_EQ(SharkSslCon_getAlertLevel(con.c), SharkSsl_AlertFatal);
      EXPECT_EQ(SharkSslCon_getAlertDescription(con.c), 115);  // unknown_psk_identity
      EXPECT_TRUE(client.wait_for("alert unknown psk identity")) << client.text();
    }
  }
}

TEST(SharkSslDtls, PskCcm8WithOpensslServer) {
  uint16_t port = free_port(SOCK_DGRAM);
  peer server("openssl s_server -dtls1_2 -accept 127.0.0.1:" + std::to_string(port) + " -nocert -psk " + psk_hex +
              " -psk_identity device -cipher PSK-AES128-CCM8");
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  object_ptr o(SharkSsl_Client);
  ASSERT_EQ(SharkSsl_setPSKTable(o.o, psk_table, sizeof psk_table), 1);
  con_ptr con(o.o, true);
  ASSERT_NE(con.c, nullptr);
  ASSERT_EQ(SharkSslCon_setProtocolVersion(con.c, SharkSsl_DTLS_1_2), 1);
  EXPECT_EQ(SharkSslCon_setProtocolVersion(con.c, SharkSsl_TLS_1_2), 0);
  ASSERT_EQ(SharkSslCon_selectCiphersuite(con.c, 0xC0A8), 0);
  fd_guard fd{connect_to(SOCK_DGRAM, port)};
  driver d{con.c, fd.fd};
  d.handshake();
  ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << server.text();
  EXPECT_EQ(SharkSslCon_getProtocol(con.c), SharkSsl_DTLS_1_2);
  EXPECT_EQ(SharkSslCon_getCiphersuite(con.c), 0xC0A8);
  ASSERT_TRUE(d.write("datagram one\n"));
  EXPECT_TRUE(server.wait_for("datagram one")) << server.text();
  server.say("datagram back\n");
  EXPECT_TRUE(d.read_until("datagram back\n"));
}

TEST(SharkSslDtls, ServerChecksCookieThenServesOpensslClient) {
  object_ptr o(SharkSsl_Server);
  ASSERT_EQ(SharkSsl_setPSKTable(o.o, psk_table, sizeof psk_table), 1);
  uint16_t port_no = 0;
  int s = loopback_socket(SOCK_DGRAM, 0, &port_no);
  ASSERT_GE(s, 0);
  fd_guard g{s};
  peer client("openssl s_client -dtls1_2 -connect 127.0.0.1:" + std::to_string(port_no) + " -psk " +
              psk_hex + " -psk_identity device -cipher PSK-AES128-CCM8");
  con_ptr con(o.o, true);
  ASSERT_NE(con.c, nullptr);
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  // The first datagram is read by hand, straight into the engine's buffer, because recvfrom also
  // yields the client's address.
  uint8_t *buf = SharkSslCon_getBuf(con.c);
  ssize_t n = recvfrom(s, buf, SharkSslCon_getBufLen(con.c), 0, reinterpret_cast<sockaddr *>(&from), &flen);
  ASSERT_GT(n, 0);
  // Ties the socket to this one client, so that the driver, which is given just the descriptor,
  // can take over without knowing the address.
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&from), flen), 0);
  // The cookie in a HelloVerifyRequest is bound to the client's identity, so the address has to be
  // set before the hello is processed.
  ASSERT_EQ(SharkSslCon_setClientId(con.c, reinterpret_cast<const uint8_t *>(&from), static_cast<uint16_t>(flen)), 1);
  driver d(con.c, s);
  // The first answer to a hello without a cookie is a HelloVerifyRequest (handshake type 3).
  ASSERT_EQ(SharkSslCon_decrypt(con.c, static_cast<uint16_t>(n)), SharkSslCon_Handshake);
  const uint8_t *p;
  uint16_t len = SharkSslCon_getHandshakeData(con.c, &p);
  // A DTLS record header has 13 bytes (type, version, epoch, sequence number, length), so byte 13
  // is the first of the handshake message, its type.
  ASSERT_GT(len, 13);
  EXPECT_EQ(p[13], 3);
  ASSERT_TRUE(d.send_raw(p, len));
  // The cookie request leaves the connection open for a second hello, now with the cookie; from
  // here the driver runs the handshake to its end.
  int r = d.step(0);
  while (r == SharkSslCon_NeedMoreData && !SharkSslCon_isHandshakeComplete(con.c)) r = d.receive_once();
  ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << client.text();
  EXPECT_EQ(SharkSslCon_getCiphersuite(con.c), 0xC0A8);
  client.say("over udp\n");
  EXPECT_TRUE(d.read_until("over udp\n"));
}

// The caller owns the clock: a time-out it reports makes the engine resend its
// flight and double the time-out, as on a lossy link.
TEST(SharkSslDtls, RetransmitsFlightOnReportedTimeout) {
  object_ptr o(SharkSsl_Client);
  ASSERT_EQ(SharkSsl_setPSKTable(o.o, psk_table, sizeof psk_table), 1);
  con_ptr con(o.o, true);
  // 0 means no timer is running, as nothing has been sent yet.
  EXPECT_EQ(SharkSslCon_getDtlsTimeout(con.c), 0u);
  ASSERT_EQ(SharkSslCon_decrypt(con.c, 0), SharkSslCon_Handshake);
  const uint8_t *p;
  uint16_t n = SharkSslCon_getHandshakeData(con.c, &p);
  ASSERT_GT(n, 13);
  std::vector<uint8_t> first(p, p + n);
  EXPECT_EQ(SharkSslCon_decrypt(con.c, 0), SharkSslCon_NeedMoreData);
  uint32_t t0 = SharkSslCon_getDtlsTimeout(con.c);
  EXPECT_GE(t0, 1u);
  // Another step without the time-out must not resend.
  EXPECT_EQ(SharkSslCon_decrypt(con.c, 0), SharkSslCon_NeedMoreData);
  // Tells the engine that the time is up without any waiting; the resend itself comes from the
  // next decrypt call.
  SharkSslCon_dtlsTimerExpired(con.c);
  ASSERT_EQ(SharkSslCon_decrypt(con.c, 0), SharkSslCon_Handshake);
  n = SharkSslCon_getHandshakeData(con.c, &p);
  ASSERT_EQ(n, first.size());
  EXPECT_EQ(p[0], first[0]);  // a handshake record again, with the next sequence number
  // Same length and type, different bytes: the record's sequence number has moved on, so it is not
  // a copy of the old datagram.
  EXPECT_NE(std::vector<uint8_t>(p, p + n), first);
  EXPECT_EQ(SharkSslCon_decrypt(con.c, 0), SharkSslCon_NeedMoreData);
  EXPECT_GE(SharkSslCon_getDtlsTimeout(con.c), 2 * t0);
}

TEST(SharkSslSuites, TableMappedOrRefused) {
  int supported = 0;
  for (uint16_t id : sharkssl_cipher_suites) supported += sharkssl_isSupportedSuite(id);
  EXPECT_EQ(supported, 55) << "every suite of the table has an mbed TLS suite";
  EXPECT_EQ(sharkssl_isSupportedSuite(0xCCA8), 0);  // not in the table under its standard number
  object_ptr o(SharkSsl_Client);
  con_ptr con(o.o, false);
  // -1 is for a suite the engine does not support, -2 for a good one that comes too late or finds
  // the selection full.
  EXPECT_EQ(SharkSslCon_selectCiphersuite(con.c, 0x0005), -1);
  // A connection holds eight selected suites: indexes 0 to 7 are accepted and the ninth, index 8,
  // is turned away.
  for (int i = 0; i < 8; i++) EXPECT_EQ(SharkSslCon_selectCiphersuite(con.c, sharkssl_cipher_suites[i]), 0);
  EXPECT_EQ(SharkSslCon_selectCiphersuite(con.c, sharkssl_cipher_suites[8]), -2);
  // The first decrypt call makes the hello, after which suites and version are fixed.
  con_ptr late(o.o, false);
  ASSERT_EQ(SharkSslCon_decrypt(late.c, 0), SharkSslCon_Handshake);
  EXPECT_EQ(SharkSslCon_selectCiphersuite(late.c, 0xC02B), -2);
  EXPECT_EQ(SharkSslCon_setProtocolVersion(late.c, SharkSsl_TLS_1_1), 0);
}

TEST(SharkSslCon, InputBufferResizeKeepsPendingBytes) {
  object_ptr o(SharkSsl_Server);
  con_ptr con(o.o, false);
  EXPECT_EQ(SharkSslCon_getBufLen(con.c), 5000);
  // 16384 bytes are the largest plaintext a TLS record carries; the extra 400 leave room for
  // header, padding and MAC. The result, 16784, is reported back in full because nothing is
  // pending.
  ASSERT_EQ(SharkSslCon_resizeInputBuf(con.c, 16384 + 400), 1);
  EXPECT_EQ(SharkSslCon_getBufLen(con.c), 16384 + 400);
  // Bytes the engine has not consumed yet (a partial record header here) stay.
  uint8_t *b = SharkSslCon_getBuf(con.c);
  const uint8_t partial[3] = {22, 3, 3};
  std::memcpy(b, partial, 3);
  EXPECT_EQ(SharkSslCon_decrypt(con.c, 3), SharkSslCon_NeedMoreData);
  // Shrinks the buffer while 3 bytes of a record header are pending. The check that follows asks
  // for the size of the buffer itself, 1460, rather than for the room left in it.
  EXPECT_EQ(SharkSslCon_resizeInputBuf(con.c, 1460), 1);
  EXPECT_EQ(SharkSslCon_getInputBufSize(con.c), 1460);
  EXPECT_EQ(SharkSslCon_resizeInputBuf(con.c, 0), 0);
}

namespace {

// Two engines joined in memory: the record layer's edges without a network.
struct memory_pair {
  // Declared before the connections, so they are destroyed after them. With the second constructor
  // both stay null and the objects belong to the caller, who must keep them alive longer than the
  // pair.
  std::unique_ptr<object_ptr> own_co, own_so;
  std::unique_ptr<con_ptr> cli, srv;
  std::vector<uint8_t> to_cli, to_srv;
  memory_pair() : own_co(std::make_unique<object_ptr>(SharkSsl_Client)), own_so(std::make_unique<object_ptr>(SharkSsl_Server)) {
    SharkSsl_setPSKTable(own_co->o, psk_table, sizeof psk_table);
    SharkSsl_setPSKTable(own_so->o, psk_table, sizeof psk_table);
    cli = std::make_unique<con_ptr>(own_co->o, false);
    srv = std::make_unique<con_ptr>(own_so->o, false);
  }
  memory_pair(SharkSsl *co, SharkSsl *so)
      : cli(std::make_unique<con_ptr>(co, false)), srv(std::make_unique<con_ptr>(so, false)) {}
  // Drives one side until it can do no more. Handshake output goes to out, decrypted text to plain
  // if there is one, and input is fed when the engine asks for more. The first call passes 0 bytes
  // so that a client can start with its hello. It returns the result that stopped it, and in is
  // emptied even if part was not fed.
  static int run(SharkSslCon *c, std::vector<uint8_t> &in, std::vector<uint8_t> &out, std::string *plain) {
    size_t off = 0;
    int r = SharkSslCon_decrypt(c, 0);
    for (;;) {
      const uint8_t *p;
      if (r == SharkSslCon_Handshake) {
        uint16_t n = SharkSslCon_getHandshakeData(c, &p);
        out.insert(out.end(), p, p + n);
      } else if (r == SharkSslCon_Decrypted && plain) {
        uint16_t n = SharkSslCon_getDecData(c, &p);
        plain->append(reinterpret_cast<const char *>(p), n);
      } else if (r == SharkSslCon_NeedMoreData && off < in.size()) {
        // Takes no more than the engine has room for: 6000 waiting bytes and room for 5000 give a
        // first piece of 5000, and the rest follows at a later NeedMoreData.
        size_t n = std::min<size_t>(in.size() - off, SharkSslCon_getBufLen(c));
        std::memcpy(SharkSslCon_getBuf(c), in.data() + off, n);
        off += n;
        r = SharkSslCon_decrypt(c, static_cast<uint16_t>(n));
        continue;
      } else if (r != SharkSslCon_Decrypted) {
        in.clear();
        return r;
      }
      // Reached after output or text has been taken; 0 bytes in lets the engine go on with what it
      // still holds. Decrypted text is dropped when plain is null.
      r = SharkSslCon_decrypt(c, 0);
    }
  }
  // Each round lets the client read and answer, then the server. The limit of 20 turns a stuck
  // handshake into a failure instead of an endless loop. to_cli must be empty as well, so that no
  // flight of the server is left unread; to_srv needs no test, as the server has just emptied it.
  bool handshake() {
    for (int i = 0; i < 20; i++) {
      run(cli->c, to_cli, to_srv, nullptr);
      run(srv->c, to_srv, to_cli, nullptr);
      if (SharkSslCon_isHandshakeComplete(cli->c) && SharkSslCon_isHandshakeComplete(srv->c) && to_cli.empty())
        return true;
    }
    return false;
  }
  // Encrypts on the client's side without passing the record on, so a test can split, join or
  // damage it. The copy lets a second record be made while the first is kept.
  std::vector<uint8_t> record(const std::string &text) {
    EXPECT_EQ(SharkSslCon_encrypt(cli->c, reinterpret_cast<const uint8_t *>(text.data()),
                                  static_cast<uint16_t>(text.size())),
              SharkSslCon_Encrypted);
    const uint8_t *p;
    uint16_t n = SharkSslCon_getEncData(cli->c, &p);
    return std::vector<uint8_t>(p, p + n);
  }
};

// Gives the engine one piece and returns the first result, without the loop of memory_pair::run. n
// has to fit the room SharkSslCon_getBufLen reports, since memcpy does not check it.
int feed(SharkSslCon *c, const uint8_t *data, size_t n) {
  std::memcpy(SharkSslCon_getBuf(c), data, n);
  return SharkSslCon_decrypt(c, static_cast<uint16_t>(n));
}

}  // namespace

TEST(SharkSslRecords, SplitRecordWaitsForItsLastByte) {
  memory_pair m;
  ASSERT_TRUE(m.handshake());
  std::vector<uint8_t> rec = m.record("split record");
  // The last byte is held back: for a record of N bytes, N - 1 calls must ask for more before the
  // last one completes it.
  for (size_t i = 0; i + 1 < rec.size(); i++) ASSERT_EQ(feed(m.srv->c, &rec[i], 1), SharkSslCon_NeedMoreData) << i;
  ASSERT_EQ(feed(m.srv->c, &rec.back(), 1), SharkSslCon_Decrypted);
  const uint8_t *p;
  uint16_t n = SharkSslCon_getDecData(m.srv->c, &p);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), n), "split record");
  EXPECT_EQ(SharkSslCon_decrypt(m.srv->c, 0), SharkSslCon_NeedMoreData);
}

TEST(SharkSslRecords, TwoRecordsInOneFeedGiveTwoResults) {
  memory_pair m;
  ASSERT_TRUE(m.handshake());
  std::vector<uint8_t> both = m.record("one");
  // Made in the order they are read: the record sequence numbers enter the check, so feeding them
  // the other way round would fail.
  std::vector<uint8_t> second = m.record("two");
  both.insert(both.end(), second.begin(), second.end());
  auto plain = [&] {
    const uint8_t *p;
    uint16_t n = SharkSslCon_getDecData(m.srv->c, &p);
    return std::string(reinterpret_cast<const char *>(p), n);
  };
  ASSERT_EQ(feed(m.srv->c, both.data(), both.size()), SharkSslCon_Decrypted);
  EXPECT_EQ(plain(), "one");
  ASSERT_EQ(SharkSslCon_decrypt(m.srv->c, 0), SharkSslCon_Decrypted);
  EXPECT_EQ(plain(), "two");
  EXPECT_EQ(SharkSslCon_decrypt(m.srv->c, 0), SharkSslCon_NeedMoreData);
}

TEST(SharkSslRecords, DamagedRecordAnsweredWithBadRecordMac) {
  memory_pair m;
  ASSERT_TRUE(m.handshake());
  std::vector<uint8_t> rec = m.record("tampered");
  // One changed bit in the last byte keeps the header and length valid, so the record arrives
  // whole and fails in its integrity check instead of waiting for more.
  rec.back() ^= 0x01;
  ASSERT_EQ(feed(m.srv->c, rec.data(), rec.size()), SharkSslCon_AlertSend);
  EXPECT_EQ(SharkSslCon_getAlertLevel(m.srv->c), SharkSsl_AlertFatal);
  // 20 as an alert description is bad_record_mac, not the record type of the same number.
  EXPECT_EQ(SharkSslCon_getAlertDescription(m.srv->c), 20);
  const uint8_t *p;
  ASSERT_GT(SharkSslCon_getEncData(m.srv->c, &p), 0);
  EXPECT_EQ(p[0], 21);
  EXPECT_EQ(SharkSslCon_isClosed(m.srv->c), 1);
}

TEST(SharkSslRecords, MoreBytesThanRoomRefused) {
  memory_pair m;
  ASSERT_TRUE(m.handshake());
  uint16_t room = SharkSslCon_getBufLen(m.srv->c);
  SharkSslCon_getBuf(m.srv->c);
  EXPECT_EQ(SharkSslCon_decrypt(m.srv->c, static_cast<uint16_t>(room + 1)), SharkSslCon_BufferFull);
  // Nothing was taken: the connection still reads a good record.
  std::vector<uint8_t> rec = m.record("still fine");
  EXPECT_EQ(feed(m.srv->c, rec.data(), rec.size()), SharkSslCon_Decrypted);
}

// Connections of one object run on different tasks: the shared random
// generator, the server's and the client's session caches take them together.
TEST(SharkSslObjects, TwoThreadsHandshakeOnSharedObjects) {
  object_ptr co(SharkSsl_Client), so(SharkSsl_Server);
  SharkSsl_setPSKTable(co.o, psk_table, sizeof psk_table);
  SharkSsl_setPSKTable(so.o, psk_table, sizeof psk_table);
  // Each thread writes its own element, and the test reads them after both joins, so no lock is
  // needed.
  int done[2] = {0, 0};
  auto work = [&](int t) {
    for (int i = 0; i < 20; i++) {
      // Two connections on the shared objects, made and ended within the round. A failure leaves
      // the thread early, and its count below 20 reports it.
      memory_pair m(co.o, so.o);
      if (!m.handshake()) return;
      SharkSslSession s;
      // The cache of one may hold the other thread's session by now, so the check is on its form
      // alone and not on whose it is.
      if (SharkSsl_cachedSession(co.o, 0, &s) != 1 || s.id_len != 32) return;
      done[t]++;
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(done[0], 20);
  EXPECT_EQ(done[1], 20);
  SharkSslSession s;
  EXPECT_EQ(SharkSsl_cachedSession(co.o, 1, &s), 0) << "a cache of one keeps one";
}

TEST(SharkSslDtls, HandshakeGivesUpWhenRetransmissionsRunOut) {
  object_ptr o(SharkSsl_Client);
  ASSERT_EQ(SharkSsl_setPSKTable(o.o, psk_table, sizeof psk_table), 1);
  con_ptr con(o.o, true);
  ASSERT_EQ(SharkSslCon_decrypt(con.c, 0), SharkSslCon_Handshake);
  int r = SharkSslCon_decrypt(con.c, 0);
  uint32_t waited = 0;
  // Each pass lets the current time-out run out and reads the resent flight. With 1 second at
  // first, six passes give 1 + 2 + 4 + 8 + 16 + 32 = 63. The limit of 20 stops the loop if the
  // engine does not give up.
  for (int i = 0; i < 20 && r != SharkSslCon_HandshakeNotComplete; i++) {
    waited += SharkSslCon_getDtlsTimeout(con.c);
    SharkSslCon_dtlsTimerExpired(con.c);
    r = SharkSslCon_decrypt(con.c, 0);
    while (r == SharkSslCon_Handshake) r = SharkSslCon_decrypt(con.c, 0);
  }
  EXPECT_EQ(r, SharkSslCon_HandshakeNotComplete);
  EXPECT_GE(waited, 60u);  // the doubling time-outs add up to a minute before it gives up
}

TEST(SharkSslClient, ProtocolVersionSetAndReported) {
  struct row {
    const char *server_flag;
    uint8_t version;
  } rows[] = {{"-tls1_1", SharkSsl_TLS_1_1}, {"-tls1", SharkSsl_TLS_1_0}, {"-tls1_2", SharkSsl_TLS_1_2}};
  for (const row &r : rows) {
    uint16_t port = free_port(SOCK_STREAM);
    // The old versions need openssl's lowest security level to be offered at all.
    peer server(psk_server_command(port, std::string(r.server_flag) + " -cipher 'PSK-AES128-CBC-SHA:@SECLEVEL=0'"));
    ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
    object_ptr o(SharkSsl_Client);
    ASSERT_EQ(SharkSsl_setPSKTable(o.o, psk_table, sizeof psk_table), 1);
    con_ptr con(o.o, false);
    ASSERT_EQ(SharkSslCon_setProtocolVersion(con.c, r.version), 1);
    EXPECT_EQ(SharkSslCon_getProtocol(con.c), r.version);
    fd_guard fd{connect_to(SOCK_STREAM, port)};
    driver d{con.c, fd.fd};
    d.handshake();
    ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << r.server_flag << server.text();
    EXPECT_EQ(SharkSslCon_getProtocol(con.c), r.version) << r.server_flag;
    // Nothing was selected on the client; the server's single suite decides.
    EXPECT_EQ(SharkSslCon_getCiphersuite(con.c), 0x008C) << r.server_flag;
  }
}

TEST(SharkSslClient, ClientCertificateSentWhenServerAsks) {
  const creds &c = shared_creds();
  uint16_t port = free_port(SOCK_STREAM);
  // -Verify makes the client certificate obligatory and -CAfile lets the server check it against
  // the test's CA.
  peer server(server_command(port, "-Verify 1 -CAfile " + c.dir.file("ca.crt")));
  ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
  object_ptr o(SharkSsl_Client);
  load_ca(o.o, c.ca);
  add_server_certificate(o.o, c);
  con_ptr con(o.o, false);
  fd_guard fd{connect_to(SOCK_STREAM, port)};
  driver d{con.c, fd.fd};
  d.handshake();
  ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << server.text();
  ASSERT_TRUE(d.write("with my certificate\n"));
  EXPECT_TRUE(server.wait_for("with my certificate")) << server.text();
  EXPECT_NE(server.text().find("subject=CN = localhost"), std::string::npos) << server.text();
}

namespace {

// A stand-in for the key-management application: it holds one RSA key under
// the reference "held-1" and counts what it was asked.
struct test_holder {
  mbedtls_pk_context key;
  int signs = 0;
  std::string last_ref;
  test_holder() { mbedtls_pk_init(&key); }
  ~test_holder() { mbedtls_pk_free(&key); }
};
// The holder's callbacks get no context argument, so they reach the test's holder through this
// pointer; it must be set before a held key signs.
test_holder *g_test_holder;

// Answers as held_sign expects: 0 with the full modulus length on success, 256 bytes for RSA-2048,
// otherwise -1, which fails the handshake. The call is counted before the reference is checked, so
// a wrong reference still shows in signs.
int holder_sign(const uint8_t *ref, size_t ref_length, const uint8_t *data, size_t length, uint8_t *sig,
                size_t sig_room, size_t *sig_length) {
  test_holder &h = *g_test_holder;
  h.last_ref.assign(reinterpret_cast<const char *>(ref), ref_length);
  h.signs++;
  mbedtls_rsa_context *rsa = mbedtls_pk_rsa(h.key);
  if (h.last_ref != "held-1" || sig_room < mbedtls_rsa_get_len(rsa)) return -1;
  // The DigestInfo signed as it stands.
  if (mbedtls_rsa_pkcs1_sign(rsa, nullptr, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
                             static_cast<unsigned>(length), data, sig) != 0)
    return -1;
  *sig_length = mbedtls_rsa_get_len(rsa);
  return 0;
}

const SharkSslKeyHolder kTestHolder = {holder_sign, nullptr};

// An RSA-2048 client certificate under the shared CA.
struct rsa_client {
  std::string cert, key;
  rsa_client() {
    const creds &c = shared_creds();
    if (sh(c.dir.path, "openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj '/CN=held client'") &&
        sh(c.dir.path, "openssl x509 -req -in cli.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out cli.crt -days 2")) {
      cert = read_file(c.dir.file("cli.crt"));
      key = read_file(c.dir.file("cli.key"));
    }
  }
};

// The held form of the client's certificate: no byte of the key in it.
std::vector<uint8_t> held_form(const rsa_client &cl, std::vector<uint8_t> *pkcs8) {
  uint8_t *form = nullptr, *info = nullptr, *held = nullptr;
  size_t len = 0, info_len = 0, held_len = 0;
  std::vector<uint8_t> out;
  if (sharkssl_PEM(cl.cert.c_str(), cl.key.c_str(), nullptr, &form, &len) != 0) return out;
  // pkcs8 is filled from the form that still has the key; the reference then replaces it in the
  // held form. An empty result means that a step failed.
  if (sharkssl_privateKeyInfo(form, len, &info, &info_len) == 0) pkcs8->assign(info, info + info_len);
  static const uint8_t ref[] = {'h', 'e', 'l', 'd', '-', '1'};
  if (sharkssl_heldKeyForm(form, len, ref, sizeof ref, &held, &held_len) == 0) out.assign(held, held + held_len);
  sharkssl_free(form);
  sharkssl_free(info);
  sharkssl_free(held);
  return out;
}

}  // namespace

// A client certificate whose key the engine never holds: the handshake's
// CertificateVerify is signed by the holder (over the DigestInfo the engine
// built) and the server takes it; without a holder nothing is signed and the
// handshake fails in the middle of its flight.
TEST(SharkSslClient, HeldKeySignsTheCertificateVerifyThroughItsHolder) {
  const creds &c = shared_creds();
  rsa_client cl;
  ASSERT_FALSE(cl.key.empty());
  std::vector<uint8_t> pkcs8;
  const std::vector<uint8_t> form = held_form(cl, &pkcs8);
  ASSERT_FALSE(form.empty());
  test_holder h;
  g_test_holder = &h;
  // The PrivateKeyInfo is the key the PEM gave.
  ASSERT_EQ(mbedtls_pk_parse_key(&h.key, pkcs8.data(), pkcs8.size(), nullptr, 0), 0);
  ASSERT_EQ(mbedtls_pk_get_type(&h.key), MBEDTLS_PK_RSA);
  // The key's private exponent is nowhere in the held form.
  std::vector<uint8_t> d(256);
  // The modulus has 2048 bits, so D fits 256 bytes and is padded with zeros in front. Finding its
  // first 32 bytes would be enough to show the key in the form.
  ASSERT_EQ(mbedtls_mpi_write_binary(&mbedtls_pk_rsa(h.key)->D, d.data(), d.size()), 0);
  EXPECT_EQ(std::search(form.begin(), form.end(), d.begin(), d.begin() + 32), form.end());
  EXPECT_EQ(sharkssl_keyType(form.data(), form.size()), SharkSsl_KeyHeldRSA);
  for (const bool with_holder : {true, false}) {
    // held_sign reads the holder at the time of signing, so the same form works in the first pass
    // and cannot sign in the second.
    SharkSsl_setKeyHolder(with_holder ? &kTestHolder : nullptr);
    h.signs = 0;
    uint16_t port = free_port(SOCK_STREAM);
    peer server(server_command(port, "-Verify 1 -CAfile " + c.dir.file("ca.crt")));
    ASSERT_TRUE(server.wait_for("ACCEPT")) << server.text();
    object_ptr o(SharkSsl_Client);
    load_ca(o.o, c.ca);
    ASSERT_EQ(SharkSsl_addCertificate(o.o, form.data(), form.size()), 1);
    con_ptr con(o.o, false);
    fd_guard fd{connect_to(SOCK_STREAM, port)};
    driver d{con.c, fd.fd};
    d.handshake();
    if (with_holder) {
      ASSERT_EQ(SharkSslCon_isHandshakeComplete(con.c), 1) << server.text();
      EXPECT_EQ(h.signs, 1);
      EXPECT_EQ(h.last_ref, "held-1");
      ASSERT_TRUE(d.write("signed elsewhere\n"));
      EXPECT_TRUE(server.wait_for("signed elsewhere")) << server.text();
      EXPECT_NE(server.text().find("subject=CN = held client"), std::string::npos) << server.text();
    } else {
      EXPECT_NE(SharkSslCon_isHandshakeComplete(con.c), 1);
      EXPECT_EQ(h.signs, 0);
      // What the flight made before the signature went out; the failure
      // came after it, for the caller to answer with its own alert.
      EXPECT_EQ(d.last, SharkSslCon_Error);
      std::vector<std::vector<int>> got;
      for (const std::string &f : d.flights) got.push_back(record_types(f));
      // The hello, then certificate and key exchange. CertificateVerify would be the next record
      // of that flight, and the cipher change and Finished after it are missing too.
      EXPECT_EQ(got, (std::vector<std::vector<int>>{{22}, {22, 22}}));
    }
  }
  SharkSsl_setKeyHolder(nullptr);
  g_test_holder = nullptr;
}

// Only an RSA form hands its key out or takes a reference; a form cut short
// does neither.
TEST(SharkSslForms, HeldKeyFormsOnlyFromWholeRsaForms) {
  const creds &c = shared_creds();
  uint8_t *form = nullptr, *out = nullptr;
  size_t len = 0, out_len = 0;
  ASSERT_EQ(sharkssl_PEM(c.server_cert.c_str(), c.server_key.c_str(), nullptr, &form, &len), 0);
  static const uint8_t ref[] = {1, 2, 3};
  EXPECT_EQ(sharkssl_privateKeyInfo(form, len, &out, &out_len), -1) << "an EC key";
  EXPECT_EQ(sharkssl_heldKeyForm(form, len, ref, sizeof ref, &out, &out_len), -1);
  sharkssl_free(form);
  rsa_client cl;
  ASSERT_EQ(sharkssl_PEM(cl.cert.c_str(), cl.key.c_str(), nullptr, &form, &len), 0);
  // The key's stored length now asks for one byte more than is left, so split_form refuses it.
  EXPECT_EQ(sharkssl_privateKeyInfo(form, len - 1, &out, &out_len), -1) << "cut short";
  EXPECT_EQ(sharkssl_heldKeyForm(form, len, ref, 0, &out, &out_len), -1) << "no reference";
  ASSERT_EQ(sharkssl_heldKeyForm(form, len, ref, sizeof ref, &out, &out_len), 0);
  // A held form is not handed on again.
  uint8_t *again = nullptr;
  size_t again_len = 0;
  // The type byte says SharkSsl_KeyHeldRSA, and both functions take SharkSsl_KeyRSA only, so a
  // reference is not given out as a key.
  EXPECT_EQ(sharkssl_heldKeyForm(out, out_len, ref, sizeof ref, &again, &again_len), -1);
  EXPECT_EQ(sharkssl_privateKeyInfo(out, out_len, &again, &again_len), -1);
  sharkssl_free(out);
  sharkssl_free(form);
}
