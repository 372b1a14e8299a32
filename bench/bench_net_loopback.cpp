// An ICMP echo through the IP stack's loopback: output, the loopback
// interface, the receive demultiplexer, IPv4 input, ICMP's answer and its
// way back in (two packets a round trip), against the host kernel's own
// loopback ping over a raw socket in the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "bench_kernel_main.h"
#include "ipv4.h"
#include "net_os.h"
#include "net_pkt.h"
#include "zubo_registry.h"

namespace {

constexpr size_t kData = 56;

uint16_t sum16(const uint8_t *d, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(d[i] | d[i + 1] << 8);
  if (n & 1u) s += d[n - 1];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

void echo_request(uint8_t *m, uint16_t seq) {
  memset(m, 0, 8 + kData);
  m[0] = 8;
  m[4] = 0x12;
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < kData; i++) m[8 + i] = static_cast<uint8_t>(i);
  uint16_t s = sum16(m, 8 + kData);
  memcpy(m + 2, &s, 2);
}

void BM_StackLoopbackEcho(benchmark::State &state) {
  const uint32_t lo = net_htonl(0x7F000001u);
  uint16_t seq = 0;
  uint32_t before = icmp_stats.in_echo_reply;
  for (auto _ : state) {
    net_pkt *p = net_pkt_alloc(200, 1);
    if (!p) {
      state.SkipWithError("no buffer");
      break;
    }
    p->data += 60;
    echo_request(p->data, ++seq);
    p->data_len = p->pkt_len = 8 + kData;
    memcpy(p->data - 8, &lo, 4);
    memcpy(p->data - 4, &lo, 4);
    net_lock(NET_LOCK_CORE, -1);
    ipv4_output(1, p);
    net_unlock(NET_LOCK_CORE);
    pktdemux();  // the request in, its answer out through the loopback
    pktdemux();  // the answer in
  }
  if (icmp_stats.in_echo_reply - before != state.iterations()) state.SkipWithError("an echo was lost");
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_StackLoopbackEcho)->UseRealTime();

void BM_HostLoopbackEcho(benchmark::State &state) {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    state.SkipWithError("no raw socket (needs root)");
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A lost answer ends the benchmark with an error instead of a wait for
  // good; so do 1000 other packets before it.
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint8_t m[8 + kData], in[512];
  uint16_t seq = 0;
  for (auto _ : state) {
    echo_request(m, ++seq);
    sendto(fd, m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // The raw socket sees the request go out too: wait for the answer.
    bool answered = false;
    for (int seen = 0; seen < 1000 && !answered; seen++) {
      ssize_t n = recv(fd, in, sizeof in, 0);
      if (n < 0) break;
      if (n < 28) continue;
      size_t hl = (in[0] & 0xFu) * 4u;
      answered = in[hl] == 0 && in[hl + 6] == m[6] && in[hl + 7] == m[7];
    }
    if (!answered) {
      state.SkipWithError("no echo answer from the host's loopback in 5 s");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_HostLoopbackEcho)->UseRealTime();

void setup() {
  zubo_registry_init();
  if (net_stack_init() != 0) abort();
}

}  // namespace

int main(int argc, char **argv) { return bench_kernel::main(argc, argv, setup); }
