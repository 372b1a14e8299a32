// The IP stack and the USB device stack on one board for the tests that
// reach ecm5 over USB: the stack's start registers ecm5 with the ECM
// adaptation layer, SIO carries the USB network ports, the ECM control
// stream is opened as the access point's RmNet bridge opens it, and the
// tests' USB/IP host enumerates the standard ECM function. The host's
// frames then reach a TAP device through usb_ecm::tap_bridge. A test that
// includes this header links with --wrap=hsu_conf_sel_is_std_ecm and
// --wrap=board_init.
#ifndef NET_ECM_USB_ENV_H
#define NET_ECM_USB_ENV_H

#include <gtest/gtest.h>

#include <functional>

#include "board.h"
#include "dal.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "hsu_al_ecm.h"
#include "hsu_usbip_fixture.h"
#include "kernel_fixture.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_test_random.h"
#include "sio.h"

// The composition is the standard ECM one (the selector is not started).
extern "C" uint8_t __wrap_hsu_conf_sel_is_std_ecm(void) { return 1; }
// Linux's timers run on the host's clock: so does the board's here.
extern "C" void __real_board_init(const board_config *cfg);
extern "C" void __wrap_board_init(const board_config *cfg) {
  board_config c = *cfg;
  c.clock = BOARD_CLOCK_REAL;
  __real_board_init(&c);
}

namespace ecm_usb_env {

inline void control_rx(dsm_item_type **chain) { dsm_free_packet(chain, __FILE_NAME__, __LINE__); }

inline fd_instance_t g_ecm_fd = {FD_TYPE_ECM, 1, nullptr};

struct fixture : hsutf::usbip_fixture {
  dsm_watermark_type ctrl_tx_wm{};
  queue_type ctrl_tx_q{};
  sio_stream_id stream = SIO_NO_STREAM_ID;
  // ecm5 given 02:00:00:00:00:05 and its address up front, as a data
  // call's interface set-up does; off where the access point brings it up.
  bool set_link_addr = true;

  void SetUp() override {
    hsu_al_ecm_reset();
    hsutf::make_params(0x9025);
    hsutf::g_config = {1, &g_ecm_fd, nullptr, 0, 250};
  }

  // before_enable runs once the control stream is open, before the host
  // selects the function's data setting (the access point registers its
  // DTR watch there).
  void run(const std::function<void()> &body, const std::function<void()> &before_enable = [] {}) {
    net_test::secure_random_stand_in(true);
    hsupt::with_usb_platform([&] {
      dsm_init();
      static const sio_driver_init_fn inits[] = {hsu_al_ecm_sio_init};
      sio_driver_init_table_set(inits, 1);
      sio_init();
      net_test::fresh_boot();
      ASSERT_EQ(net_stack_init(), 0);
      bring_up();
      if (set_link_addr) {
        static const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
        ecm_set_mac_addr(mac);
        ASSERT_EQ(net_test::set_ecm5_addr(), 0);
      }
      dsm_queue_init(&ctrl_tx_wm, 100000, &ctrl_tx_q);
      sio_open_type o{};
      o.stream_mode = SIO_MODE_PLAIN;
      o.tx_queue = &ctrl_tx_wm;
      o.rx_func_ptr = control_rx;
      o.rx_bitrate = o.tx_bitrate = 0x7FFE;
      o.port_id = SIO_PORT_USB_NET_WWAN;
      stream = sio_control_open(&o);
      ASSERT_NE(stream, SIO_NO_STREAM_ID);
      before_enable();
      config();
      ASSERT_EQ(ctl(0x00, 9, 1, 0, 0).status, 0);
      ASSERT_EQ(ctl(0x01, 11, 1, 1, 0).status, 0) << "SET_INTERFACE(data, 1)";
      // The interrupt controller owns the processor's entry here: the test
      // line, on which a command run in the link's namespace tells its end,
      // is routed through it.
      DalDeviceHandle *intc = net_link::route_test_line();
      ASSERT_NE(intc, nullptr);
      body();
      net_link::unroute_test_line(intc);
      sio_control_close(stream, nullptr);
      take_down();
      net_stack_reset();
      for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool})
        dsm_remove_pool(pool);
    }, hsupt::controller::driver);
    net_test::secure_random_stand_in(false);
  }

  hsu_al_ecm_stats stats() {
    hsu_al_ecm_stats s{};
    hsu_al_ecm_get_stats(&s);
    return s;
  }
};

}  // namespace ecm_usb_env

#endif
