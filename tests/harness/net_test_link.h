// The IP stack's test link: the stack's "ecm5" bound to a Linux TAP device
// in a network namespace the test makes, so the real Linux stack is its
// peer. The link plays the USB ECM adaptation layer: the TAP's frames come
// in through ecm_iface_input, the stack's frames go out to the TAP.
#ifndef NET_TEST_LINK_H
#define NET_TEST_LINK_H

#include <stdint.h>

#include <atomic>
#include <sched.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tx_api.h"
#include "vekt.h"

typedef struct DalDeviceHandle DalDeviceHandle;

namespace net_link {

// Whether this host can make the link (root, /dev/net/tun, ip).
bool available(std::string *why);

class tap_link {
 public:
  // Makes the namespace and the TAP device in it, the Linux side holding
  // host_addr/24 with the peer MAC of ecm5 (02:00:00:00:00:04). Host side
  // only: call before the kernel runs or from any host thread.
  explicit tap_link(const char *host_addr = "192.168.225.2");
  ~tap_link();  // removes the device and the namespace
  tap_link(const tap_link &) = delete;
  tap_link &operator=(const tap_link &) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string &ns() const { return ns_; }
  const std::string &dev() const { return dev_; }
  // The TAP's descriptor, for a link that carries the frames some other
  // way (the USB ECM bridge) instead of attach().
  int fd() const { return fd_; }

  // From a kernel thread, after the stack has started: binds ecm5's USB
  // side to the TAP and starts the receive thread (kernel priority given).
  void attach(unsigned priority = 20);
  // From a kernel thread, before the run ends: unbinds ecm5, writes out
  // what the stack sent and stops the host reader and writer.
  void detach();

  // Runs a shell command inside the namespace on a host thread while the
  // calling kernel thread waits in the kernel (so the stack runs); returns
  // its exit status and its output. Bounded by seconds: a command that
  // outlasts them is sent TERM, and KILL 5 s later. The command's end
  // comes in on the test line (kt::kTestIrq), which the link takes while a
  // command runs and while it is attached; where an interrupt controller
  // owns the processor's entry, the test routes the line to
  // kt::run_test_isr, or the end is seen only at the wait's next look.
  int run_in_ns(const std::string &command, std::string *output, unsigned seconds = 60);
  // Pings from the namespace n times, one echo request a run of ping and
  // each waiting up to a minute for its own reply: ping's own wait for the
  // last of several replies is two round trips or one interval once any
  // reply came, which a loaded host overruns though nothing was lost.
  // ping_args holds the options and the target; 0 when every ping had its
  // reply, the output of all of them given back.
  int pings_answered(const std::string &ping_args, int n, std::string *output);

  uint32_t frames_in() const { return frames_in_; }
  uint32_t frames_out() const { return frames_out_; }

 private:
  // Frames between the TAP and the kernel, each way: host threads make the
  // TAP's system calls, so that the image's one processor spends on a frame
  // only its copy, and every frame waiting is moved at a wake-up.
  static constexpr uint32_t kSlots = 256, kSlotBytes = 2048;
  struct frame_ring {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[kSlots * kSlotBytes]};
    uint32_t len[kSlots]{};
    std::atomic<uint32_t> head{0}, tail{0};  // free-running: taken, put
    uint8_t *slot(uint32_t i) { return &bytes[(i % kSlots) * kSlotBytes]; }
  };

  void reader();
  void drain();
  void writer();
  void transmit(const uint8_t *data, uint32_t len);
  void stop_threads();
  void run_free();

  std::string ns_, dev_;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  // The receive thread's word to a reader that waits for room in rx_.
  int room_pipe_[2] = {-1, -1};
  std::thread reader_, writer_;
  // Where the constructing host thread could run: the run's threads are
  // kept on one host CPU, and the reader and writer are not of the run.
  cpu_set_t host_cpus_{};
  bool have_host_cpus_ = false;
  frame_ring rx_, tx_;
  // The receive thread waits for the test line: the reader raises it.
  std::atomic<bool> rx_waiting_{true};
  std::atomic<bool> reader_wants_room_{false};
  std::mutex tx_mu_;
  std::condition_variable tx_work_, tx_room_;
  bool writer_idle_ = false, tx_stop_ = false, tx_full_ = false;
  vekt_signal_t rx_signal_{};
  TX_THREAD rx_tcb_{};
  ULONG rx_stack_[2048]{};
  std::atomic<uint32_t> frames_in_{0}, frames_out_{0};
  static tap_link *current_;
  static void rx_entry(ULONG self);

  // A command's end as its runner tells the waiting kernel thread: the
  // runner sets done and raises the test line, whose handler sets ended.
  struct command_wait {
    std::atomic<bool> done{false};
    vekt_signal_t ended{};
    command_wait *next = nullptr;
  };
  // The test line's handler serves every link's commands and the attached
  // link's frames, so any link may take the line without robbing another.
  static tap_link *receiving_;
  static command_wait *commands_;  // kernel side: threads and the handler
  static void take_test_line();
  static void on_test_line();
};


// A peer program run in a link's namespace (`ip netns exec NS argv...`),
// its output in a log file, stopped (SIGTERM, then reaped) with the object
// and killed if the test process dies first.
class ns_process {
 public:
  ns_process(const std::string &ns, const std::string &logfile, const std::vector<std::string> &argv);
  ~ns_process();
  ns_process(const ns_process &) = delete;
  ns_process &operator=(const ns_process &) = delete;

  std::string text() const;                       // the log so far
  size_t count(const std::string &what) const;    // times the log holds what
  // Sleeps in the kernel (so the stack runs) until the log holds what: a
  // hang guard of 60 s, not a timing. From a kernel thread.
  bool says(const std::string &what) const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Where the interrupt controller owns the processor's interrupt entry (a
// call path or a USB stack runs), the test line, on which the link's frames
// and its commands' ends come, is routed through it. The controller's
// handle, or null when the route cannot be made.
DalDeviceHandle *route_test_line();
// Takes the route away again; null is ignored.
void unroute_test_line(DalDeviceHandle *intc);

// A fresh directory "/tmp/PREFIX.XXXXXX" removed with the object.
struct scratch_dir {
  explicit scratch_dir(const char *prefix);
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
  std::string path;
};

}  // namespace net_link

#endif
