// python3's http.server on the host's loopback serving a folder, kept
// apart from the stack's headers (its socket names are the host's).
#ifndef HOST_HTTP_H
#define HOST_HTTP_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

struct host_http {
  pid_t pid = -1;
  uint16_t port = 0;
  // Serves dir on 127.0.0.1 at a free port; false when it does not listen
  // within a generous bound.
  bool start(const std::string &dir);
  ~host_http();
};

#endif
