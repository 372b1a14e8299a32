// Transfers between the stack and a Linux socat peer while nftables drops
// 5% of the segments in both directions: the retransmissions repair every
// loss (each loss that fast retransmit cannot repair waits for the
// retransmission time-out of at least a second).
#include <stdio.h>
#include <stdlib.h>

#include "tcp_peer.h"

namespace {

using tcp_peer::TcpPeer;

TEST_F(TcpPeer, SixteenMebibytesEachWayUnderFivePercentLoss) {
  bound_ = 900;
  both_ways(5);
}

// 1 MiB each way, byte for byte; on the wire the stack's time-outs wait at
// least the least retransmission time (1 s, less one 10 ms tick): each
// time-out the stack counted sends the oldest data Linux has not
// acknowledged, so at least as many retransmissions of that data came that
// long after it first went. An early time-out sends it sooner, and the
// repairs of the losses Linux reported come sooner still, however loaded
// the host: which retransmission is which is read from the sequence
// numbers, not from the silences before them.
TEST_F(TcpPeer, OneMebibyteEachWayUnderLossRetransmitsAtTheRetransmissionTime) {
  if (!tcp_peer::have_tshark()) GTEST_SKIP() << "no tshark";
  bytes_ = 1u << 20;
  bound_ = 300;
  both_ways(5);
  printf("wire: %u of the stack's retransmissions of the oldest unacknowledged data came a retransmission time "
         "after it first went; %u time-outs counted\n",
         wire_.oldest_after_floor, tcp_stats.rexmttimeo);
  EXPECT_GE(wire_.oldest_after_floor, tcp_stats.rexmttimeo) << "a time-out before the least retransmission time";
}

}  // namespace
