// What the stack puts on the wire with Linux as the peer, read by tshark:
// the options of its SYNs, and urgent data both ways.
#include <cstdio>
#include <map>

#include "tcp_peer.h"

namespace {

using namespace tcp_peer;
using namespace tcp_test;

// Linux (python3 in the namespace) sends "abc", an urgent "!" and "def" to
// a stack listener, then receives "hello" and an urgent "U" from the stack.
// Linux drops an urgent byte that an ordinary read passed before it was
// taken, so the script waits for the urgent mark (select's exceptional
// condition) and takes the byte before it reads the stream.
const char *kLinuxSide = R"(
import select, socket, sys
c = socket.create_connection(("192.168.225.1", 7003))
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
c.sendall(b"abc"); c.send(b"!", socket.MSG_OOB); c.sendall(b"def"); c.close()
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("192.168.225.2", 7004)); l.listen(1)
open(sys.argv[1], "w").close()
s, _ = l.accept(); data = b""; oob = b""
if select.select([], [], [s], 60)[2]:
    oob = s.recv(1, socket.MSG_OOB)
while True:
    d = s.recv(100)
    if not d:
        break
    data += d
print("data=%s oob=%s" % (data.decode(), oob.decode()))
)";

TEST_F(TcpPeer, OptionsAndUrgentDataOnTheWireWithLinux) {
  if (!have_tshark()) GTEST_SKIP() << "no tshark";
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string script = dir_ + "/linux.py", listening = dir_ + "/listening";
  {
    std::ofstream f(script);
    f << kLinuxSide;
  }
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  capture wire(link, dir_);
  ASSERT_TRUE(wire.ok());
  std::string stream, linux_out;
  int oob_rc = -1;
  uint8_t oob = 0;
  with_stack(
      [&] {
        link.attach();
        set_ecm_addr();
        sock_record *listener = link_listener(7003, SO_SACK | SO_WSCALE, 2);
        ASSERT_NE(listener, nullptr);
        std::atomic<bool> done{false};
        kt::thread stack_side;
        stack_side.create("stack side", 30, [&] {
          // Take Linux's connection and read it to its end.
          wait_for(listener, "a connection accepted", [&] { return listener->so_q != nullptr; }, 60);
          sock_record *so;
          {
            lock4 l;
            so = take_accepted(listener);
          }
          if (so) {
            std::vector<uint8_t> got;
            wait_for(so, "the peer's FIN", [&] {
              read_all(so, got);
              return (so->so_state & SS_CANTRCVMORE) != 0;
            }, 60);
            lock4 l;
            read_all(so, got);
            stream.assign(got.begin(), got.end());
            mbuf *m = m_getnbuf(NET_MT_DATA, 4);
            so->so_req = NET_PRU_RCVOOB;
            oob_rc = tcp_usrreq(so, m, nullptr, nullptr);
            oob = m->m_len ? m->m_data[0] : 0;
            m_free(m);
            request(so, NET_PRU_DISCONNECT);
          }
          if (so) {
            wait_for(so, "the connection gone", [&] { return so->so_pcb == nullptr; }, 60);
            free_socket(so);
          }
          // Then connect to Linux once it listens, and send.
          for (int i = 0; i < 300 && access(listening.c_str(), F_OK) != 0; i++) net_sleep_ms(100);
          {
            lock4 l;
            so = new_socket();
            so->so_options |= SO_SACK | SO_WSCALE;
            net_sockaddr_in there{2, port(7004), ip("192.168.225.2"), {}};
            request(so, NET_PRU_CONNECT, nullptr, &there);
          }
          if (wait_for(so, "the connect answered",
                       [&] { return (so->so_state & SS_ISCONNECTED) || !so->so_pcb; }, 60) &&
              (so->so_state & SS_ISCONNECTED)) {
            lock4 l;
            const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'}, u[] = {'U'};
            request(so, NET_PRU_SEND, bytes_mbuf(hello, 5));
            so->so_req = NET_PRU_SENDOOB;
            tcp_usrreq(so, bytes_mbuf(u, 1), nullptr, nullptr);
            request(so, NET_PRU_DISCONNECT);
          }
          wait_for(so, "the connection closed or in TIME-WAIT",
                   [&] { return so->so_pcb == nullptr || tcp_conn_of(so->so_pcb)->t_state == TCPS_TIME_WAIT; }, 60);
          free_socket(so);
          done = true;
        });
        int rc = link.run_in_ns("python3 " + script + " " + listening, &linux_out, 100);
        EXPECT_EQ(rc, 0) << linux_out;
        while (!done) net_sleep_ms(50);
        free_socket(listener);
        link.detach();
      },
      real());
  wire.stop();
  EXPECT_EQ(stream, "abcdef") << "the urgent byte is out of the stream";
  EXPECT_EQ(oob_rc, 0);
  EXPECT_EQ(oob, '!');
  EXPECT_NE(linux_out.find("data=hello oob=U"), std::string::npos) << linux_out;
  // Both of the stack's SYNs offer SACK and window scaling; Linux's answer
  // lets the stack scale, and the urgent pointer follows the urgent byte.
  // On a loaded machine either SYN may be sent again and "hello" may be
  // re-sent together with the urgent byte, so one SYN per connection is
  // checked, and the pointer against the segment it came in.
  auto syns = wire.fields("ip.src==192.168.225.1 && tcp.flags.syn==1",
                          "-e tcp.stream -e tcp.flags.ack -e tcp.option_kind -e tcp.options.wscale.shift");
  std::map<std::string, std::string> syn_of_stream;
  for (const std::string &l : syns) syn_of_stream.emplace(l.substr(0, l.find(' ')), l);
  ASSERT_EQ(syn_of_stream.size(), 2u);
  for (const auto &[stream_no, l] : syn_of_stream) {
    EXPECT_NE(l.find(",4"), std::string::npos) << "SACK permitted: " << l;
    EXPECT_NE(l.find(",3"), std::string::npos) << "window scale: " << l;
  }
  auto urg_out = wire.fields("ip.src==192.168.225.1 && tcp.flags.urg==1", "-e tcp.urgent_pointer -e tcp.len");
  ASSERT_FALSE(urg_out.empty());
  for (const std::string &l : urg_out) {
    unsigned ptr = 0, len = 0;
    ASSERT_EQ(sscanf(l.c_str(), "%u %u", &ptr, &len), 2) << l;
    // "U" is the last byte the stack sends: its pointer is the segment's end.
    EXPECT_TRUE(len == 0 || ptr == len) << "the pointer just past the one urgent byte: " << l;
    EXPECT_GE(ptr, 1u) << l;
  }
  EXPECT_EQ(urg_out[0], "1 1") << "the urgent byte goes out on its own when \"hello\" was sent first";
  EXPECT_FALSE(wire.fields("ip.dst==192.168.225.1 && tcp.flags.urg==1", "-e frame.number").empty());
}

}  // namespace
