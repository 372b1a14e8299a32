// Fuzz entry of UDP input: datagrams from a host on "ecm5" to the module's
// sockets, over IPv4 and (straight into UDP's IPv6 input) over IPv6.
#ifndef UDP_DATAGRAM_FUZZ_H
#define UDP_DATAGRAM_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// An input is a sequence of records, each a 16-bit big-endian length, then
// a control byte and the UDP header and payload. Control bits: 0 keep the
// given checksum (else it is made right), 1 over IPv6, 2 to the subnet's
// broadcast address, 3 to the group 224.0.0.251. IPv4 sockets are on
// ports 7 (joined to the group) and 9 (connected to the host's port
// 5000); an IPv6 socket is on port 7.
constexpr size_t kUdpDatagramFuzzMaxInput = 8192;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Datagrams the sockets received and frames the stack answered.
uint32_t udp_datagram_fuzz_delivered();
uint32_t udp_datagram_fuzz_answers();
void udp_datagram_fuzz_around(const std::function<void()> &inputs);

#endif
