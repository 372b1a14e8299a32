// The far end of non-IP data calls: the uplink datagrams the NIPD service
// takes go to the UDP socket the scenario names, and datagrams from that
// socket come down as NIPD downlink data.
//   nipd.peer   "ADDRESS:PORT" (IPv4) of the peer socket; unset: none
// The modem's own socket is connected to the peer, so datagrams from any
// other sender are not taken. Control: "nonip" (OK PORT up N down N
// dropped N: the modem socket's port, 0 without a peer, and the datagrams
// carried each way and refused for their size).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modem_peer.h"
#include "modem_scenario.h"
#include "netmgr_nexo_msgs.h"

namespace {

int g_fd = -1;
uint16_t g_port;
uint32_t g_up, g_down, g_dropped;

void close_peer() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_port = 0;
}

void open_peer(const std::string &where) {
  close_peer();
  if (where.empty()) return;
  const size_t colon = where.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  char *end = nullptr;
  const unsigned long port = colon == std::string::npos ? 0 : strtoul(where.c_str() + colon + 1, &end, 10);
  if (colon == std::string::npos || inet_pton(AF_INET, where.substr(0, colon).c_str(), &to.sin_addr) != 1 || !port ||
      port > 65535 || !end || *end) {
    fprintf(stderr, "modem: nipd.peer \"%s\" is not ADDRESS:PORT\n", where.c_str());
    return;
  }
  to.sin_port = htons((uint16_t)port);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in here{};
  socklen_t len = sizeof here;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&here), &len) != 0) {
    fprintf(stderr, "modem: nipd.peer %s: no socket\n", where.c_str());
    close(fd);
    return;
  }
  g_fd = fd;
  g_port = ntohs(here.sin_port);
}

}  // namespace

void modem_nonip_start(void) {
  open_peer(modem_scenario_get("nipd.peer"));
  modem_scenario_watch("nipd.peer", open_peer);
}

void modem_nonip_uplink(const uint8_t *data, uint32_t length) {
  if (g_fd < 0) return;
  if (send(g_fd, data, length, 0) == (ssize_t)length) g_up++;
}

void modem_nonip_fill(std::vector<pollfd> &fds) {
  if (g_fd >= 0) fds.push_back({g_fd, POLLIN, 0});
}

void modem_nonip_poll(const std::vector<pollfd> &fds, size_t first) {
  if (g_fd < 0 || first >= fds.size() || fds[first].fd != g_fd || !(fds[first].revents & POLLIN)) return;
  static uint8_t buf[NM_NIPD_DATA_MAX + 1];
  // A bounded batch: the board's interrupts are served between batches.
  for (int i = 0; i < 16; i++) {
    const ssize_t n = recv(g_fd, buf, sizeof buf, MSG_TRUNC);
    if (n < 0) return;  // nothing more, or the peer's port is closed
    if ((size_t)n > NM_NIPD_DATA_MAX) {
      g_dropped++;
      continue;
    }
    if (modem_netsvcs_nipd_downlink(buf, (uint32_t)n) > 0) g_down++;
  }
}

std::string modem_nonip_command(const std::vector<std::string> &w) {
  if (w.size() != 1) return "ERROR commands: nonip";
  return "OK " + std::to_string(g_port) + " up " + std::to_string(g_up) + " down " + std::to_string(g_down) +
         " dropped " + std::to_string(g_dropped);
}
