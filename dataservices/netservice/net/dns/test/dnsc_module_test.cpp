// A loaded application resolves a name through the kernel calls: the
// sample module dns_app in the ARM emulator starts the DNS client, gives
// rmnet_data0 a server (the test's own, on the loopback that stands in
// slot 0) and resolves, and converts addresses through the network
// services.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dns_test_server.h"
#include "hx_module.h"
#include "txm_module.h"
#include "zubo_dnsc.h"

namespace {

using namespace dns_test;

// Loads a sample module into the emulator, lets it resolve a name against the test's own server,
// and reads the results from a mailbox in the module's data area. The order matters: the server
// listens before the module starts, the module manager gets its memory, object pool and kernel
// stacks before the load, and the module is stopped and unloaded before the server goes.
alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_app;

std::vector<UCHAR> image(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(f), {});
}

// The mailbox lies at the start of the module's data, so the pointer means something only after
// the load has filled g_app.
hx_mailbox *mailbox() { return reinterpret_cast<hx_mailbox *>(g_app.txm_module_instance_areas.data_start); }

TEST(DnscModule, ALoadedApplicationResolvesANameThroughTheKernelCalls) {
  std::vector<UCHAR> img = image("dns_app.bin");
  // A file that cannot be opened reads as an empty image and stops the test here.
  ASSERT_GT(img.size(), 256u);
  with_loopback_stack([&] {
    fake_server srv;
    const uint8_t addr[4] = {198, 51, 100, 9};
    srv.respond = [&](const question &q) {
      return dns_wire::reply(q.id, q.qname, q.qtype, 0x8180, {dns_wire::a(addr)});
    };
    srv.start();
    g_app = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_memory_load(&g_app, const_cast<CHAR *>("dns"), img.data(), img.size()), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_start(&g_app), TX_SUCCESS);
    // Polls for at most 6000 ticks, so a module that hangs fails the next assertion instead of
    // blocking the test.
    for (int i = 0; i < 6000 && mailbox()->state != 1; i++) tx_thread_sleep(1);
    hx_mailbox *mb = mailbox();
    ASSERT_EQ(mb->state, 1u);
    EXPECT_EQ(static_cast<int32_t>(mb->words[0]), 0) << "start";
    EXPECT_EQ(static_cast<int32_t>(mb->words[1]), 0) << "server add";
    EXPECT_EQ(mb->result, ZUBO_DNSC_FAMILY_V4) << "the listed server";
    EXPECT_EQ(static_cast<int32_t>(mb->words[2]), 0) << "resolution";
    uint32_t want;
    // Copying the bytes keeps them in network order, as the module's word holds them.
    memcpy(&want, addr, 4);
    EXPECT_EQ(mb->words[3], want);
    EXPECT_EQ(static_cast<int32_t>(mb->words[4]), 0) << "text to IPv6";
    EXPECT_EQ(mb->words[5], 1u) << "IPv6 to text";
    EXPECT_EQ(mb->words[6], ip("10.0.0.1"));
    EXPECT_EQ(mb->words[7], 1u);
    EXPECT_EQ(static_cast<int32_t>(mb->words[8]), -1) << "a record outside the module's memory";
    // One query in total shows that the refused call sent nothing to the server.
    EXPECT_EQ(srv.queries.load(), 1) << "the second resolution was refused before any query";
    EXPECT_EQ(txm_module_manager_stop(&g_app), TX_SUCCESS);
    EXPECT_EQ(txm_module_manager_unload(&g_app), TX_SUCCESS);
    srv.stop();
    while (zubo_dnsc_is_started()) zubo_dnsc_stop();
  });
}

}  // namespace
