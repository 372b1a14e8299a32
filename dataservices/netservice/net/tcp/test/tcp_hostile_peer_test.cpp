// A hostile host on the link: beside a real Linux connection to the stack,
// scapy injects what a blind attacker sends, a reset and a SYN that fall in
// the window without hitting the next expected sequence. Each must draw a
// challenge acknowledgement, and the connection must go on carrying data.
#include "tcp_peer.h"

namespace {

using namespace tcp_peer;
using namespace tcp_test;

constexpr uint16_t kEchoPort = 7005;

// Linux's side, in the namespace: a real connection that echoes through the
// stack, scapy sniffing the stack's segments and injecting the guesses on
// the connection's four-tuple.
const char *kHostile = R"(
import socket, sys, time
from scapy.all import IP, TCP, AsyncSniffer, conf, send
conf.verb = 0
dev, STACK, PORT = sys.argv[1], "192.168.225.1", int(sys.argv[2])
c = socket.create_connection((STACK, PORT), timeout=30)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
lport = c.getsockname()[1]
seen = []
# The listening socket is open before anything is sent: nothing is missed.
sniffer = AsyncSniffer(opened_socket=conf.L2listen(iface=dev), store=False, prn=seen.append,
                       lfilter=lambda p: TCP in p and p[IP].src == STACK and p[TCP].dport == lport)
sniffer.start()

def echo(data):
    c.sendall(data)
    got = b""
    while len(got) < len(data):
        d = c.recv(len(data) - len(got))
        if not d:
            return False
        got += d
    return got == data

def sniffed(data):
    # The stack's segment carrying data, once the sniffer has it.
    deadline = time.time() + 20
    while time.time() < deadline:
        for p in reversed(seen):
            if bytes(p[TCP].payload) == data:
                return p[TCP]
        time.sleep(0.01)
    return None

def challenged(flags, offset, name):
    # Where the stack is: its echo of our latest bytes acknowledges them.
    data = b"before the " + name.encode()
    if not echo(data):
        sys.exit("no echo before the " + name)
    last = sniffed(data)
    if last is None:
        sys.exit("the sniffer missed the echo")
    rcv_nxt = last.ack
    before = len(seen)
    send(IP(src="192.168.225.2", dst=STACK) / TCP(sport=lport, dport=PORT, flags=flags, seq=rcv_nxt + offset,
                                                   ack=last.seq, window=8192))
    deadline = time.time() + 20
    answer = None
    while answer is None and time.time() < deadline:
        for p in seen[before:]:
            t = p[TCP]
            if t.ack == rcv_nxt and (int(t.flags) & 0x14) == 0x10:
                answer = t
                break
        else:
            time.sleep(0.01)
    lives = echo(b"after the " + name.encode())
    print("%s challenge=%d lives=%d" % (name, answer is not None, lives))

challenged("R", 1000, "reset")
challenged("S", 2000, "syn")
sniffer.stop()
c.close()
)";

TEST_F(TcpPeer, BlindInWindowResetAndSynGetAChallengeAcknowledgementAndTheConnectionLives) {
  if (system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no scapy";
  const std::string script = dir_ + "/hostile.py";
  {
    std::ofstream f(script);
    f << kHostile;
  }
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  std::string host_out;
  int32_t error = -1;
  uint32_t challenges = 0, resets = 0, echoed = 0;
  with_stack(
      [&] {
        link.attach();
        set_ecm_addr();
        sock_record *listener = link_listener(kEchoPort, 0, 2);
        ASSERT_NE(listener, nullptr);
        std::atomic<bool> done{false};
        kt::thread echo;
        echo.create("echo", 30, [&] {
          wait_for(listener, "a connection accepted", [&] { return listener->so_q != nullptr; }, 60);
          sock_record *so;
          {
            lock4 l;
            so = take_accepted(listener);
          }
          while (so) {
            bool end;
            {
              lock4 l;
              std::vector<uint8_t> got;
              read_all(so, got);
              echoed += static_cast<uint32_t>(got.size());
              if (!got.empty() && so->so_pcb)
                request(so, NET_PRU_SEND, bytes_mbuf(got.data(), static_cast<uint32_t>(got.size())));
              error = so->so_error;
              end = !so->so_pcb || ((so->so_state & SS_CANTRCVMORE) && so->so_rcv.sb_cc == 0);
              if (end && so->so_pcb) request(so, NET_PRU_DISCONNECT);
            }
            if (end) break;
            net_wait_event(so->so_event, 19200000);
          }
          if (so) {
            wait_for(so, "the connection closed or in TIME-WAIT",
                     [&] { return !so->so_pcb || tcp_conn_of(so->so_pcb)->t_state == TCPS_TIME_WAIT; }, 60);
            free_socket(so);
          }
          done = true;
        });
        int rc = link.run_in_ns("/usr/bin/python3 " + script + " " + link.dev() + " " + std::to_string(kEchoPort),
                                &host_out, 100);
        EXPECT_EQ(rc, 0) << host_out;
        while (!done) net_wait_event(listener->so_event, 19200000);
        {
          lock4 l;
          challenges = tcp_input_stats.challenge_acks;
          resets = tcp_mib_stats.tcpEstabResets;
        }
        free_socket(listener);
        link.detach();
      },
      real());
  EXPECT_NE(host_out.find("reset challenge=1 lives=1"), std::string::npos) << host_out;
  EXPECT_NE(host_out.find("syn challenge=1 lives=1"), std::string::npos) << host_out;
  EXPECT_EQ(challenges, 2u);
  EXPECT_EQ(resets, 0u) << "no reset was taken";
  EXPECT_EQ(error, 0) << "the connection ended without an error";
  EXPECT_GT(echoed, 0u);
}

}  // namespace
