// The router tests' transport: a link to a remote node that the test plays.
// What the router sends on it is kept, decoded; what the remote sends is
// built with the router's own wire codec and handed to the router's
// receive entry.
#ifndef IPC_ROUTER_TEST_XPORT_H
#define IPC_ROUTER_TEST_XPORT_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "ipc_router.h"
#include "ipc_router_xport.h"

namespace irt {

using bytes = std::vector<uint8_t>;

struct sent_msg {
  ipc_router_header h;
  bytes payload; // without the padding
  ipc_router_ctrl_msg ctrl() const;
};

struct link {
  ipc_router_xport *xport = nullptr;
  uint32_t remote_node = 3;
  std::vector<sent_msg> sent;
  bool refuse = false;
  void (*on_send)(link *) = nullptr; // after each message the router sent is kept
  uint32_t wire_version = 1; // of what the remote sends

  // Registers the transport with the router (options 0).
  void attach(const char *name = "TEST");
  void hello(uint32_t caps = IPC_ROUTER_HELLO_CAPS, bool magic = true);
  void ctrl(uint32_t type, uint32_t w1, uint32_t w2, uint32_t w3 = 0, uint32_t w4 = 0);
  void data(uint32_t src_port, uint32_t dst_port, const bytes &payload, bool confirm = false,
            uint32_t dst_node = IPC_ROUTER_LOCAL_NODE_ID, int32_t length_delta = 0, uint32_t src_node = 0);
  void to_name(uint32_t src_port, uint32_t service, uint32_t instance, const bytes &payload);
  void raw(const ipc_router_header &h, const bytes &body);
  std::vector<sent_msg> of_type(uint32_t type) const;
};

// What one local port saw.
struct port_log {
  struct event {
    uint32_t id;
    ipc_router_server_event server; // events 1 and 2
    ipc_router_address addr;        // events 3 to 5
  };
  struct packet {
    ipc_router_address src;
    bytes data;
    uint32_t confirm;
  };
  std::vector<event> events;
  std::vector<packet> packets;
  ipc_router_port_handle handle = nullptr;
  uint32_t count(uint32_t id) const;
  int open(uint32_t port_id = 0);
};

// The router fresh on a booted board, local node 2, for body.
void with_router(const std::function<void()> &body);

}  // namespace irt

#endif
