// The router across boots in one process: a chip reset takes the heap and
// the kernel with it, so the second boot's start-up must build the router
// and NEXO again rather than walk what the first left behind.
#include <gtest/gtest.h>

#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport.h"
#include "ipc_router_xport_glink.h"
#include "modem_nexo_test.h"
#include "mproc_test_env.h"
#include "nexo_client.h"
#include "nexo_fw.h"
#include "xport_smem.h"

namespace {

void rx(ipc_router_port_handle, void *, ipc_router_packet *packet, const ipc_router_address *, uint32_t, uint32_t) {
  ipc_router_packet_free(packet);
}
void event(ipc_router_port_handle, void *, uint32_t, const void *) {}

TEST(IpcRouterBoot, EachBootStartsTheRouterAfreshAndItsPortsOpen) {
  for (int boot = 0; boot < 2; boot++) {
    SCOPED_TRACE(boot);
    mpt::with_mproc([] {
      glink_init();
      xport_smem_init();
      ipc_router_init();
      ASSERT_NE(ipc_router_glink_xport(), nullptr);
      ipc_router_port_handle a = nullptr, b = nullptr;
      ASSERT_EQ(ipc_router_core_open(&a, 0, rx, nullptr, event, nullptr, nullptr), 0);
      ASSERT_EQ(ipc_router_core_open(&b, 0, rx, nullptr, event, nullptr, nullptr), 0);
      // A fresh router numbers its ports from the start.
      EXPECT_EQ(ipc_router_core_port_address(a).port_id, 1u);
      EXPECT_EQ(ipc_router_core_port_address(b).port_id, 2u);
      EXPECT_EQ(ipc_router_core_close(a), 0);
      EXPECT_EQ(ipc_router_core_close(b), 0);
      // NEXO over it: a notifier's port is the router's of this boot. It
      // stays to the boot's end, as the running system's clients do, and a
      // second one on the same handle finds it.
      nexo_fw_init();
      nexo_client_os_params os{};
      os.sig = 1;
      nexo_client_type h = 0;
      ASSERT_EQ(nexo_client_notifier_init(&modem_nexo_test::kService, &os, &h), 0);
      nexo_client_os_params os2{};
      os2.sig = 1;
      nexo_client_type h2 = 0;
      ASSERT_EQ(nexo_client_notifier_init(&modem_nexo_test::kService, &os2, &h2), 0);
      // A fresh framework numbers its clients from the start too.
      EXPECT_EQ(h, 1u);
      EXPECT_EQ(h2, 2u);
      EXPECT_EQ(nexo_client_release(h2), 0);
    });
  }
}

}  // namespace
