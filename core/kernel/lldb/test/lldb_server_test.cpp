// The module debug server through rspcom, driven by a remote-serial client
// of the test's own (framed packets with checksums) against a loaded ARM
// module: registers, breakpoints, stops, memory, steps and bad input.
#include "lldb_test_client.h"

#include <algorithm>

namespace {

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

// Registers written while stopped are the ones the module goes on with.
TEST(LldbServer, RegistersWrittenAtAStopAreTheOnesTheModuleGoesOnWith) {
  with_server([](client &c) {
    start_module();
    ASSERT_EQ(select_reply(c), "OK.Module selected.");
    ASSERT_EQ(c.ask("Z0," + hex8(mailbox()->last_data) + ",4"), "OK");
    ASSERT_EQ(c.packet().substr(0, 3), "T05");
    std::string regs = c.ask("g");
    ASSERT_EQ(regs.substr(0, 8), le(1));
    regs.replace(0, 8, le(1000));  // debug_app_tick(1000)
    EXPECT_EQ(c.ask("G" + regs), "OK");
    EXPECT_EQ(c.ask("g"), regs);
    const ULONG before = mailbox()->counter;
    c.send("c");
    for (int i = 0; i < 1000 && mailbox()->counter == before; i++) tx_thread_sleep(1);
    EXPECT_GE(mailbox()->counter - before, 1000u);
  });
}

// A module stopped by the firmware while it waits at a breakpoint takes
// its stop with it: no read of it, and after a restart it stops again.
TEST(LldbServer, AModuleStoppedAtABreakpointCanBeStoppedAndStartedAgain) {
  with_server([](client &c) {
    start_module();
    ASSERT_EQ(select_reply(c), "OK.Module selected.");
    const ULONG tick = mailbox()->last_data;
    ASSERT_EQ(c.ask("Z0," + hex8(tick) + ",4"), "OK");
    ASSERT_EQ(c.packet().substr(0, 3), "T05");
    ASSERT_EQ(txm_module_manager_stop(&g_module), TX_SUCCESS);
    mailbox()->counter = 0;
    start_module();  // before anything asks after the stop
    ASSERT_EQ(c.ask("Z0," + hex8(tick) + ",4"), "OK");
    const std::string stop = c.packet();
    EXPECT_EQ(stop.substr(0, 14), "T050f:" + le(tick)) << stop;
    c.send("c");
    c.no_packet_before_next();
    ASSERT_EQ(txm_module_manager_stop(&g_module), TX_SUCCESS);
    EXPECT_EQ(c.ask("m" + hex8(tick) + ",4"), "Module not under debug state");
  });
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

// Every packet acknowledged with '+' is served, however many come at once:
// far more than the server's queue of payloads holds, in one chunk.
TEST(LldbServer, AFloodOfPacketsIsServedWhole) {
  with_server([](client &c) {
    g_written.reserve(1 << 20);  // the server thread appends while this one reads
    constexpr int kFlood = 300;
    std::string chunk;
    for (int n = 0; n < kFlood; n++) {
      char q[32];
      snprintf(q, sizeof q, "qRegisterInfo%x", n % 16);
      chunk += client::frame(q);
    }
    c.raw(chunk);
    c.send("qAttached");  // its reply ends the wait for the flood's
    std::vector<std::string> replies;
    for (std::string r = c.packet(); replies.size() <= kFlood && r != "0x1" && r != "<none>"; r = c.packet())
      replies.push_back(r);
    EXPECT_EQ(std::count(g_written.begin(), g_written.end(), '+'), kFlood + 1);
    ASSERT_EQ(replies.size(), static_cast<size_t>(kFlood));
    for (int n = 0; n < kFlood; n++) {
      const char *names[16] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                               "r8", "r9", "r10", "fp", "r12", "sp", "lr", "pc"};
      EXPECT_EQ(replies[n].substr(0, replies[n].find(';')), std::string("name:") + names[n % 16]) << n;
    }
  });
}

// The reply to what was sent just before; a query sent behind it bounds the
// wait, so a packet that got no reply shows as that query's "QC01".
std::string reply_or_next(client &c) {
  c.send("qC");
  const std::string r = c.packet();
  if (r != "QC01") {
    EXPECT_EQ(c.packet(), "QC01");
  }
  return r;
}

// A checksum cut short is refused with '-' and the packet after it, in the
// same chunk or the next, is read on its own.
TEST(LldbServer, AMalformedChecksumIsRefusedAndTheNextPacketServed) {
  with_server([](client &c) {
    const std::string next = client::frame("qAttached");
    const std::vector<std::string> rows[] = {
        {"$m0,4#3" + next}, {"$m0,4#3", next}, {"$m0,4#" + next}, {"$m0,4#3x" + next}, {"$m0,4#x3" + next},
    };
    for (const auto &chunks : rows) {
      const size_t before = g_written.size();
      g_read = before;
      for (const std::string &b : chunks) c.raw(b);
      EXPECT_EQ(reply_or_next(c), "0x1") << chunks[0];
      EXPECT_EQ(g_written.substr(before, 2), "-+") << chunks[0];
    }
  });
}

// 'X' takes its bytes after unescaping, whatever byte follows the escape
// ("}]" is '}', "}}" is ']'), and counts them against its length.
TEST(LldbServer, BinaryWritesCountTheBytesAfterUnescaping) {
  with_server([](client &c) {
    ASSERT_EQ(select_reply(c), "OK.Module selected.");
    const ULONG at = g_module.txm_module_instance_areas.data_start + 12;
    struct row {
      std::string data;
      int len;
      std::string reply;
      ULONG word;  // the word at the address afterwards
    } rows[] = {
        {"}}}}", 2, "OK", 0x5d5d},     {"}]}}", 2, "OK", 0x5d7d},    {"}}}]", 2, "OK", 0x7d5d},
        {"a}]b", 3, "OK", 0x627d61},   {"}\x03}\x04", 2, "OK", 0x2423}, {"}}}}", 3, "E01", 0},
    };
    for (const row &r : rows) {
      *reinterpret_cast<volatile ULONG *>(at) = 0;
      c.send("X" + hex8(at) + "," + std::to_string(r.len) + ":" + r.data);
      EXPECT_EQ(reply_or_next(c), r.reply) << r.data;
      EXPECT_EQ(*reinterpret_cast<volatile ULONG *>(at), r.word) << r.data;
    }
  });
}

}  // namespace
