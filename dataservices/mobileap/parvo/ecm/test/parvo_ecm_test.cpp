// The access point's host side: the MAC text of the ECM port as bytes, and
// end to end over the USB Ethernet function, DTR on (the host selects the
// function) bringing ecm5 up with the port's MAC, busybox's udhcpc taking a
// lease from the module's DHCP server across USB, and DTR off and on again.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "dhcps.h"
#include "memheap.h"
#include "net_ecm_usb_env.h"
#include "net_iface.h"
#include "net_test_link.h"
#include "parvo.h"
#include "parvo_cfg.h"
#include "parvo_ecm.h"
#include "usb_ecm_bridge.h"

namespace {

TEST(ParvoEcm, MacTextBecomesSixBytesAndAnyOtherCharacterSetsNothing) {
  struct row {
    const char *text;
    int rc;
    uint8_t mac[6];
  } rows[] = {
      {"0200000000AB", 0, {0x02, 0, 0, 0, 0, 0xAB}},
      {"0200000000ab", 0, {0x02, 0, 0, 0, 0, 0xAB}},
      {"02C6A012F4E0", 0, {0x02, 0xC6, 0xA0, 0x12, 0xF4, 0xE0}},
      {"0200000000AG", -1, {9, 9, 9, 9, 9, 9}},
      {"02000000 0AB", -1, {9, 9, 9, 9, 9, 9}},
      {"0200000000A", -1, {9, 9, 9, 9, 9, 9}},
  };
  for (const row &r : rows) {
    uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(parvo_mac_from_text(r.text, mac), r.rc) << r.text;
    EXPECT_EQ(memcmp(mac, r.mac, 6), 0) << r.text;
  }
}

// The manager stands aside: the host side's registration, enable and
// disable are recorded as the manager would take them.
std::atomic<int> g_regs{0}, g_enables{0}, g_disables{0};
uint32_t g_disable_instance;
}  // namespace

extern "C" void __wrap_parvo_client_reg_cb(parvo_client_cb callback, uint8_t *client_index) {
  EXPECT_EQ(callback, parvo_ecm_client_cb);
  g_regs++;
  *client_index = 3;
}

extern "C" void __wrap_parvo_mobile_ap_enable(void *, uint8_t client) {
  EXPECT_EQ(client, 3);
  g_enables++;
  parvo_enable_resp_msg r{0, 0, 1, PARVO_INSTANCE_HANDLE};
  parvo_ecm_client_cb(PARVO_MSG_ENABLE_RESP, &r, client);
}

extern "C" void __wrap_parvo_mobile_ap_disable(void *request, uint8_t client) {
  EXPECT_EQ(client, 3);
  g_disables++;
  g_disable_instance = static_cast<parvo_inst_req *>(request)->instance;
  sys_free(request);
}

namespace {

std::atomic<int> g_queued{0};
void queue(uint32_t command) {
  if (command == PARVO_CMD_DTR_CHANGED) g_queued++;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct parvo_ecm_usb : ecm_usb_env::fixture {
  int done = 0;
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (access("/usr/bin/busybox", X_OK) != 0) GTEST_SKIP() << "no busybox (udhcpc)";
    fixture::SetUp();
    set_link_addr = false;
    parvo_ecm_reset();
    g_queued = 0;
    g_regs = g_enables = g_disables = 0;
  }
  void TearDown() override { parvo_ecm_reset(); }
  // Plays "parvo_task": runs the DTR changes the watch queued, once there
  // are n of them in all.
  void run_dtr_changes(int n) {
    ASSERT_TRUE(hsupt::wait_for([&] { return g_queued >= n; }));
    for (; done < g_queued; done++) parvo_dtr_changed();
  }
  static uint32_t ecm5_admin() {
    net_iface *ecm = net_if_by_name("ecm5");
    return ecm ? ecm->mib.ifAdminStatus : 0;
  }
};

TEST_F(parvo_ecm_usb, DtrOnBringsEcm5UpWithThePortsMacAndTheHostTakesALeaseOverUsb) {
  net_link::tap_link link("192.168.225.250");
  ASSERT_TRUE(link.ok());
  net_link::scratch_dir dir("parvo_ecm");
  const std::string script = dir.file("script"), out = dir.file("lease");
  std::ofstream(script) << "#!/bin/sh\necho \"$1 ip=$ip subnet=$subnet router=$router dns=$dns lease=$lease\" >> " << out
                        << "\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  run(
      [&] {
        // The host selected the function: DTR is on.
        run_dtr_changes(2);
        EXPECT_EQ(parvo_ecm.up, 1);
        EXPECT_EQ(parvo_ecm.dtr, 1u);
        EXPECT_EQ(ecm5_admin(), (uint32_t)NET_IF_UP);
        EXPECT_EQ(g_regs, 1);
        // Both changes the host made read DTR on: each asks for the enable
        // (the manager answers a second one with no effect).
        EXPECT_EQ(g_enables, 2) << "DTR on enables the access point for the host side";
        EXPECT_EQ(parvo_ecm_client.instance, (uint32_t)PARVO_INSTANCE_HANDLE);
        char text[13] = {};
        sio_ioctl(stream, HSU_AL_ECM_IOCTL_GET_MAC, reinterpret_cast<sio_ioctl_param *>(text));
        uint8_t mac[6];
        ASSERT_EQ(parvo_mac_from_text(text, mac), 0);
        EXPECT_EQ(memcmp(net_if_by_name("ecm5")->mib.ifPhysAddress, mac, 6), 0) << "ecm5 has the port's MAC";

        // The settings file's defaults, as the first registration reads them.
        parvo_cfg.gateway_addr = {2, net_test::ip("192.168.225.1")};
        parvo_cfg.subnet_addr = {2, net_test::ip("255.255.255.0")};
        parvo_cfg.start_addr = {2, net_test::ip("192.168.225.20")};
        parvo_cfg.end_addr = {2, net_test::ip("192.168.225.60")};
        parvo_cfg.lease = 43200;
        ASSERT_EQ(parvo_set_dhcp_address_range(), 0);
        {
          usb_ecm::tap_bridge bridge(link.fd(), &host, ep_in, ep_out);
          bridge.start();
          std::string text_out;
          const int rc =
              link.run_in_ns("busybox udhcpc -i " + link.dev() + " -f -q -n -t 5 -T 2 -s " + script, &text_out, 60);
          EXPECT_EQ(rc, 0) << text_out;
          EXPECT_NE(slurp(out).find("bound ip=192.168.225.20 subnet=255.255.255.0 router=192.168.225.1 "
                                    "dns=192.168.225.1 lease=43200"),
                    std::string::npos)
              << slurp(out) << text_out;
          bridge.stop();
        }

        // DTR off (the host leaves the data setting), then on again.
        ASSERT_EQ(ctl(0x01, 11, 0, 1, 0).status, 0);
        run_dtr_changes(3);
        EXPECT_EQ(parvo_ecm.up, 0);
        EXPECT_EQ(ecm5_admin(), (uint32_t)NET_IF_DOWN);
        EXPECT_EQ(g_disables, 1);
        EXPECT_EQ(g_disable_instance, (uint32_t)PARVO_INSTANCE_HANDLE) << "the enable's instance";
        ASSERT_EQ(ctl(0x01, 11, 1, 1, 0).status, 0);
        run_dtr_changes(4);
        EXPECT_EQ(parvo_ecm.up, 1);
        EXPECT_EQ(ecm5_admin(), (uint32_t)NET_IF_UP);
        EXPECT_EQ(g_regs, 1) << "registered once";
        EXPECT_EQ(g_enables, 3);
      },
      [&] {
        parvo_ecm_set_queue(queue);
        parvo_update_dtr_reg(stream);
      });
}

}  // namespace
