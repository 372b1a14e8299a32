// Fuzz entries of the tethered host's services: an input is one DHCP
// message (to port 67 from 0.0.0.0) or one DNS query (to the relay's port 53
// from the host), fed as a frame on "ecm5" of a booted stack whose server has
// a small pool and whose relay knows one host name.
#ifndef DHCPS_FUZZ_H
#define DHCPS_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr size_t kDhcpsFuzzMaxInput = 1400;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Feeds one input to the DHCP server or the DNS relay and checks what they hold.
void dhcps_fuzz_dhcp(const uint8_t *data, size_t size);
void dhcps_fuzz_dns(const uint8_t *data, size_t size);
// Replies the module sent over all inputs.
uint32_t dhcps_fuzz_replies();
void dhcps_fuzz_around(const std::function<void()> &inputs);

#endif
