// TLS in the image end to end: a module brings a data call up, puts the CA
// certificate the user gave into the certificate store (sealed under
// lockboxapp's key) and completes a TLS 1.2 handshake through the modem
// peer's gateway with `openssl s_server` on the host's loopback; a server
// whose certificate another CA signed is refused. The same through the
// nimb API's SSL family on a socket of its socket family; HTTPS and MQTT
// over TLS (mosquitto) through the same path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_port.h"
#include "system_boot.h"
#include "zubo_httpc.h"
#include "zubo_ssl.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using sysboot::bytes;
using sysboot::get;
using sysboot::put;
using sysboot::read_file;
using sysboot::word;

bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and a server certificate for "localhost" under it (EC P-256).
bool make_creds(const std::string &dir, const std::string &ca_name) {
  const std::string d = "'" + dir + "'";
  return sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key" +
            " -out ca.pem -days 30 -subj '/CN=" + ca_name + "'") &&
         sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key" +
            " -out srv.csr -subj /CN=localhost") &&
         sh("cd " + d + " && printf 'subjectAltName=DNS:localhost\\n' > ext && openssl x509 -req -in srv.csr" +
            " -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 30 -extfile ext");
}

// `openssl s_server` on loopback, in dir: by default reversing each line,
// for one connection; "-WWW" serves dir's files.
struct s_server {
  pid_t pid = -1;
  std::string log;
  bool start(const std::string &dir, uint16_t port, const std::string &mode = "-rev -naccept 1",
             const std::string &cert = "srv.pem") {
    log = dir + "/s_server.log";
    const std::string cmd = "cd '" + dir + "' && exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                            " -cert " + cert + " -key srv.key -tls1_2 " + mode + " > '" + log + "' 2>&1";
    const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return false;
    // Ready once it says it accepts.
    for (int i = 0; i < 2000; i++) {
      const bytes b = read_file(log);
      if (std::string(b.begin(), b.end()).find("ACCEPT") != std::string::npos) return true;
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) return false;
      usleep(5000);
    }
    return false;
  }
  std::string text() const {
    const bytes b = read_file(log);
    return std::string(b.begin(), b.end());
  }
  ~s_server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

harness::image_result boot(const std::string &state, const std::string &done = "tls_call_app: done") {
  return harness::run_image_acting({"--clock", "real", "--for", "120s", "--console", "--state", state}, {done},
                                   {[](int pid, const std::string &) { kill(pid, SIGTERM); }});
}

// The modem reports the network's time of day (the host's, in ms since
// 1980-01-06) after its time service's start, so the module can judge the
// dates of a server's certificate.
void network_time(const std::string &state) {
  fs::create_directories(state + "/modem");
  const long long since_1980_ms = (static_cast<long long>(time(nullptr)) - 315964800) * 1000;
  FILE *f = fopen((state + "/modem/scenario").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "time.offset_ms %lld\n", since_1980_ms);
  fclose(f);
}

// Signs srv.csr of dir with dir's CA into out, valid from start to end
// (openssl ca's -startdate/-enddate forms, YYYYMMDDHHMMSSZ).
bool sign_dated(const std::string &dir, const std::string &out, const std::string &start, const std::string &end) {
  const std::string d = "cd '" + dir + "' && ";
  return sh(d + "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
                "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\ncommonName=supplied\\n' > ca.cnf && "
                ": > index.txt && echo 01 > serial && openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile "
                "ca.key -in srv.csr -extfile ext -out " +
            out + " -startdate " + start + " -enddate " + end);
}

// The firmware, lockboxapp's images and one sample with its settings and
// the CA certificate the user left for it; the network's time.
void install(const std::string &state, const std::string &app, uint16_t port, const std::string &ca_pem) {
  network_time(state);
  ASSERT_EQ(put(state, read_file(HX_TESSERA_IMAGE), "/firmware/image/tessera.mbn"), 0);
  ASSERT_EQ(put(state, read_file(HX_LOCKBOX_IMAGE), "/firmware/image/lockboxapp32.mbn"), 0);
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/" + app + ".mbn"), "/datatx/" + app + ".mbn"), 0);
  const std::string list = app + ".mbn", ini = "port=" + std::to_string(port) + "\n";
  ASSERT_EQ(put(state, bytes(list.begin(), list.end()), "/datatx/oem_app_path.ini"), 0);
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/datatx/" + app + ".ini"), 0);
  ASSERT_EQ(put(state, read_file(ca_pem), "/datatx/" + app + "_ca.pem"), 0);
}

bool contains(const bytes &hay, const std::string &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(ImageTls, AModulesHandshakeIsCheckedAgainstTheStoredCaAndAnUntrustedServerIsRefused) {
  const std::string state = harness::fresh_state_dir("image-tls");
  const std::string good = state + "-good", other = state + "-other";
  fs::create_directories(good);
  fs::create_directories(other);
  ASSERT_TRUE(make_creds(good, "Image Test Root"));
  ASSERT_TRUE(make_creds(other, "Some Other Root"));
  const uint16_t port = harness::free_loopback_port(SOCK_STREAM);
  ASSERT_NE(port, 0);
  install(state, "tls_call_app", port, good + "/ca.pem");
  {
    s_server srv;
    ASSERT_TRUE(srv.start(good, port));
    harness::image_result r = boot(state);
    ASSERT_NE(r.console.find("tls_call_app: done"), std::string::npos) << r.console;
    const bytes out = get(state, "/datatx/tls_call_app.out");
    ASSERT_EQ(out.size(), 32u) << r.console;
    EXPECT_EQ(word(out, 0), 0u) << "the CA list stored";
    EXPECT_EQ(word(out, 1), 0u) << "the call started";
    EXPECT_EQ((int32_t)word(out, 2), SSL_OK_HS) << srv.text();
    EXPECT_EQ(word(out, 3), 5u) << "the line written";
    EXPECT_EQ(word(out, 4), 1u) << "the server's answer came back";
    EXPECT_NE(srv.text().find("Protocol version: TLSv1.2"), std::string::npos) << srv.text();
  }
  // The CA's DER (its name in the clear) is on flash only sealed: not in
  // the store's file, nor anywhere in the NAND image.
  const bytes item = get(state, "/datatx/private/ssl/ca_lists/root");
  ASSERT_FALSE(item.empty());
  EXPECT_FALSE(contains(item, "Image Test Root"));
  EXPECT_FALSE(contains(read_file(state + "/nand.img"), "Image Test Root"));
  EXPECT_TRUE(get(state, "/datatx/tls_call_app_ca.pem").empty()) << "the plain copy is removed";
  // The next boot keeps the stored list; a server under another CA fails
  // the check and no data is exchanged.
  {
    s_server srv;
    ASSERT_TRUE(srv.start(other, port));
    const std::string said = "tls_call_app: failed: the TLS handshake (the server's certificate against \"root\", "
                             "its name \"localhost\"), result " + std::to_string(SSL_ERR_NOT_VERIFIED);
    harness::image_result r = boot(state, said);
    ASSERT_NE(r.console.find(said), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("tls_call_app: done"), std::string::npos) << r.console;
    const bytes out = get(state, "/datatx/tls_call_app.out");
    ASSERT_EQ(out.size(), 32u) << r.console;
    EXPECT_EQ(word(out, 0), 1u) << "no new CA file: the stored list is used";
    EXPECT_EQ((int32_t)word(out, 2), SSL_ERR_NOT_VERIFIED) << srv.text();
    EXPECT_NE(word(out, 3), 5u) << "nothing is written to an unverified server";
    EXPECT_EQ(word(out, 4), 0u);
  }
  fs::remove_all(state);
  fs::remove_all(good);
  fs::remove_all(other);
}

// Pieces of a key's secret part (32 bytes each, from the private exponent
// on: past the modulus and the exponent of its PKCS #1 DER).
std::vector<std::string> secret_windows(const bytes &der) {
  std::vector<std::string> w;
  for (size_t at = 300; at + 32 <= der.size(); at += 150) w.emplace_back(der.begin() + at, der.begin() + at + 32);
  return w;
}

// Searches the readable memory of a running process for any of needles: 1
// found, 0 none, -1 the search failed.
int in_memory(int pid, const std::vector<std::string> &needles) {
  const bytes maps = read_file("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (maps.empty() || mem < 0) return -1;
  std::string text(maps.begin(), maps.end());
  std::vector<uint8_t> chunk((1 << 20) + 64);
  size_t searched = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    unsigned long a = 0, b = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &a, &b, perms) != 3 || perms[0] != 'r') continue;
    // The sanitizers' shadow and reserved ranges are vast and empty.
    if (b - a > (256ul << 20) || line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
      continue;
    for (unsigned long p = a; p < b;) {
      const size_t want = std::min<unsigned long>(b - p, chunk.size());
      const ssize_t n = pread64(mem, chunk.data(), want, (off64_t)p);
      if (n <= 0) break;
      searched += (size_t)n;
      for (const std::string &needle : needles)
        if (memmem(chunk.data(), (size_t)n, needle.data(), needle.size())) {
          close(mem);
          return 1;
        }
      // The next piece overlaps by a needle's length.
      p += (size_t)n > 64 ? (size_t)n - 64 : (size_t)n;
      if ((size_t)n < want) break;
    }
  }
  close(mem);
  return searched ? 0 : -1;
}

// A client certificate for a server that asks for one: the module stores
// the certificate and RSA key a user left for it, the key goes into
// lockboxapp and the stored item keeps only its blob; the handshake's
// CertificateVerify is signed there and the server takes the certificate.
// While the image runs no piece of the key's secret part is in its memory,
// nor on its flash or in the secure world's files; the plain files are
// gone. The next boot loads the stored certificate again and signs anew.
TEST(ImageTls, AClientCertificateWhoseKeyStaysInLockboxappIsTakenByTheServer) {
  const std::string state = harness::fresh_state_dir("image-tls-client");
  const std::string creds = state + "-creds";
  fs::create_directories(creds);
  ASSERT_TRUE(make_creds(creds, "Image Client Root"));
  const std::string d = "cd '" + creds + "' && ";
  ASSERT_TRUE(sh(d + "openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj '/CN=image client'"));
  ASSERT_TRUE(sh(d + "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 30"));
  ASSERT_TRUE(sh(d + "openssl rsa -in cli.key -outform DER -traditional -out cli.der"));
  const std::vector<std::string> secret = secret_windows(read_file(creds + "/cli.der"));
  ASSERT_GE(secret.size(), 5u);
  const uint16_t port = harness::free_loopback_port(SOCK_STREAM);
  ASSERT_NE(port, 0);
  install(state, "tls_call_app", port, creds + "/ca.pem");
  ASSERT_EQ(put(state, read_file(creds + "/cli.pem"), "/datatx/tls_call_app_cert.pem"), 0);
  ASSERT_EQ(put(state, read_file(creds + "/cli.key"), "/datatx/tls_call_app_key.pem"), 0);
  for (const uint32_t stored : {0u, 1u}) {
    s_server srv;
    ASSERT_TRUE(srv.start(creds, port, "-rev -naccept 1 -Verify 1 -CAfile ca.pem"));
    int memory = -2;
    harness::image_result r = harness::run_image_acting(
        {"--clock", "real", "--for", "120s", "--console", "--state", state}, {"tls_call_app: done"},
        {[&](int pid, const std::string &) {
          memory = in_memory(pid, secret);
          kill(pid, SIGTERM);
        }});
    ASSERT_NE(r.console.find("tls_call_app: done"), std::string::npos) << r.console;
    const bytes out = get(state, "/datatx/tls_call_app.out");
    ASSERT_EQ(out.size(), 32u) << r.console;
    EXPECT_EQ(word(out, 5), stored) << "the client certificate stored (1: the stored one kept)";
    EXPECT_EQ(word(out, 6), 0u) << "the client certificate loaded";
    EXPECT_EQ((int32_t)word(out, 2), SSL_OK_HS) << srv.text();
    EXPECT_EQ(word(out, 4), 1u) << "the server's answer came back";
    EXPECT_NE(srv.text().find("Peer certificate: CN = image client"), std::string::npos) << srv.text();
    EXPECT_EQ(memory, 0) << "a piece of the key in the image's memory (-1: the search failed)";
  }
  EXPECT_TRUE(get(state, "/datatx/tls_call_app_key.pem").empty()) << "the plain key is removed";
  EXPECT_TRUE(get(state, "/datatx/tls_call_app_cert.pem").empty());
  const bytes item = get(state, "/datatx/private/ssl/certs/client");
  ASSERT_FALSE(item.empty());
  const bytes nand = read_file(state + "/nand.img");
  ASSERT_FALSE(nand.empty());
  for (const std::string &w : secret) {
    EXPECT_FALSE(contains(item, w));
    EXPECT_FALSE(contains(nand, w)) << "a piece of the key on the flash";
  }
  for (const auto &e : fs::recursive_directory_iterator(state)) {
    if (!e.is_regular_file()) continue;
    const bytes data = read_file(e.path().string());
    for (const std::string &w : secret) EXPECT_FALSE(contains(data, w)) << e.path();
  }
  fs::remove_all(state);
  fs::remove_all(creds);
}

// HTTPS in the image: a module's GET of 1 MiB over TLS 1.2 through the data
// call comes back byte-exact, the server checked against the stored CA list,
// its name (sent as the name indication) and its dates by the module's clock
// (the session's TLS connection is made on the module's object and driven
// by the client's own task). A body this long keeps the receive window
// closed between the client's deliveries: a pause that waited for some other
// wake-up stalled it. A certificate that ended on 2020-01-01 or begins in
// 2035 is refused at the handshake and nothing is fetched.
TEST(ImageHttps, AFileComesBackByteExactOverTlsAndACertificateOutsideItsDatesIsRefused) {
  const std::string state = harness::fresh_state_dir("image-https");
  const std::string creds = state + "-creds";
  fs::create_directories(creds);
  ASSERT_TRUE(make_creds(creds, "Image Https Root"));
  ASSERT_TRUE(sign_dated(creds, "expired.pem", "20190101000000Z", "20200101000000Z"));
  ASSERT_TRUE(sign_dated(creds, "future.pem", "20350101000000Z", "20360101000000Z"));
  bytes big(1 << 20);
  uint32_t x = 0x12345678u;
  for (uint8_t &b : big) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  {
    FILE *f = fopen((creds + "/big.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(big.data(), 1, big.size(), f), big.size());
    fclose(f);
  }
  const uint16_t port = harness::free_loopback_port(SOCK_STREAM);
  ASSERT_NE(port, 0);
  install(state, "https_app", port, creds + "/ca.pem");
  const struct {
    const char *what, *cert;
    bool fetched;
  } rows[] = {{"valid", "srv.pem", true}, {"ended on 2020-01-01", "expired.pem", false},
              {"begins in 2035", "future.pem", false}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    s_server srv;
    ASSERT_TRUE(srv.start(creds, port, "-WWW -trace", row.cert));
    const std::string said = row.fetched ? "https_app: done: got 1048576 bytes of /big.bin"
                                         : "https_app: failed: the TLS connection to the server";
    harness::image_result r = boot(state, said);
    ASSERT_NE(r.console.find(said), std::string::npos) << r.console;
    const bytes out = get(state, "/datatx/https_app.out");
    ASSERT_EQ(out.size(), 32u) << r.console;
    EXPECT_EQ(word(out, 0), row.fetched ? 0u : 1u) << "the CA list stored (1: the stored one used)";
    EXPECT_EQ(word(out, 1), 0u) << "the call started";
    EXPECT_NE(word(out, 2), 0u) << "a session";
    // The name indication is the first extension s_server's trace dumps.
    const std::string trace = srv.text();
    const size_t sni = trace.find("extension_type=server_name(0)");
    ASSERT_NE(sni, std::string::npos) << trace.substr(0, 4000);
    EXPECT_NE(trace.substr(sni, 200).find("localhost"), std::string::npos) << trace.substr(sni, 200);
    if (row.fetched) {
      EXPECT_EQ(word(out, 3), 0u) << "the handshake";
      EXPECT_EQ(word(out, 4), 0u) << "the request";
      EXPECT_EQ((int32_t)word(out, 5), HTTPC_RX_FINISHED);
      EXPECT_EQ(word(out, 6), 200u);
      EXPECT_EQ(word(out, 7), big.size());
      EXPECT_TRUE(get(state, "/datatx/https_app.bin") == big) << "the body on the module's file system";
    } else {
      EXPECT_NE(word(out, 3), 0u) << "the handshake refused";
      EXPECT_EQ(word(out, 7), 0u) << "no body";
    }
  }
  fs::remove_all(state);
  fs::remove_all(creds);
}

// MQTT over TLS in the image: a module subscribes and publishes through
// mosquitto's TLS listener on the host's loopback, its own message comes
// back through the broker, and its retained answer is there for a host
// client that checks the broker with the same CA. A broker whose
// certificate ended on 2020-01-01 or begins in 2035 is refused at the
// connect and nothing is published.
TEST(ImageMqtts, AModulePublishesAndReceivesThroughMosquittoOverTlsAndRefusesABrokerOutsideItsDates) {
  const std::string state = harness::fresh_state_dir("image-mqtts");
  const std::string creds = state + "-creds";
  fs::create_directories(creds);
  ASSERT_TRUE(make_creds(creds, "Image Mqtts Root"));
  ASSERT_TRUE(sign_dated(creds, "expired.pem", "20190101000000Z", "20200101000000Z"));
  ASSERT_TRUE(sign_dated(creds, "future.pem", "20350101000000Z", "20360101000000Z"));
  const uint16_t port = harness::free_loopback_port(SOCK_STREAM);
  ASSERT_NE(port, 0);
  install(state, "mqtts_app", port, creds + "/ca.pem");
  struct process {
    pid_t pid = -1;
    ~process() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  };
  const struct {
    const char *what, *cert;
    bool published;
  } rows[] = {{"valid", "srv.pem", true}, {"ended on 2020-01-01", "expired.pem", false},
              {"begins in 2035", "future.pem", false}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string conf = "persistence false\nuser root\nlistener " + std::to_string(port) +
                             " 127.0.0.1\nallow_anonymous true\ncafile " + creds + "/ca.pem\ncertfile " + creds + "/" +
                             row.cert + "\nkeyfile " + creds + "/srv.key\n";
    {
      FILE *f = fopen((creds + "/mosquitto.conf").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(conf.c_str(), f);
      fclose(f);
    }
    process broker;
    const std::string log = creds + "/mosquitto.log";
    const std::string cmd = "exec mosquitto -v -c '" + creds + "/mosquitto.conf' > '" + log + "' 2>&1";
    const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&broker.pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    auto text = [&] {
      const bytes b = read_file(log);
      return std::string(b.begin(), b.end());
    };
    bool up = false;
    for (int i = 0; i < 2000 && !up; i++) {
      // Ready once it runs: its listener open and its certificate loaded.
      up = text().find(" running") != std::string::npos;
      if (!up) usleep(5000);
    }
    ASSERT_TRUE(up) << text();
    // It says what it did, or which call failed and its result, never done
    // after a failure.
    harness::image_result r = boot(state, row.published ? "mqtts_app: done" : "mqtts_app: failed");
    const std::string said = row.published ? "mqtts_app: done: connected to 10.0.2.2:" + std::to_string(port)
                                           : "mqtts_app: failed: the TLS connection to the broker";
    const size_t at = r.console.find(said);
    ASSERT_NE(at, std::string::npos) << r.console;
    if (row.published) {
      EXPECT_NE(r.console.find("answered \"got 5\" on hx/out", at), std::string::npos) << r.console;
    } else {
      EXPECT_NE(r.console.find(", result -", at), std::string::npos) << r.console;
      EXPECT_EQ(r.console.find("mqtts_app: done"), std::string::npos) << r.console;
    }
    const bytes out = get(state, "/datatx/mqtts_app.out");
    EXPECT_EQ(out.size(), 32u) << r.console;
    if (out.size() == 32u && row.published) {
      EXPECT_EQ(word(out, 0), 0u) << "the CA list stored";
      EXPECT_EQ(word(out, 1), 0u) << "the call started";
      EXPECT_EQ(word(out, 2), 0u) << "the connect over TLS: " << text();
      EXPECT_EQ(word(out, 3), 1u) << "the SUBACK";
      EXPECT_EQ(word(out, 4), 5u) << "the topic hx/in came back";
      EXPECT_EQ(word(out, 5), 5u) << "the payload hello came back";
      EXPECT_EQ(word(out, 6), 0u) << "the answer published";
      EXPECT_EQ(word(out, 7), 4u) << "the answer acknowledged";
    } else if (out.size() == 32u) {
      EXPECT_EQ(word(out, 1), 0u) << "the call started";
      EXPECT_NE(word(out, 2), 0u) << "the connect refused: " << text();
      EXPECT_EQ(word(out, 3), 0u) << "no SUBACK";
      EXPECT_EQ(word(out, 7), 0u) << "nothing published";
    }
    if (!row.published) continue;
    // The retained answer is the broker's, read by a host client that
    // checks the broker's certificate too.
    const std::string got = creds + "/got";
    EXPECT_TRUE(sh("{ timeout 20 mosquitto_sub -h localhost -p " + std::to_string(port) + " --cafile '" + creds +
                   "/ca.pem' -t hx/out -C 1 > '" + got + "'; }"))
        << text();
    const bytes answer = read_file(got);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "got 5\n");
  }
  fs::remove_all(state);
  fs::remove_all(creds);
}

// The nimb SSL family: the CA list stored and loaded into a context, a TLS
// 1.2 handshake offering one suite, a line reversed by the server; then,
// the list kept, a server under another CA refused at the handshake and
// its connection gone with it.
TEST(ImageTls, AModuleTalksTlsThroughTheNimbSslFamilyAndAnUntrustedServerIsRefused) {
  const std::string state = harness::fresh_state_dir("image-nimb-ssl");
  const std::string good = state + "-good", other = state + "-other";
  fs::create_directories(good);
  fs::create_directories(other);
  ASSERT_TRUE(make_creds(good, "Nimb Test Root"));
  ASSERT_TRUE(make_creds(other, "Some Other Root"));
  const uint16_t port = harness::free_loopback_port(SOCK_STREAM);
  ASSERT_NE(port, 0);
  install(state, "ssl_app", port, good + "/ca.pem");
  auto run = [&](const std::string &creds, uint32_t stored, int32_t handshake) {
    s_server srv;
    ASSERT_TRUE(srv.start(creds, port));
    const bool ok = handshake == 0;
    const std::string said = ok ? "ssl_app: done: TLS 1.2 with 10.0.2.2:" + std::to_string(port)
                                : "ssl_app: failed: the TLS handshake (the server's certificate against \"ssl_app\", "
                                  "its name \"localhost\", its dates), result " + std::to_string(handshake);
    harness::image_result r = boot(state, said);
    ASSERT_NE(r.console.find(said), std::string::npos) << r.console;
    const bytes out = get(state, "/datatx/ssl.out");
    ASSERT_EQ(out.size(), 88u) << r.console;
    const uint32_t failed = static_cast<uint32_t>(-1), invalid = static_cast<uint32_t>(-6);
    struct row {
      const char *what;
      uint32_t want;
    } rows[] = {{"context opened", 0},
                {"PDP init", 1},
                {"activation", 1},
                {"told up", 1},
                {"TCP socket", 0x3001u},
                {"connected", 0},
                {"the CA list stored, or the stored one used", stored},
                {"SSL context", 0},
                {"the list loaded", 0},
                {"protocol 5 refused", invalid},
                {"configuration", 0},
                {"a socket never made", failed},
                {"socket secured", 0},
                {"handshake", static_cast<uint32_t>(handshake)},
                {"written", ok ? 5u : 0u},
                {"the server's answer", ok ? 1u : 0u},
                {"shut down", 0},
                {"no connection after it", failed},
                {"configuration deleted", 0},
                {"context deleted", 0},
                {"socket closed", 0},
                {"deactivated", 1}};
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
      EXPECT_EQ(word(out, i), rows[i].want) << rows[i].what << "\n" << srv.text();
    if (ok) {
      EXPECT_NE(srv.text().find("Protocol version: TLSv1.2"), std::string::npos) << srv.text();
      EXPECT_NE(srv.text().find("ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos) << srv.text();
    }
  };
  run(good, 0, 0);
  EXPECT_TRUE(get(state, "/datatx/ssl_app_ca.pem").empty()) << "the plain copy is removed";
  run(other, 1, -1);
  fs::remove_all(state);
  fs::remove_all(good);
  fs::remove_all(other);
}

}  // namespace
