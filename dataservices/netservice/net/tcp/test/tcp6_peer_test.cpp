// TCP over IPv6 with Linux's IPv6 as the peer over the test link: a
// connection each way carrying 150 000 bytes in both directions, a reset
// from Linux, and connects refused both ways. Linux checks the stack's
// checksums (it drops a segment whose sum fails, so the transfer would
// stall) and the stack checks Linux's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "ipv6.h"
#include "kernel_fixture.h"
#include "net_test_link.h"
#include "tcp_test_sock.h"

namespace {

using namespace tcp_test;
using net_test::with_stack;

const uint8_t kOurs[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kHost[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr uint32_t kBytes = 150000;

// The bytes both sides send: Python makes the same ones from the same rule.
std::vector<uint8_t> pattern(uint32_t n, uint32_t k) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * k + i / 251) & 255);
  return v;
}
const char *kPyPattern = "def pat(n,k):\n  return bytes((i*k+i//251)&255 for i in range(n))\n";

sock_record *new_socket6() {
  auto *so = static_cast<sock_record *>(net_zalloc(sizeof(sock_record)));
  so->so_family = 3;
  so->so_type = 1;
  so->so_proto = net_pf_by_type(3, 1);
  so->so_event = net_event_create();
  so->next = net_sock_list;
  net_sock_list = so;
  so->so_req = NET_PRU_ATTACH;
  EXPECT_EQ(tcp_usrreq(so, nullptr, nullptr, nullptr), 0);
  return so;
}

int request6(sock_record *so, uint32_t req, const uint8_t *addr, uint16_t p) {
  net_sockaddr_in6 sin6{};
  sin6.sin6_family = 3;
  sin6.sin6_port = port(p);
  memcpy(sin6.sin6_addr, addr, 16);
  mbuf *m = m_getnbuf(NET_MT_SONAME, sizeof sin6);
  memcpy(m->m_data, &sin6, sizeof sin6);
  m->m_len = sizeof sin6;
  so->so_req = req;
  int rc = tcp_usrreq(so, nullptr, m, nullptr);
  m_free(m);
  return rc;
}

class Tcp6Peer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  }
  static kt::options real() {
    kt::options o;
    o.clock = BOARD_CLOCK_REAL;
    return o;
  }
  // ecm5 with fd00:225::1/64 and Linux's fd00:225::2 as a known neighbour;
  // Linux's IPv6 on with the stack's address as a permanent neighbour.
  static void start(net_link::tap_link &link) {
    net_test::ecm_attach();
    link.attach();
    net_iface *ecm = net_if_by_name("ecm5");
    ASSERT_NE(ecm, nullptr);
    {
      lock4 l;
      ASSERT_EQ(ip6_addr_set(ecm, 1, kOurs, 64), 0);
      ASSERT_NE(nd6_entry_set(ecm, kHost, net_test::kHostMac, ND6_REACHABLE), nullptr);
    }
    const std::string d = link.dev();
    std::string out;
    int rc = link.run_in_ns("sh -c 'sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf." + d +
                                ".disable_ipv6=0 && ip -6 addr add fd00:225::2/64 dev " + d +
                                " nodad && ip -6 neigh replace fd00:225::1 lladdr 02:00:00:00:00:05 nud permanent dev " +
                                d + "'",
                            &out, 30);
    ASSERT_EQ(rc, 0) << out;
  }
  static int python(net_link::tap_link &link, const std::string &body, std::string *out, unsigned seconds = 90) {
    return link.run_in_ns("python3 -c \"import socket,struct,sys\n" + std::string(kPyPattern) + body + "\"", out,
                          seconds);
  }
};

// Sends all of data on a connected socket (waiting for room) and then its
// FIN; false when the connection went first.
bool send_all(sock_record *so, const std::vector<uint8_t> &data) {
  size_t pos = 0;
  while (pos < data.size()) {
    {
      lock4 l;
      if (!so->so_pcb) return false;
      while (pos < data.size() && sockbuf_space(&so->so_snd) >= 1460) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(1460, data.size() - pos));
        mbuf *m = bytes_mbuf(&data[pos], n);
        if (!m) break;
        if (request(so, NET_PRU_SEND, m) < 0) return false;
        pos += n;
      }
    }
    if (pos < data.size()) net_wait_event(so->so_event, 1920000);
  }
  lock4 l;
  return so->so_pcb && request(so, NET_PRU_SHUTDOWN) == 0;
}

// Reads until the peer's FIN.
void read_to_end(sock_record *so, std::vector<uint8_t> &got) {
  for (;;) {
    bool end;
    {
      lock4 l;
      read_all(so, got);
      end = ((so->so_state & SS_CANTRCVMORE) && so->so_rcv.sb_cc == 0) || !so->so_pcb;
    }
    if (end) return;
    net_wait_event(so->so_event, 1920000);
  }
}

// Linux connects to the stack's listener, sends its bytes and its FIN; the
// stack reads them all and sends its own back before closing.
TEST_F(Tcp6Peer, LinuxConnectsAndBytesGoBothWays) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        start(link);
        sock_record *listener;
        {
          lock4 l;
          listener = new_socket6();
          listener->so_options |= SO_ACCEPTCONN | SO_SACK | SO_WSCALE;
          listener->so_qlimit = 2;
          ASSERT_EQ(request6(listener, NET_PRU_BIND, kOurs, 7100), 0);
          ASSERT_EQ(request(listener, NET_PRU_LISTEN), 0);
        }
        const std::vector<uint8_t> expect = pattern(kBytes, 7), reply = pattern(kBytes, 13);
        std::vector<uint8_t> got;
        std::atomic<bool> done{false};
        std::atomic<int> peer_port{0};
        kt::thread server;
        server.create("server", 30, [&] {
          sock_record *so = nullptr;
          if (wait_for(listener, "a connection accepted", [&] { return listener->so_q != nullptr; }, 100)) {
            lock4 l;
            so = take_accepted(listener);
          }
          if (so) {
            {
              lock4 l;
              net_sockaddr_in6 peer{};
              net_pcb6_peername(so->so_pcb, &peer);
              if (memcmp(peer.sin6_addr, kHost, 16) == 0) peer_port = net_swap16(peer.sin6_port);
            }
            read_to_end(so, got);
            send_all(so, reply);
            wait_for(so, "the connection closed or in TIME-WAIT",
                     [&] { return so->so_pcb == nullptr || tcp_conn_of(so->so_pcb)->t_state == TCPS_TIME_WAIT; }, 100);
            free_socket(so);
          }
          done = true;
        });
        std::string out;
        int rc = python(link,
                        "s=socket.create_connection(('fd00:225::1',7100),timeout=60)\n"
                        "print('port',s.getsockname()[1])\n"
                        "s.sendall(pat(" + std::to_string(kBytes) + ",7))\ns.shutdown(socket.SHUT_WR)\n"
                        "b=bytearray()\nwhile True:\n  c=s.recv(65536)\n  if not c: break\n  b+=c\n"
                        "assert bytes(b)==pat(" + std::to_string(kBytes) + ",13), len(b)\nprint('echoed')\n",
                        &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("echoed"), std::string::npos) << out;
        while (!done) net_wait_event(listener->so_event, 1920000);
        EXPECT_EQ(got.size(), expect.size());
        EXPECT_TRUE(got == expect) << "the bytes Linux sent";
        EXPECT_NE(out.find("port " + std::to_string(peer_port.load())), std::string::npos)
            << "the accepted peer's address and port: " << out;
        free_socket(listener);
        lock4 l;
        EXPECT_EQ(connection_count(), 0u);
        link.detach();
      },
      real());
}

// The stack connects to Linux (source chosen for the peer, the segment size
// from the interface's IPv6 MTU), sends its bytes and FIN, and reads Linux's
// answer to the end.
TEST_F(Tcp6Peer, TheStackConnectsAndBytesGoBothWays) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        start(link);
        const std::vector<uint8_t> data = pattern(kBytes, 5), answer = pattern(kBytes, 11);
        std::vector<uint8_t> got;
        std::atomic<bool> done{false};
        std::atomic<int> error{0};
        std::atomic<uint32_t> mss{0};
        kt::thread client;
        client.create("client", 30, [&] {
          sock_record *so = nullptr;
          for (int attempt = 0; attempt < 200 && !so; attempt++) {
            {
              lock4 l;
              so = new_socket6();
              so->so_options |= SO_SACK | SO_WSCALE;
              if (request6(so, NET_PRU_CONNECT, kHost, 7101) != 0) error = 1;
            }
            wait_for(so, "the connect answered", [&] { return (so->so_state & SS_ISCONNECTED) || !so->so_pcb; }, 60);
            if (!(so->so_state & SS_ISCONNECTED)) {
              free_socket(so);
              so = nullptr;
              net_sleep_ms(100);  // Python is not listening yet
            }
          }
          if (!so) {
            error = 2;
            done = true;
            return;
          }
          {
            lock4 l;
            net_sockaddr_in6 me{};
            net_pcb6_sockname(so->so_pcb, &me);
            if (memcmp(me.sin6_addr, kOurs, 16) != 0) error = 3;
            mss = tcp_conn_of(so->so_pcb)->t_maxseg;
          }
          if (!send_all(so, data)) error = 4;
          read_to_end(so, got);
          wait_for(so, "the connection closed or in TIME-WAIT",
                   [&] { return so->so_pcb == nullptr || tcp_conn_of(so->so_pcb)->t_state == TCPS_TIME_WAIT; }, 100);
          free_socket(so);
          done = true;
        });
        std::string out;
        int rc = python(link,
                        "l=socket.socket(socket.AF_INET6)\nl.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                        "l.bind(('fd00:225::2',7101))\nl.listen(1)\nl.settimeout(60)\ns,a=l.accept()\n"
                        "s.settimeout(60)\nprint('from',a[0])\n"
                        "b=bytearray()\nwhile True:\n  c=s.recv(65536)\n  if not c: break\n  b+=c\n"
                        "assert bytes(b)==pat(" + std::to_string(kBytes) + ",5), len(b)\n"
                        "print('mss',s.getsockopt(socket.IPPROTO_TCP,socket.TCP_MAXSEG))\n"
                        "s.sendall(pat(" + std::to_string(kBytes) + ",11))\ns.close()\nprint('received')\n",
                        &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("received"), std::string::npos) << out;
        EXPECT_NE(out.find("from fd00:225::1"), std::string::npos) << out;
        while (!done) net_sleep_ms(100);
        EXPECT_EQ(error.load(), 0);
        EXPECT_EQ(mss.load(), 1440u) << "1500 less the IPv6 and TCP headers";
        EXPECT_EQ(got.size(), answer.size());
        EXPECT_TRUE(got == answer) << "the bytes Linux sent";
        lock4 l;
        EXPECT_EQ(connection_count(), 0u);
        link.detach();
      },
      real());
}

// A reset from Linux ends the stack's connection with error 8; a connect
// to a port nobody listens on is refused both ways.
TEST_F(Tcp6Peer, ResetsAndRefusedConnects) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        start(link);
        sock_record *listener;
        {
          lock4 l;
          listener = new_socket6();
          listener->so_options |= SO_ACCEPTCONN;
          listener->so_qlimit = 2;
          ASSERT_EQ(request6(listener, NET_PRU_BIND, kOurs, 7102), 0);
          ASSERT_EQ(request(listener, NET_PRU_LISTEN), 0);
        }
        // The stack accepts, tells Linux so with a byte and then awaits the end.
        std::atomic<bool> done{false}, ended{false};
        std::atomic<int> error{-1};
        kt::thread server;
        server.create("server", 30, [&] {
          sock_record *so = nullptr;
          if (wait_for(listener, "a connection accepted", [&] { return listener->so_q != nullptr; }, 60)) {
            lock4 l;
            so = take_accepted(listener);
          }
          if (so) {
            const uint8_t y = 'y';
            {
              lock4 l;
              request(so, NET_PRU_SEND, bytes_mbuf(&y, 1));
            }
            ended = wait_for(so, "the connection gone", [&] { return so->so_pcb == nullptr; }, 60);
            error = so->so_error;
            free_socket(so);
          }
          done = true;
        });
        std::string out;
        // Linux: a closed port of the stack refuses; then a connection to the
        // listener that Linux resets (linger 0) once the stack accepted it.
        int rc = python(link,
                        "try:\n  socket.create_connection(('fd00:225::1',7198),timeout=20)\n  print('connected')\n"
                        "except ConnectionRefusedError:\n  print('refused')\n"
                        "s=socket.create_connection(('fd00:225::1',7102),timeout=20)\ns.sendall(b'x'*1000)\n"
                        "assert s.recv(1)==b'y'\n"
                        "s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\ns.close()\n"
                        "print('reset sent')\n",
                        &out, 60);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("refused"), std::string::npos) << out;
        EXPECT_NE(out.find("reset sent"), std::string::npos) << out;
        while (!done) net_sleep_ms(100);
        EXPECT_TRUE(ended.load()) << "the reset ends the connection";
        EXPECT_EQ(error.load(), NET_ECONNRESET);
        free_socket(listener);
        // The stack: Linux answers a SYN to a closed port with a reset.
        sock_record *c;
        {
          lock4 l;
          c = new_socket6();
          ASSERT_EQ(request6(c, NET_PRU_CONNECT, kHost, 7199), 0);
        }
        EXPECT_TRUE(wait_for(c, "the connection gone",
                             [&] { return c->so_pcb == nullptr; }, 60)) << "the refused connect ends";
        EXPECT_EQ(c->so_error, NET_ECONNREFUSED);
        EXPECT_TRUE(c->so_state & SS_CONNFAILED);
        free_socket(c);
        lock4 l;
        EXPECT_EQ(connection_count(), 0u);
        link.detach();
      },
      real());
}

// Linux routes the stack's SYN into an unreachable route and answers with
// an ICMPv6 destination unreachable quoting it: the connect fails at once
// with 7 instead of retrying for its 75 s.
TEST_F(Tcp6Peer, AnUnreachableAnswerEndsAConnect) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        start(link);
        const uint8_t kBehind[16] = {0xfd, 0, 0, 0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
        net_iface *ecm = net_if_by_name("ecm5");
        {
          lock4 l;
          nd6_prefix *pf = nd6_prefix_add(kBehind, 64, ecm);
          ASSERT_NE(pf, nullptr);
          pf->flags |= ND6_PF_ONLINK;
          ASSERT_NE(nd6_entry_set(ecm, kBehind, net_test::kHostMac, ND6_REACHABLE), nullptr);
        }
        std::string out;
        int rc = link.run_in_ns("sh -c 'sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0 && "
                                "ip -6 route add unreachable fd00:91::/64'",
                                &out, 30);
        ASSERT_EQ(rc, 0) << out;
        sock_record *c;
        {
          lock4 l;
          c = new_socket6();
          ASSERT_EQ(request6(c, NET_PRU_CONNECT, kBehind, 80), 0);
        }
        EXPECT_TRUE(wait_for(c, "the connection gone",
                             [&] { return c->so_pcb == nullptr; }, 20)) << "the connect ends on the answer";
        EXPECT_EQ(c->so_error, NET_ECONNREFUSED);
        free_socket(c);
        lock4 l;
        EXPECT_EQ(connection_count(), 0u);
        link.detach();
      },
      real());
}

// Linux routes fd00:226::/64 through a 1280-byte link to a peer in a second
// namespace that asks for 1440-byte segments: the stack's first full
// segment draws a Packet Too Big from Linux, and the transfer gets through
// only when the path's MTU is lowered for the destination.
TEST_F(Tcp6Peer, APacketTooBigNarrowsThePathAndATransferCrossesIt) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  net_link::scratch_dir dir("tcp6_ptb");
  constexpr uint32_t kTransfer = 4096;
  const std::string script = dir.file("peer.py");
  std::ofstream(script) << "import socket\n" << kPyPattern
                        << "l=socket.socket(socket.AF_INET6)\nl.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                           "l.bind(('fd00:226::2',7103))\nl.listen(1)\nl.settimeout(40)\ns,a=l.accept()\n"
                           "s.settimeout(30)\nb=bytearray()\nwhile True:\n  c=s.recv(65536)\n  if not c: break\n"
                           "  b+=c\nassert bytes(b)==pat("
                        << kTransfer << ",3), len(b)\ns.close()\nprint('received',len(b))\n";
  const uint8_t kFar[16] = {0xfd, 0, 0x02, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  with_stack(
      [&] {
        start(link);
        net_iface *ecm = net_if_by_name("ecm5");
        {
          // Linux is the first hop to fd00:226::/64.
          lock4 l;
          ecm->ip6_mtu = 1500;
          nd6_prefix *pf = nd6_prefix_add(kFar, 64, ecm);
          ASSERT_NE(pf, nullptr);
          pf->flags |= ND6_PF_ONLINK;
          ASSERT_NE(nd6_entry_set(ecm, kFar, net_test::kHostMac, ND6_REACHABLE), nullptr);
        }
        const std::vector<uint8_t> data = pattern(kTransfer, 3);
        std::atomic<bool> done{false};
        std::atomic<int> error{0};
        kt::thread client;
        client.create("client", 30, [&] {
          sock_record *so = nullptr;
          for (int attempt = 0; attempt < 300 && !so; attempt++) {
            {
              lock4 l;
              so = new_socket6();
              if (request6(so, NET_PRU_CONNECT, kFar, 7103) != 0) error = 1;
            }
            wait_for(so, "the connect answered", [&] { return (so->so_state & SS_ISCONNECTED) || !so->so_pcb; }, 30);
            if (!(so->so_state & SS_ISCONNECTED)) {
              free_socket(so);
              so = nullptr;
              net_sleep_ms(100);  // the peer is not listening yet
            }
          }
          if (!so) {
            error = 2;
            done = true;
            return;
          }
          if (!send_all(so, data)) error = 3;
          wait_for(so, "the connection closed or in TIME-WAIT",
                   [&] { return so->so_pcb == nullptr || tcp_conn_of(so->so_pcb)->t_state == TCPS_TIME_WAIT; }, 40);
          free_socket(so);
          done = true;
        });
        const std::string d = link.dev();
        std::string out;
        // One shell makes the far namespace, runs the peer there and takes
        // the namespace away again, whatever the peer's result.
        const std::string ns = link.ns() + "f";
        int rc = link.run_in_ns(
            "sh -c 'sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0 && ip netns add " + ns +
                " && ip link add ptba mtu 1280 type veth peer name ptbb mtu 1280 netns " + ns +
                " && ip -6 addr add fd00:226::1/64 dev ptba nodad && ip link set ptba up && ip netns exec " + ns +
                " sh -c \"ip link set lo up && ip link set ptbb up && ip -6 addr add fd00:226::2/64 dev ptbb nodad"
                " && ip -6 route add fd00:225::/64 via fd00:226::1 dev ptbb advmss 1440\" && ip netns exec " + ns +
                " python3 " + script + "; rc=$?; ip netns del " + ns + "; exit $rc'",
            &out, 90);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("received " + std::to_string(kTransfer)), std::string::npos) << out;
        while (!done) net_sleep_ms(100);
        EXPECT_EQ(error.load(), 0);
        {
          lock4 l;
          EXPECT_EQ(nd6_path_mtu(kFar, ecm), 1280u) << "the narrower hop's MTU, for that destination";
          EXPECT_GT(icmp6_stats.in_pkt_too_bigs, 0u);
        }
        link.detach();
      },
      real());
  unlink(script.c_str());
}

}  // namespace
