// The debug server's test rig: a remote-serial client of the tests' own
// (framed packets with checksums) on a test transport of rspcom, the
// server started, and a sample module loaded for it to debug.
#ifndef LLDB_TEST_CLIENT_H
#define LLDB_TEST_CLIENT_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "hx_module.h"
#include "kernel_fixture.h"
#include "lldb_server.h"
#include "mproc_test_env.h"
#include "rspcom.h"
#include "txm_module.h"
#include "zubo_timer.h"

namespace {

alignas(4096) UCHAR g_module_memory[512 * 1024];
alignas(8) UCHAR g_object_memory[10 * TXM_MODULE_KERNEL_STACK_SIZE + 1024];
TXM_MODULE_INSTANCE g_module;
volatile ULONG g_firmware_word = 0x600DF00Du;

std::string g_written;  // what the server's side put on the wire
size_t g_read;          // how far the client has read it

inline int32_t xwrite(void *, const uint8_t *s, uint32_t sl, const uint8_t *p, uint32_t pl, const uint8_t *t, uint32_t tl) {
  g_written.append(reinterpret_cast<const char *>(s), sl);
  if (pl) g_written.append(reinterpret_cast<const char *>(p), pl);
  if (tl) g_written.append(reinterpret_cast<const char *>(t), tl);
  return 0;
}

inline ULONG module_request(ULONG id, ULONG, ULONG, ULONG) {
  if (id == ZUBO_TIMER_ID_SLEEP - TXM_REQUEST_REGISTRY_BASE) return tx_thread_sleep(1);
  return 0;
}

inline std::string hex8(ULONG v) {
  char b[9];
  snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(v));
  return b;
}

// The word as 'g' and 'm' show it: its bytes in memory order.
inline std::string le(ULONG v) {
  char b[9];
  snprintf(b, sizeof b, "%02lx%02lx%02lx%02lx", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return b;
}

struct client {
  rspcom_handle core = nullptr;
  const rspcom_core_ops *ops = nullptr;

  static std::string frame(const std::string &payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
  }
  void raw(const std::string &bytes) {
    ops->rx(core, reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  }
  void send(const std::string &payload) { raw(frame(payload)); }

  // The next whole packet the server sent, its checksum checked; the
  // acknowledgements before it are skipped. Waits for it (bounded, so a
  // missing reply fails rather than hangs).
  std::string packet() {
    for (int i = 0; i < 20000; i++) {
      while (g_read < g_written.size() && (g_written[g_read] == '+' || g_written[g_read] == '-')) g_read++;
      const size_t hash = g_written.find('#', g_read);
      if (g_read < g_written.size() && hash != std::string::npos && hash + 2 < g_written.size()) {
        EXPECT_EQ(g_written[g_read], '$');
        std::string body = g_written.substr(g_read + 1, hash - g_read - 1);
        unsigned sum = 0;
        for (unsigned char c : body) sum += c;
        EXPECT_EQ(strtoul(g_written.substr(hash + 1, 2).c_str(), nullptr, 16), sum & 0xFF) << body;
        g_read = hash + 3;
        return body;
      }
      tx_thread_sleep(1);
    }
    ADD_FAILURE() << "no reply";
    return "<none>";
  }
  std::string ask(const std::string &payload) {
    send(payload);
    return packet();
  }
  // Nothing more on the wire once the server has answered a later query.
  void no_packet_before_next() { EXPECT_EQ(ask("qC"), "QC01"); }
};

hx_mailbox *mailbox() { return reinterpret_cast<hx_mailbox *>(g_module.txm_module_instance_areas.data_start); }

inline void with_server(const std::function<void(client &)> &body, const char *app = "debug_app",
                 rspcom_write_fn write = xwrite) {
  mpt::with_mproc([&] {
    g_written.clear();
    g_read = 0;
    rspcom_reset_state();
    lldb_server_reset_state();
    rspcom_core_init(1);
    client c;
    static int ctx_word;
    const rspcom_xport_info xi{"TEST", &ctx_word};
    const rspcom_xport_ops xo{write};
    ASSERT_EQ(rspcom_xport_register(&xi, &xo, &c.core, &c.ops), 0);
    c.ops->conn_state(c.core, RSPCOM_CONNECTED);
    lldb_server_enable = 1;
    lldb_driver();
    lldb_server_enable = 0;
    g_module = TXM_MODULE_INSTANCE{};
    ASSERT_EQ(txm_module_manager_initialize(g_module_memory, sizeof g_module_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_object_pool_create(g_object_memory, sizeof g_object_memory), TX_SUCCESS);
    ASSERT_EQ(txm_module_manager_kernel_stacks_init(), TX_SUCCESS);
    txm_module_manager_request_hook_set(module_request);
    std::ifstream f(std::string(HX_APPS_DIR) + "/" + app + ".bin", std::ios::binary);
    std::vector<UCHAR> img((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(txm_module_manager_memory_load(&g_module, const_cast<CHAR *>("debug_app"), img.data(), img.size()),
              TX_SUCCESS);
    body(c);
    if (g_module.txm_module_instance_state == TXM_MODULE_STARTED) txm_module_manager_stop(&g_module);
    txm_module_manager_unload(&g_module);
    txm_module_manager_request_hook_set(nullptr);
    lldb_server_reset_state();
    rspcom_reset_state();
  });
}

inline void start_module() {
  ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
  for (int i = 0; i < 1000 && mailbox()->counter < 2; i++) tx_thread_sleep(1);
  ASSERT_GE(mailbox()->counter, 2u);
}

inline std::string select_reply(client &c) { return c.ask("S" + hex8(reinterpret_cast<ULONG>(&g_module))); }

}  // namespace

#endif
