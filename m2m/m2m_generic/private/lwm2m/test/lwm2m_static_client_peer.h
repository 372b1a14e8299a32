// The static client the peer tests drive against the LwM2M server of
// tests/harness: named "hx-static", with the device object defined (its
// resources and instance are the test's), on a host UDP socket bound to the
// loopback that the test's port sends and reads on.
#ifndef LWM2M_STATIC_CLIENT_PEER_H
#define LWM2M_STATIC_CLIENT_PEER_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lwm2m_client_core.h"
#include "lwm2m_util_skerry.h"

namespace hx {

struct lwm2m_static_client {
  int &fd;
  void (*release)();  // frees the server addresses the test resolved
  CoapInfo *info;
  Lwm2mStaticClient *sc;
  Lwm2mCore *core;

  lwm2m_static_client(int &socket_fd, const dm_coap_port *port, void (*free_peers)())
      : fd(socket_fd), release(free_peers) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    dm_coap_engine_set_port(port);
    info = coap_create_on(NetworkSocket_New(nullptr, NET_SOCKET_UDP, 0));
    sc = StaticClient_New();
    core = StaticClient_GetCore(sc);
    Lwm2mCore_SetCoapInfo(core, info);
    EXPECT_EQ(StaticClient_SetEndPointName(sc, "hx-static"), 0);
    EXPECT_EQ(StaticClient_DefineObject(sc, 3, "Device", 1, 1), 0);
  }
  // The addresses go only once the engine no longer reads into them.
  ~lwm2m_static_client() {
    StaticClient_Free(&sc);
    coap_Destroy(info);
    dm_coap_engine_set_port(nullptr);
    release();
    close(fd);
  }
  lwm2m_static_client(const lwm2m_static_client &) = delete;
  lwm2m_static_client &operator=(const lwm2m_static_client &) = delete;

  // Drives the client until cond holds; the server answers on its own time.
  template <typename F>
  bool pump_until(F cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      StaticClient_Process(sc);
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

}  // namespace hx

#endif  // LWM2M_STATIC_CLIENT_PEER_H
