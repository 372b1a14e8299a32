// 16 MiB each way between the stack and a Linux socat peer while nftables
// drops 5% of the segments in both directions: the retransmissions repair
// every loss (minutes: each loss that fast retransmit cannot repair waits
// for the retransmission time-out of at least a second).
#include "tcp_peer.h"

namespace {

using tcp_peer::TcpPeer;

TEST_F(TcpPeer, SixteenMebibytesEachWayUnderFivePercentLoss) {
  bound_ = 900;
  both_ways(5);
}

}  // namespace
