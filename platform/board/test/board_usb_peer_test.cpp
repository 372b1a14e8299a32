// Debian's usbip tool lists the board's USB device over the USB/IP port.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "board_control.h"
#include "board_up.h"
#include "usb_fake_dcd.h"

namespace {

using namespace usb_fake;

// Collects the command's standard output until end of file. A popen failure gives an empty string
// and the exit status is dropped, so the caller must judge by the text.
std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(BoardUsbPeer, UsbipListShowsTheDeviceIdsAndInterfaces) {
  // The test also looks in /usr/sbin because that directory may not be on PATH.
  if (system("command -v usbip >/dev/null 2>&1 || test -x /usr/sbin/usbip") != 0) GTEST_SKIP() << "usbip not installed";
  board_up up;
  driver_thread drv;
  drv.d.enable();
  drv.start();
  ASSERT_EQ(board_control_command("vbus 1"), "OK");
  // The driver thread serves the board's enumeration meanwhile; the deadline turns a hang into a
  // failed assert.
  const int64_t end = now_ms() + 60000;
  while (!board_usb_enumerated() && now_ms() < end) std::this_thread::yield();
  ASSERT_TRUE(board_usb_enumerated());
  const std::string out =
      run("PATH=$PATH:/usr/sbin usbip --tcp-port " + std::to_string(board_usb_port()) + " list -r 127.0.0.1 2>&1");
  EXPECT_NE(out.find("1-1:"), std::string::npos) << out;
  EXPECT_NE(out.find("05c6:9001"), std::string::npos) << out;
  EXPECT_NE(out.find("ff/42/01"), std::string::npos) << "the interface's class triple: " << out;
}

}  // namespace
