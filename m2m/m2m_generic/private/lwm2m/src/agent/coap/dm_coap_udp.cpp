// The engine's port on the real network: datagrams through the network
// layer's sockets (DTLS for coaps peers), the agent's data connection, and
// the agent's clock in whole seconds, and CoAP carried by SMS.
#include "coap_abstraction.h"
#include "lwm2m_util_skerry.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_main.h"
#include "ostra_lwm2m_sms_push.h"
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

// The agent's seconds clock, the time base of the transactions' timers.
uint64_t now_s() { return lwm2m_time(nullptr); }

uint32_t sms_read(uint8_t *buffer, uint32_t size) {
  uint32_t *used = getTaskLwm2mHandleData(0, LWM2M_HND_SMS_PUSH);
  if (used == nullptr || *used != 1) return 0;
  auto handle = static_cast<int32_t>(getTaskLwm2mHandle(0, LWM2M_HND_SMS_PUSH));
  if (ostra_lwm2m_sms_push_pending(handle) == 0) return 0;
  int32_t n = ostra_lwm2m_sms_push_get_message(handle, buffer, size);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// The last SMS request's server address, kept until the next one (the
// engine answers from it within the same receive).
net_address *g_sms_server;

int sms_server(int32_t server_instance, net_address **address) {
  NetworkAddress_Free(&g_sms_server);
  if (coap_get_server_address(&g_sms_server, server_instance) != 0 || g_sms_server == nullptr) return -1;
  coap_update_sms_wakeup_timestamp(server_instance);
  *address = g_sms_server;
  return 0;
}

void hold_peer(net_address *a) { ++a->refs; }
void release_peer(net_address *a) { NetworkAddress_Free(&a); }

const dm_coap_port k_port = {udp_send,  udp_read,   ostra_lwm2m_task_context_active, now_s, coap_reset_observe_by_mid,
                             sms_read,  sms_server, hold_peer,                       release_peer};

}  // namespace

extern "C" const dm_coap_port *coap_network_port(void) { return &k_port; }
