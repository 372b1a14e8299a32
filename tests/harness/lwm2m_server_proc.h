// The LwM2M test server (hx_lwm2m_server, libcoap3) as a child process on
// the host's loopback: commands go to its stdin, its stdout is read line by
// line. The path comes from HX_LWM2M_SERVER (the build gives it). Without a
// key it listens on its CoAP port alone, not on the DTLS port above it.
#ifndef HX_LWM2M_SERVER_PROC_H
#define HX_LWM2M_SERVER_PROC_H

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hx {

class lwm2m_server_proc {
 public:
  lwm2m_server_proc(uint16_t port, const char *key, const char *identity = "node-1") {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string p = std::to_string(port);
      if (key == nullptr)
        execl(HX_LWM2M_SERVER, HX_LWM2M_SERVER, p.c_str(), (char *)nullptr);
      else
        execl(HX_LWM2M_SERVER, HX_LWM2M_SERVER, p.c_str(), identity, key, (char *)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] {
      std::string cur;
      char c;
      while (read(from_, &c, 1) == 1) {
        if (c != '\n') {
          cur += c;
          continue;
        }
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(cur);
        cur.clear();
      }
    });
  }
  ~lwm2m_server_proc() {
    send("quit");
    if (to_ >= 0) close(to_);
    int st;
    if (pid_ > 0) waitpid(pid_, &st, 0);
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }
  lwm2m_server_proc(const lwm2m_server_proc &) = delete;
  lwm2m_server_proc &operator=(const lwm2m_server_proc &) = delete;

  void send(const std::string &cmd) {
    std::string l = cmd + "\n";
    if (to_ < 0 || write(to_, l.data(), l.size()) < 0) return;
  }
  // The first line from `from` on that starts with prefix, or ""; `from`
  // moves past the line found.
  std::string find(const std::string &prefix, size_t *from = nullptr) {
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = from ? *from : 0; i < lines_.size(); ++i)
      if (lines_[i].rfind(prefix, 0) == 0) {
        if (from) *from = i + 1;
        return lines_[i];
      }
    return "";
  }
  // Every line so far, for a failure's message.
  std::string text() {
    std::lock_guard<std::mutex> g(m_);
    std::string all;
    for (const std::string &l : lines_) all += l + "\n";
    return all;
  }
  // Waits for such a line, polling with `pump` (which drives the client)
  // until it comes or `limit` passes.
  template <typename F>
  std::string wait_for(const std::string &prefix, F pump, size_t *from = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string r;
    while ((r = find(prefix, from)).empty() && std::chrono::steady_clock::now() < end) pump();
    return r;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace hx

#endif
