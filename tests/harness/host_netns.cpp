// The host-side namespace, TAP device and peer programs (see host_netns.h).
#include "host_netns.h"

#include <fcntl.h>
#include <sched.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace host_netns {

namespace {

// Gives the exit status, or -1 when the shell did not exit normally. A missing program makes the
// shell return 127, which is how available() notices absent tools.
int sh(const std::string &cmd) {
  const int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Monotonic time, so that setting the host's clock cannot stretch or cut a wait.
double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

}  // namespace

bool available(std::string *why) {
  if (geteuid() != 0) {
    *why = "needs root for network namespaces";
    return false;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "no /dev/net/tun";
    return false;
  }
  if (sh("ip -V") != 0) {
    *why = "no ip (iproute2)";
    return false;
  }
  if (sh("nsenter --version") != 0) {
    *why = "no nsenter (util-linux)";
    return false;
  }
  return true;
}

// Each early return leaves fd_ at -1, so ok() is false; the destructor still ends a holder that
// was started.
tap_ns::tap_ns(const char *mac) {
  static std::atomic<int> serial{0};
  const int n = serial++;
  // The pid keeps the name apart from every other test process's.
  dev_ = "hxt" + std::to_string(getpid()) + "_" + std::to_string(n);
  // Keeps the tail, where the pid and serial tell names apart. With IFNAMSIZ 16, the 16 characters
  // of "hxt4194304_12345" become "xt4194304_12345".
  if (dev_.size() >= IFNAMSIZ) dev_ = dev_.substr(dev_.size() - (IFNAMSIZ - 1));
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  holder_ = fork();
  if (holder_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The answer goes out only after unshare, so the parent never takes the holder's /proc entry
    // while it still names the old namespace.
    const char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  // With the parent's write end closed, a holder that dies early gives end of file instead of a
  // read that blocks forever.
  close(ready[1]);
  char ok = 'n';
  if (holder_ < 0 || read(ready[0], &ok, 1) != 1 || ok != 'y') {
    close(ready[0]);
    return;
  }
  close(ready[0]);
  ns_ = "/proc/" + std::to_string(holder_) + "/ns/net";
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ifreq ifr{};
  // IFF_NO_PI leaves bare Ethernet frames, without a packet information header in front.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, dev_.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return;
  }
  const std::string in = "nsenter --net=" + ns_ + " -- ";
  // The device is made in the test's namespace and moved; the open descriptor goes on carrying its
  // frames. Moving takes a link down, so it is brought up last, after IPv6 is off and the address
  // is set.
  if (sh("ip link set " + dev_ + " netns " + std::to_string(holder_)) != 0 ||
      sh(in + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1") != 0 ||
      sh(in + "ip link set " + dev_ + " address " + mac) != 0 || sh(in + "ip link set lo up") != 0 ||
      sh(in + "ip link set " + dev_ + " up") != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

tap_ns::~tap_ns() {
  // The TAP is not persistent, so closing its descriptor removes it.
  if (fd_ >= 0) close(fd_);
  if (holder_ > 0) {
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
  }
}

int tap_ns::run(const std::string &command, std::string *output, unsigned seconds) const {
  // At the bound timeout sends SIGTERM, then SIGKILL five seconds later if the command is still
  // there.
  const std::string full =
      "timeout -k 5 " + std::to_string(seconds) + " nsenter --net=" + ns_ + " -- " + command + " 2>&1";
  std::string out;
  int status = -1;
  if (FILE *f = popen(full.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    const int rc = pclose(f);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  if (output) *output = out;
  return status;
}

ns_process::ns_process(const std::string &ns, const std::string &logfile, const std::vector<std::string> &argv)
    : log_(logfile) {
  // The pointers borrow argv's strings, which outlive the fork; argv needs at least the program's
  // name.
  std::vector<const char *> args;
  for (const std::string &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Redirected before the namespace is entered, so that a failed setns or exec leaves its
    // message in the log.
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    // Only the child changes namespace; the test process keeps its own.
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
      perror("setns");
      _exit(126);
    }
    execvp(args[0], const_cast<char *const *>(args.data()));
    perror(args[0]);
    _exit(127);
  }
}

ns_process::~ns_process() { stop(); }

void ns_process::stop() {
  // Nothing is left to signal once the process was reaped, so a second stop, or the destructor
  // after wait_exit, does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st = 0;
  if (waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  pid_ = -1;
}

bool ns_process::wait_exit(unsigned seconds, int *status) {
  const double end = now_s() + seconds;
  while (pid_ > 0) {
    int st = 0;
    // Looked at before the deadline, so even a bound of 0 notices a process that has already
    // ended.
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      break;
    }
    // pid_ stays set at the bound, so the caller can wait again or stop the process.
    if (r < 0 || now_s() > end) return false;
    usleep(20000);
  }
  if (status) *status = status_;
  return true;
}

std::string ns_process::text() const {
  std::ifstream f(log_, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

scratch_dir::scratch_dir(const char *prefix) {
  std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> name(t.begin(), t.end());
  name.push_back('\0');
  const char *made = mkdtemp(name.data());
  path = made ? made : "";
}

scratch_dir::~scratch_dir() {
  if (!path.empty()) (void)!system(("rm -rf '" + path + "'").c_str());
}

}  // namespace host_netns
