// The control channel of a host's RmNet port, "DATA40_CNTL": the host's
// NEXO messages come in Corbel framing (interface type 1, length, flags,
// service type, client id, then the message) and are served by the peer's
// own services as if they came over the router; their answers and
// indications go back framed the same way, to the client id that asked.
#include <stdio.h>

#include <string>
#include <vector>

#include "modem_nexo_service.h"
#include "modem_peer.h"

namespace {

constexpr const char *kChannel = "DATA40_CNTL";
constexpr size_t kCorbelHeader = 6;
constexpr uint8_t kFromService = 0x80;

uint32_t g_taken, g_refused;

void on_connected() {}
void on_disconnected() { modem_nexo_local_forget(); }

void on_rx(const std::string &packet) {
  const auto *b = reinterpret_cast<const uint8_t *>(packet.data());
  if (packet.size() < kCorbelHeader || b[0] != 1 || (size_t)(b[1] | b[2] << 8) + 1 != packet.size() ||
      modem_nexo_local_request(b[4], b[5], b + kCorbelHeader, (uint32_t)(packet.size() - kCorbelHeader)) != 0) {
    g_refused++;
    return;
  }
  g_taken++;
}

void to_host(uint32_t service, uint32_t client, const std::vector<uint8_t> &msg) {
  const size_t len = kCorbelHeader - 1 + msg.size();
  std::string out(kCorbelHeader, '\0');
  out[0] = 1;
  out[1] = (char)(len & 0xFF);
  out[2] = (char)(len >> 8);
  out[3] = (char)kFromService;
  out[4] = (char)service;
  out[5] = (char)client;
  out.append(msg.begin(), msg.end());
  std::string why;
  if (modem_glink_write(kChannel, out, &why) != 0) fprintf(stderr, "modem: rmnet: %s\n", why.c_str());
}

constexpr modem_glink_client kClient = {on_connected, on_disconnected, on_rx};

}  // namespace

void modem_rmnet_ctl_start(void) {
  modem_nexo_set_local_sink(to_host);
  std::string why;
  if (modem_glink_attach(kChannel, &kClient, &why) != 0) fprintf(stderr, "modem: rmnet: %s\n", why.c_str());
}

std::string modem_rmnet_ctl_status(void) {
  return "OK taken " + std::to_string(g_taken) + " refused " + std::to_string(g_refused);
}
