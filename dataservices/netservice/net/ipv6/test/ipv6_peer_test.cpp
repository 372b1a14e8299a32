// Linux's IPv6 as the stack's peer over the test link: pings to the stack
// and UDP both ways, whole and in fragments, each side checking the other's
// checksums, with static neighbour entries; then neighbour discovery with
// radvd advertising a prefix, duplicate address detection and what the
// stack puts on the wire, read back with tshark.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

#include "ipv6.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "ping.h"
#include "udp.h"

namespace {

using namespace net_test;

const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Sends every datagram back to its sender from port 7777.
int echo_back(net_pkt *p, void *, const udp_src *s) {
  udp6_send(s->saddr6, s->scope, s->sport, 7777, p);
  return 0;
}

class Ipv6Peer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
  }
};

// tshark on the namespace's TAP into a file, read back with display filters
// once it stopped. A marker of Linux's (an ARP request nobody answers) in the
// file shows the capture running, and a last one that every frame is in.
class capture {
 public:
  capture(const net_link::tap_link &link, const std::string &dir)
      : file_(dir + "/wire.pcap"), log_(dir + "/tshark.log"), ns_(link.ns()), dev_(link.dev()) {
    std::string cmd = "exec ip netns exec " + ns_ + " tshark -q -i " + dev_ + " -w " + file_ + " 2>" + log_;
    const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    // Its own process group with default signals, out of the run's way.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (posix_spawnp(&pid_, "sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    for (int i = 0; pid_ > 0 && i < 300 && !ready(); i++) usleep(100000);
    if (ready()) started_ = mark("192.168.225.250");
  }
  ~capture() { stop(); }
  bool ok() const { return pid_ > 0 && started_; }
  void stop() {
    if (pid_ <= 0) return;
    mark("192.168.225.251");
    kill(pid_, SIGINT);
    int st = 0;
    waitpid(pid_, &st, 0);
    for (int i = 0; i < 3000 && kill(pid_, 0) == 0; i++) usleep(10000);
    pid_ = -1;
  }
  std::vector<std::string> fields(const std::string &filter, const std::string &fields) const {
    std::string cmd = "tshark -r " + file_ + " -Y '" + filter + "' -T fields -E separator=/s " + fields + " 2>/dev/null";
    std::vector<std::string> out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      out.push_back(l);
    }
    pclose(f);
    return out;
  }

 private:
  bool ready() const {
    std::ifstream f(log_);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.find("Capturing on") != std::string::npos;
  }
  bool mark(const std::string &target) const {
    for (int i = 0; i < 60; i++) {
      system(("ip netns exec " + ns_ + " arping -q -c 1 -w 1 -I " + dev_ + " " + target + " >/dev/null 2>&1").c_str());
      if (!fields("arp.dst.proto_ipv4==" + target, "-e frame.number").empty()) return true;
    }
    return false;
  }
  std::string file_, log_, ns_, dev_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// The address the stack makes from fd00:225::/64 and its MAC.
const uint8_t kAuto[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0x02, 0, 0, 0xff, 0xfe, 0, 0, 5};

// Router advertisements of fd00:225::/64 (on-link, autonomous) from radvd in
// the namespace, started with Linux's IPv6 and stopped at the end.
class Ipv6RadvdPeer : public Ipv6Peer {
 protected:
  std::string dir_;
  void SetUp() override {
    Ipv6Peer::SetUp();
    if (IsSkipped()) return;
    if (access("/usr/sbin/radvd", X_OK) != 0) GTEST_SKIP() << "no radvd";
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
    const char *t = getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/ipv6_peer.XXXXXX";
    char *d = mkdtemp(pattern.data());
    ASSERT_NE(d, nullptr);
    dir_ = d;
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }
  // Linux's IPv6 on (no detection of its own, forwarding as a router does),
  // then and its extra set-up, then radvd.
  void start_linux(net_link::tap_link &link, const std::string &extra) {
    const std::string d = link.dev();
    {
      std::ofstream f(dir_ + "/radvd.conf");
      f << "interface " << d
        << " {\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval 4;\n AdvDefaultLifetime 1800;\n"
           " prefix fd00:225::/64 {\n  AdvOnLink on;\n  AdvAutonomous on;\n  AdvValidLifetime 3600;\n"
           "  AdvPreferredLifetime 1800;\n };\n};\n";
    }
    std::string out;
    int rc = link.run_in_ns("sh -c 'sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.conf." + d +
                                ".accept_dad=0 net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf." + d +
                                ".disable_ipv6=0 && ip -6 addr add fd00:225::2/64 dev " + d + " nodad" + extra +
                                " && /usr/sbin/radvd -C " + dir_ + "/radvd.conf -p " + dir_ + "/radvd.pid -m logfile -l " +
                                dir_ + "/radvd.log </dev/null >/dev/null 2>&1'",
                            &out, 30);
    ASSERT_EQ(rc, 0) << out;
  }
  void stop_radvd(net_link::tap_link &link) {
    std::string out;
    link.run_in_ns("sh -c 'kill $(cat " + dir_ + "/radvd.pid)'", &out, 10);
  }
  // Waits (in the kernel, bounded) until the stack's state meets a test.
  static bool wait_stack(const std::function<bool()> &ok, unsigned seconds) {
    for (unsigned i = 0; i < seconds * 10; i++) {
      net_lock(NET_LOCK_CORE, -1);
      const bool met = ok();
      net_unlock(NET_LOCK_CORE);
      if (met) return true;
      net_sleep_ms(100);
    }
    return false;
  }
};

TEST_F(Ipv6Peer, LinuxPingsTheStackAndUdpGoesBothWays) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  with_stack(
      [&] {
        ecm_attach();
        link.attach();
        net_iface *ecm = net_if_by_name("ecm5");
        ASSERT_NE(ecm, nullptr);
        net_lock(NET_LOCK_CORE, -1);
        ASSERT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
        ASSERT_NE(nd6_entry_set(ecm, kHost, kHostMac, ND6_REACHABLE), nullptr);
        udp_conn *c = udp6_open(nullptr, 0, 7777, echo_back, nullptr);
        net_unlock(NET_LOCK_CORE);
        ASSERT_NE(c, nullptr);
        const std::string d = link.dev();
        std::string out;
        // run_in_ns runs one command in the namespace: the set-up is one shell.
        int rc = link.run_in_ns("sh -c 'sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf." + d +
                                    ".disable_ipv6=0 && ip -6 addr add fd00:225::2/64 dev " + d +
                                    " nodad && ip -6 neigh replace fd00:225::1 lladdr 02:00:00:00:00:05 nud permanent dev " +
                                    d + "'",
                                &out, 30);
        ASSERT_EQ(rc, 0) << out;
        rc = link.pings_answered("-6 -n fd00:225::1", 3, &out);
        EXPECT_EQ(rc, 0) << out;
        rc = link.pings_answered("-6 -n -s 1400 fd00:225::1", 2, &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("1408 bytes from fd00:225::1"), std::string::npos) << out;
        // Fragmented both ways: Linux's fragments put together, the reply
        // fragmented by the stack and put together by Linux.
        rc = link.pings_answered("-6 -n -s 3000 fd00:225::1", 2, &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("3008 bytes from fd00:225::1"), std::string::npos) << out;
        EXPECT_GE(ip6_stats.reasm_oks, 2u);
        EXPECT_GE(ip6_stats.frag_oks, 2u);
        // Linux drops a datagram whose checksum fails, so an echo that
        // comes back shows the stack's checksum; the stack drops Linux's
        // when it fails, so the echo shows its check too.
        rc = link.run_in_ns(
            "python3 -c \"import socket,sys\n"
            "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\ns.settimeout(5)\n"
            "for n in (1,333,1400,5000):\n"
            "  m=bytes((i*7+n)&255 for i in range(n))\n"
            "  s.sendto(m,('fd00:225::1',7777))\n"
            "  r,a=s.recvfrom(9000)\n"
            "  assert r==m and a[1]==7777, (n,len(r),a)\n"
            "print('echoed')\"",
            &out, 60);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("echoed"), std::string::npos) << out;
        // A closed port is answered with port unreachable.
        rc = link.run_in_ns(
            "python3 -c \"import socket\n"
            "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\ns.connect(('fd00:225::1',7778))\ns.settimeout(5)\n"
            "s.send(b'x')\n"
            "try:\n  s.recv(10)\nexcept ConnectionRefusedError:\n  print('refused')\"",
            &out, 30);
        EXPECT_NE(out.find("refused"), std::string::npos) << out;
        net_lock(NET_LOCK_CORE, -1);
        udp_close(c);
        net_unlock(NET_LOCK_CORE);
        link.detach();
      },
      o);
}

TEST_F(Ipv6RadvdPeer, TheStackTakesAnAddressFromRadvdAndLinuxReachesItThroughDiscovery) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  capture wire(link, dir_);
  ASSERT_TRUE(wire.ok()) << "tshark did not start";
  std::string unsolicited_target;
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  with_stack(
      [&] {
        ecm_attach();
        link.attach();
        net_iface *ecm = net_if_by_name("ecm5");
        ASSERT_NE(ecm, nullptr);
        // The stack solicits routers at once; radvd's first advertisements
        // come unasked.
        net_lock(NET_LOCK_CORE, -1);
        ip6_iface_enable(ecm);
        net_unlock(NET_LOCK_CORE);
        start_linux(link, " && ip -6 addr add fd00:225::3/64 dev " + link.dev() + " nodad");
        // The link-local address checked, radvd's answer to the solicitation
        // taken, the address made from its prefix checked in turn.
        const bool up = wait_stack(
            [&] {
              const ip6_if_addr *a = ip6_iface_addr(ecm, 1);
              return a && memcmp(a->addr, kAuto, 16) == 0 && (a->flags & IP6_AF_DAD_DONE) &&
                     (ip6_iface_addr(ecm, 0)->flags & IP6_AF_DAD_DONE) &&
                     nd6_default_router(ecm, nd6_settings.router_policy) != nullptr;
            },
            60);
        EXPECT_TRUE(up) << "no address from the advertised prefix";
        std::string out;
        // No static entries: Linux solicits the stack, the stack solicits
        // Linux for its answers.
        int rc = link.pings_answered("-6 -n fd00:225::200:ff:fe00:5", 3, &out);
        EXPECT_EQ(rc, 0) << out;
        rc = link.pings_answered("-6 -n fe80::200:ff:fe00:5%" + link.dev(), 2, &out);
        EXPECT_EQ(rc, 0) << out;
        rc = link.run_in_ns("ip -6 neigh show fd00:225::200:ff:fe00:5", &out, 10);
        EXPECT_NE(out.find("lladdr 02:00:00:00:00:05"), std::string::npos) << out;
        // A datagram to an address of Linux's the stack has not met: held
        // while the stack solicits it, then sent.
        // Linux pinged from one of its two addresses; the other is new.
        uint8_t third[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
        net_lock(NET_LOCK_CORE, -1);
        if (nd6_entry_lookup(third, ecm)) third[15] = 2;
        unsolicited_target = third[15] == 2 ? "fd00:225::2" : "fd00:225::3";
        EXPECT_EQ(nd6_entry_lookup(third, ecm), nullptr);
        net_pkt *p = udp6_alloc(4, 0, 0);
        ASSERT_NE(p, nullptr);
        net_pkt_write(p, 0, "nd6!", 4);
        EXPECT_EQ(udp6_send(third, 0, 9, 7777, p), 0);
        net_unlock(NET_LOCK_CORE);
        EXPECT_TRUE(wait_stack(
            [&] {
              nd6_entry *e = nd6_entry_lookup(third, ecm);
              return e && (e->flags & ND6_F_LLADDR) && !e->queue;
            },
            30));
        // The stack's own ping to Linux.
        static uint32_t ping_result;
        ping_result = 0;
        const uint8_t linux2[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        ASSERT_GE(ping6_start(nullptr, linux2, nullptr, 0, 1, 100, 5000, 0,
                              [](void *, uint32_t what) { ping_result = what; }, nullptr),
                  0);
        for (int i = 0; i < 600 && !ping_result; i++) net_sleep_ms(50);
        EXPECT_EQ(ping_result, PING_EVENT_REPLY);
        EXPECT_EQ(ping_last_reply.ttl, 64) << "Linux's hop limit";
        stop_radvd(link);
        net_lock(NET_LOCK_CORE, -1);
        nd6_flush_all();
        net_unlock(NET_LOCK_CORE);
        link.detach();
      },
      o);
  wire.stop();
  const std::string ours = "eth.src==02:00:00:00:00:05";
  // Detection probes: from the unspecified address to the solicited-node
  // group, without a link-layer option, two for each address.
  auto probes = wire.fields(ours + " && icmpv6.type==135 && ipv6.src==::",
                            "-e ipv6.dst -e icmpv6.nd.ns.target_address -e icmpv6.opt.type -e ipv6.hlim");
  ASSERT_EQ(probes.size(), 4u);
  int ll = 0, global = 0;
  for (const std::string &l : probes) {
    EXPECT_EQ(l.find("ff02::1:ff00:5 "), 0u) << l;
    EXPECT_NE(l.find(" 255"), std::string::npos) << l;
    EXPECT_EQ(l.find(" 1 "), std::string::npos) << "no source link-layer option: " << l;
    if (l.find(" fe80::200:ff:fe00:5 ") != std::string::npos) ll++;
    if (l.find(" fd00:225::200:ff:fe00:5 ") != std::string::npos) global++;
  }
  EXPECT_EQ(ll, 2);
  EXPECT_EQ(global, 2);
  // The solicitation of routers, from the unspecified address.
  auto rs = wire.fields(ours + " && icmpv6.type==133", "-e ipv6.src -e ipv6.dst");
  ASSERT_GE(rs.size(), 1u);
  EXPECT_EQ(rs[0], ":: ff02::2");
  // Answers to Linux's solicitations: solicited and override, with our MAC.
  auto na = wire.fields(ours + " && icmpv6.type==136",
                        "-e icmpv6.nd.na.flag.s -e icmpv6.nd.na.flag.o -e icmpv6.opt.linkaddr");
  ASSERT_GE(na.size(), 1u);
  bool solicited = false;
  for (const std::string &l : na) {
    if (l.find("1 1 02:00:00:00:00:05") == 0) solicited = true;
    if (l.find("True True 02:00:00:00:00:05") == 0) solicited = true;
  }
  EXPECT_TRUE(solicited) << na[0];
  // The stack solicited Linux's third address from the datagram's source,
  // with its own link-layer option, and the datagram followed.
  ASSERT_FALSE(unsolicited_target.empty());
  auto ns = wire.fields(ours + " && icmpv6.type==135 && icmpv6.nd.ns.target_address==" + unsolicited_target,
                        "-e ipv6.src -e ipv6.dst -e icmpv6.opt.linkaddr");
  ASSERT_GE(ns.size(), 1u);
  EXPECT_EQ(ns[0], "fd00:225::200:ff:fe00:5 ff02::1:ff00:" + unsolicited_target.substr(10) + " 02:00:00:00:00:05");
  auto udp = wire.fields(ours + " && udp && ipv6.dst==" + unsolicited_target, "-e eth.dst -e udp.dstport");
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0], "02:00:00:00:00:04 9");
}

TEST_F(Ipv6RadvdPeer, AnAddressLinuxAlreadyHoldsIsGivenUpAfterItsProbe) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  with_stack(
      [&] {
        ecm_attach();
        link.attach();
        net_iface *ecm = net_if_by_name("ecm5");
        ASSERT_NE(ecm, nullptr);
        // Linux holds the address the stack will make from the prefix.
        start_linux(link, " && ip -6 addr add fd00:225::200:ff:fe00:5/64 dev " + link.dev() + " nodad");
        net_lock(NET_LOCK_CORE, -1);
        ip6_iface_enable(ecm);
        net_unlock(NET_LOCK_CORE);
        bool ever_done = false;
        const bool gave_up = wait_stack(
            [&] {
              const ip6_if_addr *a = ip6_iface_addr(ecm, 1);
              if (a && (a->flags & IP6_AF_DAD_DONE)) ever_done = true;
              return nd6_ifinfo_of(ecm)->in_msgs[136 - 133] > 0 && !a &&
                     nd6_prefix_lookup(kAuto, 64, ecm) != nullptr;
            },
            60);
        EXPECT_TRUE(gave_up) << "the address was kept";
        EXPECT_FALSE(ever_done) << "a duplicate passed detection";
        EXPECT_EQ(ecm->ip6_state, NET_IF_UP) << "only the link-local address turns IPv6 off";
        stop_radvd(link);
        net_lock(NET_LOCK_CORE, -1);
        nd6_flush_all();
        net_unlock(NET_LOCK_CORE);
        link.detach();
      },
      o);
}

}  // namespace
