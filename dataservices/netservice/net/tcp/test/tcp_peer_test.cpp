// 16 MiB each way between the stack and a Linux socat peer, byte for byte.
#include "tcp_peer.h"

namespace {

using namespace tcp_peer;
using namespace tcp_test;

// With a loss of 0, both_ways loads no nftables rules, starts no capture and expects no
// retransmissions: only the bytes and the leftover connection records are judged.
TEST_F(TcpPeer, SixteenMebibytesEachWayWithLinux) { both_ways(0); }

// Linux opens 200 connections one after another, sends a line and closes
// first; the stack accepts each, reads to the end and closes its side.
TEST_F(TcpPeer, TwoHundredConnectionsLeaveNoConnectionRecord) {
  constexpr int kConns = 200;
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        link.attach();
        set_ecm_addr();
        sock_record *listener = link_listener(7002, 0, 5);
        ASSERT_NE(listener, nullptr);
        std::atomic<int> served{0}, bytes_in{0};
        std::atomic<bool> stop{false}, acceptor_done{false};
        kt::thread acceptor;
        acceptor.create("acceptor", 30, [&] {
          std::vector<sock_record *> open;
          // After stop is set, the loop still runs until the sockets already accepted have been
          // served.
          while (!stop || !open.empty()) {
            {
              lock4 l;
              while (sock_record *so = take_accepted(listener)) open.push_back(so);
              for (size_t i = 0; i < open.size();) {
                sock_record *so = open[i];
                std::vector<uint8_t> got;
                read_all(so, got);
                bytes_in += static_cast<int>(got.size());
                // The state test keeps the disconnect to one per connection: the request moves it
                // out of CLOSE_WAIT, so a later pass skips it. Linux closed first, so the stack's
                // side ends without TIME-WAIT.
                if ((so->so_state & SS_CANTRCVMORE) && so->so_pcb &&
                    tcp_conn_of(so->so_pcb)->t_state == TCPS_CLOSE_WAIT)
                  request(so, NET_PRU_DISCONNECT);
                if (!so->so_pcb) {
                  // The erase moves the next socket into slot i, so i advances only in the other
                  // branch.
                  open.erase(open.begin() + static_cast<long>(i));
                  net_event_delete(so->so_event);
                  so->so_event = nullptr;
                  sock_free(so);
                  served++;
                } else {
                  i++;
                }
              }
            }
            if (stop && open.empty()) break;
            net_wait_event(listener->so_event, 192000);  // 10 ms: several sockets are watched
          }
          acceptor_done = true;
        });
        std::string out;
        // The clients run in turn, and the first that fails ends the loop with 1, which rc then
        // shows.
        int rc = link.run_in_ns("sh -c 'for i in $(seq " + std::to_string(kConns) +
                                    "); do echo connection $i | socat -u - TCP:192.168.225.1:7002 || exit 1; done'",
                                &out, 110);
        EXPECT_EQ(rc, 0) << out;
        wait_for(listener, "every connection served", [&] { return served.load() == kConns; }, 60);
        stop = true;
        // The acceptor works on the listener and on this function's locals by reference, so its
        // end is awaited before the listener is freed.
        wait_for(listener, "the acceptor done", [&] { return acceptor_done.load(); }, 60);
        EXPECT_EQ(served.load(), kConns);
        // The shortest line, "connection 1" with its newline, is 13 bytes. Numbers from 10 up add
        // more, 2892 bytes in all against 2600, so the strict comparison holds.
        EXPECT_GT(bytes_in.load(), kConns * 13);
        {
          lock4 l;
          EXPECT_EQ(connection_count(), 1u) << "only the listener";
          EXPECT_EQ(tcp_mib_stats.tcpCurrEstab, 0u);
          EXPECT_EQ(tcp_mib_stats.tcpPassiveOpens, static_cast<uint32_t>(kConns));
        }
        free_socket(listener);
        lock4 l;
        EXPECT_EQ(connection_count(), 0u);
        EXPECT_EQ(net_sock_list, nullptr);
        link.detach();
      },
      real());
}

}  // namespace
