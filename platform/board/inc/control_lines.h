// The clients of a control socket (the board's, the modem peer's): one
// command a line, one answer line each, for a bounded number of clients.
// The owner keeps the listener and its poll loop; this keeps the clients.
#ifndef CONTROL_LINES_H
#define CONTROL_LINES_H

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

class control_lines {
 public:
  using answer_fn = std::string (*)(const std::string &line);

  control_lines(size_t max_clients, answer_fn answer) : max_(max_clients), answer_(answer) {}
  ~control_lines() { close_all(); }
  control_lines(const control_lines &) = delete;
  control_lines &operator=(const control_lines &) = delete;

  // Appends the listener's entry (when there is one) and the clients';
  // returns the index of the first, for serve().
  size_t watch(int listener, std::vector<pollfd> &fds) const {
    const size_t at = fds.size();
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    // A client with an answer still to go is not read: its lines wait in
    // its socket until it takes what it was answered.
    for (const client &c : clients_) fds.push_back({c.fd, (short)(c.out.empty() ? POLLIN : POLLOUT), 0});
    return at;
  }

  // After the poll: takes a new client and answers every readable one.
  void serve(int listener, const std::vector<pollfd> &fds, size_t at) {
    const size_t known = clients_.size();
    if (listener >= 0) {
      if (fds[at].revents & POLLIN) accept_one(listener);
      at++;
    }
    for (size_t i = 0; i < known && at + i < fds.size(); i++) {
      if (!fds[at + i].revents) continue;
      if (!serve_one(clients_[i])) {
        close(clients_[i].fd);
        clients_[i].fd = -1;
      }
    }
    std::erase_if(clients_, [](const client &c) { return c.fd < 0; });
  }

  void close_all() {
    for (const client &c : clients_) close(c.fd);
    clients_.clear();
  }

 private:
  struct client {
    int fd;
    std::string in, out;  // out: the rest of an answer the socket did not take
  };
  // A line longer than any command is no command: its client goes.
  static constexpr size_t kMaxLine = 512;

  // A client past the last slot is told so and closed: left in the backlog
  // it would keep the listener readable and the loop spinning.
  void accept_one(int listener) {
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (clients_.size() < max_) {
      clients_.push_back({c, {}, {}});
      return;
    }
    static const char kFull[] = "ERROR too many control clients\n";
    (void)!send(c, kFull, sizeof kFull - 1, MSG_NOSIGNAL);
    close(c);
  }

  // False when the client is to be dropped. A client that does not read
  // its answers holds neither the other clients nor the owner's end: an
  // answer goes as far as its socket takes it, and the rest when it polls
  // writable.
  bool serve_one(client &c) {
    if (c.out.empty()) {
      char buf[256];
      const ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) return false;
      c.in.append(buf, (size_t)n);
    }
    for (;;) {
      if (!c.out.empty()) {
        // A client may leave before its answer: that is its end, not the
        // process's (the image does not ignore SIGPIPE).
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (n > 0) c.out.erase(0, (size_t)n);
        if (!c.out.empty()) return true;
      }
      const size_t nl = c.in.find('\n');
      if (nl == std::string::npos) return c.in.size() <= kMaxLine;
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      c.out = answer_(line) + "\n";
    }
  }

  std::vector<client> clients_;
  size_t max_;
  answer_fn answer_;
};

#endif
