// The USB Ethernet bridge between a TAP device and the function's bulk
// endpoints (see usb_ecm_bridge.h).
#include "usb_ecm_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

namespace usb_ecm {

namespace {
// Linux's URB flag: a transfer of whole packets ends with a zero-length
// one, so that the device sees where the frame ends.
constexpr uint32_t kUrbZeroPacket = 0x0040;
constexpr uint32_t kMaxPacket = 512;
}  // namespace

tap_bridge::tap_bridge(int tap_fd, usbip_host *host, uint8_t ep_in, uint8_t ep_out)
    : tap_(tap_fd), host_(host), ep_in_(ep_in), ep_out_(ep_out) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

tap_bridge::~tap_bridge() {
  stop();
  for (int p : stop_pipe_)
    if (p >= 0) close(p);
}

void tap_bridge::start() {
  if (thread_.joinable() || stop_pipe_[0] < 0) return;
  thread_ = std::thread([this] { run(); });
}

void tap_bridge::stop() {
  if (!thread_.joinable()) return;
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
}

bool tap_bridge::submit_read() {
  const uint32_t seq = host_->submit(ep_in_, true, nullptr, nullptr, kReadSize);
  if (!seq) return false;
  reads_.insert(seq);
  return true;
}

void tap_bridge::run() {
  while (reads_.size() < kReadsInFlight)
    if (!submit_read()) return;
  std::vector<uint8_t> frame(kReadSize);
  for (;;) {
    // The TAP is read only while the device has room: beyond that the
    // frames wait in the TAP's queue (and Linux drops them, as a NIC does).
    const bool room = writes_.size() < kWritesInFlight;
    pollfd fds[3] = {{stop_pipe_[0], POLLIN, 0}, {host_->fd(), POLLIN, 0}, {tap_, (short)(room ? POLLIN : 0), 0}};
    if (poll(fds, 3, 200) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & (POLLERR | POLLHUP)) return;
    if (fds[1].revents & POLLIN) {
      uint32_t seq = 0;
      usbip_ret r;
      if (!host_->next(&seq, &r, 60000)) return;
      if (reads_.erase(seq)) {
        if (r.status == 0 && !r.data.empty()) {
          (void)!::write(tap_, r.data.data(), r.data.size());
          from_device_++;
        }
        if (!submit_read()) return;
      } else {
        writes_.erase(seq);
      }
    }
    if (room && (fds[2].revents & POLLIN)) {
      const ssize_t n = ::read(tap_, frame.data(), frame.size());
      if (n <= 0) continue;
      const uint32_t flags = (n % kMaxPacket) == 0 ? kUrbZeroPacket : 0;
      const uint32_t seq = host_->submit(ep_out_, false, nullptr, frame.data(), (uint32_t)n, flags);
      if (!seq) return;
      writes_.insert(seq);
      to_device_++;
    }
  }
}

}  // namespace usb_ecm
