// The RmNet control bridge against the modem peer: the mapper's service
// makes the bridge's client, DTR on the (stand-in) USB RmNet port opens the
// mapper's route and "DATA40_CNTL" over G-Link, and the host's data-format
// request reaches the modem's data-format service with the module's
// endpoint; its answer comes back to the host in Corbel framing with the
// host's transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "dsm_pool.h"
#include "glink_sio.h"
#include "kernel_fixture.h"
#include "rdm.h"
#include "tlx_fake_ports.h"
#include "tlx_packet.h"
#include "tlx_rmnet.h"
#include "tlx_task.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

TEST(TlxPeer, AHostsDataFormatRequestOverRmnetIsAnsweredByTheModem) {
  cpe::with_call_path({"hx300-tlx-peer-", "dpm.up 1\n", ds_log_lines::tap, 0x1000}, [&] {
    g_ports.clear();
    g_fake_ports = {TLX_PH_PORT};
    run_on_thread([] {
      dsm_init();
      static const sio_driver_init_fn inits[] = {fake_init};
      sio_driver_init_table_set(inits, 1);
      sio_init();
      glink_sio_init();
      tlx_rmnet = tlx_rmnet_state{};
      tlx_task_init();
      // The USB RmNet port as the USB stack announces it; the mapper's
      // start-up finds nothing mapped yet.
      rdm_device_info info{RDM_USB_NET_WWAN_DEV, "USB_NET_WWAN", 1, TLX_PH_PORT};
      rdm_set_device_info(&info);
      rdm_opens_init();
    });
    static kt::thread task;
    task.create("tlx_task", 48, [] { tlx_task_entry(0); });
    ASSERT_TRUE(eventually([] { return tlx_rmnet.dpm_ready == 1; })) << ds_log_lines::joined();

    // The WWAN data service assigned to the port, as a host tool asks the
    // mapper: the bridge's open reports back and the assignment ends.
    static std::atomic<int32_t> assigned{1};
    assigned = 1;
    run_on_thread([] {
      ASSERT_EQ(rdm_assign_port(RDM_DATA_WWAN_SRVC, RDM_USB_NET_WWAN_DEV,
                                [](int32_t status, rdm_service_id, rdm_device_id) { assigned = status; }, 0),
                1u);
    });
    ASSERT_TRUE(eventually([] { return assigned.load() != 1; }));
    EXPECT_EQ(assigned.load(), RDM_DONE_S);
    fake_port &ph = g_ports[TLX_PH_PORT];
    ASSERT_TRUE(ph.open);
    ASSERT_NE(ph.dtr_cb, nullptr);
    ph.dtr = 1;
    run_on_thread([&] { ph.dtr_cb(); }, "usb");
    ASSERT_TRUE(eventually([] { return tlx_state.dtr == 1; })) << ds_log_lines::joined();

    nm_wda_format_req set{};
    set.format.ll_prot_valid = 1;
    set.format.ll_prot = 2;
    set.ep_valid = 1;
    set.ep = nm_ep{2, 7};
    bytes req = packet(nm_msgs::kWda, NEXO_IDL_REQUEST, TLX_SERVICE_WDA, TLX_WDA_SET_DATA_FORMAT, set);
    run_on_thread([&] {
      dsm_item_type *p = dsm_buf_to_packet(req.data(), static_cast<uint16_t>(req.size()));
      ph.rx(&p);
    }, "usb");
    ASSERT_TRUE(eventually([&] { return !ph.sent.empty(); })) << ask("rmnet") << ds_log_lines::joined();
    const bytes &resp = ph.sent[0];
    ASSERT_GE(resp.size(), TLX_CORBEL_HDR_LEN);
    EXPECT_EQ(resp[0], 1);
    EXPECT_EQ(resp[1] | resp[2] << 8, (int)resp.size() - 1) << "the Corbel length";
    EXPECT_EQ(resp[4], TLX_SERVICE_WDA);
    EXPECT_EQ(resp[5], req[5]) << "to the client that asked";
    EXPECT_EQ(resp[6], NEXO_CTL_RESPONSE);
    EXPECT_EQ(resp[7] | resp[8] << 8, req[7] | req[8] << 8) << "the host's transaction";
    nm_wda_format_resp got{};
    ASSERT_EQ(tlx_rmnet_nexo_message_decode(&nm_msgs::kWda, NEXO_IDL_RESPONSE, TLX_WDA_SET_DATA_FORMAT, resp.data(),
                                            (uint32_t)resp.size(), &got, sizeof got),
              0);
    EXPECT_EQ(got.resp.result, 0u);
    EXPECT_EQ(got.format.ll_prot, 2u) << "the modem took the host's format";
    EXPECT_EQ(ask("rmnet"), "OK taken 1 refused 0");
    EXPECT_EQ(tlx_rmnet.module_ep.type, 5) << "the modem was shown the module's endpoint";

    // DTR off closes the modem side; the channel goes on the modem's side too.
    ph.dtr = 0;
    run_on_thread([&] { ph.dtr_cb(); }, "usb");
    ASSERT_TRUE(eventually([] { return tlx_state.dtr == 0; })) << ds_log_lines::joined();
    assigned = 1;
    run_on_thread([] {
      rdm_assign_port(RDM_DATA_WWAN_SRVC, RDM_NULL_DEV, [](int32_t status, rdm_service_id, rdm_device_id) {
        assigned = status;
      }, 0);
    });
    ASSERT_TRUE(eventually([] { return assigned.load() != 1; }));
    EXPECT_EQ(assigned.load(), RDM_DONE_S) << "the close reported back";
    EXPECT_FALSE(ph.open);
    tx_thread_terminate(&task.tcb);
    tx_thread_delete(&task.tcb);
    // The pools this boot made go with it: the next boot makes them again.
    run_on_thread([] {
      for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
        EXPECT_EQ(pool->free_count, pool->item_count) << "items not returned";
        if (pool->free_count == pool->item_count) dsm_remove_pool(pool);
      }
    });
    g_fake_ports = {TLX_PH_PORT, TLX_SMD_PORT};
  });
}

}  // namespace
