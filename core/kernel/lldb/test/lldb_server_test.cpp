// The module debug server through rspcom, driven by a remote-serial client
// of the test's own (framed packets with checksums) against a loaded ARM
// module: registers, breakpoints, stops, memory, steps and bad input.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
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

int32_t xwrite(void *, const uint8_t *s, uint32_t sl, const uint8_t *p, uint32_t pl, const uint8_t *t, uint32_t tl) {
  g_written.append(reinterpret_cast<const char *>(s), sl);
  if (pl) g_written.append(reinterpret_cast<const char *>(p), pl);
  if (tl) g_written.append(reinterpret_cast<const char *>(t), tl);
  return 0;
}

ULONG module_request(ULONG id, ULONG, ULONG, ULONG) {
  if (id == ZUBO_TIMER_ID_SLEEP - TXM_REQUEST_REGISTRY_BASE) return tx_thread_sleep(1);
  return 0;
}

std::string hex8(ULONG v) {
  char b[9];
  snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(v));
  return b;
}

// The word as 'g' and 'm' show it: its bytes in memory order.
std::string le(ULONG v) {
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

void with_server(const std::function<void(client &)> &body, const char *app = "debug_app") {
  mpt::with_mproc([&] {
    g_written.clear();
    g_read = 0;
    rspcom_reset_state();
    lldb_server_reset_state();
    rspcom_core_init(1);
    client c;
    static int ctx_word;
    const rspcom_xport_info xi{"TEST", &ctx_word};
    const rspcom_xport_ops xo{xwrite};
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

void start_module() {
  ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
  for (int i = 0; i < 1000 && mailbox()->counter < 2; i++) tx_thread_sleep(1);
  ASSERT_GE(mailbox()->counter, 2u);
}

std::string select_reply(client &c) { return c.ask("S" + hex8(reinterpret_cast<ULONG>(&g_module))); }

TEST(LldbServer, RegisterTableNamesSixteenRegisters) {
  with_server([](client &c) {
    const char *names[16] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                             "r8", "r9", "r10", "fp", "r12", "sp", "lr", "pc"};
    for (int n = 0; n < 16; n++) {
      char q[32];
      snprintf(q, sizeof q, "qRegisterInfo%x", n);
      const std::string row = c.ask(q);
      const std::string generic = n < 6 ? "arg" + std::to_string(n + 1) : "";
      EXPECT_EQ(row, "name:" + std::string(names[n]) + ";bitsize:32;offset:" + std::to_string(4 * n) +
                         ";encoding:uint;format:hex;set:General Purpose Registers;ehframe::" + std::to_string(n) +
                         ";dwarf:" + std::to_string(n) + ";generic:" + generic + ";");
    }
    EXPECT_EQ(c.ask("qRegisterInfo10"), "E45");
    EXPECT_EQ(c.ask("qSupported:xmlRegisters=arm"), "QNonStop+;qXfer:features:read+;qXfer:osdata:read+");
    EXPECT_EQ(c.ask("qAttached"), "0x1");
    EXPECT_EQ(c.ask("qOffsets"), "Text=0;Data=0;Bss=0");
    EXPECT_EQ(c.ask("qHostInfo"), "");
    EXPECT_EQ(c.ask("g").size(), 16u * 8);
  });
}

// Breakpoint in the module's loop function, stop, registers and memory,
// step over, remove, and the module goes on counting.
TEST(LldbServer, BreakpointStopStepAndTheModuleRunsOn) {
  with_server([](client &c) {
    start_module();
    const ULONG tick = mailbox()->last_data;
    const ULONG original = *reinterpret_cast<const ULONG *>(tick);
    ASSERT_EQ(select_reply(c), "OK.Module selected.");
    EXPECT_EQ(c.ask("m" + hex8(tick) + ",4"), "Module not under debug state");

    ASSERT_EQ(c.ask("Z0," + hex8(tick) + ",4"), "OK");
    const std::string stop = c.packet();  // the module runs into it
    ASSERT_EQ(stop.substr(0, 3 + 2 + 1 + 8), "T050f:" + le(tick)) << stop;
    const ULONG counter = mailbox()->counter;
    // The word is back while the module is stopped; its count stands still.
    EXPECT_EQ(*reinterpret_cast<const ULONG *>(tick), original);
    const std::string regs = c.ask("g");
    ASSERT_EQ(regs.size(), 16u * 8);
    EXPECT_EQ(regs.substr(15 * 8, 8), le(tick));
    EXPECT_EQ(regs.substr(0, 8), le(1));  // debug_app_tick(1)
    EXPECT_EQ(c.ask("m" + hex8(tick) + ",4"), le(original));
    const ULONG data = g_module.txm_module_instance_areas.data_start;
    EXPECT_EQ(c.ask("m" + hex8(data + 8) + ",4"), le(counter));
    EXPECT_EQ(c.ask("m" + hex8(g_module.txm_module_instance_areas.code_start) + ",3e8").size(), 2u * 445);
    tx_thread_sleep(20);
    EXPECT_EQ(mailbox()->counter, counter);

    // Step over the first instruction: a stop at the next word.
    EXPECT_EQ(c.ask("s"), "OK");
    const std::string stepped = c.packet();
    EXPECT_EQ(stepped.substr(0, 14), "T050f:" + le(tick + 4)) << stepped;
    EXPECT_NE(*reinterpret_cast<const ULONG *>(tick + 4), LLDB_SVC_BREAKPOINT);  // the step's own one is gone

    // A breakpoint placed and removed again leaves the code as it was.
    ASSERT_EQ(c.ask("Z0," + hex8(tick) + ",4"), "OK");
    ASSERT_EQ(c.ask("Z0," + hex8(tick) + ",4"), "OK");  // one entry for the address
    EXPECT_EQ(*reinterpret_cast<const ULONG *>(tick), LLDB_SVC_BREAKPOINT);
    EXPECT_EQ(c.ask("z0," + hex8(tick) + ",4"), "OK");
    EXPECT_EQ(*reinterpret_cast<const ULONG *>(tick), original);
    c.send("c");
    for (int i = 0; i < 1000 && mailbox()->counter < counter + 5; i++) tx_thread_sleep(1);
    EXPECT_GE(mailbox()->counter, counter + 5);
    EXPECT_EQ(g_module.txm_module_instance_state, TXM_MODULE_STARTED);
    EXPECT_EQ(c.ask("D"), "OK");
  });
}

// A module whose preamble asks for the debugger stops at its first
// instruction, selected, and runs once continued.
TEST(LldbServer, AModuleAskingForTheDebuggerStopsAtItsEntry) {
  with_server(
      [](client &c) {
        const auto *pre = static_cast<const hx_module_preamble *>(txm_module_manager_preamble(&g_module));
        ASSERT_EQ(pre->debug, 1u);
        const ULONG entry = g_module.txm_module_instance_areas.code_start + pre->start_offset;
        ASSERT_EQ(txm_module_manager_start(&g_module), TX_SUCCESS);
        const std::string stop = c.packet();
        EXPECT_EQ(stop.substr(0, 14), "T050f:" + le(entry)) << stop;
        EXPECT_EQ(mailbox()->magic, 0u);  // not a line of it has run
        EXPECT_EQ(c.ask("m" + hex8(g_module.txm_module_instance_areas.data_start) + ",4"), le(0));
        c.send("c");
        for (int i = 0; i < 1000 && mailbox()->counter < 3; i++) tx_thread_sleep(1);
        EXPECT_GE(mailbox()->counter, 3u);
        EXPECT_EQ(mailbox()->magic, HX_MAILBOX_MAGIC);
      },
      "debug_entry_app");
}

TEST(LldbServer, MemoryAndBreakpointsOutsideTheModuleAreRefused) {
  with_server([](client &c) {
    const ULONG fw = reinterpret_cast<ULONG>(&g_firmware_word);
    EXPECT_EQ(c.ask("Z0," + hex8(fw) + ",4"), "No module selected.");
    start_module();
    ASSERT_EQ(select_reply(c), "OK.Module selected.");
    const ULONG tick = mailbox()->last_data;
    const TXM_MODULE_MEM_AREAS &a = g_module.txm_module_instance_areas;
    EXPECT_EQ(c.ask("Z0," + hex8(fw) + ",4"), "E04");
    EXPECT_EQ(c.ask("Z0," + hex8(a.code_start - 4) + ",4"), "E04");
    EXPECT_EQ(g_firmware_word, 0x600DF00Du);
    ASSERT_EQ(c.ask("Z0," + hex8(tick) + ",4"), "OK");
    ASSERT_EQ(c.packet().substr(0, 3), "T05");
    struct row {
      std::string ask, reply;
    } rows[] = {
        {"m" + hex8(fw) + ",4", "E00"},
        {"m" + hex8(a.data_end - 2) + ",4", "E00"},       // the far end outside
        {"m" + hex8(a.code_end - 2) + ",4", "E00"},       // code's end into what follows
        {"m" + hex8(0xFFFFFFFEu) + ",4", "E00"},          // wraps round
        {"m" + hex8(a.data_start), "E00"},                // no length
        {"M" + hex8(fw) + ",4:00000000", "E02"},
        {"M" + hex8(a.data_start) + ",8:0000", "E01"},    // length past the data that came
        {"M" + hex8(a.data_start) + ",4", "E01"},
        {"M" + hex8(a.data_start) + ",0", "OK"},
        {"X" + hex8(a.data_start) + ",3:ab", "E01"},
        {"G0011", "E00"},
        {"S1234", "Invalid Module specified"},
        {"S" + hex8(fw), "Invalid Module specified"},
        {"Z1," + hex8(tick) + ",4", ""},
        {"T01", "OK"},
        {"vCont?", ""},
    };
    for (const row &r : rows) EXPECT_EQ(c.ask(r.ask), r.reply) << r.ask;
    EXPECT_EQ(g_firmware_word, 0x600DF00Du);
    // A write inside the data lands there.
    EXPECT_EQ(c.ask("M" + hex8(a.data_start + 12) + ",4:78563412"), "OK");
    EXPECT_EQ(mailbox()->param, 0x12345678u);

    // A bad checksum is refused with '-' and never reaches the server.
    g_read = g_written.size();
    c.raw("$m" + hex8(tick) + ",4#00");
    EXPECT_EQ(c.ask("qAttached"), "0x1");
    EXPECT_NE(g_written.find('-'), std::string::npos);
    // A packet past rspcom's buffer is refused whole.
    const size_t before = g_written.size();
    c.raw(client::frame("M" + hex8(a.data_start) + ",4:" + std::string(3000, '0')));
    EXPECT_EQ(g_written.substr(before), "-");
    g_read = g_written.size();
    EXPECT_EQ(mailbox()->param, 0x12345678u);
    c.send("c");
    c.no_packet_before_next();
  });
}

}  // namespace
