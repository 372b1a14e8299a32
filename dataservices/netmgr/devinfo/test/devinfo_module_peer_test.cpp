// A loaded application's device information: the sample module
// devinfo_app in the ARM emulator reads items through the kernel calls
// (the modem peer answering from its scenario), is refused a record outside
// its memory and an unsupported item, and takes a change of the cell id in
// the region it registered; its stop releases its handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board_modem.h"
#include "call_path_env.h"
#include "glink.h"
#include "hx_module.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "mproc_test_env.h"
#include "net_os.h"
#include "net_test_env.h"
#include "nexo_fw.h"
#include "tx_api.h"
#include "txm_module.h"
#include "xport_smem.h"
#include "zubo_device_info.h"

namespace {

std::string g_dir;
std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_app;

std::vector<UCHAR> image(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(f), {});
}

hx_mailbox *mailbox() { return reinterpret_cast<hx_mailbox *>(g_app.txm_module_instance_areas.data_start); }

using cpe::eventually;

TEST(DeviceInfoModulePeer, AModuleReadsItemsAndTakesAChangeInItsOwnRegion) {
  std::vector<UCHAR> img = image("devinfo_app.bin");
  ASSERT_GT(img.size(), 256u);
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-devinfo-module-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << "imei 350000000000006\nnas.cell_id 4660\n";
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc(
      [&] {
        glink_init();
        xport_smem_init();
        ipc_router_init();
        nexo_fw_init();
        net_test::fresh_boot();
        ASSERT_EQ(net_stack_init(), 0);
        device_info_reset_state();
        device_info_set_random([] {
          static uint32_t next = 0x3000;
          return ++next;
        });
        register_zubo_device_info_txm2();
        g_app = TXM_MODULE_INSTANCE{};
        ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("devinfo"), img.data(), img.size()),
                  TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_start(&g_app), TX_SUCCESS);
        ASSERT_TRUE(eventually([] { return mailbox()->state != 0; })) << ask("nas");
        hx_mailbox *mb = mailbox();
        const zubo_Device_Info_Hndl h = mb->words[0];
        EXPECT_NE(h, 0u) << "a handle";
        EXPECT_EQ((int32_t)mb->words[1], 0) << "the region";
        EXPECT_EQ((int32_t)mb->words[2], 0) << "the IMEI";
        EXPECT_EQ(mb->words[3], 1u) << "the scenario's IMEI in the module's record";
        EXPECT_EQ((int32_t)mb->words[4], 0) << "the cell id";
        EXPECT_EQ(mb->words[5], 4660u);
        EXPECT_EQ((int32_t)mb->words[6], -2) << "a record outside the module's memory";
        EXPECT_EQ((int32_t)mb->words[7], -2) << "an unsupported item";
        EXPECT_EQ((int32_t)mb->words[8], 0) << "the callback";
        // A firmware thread is not the module: the module's handle is not its.
        device_info_rec rec{};
        EXPECT_EQ(zubo_device_info_dispatch(ZUBO_DEVICE_INFO_ID_RELEASE, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -7);
        EXPECT_EQ(zubo_device_info_dispatch(0x10332, h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1) << "unserved id";
        // Two changes: each reaches the module in its region, the second
        // after the module answered the first.
        rec.item_id = DEVICE_INFO_CELL_ID;
        rec.type = DEVICE_INFO_TYPE_INT;
        rec.value.integer = 4242;
        device_info_notify_app_clients_ext(&rec);
        rec.value.integer = 4343;
        device_info_notify_app_clients_ext(&rec);
        ASSERT_TRUE(eventually([] { return mailbox()->callbacks == 2; }));
        EXPECT_EQ(mb->last_data, 4343u);
        EXPECT_EQ(mb->result, 1u) << "each record in the registered region, with the handle";
        // The module's stop lets go of its handle: the table is empty again.
        EXPECT_EQ(txm_module_manager_stop(&g_app), TX_SUCCESS);
        EXPECT_EQ(zubo_Device_Info_Get2(h, DEVICE_INFO_IMEI, &rec), DEVICE_INFO_EINIT);
        EXPECT_EQ(txm_module_manager_unload(&g_app), TX_SUCCESS);
        device_info_reset_state();
        net_stack_reset();
      },
      BOARD_CLOCK_REAL);
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

}  // namespace
