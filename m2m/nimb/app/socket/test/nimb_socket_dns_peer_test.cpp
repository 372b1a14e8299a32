// Name resolution through a context's DNS servers, end to end: the modem
// peer's gateway forwards the context's DNS queries to the host's resolver,
// so the test runs itself again inside a network namespace of its own whose
// resolver is a dnsmasq on that namespace's loopback. Nothing leaves it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "nimb_socket.h"
#include "zubo_dnsc.h"

namespace {

using cpe::eventually;
using cpe::run_on_thread;

constexpr const char *kInner = "HX_NIMB_DNS_INNER";
std::atomic<int> g_ups;

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool sh(const std::string &cmd) { return system(cmd.c_str()) == 0; }

// What the inner run checks, with the call path up in the namespace.
void resolve_through_the_context() {
  alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
  cpe::with_call_path({"hx300-nimb-dns-", "", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
    nimb_pdp_handle h = nullptr;
    ASSERT_EQ(nimb_pdp_init(&h, [](nimb_pdp_handle, uint32_t e, uint8_t, void *) {
      if (e == NIMB_PDP_UP) g_ups++;
    }, nullptr), 1);
    int32_t r = -1;
    run_on_thread([&] { r = nimb_pdp_activate(h, 1, "", "", "", NIMB_PDP_IPV4); });
    ASSERT_EQ(r, 1);
    ASSERT_TRUE(eventually([] { return g_ups.load() == 1; })) << cpe::ask("netsvc");

    nimb_hostent host{};
    nimb_hostent *result = nullptr;
    int32_t error = -5;
    alignas(8) char buffer[64];
    run_on_thread([&] {
      r = nimb_socket_bsd_get_host_by_name_2_r_cid("mod.example", NIMB_SOCKET_FAMILY_INET, &host, buffer,
                                                   sizeof buffer, &result, &error, 1);
    });
    ASSERT_EQ(r, 0) << error;
    EXPECT_EQ(error, 0);
    ASSERT_EQ(result, &host);
    EXPECT_STREQ(host.h_name, "mod.example");
    const uint8_t want[4] = {10, 0, 2, 77};
    EXPECT_EQ(memcmp(host.h_addr_list[0], want, 4), 0);
    // The servers put on the context's interface for the lookup are gone.
    char iface[64] = {};
    ASSERT_EQ(nimb_pdp_get_device_name(1, iface, sizeof iface), 0);
    zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS];
    ASSERT_EQ(zubo_dnsc_get_server_list(list, static_cast<uint8_t>(iface[strlen(iface) - 1] - '0')), 0);
    for (const auto &e : list) EXPECT_EQ(e.family, 0) << "a server left on " << iface;

    // A name the server does not know: 210, and the servers go too.
    run_on_thread([&] {
      r = nimb_socket_bsd_get_host_by_name_2_r_cid("none.example", NIMB_SOCKET_FAMILY_INET, &host, buffer,
                                                   sizeof buffer, &result, &error, 1);
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(error, NIMB_SOCKET_EAI_NOTFOUND);
    EXPECT_EQ(result, nullptr);
    ASSERT_EQ(zubo_dnsc_get_server_list(list, static_cast<uint8_t>(iface[strlen(iface) - 1] - '0')), 0);
    for (const auto &e : list) EXPECT_EQ(e.family, 0) << "a server left on " << iface;

    run_on_thread([&] { r = nimb_pdp_deactivate(h, 1); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(nimb_pdp_deinit(h), 1);
  });
}

TEST(NimbSocketDnsPeer, ANameResolvesThroughTheContextsServersWhichGoAgain) {
  if (getenv(kInner)) {
    resolve_through_the_context();
    return;
  }
  if (geteuid() != 0 || !sh("command -v ip >/dev/null 2>&1")) GTEST_SKIP() << "needs root and ip";
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "no dnsmasq";
  const std::string ns = "hxdns" + std::to_string(getpid());
  const std::string etc = "/etc/netns/" + ns;
  char tmpl[] = "/tmp/nimb_dns_test.XXXXXX";
  const std::string dir = mkdtemp(tmpl) ? tmpl : "";
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(sh("ip netns add " + ns));
  ASSERT_TRUE(sh("ip -n " + ns + " link set lo up"));
  // `ip netns exec` puts this file over /etc/resolv.conf for what it runs.
  mkdir("/etc/netns", 0755);
  mkdir(etc.c_str(), 0755);
  std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\n";
  const std::string log = dir + "/dnsmasq.log", pid = dir + "/dnsmasq.pid";
  EXPECT_TRUE(sh("ip netns exec " + ns +
                 " /usr/sbin/dnsmasq --no-resolv --no-hosts --no-poll --bind-interfaces --listen-address=127.0.0.1"
                 " --port=53 --address=/mod.example/10.0.2.77 --address=/none.example/ --log-queries"
                 " --log-facility=" + log + " --pid-file=" + pid + " --user=root"));
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string out = dir + "/inner.log";
  const int rc = system((std::string(kInner) + "=1 ip netns exec " + ns + " " + self +
                         " --gtest_filter=NimbSocketDnsPeer.* >" + out + " 2>&1")
                            .c_str());
  EXPECT_EQ(rc, 0) << slurp(out);
  EXPECT_NE(slurp(log).find("query[A] mod.example"), std::string::npos) << slurp(log);
  sh("kill $(cat " + pid + ") 2>/dev/null");
  sh("ip netns del " + ns);
  sh("rm -rf '" + etc + "' '" + dir + "'");
}

}  // namespace
