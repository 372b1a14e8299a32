// The clients of a control socket (the board's, the modem peer's): one
// command a line, one answer line each, for a bounded number of clients.
// The owner keeps the listener and its poll loop; this keeps the clients.
#ifndef CONTROL_LINES_H
#define CONTROL_LINES_H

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
    for (const client &c : clients_) fds.push_back({c.fd, POLLIN, 0});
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
    std::string in;
  };
  // A line longer than any command is no command: its client goes.
  static constexpr size_t kMaxLine = 512;

  // A client past the last slot is told so and closed: left in the backlog
  // it would keep the listener readable and the loop spinning.
  void accept_one(int listener) {
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (clients_.size() < max_) {
      clients_.push_back({c, {}});
      return;
    }
    static const char kFull[] = "ERROR too many control clients\n";
    (void)!send(c, kFull, sizeof kFull - 1, MSG_NOSIGNAL);
    close(c);
  }

  // False when the client is to be dropped.
  bool serve_one(client &c) {
    char buf[256];
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n <= 0) return false;
    c.in.append(buf, (size_t)n);
    size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string answer = answer_(line) + "\n";
      // A client may leave before its answer: that is its end, not the
      // process's (the image does not ignore SIGPIPE).
      if (send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) != (ssize_t)answer.size()) return false;
    }
    return c.in.size() <= kMaxLine;
  }

  std::vector<client> clients_;
  size_t max_;
  answer_fn answer_;
};

#endif
