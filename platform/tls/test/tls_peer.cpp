// Helpers of the engine's tests; see tls_peer.h.
#include "tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tls_test {

// Gives the engine's tests scratch directories, openssl credentials, child peers and a loop that
// carries bytes between a socket and a connection. A peer's output is gathered by a reader thread
// into one string under a mutex, and tests waiting for a text are woken through the condition
// variable. The driver funnels its input through step, which drains the engine until it wants
// more; handshake and read_until repeat receive_once around it. Failed setup shows up as empty
// strings, which the tests check.
temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tls-test-XXXXXX";
  // mkdtemp rewrites the X's in place, so it gets a writable, null-terminated copy. On failure
  // path stays empty and the destructor deletes nothing.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) != nullptr) path = buf.data();
}

temp_dir::~temp_dir() {
  if (!path.empty()) sh("/", "rm -rf '" + path + "'");
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool sh(const std::string &dir, const std::string &command) {
  std::string full = "cd '" + dir + "' && { " + command + " ; } >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

// Binding to port 0 makes the kernel choose a number, which getsockname reads back. The socket is
// closed so that a peer can bind the same port; TCP and UDP number theirs apart, hence type.
uint16_t free_port(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

peer::peer(const std::string &command) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    // A process group of its own keeps a terminal's Ctrl-C for the test from reaching the peer
    // directly.
    setpgid(0, 0);
    // With exec the command replaces the shell, so pid is the command itself and the destructor's
    // SIGTERM reaches it.
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // If the parent kept this write end open, the reader would never see end of file.
  close(out[1]);
  in_fd = in[1];
  out_fd = out[0];
  reader = std::thread([this] {
    char buf[4096];
    for (;;) {
      // The read blocks without the lock, so text and wait_for can go on meanwhile.
      ssize_t n = read(out_fd, buf, sizeof buf);
      std::lock_guard<std::mutex> g(mu);
      if (n <= 0) {
        eof = true;
        cv.notify_all();
        return;
      }
      output.append(buf, static_cast<size_t>(n));
      cv.notify_all();
    }
  });
}

peer::~peer() {
  // Ending the child closes its end of the output pipe, which ends the reader's loop. The join
  // must follow that, and out_fd must stay open until the reader is done with it.
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  if (in_fd >= 0) close(in_fd);
  if (reader.joinable()) reader.join();
  if (out_fd >= 0) close(out_fd);
}

bool peer::wait_for(const std::string &text, int seconds) {
  std::unique_lock<std::mutex> g(mu);
  // The whole output since the start is searched, so a text printed earlier matches at once. End
  // of file stops the wait early, and the second search tells that from success.
  return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return output.find(text) != std::string::npos || eof; }) &&
         output.find(text) != std::string::npos;
}

void peer::say(const std::string &line) {
  ssize_t n = ::write(in_fd, line.data(), line.size());
  (void)n;
}

std::string peer::text() {
  std::lock_guard<std::mutex> g(mu);
  return output;
}

creds::creds() {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  bool ok = sh(dir.path, "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -subj '/CN=Test CA' -days 2") &&
            sh(dir.path, "openssl req -x509 " + ec + " -keyout ca2.key -out ca2.crt -subj '/CN=Other CA' -days 2") &&
            sh(dir.path, "openssl req " + ec + " -keyout srv.key -out srv.csr -subj '/CN=localhost'") &&
            sh(dir.path, "printf 'subjectAltName=DNS:localhost,URI:coap://localhost/\\n' > ext.cnf") &&
            sh(dir.path, "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 "
                         "-extfile ext.cnf");
  if (!ok) return;
  ca = read_file(dir.file("ca.crt"));
  ca2 = read_file(dir.file("ca2.crt"));
  server_cert = read_file(dir.file("srv.crt"));
  server_key = read_file(dir.file("srv.key"));
}

const creds &shared_creds() {
  // Built on the first call and kept until exit, so the openssl commands run once per test
  // program.
  static creds c;
  return c;
}

// The count is of bytes already placed in the engine's buffer; 0 just lets it continue.
int driver::step(uint16_t received) {
  int r = SharkSslCon_decrypt(con, received);
  for (;;) {
    const uint8_t *p;
    if (r == SharkSslCon_Handshake || r == SharkSslCon_AlertSend) {
      uint16_t n = SharkSslCon_getHandshakeData(con, &p);
      if (r == SharkSslCon_Handshake) flights.emplace_back(reinterpret_cast<const char *>(p), n);
      if (!send_raw(p, n)) return last = -1;
      if (r == SharkSslCon_AlertSend) return last = r;
    } else if (r == SharkSslCon_Decrypted) {
      uint16_t n = SharkSslCon_getDecData(con, &p);
      plain.append(reinterpret_cast<const char *>(p), n);
    } else {
      return last = r;
    }
    r = SharkSslCon_decrypt(con, 0);
  }
}

int driver::receive_once(int timeout_ms) {
  // A running DTLS timer replaces timeout_ms: a value of 1 polls for 1000 ms.
  uint32_t rto = SharkSslCon_getDtlsTimeout(con);
  pollfd pfd{fd, POLLIN, 0};
  int wait = rto != 0 ? static_cast<int>(rto * 1000) : timeout_ms;
  int pr = poll(&pfd, 1, wait);
  if (pr == 0 && rto != 0) {
    SharkSslCon_dtlsTimerExpired(con);
    return step(0);
  }
  if (pr <= 0) return last = -1;
  uint8_t *buf = SharkSslCon_getBuf(con);
  ssize_t n = recv(fd, buf, SharkSslCon_getBufLen(con), 0);
  if (n <= 0) return last = -1;
  return step(static_cast<uint16_t>(n));
}

int driver::handshake() {
  int r = step(0);
  while (r == SharkSslCon_NeedMoreData && !SharkSslCon_isHandshakeComplete(con)) r = receive_once();
  return r;
}

bool driver::read_until(const std::string &text) {
  // Text already gathered is found before any wait.
  for (int i = 0; i < 1000 && plain.find(text) == std::string::npos; i++)
    if (receive_once() != SharkSslCon_NeedMoreData) break;
  return plain.find(text) != std::string::npos;
}

bool driver::write(const std::string &data) {
  if (SharkSslCon_encrypt(con, reinterpret_cast<const uint8_t *>(data.data()), static_cast<uint16_t>(data.size())) !=
      SharkSslCon_Encrypted)
    return false;
  const uint8_t *p;
  uint16_t n = SharkSslCon_getEncData(con, &p);
  return send_raw(p, n);
}

bool driver::send_raw(const uint8_t *data, size_t length) {
  // MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE would end the test program.
  return send(fd, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

int connect_to(int type, uint16_t port, int attempts) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < attempts; i++) {
    // Each try takes a new socket, since one whose connect failed is not portably reusable. The
    // default 600 tries, 100 ms apart, wait about a minute.
    int s = socket(AF_INET, type, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return s;
    close(s);
    // The peer announced it listens before this is reached; a retry covers its start on a loaded host.
    poll(nullptr, 0, 100);
  }
  return -1;
}

}  // namespace tls_test
