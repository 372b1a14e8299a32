// A host server that a test starts takes a port of its choosing and writes
// it to a file; the test reads it from there once it is written, within a
// bound of host time, and at once gives up when the server ended instead
// (a module missing on the host, a bad argument).
#ifndef HOST_PORT_FILE_H
#define HOST_PORT_FILE_H

#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "hx_wait.h"

// The port written to port_file; 0 when the server ended first (*pid is
// then -1, the server reaped) or wrote none within the bound. A server is
// started for a later step, so a check failed before does not cut it short.
inline uint16_t host_port_from_file(pid_t *pid, const std::string &port_file, const std::string &server) {
  uint16_t port = 0;
  hx::wait_for(
      server + " to write its port",
      [&] {
        std::ifstream f(port_file);
        unsigned p = 0;
        if (f >> p && p > 0 && p <= 65535) {
          port = static_cast<uint16_t>(p);
          return true;
        }
        if (*pid > 0 && waitpid(*pid, nullptr, WNOHANG) == *pid) {
          *pid = -1;
          return true;
        }
        return false;
      },
      std::chrono::seconds(60), [] { usleep(10000); }, hx::after_failure::wait);
  return port;
}

#endif
