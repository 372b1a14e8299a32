// The Spry download against real servers in the test link's namespace: a
// python3 server answering with the file, redirects (followed, looping,
// across schemes), a response without a length and one cut short; and
// openssl s_server whose certificate names another host than the URL's.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "loc_os.h"
#include "location_api.h"
#include "loc_platform.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "shark_ssl.h"
#include "loc_platform.h"
#include "spry_client.h"
#include "spry_config.h"
#include "spry_data_request.h"
#include "spry_time_request.h"
#include "ssl_test_env.h"
#include "tls_peer.h"

namespace {

using namespace ravel_spry;
constexpr const char *kLinux = "192.168.225.2";

// Paths and what they answer; the file is the duration-rewritten name.
const char *kServer = R"(
import http.server, sys
body = bytes((i * 7 + 3) % 256 for i in range(70000))
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def send(self, code, headers, data=b''):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        base = 'http://%s:%s' % (sys.argv[1], sys.argv[2])
        p = self.path
        if p == '/spry3_72h.bin': self.send(200, [('Content-Length', str(len(body)))], body)
        elif p == '/hop_72h.bin': self.send(302, [('Location', base + '/spry3.bin'), ('Content-Length', '0')])
        elif p == '/loop_72h.bin': self.send(301, [('Location', base + '/loop.bin'), ('Content-Length', '0')])
        elif p == '/cross_72h.bin': self.send(302, [('Location', 'https://' + sys.argv[1] + '/x.bin'), ('Content-Length', '0')])
        elif p == '/nolen_72h.bin':
            self.send(200, [('Connection', 'close')], b'x' * 100); self.close_connection = True
        elif p == '/short_72h.bin':
            self.send(200, [('Content-Length', '5000'), ('Connection', 'close')], b'y' * 100); self.close_connection = True
        elif p == '/busy_72h.bin': self.send(503, [('Content-Length', '0')])
        elif p == '/big_72h.bin':
            self.send(200, [('Content-Length', '3000000'), ('Connection', 'close')], b'z' * 1000); self.close_connection = True
        elif p == '/spry3c_72h.bin': self.send(200, [('Content-Length', '6')], b'secret')
        else: self.send(404, [('Content-Length', '0')])
s = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), H)
if len(sys.argv) > 4:
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
print('listening', flush=True)
s.serve_forever()
)";

class SpryDownloadPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
  }
  void run(const std::function<void(net_link::tap_link &)> &body) {
    net_link::tap_link link;
    ASSERT_TRUE(link.ok());
    kt::options o;
    o.clock = BOARD_CLOCK_REAL;
    ssl_test::with_tls_stack(
        [&] {
          location_reset_state();
          link.attach();
          ASSERT_EQ(net_test::set_ecm5_addr(), 0);
          body(link);
          link.detach();
        },
        o);
  }
};

// The CA list file as the store keeps CA lists (the TLS engine's list form).
std::string ca_list_file(const std::string &pem) {
  SharkSslCAListBuilder *b = SharkSslCAListBuilder_constructor();
  uint8_t *list = nullptr;
  size_t length = 0;
  std::string out;
  if (b && SharkSslCAListBuilder_add(b, reinterpret_cast<const uint8_t *>(pem.data()), pem.size()) == 0 &&
      SharkSslCAListBuilder_list(b, &list, &length) == 0 && list)
    out.assign(reinterpret_cast<const char *>(list), length);
  if (list) sharkssl_free(list);
  if (b) SharkSslCAListBuilder_destructor(b);
  return out;
}

std::string text(const StringBuffer &b) { return std::string(b.data(), b.length()); }

std::string expected_body() {
  std::string b(70000, 0);
  for (size_t i = 0; i < b.size(); i++) b[i] = (char)((i * 7 + 3) % 256);
  return b;
}

TEST_F(SpryDownloadPeer, TheFileComesWholeAndEveryBadAnswerGivesItsStatus) {
  const auto &c = tls_test::shared_creds();
  std::ofstream(c.dir.file("spry_server.py")) << kServer;
  run([&](net_link::tap_link &link) {
    tls_test::peer srv("ip netns exec " + link.ns() + " python3 -u " + c.dir.file("spry_server.py") + " " + kLinux +
                       " 8089");
    SpryConfig config("/location/none.conf");
    SpryNvItems nv;
    SpryDataRequest request(&config, &nv, nullptr);
    const std::string base = std::string("http://") + kLinux + ":8089";
    ASSERT_TRUE(srv.wait_for("listening")) << srv.text();
    StringBuffer body;
    const int32_t rc = request.downloadWithRedirects((base + "/spry3.bin").c_str(), 0, 0, body);
    ASSERT_EQ(rc, SPRY_DOWNLOAD_SUCCESS) << srv.text();
    EXPECT_EQ(text(body), expected_body());
    EXPECT_EQ(nv.imageVersions(), kSpryImageVersions) << "stored after the download";
    const struct {
      const char *path;
      int32_t want;
    } rows[] = {
        {"/hop.bin", SPRY_DOWNLOAD_SUCCESS},
        {"/loop.bin", SPRY_DOWNLOAD_BAD_RESPONSE},
        {"/cross.bin", SPRY_DOWNLOAD_CROSS_REDIRECT},
        {"/nolen.bin", SPRY_DOWNLOAD_BAD_RESPONSE},
        {"/short.bin", SPRY_DOWNLOAD_BAD_RESPONSE},
        {"/big.bin", SPRY_DOWNLOAD_BAD_RESPONSE},
        {"/busy.bin", SPRY_DOWNLOAD_HTTP_SERVER_ERROR},
        {"/missing.bin", SPRY_DOWNLOAD_HTTP_CLIENT_ERROR},
    };
    for (const auto &r : rows) {
      StringBuffer b;
      EXPECT_EQ(request.downloadWithRedirects((base + r.path).c_str(), 0, 0, b), r.want) << r.path;
      if (r.want == SPRY_DOWNLOAD_SUCCESS) {
        EXPECT_EQ(text(b), expected_body());
      }
    }
    StringBuffer b;
    EXPECT_EQ(request.downloadWithRedirects("ftp://x/spry3.bin", 0, 0, b), SPRY_DOWNLOAD_BAD_URL);
    EXPECT_EQ(request.downloadWithRedirects("http://hostonly", 0, 0, b), SPRY_DOWNLOAD_BAD_URL);
    EXPECT_EQ(request.downloadWithRedirects((std::string("http://") + kLinux + ":8090/spry3.bin").c_str(), 0, 0, b),
              SPRY_DOWNLOAD_CONNECT_FAILED);
  });
}

// The client's server loop in its random order: a redirect loop and a body
// over 2 MiB each move it on to the next, so the file always comes whole;
// each attempt counts against the daily throttle (two a server), until
// every server is refused and the result is 7. A server that is down is no
// attempt. The engine names three servers at most, so the down one has a
// list of its own.
TEST_F(SpryDownloadPeer, TheClientMovesPastBadServersToTheFileUntilTheThrottleRefusesThemAll) {
  const auto &c = tls_test::shared_creds();
  std::ofstream(c.dir.file("spry_server.py")) << kServer;
  run([&](net_link::tap_link &link) {
    tls_test::peer srv("ip netns exec " + link.ns() + " python3 -u " + c.dir.file("spry_server.py") + " " + kLinux +
                       " 8089");
    ASSERT_TRUE(srv.wait_for("listening")) << srv.text();
    const std::string base = std::string("http://") + kLinux + ":8089";
    const std::string down = std::string("http://") + kLinux + ":8090/spry3.bin";
    auto *client = new SpryClient();
    SpryServerList servers;
    ASSERT_TRUE(servers.push(down.c_str()));
    client->setSpryServers(servers);
    {
      StringBuffer body;
      EXPECT_EQ(client->dataRequest().downloadFromServers(0, body), SPRY_DOWNLOAD_CONNECT_FAILED);
    }
    servers.clear();
    for (const std::string &s : {base + "/loop.bin", base + "/big.bin", base + "/spry3.bin"})
      ASSERT_TRUE(servers.push(s.c_str()));
    client->setSpryServers(servers);
    for (int run = 0; run < 2; run++) {
      StringBuffer body;
      ASSERT_EQ(client->dataRequest().downloadFromServers(0, body), SPRY_DOWNLOAD_SUCCESS) << run;
      EXPECT_EQ(text(body), expected_body());
    }
    int32_t rc = SPRY_DOWNLOAD_SUCCESS;
    StringBuffer body;
    for (int run = 0; run < 8 && rc != SPRY_DOWNLOAD_THROTTLED; run++) {
      rc = client->dataRequest().downloadFromServers(0, body);
      EXPECT_NE(rc, SPRY_DOWNLOAD_SUCCESS) << "the file's server is at its limit";
      EXPECT_EQ(body.length(), 0u);
    }
    EXPECT_EQ(rc, SPRY_DOWNLOAD_THROTTLED);
    const int64_t now = loc_get_time_ms();
    SpryNvItems &nv = client->nvItems();
    EXPECT_EQ(nv.dailyCount((base + "/spry3.bin").c_str(), now), 2u);
    EXPECT_LE(nv.dailyCount((base + "/loop.bin").c_str(), now), 2u);
    EXPECT_LE(nv.dailyCount((base + "/big.bin").c_str(), now), 2u);
    EXPECT_EQ(nv.dailyCount(down.c_str(), now), 0u) << "a refused connection is no attempt";
    EXPECT_LE(nv.dailyCount("spry_request_retry", now), 6u);
    delete client;
  });
}

// An SNTP server that answers with 2027-01-01T00:00:00Z as its receive and
// transmit stamps: the time request takes that time, give or take the trip.
const char *kSntpServer = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 123))
print('listening', flush=True)
t = 1798761600 + 2208988800
while True:
    data, peer = s.recvfrom(128)
    if len(data) < 48: continue
    reply = bytes([0x24, 1, 0, 0xec]) + bytes(20) + data[40:48] + struct.pack('>II', t, 0) + struct.pack('>II', t, 0)
    s.sendto(reply, peer)
)";

TEST_F(SpryDownloadPeer, TheTimeRequestTakesTheTimeOfItsServer) {
  const auto &c = tls_test::shared_creds();
  std::ofstream(c.dir.file("sntp_server.py")) << kSntpServer;
  run([&](net_link::tap_link &link) {
    tls_test::peer srv("ip netns exec " + link.ns() + " python3 -u " + c.dir.file("sntp_server.py") + " " + kLinux);
    ASSERT_TRUE(srv.wait_for("listening")) << srv.text();
    SpryConfig config("/location/none.conf");
    SpryTimeRequest request(&config, nullptr, nullptr);
    SntpResult r;
    ASSERT_EQ(request.request(kLinux, r, nullptr), 1) << srv.text();
    const int64_t want = 1798761600000ll;
    EXPECT_NEAR((double)(int64_t)r.utcTimeMs, (double)want, 2000.0);
    EXPECT_LT(r.uncertaintyMs, 2000u);
  });
}

// TLS checks the server's certificate against the CA list of SPRY_CA_PATH
// and the URL's host: a certificate naming the address gives the file, one
// for "localhost" reached by address is refused and nothing is read.
TEST_F(SpryDownloadPeer, TlsChecksTheServersCertificateAgainstTheCaListAndTheHost) {
  const auto &c = tls_test::shared_creds();
  ASSERT_TRUE(tls_test::sh(c.dir.path, std::string("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                                   "-keyout ip.key -out ip.csr -subj '/CN=") +
                                           kLinux + "' && printf 'subjectAltName=DNS:" + kLinux +
                                           "\\n' > ip.cnf && openssl x509 -req -in ip.csr -CA ca.crt -CAkey ca.key "
                                           "-CAcreateserial -out ip.crt -days 2 -extfile ip.cnf"));
  run([&](net_link::tap_link &link) {
    ASSERT_EQ(loc_os_mkdir("/location", 0660), 0);
    const std::string list = ca_list_file(c.ca);
    ASSERT_FALSE(list.empty());
    ASSERT_TRUE(ssl_test::fs_write("/location/ca_list.bin", list));
    ssl_test::fs_write("/location/location.conf", "SPRY_CA_PATH=/location/ca_list.bin\n");
    std::ofstream(c.dir.file("spry_server.py")) << kServer;
    auto server = [&](const char *cert, const char *key, int port) {
      return "ip netns exec " + link.ns() + " python3 -u " + c.dir.file("spry_server.py") + " " + kLinux + " " +
             std::to_string(port) + " " + c.dir.file(cert) + " " + c.dir.file(key);
    };
    tls_test::peer good(server("ip.crt", "ip.key", 4443));
    tls_test::peer named(server("srv.crt", "srv.key", 4444));
    ASSERT_TRUE(good.wait_for("listening")) << good.text();
    ASSERT_TRUE(named.wait_for("listening")) << named.text();
    SpryConfig config;
    ASSERT_EQ(config.caPath(), "/location/ca_list.bin");
    SpryNvItems nv;
    SpryDataRequest request(&config, &nv, nullptr);
    StringBuffer b;
    // "spry3c" asks for TLS whatever the scheme; the duration adds "_72h".
    EXPECT_EQ(request.downloadWithRedirects((std::string("https://") + kLinux + ":4443/spry3c.bin").c_str(), 0, 0, b),
              SPRY_DOWNLOAD_SUCCESS)
        << good.text();
    EXPECT_EQ(text(b), "secret");
    b.clear();
    EXPECT_EQ(request.downloadWithRedirects((std::string("https://") + kLinux + ":4444/spry3c.bin").c_str(), 0, 0, b),
              SPRY_DOWNLOAD_TLS_FAILED)
        << named.text();
    EXPECT_EQ(b.length(), 0u);
  });
}

}  // namespace
