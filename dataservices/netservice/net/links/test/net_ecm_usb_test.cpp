// Linux reaches the stack's ecm5 through the USB Ethernet function: the
// stack and the USB device stack run together on the board, the tests'
// USB/IP host imports the device, and the harness bridges the function's
// bulk endpoints to a TAP device in the test's namespace. Linux pings the
// stack's address and sends it 1 MiB over TCP, and the stack sends 1 MiB
// back, byte for byte.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "net_ecm_usb_env.h"
#include "net_test_link.h"
#include "tcp_peer.h"
#include "usb_ecm_bridge.h"

namespace {

using namespace tcp_test;

constexpr size_t kBytes = 1u << 20;

struct net_ecm_usb : ecm_usb_env::fixture {
  std::string dir;

  void SetUp() override {
    // A skip returns from here before dir is set, and TearDown still runs: the empty dir then
    // keeps it from removing anything.
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no socat";
    dir = tcp_peer::temp_dir();
    ASSERT_FALSE(dir.empty());
    fixture::SetUp();
  }
  void TearDown() override {
    if (!dir.empty()) (void)!system(("rm -rf " + dir).c_str());
  }
};

TEST_F(net_ecm_usb, LinuxPingsTheStackAndTcpCrossesByteForByteBothWays) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  const std::vector<uint8_t> to_stack = tcp_peer::random_bytes(kBytes, 7), to_linux = tcp_peer::random_bytes(kBytes, 8);
  const std::string in_file = dir + "/to_stack", out_file = dir + "/from_stack";
  ASSERT_TRUE(tcp_peer::write_file(in_file, to_stack));
  run([&] {
    usb_ecm::tap_bridge bridge(link.fd(), &host, ep_in, ep_out);
    bridge.start();
    std::string out;
    int rc = link.pings_answered("-n 192.168.225.1", 3, &out);
    EXPECT_EQ(rc, 0) << out;

    // Linux to the stack.
    sock_record *listener = tcp_peer::link_listener(7000, SO_SACK | SO_WSCALE, 2);
    // A failed assertion returns from this lambda only, so run still goes on to its own tear-down.
    ASSERT_NE(listener, nullptr);
    std::vector<uint8_t> got;
    // The sink appends to got while it holds lock4, so the room is taken up front. Only the sink
    // touches got until sink_done is set; the checks read it after that.
    got.reserve(kBytes);
    std::atomic<bool> sink_done{false};
    kt::thread sink;
    sink.create("sink", 30, [&] {
      wait_for(listener, "a connection accepted", [&] { return listener->so_q != nullptr; }, 100);
      sock_record *so;
      {
        lock4 l;
        so = take_accepted(listener);
      }
      // With no connection accepted the sink still sets sink_done, so the test's wait ends and the
      // size check reports the failure.
      if (so) {
        for (;;) {
          bool end = false;
          {
            lock4 l;
            read_all(so, got);
            // The peer's end of stream alone is not enough, as bytes may still lie in the receive
            // buffer. Both are looked at under the same hold of the lock as the read.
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
    // At the end of the file socat closes its connection, which ends the sink's loop. Its exit can
    // come before the sink has read everything, hence the wait on sink_done before got is
    // compared.
    rc = link.run_in_ns("socat -u OPEN:" + in_file + " TCP:192.168.225.1:7000", &out, 120);
    EXPECT_EQ(rc, 0) << out;
    while (!sink_done) net_wait_event(listener->so_event, 19200000);
    EXPECT_EQ(got.size(), to_stack.size());
    EXPECT_TRUE(got == to_stack) << "the bytes Linux sent";
    free_socket(listener);

    // The stack to Linux, once socat says it listens.
    const std::string listen_log = dir + "/socat_listen.log";
    std::atomic<bool> source_done{false};
    // 0 when all went out, 1 when no connection came up, 2 when the connection went before every
    // byte was handed over. It is stored before source_done, so whoever sees that flag sees the
    // right value.
    std::atomic<int> source_error{0};
    kt::thread source;
    // Started before socat, because run_in_ns below holds the test's thread until socat ends; the
    // source waits for the listen log instead.
    source.create("source", 30, [&] {
      sock_record *so = nullptr;
      if (tcp_peer::socat_listens(listen_log)) {
        {
          lock4 l;
          so = new_socket();
          so->so_options |= SO_SACK | SO_WSCALE;
          net_sockaddr_in there{2, port(7001), net_test::ip("192.168.225.2"), {}};
          request(so, NET_PRU_CONNECT, nullptr, &there);
        }
        // A refused or failed connect drops the control block without ever connecting, so either
        // outcome ends the wait.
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
          // Waiting for 1460 free bytes (1500 less 20 of IPv4 and 20 of TCP header) keeps the
          // pieces full: 1048576 bytes make 718 of them and a last one of 296.
          while (pos < to_linux.size() && sockbuf_space(&so->so_snd) >= 1460) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(1460, to_linux.size() - pos));
            mbuf *m = bytes_mbuf(&to_linux[pos], n);
            // Without a buffer, or when the send is refused, pos stays where it was and the same
            // bytes are tried again after the wait.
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
      // This side closes first and so may linger in TIME-WAIT, which counts as closed. The null
      // test has to come first, as the state is read through so_pcb.
      wait_for(so, "the connection closed or in TIME-WAIT",
               [&] { return so->so_pcb == nullptr || tcp_conn_of(so->so_pcb)->t_state == TCPS_TIME_WAIT; }, 120);
      if (pos < to_linux.size()) source_error = 2;
      free_socket(so);
      source_done = true;
    });
    ASSERT_TRUE(tcp_peer::write_file(out_file, {}));
    // The two -d options make socat log its notices, the listening one among them, to the file the
    // source thread watches.
    rc = link.run_in_ns("socat -d -d -lf " + listen_log + " -u TCP-LISTEN:7001,reuseaddr OPEN:" + out_file +
                            ",creat,trunc",
                        &out, 120);
    EXPECT_EQ(rc, 0) << out;
    while (!source_done) net_sleep_ms(100);
    EXPECT_EQ(source_error.load(), 0);
    EXPECT_TRUE(tcp_peer::read_file(out_file) == to_linux) << "the bytes the stack sent";
    // 1 MiB in pieces of at most 1460 bytes takes 719 frames or more each way, so 700 shows that
    // the data crossed the bridge.
    EXPECT_GT(bridge.frames_to_device(), 700u);
    EXPECT_GT(bridge.frames_from_device(), 700u);
    bridge.stop();
    EXPECT_EQ(stats().frames_oversized, 0u);
  });
}

TEST_F(net_ecm_usb, AFrameOverTheMtuIsDroppedAndCountedAndTheLinkCarriesOn) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  run([&] {
    std::string out;
    // Linux sends what its MTU lets it: raised on the TAP, a ping of 2000
    // bytes leaves as one frame of 2042 bytes, which the module drops.
    ASSERT_EQ(link.run_in_ns("ip link set " + link.dev() + " mtu 3000", &out, 30), 0) << out;
    usb_ecm::tap_bridge bridge(link.fd(), &host, ep_in, ep_out);
    bridge.start();
    // ping exits with an error when no reply comes back, which is what a dropped request looks
    // like from Linux.
    int rc = link.run_in_ns("ping -n -c 2 -i 0.2 -W 2 -M do -s 2000 192.168.225.1", &out, 30);
    EXPECT_NE(rc, 0) << out;
    // 1600 bytes of data make a frame of 1600 + 8 + 20 + 14 = 1642 bytes, still above the 1514
    // that ecm5 takes.
    rc = link.run_in_ns("ping -n -c 2 -i 0.2 -W 2 -M do -s 1600 192.168.225.1", &out, 30);
    EXPECT_NE(rc, 0) << out;
    rc = link.pings_answered("-n 192.168.225.1", 2, &out);
    EXPECT_EQ(rc, 0) << out;
    bridge.stop();
    // Two pings of each size give the four frames.
    EXPECT_GE(stats().frames_oversized, 4u) << "1642- and 2042-byte frames: over the MTU, and over a whole read";
  });
}

}  // namespace
