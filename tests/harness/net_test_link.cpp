// The IP stack's test link over a TAP device in a test-made namespace.
#include "net_test_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "board.h"
#include "dal.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "net_links.h"
#include "net_os.h"
#include "net_pkt.h"

namespace net_link {

tap_link *tap_link::current_;
tap_link *tap_link::receiving_;
tap_link::command_wait *tap_link::commands_;

namespace {

int sh(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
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
  return true;
}

tap_link::tap_link(const char *host_addr) {
  static std::atomic<int> serial{0};
  int n = serial++;
  ns_ = "hxnet" + std::to_string(getpid()) + "_" + std::to_string(n);
  dev_ = "hxtap" + std::to_string(getpid() % 100000) + "_" + std::to_string(n);
  if (dev_.size() >= IFNAMSIZ) dev_ = dev_.substr(0, IFNAMSIZ - 1);
  // A namespace of this name can only be left by a process that had this
  // process's id and ended without its clean-up (killed at a time limit):
  // it is taken down, or every link of ours would fail to start.
  if (sh("ip netns add " + ns_) != 0 && (sh("ip netns delete " + ns_) != 0 || sh("ip netns add " + ns_) != 0)) return;
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, dev_.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return;
  }
  have_host_cpus_ = pthread_getaffinity_np(pthread_self(), sizeof host_cpus_, &host_cpus_) == 0;
  const std::string in = "ip netns exec " + ns_ + " ";
  if (sh("ip link set " + dev_ + " netns " + ns_) != 0 ||
      sh(in + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1") != 0 ||
      sh(in + "ip link set " + dev_ + " address 02:00:00:00:00:04") != 0 ||
      sh(in + "ip addr add " + std::string(host_addr) + "/24 dev " + dev_) != 0 ||
      sh(in + "ip link set lo up") != 0 || sh(in + "ip link set " + dev_ + " up") != 0) {
    close(fd);
    return;
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0 || pipe2(room_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

tap_link::~tap_link() {
  stop_threads();
  if (fd_ >= 0) close(fd_);
  for (int p : stop_pipe_)
    if (p >= 0) close(p);
  for (int p : room_pipe_)
    if (p >= 0) close(p);
  sh("ip netns delete " + ns_);
  if (current_ == this) current_ = nullptr;
  if (receiving_ == this) receiving_ = nullptr;
}

// Started from a kernel thread, a host thread of the link would share the
// run's one host CPU with the image: the link's work beside it is the
// point of these threads.
void tap_link::run_free() {
  if (have_host_cpus_) pthread_setaffinity_np(pthread_self(), sizeof host_cpus_, &host_cpus_);
}

// The writer first writes what the stack already sent, as a wire would.
void tap_link::stop_threads() {
  if (reader_.joinable()) {
    (void)!write(stop_pipe_[1], "x", 1);
    reader_.join();
  }
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(tx_mu_);
      tx_stop_ = true;
    }
    tx_work_.notify_one();
    writer_.join();
  }
}

// Host side: every frame the TAP holds goes into rx_ at each wake-up, and
// the test line is raised only when the receive thread waits for it, so a
// burst costs the kernel one interrupt and one wake-up of its thread.
void tap_link::reader() {
  for (;;) {
    const uint32_t tail = rx_.tail.load(std::memory_order_relaxed);
    if (tail - rx_.head.load(std::memory_order_acquire) == kSlots) {
      // Full: the receive thread's next take makes room and says so. The
      // wish is set before the second look, so its word cannot be missed.
      reader_wants_room_ = true;
      if (tail - rx_.head.load() == kSlots) {
        pollfd wait[2] = {{stop_pipe_[0], POLLIN, 0}, {room_pipe_[0], POLLIN, 0}};
        if (poll(wait, 2, 1000) < 0) continue;
        if (wait[0].revents) return;
        char words[64];
        while (read(room_pipe_[0], words, sizeof words) > 0) {
        }
        continue;
      }
      reader_wants_room_ = false;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    uint32_t put = tail;
    while (put - rx_.head.load(std::memory_order_acquire) < kSlots) {
      const ssize_t n = read(fd_, rx_.slot(put), kSlotBytes);
      if (n <= 0) break;
      rx_.len[put % kSlots] = static_cast<uint32_t>(n);
      put++;
    }
    if (put == tail) continue;
    // Put, then look whether the receive thread waits; it says it waits,
    // then looks for frames: one of the two sees the other.
    rx_.tail.store(put);
    if (rx_waiting_.exchange(false)) {
      board_lock();
      board_irq_pulse(kt::kTestIrq);
      board_unlock();
    }
  }
}

// Kernel side: every frame in rx_ goes to the stack, then the thread says
// it waits. A frame put after the last look is either taken here or raises
// the line, whichever claims the word first.
void tap_link::drain() {
  for (;;) {
    uint32_t head = rx_.head.load(std::memory_order_relaxed);
    const uint32_t tail = rx_.tail.load(std::memory_order_acquire);
    for (; head != tail; head++) {
      frames_in_++;
      ecm_iface_input(rx_.slot(head), rx_.len[head % kSlots]);
      rx_.head.store(head + 1, std::memory_order_release);
    }
    if (reader_wants_room_.exchange(false)) (void)!write(room_pipe_[1], "r", 1);
    rx_waiting_ = true;
    if (rx_.tail.load() == head || !rx_waiting_.exchange(false)) return;
  }
}

void tap_link::rx_entry(ULONG self) {
  tap_link *link = reinterpret_cast<tap_link *>(self);
  for (;;) {
    uint32_t bits = 0;
    vekt_signal_wait_timed(&link->rx_signal_, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, VEKT_WAIT_FOREVER);
    link->drain();
  }
}

// Kernel side: the frame is copied into tx_ and the writer woken only when
// it sleeps. A full ring holds the sender (on the host: the processor too)
// until the writer has made room, as a wire that is busy would.
void tap_link::transmit(const uint8_t *data, uint32_t len) {
  if (len > kSlotBytes) return;
  std::unique_lock<std::mutex> hold(tx_mu_);
  const uint32_t tail = tx_.tail.load(std::memory_order_relaxed);
  while (tail - tx_.head.load(std::memory_order_relaxed) == kSlots && !tx_stop_) {
    tx_full_ = true;
    tx_room_.wait(hold);
  }
  if (tx_stop_) return;
  memcpy(tx_.slot(tail), data, len);
  tx_.len[tail % kSlots] = len;
  tx_.tail.store(tail + 1, std::memory_order_relaxed);
  frames_out_++;
  if (writer_idle_) {
    writer_idle_ = false;
    tx_work_.notify_one();
  }
}

// Host side: every frame queued goes to the TAP at each wake-up.
void tap_link::writer() {
  std::unique_lock<std::mutex> hold(tx_mu_);
  for (;;) {
    uint32_t head = tx_.head.load(std::memory_order_relaxed);
    const uint32_t tail = tx_.tail.load(std::memory_order_relaxed);
    if (head == tail) {
      if (tx_stop_) return;
      writer_idle_ = true;
      tx_work_.wait(hold, [this] { return !writer_idle_ || tx_stop_; });
      continue;
    }
    hold.unlock();
    // The slots between head and tail are the writer's until head moves.
    for (; head != tail; head++) (void)!write(fd_, tx_.slot(head), tx_.len[head % kSlots]);
    hold.lock();
    tx_.head.store(tail, std::memory_order_relaxed);
    if (tx_full_) {
      tx_full_ = false;
      tx_room_.notify_all();
    }
  }
}

// Pulses of the line merge, so the handler serves all it may be raised for:
// a spare wake of the receive thread finds nothing and waits again.
void tap_link::on_test_line() {
  if (receiving_) vekt_signal_set(&receiving_->rx_signal_, 1);
  for (command_wait *c = commands_; c; c = c->next)
    if (c->done.load(std::memory_order_acquire)) vekt_signal_set(&c->ended, 1);
}

void tap_link::take_test_line() { kt::set_test_isr(on_test_line); }

void tap_link::attach(unsigned priority) {
  current_ = this;
  vekt_signal_init(&rx_signal_);
  receiving_ = this;
  take_test_line();
  ecm_usb_bind([](void *) {},
               [](const uint8_t *data, net_pkt *p, uint32_t len) {
                 if (current_) current_->transmit(data, len);
                 ecm_tx_done(p);
               });
  static const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
  ecm_set_mac_addr(mac);
  tx_thread_create(&rx_tcb_, const_cast<CHAR *>("tap_rx"), rx_entry, reinterpret_cast<ULONG>(this), rx_stack_,
                   sizeof rx_stack_, priority, priority, TX_NO_TIME_SLICE, TX_AUTO_START);
  writer_ = std::thread([this] {
    run_free();
    writer();
  });
  reader_ = std::thread([this] {
    run_free();
    reader();
  });
}

void tap_link::detach() {
  ecm_usb_bind(nullptr, nullptr);
  stop_threads();
  receiving_ = nullptr;
  if (!commands_) kt::set_test_isr(nullptr);
}

int tap_link::run_in_ns(const std::string &command, std::string *output, unsigned seconds) {
  command_wait wait;
  vekt_signal_init(&wait.ended);
  wait.next = commands_;
  commands_ = &wait;
  take_test_line();
  int status = -1;
  std::string out;
  std::string full = "timeout -k 5 " + std::to_string(seconds) + " ip netns exec " + ns_ + " " + command + " 2>&1";
  std::thread runner([&] {
    // The command's processes inherit this thread's CPUs: not the run's one.
    run_free();
    FILE *f = popen(full.c_str(), "r");
    if (f) {
      char buf[512];
      while (fgets(buf, sizeof buf, f)) out += buf;
      int rc = pclose(f);
      status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    // A host thread may not call the kernel: it raises the line instead.
    wait.done.store(true, std::memory_order_release);
    board_lock();
    board_irq_pulse(kt::kTestIrq);
    board_unlock();
  });
  // The kernel thread waits in the kernel so that every thread below it
  // runs: a wait under half a tick rounds to none and would hold the
  // processor from them all. The bound is host time past the command's own
  // (timeout ends it by then): a count of the kernel's waits would stretch
  // with a loaded host. done is looked at every kLook as well, for a run
  // whose interrupt controller does not route the line to the link.
  constexpr auto kLook = std::chrono::milliseconds(50), kOneTick = std::chrono::milliseconds(10);
  const auto start = std::chrono::steady_clock::now();
  const auto bound = std::chrono::seconds(seconds + 10);
  for (;;) {
    if (wait.done.load(std::memory_order_acquire)) break;
    const auto left = bound - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::milliseconds(0)) break;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::clamp<std::chrono::nanoseconds>(left, kOneTick, kLook));
    uint32_t bits = 0;
    vekt_signal_wait_timed(&wait.ended, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits,
                           static_cast<uint64_t>(ms.count()) * VEKT_COUNTS_PER_MS);
  }
  runner.join();
  for (command_wait **at = &commands_; *at; at = &(*at)->next)
    if (*at == &wait) {
      *at = wait.next;
      break;
    }
  if (!receiving_ && !commands_) kt::set_test_isr(nullptr);
  vekt_signal_destroy(&wait.ended);
  if (output) *output = out;
  return status;
}

int tap_link::pings_answered(const std::string &ping_args, int n, std::string *output) {
  return run_in_ns("sh -c 'for i in $(seq " + std::to_string(n) + "); do ping -c 1 -W 60 " + ping_args +
                       " || exit 1; done'",
                   output, 60 * static_cast<unsigned>(n) + 10);
}

ns_process::ns_process(const std::string &ns, const std::string &logfile, const std::vector<std::string> &argv)
    : log_(logfile) {
  std::vector<const char *> args = {"ip", "netns", "exec", ns.c_str()};
  for (const auto &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    execvp("ip", const_cast<char *const *>(args.data()));
    _exit(127);
  }
}

ns_process::~ns_process() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string ns_process::text() const {
  std::ifstream f(log_, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t ns_process::count(const std::string &what) const {
  const std::string t = text();
  size_t n = 0;
  for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) n++;
  return n;
}

bool ns_process::says(const std::string &what) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (text().find(what) != std::string::npos) return true;
    net_sleep_ms(20);
  }
  return false;
}

scratch_dir::scratch_dir(const char *prefix) {
  std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
  std::vector<char> name(t.begin(), t.end());
  name.push_back('\0');
  const char *made = mkdtemp(name.data());
  path = made ? made : "";
}

scratch_dir::~scratch_dir() {
  if (!path.empty()) (void)!system(("rm -rf '" + path + "'").c_str());
}

DalDeviceHandle *route_test_line() {
  DalDeviceHandle *intc = nullptr;
  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc) != DAL_SUCCESS || !intc) return nullptr;
  if (IntCtl_RegisterIsr(intc, kt::kTestIrq, [](void *) { kt::run_test_isr(); }, nullptr,
                         INTCTL_CONFIG(0, INTCTL_TRIGGER_RISING)) != 0) {
    DalDev_Detach(intc);
    return nullptr;
  }
  return intc;
}

void unroute_test_line(DalDeviceHandle *intc) {
  if (!intc) return;
  IntCtl_DeregisterIsr(intc, kt::kTestIrq);
  DalDev_Detach(intc);
}

}  // namespace net_link
