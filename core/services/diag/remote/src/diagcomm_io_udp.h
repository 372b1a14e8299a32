// What the socket transport shares with the datagram layer below it.
#ifndef DIAGCOMM_IO_UDP_H
#define DIAGCOMM_IO_UDP_H

#include <stdint.h>

#include "diagcomm_io.h"

namespace diagcomm_udp_state {
extern bool g_thread_started;
extern uint32_t g_open_sockets;
// Takes the connection out of the reader's poll table.
void poll_remove(diagcomm_io_conn_type &c);
} // namespace diagcomm_udp_state

#endif
