// The engine's port on the real network: datagrams through the network
// layer's sockets (DTLS for coaps peers), the agent's data connection, and
// the client core's clock in whole seconds.
#include "coap_abstraction.h"
#include "lwm2m_util_skerry.h"
#include "ostra_lwm2m_utils_connectivity.h"

namespace {

int32_t udp_send(NetworkSocket *s, net_address *to, const uint8_t *d, uint32_t n) {
  return NetworkSocket_Send(s, to, d, (int)n);
}

int udp_read(NetworkSocket *s, uint8_t *buf, uint32_t size, net_address **from, uint32_t *len) {
  int n = 0;
  int ok = NetworkSocket_Read(s, buf, (int)size, from, &n);
  *len = ok && n > 0 ? (uint32_t)n : 0;
  return ok;
}

// The agent's seconds clock; waits for lwm2m_time of the agent core, the
// client core's millisecond tick stands in.
uint64_t now_s() { return Lwm2mCore_GetTickCountMs() / 1000u; }

const dm_coap_port k_port = {udp_send, udp_read, ostra_lwm2m_task_context_active, now_s, coap_reset_observe_by_mid};

}  // namespace

extern "C" const dm_coap_port *coap_network_port(void) { return &k_port; }
