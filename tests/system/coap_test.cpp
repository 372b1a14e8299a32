// CoAP from a loaded module end to end: the sample brings a data call up
// and runs its requests, an observation and block-wise transfers through
// the modem peer's gateway against libcoap's coap-server on the host's
// loopback, then the same server over DTLS with the pre-shared key table
// the user left beside it; every record the firmware took from the
// module's byte pool has come back at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "system_boot.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using sysboot::bytes;
using sysboot::get;
using sysboot::put;
using sysboot::read_file;
using sysboot::word;

// The out words of apps/samples/coap_app.c.
enum {
  OUT_POOL, OUT_CALL, OUT_SESSION, OUT_CONNECT, OUT_ROOT, OUT_NON, OUT_PUT, OUT_GET, OUT_GET_SAME, OUT_POST,
  OUT_DELETE, OUT_OBSERVE, OUT_NOTIFIED, OUT_CANCEL, OUT_STILL_OBS, OUT_BLOCK1, OUT_BLOCK2, OUT_DTLS, OUT_DTLS_ROOT,
  OUT_LEAK, OUT_ANSWERS, OUT_FAILED, OUT_TRACE, OUT_WORDS = OUT_TRACE + 32
};

// The answers the module took, as it noted them.
std::string trace(const bytes &out) {
  std::string t;
  for (uint32_t i = 0; i < word(out, OUT_ANSWERS) && i < OUT_WORDS - OUT_TRACE; i++) {
    const uint32_t w = word(out, OUT_TRACE + i);
    t += " step " + std::to_string(w >> 16) + " block " + std::to_string((w >> 8) & 0xFF) + " code " +
         std::to_string(w & 0xFF) + ";";
  }
  return t;
}

constexpr uint32_t code(uint32_t c, uint32_t d) { return c << 5 | d; }

bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A UDP port with the next one free as well (coap-server's DTLS port).
uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof s;
    uint16_t port = 0;
    if (bind(a, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0 &&
        getsockname(a, reinterpret_cast<sockaddr *>(&s), &len) == 0) {
      port = ntohs(s.sin_port);
      s.sin_port = htons(static_cast<uint16_t>(port + 1));
      if (port == 65535 || bind(b, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0) port = 0;
    }
    close(a);
    close(b);
    if (port) return port;
  }
  return 0;
}

std::string hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

struct coap_server {
  pid_t pid = -1;
  std::string log;
  bool start(const std::string &dir, uint16_t port, const std::string &key) {
    log = dir + "/coap-server.log";
    const std::string cmd = "exec stdbuf -oL -eL coap-server-openssl -A 127.0.0.1 -p " + std::to_string(port) + " -d 8 -k '" + key +
                            "' -v 7 > '" + log + "' 2>&1";
    const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return false;
    // Ready once it answers a GET of its own root.
    for (int i = 0; i < 200; i++) {
      if (sh("timeout 5 coap-client-openssl -B 1 coap://127.0.0.1:" + std::to_string(port) + "/")) return true;
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) return false;
      usleep(50000);
    }
    return false;
  }
  std::string text() const {
    const bytes b = read_file(log);
    return std::string(b.begin(), b.end());
  }
  ~coap_server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(ImageCoap, AModuleRunsRequestsObservationAndBlockTransfersOverUdpAndDtlsAndGivesEveryRecordBack) {
  if (!sh("command -v coap-server-openssl && command -v coap-client-openssl")) GTEST_SKIP() << "no libcoap3-bin";
  const std::string state = harness::fresh_state_dir("image-coap");
  const std::string dir = state + "-server";
  fs::create_directories(dir);
  // The key is this run's own, given to the module as a user would.
  std::random_device rd;
  std::string key = "hx300-";
  for (int i = 0; i < 12; i++) key += static_cast<char>('a' + rd() % 26);
  const uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  coap_server srv;
  ASSERT_TRUE(srv.start(dir, port, key)) << srv.text();

  ASSERT_EQ(put(state, read_file(HX_TESSERA_IMAGE), "/firmware/image/tessera.mbn"), 0);
  ASSERT_EQ(put(state, read_file(HX_LOCKBOX_IMAGE), "/firmware/image/lockboxapp32.mbn"), 0);
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/coap_app.mbn"), "/datatx/coap_app.mbn"), 0);
  const std::string list = "coap_app.mbn", ini = "port=" + std::to_string(port) + "\n",
                    table = "device:" + hex(key) + "\n";
  ASSERT_EQ(put(state, bytes(list.begin(), list.end()), "/datatx/oem_app_path.ini"), 0);
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/datatx/coap_app.ini"), 0);
  ASSERT_EQ(put(state, bytes(table.begin(), table.end()), "/datatx/coap_app_psk.txt"), 0);

  harness::image_result r =
      harness::run_image_acting({"--clock", "real", "--for", "100s", "--console", "--state", state},
                                {"coap_app: starting", "coap_app: "},
                                {[](int, const std::string &) {},
                                 [](int pid, const std::string &) { kill(pid, SIGTERM); }});
  EXPECT_NE(r.console.find("coap_app: done: every exchange with 10.0.2.2:" + std::to_string(port) +
                           " answered as the server should, over DTLS too"),
            std::string::npos)
      << r.console;
  const bytes out = get(state, "/datatx/coap_app.out");
  ASSERT_EQ(out.size(), 4u * OUT_WORDS) << r.console;
  EXPECT_EQ(word(out, OUT_FAILED), 0xFFu) << "no step failed:" << trace(out) << "\n" << srv.text();
  EXPECT_EQ(word(out, OUT_POOL), 0u) << "the byte pool made";
  EXPECT_EQ(word(out, OUT_CALL), 0u) << "the call started";
  EXPECT_EQ(word(out, OUT_SESSION), 0u);
  EXPECT_EQ(word(out, OUT_CONNECT), 0u);
  EXPECT_EQ(word(out, OUT_ROOT), code(2, 5));
  EXPECT_EQ(word(out, OUT_NON), code(2, 5)) << "the NON answer under its token";
  EXPECT_EQ(word(out, OUT_PUT), code(2, 1));
  EXPECT_EQ(word(out, OUT_GET), code(2, 5));
  EXPECT_EQ(word(out, OUT_GET_SAME), 1u) << "what was put came back";
  EXPECT_GE(word(out, OUT_POST), code(2, 0));
  EXPECT_LT(word(out, OUT_POST), code(3, 0));
  EXPECT_EQ(word(out, OUT_DELETE), code(2, 2));
  EXPECT_EQ(word(out, OUT_OBSERVE), code(2, 5));
  EXPECT_EQ(word(out, OUT_NOTIFIED), 2u);
  EXPECT_EQ(word(out, OUT_CANCEL), code(2, 5));
  EXPECT_EQ(word(out, OUT_STILL_OBS), 0u) << "the observation is over";
  EXPECT_EQ(word(out, OUT_BLOCK1), 4u) << "three 2.31 and a 2.01";
  EXPECT_EQ(word(out, OUT_BLOCK2), 4096u) << "the 4 KiB came back whole";
  EXPECT_EQ(word(out, OUT_DTLS), 0u) << "the DTLS handshake with the stored key";
  EXPECT_EQ(word(out, OUT_DTLS_ROOT), code(2, 5));
  EXPECT_EQ(word(out, OUT_LEAK), 0u) << "every record back in the module's pool:" << trace(out);
  // Fifteen confirmable requests over UDP (root, PUT, GET, POST, DELETE,
  // observe, cancel, four Block1, four Block2) and one over DTLS.
  EXPECT_EQ(word(out, OUT_ANSWERS), 16u);
  // The key never reaches the console, and the file the user left is gone.
  EXPECT_EQ(r.console.find(key), std::string::npos);
  EXPECT_TRUE(get(state, "/datatx/coap_app_psk.txt").empty());
  if (!HasFailure()) {
    fs::remove_all(state);
    fs::remove_all(dir);
  }
}

}  // namespace
