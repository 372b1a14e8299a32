// Fuzz entry of TCP input: segments from a host on "ecm5" into a listening
// socket and an established connection.
#ifndef TCP_SEGMENT_FUZZ_H
#define TCP_SEGMENT_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// An input is a sequence of records, each a 16-bit big-endian length, then
// a control byte (bit 0: keep the given checksum instead of fixing it) and
// the TCP segment's bytes; the records go to 192.168.225.7 from
// 192.168.225.2 in IPv4 datagrams. A listener is on port 80, and a
// connection from port 5000 (sequence 1000, the module's sequence taken
// from its SYN+ACK) is established before each input.
constexpr size_t kTcpSegmentFuzzMaxInput = 8192;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
uint32_t tcp_segment_fuzz_answers();
void tcp_segment_fuzz_around(const std::function<void()> &inputs);

#endif
