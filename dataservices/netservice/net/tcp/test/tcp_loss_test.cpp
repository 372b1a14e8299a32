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

// 1 MiB each way, byte for byte; on the wire each retransmission of the
// stack's that the time-out sent (the first segment after the connection
// fell silent, not the ones going back after it nor a repair within round
// trips of a loss) came at least the least retransmission time (1 s, less
// one 10 ms tick) after the segment first went: the path's round trip is
// far below a second, so the time-out is its floor.
TEST_F(TcpPeer, OneMebibyteEachWayUnderLossRetransmitsAtTheRetransmissionTime) {
  if (!tcp_peer::have_tshark()) GTEST_SKIP() << "no tshark";
  bytes_ = 1u << 20;
  bound_ = 300;
  const std::string pcap = dir_ + "/kept.pcap";
  setenv("HX_KEEP_PCAP", pcap.c_str(), 1);
  both_ways(5);
  unsetenv("HX_KEEP_PCAP");
  const std::string cmd = "tshark -r " + pcap +
                          " -o tcp.calculate_timestamps:TRUE -Y 'ip.src==192.168.225.1 && "
                          "tcp.analysis.retransmission && !tcp.analysis.fast_retransmission' -T fields "
                          "-E separator=/s -e tcp.time_delta -e tcp.analysis.rto 2>/dev/null";
  FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[128];
  unsigned timed = 0, other = 0;
  double shortest = 1e9;
  while (fgets(line, sizeof line, f)) {
    double silence = 0, rto = 0;
    if (sscanf(line, "%lf %lf", &silence, &rto) != 2) continue;
    if (silence < 0.3) {
      other++;
      continue;
    }
    timed++;
    if (rto < shortest) shortest = rto;
    EXPECT_GE(rto, 0.985) << "a time-out retransmission before the least retransmission time";
  }
  pclose(f);
  printf("wire: %u retransmissions by the time-out (shortest %.3f s after the segment first went), %u others; "
         "%u time-outs counted\n",
         timed, timed ? shortest : 0.0, other, tcp_stats.rexmttimeo);
}

}  // namespace
