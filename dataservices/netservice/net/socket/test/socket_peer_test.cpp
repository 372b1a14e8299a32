// The sample module sock_echo_app in the ARM emulator echoes TCP and UDP
// through the socket kernel calls for Linux over the test link, while a
// second instance fills the descriptor table, tries the first one's
// descriptor and is stopped with its sockets open.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hx_module.h"
#include "kernel_fixture.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_util.h"
#include "txm_module.h"
#include "zubo_socket.h"

namespace {

using net_test::ip;

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_echo, g_probe;

std::vector<UCHAR> image(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(f), {});
}

hx_mailbox *mailbox(TXM_MODULE_INSTANCE &m) {
  return reinterpret_cast<hx_mailbox *>(m.txm_module_instance_areas.data_start);
}

// Waits (sleeping in the kernel, bounded generously) for the module's
// mailbox to reach a state.
bool wait_state(TXM_MODULE_INSTANCE &m, uint32_t state, unsigned seconds = 60) {
  for (unsigned i = 0; i < seconds * 100; i++) {
    if (mailbox(m)->state == state) return true;
    tx_thread_sleep(1);
  }
  return mailbox(m)->state == state;
}

std::string temp_dir() {
  const char *t = getenv("TMPDIR");
  std::string pattern = std::string(t && *t ? t : "/tmp") + "/sock_peer.XXXXXX";
  char *d = mkdtemp(pattern.data());
  return d ? std::string(d) : std::string();
}

class SocketPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no socat";
    dir_ = temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
};

void set_ecm_addr() {
  ASSERT_EQ(net_test::set_ecm5_addr(), 0);
}

TEST_F(SocketPeer, ASampleModuleEchoesTcpAndUdpForLinuxAndKeepsItsDescriptors) {
  std::vector<UCHAR> img = image("sock_echo_app.bin");
  ASSERT_GT(img.size(), 4096u);
  std::vector<uint8_t> payload(300000);
  std::mt19937 g(7);
  for (auto &b : payload) b = static_cast<uint8_t>(g());
  const std::string in = dir_ + "/in", out = dir_ + "/out";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char *>(payload.data()), static_cast<std::streamsize>(payload.size()));
  }
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  kt::options real;
  real.clock = BOARD_CLOCK_REAL;
  net_test::with_stack(
      [&] {
        link.attach();
        set_ecm_addr();
        g_echo = TXM_MODULE_INSTANCE{};
        g_probe = TXM_MODULE_INSTANCE{};
        ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_memory_load(&g_echo, const_cast<CHAR *>("echo"), img.data(), img.size()),
                  TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_memory_load(&g_probe, const_cast<CHAR *>("probe"), img.data(), img.size()),
                  TX_SUCCESS);
        ASSERT_EQ(txm_module_manager_start(&g_echo), TX_SUCCESS);
        ASSERT_TRUE(wait_state(g_echo, 1)) << "state " << mailbox(g_echo)->state;
        // The second module: the table fills after the ten descriptors the
        // first one leaves, and the first one's listener is not its own.
        hx_mailbox *probe = mailbox(g_probe);
        probe->param = 1;
        probe->words[4] = mailbox(g_echo)->words[7];
        ASSERT_EQ(txm_module_manager_start(&g_probe), TX_SUCCESS);
        ASSERT_TRUE(wait_state(g_probe, 2));
        EXPECT_EQ(probe->words[2], static_cast<uint32_t>(ZUBO_SOCK_MAX - 2));
        EXPECT_EQ(static_cast<int32_t>(probe->words[3]), -1) << "the 13th socket";
        EXPECT_EQ(static_cast<int32_t>(probe->words[5]), -1) << "close of another module's descriptor";
        EXPECT_EQ(static_cast<int32_t>(probe->words[6]), -1) << "select on another module's descriptor";
        // The probe's stop closes the ten it left open: the first module
        // has descriptors for its connections again.
        EXPECT_EQ(txm_module_manager_stop(&g_probe), TX_SUCCESS);
        std::string text;
        int rc = link.run_in_ns("sh -c 'socat -t 20 -T 60 - TCP:192.168.225.1:7100 < " + in + " > " + out + "'", &text, 120);
        EXPECT_EQ(rc, 0) << text;
        std::ifstream f(out, std::ios::binary);
        std::vector<uint8_t> echoed((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(echoed.size(), payload.size());
        EXPECT_TRUE(echoed == payload) << "the bytes came back as sent";
        // Three datagrams, each answered by its echo (the peer waits for
        // each answer, at most 30 s).
        const std::string script = dir_ + "/udp.py";
        {
          std::ofstream py(script);
          py << "import socket\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.settimeout(30)\n"
                "for d in (b'datagram-1', b'datagram-22', b'datagram-333'):\n"
                "    s.sendto(d, ('192.168.225.1', 7101))\n"
                "    print(s.recv(2048).decode())\n";
        }
        std::string all;
        rc = link.run_in_ns("python3 " + script, &all, 120);
        EXPECT_EQ(rc, 0) << all;
        EXPECT_EQ(all, "datagram-1\ndatagram-22\ndatagram-333\n");
        hx_mailbox *echo = mailbox(g_echo);
        echo->param = 2;
        EXPECT_TRUE(wait_state(g_echo, 3));
        EXPECT_EQ(echo->counter, payload.size());
        EXPECT_EQ(echo->words[0], 3u);
        EXPECT_EQ(echo->words[1], 1u);
        EXPECT_EQ(txm_module_manager_stop(&g_echo), TX_SUCCESS);
        EXPECT_EQ(txm_module_manager_unload(&g_probe), TX_SUCCESS);
        EXPECT_EQ(txm_module_manager_unload(&g_echo), TX_SUCCESS);
        // Every descriptor went with its closes: the firmware has all twelve.
        std::vector<int32_t> d;
        for (int i = 0; i < ZUBO_SOCK_MAX; i++) d.push_back(zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0));
        EXPECT_EQ(d.back(), ZUBO_SOCK_TAG_V4 | ZUBO_SOCK_MAX);
        for (int32_t x : d) zubo_socketclose(x);
        link.detach();
      },
      real);
}

}  // namespace
