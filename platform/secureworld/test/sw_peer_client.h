// A client of the secure world's peer (hx_secureworld) for tests and
// benchmarks: the process with its stdout drained (so it never blocks) and
// its control socket connected, and the socket's hex coding of buffers.
#pragma once

#include <signal.h>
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

namespace sw_test {

using bytes = std::vector<uint8_t>;

inline std::string hex(const bytes &v) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s.empty() ? "-" : s;
}

inline bytes unhex(const std::string &s) {
  bytes v;
  if (s == "-") return v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

// The peer process with its stdout collected and its control socket connected.
class peer {
public:
  peer(const std::string &exe, const std::string &state, const std::string &config = "") : state_(state) {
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
    // The peer prints its control socket when it listens.
    // Bounded by host time, and generously: a loaded host starts a
    // sanitised peer slowly.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         fd_ < 0 && !eof_ && std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard<std::mutex> lk(m_);
        if (stdout_.find("secureworld: control ") != std::string::npos) fd_ = connect_control();
      }
      if (fd_ < 0) usleep(5000);
    }
  }
  ~peer() { stop(); }

  bool ok() const { return fd_ >= 0; }

  // Sends one command; returns every line of the answer, the final ok/error one last.
  std::vector<std::string> cmd_lines(const std::string &c) {
    std::string line = c + "\n";
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {"error send"};
    std::vector<std::string> lines;
    for (;;) {
      size_t nl;
      while ((nl = in_.find('\n')) != std::string::npos) {
        std::string l = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        lines.push_back(l);
        messages_ += l + "\n";
        if (l.rfind("ok", 0) == 0 || l.rfind("error", 0) == 0) return lines;
      }
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {"error closed"};
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string cmd(const std::string &c) { return cmd_lines(c).back(); }

  int stop() {
    if (pid_ <= 0) return -1;
    if (fd_ >= 0) {
      cmd("quit");
      close(fd_);
      fd_ = -1;
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    close(out_fd_);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // SIGTERM with the control client still connected: the orderly end.
  int terminate() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (reader_.joinable()) reader_.join();
    close(out_fd_);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // What the peer printed.
  std::string said() {
    std::lock_guard<std::mutex> lk(m_);
    return stdout_;
  }
  // What it printed and every line the control socket answered.
  std::string everything_said() {
    std::lock_guard<std::mutex> lk(m_);
    return stdout_ + messages_;
  }

private:
  int connect_control() {
    std::string path = state_ + "/secureworld/control.sock";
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
  std::string state_;
  pid_t pid_ = -1;
  int fd_ = -1, out_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> eof_{false};
  std::mutex m_;
  std::string stdout_, messages_, in_;
};

}  // namespace sw_test
