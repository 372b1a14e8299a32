// The USB device of the running image as a USB/IP host finds it: listed on
// the port named in <state>/ports, imported (the host's import is the cable,
// raising VBUS while the idle processor is in power collapse), enumerated
// and configured with the default composition's ACM functions; the host
// leaves (VBUS falls, the USB core goes into low power) and a later import
// is served the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image.h"
#include "usbip_host.h"

namespace {

struct session {
  int imported = -1;
  usbip_ret desc, cfg, set, line;
  std::string why;
  bool config_ok = false;
};

void attach(uint16_t port, session *s) {
  usbip_host host;
  usbip_device dev;
  if (port && host.connect(port)) s->imported = host.import("1-1", &dev);
  if (s->imported == 0) {
    host.get_descriptor(1, 0, 18, &s->desc);
    host.get_descriptor(2, 0, 255, &s->cfg);
    s->config_ok = usb_config_check(s->cfg.data, &s->why);
    host.set_configuration(1, &s->set);
    // DTR and RTS on the first ACM function's interface.
    host.control(0x21, 0x22, 0x0003, 0, 0, nullptr, &s->line);
  }
  host.close();
}

TEST(UsbPort, AHostImportsTheDeviceAndConfiguresItAgainAfterLeaving) {
  std::string state = harness::fresh_state_dir("usb-port");
  session first, second;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        const uint16_t port = usbip_port_of_state(state);
        // Seconds of idling: the processor is in power collapse when the
        // import plugs the cable in, and again (with the USB core in low
        // power since VBUS fell) for the second.
        sleep(2);
        attach(port, &first);
        sleep(3);
        attach(port, &second);
        kill(pid, SIGTERM);
      }});
  for (const session *s : {&first, &second}) {
    ASSERT_EQ(s->imported, 0) << r.console;
    ASSERT_EQ(s->desc.data.size(), 18u);
    EXPECT_EQ(s->desc.data[8] | s->desc.data[9] << 8, 0x05C6);
    EXPECT_EQ(s->desc.data[10] | s->desc.data[11] << 8, 0x110A) << "composition 128, the default";
    EXPECT_TRUE(s->config_ok) << s->why;
    EXPECT_EQ(s->cfg.data.size() > 4 ? s->cfg.data[4] : 0, 2) << "the two ACM functions";
    EXPECT_EQ(s->set.status, 0);
    EXPECT_EQ(s->line.status, 0);
  }
  // The stack stopped with the image: nothing of it left behind.
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

}  // namespace
