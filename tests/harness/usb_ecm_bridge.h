// The tests' host side of the module's USB Ethernet function: the Ethernet
// frames of a TAP device in a test-made namespace go to the function's bulk
// OUT endpoint through the USB/IP host, and the frames the function sends
// on its bulk IN endpoint go to the TAP, as a Linux host's ECM driver
// carries them. Linux in the namespace is then the tethered computer.
#ifndef USB_ECM_BRIDGE_H
#define USB_ECM_BRIDGE_H

#include <stdint.h>

#include <atomic>
#include <set>
#include <thread>

#include "usbip_host.h"

namespace usb_ecm {

class tap_bridge {
 public:
  // tap_fd: a TAP device opened non-blocking (net_link::tap_link's). The
  // host has imported the device and configured the function's data
  // interface; ep_in and ep_out are its bulk endpoint numbers.
  tap_bridge(int tap_fd, usbip_host *host, uint8_t ep_in, uint8_t ep_out);
  ~tap_bridge();  // stops
  tap_bridge(const tap_bridge &) = delete;
  tap_bridge &operator=(const tap_bridge &) = delete;

  // The bridge's host thread; the USB/IP host is its alone until stop.
  void start();
  void stop();

  uint32_t frames_to_device() const { return to_device_; }
  uint32_t frames_from_device() const { return from_device_; }

  static constexpr uint32_t kReadsInFlight = 4;
  static constexpr uint32_t kWritesInFlight = 8;
  static constexpr uint32_t kReadSize = 2048;

 private:
  void run();
  bool submit_read();

  int tap_;
  usbip_host *host_;
  uint8_t ep_in_, ep_out_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::set<uint32_t> reads_, writes_;
  std::atomic<uint32_t> to_device_{0}, from_device_{0};
};

}  // namespace usb_ecm

#endif
