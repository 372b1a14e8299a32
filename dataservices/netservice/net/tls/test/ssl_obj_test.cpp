// TLS objects and connections without a peer: the table limits, the
// configuration's refusals, the extended options, and the name check.
#include <gtest/gtest.h>
#include <string.h>

#include "ssl_internal.h"
#include "ssl_test_env.h"
#include "tls_peer.h"
#include "zubo_socket.h"

namespace {

using namespace ssl_test;

TEST(SslObjects, TheEleventhObjectAndConnectionAreRefused) {
  with_tls_stack([] {
    uint32_t objs[SSL_MAX_OBJECTS];
    for (uint32_t &o : objs) {
      o = SSL_obj_new(SSL_ROLE_CLIENT);
      ASSERT_NE(o, 0u);
    }
    // A full table shows as handle 0, not as a negative code, so callers must compare with 0.
    EXPECT_EQ(SSL_obj_new(SSL_ROLE_CLIENT), 0u);
    uint32_t cons[SSL_MAX_CONNECTIONS];
    for (uint32_t &c : cons) {
      // The connections all hang on the first object. The refusal below is asked for the second,
      // which has none, so the limit counts across objects.
      c = SSL_con_new(objs[0], SSL_PROTOCOL_TLS);
      ASSERT_NE(c, 0u);
    }
    EXPECT_EQ(SSL_con_new(objs[1], SSL_PROTOCOL_TLS), 0u);
    // The refusal must leave the object whole: its connections are shut down one by one further
    // down, and only then does its free answer 0.
    EXPECT_EQ(SSL_obj_free(objs[0]), -2) << "its connections still use it";
    EXPECT_EQ(SSL_shutdown(cons[3]), 0);
    EXPECT_EQ(SSL_shutdown(cons[3]), -2) << "a handle goes with its connection";
    uint32_t again = SSL_con_new(objs[1], SSL_PROTOCOL_DTLS);
    EXPECT_NE(again, 0u) << "the freed slot is taken again";
    EXPECT_EQ(SSL_con_new(objs[1], 3), 0u);
    // Flipping the lowest bit makes a handle that was never given out. Freeing it answers 0, while
    // shutting down a stale connection handle answers -2.
    EXPECT_EQ(SSL_obj_free(objs[1] ^ 1u), 0) << "an unknown handle";
    for (uint32_t c : cons) {
      if (c != cons[3]) {
        EXPECT_EQ(SSL_shutdown(c), 0);
      }
    }
    EXPECT_EQ(SSL_shutdown(again), 0);
    for (uint32_t o : objs) EXPECT_EQ(SSL_obj_free(o), 0);
    // No connection is left by now, so the 0 comes from the stale object handle and not from a
    // full table.
    EXPECT_EQ(SSL_con_new(objs[0], SSL_PROTOCOL_TLS), 0u) << "a freed object's handle is gone";
  });
}

TEST(SslObjects, ConfigurationRefusals) {
  with_tls_stack([] {
    uint32_t server = SSL_obj_new(SSL_ROLE_SERVER), client = SSL_obj_new(SSL_ROLE_CLIENT);
    uint32_t sc = SSL_con_new(server, SSL_PROTOCOL_TLS), cc = SSL_con_new(client, SSL_PROTOCOL_TLS);
    uint32_t dc = SSL_con_new(client, SSL_PROTOCOL_DTLS);
    ASSERT_NE(sc, 0u);
    ASSERT_NE(cc, 0u);
    // Each row changes one thing in a zeroed configuration, so the result hangs on that setting. A
    // length of 1000 is not one the TLS extension can negotiate (512, 1024, 2048 or 4096), so it
    // passes only with the negotiation disabled.
    struct row {
      uint32_t con;
      const char *what;
      std::function<void(SSL_config &)> set;
      int32_t result;
    } rows[] = {
        {sc, "server with SNI", [](SSL_config &c) { c.sni_name = "host", c.sni_name_len = 4; }, -2},
        {cc, "IPv4 literal SNI", [](SSL_config &c) { c.sni_name = "10.1.2.3", c.sni_name_len = 8; }, -2},
        {cc, "IPv6 literal SNI", [](SSL_config &c) { c.sni_name = "fd00::1", c.sni_name_len = 7; }, -2},
        {cc, "SNI name", [](SSL_config &c) { c.sni_name = "example.com", c.sni_name_len = 11; }, 0},
        {cc, "DTLS version on TLS", [](SSL_config &c) { c.protocol = 0xED; }, -2},
        {dc, "TLS version on DTLS", [](SSL_config &c) { c.protocol = 0x33; }, -2},
        {dc, "DTLS 1.2", [](SSL_config &c) { c.protocol = 0xED; }, 0},
        {cc, "suite outside the table", [](SSL_config &c) { c.cipher[0] = 0x1301; }, -2},
        {cc, "fragment 1000", [](SSL_config &c) { c.max_frag_len = 1000; }, -2},
        {cc, "fragment 1000 unnegotiated",
         [](SSL_config &c) { c.max_frag_len = 1000, c.max_frag_len_neg_disable = 1; }, 0},
        {cc, "fragment 2048", [](SSL_config &c) { c.max_frag_len = 2048; }, 0},
    };
    for (const row &r : rows) {
      SSL_config c{};
      r.set(c);
      EXPECT_EQ(SSL_configure(r.con, &c), r.result) << r.what;
    }
    SSL_config full{};
    for (int i = 0; i < SSL_MAX_CIPHERS; i++) full.cipher[i] = sharkssl_cipher_suites[i];
    // The suite limit needs a connection that the rows above have not configured, so that the
    // count starts from nothing.
    uint32_t fresh = SSL_con_new(client, SSL_PROTOCOL_TLS);
    EXPECT_EQ(SSL_configure(fresh, &full), 0) << "eight suites";
    SSL_config one{};
    // Entry 9 lies past entries 0 to 7 taken just before, so it is no repeat. One suite alone
    // would fit; it is refused because suites from earlier calls on the same connection still
    // count.
    one.cipher[0] = sharkssl_cipher_suites[9];
    EXPECT_EQ(SSL_configure(fresh, &one), -2) << "a ninth";
    EXPECT_EQ(SSL_configure(0x12345678u, &one), -2);
    for (uint32_t c : {sc, cc, dc, fresh}) SSL_shutdown(c);
    SSL_obj_free(server);
    SSL_obj_free(client);
  });
}

TEST(SslObjects, ExtendedOptions) {
  with_tls_stack([] {
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT), con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
    // The rows sit on the edges of the ranges: option 2 takes 60 but neither 0 nor 61, option 1
    // takes 86400 but not 86401, options 3 and 4 refuse 2, and 9 is no option at all.
    struct row {
      uint32_t option, value;
      int32_t result;
    } rows[] = {{2, 61, -2}, {2, 0, -2}, {2, 60, 0}, {1, 86401, -2}, {1, 86400, 0}, {3, 2, -2},
                {3, 1, 0},   {4, 2, -2}, {4, 0, 0},  {9, 0, -2}};
    for (const row &r : rows)
      EXPECT_EQ(SSL_Set_Extended_Option(con, r.option, &r.value, 4), r.result) << r.option << " " << r.value;
    // Option 0 takes text by its length, so the 4 here leaves out the terminator. A length of 256
    // is too long.
    EXPECT_EQ(SSL_Set_Extended_Option(con, 0, "sess", 4), 0);
    std::string long_name(256, 's');
    EXPECT_EQ(SSL_Set_Extended_Option(con, 0, long_name.c_str(), 256), -2);
    SSL_shutdown(con);
    SSL_obj_free(obj);
  });
}

TEST(SslObjects, ASocketOfTheWrongKindOrAnotherConnectionsIsRefused) {
  with_tls_stack([] {
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    uint32_t tls = SSL_con_new(obj, SSL_PROTOCOL_TLS), other = SSL_con_new(obj, SSL_PROTOCOL_TLS);
    int32_t udp = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0), tcp = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    EXPECT_EQ(SSL_fd_set(tls, udp), -2);
    EXPECT_EQ(SSL_fd_set(tls, 0x4000 | 11), -2);
    EXPECT_EQ(SSL_fd_set(tls, tcp), 0);
    // The socket itself would do, as the call before shows; it is refused only while the first
    // connection holds it.
    EXPECT_EQ(SSL_fd_set(other, tcp), -2) << "one connection a socket";
    int32_t size = 0;
    uint32_t len = sizeof size;
    ASSERT_EQ(zubo_getsockopt(tcp, 0xFFFF, ZUBO_SO_RCVBUF, &size, &len), 0);
    // The sum is 2809 bytes. 5 is the TLS record header, 1024 a fragment and 1460 the TCP payload
    // of a full Ethernet segment.
    EXPECT_GE(size, 5 + 1024 + 1460 + 320) << "room for a record beside a segment";
    // Shutting the connection down lets go of the socket without closing it, which is why the
    // other connection can take the same descriptor next and the test closes it itself.
    EXPECT_EQ(SSL_shutdown(tls), 0);
    EXPECT_EQ(SSL_fd_set(other, tcp), 0) << "the socket is free again";
    SSL_shutdown(other);
    SSL_obj_free(obj);
    zubo_socketclose(udp);
    zubo_socketclose(tcp);
  });
}

TEST(SslObjects, ASocketClosedUnderItsConnectionIsForgotten) {
  with_tls_stack([] {
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT), con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
    int32_t tcp = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    ASSERT_EQ(SSL_fd_set(con, tcp), 0);
    ASSERT_EQ(zubo_socketclose(tcp), 0);
    char b[4];
    // The connection's handle outlives its socket: these calls answer -1 for the lost socket, not
    // the -2 of an unknown handle, and the shutdown still succeeds.
    EXPECT_EQ(SSL_write(con, "x", 1), -1);
    EXPECT_EQ(SSL_read(con, b, sizeof b), -1);
    EXPECT_EQ(SSL_connect(con), -1);
    EXPECT_EQ(SSL_shutdown(con), 0);
    EXPECT_EQ(SSL_obj_free(obj), 0);
  });
}

TEST(SslVerify, NamesOfTheServerCertificate) {
  SharkSslCertInfo cert{};
  strcpy(cert.common_name, "*.example.com");
  cert.dns_count = 1;
  strcpy(cert.dns[0], "Other.Test");
  cert.uri_count = 1;
  strcpy(cert.uri[0], "coap://device.local:5683/x");
  // The wildcard covers the bare domain and one label: a.b.example.com loses only "a." and leaves
  // b.example.com, which differs. device.local matches because the URI is cut down to its host,
  // without scheme, port and path. An IP literal skips both of these and needs an exact entry.
  struct row {
    const char *name;
    int match;
  } rows[] = {{"example.com", 1},       {"a.example.com", 1}, {"A.EXAMPLE.com", 1}, {"a.b.example.com", 0},
              {"example.org", 0},       {"other.test", 1},    {"other.tes", 0},     {"device.local", 1},
              {"coap://device.local:5683/x", 1}, {"10.0.0.1", 0}};
  for (const row &r : rows) EXPECT_EQ(ssl_name_matches(&cert, r.name), r.match) << r.name;
  SharkSslCertInfo ip{};
  strcpy(ip.common_name, "10.0.0.1");
  EXPECT_EQ(ssl_name_matches(&ip, "10.0.0.1"), 1);
  EXPECT_EQ(ssl_is_ip_literal("10.0.0.1"), 1);
  // 256 passes the 255 limit of a part, and without a colon the text cannot be IPv6 either.
  EXPECT_EQ(ssl_is_ip_literal("10.0.0.256"), 0);
  // The "::" is the one gap allowed and ffff is one group; the tail is then read as a dotted quad,
  // which may follow six groups at most.
  EXPECT_EQ(ssl_is_ip_literal("::ffff:10.0.0.1"), 1);
  EXPECT_EQ(ssl_is_ip_literal("example.com"), 0);
  // One group and no "::" falls short of the eight groups needed, though the letters are
  // hexadecimal.
  EXPECT_EQ(ssl_is_ip_literal("abc:"), 0);
}

TEST(SslVerify, DatesCompareFieldByField) {
  SharkSslTime a{2049, 12, 31, 23, 59, 59}, b{2050, 1, 1, 0, 0, 0}, c{2049, 12, 31, 23, 59, 59};
  // The first field that differs decides: 2049 is below 2050, so December against January is not
  // looked at. Equal times are not before each other, so a certificate still holds in its very
  // last second.
  EXPECT_EQ(ssl_utc_before(a, b), 1);
  EXPECT_EQ(ssl_utc_before(b, a), 0);
  EXPECT_EQ(ssl_utc_before(a, c), 0);
  // Minute 58 against 59 settles it before the seconds, 60 against 59, are compared.
  SharkSslTime d{2049, 12, 31, 23, 58, 60};
  EXPECT_EQ(ssl_utc_before(d, a), 1);
}

}  // namespace

namespace {

// The request only points at the bytes of cert, which must live until the store call returns. The
// size leaves out a terminator.
int32_t store_di(const char *name, const std::string &cert) {
  ssl_cert_info info{};
  info.kind = SSL_CERT_KIND_DI_CERT;
  info.info.di.size = static_cast<uint32_t>(cert.size());
  info.info.di.buf = reinterpret_cast<const uint8_t *>(cert.data());
  return SSL_cert_convert_and_store(&info, name);
}

// Device-identity certificates: the identifier of each kind of certificate,
// a certificate that does not parse refused, and the loads kept in the
// object until it goes.
TEST(SslObjects, ADeviceIdentityCertificateGivesItsIdentifier) {
  const auto &c = tls_test::shared_creds();
  ASSERT_FALSE(c.ca.empty());
  with_tls_stack([&] {
    ASSERT_EQ(store_di("server", c.server_cert), 0);
    ASSERT_EQ(store_di("ca", c.ca), 0);
    // Storing does not parse the certificate, so this succeeds; the refusal comes when it is
    // loaded below.
    ASSERT_EQ(store_di("junk", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), 0);
    uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
    uint8_t id[SSL_DI_IDENTIFIER_LEN];
    // The fill makes bytes the call leaves alone visible: the last byte must turn from 0xEE to 0.
    // The first byte tells the kind of identifier and its text starts at the second.
    memset(id, 0xEE, sizeof id);
    ASSERT_EQ(SSL_cert_load_get_identifier(obj, id, "server"), 0);
    EXPECT_EQ(id[0], 2) << "its DNS name";
    EXPECT_STREQ(reinterpret_cast<const char *>(id + 1), "localhost");
    EXPECT_EQ(id[sizeof id - 1], 0) << "the record was zeroed first";
    ASSERT_EQ(SSL_cert_load_get_identifier(obj, id, "ca"), 0);
    EXPECT_EQ(id[0], 1) << "no alternative name: its subject";
    EXPECT_STREQ(reinterpret_cast<const char *>(id + 1), "CN=Test CA");
    // The codes tell the causes apart: -1 for a certificate that does not parse or a name with a
    // path, -4 for a name not in the store, -2 for an unknown object.
    EXPECT_EQ(SSL_cert_load_get_identifier(obj, id, "junk"), -1);
    EXPECT_EQ(SSL_cert_load_get_identifier(obj, id, "absent"), -4);
    EXPECT_EQ(SSL_cert_load_get_identifier(obj ^ 1u, id, "server"), -2);
    EXPECT_EQ(SSL_cert_load_get_identifier(obj, id, "../certs/x"), -1);
    // The list holds four: a fifth load is refused, and the object's free
    // gives every copy back (a second object loads them afresh).
    ASSERT_EQ(SSL_cert_load_get_identifier(obj, id, "server"), 0);
    ASSERT_EQ(SSL_cert_load_get_identifier(obj, id, "server"), 0);
    // The places are taken by server, ca and server twice more. A repeated name takes a place each
    // time, while the failed loads above took none.
    EXPECT_EQ(SSL_cert_load_get_identifier(obj, id, "server"), -1);
    EXPECT_EQ(SSL_obj_free(obj), 0);
    // Counted after the first object is freed, so a copy still held would leave the count
    // unchanged at the next load instead of raising it by one.
    const uint32_t before = km().decryptions;
    uint32_t obj2 = SSL_obj_new(SSL_ROLE_CLIENT);
    ASSERT_EQ(SSL_cert_load_get_identifier(obj2, id, "server"), 0);
    EXPECT_EQ(km().decryptions, before + 1) << "the shared copy went with the first object";
    EXPECT_EQ(SSL_obj_free(obj2), 0);
  });
}

}  // namespace
