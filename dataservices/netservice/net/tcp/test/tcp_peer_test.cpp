// 16 MiB each way between the stack and a Linux socat peer, byte for byte.
#include "tcp_peer.h"

namespace {

using tcp_peer::TcpPeer;

TEST_F(TcpPeer, SixteenMebibytesEachWayWithLinux) { both_ways(0); }

}  // namespace
