// The control socket's client: one connection per line, so a peer that was
// restarted in between is reached again.
#include "modem_client.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace modem_client {

std::string ask(const std::string &path, const std::string &line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    return "";
  }
  memcpy(a.sun_path, path.c_str(), path.size());
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) == (ssize_t)out.size()) {
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    }
  }
  close(fd);
  return answer;
}

std::string ask_until(const std::string &path, const std::string &line, const std::string &prefix, int seconds) {
  std::string answer;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    answer = ask(path, line);
    if (answer.rfind(prefix, 0) == 0) return answer;
    usleep(20000);
  } while (std::chrono::steady_clock::now() < end);
  return answer;
}

bool process_gone(int pid) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0) return true;
  // Read with read(2): a process that goes while it is read fails the read
  // with ESRCH, which a stream would throw as an exception.
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return true;
  const std::string text(buf, (size_t)n);
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool wait_gone(int pid, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    if (process_gone(pid)) return true;
    usleep(20000);
  } while (std::chrono::steady_clock::now() < end);
  return process_gone(pid);
}

}  // namespace modem_client
