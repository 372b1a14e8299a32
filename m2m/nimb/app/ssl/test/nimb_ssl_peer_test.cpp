// The SSL API's handshake against openssl s_server in the test link's
// namespace, with certificates the test makes: with authentication the
// server's certificate must be trusted, name the host asked for and be
// within its dates by the module's clock; a host name goes to the server
// as its name indication, an address does not.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>

#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "nimb_os.h"
#include "nimb_ssl.h"
#include "ssl_test_env.h"
#include "time_genoff.h"
#include "time_svc.h"
#include "zubo_socket.h"


namespace {

constexpr const char *kLinux = "192.168.225.2";

// A CA and, under it, certificates for "localhost": one good for a month
// from now, one that ended on 2020-01-01, one that starts in 2035; and a
// good one under a CA the module does not know; one for the server's
// address (its common name).
bool make_creds(const std::string &dir) {
  const std::string cd = "cd '" + dir + "' && ";
  auto sh = [&](const std::string &c) { return system((cd + "{ " + c + "; } >/dev/null 2>&1").c_str()) == 0; };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  bool ok = sh("openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 30 -subj /CN=nimb-ssl-test-ca") &&
            sh("openssl req -x509 " + key + " -keyout ca2.key -out ca2.pem -days 30 -subj /CN=nimb-ssl-other-ca") &&
            sh("openssl req " + key + " -keyout srv.key -out srv.csr -subj /CN=localhost") &&
            sh("openssl req -new -key srv.key -out addr.csr -subj /CN=" + std::string(kLinux)) &&
            sh("printf 'subjectAltName=DNS:localhost\\n' > ext && : > index.txt && echo 01 > serial") &&
            sh("printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
               "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\ncommonName=supplied\\n' > ca.cnf");
  struct {
    const char *out, *ca, *start, *end;
  } certs[] = {{"good.pem", "ca", nullptr, nullptr},
               {"expired.pem", "ca", "20190101000000Z", "20200101000000Z"},
               {"future.pem", "ca", "20350101000000Z", "20360101000000Z"},
               {"unknown.pem", "ca2", nullptr, nullptr}};
  ok = ok && sh("openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in addr.csr -out addr.pem "
                "-days 30");
  for (const auto &c : certs) {
    const std::string dates =
        c.start ? std::string(" -startdate ") + c.start + " -enddate " + c.end : std::string(" -days 30");
    ok = ok && sh(std::string("openssl ca -batch -notext -config ca.cnf -cert ") + c.ca + ".pem -keyfile " + c.ca +
                  ".key -in srv.csr -extfile ext -out " + c.out + dates);
  }
  return ok;
}


int32_t connect_socket(uint16_t port) {
  int32_t fd = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
  zubo_sockaddr_in to{ZUBO_AF_INET, static_cast<uint16_t>(port << 8 | port >> 8), net_test::ip(kLinux), {}};
  if (fd < 0 || zubo_connect(fd, &to, sizeof to) != 0) return -1;
  return fd;
}

// The CA list "roots" from the test's CA.
int32_t store_roots(const std::string &pem) {
  nimb_ssl_ca_info ca{reinterpret_cast<const uint8_t *>(pem.data()), static_cast<uint32_t>(pem.size())};
  nimb_ssl_cert_info info{};
  info.ca_List.count = 1;
  info.ca_List.ca_Info[0] = &ca;
  return nimb_ssl_cert_store(NIMB_SSL_CA_LIST, info, "roots");
}

std::string slurp(const std::string &path) {
  std::string s;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char b[4096];
    for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
    fclose(f);
  }
  return s;
}

class NimbSslPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
  }
};

// Each row a server of its own (s_server -trace shows the ClientHello's
// extensions) and a handshake of a connection with authentication 1.
TEST_F(NimbSslPeer, AuthenticationRefusesCertificatesOutsideTheirDatesOrNamesAndSendsTheHostName) {
  net_link::scratch_dir dir("nimb-ssl-peer");
  ASSERT_TRUE(make_creds(dir.path)) << dir.path;
  const std::string ca = slurp(dir.path + "/ca.pem");
  ASSERT_FALSE(ca.empty());
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  alignas(8) static uint8_t memory[NIMB_OS_MEM_POOL_SIZE];
  ssl_test::with_tls_stack(
      [&] {
        ASSERT_EQ(nimb_os_mem_pool_init(memory, sizeof memory), 0u);
        link.attach();
        ASSERT_EQ(net_test::set_ecm5_addr(), 0);
        ASSERT_EQ(store_roots(ca), NIMB_SSL_OK);
        struct row {
          const char *what, *cert, *host;
          bool network_time;
          int32_t result;
          const char *sni;  // the name indication the server saw, null: none
        } rows[] = {
            {"valid", "good.pem", "localhost", true, NIMB_SSL_OK, "localhost"},
            {"expired", "expired.pem", "localhost", true, NIMB_SSL_FAILURE, "localhost"},
            {"not yet valid", "future.pem", "localhost", true, NIMB_SSL_FAILURE, "localhost"},
            {"wrong host", "good.pem", "otherhost", true, NIMB_SSL_FAILURE, "otherhost"},
            {"unknown CA", "unknown.pem", "localhost", true, NIMB_SSL_FAILURE, "localhost"},
            {"the server's address as the name", "good.pem", kLinux, true, NIMB_SSL_FAILURE, nullptr},
            {"no host: the socket's peer address is the name", "good.pem", nullptr, true, NIMB_SSL_FAILURE, nullptr},
            {"no host, a certificate of the peer address", "addr.pem", nullptr, true, NIMB_SSL_OK, nullptr},
            {"dates not judged before the network's time", "good.pem", "localhost", false, NIMB_SSL_FAILURE,
             "localhost"},
        };
        uint16_t port = 4460;
        for (const row &r : rows) {
          SCOPED_TRACE(r.what);
          ssl_test::module_clock clock;
          if (r.network_time) clock.network_time();
          port++;
          net_link::ns_process srv(link.ns(), dir.path + "/" + std::to_string(port) + ".log",
                                   {"/usr/bin/openssl", "s_server", "-accept", std::string(kLinux) + ":" +
                                    std::to_string(port), "-cert", dir.path + "/" + r.cert, "-key",
                                    dir.path + "/srv.key", "-tls1_2", "-naccept", "1", "-rev", "-trace"});
          ASSERT_TRUE(srv.says("ACCEPT")) << srv.text();
          nimb_ssl_ctxt ctxt = nimb_ssl_create_ctxt();
          ASSERT_NE(ctxt, nullptr);
          ASSERT_EQ(nimb_ssl_cert_load(ctxt, NIMB_SSL_CA_LIST, "roots"), NIMB_SSL_OK);
          const uint8_t suites[] = {36};  // ECDHE-ECDSA-AES128-GCM-SHA256
          int32_t result = 99;
          nimb_ssl_config config = nimb_ssl_create_config({NIMB_SSL_TLS_1_2, 1, suites, 1}, &result);
          ASSERT_NE(config, nullptr);
          const int32_t fd = connect_socket(port);
          ASSERT_GE(fd, 0);
          nimb_ssl_connection con = nimb_ssl_secure_socket_host(config, ctxt, fd, r.host, &result);
          ASSERT_NE(con, nullptr);
          EXPECT_EQ(nimb_ssl_connect(con), r.result) << srv.text();
          if (r.result == NIMB_SSL_OK) {
            EXPECT_EQ(nimb_ssl_write(con, "gnop\n", 5), 5);
            char back[16] = {};
            int32_t got = 0;
            while (got < 4) {
              const int32_t n = nimb_ssl_read(con, back + got, static_cast<int32_t>(sizeof back - 1) - got);
              if (n <= 0) break;
              got += n;
            }
            EXPECT_EQ(std::string(back, 4), "pong");
            nimb_ssl_shutdown(con);
          } else {
            // Refused at the handshake: nothing reached the server.
            EXPECT_EQ(srv.text().find("gnop"), std::string::npos);
          }
          ASSERT_TRUE(srv.says("ClientHello")) << srv.text();
          // The extension's bytes are dumped on the line after its header.
          const std::string trace = srv.text();
          const size_t ext = trace.find("extension_type=server_name(0)");
          EXPECT_EQ(ext != std::string::npos, r.sni != nullptr) << trace;
          if (r.sni && ext != std::string::npos) {
            const size_t line = trace.find('\n', ext) + 1, end = trace.find('\n', line);
            EXPECT_NE(trace.substr(line, end - line).find(r.sni), std::string::npos) << trace;
          }
          zubo_socketclose(fd);
          EXPECT_EQ(nimb_ssl_delete_config(config), 0);
          nimb_ssl_delete_ctxt(ctxt);
        }
        link.detach();
      },
      o);
}

}  // namespace
