// Tethering through the booted image: composition 131 (the standard USB
// Ethernet function) and an access point that brings its data call up by
// itself; the tests' USB/IP host carries the function's frames to a TAP
// device in a namespace the test makes, where Linux takes a lease from the
// module's DHCP server, pings the module and a server behind the data
// call, and moves 4 MiB each way through the module's NAT to an HTTP
// server on the host's loopback (the modem peer's gateway reaches it as
// 10.0.2.2). The cable is pulled in the middle of a download and it all
// runs again after the host attaches once more.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_http_dir.h"
#include "host_netns.h"
#include "image.h"
#include "modem_client.h"
#include "system_boot.h"
#include "usb_ecm_bridge.h"
#include "usbip_host.h"

namespace {

using sysboot::bytes;

constexpr uint8_t kEcmComposition = 131;
constexpr uint16_t kEcmProduct = 0x1102;
constexpr size_t kBlobSize = 4u << 20;
// The module's side of the host network (the settings file's defaults).
constexpr const char *kModule = "192.168.225.1";
// The host's loopback as the modem peer's gateway carries it.
constexpr const char *kServer = "10.0.2.2";

const char kParvoConfig[] =
    "Tech=Lte\nProfile=1\nGateway_IP=192.168.225.1\nSubnet=255.255.255.0\nDHCP_Start=192.168.225.20\n"
    "DHCP_End=192.168.225.60\nDHCP_Lease=43200\nAutoconnect=1\nRoaming=0\n";

// The data interface's setting with the bulk pair (CDC data class, setting 1).
struct ecm_data {
  int number = -1;
  uint8_t bulk_in = 0, bulk_out = 0;
};

ecm_data find_ecm_data(const std::vector<uint8_t> &cfg) {
  ecm_data e;
  bool in_setting = false;
  for (size_t i = 0; i + 1 < cfg.size() && cfg[i] >= 2; i += cfg[i]) {
    const uint8_t type = cfg[i + 1];
    if (type == 4 && i + 5 < cfg.size()) {
      in_setting = cfg[i + 5] == 0x0A && cfg[i + 3] == 1;
      if (in_setting) e.number = cfg[i + 2];
    } else if (type == 5 && in_setting && i + 3 < cfg.size() && (cfg[i + 3] & 3) == 2) {
      (cfg[i + 2] & 0x80 ? e.bulk_in : e.bulk_out) = cfg[i + 2] & 0x0F;
    }
  }
  return e;
}

std::string sha256_of(const std::string &path) {
  std::string out;
  if (FILE *f = popen(("sha256sum '" + path + "' 2>/dev/null").c_str(), "r")) {
    char buf[128];
    if (fgets(buf, sizeof buf, f)) out = buf;
    pclose(f);
  }
  const size_t space = out.find(' ');
  return space == std::string::npos ? "(no hash of " + path + ")" : out.substr(0, space);
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

off_t size_of(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// What the host of one attach holds: the import and the function's data
// setting selected (for the module, DTR on: the access point's host side).
struct attached {
  usbip_host host;
  usbip_device dev;
  ecm_data data;
};

void attach(uint16_t port, attached *a, const char *which) {
  ASSERT_NE(port, 0) << "no USB/IP port in the state's ports file";
  ASSERT_TRUE(a->host.connect(port)) << "USB/IP port " << port << ", " << which;
  ASSERT_EQ(a->host.import("1-1", &a->dev, 90000), 0)
      << "the " << which << " import of 1-1 (answered once enumerated) within 90 s";
  usbip_ret desc, cfg, set, alt;
  ASSERT_TRUE(a->host.get_descriptor(1, 0, 18, &desc));
  ASSERT_EQ(desc.data.size(), 18u);
  EXPECT_EQ(desc.data[10] | desc.data[11] << 8, kEcmProduct) << "composition 131";
  ASSERT_TRUE(a->host.get_descriptor(2, 0, 0xFFFF, &cfg));
  std::string why;
  ASSERT_TRUE(usb_config_check(cfg.data, &why)) << why;
  a->data = find_ecm_data(cfg.data);
  ASSERT_GE(a->data.number, 0) << "no CDC data interface with a setting 1";
  ASSERT_NE(a->data.bulk_in, 0);
  ASSERT_NE(a->data.bulk_out, 0);
  ASSERT_TRUE(a->host.set_configuration(1, &set));
  ASSERT_EQ(set.status, 0);
  // SET_INTERFACE(data, 1), as Linux's ECM driver selects the function.
  ASSERT_TRUE(a->host.control(0x01, 11, 1, (uint16_t)a->data.number, 0, nullptr, &alt));
  ASSERT_EQ(alt.status, 0);
}

struct tether_env {
  const std::string &state;
  host_netns::tap_ns &link;
  host_netns::scratch_dir &dir;
  const harness::live_console &console;
  uint16_t http_port;
  std::string blob_hash;
  // Every wait ends by then, inside ctest's bound, so that a slow step
  // still says what it waited for.
  std::chrono::steady_clock::time_point deadline;

  std::string url(const std::string &name) const {
    return "http://" + std::string(kServer) + ":" + std::to_string(http_port) + "/" + name;
  }
};

constexpr int kBound = -2, kImageEnded = -3;
constexpr auto kWholeBound = std::chrono::seconds(540);

// Runs a peer in the namespace until it exits, the image ends or seconds
// have passed: its exit status (kBound, kImageEnded) and its output.
int peer(const tether_env &env, const std::vector<std::string> &argv, unsigned seconds, std::string *out) {
  host_netns::ns_process p(env.link.ns(), env.dir.file("peer.log"), argv);
  const auto until = std::min(env.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  int status = kBound;
  for (;;) {
    if (p.wait_exit(0, &status)) break;
    if (env.console.ended()) {
      status = kImageEnded;
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      status = kBound;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p.stop();
  *out = p.text();
  return status;
}

std::string waited(const std::string &what, unsigned seconds, int status, const std::string &out) {
  std::string s = what + " (bound " + std::to_string(seconds) + " s): ";
  if (status == kBound) s += "not within the bound (or the test's whole bound of 540 s)";
  else if (status == kImageEnded) s += "the image ended first";
  else s += "exit status " + std::to_string(status);
  return s + "\n" + out;
}

// What the bridge and the modem peer's gateway carried, and the calls the
// modem peer holds, for a step that failed beyond the module.
std::string carried(const tether_env &env, const usb_ecm::tap_bridge &bridge) {
  const std::string sock = env.state + "/modem/control.sock";
  return "frames over USB: " + std::to_string(bridge.frames_to_device()) + " to the module, " +
         std::to_string(bridge.frames_from_device()) + " from it; the modem peer's gateway: " +
         modem_client::ask(sock, "gateway") + "\ncalls started and not stopped: " +
         modem_client::ask(sock, "netsvc wds calls") + "; connected indications: " +
         modem_client::ask(sock, "netsvc wds connected") + "\n";
}

// A lease, pings and a download and an upload of the blob, byte for byte.
void exchange(const tether_env &env, const usb_ecm::tap_bridge &bridge, int round) {
  SCOPED_TRACE(round == 0 ? "the first attach" : "the attach after the cable pull");
  const std::string lease = env.dir.file("lease");
  unlink(lease.c_str());
  std::string out;
  int rc = peer(env, {"busybox", "udhcpc", "-i", env.link.dev(), "-f", "-q", "-n", "-t", "20", "-T", "3", "-s",
                      env.dir.file("script")},
                90, &out);
  ASSERT_EQ(rc, 0) << waited("udhcpc's lease", 90, rc, out);
  EXPECT_NE(out.find("obtained"), std::string::npos) << out;
  const std::string bound = slurp(lease);
  EXPECT_NE(bound.find("router=192.168.225.1 "), std::string::npos) << bound;
  ASSERT_NE(bound.find("ip=192.168.225."), std::string::npos) << "the lease from the module's pool: " << bound;

  rc = peer(env, {"ping", "-n", "-c", "3", "-w", "60", kModule}, 70, &out);
  ASSERT_EQ(rc, 0) << waited("three replies of the module", 60, rc, out);
  // The access point may still be bringing its data call up: ping's
  // deadline is the bound.
  rc = peer(env, {"ping", "-n", "-c", "3", "-w", "120", kServer}, 130, &out);
  ASSERT_EQ(rc, 0) << waited("three replies of the server behind the data call", 120, rc, out)
                   << carried(env, bridge);

  const std::string got = env.dir.file("got");
  unlink(got.c_str());
  rc = peer(env, {"curl", "-sS", "--max-time", "300", "-o", got, env.url("blob")}, 310, &out);
  EXPECT_EQ(rc, 0) << waited("curl's download of 4 MiB", 300, rc, out) << carried(env, bridge);
  EXPECT_EQ(size_of(got), (off_t)kBlobSize);
  EXPECT_EQ(sha256_of(got), env.blob_hash) << "the download, byte for byte";
  if (rc == kImageEnded) return;

  const std::string name = "up" + std::to_string(round);
  rc = peer(env, {"curl", "-sS", "--max-time", "300", "-H", "Expect:", "-T", env.dir.file("blob"), env.url(name)}, 310,
            &out);
  EXPECT_EQ(rc, 0) << waited("curl's upload of 4 MiB", 300, rc, out) << carried(env, bridge);
  const std::string put = env.dir.file("put-" + name);
  EXPECT_EQ(size_of(put), (off_t)kBlobSize);
  EXPECT_EQ(sha256_of(put), env.blob_hash) << "the upload, byte for byte";
  unlink(put.c_str());
}

TEST(Tether, TheHostTakesALeasePingsAndMovesFourMebibytesEachWayThroughNatAgainAfterACablePull) {
  std::string why;
  if (!host_netns::available(&why)) GTEST_SKIP() << why;
  for (const char *tool : {"/usr/bin/busybox", "/usr/bin/curl", "/usr/bin/sha256sum"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;

  const std::string state = harness::fresh_state_dir("tether");
  ASSERT_EQ(sysboot::put(state, bytes{kEcmComposition}, "/nv/item_files/hsusb/device_composition"), 0);
  ASSERT_EQ(sysboot::put(state, bytes(kParvoConfig, kParvoConfig + sizeof kParvoConfig - 1), "/datatx/parvo_config"),
            0);

  host_netns::scratch_dir dir("tether");
  ASSERT_FALSE(dir.path.empty());
  {
    std::vector<char> blob(kBlobSize);
    uint32_t x = 0x9E3779B9u;
    for (char &c : blob) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(dir.file("blob"), std::ios::binary).write(blob.data(), (std::streamsize)blob.size());
  }
  std::ofstream(dir.file("script")) << "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\n"
                                    << "echo \"ip=$ip router=$router lease=$lease\" > " << dir.file("lease") << "\n"
                                    << "ip addr flush dev $interface\nip addr add $ip/24 dev $interface\n"
                                    << "ip route replace default via $router dev $interface\n";
  ASSERT_EQ(chmod(dir.file("script").c_str(), 0755), 0);

  host_netns::tap_ns link;
  ASSERT_TRUE(link.ok()) << "the namespace and its TAP device";

  harness::image_result r = harness::run_image_beside(
      {"--clock", "real", "--console", "--state", state}, "rcinit: initialization ends",
      [&](int, const harness::live_console &console) {
        host_http_dir server(dir.path, true);
        ASSERT_NE(server.port, 0) << "the HTTP server's port";
        const tether_env env{state, link, dir, console, server.port, sha256_of(dir.file("blob")),
                             std::chrono::steady_clock::now() + kWholeBound};
        const uint16_t port = usbip_port_of_state(state);

        {
          attached a;
          attach(port, &a, "first");
          if (testing::Test::HasFatalFailure()) return;
          usb_ecm::tap_bridge bridge(link.fd(), &a.host, a.data.bulk_in, a.data.bulk_out);
          bridge.start();
          exchange(env, bridge, 0);
          if (testing::Test::HasFailure()) return;

          // A download held to a quarter of a MiB a second is still running
          // once its first quarter MiB is in: then the cable comes out.
          const std::string part = dir.file("part");
          host_netns::ns_process curl(link.ns(), dir.file("curl.log"),
                                      {"curl", "-sS", "--max-time", "120", "--limit-rate", "256k", "-o", part,
                                       env.url("blob")});
          const auto until = std::min(env.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(90));
          int status = -1;
          while (size_of(part) < (256 << 10) && std::chrono::steady_clock::now() < until && !console.ended() &&
                 !curl.wait_exit(0, &status))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ASSERT_GE(size_of(part), 256 << 10) << "the first 256 KiB of the held download within 90 s: "
                                              << curl.text();
          EXPECT_LT(size_of(part), (off_t)kBlobSize) << "the cable came out after the whole download";
          bridge.stop();
          a.host.close();
          curl.stop();
        }

        attached b;
        attach(port, &b, "second");
        if (testing::Test::HasFatalFailure()) return;
        usb_ecm::tap_bridge bridge(link.fd(), &b.host, b.data.bulk_in, b.data.bulk_out);
        bridge.start();
        exchange(env, bridge, 1);
      });
  EXPECT_EQ(r.exit_status, 0) << "the image's exit status; its reset record:\n" << harness::reset_record(state);
  if (testing::Test::HasFailure()) {
    const size_t from = r.console.size() > 8000 ? r.console.size() - 8000 : 0;
    ADD_FAILURE() << "the console's end:\n" << r.console.substr(from);
  }
}

}  // namespace
