// The modem's packet gateway between the data calls' BAM-DMUX channel and
// libslirp, and the addresses of the call's network it serves.
#ifndef MODEM_GATEWAY_H
#define MODEM_GATEWAY_H

#include <poll.h>
#include <stdint.h>

#include <string>
#include <vector>

#define MODEM_GW_GUEST4 "10.0.2.15"
#define MODEM_GW_HOST4 "10.0.2.2"
#define MODEM_GW_DNS4 "10.0.2.3"
#define MODEM_GW_MASK4 "255.255.255.0"
#define MODEM_GW_GUEST6 "fec0::15"
#define MODEM_GW_HOST6 "fec0::2"
#define MODEM_GW_DNS6 "fec0::3"
#define MODEM_GW_PREFIX6 64
#define MODEM_GW_MTU 1500

// A call came up on a link (its mux id): the gateway and its channel open.
void modem_gateway_call_up(uint8_t mux_id);
// The call's data path carries packets: the gateway's channel is open on
// both sides (true as well when the gateway has no channel of its own).
bool modem_gateway_call_ready(void);
// A data packet of BAM-DMUX channel ch; false when the gateway does not
// carry it (another channel, or no call yet).
bool modem_gateway_uplink(uint32_t ch, const uint8_t *data, uint32_t len);
// The main loop's poll: the gateway's descriptors appended, the time-out
// (ms, -1 none) returned; then their events handled.
int modem_gateway_fill(std::vector<pollfd> &fds);
void modem_gateway_poll(std::vector<pollfd> &fds, size_t first, bool error);
std::string modem_gateway_command(const std::vector<std::string> &w);
// What the calls carried, as the data service's packet statistics give it:
// "PACKETS_SENT PACKETS_RECEIVED BYTES_SENT BYTES_RECEIVED 0 0" (sent is
// the module's uplink).
std::string modem_gateway_stats(void);

#endif
