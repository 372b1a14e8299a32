// A network namespace and TAP device for tests whose firmware runs in another
// process (the booted image): Linux in the namespace is the peer, the TAP's
// frames are the test's to carry (the USB ECM bridge), and the peer programs
// run there with their output in a log. Host side only: no kernel in the
// test process. Everything goes with its object, and with the test process
// however it ends: the namespace is held by a process of its own, killed
// with the test's, not by a name under /run/netns.
#ifndef HOST_NETNS_H
#define HOST_NETNS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace host_netns {

// Whether this host can make the namespace (root, /dev/net/tun, ip).
bool available(std::string *why);

class tap_ns {
 public:
  // Makes the namespace and the TAP device in it (IPv6 off, lo and the
  // device up, no address: the peer takes one by DHCP).
  explicit tap_ns(const char *mac = "02:00:00:00:00:04");
  ~tap_ns();  // removes the device and the namespace
  tap_ns(const tap_ns &) = delete;
  tap_ns &operator=(const tap_ns &) = delete;

  bool ok() const { return fd_ >= 0; }
  // The namespace as a path ("/proc/PID/ns/net").
  const std::string &ns() const { return ns_; }
  const std::string &dev() const { return dev_; }
  int fd() const { return fd_; }  // non-blocking

  // A shell command in the namespace, bounded by seconds (timeout(1)):
  // its exit status (124 at the bound) and output.
  int run(const std::string &command, std::string *output, unsigned seconds) const;

 private:
  pid_t holder_ = -1;
  std::string ns_, dev_;
  int fd_ = -1;
};

// A peer program in a namespace (tap_ns::ns()), its stdout and stderr in a
// log file; killed with the object (and with the thread that made it,
// should that end first).
class ns_process {
 public:
  ns_process(const std::string &ns, const std::string &logfile, const std::vector<std::string> &argv);
  ~ns_process();
  ns_process(const ns_process &) = delete;
  ns_process &operator=(const ns_process &) = delete;

  std::string text() const;  // the log so far
  // Waits until the process has ended, at most seconds; false at the
  // bound. *status: its exit status, or -1 when a signal ended it.
  bool wait_exit(unsigned seconds, int *status);
  // SIGTERM and reap.
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_;
};

// A fresh directory "/tmp/PREFIX.XXXXXX" removed with the object.
struct scratch_dir {
  explicit scratch_dir(const char *prefix);
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
  std::string path;
};

}  // namespace host_netns

#endif
