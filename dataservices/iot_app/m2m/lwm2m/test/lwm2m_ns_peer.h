// The harness LwM2M server in the test link's namespace for the LwM2M
// client core's peer tests: its lines read back, its commands written on a
// FIFO on its stdin.
#ifndef LWM2M_NS_PEER_H
#define LWM2M_NS_PEER_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hx_wait.h"
#include "net_os.h"
#include "net_test_link.h"

namespace {

constexpr const char *kLinux = "192.168.225.2";

std::string hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out.empty() ? "-" : out;
}

bool wait_for(const std::function<bool()> &pred, unsigned seconds = 60, const std::string &what = "a condition") {
  return hx::wait_for(what, pred, std::chrono::seconds(seconds), [] { net_sleep_ms(20); });
}
// A hand-over the test cannot go on without (a thread's stop, a call on the
// client thread whose frame the caller holds): waited for after a failure
// too.
[[maybe_unused]] bool wait_out(const std::function<bool()> &pred, const std::string &what, unsigned seconds = 60) {
  return hx::wait_for(what, pred, std::chrono::seconds(seconds), [] { net_sleep_ms(20); }, hx::after_failure::wait);
}

// One harness server in the namespace, driven through a FIFO on its stdin.
struct lwm2m_peer {
  net_link::scratch_dir dir;
  std::string fifo;
  int fd = -1;
  std::unique_ptr<net_link::ns_process> proc;
  lwm2m_peer(net_link::tap_link &link, const char *name, unsigned port, bool bootstrap = false) : dir(name) {
    fifo = dir.file("in");
    mkfifo(fifo.c_str(), 0600);
    fd = open(fifo.c_str(), O_RDWR);
    std::string cmd = std::string("exec ") + HX_LWM2M_SERVER + " " + std::to_string(port) + " --addr " + kLinux +
                      (bootstrap ? " --bootstrap" : "") + " < " + fifo;
    proc = std::make_unique<net_link::ns_process>(link.ns(), dir.file("log"), std::vector<std::string>{"sh", "-c", cmd});
  }
  ~lwm2m_peer() {
    send("quit");
    proc.reset();
    close(fd);
  }
  void send(const std::string &line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  std::vector<std::string> lines(const std::string &prefix) const {
    std::vector<std::string> out;
    std::string t = proc->text();
    size_t p = 0;
    while (p < t.size()) {
      size_t e = t.find('\n', p);
      if (e == std::string::npos) break;
      std::string l = t.substr(p, e - p);
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
      p = e + 1;
    }
    return out;
  }
  // The n-th line (from 1) that starts with prefix, waited for.
  // A line that never came reads as one that says so (long enough for the
  // callers' cuts, so that a check fails rather than the binary).
  std::string await(const std::string &prefix, size_t n) {
    const std::string what = "line " + std::to_string(n) + " starting " + prefix;
    wait_for([&] { return lines(prefix).size() >= n; }, 60, what);
    std::vector<std::string> l = lines(prefix);
    return l.size() >= n ? l[n - 1] : "(none: " + what + " never came)";
  }
  // Waits until the log holds line exactly n times.
  bool holds(const std::string &line, size_t n) {
    return wait_for(
        [&] {
          size_t k = 0;
          for (const std::string &l : lines(line)) k += l == line;
          return k >= n;
        },
        60, std::to_string(n) + " lines \"" + line + "\"");
  }
  // A command and its RESULT line's code and payload: "2.05 <cf> <hex>".
  std::string request(const std::string &cmd) {
    size_t n = lines("RESULT").size() + 1;
    send(cmd);
    std::string r = await("RESULT", n);
    return r.size() > 16 ? r.substr(16) : r + " (no answer) " + proc->text();
  }
};

}  // namespace

#endif
