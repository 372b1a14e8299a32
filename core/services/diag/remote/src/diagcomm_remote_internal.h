// The remote connections' records, shared by the socket layer and the
// control and command channels of this component.
#ifndef DIAGCOMM_REMOTE_INTERNAL_H
#define DIAGCOMM_REMOTE_INTERNAL_H

#include <stdint.h>

#include "diagcomm_remote.h"
#include "ipcr_socket.h"
#include "vekt.h"

namespace diagrem {

struct conn {
  const char *name;
  bool is_server;
  uint32_t instance;
  uint32_t buf_size;
  int fd = -1;
  bool open = false;
  bool connected = false;
  ipc_router_sockaddr addr{}; // a server's: the last sender's
  bool have_peer = false;
  uint8_t *buf = nullptr;
  volatile uint32_t pending = 0; // the unconsumed datagram's length
  vekt_mutex_t mutex{};
  bool mutex_ready = false;
  int32_t last_send = 0;
  // A send the modem had no room for; its resume (an empty datagram) is
  // noted for the diag task.
  volatile bool blocked = false;
  volatile bool resumed = false;
  // A client whose server went: out of the reader's poll until reopened.
  volatile bool gone = false;
};

extern conn g_conns[DIAGCOMM_REMOTE_COUNT];

int socket_open(conn &c);
void socket_close(conn &c);
int32_t socket_send(conn &c, const void *buf, uint32_t length);
// Copies the pending datagram out (at most size bytes) and frees the slot.
uint32_t take_pending(conn &c, uint8_t *out, uint32_t size);

// The control channel's work on a connection that just opened.
void ctrl_opened();
void ctrl_closed();

} // namespace diagrem

#endif
