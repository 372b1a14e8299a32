// The DTLS layer against an mbed TLS DTLS server of the test's own, records
// passed in memory: the PSK handshake with TLS_PSK_WITH_AES_128_CCM_8, data
// both ways once it is done, a wrong key refused, a forced reset, and the
// address records under it.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>

#include "dtls_abstraction.h"
#include "lwm2m_agent_env.h"
#include "network_abstraction.h"

namespace {

using bytes = std::vector<uint8_t>;
// One element is one datagram, so record boundaries survive as they would on UDP. The queues are
// global and outlive a test, hence the clear at the start of each test that uses them.
std::deque<bytes> g_to_server, g_to_client;

// Installed as the layer's raw sender. The bytes are copied because the caller's buffer is not
// ours to keep, and 1 reports success.
int to_server(NetworkSocket *, const net_address *, const uint8_t *d, int n) {
  g_to_server.emplace_back(d, d + n);
  return 1;
}

// mbed TLS keeps pointers to these members and to the object itself as the callbacks' context, so
// a server must not be copied or moved once built; the helpers take it by reference.
struct psk_server {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_timing_delay_context timer;
  // mbed TLS stores the pointer and not the list, so it has to live as long as the configuration.
  // The 0 ends it.
  const int suites[2] = {MBEDTLS_TLS_PSK_WITH_AES_128_CCM_8, 0};
  // The latest handshake result, printed when the handshake does not finish.
  int last = 0;

  static int send(void *, const unsigned char *b, size_t n) {
    g_to_client.emplace_back(b, b + n);
    return (int)n;
  }
  static int recv(void *, unsigned char *b, size_t n) {
    // Tells mbed TLS that no data is there yet, so the handshake call returns to pump instead of
    // waiting.
    if (g_to_server.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    bytes d = g_to_server.front();
    g_to_server.pop_front();
    // The datagram is already off the queue here, so one that is too long is dropped and not
    // offered again.
    if (d.size() > n) return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
    memcpy(b, d.data(), d.size());
    return (int)d.size();
  }
  explicit psk_server(const std::string &key) {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_ciphersuites(&conf, suites);
    mbedtls_ssl_conf_psk(&conf, (const unsigned char *)key.data(), key.size(), (const unsigned char *)"node-1", 6);
    // Without cookie callbacks the server skips the HelloVerifyRequest round and answers the first
    // ClientHello directly, so no client transport identity is needed.
    mbedtls_ssl_conf_dtls_cookies(&conf, nullptr, nullptr, nullptr);
    mbedtls_ssl_setup(&ssl, &conf);
    mbedtls_ssl_set_bio(&ssl, this, send, recv, nullptr);
    // DTLS handshakes need these callbacks for their retransmission timer; mbed TLS refuses to
    // start one without them.
    mbedtls_ssl_set_timer_cb(&ssl, &timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
  }
  // Users go before what they use: the session before its configuration, the generator before its
  // entropy source.
  ~psk_server() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  bool done() const { return ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER; }
  // Does nothing once the handshake is over, so that application records stay queued for
  // mbedtls_ssl_read.
  void step() {
    if (!done()) last = mbedtls_ssl_handshake(&ssl);
  }
};

// Runs both sides until neither has anything left to say.
void pump(psk_server &srv, net_address *peer, std::vector<std::string> *plain = nullptr) {
  // The limit ends an exchange in which the two sides would keep answering each other.
  for (int round = 0; round < 50; ++round) {
    // Taken before the queues are drained: a round that found both empty is the last.
    bool moved = !g_to_server.empty() || !g_to_client.empty();
    while (!g_to_server.empty() && !srv.done()) srv.step();
    while (!g_to_client.empty()) {
      bytes rec = g_to_client.front();
      g_to_client.pop_front();
      uint8_t out[DTLS_BUFFER_SIZE];
      int n = 0;
      // Handshake records also pass through here. They produce replies through to_server but no
      // plaintext, so only application data is collected.
      if (DTLS_Decrypt(peer, rec.data(), (int)rec.size(), out, sizeof out, &n, nullptr) && plain)
        plain->emplace_back((const char *)out, (size_t)n);
    }
    if (!moved) break;
  }
}

// Made directly and not through NetworkAddress_Resolve, so the secure flag and the first reference
// are set by hand. NetworkAddress_Free gives that reference back. The identity matches the
// server's, which leaves the key as the only difference between tests.
net_address *psk_peer(const std::string &key) {
  net_address *a = NetworkAddress_New("192.0.2.10", 5684);
  a->secure = 1;
  a->refs = 1;
  NetworkAddress_SetPSK(a, "node-1", (const uint8_t *)key.data(), (int)key.size());
  return a;
}

const std::string k_key = "0123456789abcdef";

TEST(DmDtls, PskHandshakeThenDataBothWays) {
  lat::boot([] {
    g_to_server.clear(), g_to_client.clear();
    dtls_reset_state();
    DTLS_Init();
    DTLS_SetRawSend(to_server);
    psk_server srv(k_key);
    net_address *peer = psk_peer(k_key);
    uint8_t out[DTLS_BUFFER_SIZE];
    int n = 0;
    EXPECT_FALSE(DTLS_Encrypt(peer, (const uint8_t *)"hello", 5, out, sizeof out, &n, nullptr))
        << "the first datagram starts the handshake and is not sent";
    // Exactly one datagram, the ClientHello, went out through the raw sender.
    EXPECT_EQ(g_to_server.size(), 1u);
    pump(srv, peer);
    // mbed TLS errors are negative, so the sign is turned for the message.
    ASSERT_TRUE(srv.done()) << -srv.last;
    ASSERT_TRUE(DTLS_IsConnected(peer));
    ASSERT_TRUE(DTLS_Encrypt(peer, (const uint8_t *)"hello", 5, out, sizeof out, &n, nullptr));
    EXPECT_TRUE(g_to_server.empty()) << "ciphertext goes to the caller, not the network";
    // Delivering the record is the caller's job once the session is up, so the test queues it for
    // the server itself.
    g_to_server.emplace_back(out, out + n);
    unsigned char got[64];
    int r = mbedtls_ssl_read(&srv.ssl, got, sizeof got);
    ASSERT_EQ(r, 5);
    EXPECT_EQ(std::string((const char *)got, 5), "hello");
    // The server's send callback puts the record on g_to_client, and the next pump decrypts it
    // into plain.
    mbedtls_ssl_write(&srv.ssl, (const unsigned char *)"world", 5);
    std::vector<std::string> plain;
    pump(srv, peer, &plain);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], "world");

    EXPECT_EQ(DTLS_ForceHSResume(peer), 0);
    // The reset request was accepted above; this next send finds no usable session and is refused,
    // as the very first one was.
    EXPECT_FALSE(DTLS_Encrypt(peer, (const uint8_t *)"x", 1, out, sizeof out, &n, nullptr));
    EXPECT_FALSE(DTLS_IsConnected(peer)) << "a forced reset drops the session";
    // With no connected session left, a further reset gives -1, and a null address gives -2.
    EXPECT_EQ(DTLS_ForceHSResume(peer), -1);
    EXPECT_EQ(DTLS_ForceHSResume(nullptr), -2);
    DTLS_FreeTaskSessions();
    NetworkAddress_Free(&peer);
  });
}

TEST(DmDtls, WrongPskIsRefused) {
  lat::boot([] {
    g_to_server.clear(), g_to_client.clear();
    dtls_reset_state();
    DTLS_Init();
    DTLS_SetRawSend(to_server);
    // Has the same length as the right key, so it is the content that makes the handshake fail.
    psk_server srv("another-key-0000");
    net_address *peer = psk_peer(k_key);
    uint8_t out[DTLS_BUFFER_SIZE];
    int n = 0;
    std::vector<std::string> plain;
    // Several tries show that a failed handshake does not let a later send through.
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_FALSE(DTLS_Encrypt(peer, (const uint8_t *)"hello", 5, out, sizeof out, &n, nullptr));
      pump(srv, peer, &plain);
    }
    EXPECT_FALSE(srv.done());
    EXPECT_FALSE(DTLS_IsConnected(peer));
    EXPECT_TRUE(plain.empty());
    // No call ever reported any ciphertext, so the data was not passed on in any form.
    EXPECT_EQ(n, 0);
    DTLS_FreeTaskSessions();
    NetworkAddress_Free(&peer);
  });
}

TEST(DmDtls, PeerWithoutIdentityGetsNoSession) {
  lat::boot([] {
    dtls_reset_state();
    DTLS_Init();
    DTLS_SetRawSend(to_server);
    g_to_server.clear();
    net_address *peer = NetworkAddress_New("192.0.2.11", 5684);
    peer->secure = 1;
    peer->refs = 1;
    uint8_t out[64];
    int n = 0;
    EXPECT_FALSE(DTLS_Encrypt(peer, (const uint8_t *)"x", 1, out, sizeof out, &n, nullptr));
    // The refusal comes before anything is sent: not even a ClientHello was queued.
    EXPECT_TRUE(g_to_server.empty());
    EXPECT_TRUE(lat::traced("psk identity is not set"));
    NetworkAddress_Free(&peer);
  });
}

TEST(DmNetAddress, UrisResolveIntoSharedRecords) {
  lat::boot([] {
    // The length is passed separately, and 24 covers the whole string.
    net_address *a = NetworkAddress_Resolve("coaps://[2001:db8::1]/rd", 24);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sa.family, NIMB_SOCKET_FAMILY_INET6);
    // No port in the URI means the scheme's default. It is stored in network order: 5684 is
    // 0x1634, which reads back as 0x3416 on a little-endian host.
    EXPECT_EQ(a->sa.port, (uint16_t)(5684 >> 8 | (5684 & 0xFF) << 8));
    EXPECT_TRUE(NetworkAddress_IsSecure(a));
    const char *u = "coap://127.0.0.1/rd?ep=x";
    net_address *b = NetworkAddress_Resolve(u, (int)strlen(u));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->sa.port, (uint16_t)(5683 >> 8 | (5683 & 0xFF) << 8));
    net_address *c = NetworkAddress_Resolve("coap://127.0.0.1/bs", 19);
    // The path differs, but records are shared by scheme, host and port, so this call only adds a
    // reference.
    EXPECT_EQ(c, b) << "the same authority is the same record";
    EXPECT_EQ(b->refs, 2u);
    // Drops one reference; the record stays valid for b until its own release.
    NetworkAddress_Free(&c);
    EXPECT_EQ(b->refs, 1u);
    // In turn: a foreign scheme, no host, port 0, a port above 65535 and an IPv6 bracket that is
    // never closed.
    for (const char *bad : {"http://127.0.0.1/", "coap://:5683/", "coap://127.0.0.1:0/", "coap://127.0.0.1:70000/",
                            "coap://[2001:db8::1/"})
      EXPECT_EQ(NetworkAddress_Resolve(bad, (int)strlen(bad)), nullptr) << bad;
    // One character above the limit. The call leaves the record without an identity, so the valid
    // one set next starts from a clean state.
    NetworkAddress_SetPSK(b, std::string(127, 'i').c_str(), (const uint8_t *)"k", 1);
    EXPECT_EQ(b->psk_identity, nullptr) << "an identity above 126 characters is ignored";
    NetworkAddress_SetPSK(b, "id", (const uint8_t *)"k", 1);
    EXPECT_STREQ(b->psk_identity, "id");
    PeerAddress p;
    NetworkAddress_ToPeer(b, &p);
    // The length is 28, the size of an IPv6 socket address, even though this address is IPv4.
    EXPECT_EQ(p.length, 28u);
    EXPECT_EQ(p.sa.family, NIMB_SOCKET_FAMILY_INET);
    NetworkAddress_Free(&a);
    NetworkAddress_Free(&b);
  });
}

}  // namespace
