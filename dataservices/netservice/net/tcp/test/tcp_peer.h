// TCP with Linux as the peer over the test link: 16 MiB each way with
// socat, byte for byte, optionally under loss made by nftables in the
// test's namespace.
#ifndef TCP_PEER_H
#define TCP_PEER_H
#include <gtest/gtest.h>
#include <stdio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "ipv4.h"
#include "kernel_fixture.h"
#include "net_test_link.h"
#include "net_util.h"
#include "tcp_test_sock.h"

namespace tcp_peer {

using namespace tcp_test;
using net_test::with_stack;

constexpr size_t kBytes = 16u << 20;

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto &b : v) b = static_cast<uint8_t>(g());
  return v;
}

inline std::string temp_dir() {
  const char *t = getenv("TMPDIR");
  std::string pattern = std::string(t && *t ? t : "/tmp") + "/tcp_peer.XXXXXX";
  char *d = mkdtemp(pattern.data());
  return d ? std::string(d) : std::string();
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size()));
  return static_cast<bool>(f);
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// tshark on the namespace's TAP, headers only, into a file; read back
// with display filters once it stopped. Host side, around the stack's run.
class capture {
 public:
  capture(const net_link::tap_link &link, const std::string &dir)
      : file_(dir + "/wire.pcap"), log_(dir + "/tshark.log"), ns_(link.ns()), dev_(link.dev()) {
    // "ip netns exec" execs tshark itself, so the signal below reaches it.
    std::string cmd = "exec ip netns exec " + link.ns() + " tshark -q -i " + link.dev() + " -s 128 -w " + file_ +
                      " 2>" + log_;
    const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    // Its own process group with every signal at its default and none
    // blocked: the run's own signal use reaches neither tshark nor dumpcap.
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
    // Traffic starts only once tshark captures: its file holds a marker
    // of Linux's (an ARP request nobody answers) sent after it began.
    for (int i = 0; pid_ > 0 && i < 300 && !ready(); i++) usleep(100000);
    if (ready()) started_ = mark("192.168.225.250");
  }
  ~capture() { stop(); }
  bool ok() { return pid_ > 0 && started_; }
  const std::string &file() const { return file_; }
  void stop() {
    if (pid_ <= 0) return;
    // A busy run can starve the capture, which then still holds frames the
    // kernel queued for it: a last marker in the file means all are in.
    mark("192.168.225.251");
    kill(pid_, SIGINT);
    // The run may reap children itself (waitpid then returns at once): the
    // file is whole only once the process is gone.
    int st = 0;
    waitpid(pid_, &st, 0);
    for (int i = 0; i < 3000 && kill(pid_, 0) == 0; i++) usleep(10000);
    pid_ = -1;
  }
  // One line per matching packet with the fields asked for.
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
  bool ready() {
    std::ifstream f(log_);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.find("Capturing on") != std::string::npos;
  }
  bool mark(const std::string &target) {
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

// The stack's retransmissions in a capture, judged by sequence numbers,
// not by the gaps between frames (a loaded host stretches those): each is
// set against the last segment Linux had sent before it, all the stack
// could know when it sent.
struct wire_retransmissions {
  unsigned total = 0;
  // Sent after Linux reported the data missing (a SACK block beyond it, or
  // a duplicate acknowledgement of it) and sooner than a time-out could.
  unsigned reported = 0;
  // Of the oldest data Linux had not acknowledged, sent a whole least
  // retransmission time (1 s, less one 10 ms tick) or more after that data
  // first went. Each time-out of the stack sends one such.
  unsigned oldest_after_floor = 0;
};

inline wire_retransmissions judge_retransmissions(const std::string &pcap, const std::string &stack_ip) {
  struct stream {
    bool stack_sent = false, linux_sent = false, linux_dup = false;
    uint32_t sent_end = 0, linux_ack = 0;
    std::vector<uint32_t> linux_sack_le;
    std::map<uint32_t, double> first_sent;  // segment start, when it first went
  };
  wire_retransmissions r;
  std::map<unsigned, stream> streams;
  const std::string cmd = "tshark -r " + pcap +
                          " -Y tcp -T fields -E separator='|' -e tcp.stream -e frame.time_relative -e ip.src "
                          "-e tcp.seq -e tcp.len -e tcp.ack -e tcp.flags.syn -e tcp.flags.fin -e tcp.options.sack_le "
                          "2>/dev/null";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    unsigned id = 0, syn = 0, fin = 0;
    double t = 0;
    char src[64] = {};
    uint32_t seq = 0, len = 0, ack = 0;
    int used = 0;
    if (sscanf(line, "%u|%lf|%63[^|]|%u|%u|%u|%u|%u|%n", &id, &t, src, &seq, &len, &ack, &syn, &fin, &used) < 8) continue;
    stream &st = streams[id];
    if (stack_ip != src) {
      st.linux_dup = st.linux_sent && len == 0 && !syn && !fin && ack == st.linux_ack;
      st.linux_ack = ack;
      st.linux_sent = true;
      st.linux_sack_le.clear();
      for (const char *p = line + used; *p >= '0' && *p <= '9';) {
        char *end = nullptr;
        st.linux_sack_le.push_back(static_cast<uint32_t>(strtoul(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
      }
      continue;
    }
    const uint32_t span = len + syn + fin;
    if (span == 0) continue;
    if (!st.stack_sent || seq >= st.sent_end) {
      st.first_sent.emplace(seq, t);
      st.sent_end = seq + span;
      st.stack_sent = true;
      continue;
    }
    r.total++;
    if (seq + span > st.sent_end) st.sent_end = seq + span;
    auto first = st.first_sent.upper_bound(seq);
    const double went = first == st.first_sent.begin() ? t : std::prev(first)->second;
    bool reported = st.linux_dup && st.linux_ack == seq;
    for (uint32_t le : st.linux_sack_le) reported = reported || le > seq;
    if (reported && t - went < 0.985) r.reported++;
    if ((!st.linux_sent || seq <= st.linux_ack) && t - went >= 0.985) r.oldest_after_floor++;
  }
  pclose(f);
  return r;
}

// Sleeps in the kernel (so the stack runs) until a socat started with
// "-d -d -lf LOG" has logged that it listens: a hang guard of 60 s, not a
// timing. From a kernel thread.
inline bool socat_listens(const std::string &log) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::ifstream f(log);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (all.find(" listening on ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    net_sleep_ms(20);
  }
}

inline bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

inline void set_ecm_addr() {
  ASSERT_EQ(net_test::set_ecm5_addr(), 0);
}

class TcpPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no socat";
    dir_ = temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  // A failed test keeps its files (captures, peer logs) for reading.
  void TearDown() override {
    if (dir_.empty()) return;
    if (HasFailure())
      printf("kept for reading: %s\n", dir_.c_str());
    else
      system(("rm -rf " + dir_).c_str());
  }
  kt::options real() {
    kt::options o;
    o.clock = BOARD_CLOCK_REAL;
    return o;
  }
  void both_ways(uint32_t loss_percent);
  std::string dir_;
  unsigned bound_ = 110;  // seconds a direction may take
  uint16_t options_ = SO_SACK | SO_WSCALE;
  size_t bytes_ = kBytes;
  wire_retransmissions wire_;  // the last lossy run's, where tshark captured it
};

// Linux sends a file to a stack listener, then the stack sends one to a
// socat listener; each arrives whole.
// A listening socket of the stack on its link address (192.168.225.1), with
// the given options besides listening; nullptr when the stack refuses it.
inline sock_record *link_listener(uint16_t p, uint16_t options, uint8_t qlimit) {
  lock4 l;
  sock_record *listener = new_socket();
  listener->so_options |= static_cast<uint16_t>(SO_ACCEPTCONN | options);
  listener->so_qlimit = qlimit;
  net_sockaddr_in here{2, port(p), ip("192.168.225.1"), {}};
  bool ok = request(listener, NET_PRU_BIND, nullptr, &here) == 0 && request(listener, NET_PRU_LISTEN) == 0;
  return ok ? listener : nullptr;
}

inline void TcpPeer::both_ways(uint32_t loss_percent) {
  const std::vector<uint8_t> to_stack = random_bytes(bytes_, 1), to_linux = random_bytes(bytes_, 2);
  const std::string in_file = dir_ + "/to_stack", out_file = dir_ + "/from_stack";
  ASSERT_TRUE(write_file(in_file, to_stack));
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::unique_ptr<capture> wire;
  if (loss_percent && have_tshark()) {
    wire = std::make_unique<capture>(link, dir_);
    ASSERT_TRUE(wire->ok()) << "tshark did not start";
  }
  auto started = std::chrono::steady_clock::now();
  with_stack(
      [&] {
        link.attach();
        set_ecm_addr();
        std::string out;
        if (loss_percent) {
          // Each TCP segment either way is dropped with the given chance.
          const std::string n = std::to_string(loss_percent), rules = dir_ + "/loss.nft";
          std::ofstream f(rules);
          f << "table inet loss {\n"
               "  chain in { type filter hook input priority 0; meta l4proto tcp numgen random mod 100 < "
            << n << " drop; }\n"
               "  chain out { type filter hook output priority 0; meta l4proto tcp numgen random mod 100 < "
            << n << " drop; }\n}\n";
          f.close();
          ASSERT_EQ(link.run_in_ns("nft -f " + rules, &out, 30), 0) << out;
        }
        // Linux to the stack.
        sock_record *listener = link_listener(7000, options_, 2);
        ASSERT_NE(listener, nullptr);
        std::vector<uint8_t> got;
        got.reserve(bytes_);
        std::atomic<bool> sink_done{false};
        kt::thread sink;
        sink.create("sink", 30, [&] {
          wait_for(listener, "a connection accepted", [&] { return listener->so_q != nullptr; }, 100);
          sock_record *so;
          {
            lock4 l;
            so = take_accepted(listener);
          }
          if (so) {
            for (;;) {
              bool end = false;
              {
                lock4 l;
                read_all(so, got);
                end = (so->so_state & SS_CANTRCVMORE) && so->so_rcv.sb_cc == 0;
                if (end) request(so, NET_PRU_DISCONNECT);
              }
              if (end) break;
              net_wait_event(so->so_event, 19200000);
            }
            wait_for(so, "the connection gone", [&] { return so->so_pcb == nullptr; }, 60);
            free_socket(so);
          }
          sink_done = true;
        });
        int rc = link.run_in_ns("socat -u OPEN:" + in_file + " TCP:192.168.225.1:7000", &out, bound_);
        EXPECT_EQ(rc, 0) << out;
        while (!sink_done) net_wait_event(listener->so_event, 19200000);
        EXPECT_EQ(got.size(), to_stack.size());
        EXPECT_TRUE(got == to_stack) << "the bytes Linux sent";
        free_socket(listener);

        // The stack to Linux: socat listens, the stack connects once it does.
        const std::string listen_log = dir_ + "/socat_listen.log";
        std::atomic<bool> source_done{false};
        std::atomic<int> source_error{0};
        kt::thread source;
        source.create("source", 30, [&] {
          sock_record *so = nullptr;
          if (socat_listens(listen_log)) {
            {
              lock4 l;
              so = new_socket();
              so->so_options |= options_;
              net_sockaddr_in there{2, port(7001), ip("192.168.225.2"), {}};
              request(so, NET_PRU_CONNECT, nullptr, &there);
            }
            // A lost SYN is sent again at the stack's time-out.
            wait_for(so, "the connect answered", [&] { return (so->so_state & SS_ISCONNECTED) || !so->so_pcb; }, 60);
            if (!(so->so_state & SS_ISCONNECTED)) {
              free_socket(so);
              so = nullptr;
            }
          }
          if (!so) {
            source_error = 1;
            source_done = true;
            return;
          }
          size_t pos = 0;
          while (pos < to_linux.size() && so->so_pcb) {
            {
              lock4 l;
              while (pos < to_linux.size() && sockbuf_space(&so->so_snd) >= 1460) {
                uint32_t n = static_cast<uint32_t>(std::min<size_t>(1460, to_linux.size() - pos));
                mbuf *m = bytes_mbuf(&to_linux[pos], n);
                if (!m) break;
                if (request(so, NET_PRU_SEND, m) < 0) break;
                pos += n;
              }
            }
            net_wait_event(so->so_event, 1920000);
          }
          {
            lock4 l;
            if (so->so_pcb) request(so, NET_PRU_DISCONNECT);
          }
          // The queued bytes drain at the pace the loss allows: the wait is
          // the direction's whole bound, or the close would reset them.
          wait_for(so, "the connection closed or in TIME-WAIT",
                   [&] { return so->so_pcb == nullptr || tcp_conn_of(so->so_pcb)->t_state == TCPS_TIME_WAIT; }, bound_);
          if (pos < to_linux.size()) source_error = 2;
          free_socket(so);
          source_done = true;
        });
        ASSERT_TRUE(write_file(out_file, {}));
        rc = link.run_in_ns("socat -d -d -lf " + listen_log + " -u TCP-LISTEN:7001,reuseaddr OPEN:" + out_file +
                                ",creat,trunc",
                            &out, bound_);
        EXPECT_EQ(rc, 0) << out;
        while (!source_done) net_sleep_ms(100);
        EXPECT_EQ(source_error.load(), 0);
        std::vector<uint8_t> linux_got = read_file(out_file);
        EXPECT_EQ(linux_got.size(), to_linux.size());
        EXPECT_TRUE(linux_got == to_linux) << "the bytes the stack sent";
        EXPECT_EQ(connection_count(), 0u) << "no connection record left";
        if (loss_percent) {
          EXPECT_GT(tcp_mib_stats.tcpRetransSegs, 0u) << "the loss was repaired by retransmission";
        }
        link.detach();
      },
      real());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("both ways in %.1f s, %u segments retransmitted by the stack (%u in SACK recoveries); %u SACK options "
         "built, %u received\n",
         secs, tcp_mib_stats.tcpRetransSegs, tcp_stats.sack_rexmits, tcp_stats.sack_built, tcp_stats.sack_rcvd);
  if (wire) {
    // What the wire shows of the recovery: the stack reports what it holds
    // beyond a loss, and repairs losses of its own without the time-out.
    wire->stop();
    if (getenv("HX_KEEP_PCAP")) system(("cp " + dir_ + "/wire.pcap " + getenv("HX_KEEP_PCAP")).c_str());
    const std::string from_stack = "ip.src==192.168.225.1", to_stack = "ip.dst==192.168.225.1";
    size_t sack_reports = wire->fields(from_stack + " && tcp.options.sack_le", "-e frame.number").size();
    size_t linux_sacks = wire->fields(to_stack + " && tcp.options.sack_le", "-e frame.number").size();
    wire_ = judge_retransmissions(wire->file(), "192.168.225.1");
    printf("wire: %zu SACK reports from the stack, %zu from Linux; the stack's retransmissions %u, %u on Linux's "
           "reports\n",
           sack_reports, linux_sacks, wire_.total, wire_.reported);
    // nftables drops Linux's own segments before they leave (Linux sends
    // them again at once), so the stack's reports stay rare: the unit tests
    // show them.
    if (options_ & SO_SACK) {
      EXPECT_GT(linux_sacks, 0u) << "Linux reports the stack's losses";
    }
    EXPECT_GT(wire_.reported, 0u) << "losses repaired on Linux's reports, before the time-out";
  }
}

}  // namespace tcp_peer

#endif
