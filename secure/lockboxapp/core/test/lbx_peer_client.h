// A client of the secure world's peer (hx_secureworld) for the tests and
// benchmarks of lockboxapp: the process with its control socket, and hex
// coding of the socket's buffers.
#pragma once

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace lbx_test {

using bytes = std::vector<uint8_t>;

std::string hex(const bytes &v) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s.empty() ? "-" : s;
}

bytes unhex(const std::string &s) {
  bytes v;
  if (s == "-") return v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

// The peer with its control socket; stdout is drained so it never blocks.
class peer {
public:
  peer(const std::string &exe, const std::string &state, const std::string &config = "") {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> argv_s = {exe, "--state", state};
    if (!config.empty()) argv_s.insert(argv_s.end(), {"--config", config});
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_fd_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(out_fd_, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lk(m_);
        stdout_.append(buf, static_cast<size_t>(n));
      }
      eof_ = true;
    });
    const std::string sock = state + "/secureworld/control.sock";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         fd_ < 0 && !eof_ && std::chrono::steady_clock::now() < end;) {
      bool listening;
      {
        std::lock_guard<std::mutex> lk(m_);
        listening = stdout_.find("secureworld: control ") != std::string::npos;
      }
      if (listening) fd_ = connect_to(sock);
      if (fd_ < 0) usleep(5000);
    }
  }
  ~peer() {
    if (fd_ >= 0) {
      cmd("quit");
      close(fd_);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
  }
  bool ok() const { return fd_ >= 0; }

  std::string cmd(const std::string &c) {
    std::string line = c + "\n";
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "error send";
    for (;;) {
      size_t nl;
      while ((nl = in_.find('\n')) != std::string::npos) {
        std::string l = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        if (l.rfind("ok", 0) == 0 || l.rfind("error", 0) == 0) return l;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "error closed";
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string said() {
    std::lock_guard<std::mutex> lk(m_);
    return stdout_;
  }

private:
  static int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  pid_t pid_ = -1;
  int fd_ = -1, out_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> eof_{false};
  std::mutex m_;
  std::string stdout_, in_;
};

}  // namespace lbx_test
