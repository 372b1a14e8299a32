// Test helpers: credentials made with the openssl tool, openssl peers run as
// child processes, and a driver that moves bytes between a host socket and
// an engine connection (the engine itself has no socket).
#pragma once

#include "shark_ssl.h"

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tls_test {

// A directory of its own under TMPDIR, removed with the object.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
// Runs a shell command in `dir`; true when it exits 0.
bool sh(const std::string &dir, const std::string &command);
uint16_t free_port(int type);

// An openssl peer: stdin is a pipe, stdout and stderr are gathered.
struct peer {
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::string output;
  bool eof = false;
  explicit peer(const std::string &command);
  ~peer();
  bool wait_for(const std::string &text, int seconds = 120);
  void say(const std::string &line);
  std::string text();
};

// Credentials shared by the tests: a CA, a server certificate for "localhost"
// signed by it, and a second CA that signed nothing of the server's.
struct creds {
  temp_dir dir;
  std::string ca, ca2, server_cert, server_key;
  creds();
};
const creds &shared_creds();

// The engine on one host socket.
struct driver {
  SharkSslCon *con;
  int fd;
  driver(SharkSslCon *c, int f) : con(c), fd(f) {}
  std::string plain;
  std::vector<std::string> flights;  // each handshake output the engine handed out, as sent
  int last = 0;
  // Runs steps, sending output and gathering plain data, until the engine wants input or stops.
  int step(uint16_t received);
  // Waits for input (DTLS: handles retransmission time-outs) and steps; -1 when the socket failed.
  int receive_once(int timeout_ms = 60000);
  int handshake();
  bool read_until(const std::string &text);
  bool write(const std::string &data);
  bool send_raw(const uint8_t *data, size_t length);
};

int connect_to(int type, uint16_t port, int attempts = 600);

}  // namespace tls_test
